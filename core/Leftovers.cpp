/*
 * Finds and deletes the temporary files that an interrupted update leaves in the data folder and
 * in the runtime's folder. isLeftover decides by name alone, with different names for each folder;
 * listInto then keeps regular files and links only.
 */
#include "Leftovers.h"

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
  // The 7 are the dot and mkstemp's six characters: "hash.aB3xY9" has 4 + 7 = 11, while "hash"
  // itself does not match.
  return name.size() == base.size() + 7 && name.compare(0, base.size() + 1, base + ".") == 0;
}

void listInto(const std::string& folder, bool inRuntimeFolder, std::vector<std::string>& found) {
  posix::UniqueDir dir(opendir(folder.c_str()));
  if (!dir) return;
  while (const dirent* item = readdir(dir.get())) {
    const std::string name = item->d_name;
    if (!isLeftover(name, inRuntimeFolder)) continue;
    const std::string path = folder + "/" + name;
    struct stat info {};
    // lstat looks at a link itself, so a dangling one is still found.
    if (lstat(path.c_str(), &info) == 0 && (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode))) found.push_back(path);
  }
}

}  // namespace

bool isLeftover(const std::string& name, bool inRuntimeFolder) {
  if (inRuntimeFolder) return isTemporaryOf(name, "hash");
  return name == "runtime.zip" || endsWith(name, ".jar.part") || isTemporaryOf(name, "manifest-serial");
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
    // A file already gone counts as removed. The loop goes on after a failure, and the first one
    // is reported.
    if (unlink(path.c_str()) != 0 && errno != ENOENT && first) first = posix::failure(errno, "removing " + path);
  }
  return first;
}
