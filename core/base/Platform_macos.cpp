// macOS: the File Manager's application-support folder of the current user.
// Not built on the Linux machines the project is tested on.
#include "Platform.h"

#include "DataFolder.h"

#include <CoreServices/CoreServices.h>
#include <mach-o/dyld.h>
#include <sys/resource.h>

#include <vector>

namespace platform {

std::string ApplicationSupportFolder() {
  FSRef folder;
  char path[1024] = "";
  // kCreateFolder makes the application-support folder when it is missing.
  if (FSFindFolder(kUserDomain, kApplicationSupportFolderType, kCreateFolder, &folder) == noErr)
    FSRefMakePath(&folder, reinterpret_cast<UInt8*>(path), sizeof path);
  return path;
}

const char* Name() { return "osx64"; }

const char* JvmLibraryName() { return jvmLibraryName(Name()); }

bool EndsProcessWithTheGame() { return false; }

std::string ThisExecutable() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> path(size + 1, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return "";
  return path.data();
}

// No /proc: the class cache is kept without the check that the VM mapped it.
std::optional<bool> IsMappedIntoThisProcess(const std::string&) { return std::nullopt; }

void RunOnIdleTimeOnly() {
  (void)setpriority(PRIO_DARWIN_PROCESS, 0, PRIO_DARWIN_BG);
  (void)setpriority(PRIO_PROCESS, 0, 19);
}

}  // namespace platform
