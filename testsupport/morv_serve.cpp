// morv-serve: serves a folder over HTTP on 127.0.0.1 until it is stopped
// (SIGINT or SIGTERM). Used by the demo and the benchmarks.
//
//   morv-serve FOLDER [--port N] [--port-file FILE] [--rate BYTES_PER_SECOND] [--latency MS] [--log]
//
// Prints the server's base URL ("http://127.0.0.1:PORT") as its first line
// of standard output, and writes the port to FILE when asked. --rate paces
// the files it serves so that a person can watch a download, --latency
// delays each answer like a distant server; --log prints
// each request ("GET /path") on standard error.
#include "FixtureServer.h"

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

namespace {
const char kUsage[] = "usage: morv-serve FOLDER [--port N] [--port-file FILE] [--rate BYTES_PER_SECOND] [--latency MS] [--log]\n";
}  // namespace

int main(int argc, char** argv) {
  std::string folder, portFile;
  unsigned long port = 0;
  unsigned long long rate = 0;
  unsigned long latency = 0;
  bool log = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = std::strtoul(argv[++i], nullptr, 10);
    } else if (arg == "--port-file" && i + 1 < argc) {
      portFile = argv[++i];
    } else if (arg == "--rate" && i + 1 < argc) {
      rate = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--latency" && i + 1 < argc) {
      latency = std::strtoul(argv[++i], nullptr, 10);
    } else if (arg == "--log") {
      log = true;
    } else if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (folder.empty() && arg[0] != '-') {
      folder = arg;
    } else {
      std::cerr << "morv-serve: unexpected argument '" << arg << "'\n";
      return 2;
    }
  }
  if (folder.empty() || port > 65535) {
    std::cerr << kUsage;
    return 2;
  }

  // Block the stop signals before any thread starts, then wait for one.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    fixture::FixtureServer server(folder, static_cast<std::uint16_t>(port));
    server.setFileRate(rate);
    server.setLatency(std::chrono::milliseconds(latency));
    if (log) {
      server.setRequestObserver([](const fixture::Request& request) {
        std::cerr << "morv-serve: " << request.method << " " << request.target << std::endl;
      });
    }
    std::cout << server.url("") << std::endl;
    if (!portFile.empty()) std::ofstream(portFile) << server.port() << "\n";
    int received = 0;
    sigwait(&stopSignals, &received);
  } catch (const std::exception& error) {
    std::cerr << "morv-serve: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
