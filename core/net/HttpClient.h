// The HTTP client of one start: every request of the start goes through one
// object, which keeps what a request to the same server can use again (the
// open connections, the DNS answers, the TLS sessions). On a player's line
// a new connection costs one round trip for TCP and one for TLS before the
// request's own; a start that reuses one pays them once.
//
//  - A request to a server the client already talked to goes out on the
//    open connection; HTTPS servers that offer HTTP/2 get all the requests
//    in flight multiplexed on one connection. Up to kMaxHostConnections
//    connections per server are opened for requests in flight together
//    where the server speaks HTTP/1.1 only.
//  - Each request follows the rules of Http.h (no redirects, no retry
//    inside a request, the time-outs, the receiver's callbacks, proxies
//    from the environment, certificate checks). The stall time-out is armed
//    once the request went out or its first byte came, so a reused
//    connection whose connect time stays 0 is watched too.
//  - A receiver callback that blocks (a Cancel question) holds every
//    transfer of the client: none of them reads meanwhile, and that time
//    counts as no server's silence.
//
// Threads: one at a time. The client may pass from one thread to another
// (the warm start's thread fetches the manifest, then the GUI thread
// fetches the rest), never be used by two at once; every callback runs on
// the calling thread. HttpOptions::client shares it (std::shared_ptr), so a
// thread still fetching keeps it alive after its start has ended.
#pragma once

#include "Http.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// Connections per server for requests in flight together over HTTP/1.1
// (HTTP/2 multiplexes them on one): as many as a browser opens, enough to
// fill a line that caps each connection, few enough to be fair to it.
constexpr long kMaxHostConnections = 6;

// Requests of one getAll in flight at once; the rest wait for one of them
// to end. HTTP/2 servers take at least 100 streams on a connection (nginx
// 128), so that many multiplex on one without a second.
constexpr std::size_t kMaxRequestsInFlight = 100;

// One request of HttpClient::getAll.
struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;  // request header lines ("Range: bytes=10-")
  HttpReceiver* receiver = nullptr;
  // HTTP/1.1 on a connection of its own, never multiplexed with others: a
  // download in pieces wants several TCP connections, since loss on a long
  // path caps what each one carries.
  bool ownConnection = false;
};

// A set of requests in flight whose members change while it runs (a race
// between servers that hold the same file): what HttpClient::fly hands its
// pilot. Its calls are made only from the pilot's callbacks.
class HttpFlight {
 public:
  virtual ~HttpFlight() = default;
  // Starts `request` beside those in flight, under the options of the
  // flight; the id that OnEnded and drop() name it by (0, 1, ... in the
  // order of the calls). A request that cannot start ends at once: the
  // pilot hears of it through OnEnded, never from inside add().
  virtual std::size_t add(const HttpRequest& request) = 0;
  // Ends request `id` now, without a result: OnEnded is not called for it,
  // and the log says it was dropped. Nothing for a request that has ended.
  virtual void drop(std::size_t id) = 0;
  // The requests started and not yet ended (nor dropped).
  virtual std::size_t inFlight() const = 0;
};

// What steers a flight (HttpClient::fly); every call on the calling thread.
class HttpPilot {
 public:
  virtual ~HttpPilot() = default;
  // Once, first: the requests to begin with.
  virtual void OnStart(HttpFlight& flight) = 0;
  // Request `id` ended with `result` (logged already).
  virtual void OnEnded(HttpFlight& flight, std::size_t id, const HttpResult& result) = 0;
  // About every options.tickInterval while requests are in flight, after
  // their receivers' OnTick.
  virtual void OnTick(HttpFlight& flight) { (void)flight; }
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One GET, as httpGet() describes it; blocks until it ends.
  HttpResult get(const std::string& url, HttpReceiver& receiver, const HttpOptions& options,
                 const std::vector<std::string>& requestHeaders = {});

  // All `requests` in flight together (kMaxRequestsInFlight at a time, in
  // their order); blocks until each has ended and returns their results in
  // the same order. options.deadline, when set,
  // holds for the whole call; each request is logged as it ends. A
  // receiver that stops its request (returns false) stops only that one.
  std::vector<HttpResult> getAll(const std::vector<HttpRequest>& requests, const HttpOptions& options);

  // Requests whose set the caller changes while they are in flight: `pilot`
  // adds the first ones, and adds and drops more as requests end and time
  // passes (HttpPilot). Each request follows getAll's rules, except that
  // options.deadline, when set, holds for each request from its own start.
  // Returns when no request is in flight after a call of the pilot.
  void fly(HttpPilot& pilot, const HttpOptions& options);

  // Connections this client has opened so far (a reused one counts once).
  long connectionsOpened() const;

 private:
  struct Impl;
  friend struct HttpTransfer;
  std::unique_ptr<Impl> impl_;
};
