/*
 * Builds and takes apart the names of a jar's cache files and decides which of the files are left
 * over. classCacheGroup and parseClassCacheFileName hold the two key texts to the same rule,
 * isNameWord, so that dashes and dots can serve as separators. isClassCacheLeftover rebuilds the
 * group from a parsed name to reach its record, then holds the file against the jar, the runtime
 * and that record.
 */
#include "ClassCacheFiles.h"

#include "ClassCacheRecord.h"
#include "DataFolder.h"
#include "Text.h"

#include <sys/stat.h>

#include <cctype>
#include <ctime>

namespace {

const char kGroupInfix[] = ".class-cache-";
// Temporary files younger than this may belong to a job still running.
constexpr std::time_t kTemporaryLifetimeSeconds = 600;

// Letters and digits only, 1 to 16 of them: a dash or dot inside a key would shift where
// parseClassCacheFileName splits the name. The cast matters because isalnum is undefined for
// negative char values.
bool isNameWord(const std::string& text) {
  if (text.empty() || text.size() > 16) return false;
  for (const char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// ".recording.Ab12Cd", ".building.Ab12Cd", ".state.Ab12Cd": a temporary
// file of the group (DataFolder.h's rule, below the group's name).
bool isTemporarySuffix(const std::string& suffix) {
  const std::string base = temporaryBase(suffix);
  return base == ".recording" || base == ".building" || base == ".state";
}

// False when the file cannot be examined, so such a file is not reported by its age. A file of
// exactly `seconds` is not yet old.
bool olderThan(const std::string& path, std::time_t seconds) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return false;
  return std::time(nullptr) - info.st_mtime > seconds;
}

}  // namespace

std::string ClassCacheGroup::cache(ClassCacheKind kind) const {
  return base() + (kind == ClassCacheKind::AotCache ? ".aot" : ".jsa");
}

posix::TemporaryFile ClassCacheGroup::temporary(const char* purpose) const {
  return posix::createTemporary(base() + "." + purpose);
}

std::optional<ClassCacheGroup> classCacheGroup(const std::string& dataFolder, const std::string& jarName,
                                               const std::string& runtimeCrc32, const std::string& jarCrc32) {
  if (!isNameWord(runtimeCrc32) || !isNameWord(jarCrc32) || jarName.empty()) return std::nullopt;
  return ClassCacheGroup{dataFolder, jarName, jarName + kGroupInfix + runtimeCrc32 + "-" + jarCrc32};
}

std::optional<ClassCacheFileName> parseClassCacheFileName(const std::string& name) {
  const std::size_t infix = name.find(kGroupInfix);
  if (infix == std::string::npos || infix == 0) return std::nullopt;
  ClassCacheFileName file;
  file.jarName = name.substr(0, infix);
  // sizeof counts the closing null, hence the - 1. For "client.jar.class-cache-1a2b-3c4d.jsa" the
  // infix is at 10, the key starts at 23, the dash is at 27 and the dot at 32, which leaves ".jsa"
  // as the suffix.
  const std::size_t keyStart = infix + sizeof kGroupInfix - 1;
  const std::size_t dash = name.find('-', keyStart);
  if (dash == std::string::npos) return std::nullopt;
  const std::size_t dot = name.find('.', dash);
  if (dot == std::string::npos) return std::nullopt;
  file.runtimeCrc32 = name.substr(keyStart, dash - keyStart);
  file.jarCrc32 = name.substr(dash + 1, dot - dash - 1);
  file.suffix = name.substr(dot);
  if (!isNameWord(file.runtimeCrc32) || !isNameWord(file.jarCrc32)) return std::nullopt;
  return file;
}

bool isClassCacheLeftover(const ClassCacheFileName& file, const std::string& dataFolder,
                          const std::string& runtimeCrc32) {
  const ClassCacheGroup group{dataFolder, file.jarName,
                              file.jarName + kGroupInfix + file.runtimeCrc32 + "-" + file.jarCrc32};
  const std::string path = group.base();
  const std::string jarIdentity = fileIdentityText(dataFolder + "/" + file.jarName);
  if (jarIdentity.empty()) return true;
  if (!runtimeCrc32.empty() && file.runtimeCrc32 != runtimeCrc32) return true;
  // Judged before the record is read: during a first probe the group has a temporary file but no
  // record yet, and the next check would call it a leftover.
  if (isTemporarySuffix(file.suffix)) return olderThan(path + file.suffix, kTemporaryLifetimeSeconds);

  const std::optional<ClassCacheRecord> record = readClassCacheRecord(group);
  if (!record || record->jarIdentity != jarIdentity) return true;
  if (file.suffix == ".state") return false;
  if (file.suffix == ".jsa" || file.suffix == ".aot")
    return record->stage != ClassCacheRecord::Stage::Ready ||
           fileIdentityText(path + file.suffix) != record->cacheIdentity;
  return true;
}
