// morv-relay: a player's line in front of a loopback server (LineRelay.h)
// until this program is stopped (SIGINT or SIGTERM). Used by the benchmarks.
//
//   morv-relay --upstream PORT [--rtt-ms N] [--rate-mbit R] [--per-connection-mbit C]
//              [--listen PORT] [--port-file FILE] [--stats-file FILE]
//
// --rtt-ms is the round trip (half of it each way, and one for each new
// connection's handshake); --rate-mbit the line's rate per direction shared
// by all connections, --per-connection-mbit each connection's own cap (both
// in 10^6 bits per second, fractions allowed; absent or 0: unlimited).
// Prints the relay's URL ("http://127.0.0.1:PORT") as its first line of
// standard output and writes the port to FILE when asked. --stats-file gets
// one line per connection event as they happen (LineRelay's events file).
#include "LineRelay.h"
#include "ServerProgram.h"

#include <iostream>
#include <string>

namespace {

// A non-negative number, or -1 when `text` is none.
double numberOf(const std::string& text) {
  try {
    std::size_t used = 0;
    const double value = std::stod(text, &used);
    return used == text.size() && value >= 0 ? value : -1;
  } catch (const std::exception&) {
    return -1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char usage[] =
      "usage: morv-relay --upstream PORT [--rtt-ms N] [--rate-mbit R] [--per-connection-mbit C] [--listen PORT]\n"
      "                  [--port-file FILE] [--stats-file FILE]\n";
  fixture::ServerCommandLine line;
  const std::set<std::string> options = {"--upstream", "--rtt-ms",    "--rate-mbit", "--per-connection-mbit",
                                         "--listen",   "--port-file", "--stats-file"};
  if (!fixture::readServerCommandLine(argc, argv, options, {}, line) || !line.folder.empty()) {
    std::cerr << usage;
    return 2;
  }
  const double upstream = numberOf(line.text("--upstream"));
  const double listen = line.text("--listen").empty() ? 0 : numberOf(line.text("--listen"));
  double numbers[3] = {0, 0, 0};
  const char* names[3] = {"--rtt-ms", "--rate-mbit", "--per-connection-mbit"};
  bool valid = upstream >= 1 && upstream <= 65535 && listen >= 0 && listen <= 65535;
  for (int i = 0; i < 3; ++i) {
    if (!line.text(names[i]).empty()) numbers[i] = numberOf(line.text(names[i]));
    valid = valid && numbers[i] >= 0;
  }
  if (!valid) {
    std::cerr << usage;
    return 2;
  }
  fixture::LineRelay::Line model;
  model.roundTrip = std::chrono::microseconds(static_cast<std::int64_t>(numbers[0] * 1000));
  model.bytesPerSecond = static_cast<std::uint64_t>(numbers[1] * 1e6 / 8);
  model.perConnectionBytesPerSecond = static_cast<std::uint64_t>(numbers[2] * 1e6 / 8);

  // Wait for the stop signal, so that the destructor closes every connection.
  fixture::StopSignals stop;
  try {
    fixture::LineRelay relay(static_cast<std::uint16_t>(upstream), model, line.text("--stats-file"),
                             static_cast<std::uint16_t>(listen));
    fixture::announceServer("http://127.0.0.1:" + std::to_string(relay.port()), relay.port(),
                            line.text("--port-file"));
    stop.wait();
  } catch (const std::exception& error) {
    std::cerr << "morv-relay: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
