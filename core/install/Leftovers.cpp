#include "Leftovers.h"

#include "ClassCache.h"
#include "DataFolder.h"
#include "Posix.h"
#include "SiteBases.h"
#include "Text.h"

#include <sys/stat.h>

namespace {

// A download that a later start may resume: the runtime archive, a runtime
// patch, or a client jar's partial file.
bool isPartialDownload(const std::string& name) {
  return name == RUNTIME_ARCHIVE || name == RUNTIME_PATCH || endsWith(name, std::string(JAR_SUFFIX) + PARTIAL_SUFFIX);
}

bool isResumeRecordOfAPartialDownload(const std::string& name) {
  const std::string file = fileOfResumeRecord(name);
  return !file.empty() && isPartialDownload(file);
}

bool exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

void listInto(const std::string& folder, bool inRuntimeFolder, const std::string& runtimeCrc32,
              std::vector<std::string>& found) {
  posix::UniqueDir dir = posix::openFolder(folder);
  if (!dir) return;
  while (const dirent* item = readdir(dir.get())) {
    const std::string name = item->d_name;
    if (!isLeftover(name, inRuntimeFolder, folder, runtimeCrc32)) continue;
    const std::string path = pathIn(folder, name);
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0 && (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode))) found.push_back(path);
  }
}

}  // namespace

bool isLeftover(const std::string& name, bool inRuntimeFolder, const std::string& folder,
                const std::string& runtimeCrc32) {
  if (inRuntimeFolder) return temporaryBase(name) == RUNTIME_HASH_FILE;
  if (const auto cacheFile = parseClassCacheFileName(name))
    return isClassCacheLeftover(*cacheFile, folder, runtimeCrc32);
  // A whole runtime patch while no runtime is recorded as installed: an
  // update by patch stopped, and the next start goes on applying it.
  if (name == RUNTIME_PATCH && runtimeCrc32.empty()) return false;
  // A runtime file that a patch was making when it stopped.
  if (temporaryBase(name) == RUNTIME_PATCH_STAGING) return true;
  // A partial download with its resume record is what a later start
  // resumes: kept, the two together. Either one alone is of no use.
  if (isPartialDownload(name)) return !exists(pathIn(folder, resumeRecordPath(name)));
  if (isResumeRecordOfAPartialDownload(name)) return !exists(pathIn(folder, fileOfResumeRecord(name)));
  // Temporary files of atomic replacements of the data folder's files.
  const std::string base = temporaryBase(name);
  return base == ACCEPTED_SERIAL_FILE || base == KEYS_RECORD_FILE || base == kPreferredBaseRecord ||
         isResumeRecordOfAPartialDownload(base) ||
         isJarName(fileOfDigestRecord(base));
}

bool isClassCacheFile(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return parseClassCacheFileName(slash == std::string::npos ? path : path.substr(slash + 1)).has_value();
}

std::vector<std::string> findLeftovers(const std::string& dataFolder, const std::string& runtimeName) {
  std::vector<std::string> found;
  const RuntimeLayout runtime = runtimeLayout(dataFolder, runtimeName);
  // The installed runtime, which the class cache's files must be for.
  std::string runtimeCrc32;
  if (std::string hash; !runtimeName.empty() && posix::readSmallFile(runtime.hashFile, 256, hash)) runtimeCrc32 = hash;
  listInto(dataFolder, false, runtimeCrc32, found);
  if (!runtimeName.empty()) listInto(runtime.runtimeFolder, true, runtimeCrc32, found);
  return found;
}

Status removeLeftovers(const std::string& dataFolder, const std::string& runtimeName) {
  Status first;
  for (const std::string& path : findLeftovers(dataFolder, runtimeName)) {
    if (Status removed = posix::removeFile(path); !removed && first) first = removed;
  }
  return first;
}
