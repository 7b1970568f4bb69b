// One HTTP(S) GET through libcurl, shared by the manifest fetch and the
// downloads, made by the start's HttpClient (HttpClient.h) when
// HttpOptions::client names one. The rules the launcher relies on:
//  - one request, no retry; no request headers of the launcher's own but
//    those the caller passes (Range and If-Range, when resuming or patching);
//  - redirects are not followed: a 3xx answer's own body is delivered;
//  - a final status of 400 or above (or anything outside 100..399) counts
//    as no response: the receiver sees no byte of its body;
//  - http and https only; https verifies the server's certificate;
//  - proxies come from the standard environment variables (http_proxy,
//    https_proxy, no_proxy);
//  - a connection that cannot be made within connectTimeout, or that brings
//    no byte for stallTimeout once the request went out, or a transfer
//    that has not ended by its deadline (when one is set), ends as a
//    failure.
// The transfer runs on the calling thread, which it keeps for the whole
// transfer; the receiver's OnTick runs on that thread at least every
// tickInterval so that a GUI can repaint and notice its Cancel button.
#pragma once

#include "EventLog.h"
#include "Status.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// A response's header fields, names in lower case ("etag",
// "last-modified", "content-range", "content-type", "retry-after"); of a
// repeated field the last one.
using HttpHeaders = std::map<std::string, std::string>;

// The field `name` (lower case), or the empty text when it is missing.
std::string headerValue(const HttpHeaders& headers, const std::string& name);

// What names the version of the file an answer carries, for If-Range: its
// ETag, else its Last-Modified; empty when it has neither.
std::string fileValidator(const HttpHeaders& headers);

class HttpClient;

struct HttpOptions {
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds stallTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds tickInterval{50};
  // The whole transfer must end within this time (0: no limit), however
  // steadily the server trickles.
  std::chrono::milliseconds deadline{0};
  // Where each finished transfer is recorded (URL, status, size, time, and
  // the reason of a failure); none when null.
  EventLog* log = nullptr;
  // The start's client, whose connections the request may reuse; none: a
  // client of the request's own, closed after it.
  std::shared_ptr<HttpClient> client;
};

// The side that takes the response. Each callback may stop the transfer by
// returning false; httpGet then ends with HttpOutcome::Stopped.
class HttpReceiver {
 public:
  virtual ~HttpReceiver() = default;
  // Once, before any body byte, when the head of a response with a usable
  // status has arrived. contentLength is -1 when the response gives none.
  virtual bool OnResponse(long status, std::int64_t contentLength) = 0;
  // Just before OnResponse, the same response's header fields.
  virtual void OnHeaders(const HttpHeaders& headers) { (void)headers; }
  // The body, in order, in chunks of any size.
  virtual bool OnData(const char* data, std::size_t size) = 0;
  // Regularly while the transfer runs, outside of any libcurl callback.
  virtual bool OnTick() { return true; }
};

enum class HttpOutcome {
  Complete,    // the whole response was delivered
  InvalidUrl,  // the URL cannot be parsed or its scheme is not http(s); nothing was sent
  Failed,      // no connection, an error status, a broken or silent transfer
  Stopped,     // a receiver callback returned false
};

struct HttpResult {
  HttpOutcome outcome = HttpOutcome::Failed;
  long httpStatus = 0;  // the response's status code, 0 when none arrived
  long httpVersion = 0;  // its protocol, as libcurl's CURL_HTTP_VERSION_* (0: none)
  std::uint64_t bodyBytes = 0;  // body bytes handed to the receiver
  // Ok exactly when the outcome is Complete; else why not, naming the URL
  // ("the server answered 404 for http://...").
  Status status;
  // The failure may pass: a connection refused, reset or cut, a time-out, a
  // silent server, HTTP 408, 429 or 5xx. Another try may succeed.
  bool transient = false;
  // The server's Retry-After in seconds (0 when it gave none or a date).
  int retryAfterSeconds = 0;
};

// When a transfer that failed for a passing reason (HttpResult::transient)
// is tried again.
struct RetryPolicy {
  int attempts = 3;  // in all
  std::chrono::milliseconds firstDelay{1000};
  std::chrono::milliseconds secondDelay{2000};  // and every later one
  std::chrono::milliseconds jitter{250};        // up to this much is added
  // A server's Retry-After up to this long replaces a shorter delay.
  std::chrono::seconds maxRetryAfter{10};
};

// How long to wait after failed attempt number `attempt` (1, 2, ...) whose
// answer carried `retryAfterSeconds` (0: none).
std::chrono::milliseconds retryDelay(const RetryPolicy& policy, int attempt, int retryAfterSeconds);

// The one wait of every caller before its next attempt: blocks until
// `until`, calling `tick` at once and then about every `interval` (the
// caller keeps its splash painted or its progress shown, and asks its
// Cancel question there). Returns false as soon as `tick` does, true when
// the time came.
bool waitUntil(std::chrono::steady_clock::time_point until, std::chrono::steady_clock::duration interval,
               const std::function<bool()>& tick);

// Takes a whole response body into memory, up to `maxBytes`: a larger one
// (announced or sent) stops the transfer and tooLarge() says so. Calls
// `whileWaiting` (when set) at every tick.
class BodyCollector : public HttpReceiver {
 public:
  BodyCollector(std::size_t maxBytes, const std::function<void()>& whileWaiting)
      : maxBytes_(maxBytes), whileWaiting_(whileWaiting) {}
  bool OnResponse(long status, std::int64_t contentLength) override;
  bool OnData(const char* data, std::size_t size) override;
  bool OnTick() override;
  const std::string& body() const { return body_; }
  bool tooLarge() const { return tooLarge_; }

 private:
  const std::size_t maxBytes_;
  const std::function<void()>& whileWaiting_;
  bool tooLarge_ = false;
  std::string body_;
};

// True when `url` parses as an absolute http or https URL with a host.
bool isSupportedUrl(const std::string& url);

// Runs the GET with the given request header lines ("Range: bytes=10-")
// and feeds `receiver`, through options.client when set. Blocks until the
// transfer ends.
HttpResult httpGet(const std::string& url, HttpReceiver& receiver, const HttpOptions& options = {},
                   const std::vector<std::string>& requestHeaders = {});
