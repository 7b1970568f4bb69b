#include "Platform.h"

#include "DataFolder.h"
#include "Posix.h"

#include <pwd.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

std::string homeFolder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir)
    return entry->pw_dir;
  return "";
}

}  // namespace

namespace platform {

std::string ApplicationSupportFolder() {
  std::string folder;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') {
    folder = xdg;
  } else {
    folder = homeFolder() + "/.local/share";
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // Failures surface later as files that cannot be written, as on macOS.
  (void)posix::makeFolders(folder);
  return folder;
}

const char* Name() { return "linux64"; }

const char* JvmLibraryName() { return jvmLibraryName(Name()); }

bool EndsProcessWithTheGame() { return true; }

std::string ThisExecutable() { return "/proc/self/exe"; }

std::optional<bool> IsMappedIntoThisProcess(const std::string& path) {
  struct stat file {};
  if (stat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return std::nullopt;
  std::ifstream maps("/proc/self/maps");
  if (!maps) return std::nullopt;
  // "address perms offset major:minor inode   pathname": the file by its
  // inode and device, which no path spelling (links, blanks) can hide. An
  // overlay file system may show the device of the layer below, so a
  // line that names the inode and the very path counts too.
  char resolved[PATH_MAX];
  const std::string realPath = realpath(path.c_str(), resolved) ? resolved : path;
  for (std::string line; std::getline(maps, line);) {
    unsigned long long start = 0, end = 0, offset = 0, inode = 0;
    unsigned int major = 0, minor = 0;
    char permissions[8] = "";
    int consumed = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %x:%x %llu %n", &start, &end, permissions, &offset, &major,
                    &minor, &inode, &consumed) < 7)
      continue;
    if (inode != static_cast<unsigned long long>(file.st_ino)) continue;
    if (makedev(major, minor) == file.st_dev) return true;
    if (consumed > 0 && line.compare(static_cast<std::size_t>(consumed), std::string::npos, realPath) == 0) return true;
  }
  return false;
}

void RunOnIdleTimeOnly() {
  // SCHED_IDLE: below every nice level; the nice level for a kernel
  // without it.
  sched_param parameters{};
  (void)sched_setscheduler(0, SCHED_IDLE, &parameters);
  (void)setpriority(PRIO_PROCESS, 0, 19);
}

}  // namespace platform
