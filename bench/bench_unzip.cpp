// Unpacks a zip archive the way the launcher unpacks its Java runtime, for
// bench/unzip.sh.
//   morv-bench-unzip ARCHIVE FOLDER
// Exit status 0 when unpacked; the error line goes to standard error. With
// MORV_BENCH_MEMORY set, prints the process's peak resident memory in KiB.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Progress.h"
#include "ZipExtract.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ARCHIVE FOLDER\n", argv[0]);
    return 2;
  }
  NullProgress progress;
  const Status unpacked = extractZipFile(argv[1], argv[2], "Unpacking Java runtime", progress);
  if (!unpacked) std::fprintf(stderr, "%s\n", unpacked.reason().c_str());
  if (std::getenv("MORV_BENCH_MEMORY")) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
#ifdef __APPLE__
    const long kib = usage.ru_maxrss / 1024;  // bytes there
#else
    const long kib = usage.ru_maxrss;
#endif
    std::printf("%ld\n", kib);
  }
  return unpacked.ok() ? 0 : 1;
}
