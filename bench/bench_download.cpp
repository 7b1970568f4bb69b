// bench_download [--resumable] [--size BYTES] [--connections K] URL FILE:
// downloads URL into FILE the way the launcher does, without a progress
// display (--resumable: as the runtime archive is, going on where an
// earlier run left FILE; --size: the manifest's size of the file, which
// lets a large one come in pieces; --connections: at most K at once, 1 as
// with -single-connection). Exit status 0 when the file arrived whole;
// otherwise the reason on standard error and status 1.
#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "Download.h"
#include "Text.h"

int main(int argc, char** argv) {
  DownloadOptions options;
  std::vector<std::string> rest;
  bool usage = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--resumable") {
      options.resumable = true;
    } else if ((argument == "--size" || argument == "--connections") && i + 1 < argc) {
      const auto value = parseDecimal(argv[++i]);
      usage = usage || !value;
      if (value && argument == "--size") options.expectedSize = *value;
      if (value && argument == "--connections") options.maxConnections = static_cast<int>(std::min<std::uint64_t>(*value, kMaxDownloadConnections));
    } else {
      rest.push_back(argument);
    }
  }
  if (usage || rest.size() != 2 || options.maxConnections < 1) {
    std::cerr << "usage: bench_download [--resumable] [--size BYTES] [--connections K] URL FILE\n";
    return 2;
  }
  NullProgress progress;
  if (Status fetched = downloadFile(rest[0], rest[1], "Downloading", progress, options); !fetched) {
    std::cerr << "bench_download: " << fetched.reason() << "\n";
    return 1;
  }
  return 0;
}
