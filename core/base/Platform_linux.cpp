#include "Platform.h"

#include "DataFolder.h"
#include "Posix.h"
#include "SharedLibrary.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mman.h>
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

// The few Xlib functions the key check uses, loaded on its first use: the
// publisher's tool links this layer too and has no display to talk to. The
// launcher's toolkit (GTK) brings libX11 in when the process starts, so
// there the load only finds it.
struct Xlib {
#define MORV_LIBRARY_PREFIX X
#define MORV_XLIB_FUNCTIONS(FUNCTION) FUNCTION(OpenDisplay) FUNCTION(QueryPointer) FUNCTION(CloseDisplay)
  MORV_LIBRARY_TABLE(MORV_XLIB_FUNCTIONS)
#undef MORV_XLIB_FUNCTIONS
#undef MORV_LIBRARY_PREFIX
};

const LoadedLibrary<Xlib>& xlib() {
  static const LoadedLibrary<Xlib> loaded = loadLibrary<Xlib>(MORV_LIBX11_SONAME);
  return loaded;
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

int DetachFromTerminal(posix_spawnattr_t& attributes) {
  // A session of its own (glibc 2.26 and later).
  return posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
}

mode_t ProcessCreationMask() {
  // As the kernel reports it: reading it with umask(2) would change it for
  // a moment, under every other thread's feet.
  const posix::UniqueFd file = posix::openFile("/proc/self/status", O_RDONLY);
  char text[8192];
  const ssize_t got = file ? posix::readFully(file.get(), text, sizeof text - 1) : -1;
  if (got > 0) {
    text[got] = '\0';
    if (const char* line = std::strstr(text, "\nUmask:"))
      return static_cast<mode_t>(std::strtoul(line + 7, nullptr, 8)) & 0777;
  }
  return 022;
}

timespec ModificationTime(const struct stat& info) { return info.st_mtim; }

timespec StatusChangeTime(const struct stat& info) { return info.st_ctim; }

void AdviseSequentialRead(int fd) { (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

ssize_t CopyFileRange(int from, std::uint64_t fromOffset, int to, std::uint64_t toOffset, std::size_t length) {
  loff_t in = static_cast<loff_t>(fromOffset), out = static_cast<loff_t>(toOffset);
  return ::copy_file_range(from, &in, to, &out, length, 0);
}

int MakeCloseOnExecPipe(int ends[2]) { return ::pipe2(ends, O_CLOEXEC); }

// On Linux fsync(2) returns once the device reports the data stored (it
// sends the drive's cache flush itself).
int FlushToStableStorage(int fd) { return ::fsync(fd); }

// MADV_DONTNEED on a private file mapping drops the pages from the process
// at once; a later touch reads them from the file again.
void DropMappedPages(void* address, std::size_t length) { (void)::madvise(address, length, MADV_DONTNEED); }

std::optional<bool> ChooserKeyHeldBeforeToolkit() {
  // GTK takes Wayland first when the session offers it (unless told
  // otherwise), and then reads keys there, not from X.
  const char* backend = std::getenv("GDK_BACKEND");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const bool x11Forced = backend && std::strncmp(backend, "x11", 3) == 0;
  if (wayland && *wayland && !x11Forced) return std::nullopt;
  const LoadedLibrary<Xlib>& x = xlib();
  if (!x.status) return std::nullopt;
  Display* display = x.functions.OpenDisplay(nullptr);
  if (!display) return std::nullopt;
  Window root, child;
  int rootX, rootY, pointerX, pointerY;
  unsigned int mask = 0;
  const bool onScreen = x.functions.QueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY,
                                                 &pointerX, &pointerY, &mask);
  x.functions.CloseDisplay(display);
  if (!onScreen) return std::nullopt;
  return (mask & ControlMask) != 0;
}

}  // namespace platform
