// Applies a runtime patch to an unpacked runtime the way the launcher does
// (what it cannot make fetched from the new archive's file), for
// bench/runtimepatch.sh.
//   morv-bench-runtimepatch PATCH UNPACK_FOLDER NEW_ARCHIVE
// Prints what it did (files kept, made, fetched); exit status 0 when every
// entry is in place. With MORV_BENCH_MEMORY set, also prints the process's
// peak resident memory in KiB.
#include "JarPatch.h"
#include "Posix.h"
#include "Progress.h"
#include "RuntimePatch.h"
#include "RuntimePatchApply.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PATCH UNPACK_FOLDER NEW_ARCHIVE\n", argv[0]);
    return 2;
  }
  const std::string patchPath = argv[1], folder = argv[2];
  posix::UniqueFd fd;
  std::uint64_t size = 0;
  RuntimePatch patch;
  Status status = posix::openRegularFile(patchPath, fd, &size);
  if (status) status = readRuntimePatch(fd.get(), size, patchPath, patch);
  RuntimePatchReport report;
  if (status) {
    FileRangeSource archive(argv[3]);
    NullProgress progress;
    status = applyRuntimePatch(patch, fd.get(), patchPath, folder, folder + ".entry", archive, progress, &report);
  }
  if (!status) {
    std::fprintf(stderr, "%s\n", status.reason().c_str());
    return 1;
  }
  std::printf("files: %zu kept, %zu made, %zu fetched (%llu bytes)\n", report.kept, report.made, report.fetched,
              static_cast<unsigned long long>(report.fetchedBytes));
  if (std::getenv("MORV_BENCH_MEMORY")) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%ld\n", usage.ru_maxrss);
  }
  return 0;
}
