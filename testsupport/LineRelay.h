// A player's line between the launcher and a loopback server: a TCP relay on
// 127.0.0.1 that forwards every connection to an upstream loopback port and
// charges what a long path costs, so that a test or a benchmark sees what a
// request in a row, a new connection or a narrow line costs a player (on
// loopback a round trip costs nothing, and there is no netem here).
//
//  - Delay: every byte reaches the other side half a round trip after the
//    relay read it, in order; none early.
//  - Handshake: a new connection's client bytes count as sent no earlier
//    than one round trip after the relay accepted it (when TCP's SYN-ACK
//    would have reached the client), so its first request arrives 1.5 round
//    trips after connect() and its first answer 2 after: as over a real line.
//  - Line rate: one token bucket per direction shared by all connections
//    (a small burst of 10 ms or 16 KiB), and an optional cap on each
//    connection's own rate per direction (what loss on a long path does to
//    each TCP flow).
//  - A server that goes away: optionally, once a given number of bytes
//    has reached the clients, every connection is closed and so is every
//    later one as soon as it is accepted, as the kernel closes those of a
//    server that crashed: the client reads what was sent, then the end (a
//    crash halfway through a download, at a byte count, not at a time).
//
// It runs its own thread (poll(), sleeping until the next byte is due; it
// never spins), keeps counters and the times of each connection for tests,
// and can append events to a file for scripts. The destructor stops it and
// closes every connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fixture {

class LineRelay {
 public:
  using Clock = std::chrono::steady_clock;

  struct Line {
    std::chrono::microseconds roundTrip{0};
    std::uint64_t bytesPerSecond = 0;               // shared by all, per direction; 0: unlimited
    std::uint64_t perConnectionBytesPerSecond = 0;  // each connection, per direction; 0: no cap
    // After exactly this many bytes delivered to clients, all connections
    // together, the server is gone (see above); 0: never.
    std::uint64_t goneAfterBytesDown = 0;
  };

  // One accepted connection. A time point is Clock::time_point{} (zero)
  // until it happened.
  struct Connection {
    Clock::time_point opened;        // accepted
    Clock::time_point firstSent;     // the client's first byte read
    Clock::time_point firstAnswer;   // the upstream's first byte delivered to the client
    Clock::time_point lastAnswer;    // the upstream's last byte delivered to the client so far
    Clock::time_point closed;        // both directions done or the connection failed
    std::uint64_t bytesUp = 0;       // delivered to the upstream
    std::uint64_t bytesDown = 0;     // delivered to the client
  };

  // Listens on 127.0.0.1:`listenPort` (0: a free port) and forwards to
  // 127.0.0.1:`upstreamPort`. With `eventsFile`, appends one line per
  // connection event to it (see below). Throws std::runtime_error when it
  // cannot listen or open the file.
  //
  // Events, one per line, times in milliseconds since the epoch (3 decimals):
  //   open ID OPENED
  //   close ID OPENED FIRST_SENT FIRST_ANSWER LAST_ANSWER BYTES_UP BYTES_DOWN
  // (a time that never happened is 0). Each line is written whole and at
  // once, so a script may read the file while the relay runs.
  LineRelay(std::uint16_t upstreamPort, const Line& line, const std::string& eventsFile = "",
            std::uint16_t listenPort = 0);
  ~LineRelay();
  LineRelay(const LineRelay&) = delete;
  LineRelay& operator=(const LineRelay&) = delete;

  std::uint16_t port() const;

  // Safe from any thread while the relay runs.
  std::size_t connectionsAccepted() const;
  std::uint64_t bytesUp() const;    // delivered to the upstream, all connections
  std::uint64_t bytesDown() const;  // delivered to clients, all connections
  bool gone() const;                // Line::goneAfterBytesDown was reached
  std::vector<Connection> connections() const;  // in the order accepted

  // A clock time as the events file writes it.
  static double epochMilliseconds(Clock::time_point time);

 private:
  class Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace fixture
