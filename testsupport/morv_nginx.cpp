// morv-nginx: Debian's nginx serving a folder on a free loopback port until
// this program is stopped (SIGINT or SIGTERM), with the configuration of the
// tests' fixture (testsupport/Nginx.h). Used by the benchmarks.
//
//   morv-nginx FOLDER [--rate BYTES_PER_SECOND] [--port-file FILE] [--access-log FILE]
//              [--https --ca-file FILE] [--request-log FILE]
//
// Prints the base URL ("http://127.0.0.1:PORT", or "https://...") as its
// first line of standard output, and writes the port to FILE when asked.
// --rate is nginx's limit_rate: every response is paced to it, like a link
// of that speed. --https serves TLS 1.3 and HTTP/2 with a certificate from a
// throw-away CA, whose certificate --ca-file copies to FILE before the URL
// is printed (for testsupport/with-trusted-ca). --access-log writes the
// requests answered (Nginx::accessLog's lines) to FILE when the program is
// stopped. --request-log FILE shows the same with their connections
// (Nginx::requestLogFile's lines) as they are answered: FILE is a symbolic
// link to nginx's log while it runs, and a copy once it is stopped.
#include "Nginx.h"
#include "ServerProgram.h"
#include "TempDir.h"

#include <filesystem>
#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
  const char usage[] =
      "usage: morv-nginx FOLDER [--rate BYTES_PER_SECOND] [--port-file FILE] [--access-log FILE]\n"
      "                  [--https --ca-file FILE] [--request-log FILE]\n";
  fixture::ServerCommandLine line;
  if (!fixture::readServerCommandLine(argc, argv, {"--rate", "--access-log", "--port-file", "--ca-file", "--request-log"},
                                      {"--https"}, line) ||
      line.folder.empty() || line.has("--https") != !line.text("--ca-file").empty()) {
    std::cerr << usage;
    return 2;
  }
  // Wait for the stop signal, so that the destructor stops nginx.
  fixture::StopSignals stop;
  try {
    fixture::Nginx nginx(line.folder, line.number("--rate"),
                         line.has("--https") ? fixture::Nginx::Protocol::Https : fixture::Nginx::Protocol::Http);
    if (line.has("--https")) fixture::writeFile(line.text("--ca-file"), fixture::readFile(nginx.caFile()));
    const std::string requestLog = line.text("--request-log");
    if (!requestLog.empty()) {
      std::filesystem::remove(requestLog);
      std::filesystem::create_symlink(nginx.requestLogFile(), requestLog);
    }
    fixture::announceServer(nginx.url(""), nginx.port(), line.text("--port-file"));
    stop.wait();
    if (const std::string accessLog = line.text("--access-log"); !accessLog.empty()) {
      std::ofstream log(accessLog);
      for (const std::string& entry : nginx.accessLog()) log << entry << "\n";
    }
    if (!requestLog.empty()) {
      std::filesystem::remove(requestLog);
      fixture::writeFile(requestLog, fixture::readFile(nginx.requestLogFile()));
    }
  } catch (const std::exception& error) {
    std::cerr << "morv-nginx: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
