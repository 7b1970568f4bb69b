/*
 * Gives the launch library its Linux answers: the user's data folder, taken from XDG_DATA_HOME or
 * else built from the home folder and created during the call, plus a few fixed values.
 */
#include "Platform.h"

#include "Posix.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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
  // The XDG specification has relative paths ignored, so "data" is treated like an unset variable.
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

const char* JvmLibraryName() { return "libjvm.so"; }

bool EndsProcessWithTheGame() { return true; }

}  // namespace platform
