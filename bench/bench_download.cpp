// bench_download URL FILE: downloads URL into FILE the way the launcher
// does, without a progress display. Exit status 0 when the file arrived
// whole; otherwise the reason on standard error and status 1.
#include <iostream>

#include "Download.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: bench_download URL FILE\n";
    return 2;
  }
  NullProgress progress;
  if (Status fetched = downloadFile(argv[1], argv[2], "Downloading", progress); !fetched) {
    std::cerr << "bench_download: " << fetched.reason() << "\n";
    return 1;
  }
  return 0;
}
