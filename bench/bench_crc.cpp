// bench_crc FILE: prints the CRC-32 text form of FILE as the launcher
// computes it. Exit status 1 when the file cannot be read.
#include <iostream>

#include "Crc.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: bench_crc FILE\n";
    return 2;
  }
  const std::string text = fileCRC(argv[1]);
  if (text.empty()) {
    std::cerr << "bench_crc: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::cout << text << "\n";
  return 0;
}
