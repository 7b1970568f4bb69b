/*
 * Stores the last accepted keys document, with the roots that sign its successor, as one JSON
 * object and reads it back. Reading starts from the built-in roots and no document, and replaces
 * them only once the whole record has been checked, so each early return leaves a usable trust.
 * The roots the launcher was built with are stored too, which lets a later build see that its own
 * differ.
 */
#include "KeysRecord.h"

#include "DataFolder.h"
#include "Posix.h"

#include <nlohmann/json.hpp>

#include <cerrno>

namespace {

// Larger than any record: a document and two root sets.
constexpr std::size_t kMaxRecordBytes = 2 * MAX_KEYS_DOCUMENT_BYTES;

nlohmann::json rootsJson(const RootSet& roots) { return {{"keys", roots.keys}, {"threshold", roots.threshold}}; }

// A root set as the record holds it; false when it does not read as one.
bool readRoots(const nlohmann::json& json, RootSet& roots) {
  // contains() goes before each json[...], because operator[] on a const object requires the key
  // to exist.
  if (!json.is_object() || !json.contains("keys") || !json["keys"].is_array() || !json.contains("threshold") ||
      !json["threshold"].is_number_unsigned())
    return false;
  std::string lines;
  for (const nlohmann::json& key : json["keys"]) {
    if (!key.is_string()) return false;
    lines += key.get<std::string>() + " ";
  }
  const std::uint64_t threshold = json["threshold"].get<std::uint64_t>();
  // Bounded before the cast: where unsigned has 32 bits, 4294967298 would otherwise narrow to 2
  // and pass for a small threshold.
  return threshold <= 1000 && readRootSet(lines, static_cast<unsigned>(threshold), roots).ok();
}

}  // namespace

Status readKeysRecord(const std::string& dataFolder, const RootSet& builtIn, KeysTrust& trust, std::string* note) {
  trust = KeysTrust{"", builtIn};
  const std::string path = pathIn(dataFolder, KEYS_RECORD_FILE);
  std::string text;
  const Status read = posix::readSmallFile(path, kMaxRecordBytes, text);
  if (!read && read.error() == ENOENT) return Status::Ok();
  // A file the system cannot open or read (not one that is damaged).
  if (!read && read.error() != 0) return read;

  nlohmann::json record;
  RootSet roots, recordedBuiltIn;
  KeysDocument document;
  // A read that failed with error code 0 gets this far and is then handled like text that is not
  // JSON: a note and the built-in roots.
  bool readable = read.ok();
  if (readable) {
    try {
      record = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
      readable = false;
    }
  }
  readable = readable && record.is_object() && record.contains("document") && record["document"].is_string() &&
             readKeysDocument(record["document"].get<std::string>(), document).ok() && record.contains("roots") &&
             readRoots(record["roots"], roots) && record.contains("built-in") &&
             readRoots(record["built-in"], recordedBuiltIn);
  if (!readable) {
    if (note) *note = path + " does not hold a keys document the launcher accepted; starting from the built-in roots";
    return Status::Ok();
  }
  trust.document = record["document"].get<std::string>();
  if (recordedBuiltIn == builtIn) {
    trust.roots = roots;
  } else if (note) {
    *note = path + " was written by a launcher built with other root keys; starting from this launcher's roots "
                   "(the serial " + std::to_string(document.serial) + " still counts)";
  }
  return Status::Ok();
}

Status writeKeysRecord(const std::string& dataFolder, const KeysTrust& trust, const RootSet& builtIn) {
  const nlohmann::json record = {
      {"document", trust.document}, {"roots", rootsJson(trust.roots)}, {"built-in", rootsJson(builtIn)}};
  if (!posix::makeFolders(dataFolder)) return posix::failure(errno, "making the data folder " + dataFolder);
  return posix::writeFileAtomically(pathIn(dataFolder, KEYS_RECORD_FILE), record.dump() + "\n");
}
