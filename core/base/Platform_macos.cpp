// macOS: the File Manager's application-support folder of the current user,
// and each of the platform's calls as Apple's manual pages describe them.
// Never built nor run: the project builds and tests on Linux only. Each
// function says which page it follows.
#include "Platform.h"

#include "DataFolder.h"

#include <CoreGraphics/CoreGraphics.h>
#include <CoreServices/CoreServices.h>
#include <fcntl.h>
#include <mach-o/dyld.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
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

int DetachFromTerminal(posix_spawnattr_t& attributes) {
  // posix_spawnattr_setflags(3) lists no flag for a new session (the
  // header's POSIX_SPAWN_SETSID is not on the page). POSIX_SPAWN_SETPGROUP
  // with the group 0 gives the child a process group of its own: the
  // terminal's hangup goes to its foreground group and the shell's to its
  // own jobs, so neither reaches it.
  if (const int error = posix_spawnattr_setpgroup(&attributes, 0); error != 0) return error;
  return posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
}

mode_t ProcessCreationMask() {
  // No way to read the mask without setting it (umask(2)). Set for a moment
  // to the strictest common mask, so that a file another thread makes in
  // that moment is private to the user rather than open to all; the mutex
  // keeps two readers from restoring each other's value.
  static std::mutex reading;
  std::lock_guard<std::mutex> lock(reading);
  const mode_t mask = ::umask(077);
  ::umask(mask);
  return mask & 0777;
}

// stat(2): the times are st_mtimespec and st_ctimespec.
timespec ModificationTime(const struct stat& info) { return info.st_mtimespec; }

timespec StatusChangeTime(const struct stat& info) { return info.st_ctimespec; }

// fcntl(2): F_RDAHEAD turns the system's read-ahead on for the file.
void AdviseSequentialRead(int fd) { (void)::fcntl(fd, F_RDAHEAD, 1); }

// No call copies a byte range between two open files inside the system:
// fcopyfile(3) copies whole files from their current offsets, and
// clonefile(2) makes a new file. The caller reads and writes.
ssize_t CopyFileRange(int, std::uint64_t, int, std::uint64_t, std::size_t) {
  errno = ENOSYS;
  return -1;
}

// No pipe2: pipe(2), then fcntl(2) F_SETFD with FD_CLOEXEC on each end. A
// program that another thread starts between the two calls inherits the
// ends (the moment pipe2 closes on Linux); the one user, the class cache's
// job, starts its programs from the thread that made the pipe.
int MakeCloseOnExecPipe(int ends[2]) {
  if (::pipe(ends) != 0) return -1;
  for (int i = 0; i < 2; ++i) {
    if (::fcntl(ends[i], F_SETFD, FD_CLOEXEC) != 0) {
      const int error = errno;
      ::close(ends[0]);
      ::close(ends[1]);
      errno = error;
      return -1;
    }
  }
  return 0;
}

// fsync(2) on macOS moves the data to the drive but does not ask the drive
// to write its cache out: a power cut can still lose it or reorder it. The
// page sends the promise to F_FULLFSYNC (fcntl(2)). File systems that do
// not support it (some network and FAT volumes) answer with an error; fsync
// is then the best there is.
int FlushToStableStorage(int fd) {
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
  if (errno == EINTR) return -1;
  return ::fsync(fd);
}

// madvise(2) on macOS describes MADV_DONTNEED as advice that lowers the
// pages' priority only, so the pages could stay counted toward the process
// and the patch decoder's bound would not hold. msync(2) documents
// MS_INVALIDATE as invalidating all cached data of the range; the mapping is
// read-only and never written, so there is nothing to write back, and a
// later read faults the pages in from the file again. (Unmapping and mapping
// again would need the file's descriptor, which the mapping does not keep.)
void DropMappedPages(void* address, std::size_t length) { (void)::msync(address, length, MS_INVALIDATE); }

std::optional<bool> ChooserKeyHeldBeforeToolkit() {
  // Quartz Event Services: CGEventSourceFlagsState with the combined session
  // state gives the modifier keys held now in the user's session, with no
  // window of ours needed. The toolkit's WXK_CONTROL is the Command key here.
  const CGEventFlags flags = CGEventSourceFlagsState(kCGEventSourceStateCombinedSessionState);
  return (flags & kCGEventFlagMaskCommand) != 0;
}

}  // namespace platform
