// A small HTTP/1.1 server on 127.0.0.1 for tests, benchmarks and the demo.
// It serves files below a root folder and scripted responses that can fail
// the ways real servers do: error statuses, redirects, a missing or wrong
// Content-Length, a connection dropped half-way, a stall, a slow trickle.
// Every connection answers one request and is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fixture {

struct Response {
  int status = 200;
  std::string body;  // sent unless `file` is set
  std::string file;  // path of a file whose bytes form the body
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
  bool sendContentLength = true;
  std::optional<std::uint64_t> announcedLength;  // Content-Length to claim instead of the real size
  std::optional<std::uint64_t> closeAfter;       // drop the connection after this many body bytes
  std::optional<std::uint64_t> stallAfter;       // send nothing more after this many body bytes
  std::uint64_t bytesPerSecond = 0;              // 0: as fast as the socket takes it
  // After the body, bytes without end (the body again and again, or zeros
  // for a file) until the client goes away or the server stops: a file
  // that never ends. Usually with sendContentLength false.
  bool endless = false;
};

struct Request {
  std::string method;
  std::string target;  // as sent, query included
  std::string head;    // the whole request head, for checks on headers
};

class FixtureServer {
 public:
  // Binds 127.0.0.1 on `port` (0: a free one) and starts serving at once.
  // With a root folder, GET /a/b serves root/a/b when no scripted response
  // matches; ".." in a path is answered with 404.
  explicit FixtureServer(std::string rootFolder = "", std::uint16_t port = 0);
  // Stops: stalled and slow responses are cut off, all threads joined.
  ~FixtureServer();
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path) const;

  // Scripts the answer for a request target (matched with and then without
  // its query).
  void set(const std::string& target, Response response);
  void setBody(const std::string& target, const std::string& body, int status = 200);
  // Scripts the answer for a request target (its path) as a function of the
  // request, called on a server thread for each (with its head: a Range,
  // an If-Range): a server that answers ranges its own way.
  void setResponder(const std::string& target, std::function<Response(const Request&)> responder);

  // How many requests asked for `target` (path without query), and all of them.
  int requestCount(const std::string& target) const;
  std::vector<Request> requests() const;

  // Cuts off responses that stall, without stopping the server.
  void releaseStalls();

  // Paces the files served from the root folder (0: as fast as possible),
  // so that a person can watch a download.
  void setFileRate(std::uint64_t bytesPerSecond);

  // Waits this long before answering each request, like a distant server.
  void setLatency(std::chrono::milliseconds latency);

  // Called on a server thread for every request, before it is answered.
  void setRequestObserver(std::function<void(const Request&)> observer);

 private:
  void acceptLoop();
  void serve(int socket);
  std::optional<Response> responseFor(const Request& request) const;

  std::string root_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mutex_;
  std::condition_variable stallReleased_;
  std::uint64_t stallGeneration_ = 0;
  std::map<std::string, Response> scripted_;
  std::map<std::string, std::function<Response(const Request&)>> responders_;
  std::uint64_t fileRate_ = 0;
  std::chrono::milliseconds latency_{0};
  std::function<void(const Request&)> observer_;
  std::vector<Request> requests_;
  std::vector<int> openSockets_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace fixture
