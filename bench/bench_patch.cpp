// Updates a client jar the way the launcher patches it (its HttpRangeSource),
// for bench/patch.sh: fetches the new jar's tail and changed ranges from
// URL, copies the rest from OLD, writes OUTPUT.
//   morv-bench-patch OLD URL OUTPUT [--single-range]
// Prints one line: "fetched BYTES of SIZE in REQUESTS requests". Exit status
// 0 when assembled; the error line goes to standard error. With
// MORV_BENCH_MEMORY set, prints the process's peak resident memory in KiB
// on a second line.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "HttpRangeSource.h"
#include "JarPatch.h"
#include "OneRangePerRequest.h"

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5 || (argc == 5 && std::strcmp(argv[4], "--single-range") != 0)) {
    std::fprintf(stderr, "usage: %s OLD URL OUTPUT [--single-range]\n", argv[0]);
    return 2;
  }
  // The launcher's own range source, as the client update uses it.
  NullProgress progress;
  std::unique_ptr<HttpRangeSource> source;
  if (argc == 4)
    source = std::make_unique<HttpRangeSource>(argv[2], "Downloading client", progress, HttpOptions{});
  else
    source = std::make_unique<fixture::OneRangePerRequest>(argv[2], "Downloading client", progress, HttpOptions{});
  PatchReport report;
  const Status status = patchJar(argv[1], *source, argv[3], &report);
  if (!status.ok()) std::fprintf(stderr, "%s\n", status.reason().c_str());
  std::printf("fetched %llu of %llu in %d requests\n", static_cast<unsigned long long>(source->fetchedBytes()),
              static_cast<unsigned long long>(report.plan.newSize), source->requests());
  if (std::getenv("MORV_BENCH_MEMORY")) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%ld\n", usage.ru_maxrss);
  }
  return status.ok() ? 0 : 1;
}
