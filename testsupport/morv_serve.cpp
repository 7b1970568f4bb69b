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
#include "ServerProgram.h"

#include <iostream>

namespace {
const char kUsage[] = "usage: morv-serve FOLDER [--port N] [--port-file FILE] [--rate BYTES_PER_SECOND] [--latency MS] [--log]\n";
}  // namespace

int main(int argc, char** argv) {
  fixture::ServerCommandLine line;
  if (!fixture::readServerCommandLine(argc, argv, {"--port", "--port-file", "--rate", "--latency"},
                                      {"--log", "-h", "--help"}, line)) {
    std::cerr << "morv-serve: unexpected argument '" << line.unexpected << "'\n";
    return 2;
  }
  if (line.has("-h") || line.has("--help")) {
    std::cout << kUsage;
    return 0;
  }
  const unsigned long long port = line.number("--port");
  if (line.folder.empty() || port > 65535) {
    std::cerr << kUsage;
    return 2;
  }

  // Blocked before any thread starts, then waited for.
  fixture::StopSignals stop;
  try {
    fixture::FixtureServer server(line.folder, static_cast<std::uint16_t>(port));
    server.setFileRate(line.number("--rate"));
    server.setLatency(std::chrono::milliseconds(line.number("--latency")));
    if (line.has("--log")) {
      server.setRequestObserver([](const fixture::Request& request) {
        std::cerr << "morv-serve: " << request.method << " " << request.target << std::endl;
      });
    }
    fixture::announceServer(server.url(""), server.port(), line.text("--port-file"));
    stop.wait();
  } catch (const std::exception& error) {
    std::cerr << "morv-serve: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
