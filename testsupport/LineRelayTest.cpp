// The relay that models a player's line: what it charges is checked with
// lower bounds only (a round trip through it takes at least the round trip;
// a megabyte at 8 Mbit/s at least a second), and an upper bound generous
// enough to say only that it does not hang.
#include "LineRelay.h"
#include "Process.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using fixture::LineRelay;
using Clock = LineRelay::Clock;
using std::chrono::milliseconds;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void setTimeouts(int fd) {
  timeval timeout{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// A loopback server that echoes every connection's bytes back until the
// client ends its side, then closes; it notes when each connection's first
// byte arrived.
class EchoServer {
 public:
  EchoServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("echo server cannot listen");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~EchoServer() {
    stopping_ = true;
    acceptor_.join();
    for (std::thread& echo : echoes_) echo.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  std::vector<Clock::time_point> firstArrivals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return firstArrivals_;
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd fd{listener_, POLLIN, 0};
      if (::poll(&fd, 1, 50) <= 0) continue;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      setTimeouts(connection);
      echoes_.emplace_back([this, connection] { echo(connection); });
    }
  }
  void echo(int connection) {
    char buffer[65536];
    bool first = true;
    for (ssize_t got; (got = ::recv(connection, buffer, sizeof buffer, 0)) > 0;) {
      if (first) {
        std::lock_guard<std::mutex> lock(mutex_);
        firstArrivals_.push_back(Clock::now());
        first = false;
      }
      if (::send(connection, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) break;
    }
    ::close(connection);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> echoes_;  // the acceptor's only
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> firstArrivals_;
};

int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  setTimeouts(fd);
  return fd;
}

// Receives exactly `size` bytes (fewer when the connection ends or times out).
std::string receive(int fd, std::size_t size) {
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < size) {
    const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, size - bytes.size()), 0);
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

// Sends `bytes` from a thread while this one receives their echo; then
// ends the sending side. Returns the echo.
std::string echoThrough(int fd, const std::string& bytes) {
  std::thread sender([&] {
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
  });
  std::string echoed = receive(fd, bytes.size());
  sender.join();
  return echoed;
}

LineRelay::Line lineOf(int roundTripMs, double rateMbit = 0, double perConnectionMbit = 0) {
  LineRelay::Line line;
  line.roundTrip = milliseconds(roundTripMs);
  line.bytesPerSecond = static_cast<std::uint64_t>(rateMbit * 1e6 / 8);
  line.perConnectionBytesPerSecond = static_cast<std::uint64_t>(perConnectionMbit * 1e6 / 8);
  return line;
}

TEST(LineRelay, ChargesHalfTheRoundTripEachWayAndOneMoreForANewConnection) {
  struct Case {
    const char* name;
    int roundTripMs;
  };
  const Case cases[] = {{"no delay", 0}, {"100 ms", 100}, {"250 ms", 250}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const double rtt = row.roundTripMs / 1000.0;
    const double slack = 0.002;  // the clocks' reading, not the relay's
    EchoServer echo;
    LineRelay relay(echo.port(), lineOf(row.roundTripMs));
    const Clock::time_point connected = Clock::now();
    const int fd = connectTo(relay.port());
    ASSERT_GE(fd, 0);
    // The first message: the handshake's round trip, then half a round
    // trip to the server and half back.
    ASSERT_EQ(::send(fd, "ping", 4, MSG_NOSIGNAL), 4);
    EXPECT_EQ(receive(fd, 4), "ping");
    const double first = secondsSince(connected);
    ASSERT_EQ(echo.firstArrivals().size(), 1u);
    const double up = std::chrono::duration<double>(echo.firstArrivals()[0] - connected).count();
    EXPECT_GE(up, 1.5 * rtt - slack);
    EXPECT_GE(first - up, 0.5 * rtt - slack);
    EXPECT_LT(first, 2 * rtt + 10);
    // The next one on the same connection: one round trip.
    const Clock::time_point again = Clock::now();
    ASSERT_EQ(::send(fd, "pong", 4, MSG_NOSIGNAL), 4);
    EXPECT_EQ(receive(fd, 4), "pong");
    EXPECT_GE(secondsSince(again), rtt - slack);
    ::close(fd);
  }
}

TEST(LineRelay, KeepsEveryByteInOrderAndPacesItToTheLine) {
  struct Case {
    const char* name;
    LineRelay::Line line;
    int connections;
    std::size_t bytesEach;
    double atLeastSeconds;  // per direction: the bytes over the narrowest rate
  };
  const Case cases[] = {
      {"1 MB at 8 Mbit/s", lineOf(0, 8), 1, 1000000, 1.0},
      {"two connections share the line", lineOf(20, 8), 2, 500000, 1.0},
      {"each connection's own cap", lineOf(0, 0, 4), 2, 500000, 1.0},
      {"unlimited", lineOf(10), 2, 4000000, 0.0},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EchoServer echo;
    LineRelay relay(echo.port(), row.line);
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> clients;
    std::vector<std::string> sent(row.connections), echoed(row.connections);
    for (int i = 0; i < row.connections; ++i) {
      sent[i] = fixture::randomBytes(row.bytesEach, static_cast<unsigned>(i + 1));
      clients.emplace_back([&, i] {
        const int fd = connectTo(relay.port());
        if (fd < 0) return;
        echoed[i] = echoThrough(fd, sent[i]);
        ::close(fd);
      });
    }
    for (std::thread& client : clients) client.join();
    const double seconds = secondsSince(start);
    for (int i = 0; i < row.connections; ++i) EXPECT_TRUE(echoed[i] == sent[i]) << "connection " << i;
    // The burst (16 KiB) may go at once; the rest at the rate.
    EXPECT_GE(seconds, row.atLeastSeconds * 0.95);
    EXPECT_LT(seconds, row.atLeastSeconds + 30);
    // The relay counts a send after it returned, the client may read first.
    const std::uint64_t total = row.connections * row.bytesEach;
    for (int wait = 0; wait < 500 && relay.bytesDown() < total; ++wait) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(relay.bytesUp(), total);
    EXPECT_EQ(relay.bytesDown(), total);
  }
}

TEST(LineRelay, CountsConnectionsAndNotesTheirTimesInOrder) {
  EchoServer echo;
  fixture::TempDir folder;
  {
    LineRelay relay(echo.port(), lineOf(40), folder / "events");
    for (int i = 0; i < 3; ++i) {
      const int fd = connectTo(relay.port());
      ASSERT_GE(fd, 0);
      EXPECT_EQ(echoThrough(fd, "hello"), "hello");
      ::close(fd);
    }
    EXPECT_EQ(relay.connectionsAccepted(), 3u);
    // Closing takes the end's way through the line both ways.
    for (int wait = 0; wait < 500 && relay.connections().back().closed == Clock::time_point{}; ++wait) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    const std::vector<LineRelay::Connection> connections = relay.connections();
    ASSERT_EQ(connections.size(), 3u);
    for (const LineRelay::Connection& connection : connections) {
      EXPECT_LE(connection.opened, connection.firstSent);
      EXPECT_GE(connection.firstAnswer - connection.opened, milliseconds(80));  // two round trips
      EXPECT_LE(connection.firstAnswer, connection.lastAnswer);
      EXPECT_LE(connection.lastAnswer, connection.closed);
      EXPECT_EQ(connection.bytesUp, 5u);
      EXPECT_EQ(connection.bytesDown, 5u);
    }
  }
  // The events file: an open and a close line per connection.
  std::istringstream events(fixture::readFile(folder / "events"));
  int opens = 0, closes = 0;
  for (std::string kind, rest; events >> kind && std::getline(events, rest);) {
    if (kind == "open") ++opens;
    if (kind == "close") {
      ++closes;
      std::istringstream fields(rest);
      std::string id;
      double opened = 0, firstSent = 0, firstAnswer = 0, lastAnswer = 0;
      std::uint64_t up = 0, down = 0;
      fields >> id >> opened >> firstSent >> firstAnswer >> lastAnswer >> up >> down;
      EXPECT_GE(lastAnswer - opened, 80.0) << rest;
      EXPECT_EQ(up, 5u) << rest;
      EXPECT_EQ(down, 5u) << rest;
    }
  }
  EXPECT_EQ(opens, 3);
  EXPECT_EQ(closes, 3);
}

TEST(LineRelay, EndsAClientWhoseUpstreamRefuses) {
  std::uint16_t closedPort = 0;
  {
    EchoServer gone;  // a port that was free a moment ago and is again
    closedPort = gone.port();
  }
  LineRelay relay(closedPort, lineOf(0));
  const int fd = connectTo(relay.port());
  ASSERT_GE(fd, 0);
  char byte;
  EXPECT_LE(::recv(fd, &byte, 1, 0), 0);
  ::close(fd);
  EXPECT_EQ(relay.connectionsAccepted(), 1u);
}

// A server that goes away halfway: exactly the bytes allowed reach the
// client, then its connection and every later one end.
TEST(LineRelay, GoesAwayAfterItsBytesAndEndsEveryConnectionFromThenOn) {
  EchoServer echo;
  LineRelay::Line line = lineOf(0);
  line.goneAfterBytesDown = 100000;
  LineRelay relay(echo.port(), line);
  const int fd = connectTo(relay.port());
  ASSERT_GE(fd, 0);
  const std::string sent = fixture::randomBytes(300000, 5);
  std::thread sender([&] { ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL); });
  const std::string echoed = receive(fd, sent.size());
  sender.join();
  ::close(fd);
  EXPECT_EQ(echoed.size(), 100000u);
  EXPECT_TRUE(echoed == sent.substr(0, echoed.size()));
  EXPECT_TRUE(relay.gone());
  EXPECT_EQ(relay.bytesDown(), 100000u);

  const int later = connectTo(relay.port());
  ASSERT_GE(later, 0);
  (void)::send(later, "ping", 4, MSG_NOSIGNAL);
  char byte;
  EXPECT_LE(::recv(later, &byte, 1, 0), 0);
  ::close(later);
  EXPECT_EQ(relay.connectionsAccepted(), 2u);
  EXPECT_EQ(relay.bytesDown(), 100000u);
}

TEST(LineRelay, TheProgramAnnouncesItsPortAndWritesItsEvents) {
  EchoServer echo;
  fixture::TempDir folder;
  fixture::Process program({MORV_RELAY_BINARY, "--upstream", std::to_string(echo.port()), "--rtt-ms", "20",
                            "--rate-mbit", "100", "--port-file", folder / "port", "--stats-file", folder / "stats"});
  int port = 0;
  for (int wait = 0; wait < 1000 && port == 0; ++wait) {
    const std::string text = fixture::readFile(folder / "port");
    if (!text.empty() && text.back() == '\n') port = std::atoi(text.c_str());
    else std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_GT(port, 0) << program.err();
  const int fd = connectTo(static_cast<std::uint16_t>(port));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(echoThrough(fd, "through the program"), "through the program");
  ::close(fd);
  // Stopped as scripts stop it: every open connection's close is written.
  ::kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait(std::chrono::seconds(10)), 0) << program.err();
  const std::string stats = fixture::readFile(folder / "stats");
  EXPECT_EQ(stats.rfind("open 0 ", 0), 0u) << stats;
  EXPECT_NE(stats.find("\nclose 0 "), std::string::npos) << stats;

  fixture::Process wrong({MORV_RELAY_BINARY, "--rtt-ms", "20"});
  EXPECT_EQ(wrong.wait(std::chrono::seconds(10)), 2);
}

}  // namespace
