// A preloaded library that makes a program's disk slow to sync: each fsync
// and fdatasync first waits MORV_SLOW_SYNC_MS milliseconds (0 when unset),
// then does what it does. A program that writes its files through
// temporary names, syncs and renames then stays a while at each step, so a
// test watching its folder from outside can kill it at a chosen moment
// (after a file appeared, before the next one does):
//
//   LD_PRELOAD=/path/to/libmorv-slow-sync.so MORV_SLOW_SYNC_MS=150 program ...
//
// Nothing else changes: the calls go to the C library afterwards, with
// their results and errno.
#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace {

void waitAsConfigured() {
  const char* text = std::getenv("MORV_SLOW_SYNC_MS");
  const long milliseconds = text ? std::strtol(text, nullptr, 10) : 0;
  if (milliseconds <= 0) return;
  timespec rest{milliseconds / 1000, (milliseconds % 1000) * 1000000};
  const int saved = errno;
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
  errno = saved;
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  static const auto real = next<int (*)(int)>("fsync");
  waitAsConfigured();
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  static const auto real = next<int (*)(int)>("fdatasync");
  waitAsConfigured();
  return real(fd);
}
