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
#include "ServerProgram.h"

#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
  fixture::ServerCommandLine line;
  if (!fixture::readServerCommandLine(argc, argv, {"--rate", "--access-log", "--port-file"}, {}, line) ||
      line.folder.empty()) {
    std::cerr << "usage: morv-nginx FOLDER [--rate BYTES_PER_SECOND] [--port-file FILE] [--access-log FILE]\n";
    return 2;
  }
  // Wait for the stop signal, so that the destructor stops nginx.
  fixture::StopSignals stop;
  try {
    fixture::Nginx nginx(line.folder, line.number("--rate"));
    fixture::announceServer(nginx.url(""), nginx.port(), line.text("--port-file"));
    stop.wait();
    if (const std::string accessLog = line.text("--access-log"); !accessLog.empty()) {
      std::ofstream log(accessLog);
      for (const std::string& entry : nginx.accessLog()) log << entry << "\n";
    }
  } catch (const std::exception& error) {
    std::cerr << "morv-nginx: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
