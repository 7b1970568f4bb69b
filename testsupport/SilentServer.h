// A server that takes connections and never answers: a socket on 127.0.0.1
// that listens and is never read (the kernel completes the handshake into
// its backlog, so a client's connect succeeds and its request goes out into
// silence). What a black-holed server or a hung CDN edge looks like to a
// launcher, without the connect time-out of an address that drops packets.
#pragma once

#include <cstdint>
#include <string>

namespace fixture {

class SilentServer {
 public:
  // Binds a free loopback port and listens. Throws std::runtime_error when
  // it cannot.
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path) const;

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
};

// A loopback port that refuses connections: one that was free a moment ago,
// with nothing listening on it now.
std::uint16_t refusingPort();

}  // namespace fixture
