#include "LineRelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace fixture {

namespace {

using Clock = LineRelay::Clock;

constexpr std::size_t kReadSize = 64 * 1024;
// Bytes sent in one go once the line allows them: large enough that a fast
// line needs few wake-ups, small against every bucket's burst.
constexpr std::size_t kQuantum = 8 * 1024;
constexpr std::size_t kMinimumBurst = 16 * 1024;

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Without Nagle's wait: the relay does all the waiting there is.
void setNoDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// A rate in bytes per second with a small burst; unlimited at rate 0.
class TokenBucket {
 public:
  explicit TokenBucket(std::uint64_t bytesPerSecond, Clock::time_point now)
      : rate_(static_cast<double>(bytesPerSecond)),
        burst_(std::max(static_cast<double>(kMinimumBurst), rate_ / 100)),
        tokens_(burst_),
        updated_(now) {}

  bool unlimited() const { return rate_ == 0; }

  // Whole bytes that may go at `now`.
  std::size_t available(Clock::time_point now) {
    if (unlimited()) return SIZE_MAX;
    refill(now);
    return static_cast<std::size_t>(tokens_);
  }
  void take(std::size_t bytes) {
    if (!unlimited()) tokens_ -= static_cast<double>(bytes);
  }
  // When `bytes` (at most the burst) may go.
  Clock::time_point readyFor(std::size_t bytes, Clock::time_point now) {
    if (unlimited()) return now;
    refill(now);
    const double missing = static_cast<double>(bytes) - tokens_;
    if (missing <= 0) return now;
    return now + std::chrono::microseconds(static_cast<std::int64_t>(std::ceil(missing / rate_ * 1e6)));
  }

 private:
  void refill(Clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - updated_).count();
    if (seconds > 0) tokens_ = std::min(burst_, tokens_ + seconds * rate_);
    updated_ = now;
  }

  double rate_;
  double burst_;
  double tokens_;
  Clock::time_point updated_;
};

// Bytes read from one side, each due at the other side at a time; `end`
// marks the source's end of stream (delivered as a shutdown of writing).
struct Chunk {
  Clock::time_point due;
  std::string bytes;
  std::size_t offset = 0;
  bool end = false;
};

// One direction of one connection: from one socket to the other.
struct Direction {
  Direction(int source, int target, std::uint64_t ownRate, Clock::time_point now)
      : from(source), to(target), own(ownRate, now) {}
  int from;
  int to;
  std::deque<Chunk> queue;
  std::size_t queued = 0;     // bytes in `queue` not yet delivered
  bool readDone = false;      // the source ended (or failed)
  bool writeDone = false;     // that end was delivered
  bool blocked = false;       // the target's buffer was full: wait for POLLOUT
  TokenBucket own;            // the connection's own cap
};

struct Link {
  Link(int clientFd, int upstreamFd, std::size_t recordIndex, std::uint64_t ownRate, Clock::time_point now)
      : client(clientFd),
        upstream(upstreamFd),
        record(recordIndex),
        up(clientFd, upstreamFd, ownRate, now),
        down(upstreamFd, clientFd, ownRate, now) {}
  int client;
  int upstream;
  std::size_t record;
  Direction up;    // client to upstream
  Direction down;  // upstream to client
  bool failed = false;
  bool done() const { return failed || (up.writeDone && down.writeDone); }
};

}  // namespace

class LineRelay::Loop {
 public:
  Loop(std::uint16_t upstreamPort, const Line& line, const std::string& eventsFile, std::uint16_t listenPort)
      : upstreamPort_(upstreamPort),
        line_(line),
        oneWay_(line.roundTrip / 2),
        sharedUp_(line.bytesPerSecond, Clock::now()),
        sharedDown_(line.bytesPerSecond, Clock::now()) {
    // Enough unread bytes per direction to keep the line full for the
    // delay, and then some: the relay must not be the narrower pipe.
    const double seconds = std::chrono::duration<double>(oneWay_).count();
    const double rate = line.bytesPerSecond ? static_cast<double>(line.bytesPerSecond) : 100e6;
    queueCap_ = 4 * 1024 * 1024 + static_cast<std::size_t>(2 * rate * seconds);

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener_ < 0) throw std::runtime_error(errnoText("relay socket"));
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopback(listenPort);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 128) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      const std::string reason = errnoText("relay listen");
      ::close(listener_);
      throw std::runtime_error(reason);
    }
    port_ = ntohs(address.sin_port);
    if (!eventsFile.empty()) {
      events_ = ::open(eventsFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (events_ < 0) {
        const std::string reason = errnoText(("relay events file " + eventsFile).c_str());
        ::close(listener_);
        throw std::runtime_error(reason);
      }
    }
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      const std::string reason = errnoText("relay pipe");
      ::close(listener_);
      if (events_ >= 0) ::close(events_);
      throw std::runtime_error(reason);
    }
    thread_ = std::thread([this] { run(); });
  }

  ~Loop() {
    stopping_ = true;
    const char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
    thread_.join();
    for (Link& link : links_) closeLink(link, Clock::now());
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    if (events_ >= 0) ::close(events_);
  }

  std::uint16_t port() const { return port_; }

  std::vector<Connection> records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  bool gone() const { return gone_; }
  std::uint64_t total(std::uint64_t Connection::*bytes) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::uint64_t sum = 0;
    for (const Connection& record : records_) sum += record.*bytes;
    return sum;
  }

 private:
  void run() {
    std::vector<pollfd> fds;
    std::size_t turn = 0;
    while (!stopping_) {
      Clock::time_point now = Clock::now();
      // Deliver what is due, the shared line taken in turns.
      if (!links_.empty()) {
        auto start = links_.begin();
        std::advance(start, static_cast<long>(turn++ % links_.size()));
        for (auto it = start;;) {
          release(*it, it->up, sharedUp_, now);
          release(*it, it->down, sharedDown_, now);
          if (++it == links_.end()) it = links_.begin();
          if (it == start) break;
        }
      }
      if (gone_) {
        for (Link& link : links_) link.failed = true;
      }
      for (auto it = links_.begin(); it != links_.end();) {
        if (it->done()) {
          closeLink(*it, now);
          it = links_.erase(it);
        } else {
          ++it;
        }
      }

      fds.clear();
      fds.push_back({wake_[0], POLLIN, 0});
      fds.push_back({listener_, POLLIN, 0});
      std::optional<Clock::time_point> wakeAt;
      for (Link& link : links_) {
        fds.push_back(watch(link.client, link.up, link.down));
        fds.push_back(watch(link.upstream, link.down, link.up));
        for (Direction* direction : {&link.up, &link.down}) {
          if (auto at = nextRelease(*direction, direction == &link.up ? sharedUp_ : sharedDown_, now)) {
            wakeAt = wakeAt ? std::min(*wakeAt, *at) : *at;
          }
        }
      }
      timespec timeout{};
      timespec* wait = nullptr;
      if (wakeAt) {
        const auto micros = std::max<std::int64_t>(
            0, std::chrono::duration_cast<std::chrono::microseconds>(*wakeAt - now).count() + 1);
        timeout.tv_sec = static_cast<time_t>(micros / 1000000);
        timeout.tv_nsec = static_cast<long>(micros % 1000000) * 1000;
        wait = &timeout;
      }
      if (::ppoll(fds.data(), fds.size(), wait, nullptr) < 0) {
        if (errno == EINTR) continue;
        return;  // nothing sensible is left to do; the destructor closes all
      }
      if (fds[0].revents) {
        char drain[16];
        while (::read(wake_[0], drain, sizeof drain) > 0) {
        }
      }
      now = Clock::now();
      std::size_t index = 2;
      for (Link& link : links_) {
        serve(link, link.up, fds[index++], now);
        serve(link, link.down, fds[index++], now);
      }
      if (fds[1].revents & POLLIN) acceptAll(now);
    }
  }

  // What to wait for on `fd`, the source of `reading` and the target of
  // `writing`; fd -1 (ignored by poll) when nothing.
  pollfd watch(int fd, const Direction& reading, const Direction& writing) const {
    short events = 0;
    if (!reading.readDone && reading.queued < queueCap_) events |= POLLIN;
    if (writing.blocked) events |= POLLOUT;
    return {events ? fd : -1, events, 0};
  }

  // When `direction` can next deliver without a socket event; none when it
  // waits for one (or has nothing to deliver).
  std::optional<Clock::time_point> nextRelease(Direction& direction, TokenBucket& shared, Clock::time_point now) {
    if (direction.queue.empty() || direction.blocked || direction.writeDone) return std::nullopt;
    const Chunk& head = direction.queue.front();
    if (head.due > now) return head.due;
    if (head.end) return now;
    const std::size_t need = std::min(head.bytes.size() - head.offset, kQuantum);
    return std::max(shared.readyFor(need, now), direction.own.readyFor(need, now));
  }

  // Events on the socket polled as `fd` (the source of `direction`, the
  // target of the other one).
  void serve(Link& link, Direction& direction, const pollfd& fd, Clock::time_point now) {
    if (fd.fd < 0 || fd.revents == 0 || link.failed) return;
    Direction& other = &direction == &link.up ? link.down : link.up;
    if (fd.revents & (POLLOUT | POLLERR | POLLHUP)) other.blocked = false;  // the next send tells
    if (!(fd.revents & (POLLIN | POLLERR | POLLHUP)) || direction.readDone) return;
    char buffer[kReadSize];
    const ssize_t got = ::recv(direction.from, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    Clock::time_point sent = now;
    if (&direction == &link.up) {
      // The client could not have sent before the handshake's round trip.
      std::lock_guard<std::mutex> lock(mutex_);
      Connection& record = records_[link.record];
      sent = std::max(now, record.opened + line_.roundTrip);
      if (got > 0 && record.firstSent == Clock::time_point{}) record.firstSent = now;
    }
    Chunk chunk;
    chunk.due = sent + oneWay_;
    if (got > 0) {
      chunk.bytes.assign(buffer, static_cast<std::size_t>(got));
      direction.queued += chunk.bytes.size();
    } else {
      chunk.end = true;  // end of stream, or a reset: either way, it ends
      direction.readDone = true;
    }
    direction.queue.push_back(std::move(chunk));
  }

  // Delivers the due head of `direction`'s queue as far as the line and the
  // target's buffer allow.
  void release(Link& link, Direction& direction, TokenBucket& shared, Clock::time_point now) {
    while (!gone_ && !link.failed && !direction.blocked && !direction.queue.empty() &&
           direction.queue.front().due <= now) {
      Chunk& head = direction.queue.front();
      if (head.end) {
        ::shutdown(direction.to, SHUT_WR);
        direction.writeDone = true;
        direction.queue.pop_front();
        return;
      }
      const std::size_t left = head.bytes.size() - head.offset;
      std::size_t allowed = std::min({left, shared.available(now), direction.own.available(now)});
      if (allowed < std::min(left, kQuantum)) return;  // nextRelease says when
      const bool toClient = &direction == &link.down;
      if (toClient && line_.goneAfterBytesDown > 0)
        allowed = static_cast<std::size_t>(std::min<std::uint64_t>(allowed, line_.goneAfterBytesDown - deliveredDown_));
      const ssize_t sent = ::send(direction.to, head.bytes.data() + head.offset, allowed, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          direction.blocked = true;
        } else {
          link.failed = true;
        }
        return;
      }
      const auto bytes = static_cast<std::size_t>(sent);
      shared.take(bytes);
      direction.own.take(bytes);
      head.offset += bytes;
      direction.queued -= bytes;
      if (toClient) {
        deliveredDown_ += bytes;
        if (line_.goneAfterBytesDown > 0 && deliveredDown_ >= line_.goneAfterBytesDown) gone_ = true;
      }
      if (head.offset == head.bytes.size()) direction.queue.pop_front();
      std::lock_guard<std::mutex> lock(mutex_);
      Connection& record = records_[link.record];
      if (&direction == &link.up) {
        record.bytesUp += bytes;
      } else {
        record.bytesDown += bytes;
        if (record.firstAnswer == Clock::time_point{}) record.firstAnswer = now;
        record.lastAnswer = now;
      }
    }
  }

  void acceptAll(Clock::time_point now) {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) return;
      std::size_t index;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        index = records_.size();
        Connection record;
        record.opened = now;
        records_.push_back(record);
      }
      writeEvent("open " + std::to_string(index) + " " + milliseconds(now));
      if (gone_) {
        Link link(client, -1, index, 0, now);
        link.failed = true;
        closeLink(link, now);
        continue;
      }
      // Loopback: the upstream's connect completes at once (or fails at once).
      const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in address = loopback(upstreamPort_);
      if (upstream < 0 || ::connect(upstream, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (upstream >= 0) ::close(upstream);
        Link link(client, -1, index, 0, now);
        link.failed = true;
        closeLink(link, now);
        continue;
      }
      setNonBlocking(upstream);
      setNoDelay(upstream);
      setNoDelay(client);
      links_.emplace_back(client, upstream, index, line_.perConnectionBytesPerSecond, now);
    }
  }

  void closeLink(Link& link, Clock::time_point now) {
    ::close(link.client);
    if (link.upstream >= 0) ::close(link.upstream);
    Connection record;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      records_[link.record].closed = now;
      record = records_[link.record];
    }
    writeEvent("close " + std::to_string(link.record) + " " + milliseconds(record.opened) + " " +
               milliseconds(record.firstSent) + " " + milliseconds(record.firstAnswer) + " " +
               milliseconds(record.lastAnswer) + " " + std::to_string(record.bytesUp) + " " +
               std::to_string(record.bytesDown));
  }

  static std::string milliseconds(Clock::time_point time) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", time == Clock::time_point{} ? 0.0 : epochMilliseconds(time));
    return text;
  }

  void writeEvent(const std::string& text) {
    if (events_ < 0) return;
    const std::string line = text + "\n";
    (void)!::write(events_, line.data(), line.size());  // O_APPEND: one whole line
  }

  const std::uint16_t upstreamPort_;
  const Line line_;
  const std::chrono::microseconds oneWay_;
  std::size_t queueCap_ = 0;
  TokenBucket sharedUp_;
  TokenBucket sharedDown_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int events_ = -1;
  std::uint16_t port_ = 0;
  std::list<Link> links_;  // the loop thread's only
  std::uint64_t deliveredDown_ = 0;  // the loop thread's only
  std::atomic<bool> gone_{false};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<Connection> records_;  // guarded by mutex_
  std::thread thread_;
};

LineRelay::LineRelay(std::uint16_t upstreamPort, const Line& line, const std::string& eventsFile,
                     std::uint16_t listenPort)
    : loop_(std::make_unique<Loop>(upstreamPort, line, eventsFile, listenPort)) {}

LineRelay::~LineRelay() = default;

std::uint16_t LineRelay::port() const { return loop_->port(); }
std::size_t LineRelay::connectionsAccepted() const { return loop_->records().size(); }
std::uint64_t LineRelay::bytesUp() const { return loop_->total(&Connection::bytesUp); }
std::uint64_t LineRelay::bytesDown() const { return loop_->total(&Connection::bytesDown); }
bool LineRelay::gone() const { return loop_->gone(); }
std::vector<LineRelay::Connection> LineRelay::connections() const { return loop_->records(); }

double LineRelay::epochMilliseconds(Clock::time_point time) {
  // The steady clock's time as the wall clock reads it now: the two are
  // read side by side, once per call.
  const auto wallNow = std::chrono::system_clock::now();
  const auto steadyNow = Clock::now();
  const auto wall = wallNow + std::chrono::duration_cast<std::chrono::system_clock::duration>(time - steadyNow);
  return std::chrono::duration<double, std::milli>(wall.time_since_epoch()).count();
}

}  // namespace fixture
