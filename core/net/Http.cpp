/*
 * Supports a GET with URL checks, an in-memory body, header lookups and the timing of the next
 * attempt. httpGet hands the transfer to an HttpClient, which feeds the receiver; BodyCollector is
 * such a receiver and stops a body over its limit by returning false. After a passing failure,
 * retryDelay gives the pause and waitUntil spends it while the caller's tick keeps running.
 */
#include "Http.h"

#include "CurlLibrary.h"
#include "HttpClient.h"
#include "Text.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl().url_cleanup(url); }
};
struct CurlStringDeleter {
  void operator()(char* text) const { curl().free(text); }
};

}  // namespace

// Retry-After can lengthen the delay but not shorten it, and one above maxRetryAfter is ignored:
// with the default policy, 5 gives 5 seconds, while 60 leaves 1 second after attempt 1. Jitter
// comes on top, 0 to 250 ms inclusive.
std::chrono::milliseconds retryDelay(const RetryPolicy& policy, int attempt, int retryAfterSeconds) {
  auto delay = attempt <= 1 ? policy.firstDelay : policy.secondDelay;
  if (retryAfterSeconds > 0 && std::chrono::seconds(retryAfterSeconds) <= policy.maxRetryAfter)
    delay = std::max<std::chrono::milliseconds>(delay, std::chrono::seconds(retryAfterSeconds));
  if (policy.jitter.count() > 0) {
    // Players who lost the server at the same moment do not come back at
    // the same moment.
    static thread_local std::minstd_rand random(std::random_device{}());
    delay += std::chrono::milliseconds(random() % (policy.jitter.count() + 1));
  }
  return delay;
}

bool waitUntil(std::chrono::steady_clock::time_point until, std::chrono::steady_clock::duration interval,
               const std::function<bool()>& tick) {
  using Clock = std::chrono::steady_clock;
  // When until has already passed, tick is not called. The last sleep is cut to the time left, so
  // the wait does not overrun by an interval.
  while (Clock::now() < until) {
    if (tick && !tick()) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(interval, until - Clock::now()));
  }
  return true;
}

bool BodyCollector::OnResponse(long, std::int64_t contentLength) {
  // A missing length arrives as -1 and passes; OnData then enforces the limit.
  tooLarge_ = contentLength > static_cast<std::int64_t>(maxBytes_);
  if (tooLarge_) return false;
  if (contentLength > 0) body_.reserve(static_cast<std::size_t>(contentLength));
  return true;
}

bool BodyCollector::OnData(const char* data, std::size_t size) {
  tooLarge_ = body_.size() + size > maxBytes_;
  if (tooLarge_) return false;
  body_.append(data, size);
  return true;
}

bool BodyCollector::OnTick() {
  if (whileWaiting_) whileWaiting_();
  return true;
}

bool isSupportedUrl(const std::string& url) {
  if (!loadCurl()) return false;
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl().url());
  if (!parsed || curl().url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* rawScheme = nullptr;
  char* rawHost = nullptr;
  if (curl().url_get(parsed.get(), CURLUPART_SCHEME, &rawScheme, 0) != CURLUE_OK) return false;
  // libcurl allocates both strings, so each gets an owner before the next return.
  std::unique_ptr<char, CurlStringDeleter> scheme(rawScheme);
  if (curl().url_get(parsed.get(), CURLUPART_HOST, &rawHost, 0) != CURLUE_OK) return false;
  std::unique_ptr<char, CurlStringDeleter> host(rawHost);
  const std::string schemeText = scheme.get();
  // An ftp URL parses as well, so the scheme is compared here.
  return (schemeText == "http" || schemeText == "https") && host && *host;
}

HttpResult httpGet(const std::string& url, HttpReceiver& receiver, const HttpOptions& options,
                   const std::vector<std::string>& requestHeaders) {
  if (options.client) return options.client->get(url, receiver, options, requestHeaders);
  HttpClient once;
  return once.get(url, receiver, options, requestHeaders);
}

std::string headerValue(const HttpHeaders& headers, const std::string& name) {
  const auto found = headers.find(name);
  return found == headers.end() ? std::string() : found->second;
}

std::string fileValidator(const HttpHeaders& headers) {
  const std::string etag = headerValue(headers, "etag");
  return etag.empty() ? headerValue(headers, "last-modified") : etag;
}
