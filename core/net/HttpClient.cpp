#include "HttpClient.h"

#include "CurlLibrary.h"
#include "Text.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl().easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};

bool usableStatus(long status) { return status >= 100 && status < 400; }

// An error answer's body up to this size is read and dropped rather than
// cutting the connection (a 404 page).
constexpr std::uint64_t kMaxDrainedErrorBytes = 64 * 1024;

bool transientStatus(long status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

bool transientCurlError(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

int retryAfter(const HttpHeaders& headers) {
  // Seconds, at most six digits; a date (or anything else) counts as none.
  const auto seconds = parseDecimal(headerValue(headers, "retry-after"), 6);
  return seconds ? static_cast<int>(*seconds) : 0;
}

std::string describe(CURLcode code, const char* detail) {
  return detail && *detail ? detail : curl().easy_strerror(code);
}

// What became of a transfer, as the one line that diagnostics show.
HttpResult finish(HttpResult result, std::string reason) {
  result.status = result.outcome == HttpOutcome::Complete ? Status::Ok() : Status::Failure(std::move(reason));
  return result;
}

void record(const HttpOptions& options, const std::string& url, const HttpResult& result, Clock::duration took) {
  if (!options.log) return;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", std::chrono::duration<double>(took).count());
  std::string line = "GET " + url + ": ";
  line += result.httpStatus ? std::to_string(result.httpStatus) : std::string("no response");
  line += ", " + std::to_string(result.bodyBytes) + " bytes in " + seconds + " s";
  // A receiver ends a transfer once it has what it wants, or on a Cancel or
  // a write error, which it reports itself.
  if (result.outcome == HttpOutcome::Stopped)
    line += ", ended by the receiver";
  else if (!result.status)
    line += "; " + result.status.reason();
  options.log->Record(line);
}

}  // namespace

// State of one request, shared with libcurl's callbacks.
struct HttpTransfer {
  HttpClient::Impl* client = nullptr;
  std::string url;
  HttpReceiver* receiver = nullptr;
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, SlistDeleter> requestHeaders;
  char errorText[CURL_ERROR_SIZE] = "";
  bool added = false;          // in the multi handle
  bool ended = false;          // its result is final
  bool armed = false;          // the stall time-out watches it
  bool responseSeen = false;
  bool stopped = false;        // a receiver callback said stop
  bool statusRejected = false;  // the status is outside 100..399
  std::uint64_t rejectedBytes = 0;  // of such an answer's body, dropped
  HttpHeaders headers;          // of the response being received
  std::uint64_t bodyBytes = 0;
  Clock::time_point started = Clock::now();
  Clock::time_point lastActivity = Clock::now();
  HttpResult result;

  // Tells the receiver about the response once its head is complete.
  // False ends the transfer.
  bool startResponse() {
    if (responseSeen) return !statusRejected;
    responseSeen = true;
    long status = 0;
    curl().easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (!usableStatus(status)) {
      statusRejected = true;
      return false;
    }
    curl_off_t length = -1;
    curl().easy_getinfo(easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    receiver->OnHeaders(headers);
    if (!receiver->OnResponse(status, static_cast<std::int64_t>(length))) {
      stopped = true;
      return false;
    }
    return true;
  }
};

struct HttpClient::Impl {
  struct MultiDeleter {
    void operator()(CURLM* multi) const { curl().multi_cleanup(multi); }
  };
  struct ShareDeleter {
    void operator()(CURLSH* share) const { curl().share_cleanup(share); }
  };
  // The connection cache lives in the multi handle and outlasts each
  // request; DNS answers and TLS sessions in the share.
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unique_ptr<CURLSH, ShareDeleter> share;
  long connections = 0;
  std::vector<HttpTransfer*>* running = nullptr;  // of the getAll under way

  Status open() {
    if (multi) return Status::Ok();
    if (Status loaded = loadCurl(); !loaded) return loaded;
    multi.reset(curl().multi_init());
    share.reset(curl().share_init());
    if (!multi || !share) return Status::Failure("cannot start libcurl");
    curl().share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl().share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl().multi_setopt(multi.get(), CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    curl().multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, kMaxHostConnections);
    // Kept open between requests whatever the number of requests in the
    // multi handle (libcurl's default shrinks with them): a few servers'.
    curl().multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, 4 * kMaxHostConnections);
    return Status::Ok();
  }

  // Time a receiver spent in a callback (a dialog waiting for the player)
  // is no server's silence: every transfer's clock moves on by it.
  void excuse(Clock::duration blocked) {
    if (!running || blocked <= Clock::duration::zero()) return;
    for (HttpTransfer* transfer : *running) transfer->lastActivity += blocked;
  }
};

namespace {

size_t onHeader(char* data, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<HttpTransfer*>(context);
  transfer->lastActivity = Clock::now();
  transfer->armed = true;
  const std::string line(data, size * count);
  // A status line starts the head of a (further) response: 1xx answers
  // come before the final one.
  if (startsWith(line, "HTTP/")) {
    transfer->headers.clear();
  } else if (const auto colon = line.find(':'); colon != std::string::npos) {
    transfer->headers[asciiLowered(line.substr(0, colon))] = std::string(trimmed(std::string_view(line).substr(colon + 1)));
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<HttpTransfer*>(context);
  const auto called = Clock::now();
  transfer->lastActivity = called;
  const size_t bytes = size * count;
  bool goOn = transfer->startResponse();
  if (!goOn && transfer->statusRejected && !transfer->stopped) {
    // An error's body is read to its end and dropped, so that the
    // connection stays open for the start's next request; a long one is
    // not worth that.
    transfer->rejectedBytes += bytes;
    goOn = transfer->rejectedBytes <= kMaxDrainedErrorBytes;
    transfer->client->excuse(Clock::now() - called);
    return goOn ? bytes : CURL_WRITEFUNC_ERROR;
  }
  if (goOn) {
    transfer->bodyBytes += bytes;
    if (bytes > 0 && !transfer->receiver->OnData(data, bytes)) {
      transfer->stopped = true;
      goOn = false;
    }
  }
  transfer->client->excuse(Clock::now() - called);
  return goOn ? bytes : CURL_WRITEFUNC_ERROR;
}

}  // namespace

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {}

HttpClient::~HttpClient() = default;

long HttpClient::connectionsOpened() const { return impl_->connections; }

HttpResult HttpClient::get(const std::string& url, HttpReceiver& receiver, const HttpOptions& options,
                           const std::vector<std::string>& requestHeaders) {
  return getAll({HttpRequest{url, requestHeaders, &receiver}}, options).front();
}

namespace {

// Prepares the easy handle of `transfer`; false with the result set when it
// cannot be.
bool prepare(HttpTransfer& transfer, const HttpRequest& request, const HttpOptions& options, CURLSH* share,
             bool several) {
  const std::string& url = request.url;
  if (!isSupportedUrl(url)) {
    transfer.result.outcome = HttpOutcome::InvalidUrl;
    transfer.result = finish(transfer.result, "not an http or https URL: " + url);
    return false;
  }
  transfer.easy.reset(curl().easy_init());
  if (!transfer.easy) {
    transfer.result = finish(transfer.result, "cannot start libcurl for " + url);
    return false;
  }
  CURL* handle = transfer.easy.get();
  curl().easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl().easy_setopt(handle, CURLOPT_PRIVATE, &transfer);
  curl().easy_setopt(handle, CURLOPT_SHARE, share);
  curl().easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl().easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
  // A large buffer for one big transfer; many at once take less each.
  curl().easy_setopt(handle, CURLOPT_BUFFERSIZE, several ? 128L * 1024L : 512L * 1024L);
  curl().easy_setopt(handle, CURLOPT_ERRORBUFFER, transfer.errorText);
  curl().easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
  curl().easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl().easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
  curl().easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  // Requests sent together wait for the first connection to say whether it
  // multiplexes, rather than each opening one of its own.
  if (request.ownConnection)
    curl().easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  else if (several)
    curl().easy_setopt(handle, CURLOPT_PIPEWAIT, 1L);
  for (const std::string& line : request.headers) {
    curl_slist* longer = curl().slist_append(transfer.requestHeaders.get(), line.c_str());
    if (!longer) {
      transfer.result = finish(transfer.result, "cannot prepare the request for " + url);
      return false;
    }
    (void)transfer.requestHeaders.release();
    transfer.requestHeaders.reset(longer);
  }
  if (transfer.requestHeaders) curl().easy_setopt(handle, CURLOPT_HTTPHEADER, transfer.requestHeaders.get());
  return true;
}

// The result of a transfer that libcurl finished with `code`, or that was
// ended early (`done` false) for `stallReason` or a receiver's stop.
HttpResult resultOf(HttpTransfer& transfer, bool done, CURLcode code, const std::string& stallReason) {
  HttpResult result;
  const std::string& url = transfer.url;
  curl().easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &result.httpStatus);
  curl().easy_getinfo(transfer.easy.get(), CURLINFO_HTTP_VERSION, &result.httpVersion);
  result.bodyBytes = transfer.bodyBytes;
  const std::string status = std::to_string(result.httpStatus);
  result.retryAfterSeconds = retryAfter(transfer.headers);
  if (transfer.stopped) {
    result.outcome = HttpOutcome::Stopped;
    return finish(result, "the transfer of " + url + " was stopped");
  }
  if (transfer.statusRejected || (done && code == CURLE_OK && !usableStatus(result.httpStatus))) {
    result.transient = transientStatus(result.httpStatus);
    return finish(result, "the server answered " + status + " for " + url);
  }
  if (done && code == CURLE_OK) {
    if (!transfer.startResponse()) {
      if (transfer.stopped) result.outcome = HttpOutcome::Stopped;
      return finish(result, transfer.stopped ? "the transfer of " + url + " was stopped"
                                        : "the server answered " + status + " for " + url);
    }
    result.outcome = HttpOutcome::Complete;
    return finish(result, "");
  }
  if (done) {
    result.transient = transientCurlError(code);
    return finish(result, describe(code, transfer.errorText) + " while fetching " + url);
  }
  result.transient = true;  // silent, or past its deadline
  if (!stallReason.empty()) return finish(result, stallReason + " while fetching " + url);
  return finish(result, "the transfer of " + url + " did not finish");
}

std::string seconds(std::chrono::milliseconds duration) {
  return std::to_string((duration.count() + 999) / 1000) + " s";
}

}  // namespace

std::vector<HttpResult> HttpClient::getAll(const std::vector<HttpRequest>& requests, const HttpOptions& options) {
  std::vector<HttpResult> results(requests.size());
  if (Status opened = impl_->open(); !opened) {
    for (std::size_t i = 0; i < requests.size(); ++i) {
      results[i] = finish(results[i], opened.reason() + ", needed to fetch " + requests[i].url);
      record(options, requests[i].url, results[i], {});
    }
    return results;
  }
  CURLM* multi = impl_->multi.get();
  std::vector<std::unique_ptr<HttpTransfer>> transfers;
  std::vector<HttpTransfer*> running;
  std::size_t nextRequest = 0;
  // Starts the next requests while fewer than the bound are in flight.
  const auto startMore = [&] {
    while (nextRequest < requests.size() && running.size() < kMaxRequestsInFlight) {
      const HttpRequest& request = requests[nextRequest++];
      auto transfer = std::make_unique<HttpTransfer>();
      transfer->client = impl_.get();
      transfer->url = request.url;
      transfer->receiver = request.receiver;
      if (!prepare(*transfer, request, options, impl_->share.get(), requests.size() > 1)) {
        transfer->ended = true;
        record(options, request.url, transfer->result, {});
      } else if (curl().multi_add_handle(multi, transfer->easy.get()) != CURLM_OK) {
        transfer->result = finish(transfer->result, "cannot start the request for " + request.url);
        transfer->ended = true;
        record(options, request.url, transfer->result, {});
      } else {
        transfer->added = true;
        running.push_back(transfer.get());
      }
      transfers.push_back(std::move(transfer));
    }
  };
  startMore();
  impl_->running = &running;

  const auto end = [&](HttpTransfer& transfer, bool done, CURLcode code, const std::string& stallReason) {
    transfer.result = resultOf(transfer, done, code, stallReason);
    long connects = 0;
    curl().easy_getinfo(transfer.easy.get(), CURLINFO_NUM_CONNECTS, &connects);
    impl_->connections += connects;
    curl().multi_remove_handle(multi, transfer.easy.get());
    transfer.added = false;
    transfer.ended = true;
    running.erase(std::find(running.begin(), running.end(), &transfer));
    record(options, transfer.url, transfer.result, Clock::now() - transfer.started);
  };

  const auto started = Clock::now();
  auto nextTick = started + options.tickInterval;
  // After each startMore(), no request running means none left to start.
  while (!running.empty()) {
    int active = 0;
    curl().multi_perform(multi, &active);
    int queued = 0;
    while (CURLMsg* message = curl().multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      HttpTransfer* transfer = nullptr;
      curl().easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&transfer));
      if (transfer && !transfer->ended) end(*transfer, true, message->data.result, "");
    }
    // A receiver that stopped its transfer, or a status it will not see.
    for (std::size_t i = running.size(); i-- > 0;) {
      if (running[i]->stopped || (running[i]->statusRejected && running[i]->rejectedBytes > kMaxDrainedErrorBytes))
        end(*running[i], false, CURLE_OK, "");
    }
    startMore();
    if (running.empty()) break;

    auto now = Clock::now();
    if (now >= nextTick) {
      for (std::size_t i = running.size(); i-- > 0;) {
        HttpTransfer& transfer = *running[i];
        const auto called = Clock::now();
        const bool goOn = transfer.receiver->OnTick();
        impl_->excuse(Clock::now() - called);
        if (!goOn) {
          transfer.stopped = true;
          end(transfer, false, CURLE_OK, "");
        }
      }
      now = Clock::now();
      nextTick = now + options.tickInterval;
      startMore();
      if (running.empty()) break;
    }
    if (options.deadline.count() > 0 && now - started >= options.deadline) {
      // What has not started yet ends the same way, unsent.
      while (!running.empty() || nextRequest < requests.size()) {
        startMore();
        if (!running.empty()) end(*running.back(), false, CURLE_OK, "no complete answer within " + seconds(options.deadline));
      }
      break;
    }
    for (std::size_t i = running.size(); i-- > 0;) {
      HttpTransfer& transfer = *running[i];
      if (!transfer.armed) {
        // Until the request is out, libcurl's connect time-out applies
        // (a reused connection has no connect time: the request's
        // pre-transfer time says it went out); from then on the server
        // must keep sending.
        curl_off_t connectMicros = 0, pretransferMicros = 0;
        curl().easy_getinfo(transfer.easy.get(), CURLINFO_CONNECT_TIME_T, &connectMicros);
        curl().easy_getinfo(transfer.easy.get(), CURLINFO_PRETRANSFER_TIME_T, &pretransferMicros);
        if (connectMicros > 0 || pretransferMicros > 0) {
          transfer.armed = true;
          transfer.lastActivity = std::max(transfer.lastActivity, now);
        }
      } else if (now - transfer.lastActivity >= options.stallTimeout) {
        end(transfer, false, CURLE_OK,
            "no data from the server for " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(options.stallTimeout).count()) + " s");
      }
    }
    startMore();
    if (running.empty()) break;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - Clock::now()).count();
    curl().multi_poll(multi, nullptr, 0, static_cast<int>(wait > 0 ? wait : 0), nullptr);
  }
  impl_->running = nullptr;
  for (std::size_t i = 0; i < transfers.size(); ++i) results[i] = transfers[i]->result;
  for (std::size_t i = transfers.size(); i < requests.size(); ++i)
    results[i] = finish(results[i], "the request for " + requests[i].url + " was not made");
  return results;
}
