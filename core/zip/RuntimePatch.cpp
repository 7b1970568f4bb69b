/*
 * Turns a RuntimePatch into the bytes that precede its data section, and reads such bytes back
 * from an open file. Reading goes from the outside in: the first line, the length line, the
 * table's text, the parsed JSON, then the entries one by one, with each step relying on the bounds
 * checked before it. The small readers report a bad member by throwing Malformed, which
 * readRuntimePatch catches and turns into a Status. The frames are neither decoded nor hashed
 * here; only their places are checked.
 */
#include "RuntimePatch.h"

#include "Posix.h"
#include "Sha256.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <limits>

namespace {

using nlohmann::json;

constexpr char kMagic[] = "MORV-RUNTIME-PATCH 1\n";
constexpr std::size_t kMagicLength = sizeof kMagic - 1;
// Far above the table of any runtime (a few hundred bytes per entry, a few
// thousand entries), and low enough that the parsed table, which holds
// several times the bytes of its text, stays small.
constexpr std::uint64_t kMaxTableBytes = 16ull << 20;
// The table nests four levels deep (the table, "entries", an entry, its
// "data"); a deeper one is no patch, and every level costs the parser memory.
constexpr int kMaxTableDepth = 8;
// "<length>\n": at most this many digits.
constexpr std::size_t kMaxLengthDigits = 12;

// These words are the ones readEntry compares with, so a new or renamed kind has to change in
// both. Without a default, a compiler can warn about an enumerator that has no case.
const char* kindName(RuntimePatchEntry::Kind kind) {
  switch (kind) {
    case RuntimePatchEntry::Kind::Folder: return "folder";
    case RuntimePatchEntry::Kind::Link: return "link";
    case RuntimePatchEntry::Kind::File: break;
  }
  return "file";
}

const char* howName(RuntimePatchEntry::How how) {
  switch (how) {
    case RuntimePatchEntry::How::Delta: return "delta";
    case RuntimePatchEntry::How::New: return "new";
    case RuntimePatchEntry::How::Same: break;
  }
  return "same";
}

json archiveJson(const RuntimeArchiveId& archive) {
  return {{"crc32", archive.crc32}, {"sha256", archive.sha256}, {"size", archive.size}};
}

// The reader's errors: a member that is missing or of another form.
struct Malformed {
  std::string what;
};

// Asks for an object first, so a number or a text in its place is reported as a missing member.
// The reference points into `object`, which has to outlive it.
const json& memberOf(const json& object, const char* key, const std::string& where) {
  if (!object.is_object() || !object.contains(key)) throw Malformed{where + " has no \"" + key + "\""};
  return object.at(key);
}

std::string textOf(const json& object, const char* key, const std::string& where) {
  const json& value = memberOf(object, key, where);
  if (!value.is_string()) throw Malformed{where + ": \"" + key + "\" is no text"};
  return value.get<std::string>();
}

std::string sha256Of(const json& object, const char* key, const std::string& where) {
  std::string text = textOf(object, key, where);
  if (!isSha256Text(text)) throw Malformed{where + ": \"" + key + "\" is no SHA-256 text"};
  return text;
}

// The parser keeps -1 as a signed number and 1.5 or 1e20 as floating point; just a non-negative
// integer that fits 64 bits is unsigned. Testing for that one kind refuses negative, fractional
// and overflowing values without a conversion that could round or wrap.
std::uint64_t numberOf(const json& value, const std::string& where) {
  if (!value.is_number_unsigned()) throw Malformed{where + " is no whole number"};
  return value.get<std::uint64_t>();
}

std::uint64_t numberOf(const json& object, const char* key, const std::string& where) {
  return numberOf(memberOf(object, key, where), where + ": \"" + key + "\"");
}

RuntimeArchiveId readArchive(const json& object, const std::string& where) {
  RuntimeArchiveId archive;
  archive.crc32 = textOf(object, "crc32", where);
  archive.sha256 = sha256Of(object, "sha256", where);
  archive.size = numberOf(object, "size", where);
  return archive;
}

// `dataSize`: the data section's length; `archiveSize`: the "to" archive's.
RuntimePatchEntry readEntry(const json& item, std::size_t index, std::uint64_t dataSize, std::uint64_t archiveSize) {
  const std::string where = "entry " + std::to_string(index + 1);
  RuntimePatchEntry entry;
  entry.name = textOf(item, "name", where);
  const std::string kind = textOf(item, "kind", where);
  // Called for folders and files alone, so a link needs no "mode". The bound, 4095 in decimal, is
  // checked before the cast, so that mode_t cannot truncate a larger number into a plausible one.
  const auto modeOf = [&] {
    const std::uint64_t mode = numberOf(item, "mode", where);
    if (mode > 07777) throw Malformed{where + ": \"mode\" is no mode"};
    return static_cast<mode_t>(mode);
  };
  if (kind == "folder") {
    entry.kind = RuntimePatchEntry::Kind::Folder;
    entry.mode = modeOf();
    return entry;
  }
  if (kind == "link") {
    entry.kind = RuntimePatchEntry::Kind::Link;
    entry.linkTarget = textOf(item, "target", where);
    return entry;
  }
  if (kind != "file") throw Malformed{where + ": the kind '" + kind + "' is unknown"};
  entry.kind = RuntimePatchEntry::Kind::File;
  entry.mode = modeOf();
  entry.size = numberOf(item, "size", where);
  entry.sha256 = sha256Of(item, "sha256", where);
  const std::string how = textOf(item, "how", where);
  // A kept file has no frame: its data offset and length stay 0, and a "data" member in the table
  // would be ignored.
  if (how == "same") {
    entry.how = RuntimePatchEntry::How::Same;
  } else if (how == "delta" || how == "new") {
    entry.how = how == "delta" ? RuntimePatchEntry::How::Delta : RuntimePatchEntry::How::New;
    if (entry.how == RuntimePatchEntry::How::Delta) entry.baseSha256 = sha256Of(item, "base", where);
    const json& data = memberOf(item, "data", where);
    if (!data.is_array() || data.size() != 2) throw Malformed{where + ": \"data\" is no [offset, length]"};
    entry.dataOffset = numberOf(data[0], where + ": the data's offset");
    entry.dataLength = numberOf(data[1], where + ": the data's length");
    // The length is compared with what is left after the offset, as a sum could wrap: offset 16
    // and length 2^64 - 1 would add up to 15. Testing the offset first keeps the subtraction from
    // going below zero. A frame that ends exactly at dataSize passes.
    if (entry.dataOffset > dataSize || entry.dataLength > dataSize - entry.dataOffset)
      throw Malformed{where + ": its data lies beyond the file's end"};
  } else {
    throw Malformed{where + ": \"how\" is '" + how + "'"};
  }
  if (item.contains("archive")) {
    const json& archive = item.at("archive");
    if (!archive.is_array() || archive.size() != 3) throw Malformed{where + ": \"archive\" is no [offset, length, method]"};
    entry.archiveOffset = numberOf(archive[0], where + ": the archive offset");
    entry.archiveLength = numberOf(archive[1], where + ": the archive length");
    const std::uint64_t method = numberOf(archive[2], where + ": the archive method");
    // At most 65535, so the cast keeps the value and cannot produce the -1 that means an absent
    // member.
    if (method > 0xffff) throw Malformed{where + ": the archive method is no method"};
    entry.archiveMethod = static_cast<int>(method);
    // Fetched by range from the "to" archive: bytes past its end are none of
    // its entries', and an end past 2^64 would wrap around.
    if (entry.archiveOffset > archiveSize || entry.archiveLength > archiveSize - entry.archiveOffset)
      throw Malformed{where + ": its archive data lies beyond the archive's end"};
  }
  return entry;
}

}  // namespace

// dataStart is not written, because the reader derives it from the lengths. dump throws when a
// name or link target is not valid UTF-8, and that exception reaches the caller.
std::string runtimePatchHead(const RuntimePatch& patch) {
  json entries = json::array();
  for (const RuntimePatchEntry& entry : patch.entries) {
    json item = {{"name", entry.name}, {"kind", kindName(entry.kind)}};
    if (entry.kind == RuntimePatchEntry::Kind::Link) {
      item["target"] = entry.linkTarget;
    } else {
      item["mode"] = entry.mode;
    }
    if (entry.kind == RuntimePatchEntry::Kind::File) {
      item["size"] = entry.size;
      item["sha256"] = entry.sha256;
      item["how"] = howName(entry.how);
      if (entry.how == RuntimePatchEntry::How::Delta) item["base"] = entry.baseSha256;
      if (entry.how != RuntimePatchEntry::How::Same) item["data"] = {entry.dataOffset, entry.dataLength};
      if (entry.archiveMethod >= 0) item["archive"] = {entry.archiveOffset, entry.archiveLength, entry.archiveMethod};
    }
    entries.push_back(std::move(item));
  }
  const json table = {{"from", archiveJson(patch.from)}, {"to", archiveJson(patch.to)}, {"entries", entries}};
  const std::string text = table.dump();
  return std::string(kMagic) + std::to_string(text.size()) + "\n" + text;
}

Status readRuntimePatch(int fd, std::uint64_t fileSize, const std::string& path, RuntimePatch& patch) {
  // Reset first, so nothing of an earlier patch survives. A later failure can leave it partly
  // filled, so the Status has to be checked before the patch is used.
  patch = RuntimePatch();
  const auto notAPatch = [&](const std::string& why) {
    return Status::Failure(path + " is no runtime patch: " + why);
  };
  // The most that can precede the table: 21 bytes of first line, 12 digits and a line break, 34 in
  // all. A shorter file gives fewer bytes, which the checks below sort out.
  std::string head(kMagicLength + kMaxLengthDigits + 1, '\0');
  const ssize_t got = posix::readFullyAt(fd, 0, head.data(), head.size());
  if (got < 0) return posix::failure(errno, "reading " + path);
  head.resize(static_cast<std::size_t>(got));
  if (head.compare(0, kMagicLength, kMagic) != 0) return notAPatch("it does not start like one");
  // Searched from behind the first line, whose own line break would be found otherwise.
  const std::size_t lineEnd = head.find('\n', kMagicLength);
  const std::size_t lengthEnd = lineEnd == std::string::npos ? head.size() : lineEnd;
  std::uint64_t tableSize = 0;
  // Without a line break up to 13 digits are added up here, still far below what 64 bits hold, so
  // tableSize cannot wrap before the digits are counted.
  for (std::size_t i = kMagicLength; i < lengthEnd; ++i) {
    if (head[i] < '0' || head[i] > '9') return notAPatch("the table's length is no number");
    tableSize = tableSize * 10 + static_cast<std::uint64_t>(head[i] - '0');
  }
  // All 34 bytes without a second line break mean thirteen digits; fewer bytes mean that the file
  // ends within the line.
  if (lineEnd == std::string::npos && head.size() > kMagicLength + kMaxLengthDigits)
    return notAPatch("the table's length has more than " + std::to_string(kMaxLengthDigits) + " digits");
  if (lineEnd == std::string::npos || lineEnd == kMagicLength) return notAPatch("the table's length is missing");
  const std::uint64_t tableStart = lineEnd + 1;
  // min keeps the subtraction from wrapping when fileSize is below tableStart. Once these bounds
  // hold, dataStart cannot pass fileSize, so dataSize below cannot wrap either.
  if (tableSize > kMaxTableBytes || tableSize > fileSize - std::min<std::uint64_t>(fileSize, tableStart) ||
      tableStart > fileSize)
    return notAPatch("its table is longer than the file");

  std::string text(static_cast<std::size_t>(tableSize), '\0');
  const ssize_t read = posix::readFullyAt(fd, tableStart, text.data(), text.size());
  if (read < 0) return posix::failure(errno, "reading " + path);
  if (static_cast<std::uint64_t>(read) != tableSize) return notAPatch("its table is cut short");
  patch.dataStart = tableStart + tableSize;
  const std::uint64_t dataSize = fileSize - patch.dataStart;
  try {
    // Refused as it is read: a deep nesting would cost memory before the
    // members are looked at.
    const json table = json::parse(text, [](int depth, json::parse_event_t, json&) {
      if (depth > kMaxTableDepth) throw Malformed{"its table nests deeper than " + std::to_string(kMaxTableDepth)};
      return true;
    });
    if (!table.is_object()) return notAPatch("its table is no JSON object");
    patch.from = readArchive(memberOf(table, "from", "the table"), "\"from\"");
    // Has to be read before the entries, whose archive ranges are checked against its size.
    patch.to = readArchive(memberOf(table, "to", "the table"), "\"to\"");
    const json& entries = memberOf(table, "entries", "the table");
    if (!entries.is_array()) return notAPatch("\"entries\" is no list");
    // Not reserved ahead: a list of empty objects would ask for some eighty
    // times the table's bytes before its first entry is refused.
    for (std::size_t i = 0; i < entries.size(); ++i)
      patch.entries.push_back(readEntry(entries[i], i, dataSize, patch.to.size));
  } catch (const Malformed& malformed) {
    return notAPatch(malformed.what);
  } catch (const json::exception& error) {
    return notAPatch(std::string("its table is no JSON: ") + error.what());
  }
  return Status::Ok();
}
