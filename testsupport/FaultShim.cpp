// libmorv-fault-shim.so: an LD_PRELOAD library that fails one file-system
// call of a process, chosen by its number among the calls that touch one
// folder (the launcher's data folder), or slows such calls down (delay). The fault sweep (FaultSweepTest.cpp)
// runs a start once per number, from the first call to the last.
//
// Preloaded, it sits in front of the C library for every caller in the
// process: the launcher's own code, libarchive reading the runtime archive,
// libcurl's callbacks writing a download. Nothing in the product knows it
// is there.
//
// A call "touches" the folder when a path it is given lies in or below the
// folder, or a descriptor it is given was opened there (descriptors are
// followed from open, openat, mkstemp, opendir, dup and fcntl's F_DUPFD to
// close; a number reused by a call this library does not see is told apart
// by its device and inode). Counted calls, by the name the trace gives them:
//   open      open, open64, openat, openat64, creat, __open_2 and the other
//             fortified forms, mkstemp, mkostemp, mkstemps (and their 64s)
//   opendir   opendir
//   read      read, __read_chk, pread, pread64, __pread_chk, __pread64_chk
//   write     write, pwrite, pwrite64
//   copy      copy_file_range
//   fsync     fsync, fdatasync
//   ftruncate ftruncate, ftruncate64
//   rename    rename, renameat, renameat2
//   unlink    unlink, unlinkat, rmdir
//   mkdir     mkdir, mkdirat
//   symlink   symlink, symlinkat
//   close     close
// (stat, lseek, fchmod and flock are not failed; the C library's own
// internal opens, as in fopen, are not seen.)
//
// Environment (read once, at the first call):
//   MORV_FAULT_ROOT   the folder (an absolute path without a trailing "/");
//                     unset: the library does nothing
//   MORV_FAULT_MODE   what the chosen call does (see Fault): error, short,
//                     eintr or crash; count (the default) fails nothing;
//                     delay fails nothing either but makes every eligible
//                     call wait first (a disk slow to sync, with
//                     MORV_FAULT_CALL=fsync: a program that writes through
//                     temporary names, syncs and renames then stays a while
//                     at each step, so a test watching its folder from
//                     outside can kill it at a chosen moment)
//   MORV_FAULT_DELAY_MS  delay: how long each eligible call waits (0 when unset)
//   MORV_FAULT_AT     N: the Nth eligible call is the chosen one (1 when unset)
//   MORV_FAULT_CALL   only calls of this name are eligible (e.g. "rename")
//   MORV_FAULT_PATH   only calls whose path contains this text are eligible
//   MORV_FAULT_TRACE  a file the library appends to: in count mode one line
//                     per eligible call, "<N> <call> <path>"; in the other
//                     modes one line for the chosen call, "faulted <N>
//                     <call> <path> <what it did>", written before the call
//                     fails (before the process dies, for crash). No
//                     "faulted" line: the process made fewer than N calls.
//                     Also "outside <call> <path>" for every call that
//                     changed the file system outside the folder (but for
//                     /dev and /proc).
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>

namespace {

// What happens to the chosen call.
enum class Fault {
  Count,      // nothing: every eligible call is traced
  Error,      // fails without effect: ENOSPC for calls that write data, EIO for the rest (close closes)
  Short,      // read, write and copy move half the bytes asked for (at least one); only they are eligible
  Interrupt,  // EINTR; only the calls a signal can interrupt are eligible (interruptible())
  Crash,      // the process is killed (SIGKILL) before the call is made
  Delay,      // nothing fails: every eligible call waits settings.delay first, untraced
};

enum class Call { Open, Opendir, Read, Write, Copy, Fsync, Ftruncate, Rename, Unlink, Mkdir, Symlink, Close };

const char* callName(Call call) {
  switch (call) {
    case Call::Open: return "open";
    case Call::Opendir: return "opendir";
    case Call::Read: return "read";
    case Call::Write: return "write";
    case Call::Copy: return "copy";
    case Call::Fsync: return "fsync";
    case Call::Ftruncate: return "ftruncate";
    case Call::Rename: return "rename";
    case Call::Unlink: return "unlink";
    case Call::Mkdir: return "mkdir";
    case Call::Symlink: return "symlink";
    case Call::Close: return "close";
  }
  return "?";
}

bool movesBytes(Call call) { return call == Call::Read || call == Call::Write || call == Call::Copy; }

// Fails with ENOSPC (a full disk) rather than EIO.
bool writesData(Call call) { return call == Call::Write || call == Call::Copy || call == Call::Ftruncate; }

// The calls that Linux lets a signal handler interrupt on a regular file:
// read and write before any byte moved, fsync, ftruncate. (open only on
// slow devices such as FIFOs; rename, unlink, mkdir and the rest never.)
bool interruptible(Call call) {
  return call == Call::Read || call == Call::Write || call == Call::Fsync || call == Call::Ftruncate;
}

// The next definition of a C library function, looked up once.
template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
#define NEXT(name) static const auto real = next<decltype(&name)>(#name)

// ---- settings ----------------------------------------------------------

struct Settings {
  bool active = false;
  Fault fault = Fault::Count;
  long at = 1;
  timespec delay{};
  char root[4096] = {};
  size_t rootLength = 0;
  char call[32] = {};
  char pathText[1024] = {};
  int trace = -1;
};

Settings settings;
std::atomic<int> ready{0};  // 0: not read, 1: being read, 2: read
std::atomic<long> counted{0};

void copyText(char* to, size_t size, const char* from) {
  if (!from) return;
  strncpy(to, from, size - 1);
  to[size - 1] = '\0';
}

void readSettings() {
  const char* root = getenv("MORV_FAULT_ROOT");
  if (!root || root[0] != '/') return;
  copyText(settings.root, sizeof settings.root, root);
  settings.rootLength = strlen(settings.root);
  const char* mode = getenv("MORV_FAULT_MODE");
  if (!mode || !strcmp(mode, "count")) settings.fault = Fault::Count;
  else if (!strcmp(mode, "error")) settings.fault = Fault::Error;
  else if (!strcmp(mode, "short")) settings.fault = Fault::Short;
  else if (!strcmp(mode, "eintr")) settings.fault = Fault::Interrupt;
  else if (!strcmp(mode, "crash")) settings.fault = Fault::Crash;
  else if (!strcmp(mode, "delay")) settings.fault = Fault::Delay;
  else return;
  if (const char* delay = getenv("MORV_FAULT_DELAY_MS")) {
    const long milliseconds = atol(delay);
    if (milliseconds > 0) settings.delay = {milliseconds / 1000, (milliseconds % 1000) * 1000000};
  }
  if (const char* at = getenv("MORV_FAULT_AT")) settings.at = atol(at);
  copyText(settings.call, sizeof settings.call, getenv("MORV_FAULT_CALL"));
  copyText(settings.pathText, sizeof settings.pathText, getenv("MORV_FAULT_PATH"));
  if (const char* trace = getenv("MORV_FAULT_TRACE"))
    settings.trace =
        static_cast<int>(syscall(SYS_openat, AT_FDCWD, trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  settings.active = true;
}

bool active() {
  if (ready.load(std::memory_order_acquire) == 2) return settings.active;
  int expected = 0;
  if (ready.compare_exchange_strong(expected, 1)) {
    readSettings();
    ready.store(2, std::memory_order_release);
  } else {
    while (ready.load(std::memory_order_acquire) != 2) {
    }
  }
  return settings.active;
}

// ---- descriptors -------------------------------------------------------

constexpr int kMaxFd = 1 << 16;

struct Tracked {
  std::atomic<bool> inRoot{false};
  std::atomic<dev_t> device{0};
  std::atomic<ino_t> inode{0};
};
Tracked descriptors[kMaxFd];

void track(int fd, bool inRoot) {
  if (fd < 0 || fd >= kMaxFd) return;
  struct stat info {};
  if (inRoot && fstat(fd, &info) != 0) inRoot = false;
  descriptors[fd].device = info.st_dev;
  descriptors[fd].inode = info.st_ino;
  descriptors[fd].inRoot = inRoot;
}

void untrack(int fd) {
  if (fd >= 0 && fd < kMaxFd) descriptors[fd].inRoot = false;
}

bool fdInRoot(int fd) {
  if (!active() || fd < 0 || fd >= kMaxFd || !descriptors[fd].inRoot) return false;
  // A number this library saw closed only through a call it does not see
  // (closedir's own close, a socket reusing it) is no longer that file.
  struct stat info {};
  return fstat(fd, &info) == 0 && info.st_dev == descriptors[fd].device && info.st_ino == descriptors[fd].inode;
}

bool pathInRoot(const char* path) {
  if (!path || !active()) return false;
  if (path[0] != '/') {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return false;
    const size_t length = strlen(cwd);
    return strncmp(cwd, settings.root, settings.rootLength) == 0 &&
           (length == settings.rootLength || cwd[settings.rootLength] == '/');
  }
  return strncmp(path, settings.root, settings.rootLength) == 0 &&
         (path[settings.rootLength] == '\0' || path[settings.rootLength] == '/');
}

bool atInRoot(int dirfd, const char* path) {
  if (path && path[0] == '/') return pathInRoot(path);
  if (dirfd == AT_FDCWD) return pathInRoot(path ? path : ".");
  return fdInRoot(dirfd);
}

// ---- the decision ------------------------------------------------------

// Where a call acts, for the trace and MORV_FAULT_PATH.
struct Where {
  int fd = -1;                 // a descriptor, or the folder of `path`
  const char* path = nullptr;  // relative to fd when fd >= 0
};

// A path relative to `dirfd` (or the working folder).
Where at(int dirfd, const char* path) { return {dirfd == AT_FDCWD ? -1 : dirfd, path}; }

void describe(const Where& where, char* out, size_t size) {
  out[0] = '\0';
  if (where.fd >= 0) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", where.fd);
    const ssize_t length = readlink(link, out, size - 1);
    out[length > 0 ? length : 0] = '\0';
    if (where.path) {
      strncat(out, "/", size - strlen(out) - 1);
      strncat(out, where.path, size - strlen(out) - 1);
    }
  } else if (where.path) {
    copyText(out, size, where.path);
  }
}

void traceLine(const char* text) {
  if (settings.trace >= 0) (void)syscall(SYS_write, settings.trace, text, strlen(text));
}

// The fault to make at this call: Fault::Count for none.
Fault decide(Call call, const Where& where, bool touches) {
  if (!touches || !active()) return Fault::Count;
  const Fault fault = settings.fault;
  if (fault == Fault::Short && !movesBytes(call)) return Fault::Count;
  if (fault == Fault::Interrupt && !interruptible(call)) return Fault::Count;
  if (settings.call[0] && strcmp(settings.call, callName(call)) != 0) return Fault::Count;
  char path[4200];
  bool described = false;
  if (settings.pathText[0]) {
    describe(where, path, sizeof path);
    described = true;
    if (!strstr(path, settings.pathText)) return Fault::Count;
  }
  if (fault == Fault::Delay) {
    const int saved = errno;
    timespec rest = settings.delay;
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
    errno = saved;
    return Fault::Count;
  }
  const long number = counted.fetch_add(1) + 1;
  if (fault != Fault::Count && number != settings.at) return Fault::Count;
  if (settings.trace >= 0) {
    if (!described) describe(where, path, sizeof path);
    char line[4400];
    if (fault == Fault::Count) {
      snprintf(line, sizeof line, "%ld %s %s\n", number, callName(call), path);
    } else {
      const char* what = fault == Fault::Crash       ? "killed"
                         : fault == Fault::Short     ? "short"
                         : fault == Fault::Interrupt ? "EINTR"
                         : writesData(call)          ? "ENOSPC"
                                                     : "EIO";
      snprintf(line, sizeof line, "faulted %ld %s %s %s\n", number, callName(call), path, what);
    }
    traceLine(line);
  }
  if (fault == Fault::Crash) {
    syscall(SYS_kill, getpid(), SIGKILL);
    for (;;) pause();
  }
  return fault;
}

// A call that changes the file system outside the folder (but for /dev and
// /proc) is traced as "outside <call> <path>": a start must not.
void noteOutside(Call call, const Where& where) {
  if (!active() || settings.trace < 0) return;
  char path[4200];
  describe(where, path, sizeof path);
  if (!strncmp(path, "/dev/", 5) || !strncmp(path, "/proc/", 6)) return;
  char line[4400];
  snprintf(line, sizeof line, "outside %s %s\n", callName(call), path);
  traceLine(line);
}

// The result of a failed call that returns -1.
int failWith(Fault fault, Call call) {
  if (fault == Fault::Interrupt) errno = EINTR;
  else errno = writesData(call) ? ENOSPC : EIO;
  return -1;
}

// A call that changes the file system at `where` (and returns -1 on
// failure): failed when decide() says so, else made (`make`) and noted when
// it changed something outside the folder.
template <typename Make>
int changeCall(Call call, const Where& where, bool touches, Make make) {
  const Fault fault = decide(call, where, touches);
  if (fault != Fault::Count) return failWith(fault, call);
  const int result = make();
  if (result >= 0 && !touches) noteOutside(call, where);
  return result;
}

// The byte count a transfer is cut to.
size_t shortened(size_t count) { return count > 1 ? count / 2 : count; }

mode_t modeOf(int flags, va_list& arguments) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

bool changesFiles(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

template <typename Real>
int openCall(Real real, int dirfd, const char* path, int flags, mode_t mode) {
  const bool touches = atInRoot(dirfd, path);
  const Where where = at(dirfd, path);
  const Fault fault = decide(Call::Open, where, touches);
  if (fault != Fault::Count) return failWith(fault, Call::Open);
  const int fd = real(dirfd, path, flags, mode);
  if (fd >= 0) track(fd, touches);
  if (fd >= 0 && !touches && changesFiles(flags)) noteOutside(Call::Open, where);
  return fd;
}

int realOpenAt(int dirfd, const char* path, int flags, mode_t mode) {
  NEXT(openat);
  return real(dirfd, path, flags, mode);
}

int realOpenAt64(int dirfd, const char* path, int flags, mode_t mode) {
  NEXT(openat64);
  return real(dirfd, path, flags, mode);
}

// read, write and copy: the fault, and the count to pass on (cut for Short).
Fault transferFault(Call call, int fd, bool touches, size_t& count) {
  const Fault fault = decide(call, {fd, nullptr}, touches);
  if (fault == Fault::Short) count = shortened(count);
  return fault;
}

bool fails(Fault fault) { return fault == Fault::Error || fault == Fault::Interrupt; }

}  // namespace

extern "C" {

// ---- open ----------------------------------------------------------------

int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  return openCall(realOpenAt, AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  return openCall(realOpenAt64, AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  return openCall(realOpenAt, dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  return openCall(realOpenAt64, dirfd, path, flags, mode);
}

// The fortified forms (_FORTIFY_SOURCE) of open without a mode.
int __open_2(const char* path, int flags) { return openCall(realOpenAt, AT_FDCWD, path, flags, 0); }
int __open64_2(const char* path, int flags) { return openCall(realOpenAt64, AT_FDCWD, path, flags, 0); }
int __openat_2(int dirfd, const char* path, int flags) { return openCall(realOpenAt, dirfd, path, flags, 0); }
int __openat64_2(int dirfd, const char* path, int flags) { return openCall(realOpenAt64, dirfd, path, flags, 0); }

int creat(const char* path, mode_t mode) {
  return openCall(realOpenAt, AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}
int creat64(const char* path, mode_t mode) {
  return openCall(realOpenAt64, AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

// mkstemp opens through the C library's own internal call, which no
// preloaded library sees: it is counted here, as an open.
#define MKSTEMP(name, signature, call)                                        \
  int name signature {                                                        \
    NEXT(name);                                                               \
    const bool touches = pathInRoot(pattern);                                 \
    const int fd = changeCall(Call::Open, {-1, pattern}, touches, [&] { return real call; }); \
    if (fd >= 0) track(fd, touches);                                          \
    return fd;                                                                \
  }
MKSTEMP(mkstemp, (char* pattern), (pattern))
MKSTEMP(mkstemp64, (char* pattern), (pattern))
MKSTEMP(mkostemp, (char* pattern, int flags), (pattern, flags))
MKSTEMP(mkostemp64, (char* pattern, int flags), (pattern, flags))
MKSTEMP(mkstemps, (char* pattern, int suffix), (pattern, suffix))
MKSTEMP(mkostemps, (char* pattern, int suffix, int flags), (pattern, suffix, flags))
#undef MKSTEMP

DIR* opendir(const char* path) {
  NEXT(opendir);
  const bool touches = pathInRoot(path);
  if (decide(Call::Opendir, {-1, path}, touches) == Fault::Error) {
    errno = EIO;
    return nullptr;
  }
  DIR* dir = real(path);
  if (dir) track(dirfd(dir), touches);
  return dir;
}

int closedir(DIR* dir) {
  NEXT(closedir);
  untrack(dirfd(dir));
  return real(dir);
}

// ---- descriptors that copy others ---------------------------------------

int dup(int fd) {
  NEXT(dup);
  const int copy = real(fd);
  if (copy >= 0) track(copy, fdInRoot(fd));
  return copy;
}

int dup2(int fd, int to) {
  NEXT(dup2);
  const bool inRoot = fdInRoot(fd);
  const int copy = real(fd, to);
  if (copy >= 0) track(copy, inRoot);
  return copy;
}

int dup3(int fd, int to, int flags) {
  NEXT(dup3);
  const bool inRoot = fdInRoot(fd);
  const int copy = real(fd, to, flags);
  if (copy >= 0) track(copy, inRoot);
  return copy;
}

#define FCNTL(name)                                                          \
  int name(int fd, int command, ...) {                                       \
    NEXT(name);                                                              \
    va_list arguments;                                                       \
    va_start(arguments, command);                                            \
    void* argument = va_arg(arguments, void*);                               \
    va_end(arguments);                                                       \
    const int result = real(fd, command, argument);                          \
    if (result >= 0 && (command == F_DUPFD || command == F_DUPFD_CLOEXEC))   \
      track(result, fdInRoot(fd));                                           \
    return result;                                                           \
  }
FCNTL(fcntl)
FCNTL(fcntl64)
#undef FCNTL

int close(int fd) {
  NEXT(close);
  const Fault fault = decide(Call::Close, {fd, nullptr}, fdInRoot(fd));
  untrack(fd);
  const int result = real(fd);
  // Like a file system that reports a failed write-back at close: the
  // descriptor is gone all the same.
  if (fault == Fault::Error) return failWith(fault, Call::Close);
  return result;
}

// ---- data ----------------------------------------------------------------

ssize_t read(int fd, void* buffer, size_t count) {
  NEXT(read);
  const Fault fault = transferFault(Call::Read, fd, fdInRoot(fd), count);
  return fails(fault) ? failWith(fault, Call::Read) : real(fd, buffer, count);
}

ssize_t __read_chk(int fd, void* buffer, size_t count, size_t) { return read(fd, buffer, count); }

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  NEXT(pread);
  const Fault fault = transferFault(Call::Read, fd, fdInRoot(fd), count);
  return fails(fault) ? failWith(fault, Call::Read) : real(fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off64_t offset) {
  NEXT(pread64);
  const Fault fault = transferFault(Call::Read, fd, fdInRoot(fd), count);
  return fails(fault) ? failWith(fault, Call::Read) : real(fd, buffer, count, offset);
}

ssize_t __pread_chk(int fd, void* buffer, size_t count, off_t offset, size_t) {
  return pread(fd, buffer, count, offset);
}
ssize_t __pread64_chk(int fd, void* buffer, size_t count, off64_t offset, size_t) {
  return pread64(fd, buffer, count, offset);
}

ssize_t write(int fd, const void* buffer, size_t count) {
  NEXT(write);
  const Fault fault = transferFault(Call::Write, fd, fdInRoot(fd), count);
  return fails(fault) ? failWith(fault, Call::Write) : real(fd, buffer, count);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  NEXT(pwrite);
  const Fault fault = transferFault(Call::Write, fd, fdInRoot(fd), count);
  return fails(fault) ? failWith(fault, Call::Write) : real(fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset) {
  NEXT(pwrite64);
  const Fault fault = transferFault(Call::Write, fd, fdInRoot(fd), count);
  return fails(fault) ? failWith(fault, Call::Write) : real(fd, buffer, count, offset);
}

ssize_t copy_file_range(int in, off64_t* inOffset, int out, off64_t* outOffset, size_t count, unsigned flags) {
  NEXT(copy_file_range);
  const Fault fault = transferFault(Call::Copy, out, fdInRoot(in) || fdInRoot(out), count);
  return fails(fault) ? failWith(fault, Call::Copy) : real(in, inOffset, out, outOffset, count, flags);
}

// ---- metadata --------------------------------------------------------------

int fsync(int fd) {
  NEXT(fsync);
  const Fault fault = decide(Call::Fsync, {fd, nullptr}, fdInRoot(fd));
  if (fault != Fault::Count) return failWith(fault, Call::Fsync);
  return real(fd);
}

int fdatasync(int fd) {
  NEXT(fdatasync);
  const Fault fault = decide(Call::Fsync, {fd, nullptr}, fdInRoot(fd));
  if (fault != Fault::Count) return failWith(fault, Call::Fsync);
  return real(fd);
}

int ftruncate(int fd, off_t length) {
  NEXT(ftruncate);
  const Fault fault = decide(Call::Ftruncate, {fd, nullptr}, fdInRoot(fd));
  if (fault != Fault::Count) return failWith(fault, Call::Ftruncate);
  return real(fd, length);
}

int ftruncate64(int fd, off64_t length) {
  NEXT(ftruncate64);
  const Fault fault = decide(Call::Ftruncate, {fd, nullptr}, fdInRoot(fd));
  if (fault != Fault::Count) return failWith(fault, Call::Ftruncate);
  return real(fd, length);
}

int rename(const char* from, const char* to) {
  NEXT(rename);
  return changeCall(Call::Rename, {-1, to}, pathInRoot(from) || pathInRoot(to), [&] { return real(from, to); });
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  NEXT(renameat);
  return changeCall(Call::Rename, at(toDir, to), atInRoot(fromDir, from) || atInRoot(toDir, to),
                    [&] { return real(fromDir, from, toDir, to); });
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  NEXT(renameat2);
  return changeCall(Call::Rename, at(toDir, to), atInRoot(fromDir, from) || atInRoot(toDir, to),
                    [&] { return real(fromDir, from, toDir, to, flags); });
}

int unlink(const char* path) {
  NEXT(unlink);
  return changeCall(Call::Unlink, {-1, path}, pathInRoot(path), [&] { return real(path); });
}

int unlinkat(int dirfd, const char* path, int flags) {
  NEXT(unlinkat);
  return changeCall(Call::Unlink, at(dirfd, path), atInRoot(dirfd, path), [&] { return real(dirfd, path, flags); });
}

int rmdir(const char* path) {
  NEXT(rmdir);
  return changeCall(Call::Unlink, {-1, path}, pathInRoot(path), [&] { return real(path); });
}

int mkdir(const char* path, mode_t mode) {
  NEXT(mkdir);
  return changeCall(Call::Mkdir, {-1, path}, pathInRoot(path), [&] { return real(path, mode); });
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  NEXT(mkdirat);
  return changeCall(Call::Mkdir, at(dirfd, path), atInRoot(dirfd, path), [&] { return real(dirfd, path, mode); });
}

int symlink(const char* target, const char* path) {
  NEXT(symlink);
  return changeCall(Call::Symlink, {-1, path}, pathInRoot(path), [&] { return real(target, path); });
}

int symlinkat(const char* target, int dirfd, const char* path) {
  NEXT(symlinkat);
  return changeCall(Call::Symlink, at(dirfd, path), atInRoot(dirfd, path), [&] { return real(target, dirfd, path); });
}

}  // extern "C"
