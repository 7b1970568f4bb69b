/*
 * Writes a group's record as one line, reads it back, and makes the identity and digest texts that
 * go into it. The formatter and the parser share one word order, so a change to it must be made in
 * both. Words are split at blanks; a failure's reason may hold blanks because it comes last.
 */
#include "ClassCacheRecord.h"

#include "FileIdentity.h"
#include "Posix.h"
#include "Sha256.h"

#include <sstream>

namespace {

const char* stageWord(ClassCacheRecord::Stage stage) {
  switch (stage) {
    case ClassCacheRecord::Stage::Probed: return "probed";
    case ClassCacheRecord::Stage::Ready: return "ready";
    case ClassCacheRecord::Stage::Failed: return "failed";
  }
  return "";
}

}  // namespace

std::string formatClassCacheRecord(const ClassCacheRecord& record) {
  std::string line = std::string(stageWord(record.stage)) + " " + record.optionsDigest + " " + record.jarIdentity;
  if (record.stage == ClassCacheRecord::Stage::Ready) line += " " + record.cacheIdentity;
  if (record.stage == ClassCacheRecord::Stage::Failed) {
    std::string reason = record.reason;
    for (char& c : reason)
      if (c == '\n' || c == '\r') c = ' ';
    line += " " + reason;
  }
  return line + "\n";
}

std::optional<ClassCacheRecord> parseClassCacheRecord(const std::string& text) {
  // The one newline must end the text, so a line cut short or a second line is no record.
  if (text.empty() || text.back() != '\n' || text.find('\n') != text.size() - 1) return std::nullopt;
  std::istringstream words(text.substr(0, text.size() - 1));
  std::string stage;
  ClassCacheRecord record;
  if (!(words >> stage >> record.optionsDigest >> record.jarIdentity)) return std::nullopt;
  if (stage == "probed") {
    record.stage = ClassCacheRecord::Stage::Probed;
  } else if (stage == "ready") {
    record.stage = ClassCacheRecord::Stage::Ready;
    if (!(words >> record.cacheIdentity)) return std::nullopt;
  } else if (stage == "failed") {
    record.stage = ClassCacheRecord::Stage::Failed;
    // The reason takes the rest of the line, blanks included, so this stage returns before the
    // check for extra words.
    std::getline(words >> std::ws, record.reason);
    return record;
  } else {
    return std::nullopt;
  }
  std::string extra;
  if (words >> extra) return std::nullopt;
  return record;
}

std::optional<ClassCacheRecord> readClassCacheRecord(const ClassCacheGroup& group) {
  std::string text;
  if (!posix::readSmallFile(group.record(), 4096, text)) return std::nullopt;
  return parseClassCacheRecord(text);
}

std::string fileIdentityText(const std::string& path) {
  const std::optional<FileIdentity> identity = identityAt(path);
  return identity ? identity->text(':') : "";
}

std::string classCacheOptionsDigest(const std::vector<std::string>& vmOptions) {
  std::string joined;
  // The newline after each option keeps the bounds between them: "ab", "c" joins to "ab\nc\n", but
  // "a", "bc" to "a\nbc\n".
  for (const std::string& option : vmOptions) joined += option + "\n";
  return sha256Hex(joined).substr(0, 16);
}
