#include "Leftovers.h"

#include "FileDigests.h"
#include "Posix.h"
#include "RuntimeProvision.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

bool endsWith(const std::string& text, const std::string& ending) {
  return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

// "<base>.XXXXXX" as mkstemp makes it from "<base>.XXXXXX".
bool isTemporaryOf(const std::string& name, const std::string& base) {
  return name.size() == base.size() + 7 && name.compare(0, base.size() + 1, base + ".") == 0;
}

bool exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

void listInto(const std::string& folder, bool inRuntimeFolder, std::vector<std::string>& found) {
  posix::UniqueDir dir(opendir(folder.c_str()));
  if (!dir) return;
  while (const dirent* item = readdir(dir.get())) {
    const std::string name = item->d_name;
    if (!isLeftover(name, inRuntimeFolder, folder)) continue;
    const std::string path = folder + "/" + name;
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0 && (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode))) found.push_back(path);
  }
}

}  // namespace

bool isLeftover(const std::string& name, bool inRuntimeFolder, const std::string& folder) {
  if (inRuntimeFolder) return isTemporaryOf(name, "hash");
  const bool partial = name == "runtime.zip" || endsWith(name, ".jar.part");
  const bool record = name == "runtime.zip.resume" || endsWith(name, ".jar.part.resume");
  // A partial download with its resume record is what a later start
  // resumes: kept, the two together. Either one alone is of no use.
  if (partial) return !exists(folder + "/" + name + ".resume");
  if (record) return !exists(folder + "/" + name.substr(0, name.size() - 7));
  // Temporary files of atomic replacements: "<base>.XXXXXX".
  if (name.size() < 7 || name[name.size() - 7] != '.') return false;
  const std::string base = name.substr(0, name.size() - 7);
  return base == "manifest-serial" || base == "runtime.zip.resume" || endsWith(base, ".jar.part.resume") ||
         endsWith(base, ".jar" + digestRecordPath(""));
}

std::vector<std::string> findLeftovers(const std::string& dataFolder, const std::string& runtimeName) {
  std::vector<std::string> found;
  listInto(dataFolder, false, found);
  if (!runtimeName.empty()) listInto(runtimeLayout(dataFolder, runtimeName).runtimeFolder, true, found);
  return found;
}

Status removeLeftovers(const std::string& dataFolder, const std::string& runtimeName) {
  Status first;
  for (const std::string& path : findLeftovers(dataFolder, runtimeName)) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT && first) first = posix::failure(errno, "removing " + path);
  }
  return first;
}
