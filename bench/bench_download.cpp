// bench_download [--resumable] URL FILE: downloads URL into FILE the way the
// launcher does, without a progress display (--resumable: as the runtime
// archive is, going on where an earlier run left FILE). Exit status 0 when
// the file arrived whole; otherwise the reason on standard error and status 1.
#include <iostream>
#include <string>

#include "Download.h"

int main(int argc, char** argv) {
  DownloadOptions options;
  options.resumable = argc == 4 && std::string(argv[1]) == "--resumable";
  if (argc != (options.resumable ? 4 : 3)) {
    std::cerr << "usage: bench_download [--resumable] URL FILE\n";
    return 2;
  }
  const char* url = argv[argc - 2];
  const char* file = argv[argc - 1];
  NullProgress progress;
  if (Status fetched = downloadFile(url, file, "Downloading", progress, options); !fetched) {
    std::cerr << "bench_download: " << fetched.reason() << "\n";
    return 1;
  }
  return 0;
}
