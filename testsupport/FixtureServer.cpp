/*
 * Answers HTTP requests on loopback with canned, computed or file-backed responses. One thread
 * accepts connections and starts a worker thread for each, which reads one request head, records
 * it, chooses a response, sends it and closes the socket. Scripts, settings, recorded requests and
 * the list of open sockets are shared under one mutex, which is let go before callbacks, sleeps
 * and network writes. Shutdown relies on order: the acceptor ends first, then open sockets are cut
 * off and stalls woken, then the workers are joined.
 */
#include "FixtureServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace fixture {
namespace {

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Loops because send() may take just part of the data. False means the connection is finished, so
// callers stop writing; a size of zero succeeds without a call.
bool sendAll(int socket, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = send(socket, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Without a '?', find gives npos and substr returns the whole target.
std::string pathOf(const std::string& target) { return target.substr(0, target.find('?')); }

Response plainResponse(int status, std::string body) {
  Response response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

}  // namespace

FixtureServer::FixtureServer(std::string rootFolder, std::uint16_t port) : root_(std::move(rootFolder)) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  const int yes = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 64) != 0) {
    // The text is taken before close(), which may overwrite errno.
    const std::string error = std::strerror(errno);
    close(listener_);
    throw std::runtime_error("cannot listen on 127.0.0.1: " + error);
  }
  // With port 0 the kernel picks the port at bind, so the real number has to be read back for
  // url().
  socklen_t length = sizeof address;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, since the thread uses the listening socket at once.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FixtureServer::~FixtureServer() {
  // Set before the shutdown that wakes accept4(), so that the accept loop finds it set and
  // returns.
  stopping_ = true;
  shutdown(listener_, SHUT_RDWR);
  // Once the acceptor has ended, openSockets_ and workers_ gain no more entries, which is why
  // workers_ can be walked below without the lock.
  acceptor_.join();
  close(listener_);
  {
    // The lock is released before the joins, because each worker needs it to take its socket off
    // the list. A socket still listed here has not been closed yet, so its number cannot belong to
    // another descriptor.
    std::lock_guard<std::mutex> lock(mutex_);
    ++stallGeneration_;
    for (int socket : openSockets_) shutdown(socket, SHUT_RDWR);
  }
  stallReleased_.notify_all();
  for (auto& worker : workers_) worker.join();
}

std::string FixtureServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FixtureServer::set(const std::string& target, Response response) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripted_[target] = std::move(response);
}

void FixtureServer::setBody(const std::string& target, const std::string& body, int status) {
  Response response;
  response.status = status;
  response.body = body;
  set(target, std::move(response));
}

int FixtureServer::requestCount(const std::string& target) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Requests for /a and /a?x=1 both count towards /a.
  return static_cast<int>(std::count_if(requests_.begin(), requests_.end(), [&](const Request& request) {
    return pathOf(request.target) == target;
  }));
}

std::vector<Request> FixtureServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void FixtureServer::releaseStalls() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A counter rather than a flag: it frees the responses stalled now, while one that stalls
    // later waits for the next release.
    ++stallGeneration_;
  }
  stallReleased_.notify_all();
}

void FixtureServer::setResponder(const std::string& target, std::function<Response(const Request&)> responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Looked up by path before the scripted responses, so it wins over set() for the same path. An
  // empty function falls through to them.
  responders_[target] = std::move(responder);
}

void FixtureServer::setFileRate(std::uint64_t bytesPerSecond) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Read when a file response is made, so a download already under way keeps its rate.
  fileRate_ = bytesPerSecond;
}

void FixtureServer::setLatency(std::chrono::milliseconds latency) {
  std::lock_guard<std::mutex> lock(mutex_);
  latency_ = latency;
}

void FixtureServer::setRequestObserver(std::function<void(const Request&)> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

void FixtureServer::acceptLoop() {
  while (!stopping_) {
    const int socket = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) {
      // An interrupted call or a connection aborted before it was accepted is no reason to stop;
      // other errors end the loop.
      if (stopping_ || (errno != EINTR && errno != ECONNABORTED)) return;
      continue;
    }
    const int yes = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    std::lock_guard<std::mutex> lock(mutex_);
    // Listed before its worker starts, and under the lock, so that the destructor can cut the
    // connection off and the worker finds the entry to remove.
    openSockets_.push_back(socket);
    workers_.emplace_back([this, socket] { serve(socket); });
  }
}

std::optional<Response> FixtureServer::responseFor(const Request& request) const {
  // Copied out so that it runs without the mutex: a responder may itself call set() or
  // requestCount() without deadlock.
  std::function<Response(const Request&)> responder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto found = responders_.find(pathOf(request.target)); found != responders_.end()) responder = found->second;
  }
  if (responder) return responder(request);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The exact target goes first: /a?x=1 prefers its own script and falls back to the one for /a.
    auto found = scripted_.find(request.target);
    if (found == scripted_.end()) found = scripted_.find(pathOf(request.target));
    if (found != scripted_.end()) return found->second;
  }
  const std::string path = pathOf(request.target);
  if (root_.empty() || path.empty() || path[0] != '/' || path.find("..") != std::string::npos)
    return std::nullopt;
  struct stat info {};
  const std::string file = root_ + path;
  // Folders and other non-regular files count as not found, which serve() turns into a 404.
  if (stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  Response response;
  response.file = file;
  std::lock_guard<std::mutex> lock(mutex_);
  response.bytesPerSecond = fileRate_;
  return response;
}

void FixtureServer::serve(int socket) {
  // A client that goes away mid-answer must not end the process that hosts
  // the server. send() is told so (MSG_NOSIGNAL) but sendfile() cannot be:
  // with SIGPIPE blocked in this thread its write fails with EPIPE instead,
  // and the pending signal goes with the thread.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

  std::string head;
  char buffer[4096];
  // Ends at the blank line, at a closed connection, or once 65536 bytes have come without one.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const ssize_t got = recv(socket, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  Request request;
  request.head = head.substr(0, head.find("\r\n\r\n"));
  // In "GET /a?x HTTP/1.1" the spaces are at 3 and 8, so the target is the 4 characters from
  // position 4. If either is missing, method and target stay empty.
  const auto firstSpace = head.find(' ');
  const auto secondSpace = head.find(' ', firstSpace + 1);
  if (firstSpace != std::string::npos && secondSpace != std::string::npos) {
    request.method = head.substr(0, firstSpace);
    request.target = head.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  }
  std::function<void(const Request&)> observer;
  std::chrono::milliseconds latency{0};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the observer and the latency, so a request already counts while its answer
    // is pending.
    requests_.push_back(request);
    observer = observer_;
    latency = latency_;
  }
  if (observer) observer(request);
  if (latency.count() > 0) std::this_thread::sleep_for(latency);

  std::optional<Response> scripted = responseFor(request);
  Response response = scripted ? *scripted : plainResponse(404, "Not Found\n");
  int file = -1;
  std::uint64_t size = response.body.size();
  if (!response.file.empty()) {
    file = open(response.file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (file < 0 || fstat(file, &info) != 0) {
      response = plainResponse(500, "cannot read " + response.file + "\n");
      size = response.body.size();
    } else {
      size = static_cast<std::uint64_t>(info.st_size);
    }
  }

  std::string header = "HTTP/1.1 " + std::to_string(response.status) + " " +
                       reasonPhrase(response.status) + "\r\nConnection: close\r\n";
  if (response.sendContentLength)
    header += "Content-Length: " + std::to_string(response.announcedLength.value_or(size)) + "\r\n";
  for (const auto& [name, value] : response.headers) header += name + ": " + value + "\r\n";
  header += "\r\n";

  bool ok = request.method != "HEAD" && sendAll(socket, header.data(), header.size());
  // The limit cuts the body but not the announced length: 100 bytes with closeAfter 10 still
  // announce 100 and send 10.
  std::uint64_t limit = size;
  if (response.closeAfter) limit = std::min(limit, *response.closeAfter);
  if (response.stallAfter) limit = std::min(limit, *response.stallAfter);

  // Paced responses go out in slices, twenty a second.
  const std::uint64_t slice = response.bytesPerSecond ? std::max<std::uint64_t>(1, response.bytesPerSecond / 20)
                                                      : std::uint64_t(1) << 30;
  // At 1000 bytes a second a slice is 50 bytes, followed by a 50 ms pause. The minimum of 1 keeps
  // very low rates moving.
  std::uint64_t sent = 0;
  std::vector<char> chunk;
  while (ok && sent < limit && !stopping_) {
    const std::uint64_t count = std::min(slice, limit - sent);
    if (file >= 0) {
      off_t offset = static_cast<off_t>(sent);
      std::uint64_t left = count;
      while (ok && left > 0) {
        const ssize_t done = sendfile(socket, file, &offset, static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 30)));
        // sendfile() advances the offset itself. Zero means the file has become shorter than its
        // measured size; treating it as failure keeps the loop from spinning.
        ok = done > 0;
        if (ok) left -= static_cast<std::uint64_t>(done);
      }
    } else {
      ok = sendAll(socket, response.body.data() + sent, static_cast<std::size_t>(count));
    }
    sent += count;
    if (response.bytesPerSecond && sent < limit) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (ok && response.endless) {
    // Doubling keeps whole copies of the body, so the repetition has no seam: 3 bytes grow to
    // 98304.
    std::string more = response.body.empty() ? std::string(65536, '\0') : response.body;
    while (more.size() < 65536) more += more;
    while (ok && !stopping_) ok = sendAll(socket, more.data(), more.size());
  }
  // A body shorter than stallAfter does not stall; it ends normally.
  if (ok && response.stallAfter && sent >= *response.stallAfter) {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t generation = stallGeneration_;
    stallReleased_.wait(lock, [&] { return stopping_ || stallGeneration_ != generation; });
  }
  if (file >= 0) close(file);
  {
    // Removed before close(), or the destructor could shut down a reused descriptor number.
    std::lock_guard<std::mutex> lock(mutex_);
    openSockets_.erase(std::remove(openSockets_.begin(), openSockets_.end(), socket), openSockets_.end());
  }
  shutdown(socket, SHUT_RDWR);
  close(socket);
}

}  // namespace fixture
