/*
 * Provides two kinds of unhelpful endpoint on loopback. The server listens but accepts nothing
 * here, so the kernel completes a client's connection and no answer follows; the refusing port has
 * no listener at all.
 */
#include "SilentServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace fixture {

namespace {

// A socket bound to a free loopback port; its port in `port`.
int boundLoopbackSocket(std::uint16_t& port) {
  // SOCK_CLOEXEC keeps programs started by the test from inheriting the socket and holding the
  // port open.
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in `address` is still 0, which lets the kernel pick a free one; getsockname then
  // reads it back.
  if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Saved first, because close may change errno.
    const int error = errno;
    ::close(socket);
    throw std::runtime_error(std::string("bind: ") + std::strerror(error));
  }
  port = ntohs(address.sin_port);
  return socket;
}

}  // namespace

SilentServer::SilentServer() {
  listener_ = boundLoopbackSocket(port_);
  // A backlog deep enough for every connection a test's client opens.
  if (::listen(listener_, 64) != 0) {
    // The destructor does not run when a constructor throws, so the socket is closed here.
    const int error = errno;
    ::close(listener_);
    throw std::runtime_error(std::string("listen: ") + std::strerror(error));
  }
}

SilentServer::~SilentServer() {
  if (listener_ >= 0) ::close(listener_);
}

std::string SilentServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// The port was free a moment ago and connections to it are refused as long as no other program
// binds it.
std::uint16_t refusingPort() {
  std::uint16_t port = 0;
  ::close(boundLoopbackSocket(port));
  return port;
}

}  // namespace fixture
