#include "Platform.h"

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

// mkdir -p for the few levels below the home folder; failures surface later
// as files that cannot be written, as on macOS.
void makeFolders(const std::string& path) {
  for (std::string::size_type slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return;
    if (slash == std::string::npos) return;
  }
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
  makeFolders(folder);
  return folder;
}

const char* Name() { return "linux64"; }

const char* JvmLibraryName() { return "libjvm.so"; }

bool EndsProcessWithTheGame() { return true; }

}  // namespace platform
