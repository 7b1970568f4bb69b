// morv-nginx: Debian's nginx serving a folder on a free loopback port until
// this program is stopped (SIGINT or SIGTERM), with the configuration of the
// tests' fixture (testsupport/Nginx.h). Used by the benchmarks.
//
//   morv-nginx FOLDER [--rate BYTES_PER_SECOND] [--port-file FILE] [--access-log FILE]
//
// Prints the base URL ("http://127.0.0.1:PORT") as its first line of
// standard output, and writes the port to FILE when asked. --rate is nginx's
// limit_rate: every response is paced to it, like a link of that speed.
// --access-log writes the requests answered (Nginx::accessLog's lines) to
// FILE when the program is stopped.
#include "Nginx.h"

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
  std::string folder, portFile, accessLogFile;
  unsigned long long rate = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rate" && i + 1 < argc) {
      rate = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--access-log" && i + 1 < argc) {
      accessLogFile = argv[++i];
    } else if (arg == "--port-file" && i + 1 < argc) {
      portFile = argv[++i];
    } else if (folder.empty() && !arg.empty() && arg[0] != '-') {
      folder = arg;
    } else {
      std::cerr << "usage: morv-nginx FOLDER [--rate BYTES_PER_SECOND] [--port-file FILE] [--access-log FILE]\n";
      return 2;
    }
  }
  if (folder.empty()) {
    std::cerr << "usage: morv-nginx FOLDER [--rate BYTES_PER_SECOND] [--port-file FILE] [--access-log FILE]\n";
    return 2;
  }
  // Wait for the stop signal in sigwait, so that the destructor stops nginx.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  try {
    fixture::Nginx nginx(folder, rate);
    std::cout << nginx.url("") << std::endl;
    if (!portFile.empty()) std::ofstream(portFile) << nginx.port() << "\n";
    int signal = 0;
    sigwait(&stop, &signal);
    if (!accessLogFile.empty()) {
      std::ofstream log(accessLogFile);
      for (const std::string& line : nginx.accessLog()) log << line << "\n";
    }
  } catch (const std::exception& error) {
    std::cerr << "morv-nginx: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
