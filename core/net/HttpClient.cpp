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
  bool dropped = false;         // a pilot ended it (HttpFlight::drop)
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
  std::vector<HttpTransfer*>* running = nullptr;  // of the getAll or fly under way

  struct Deck;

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

// The requests of one getAll or fly: started, driven from one loop, ended
// one by one. A pilot (fly) hears of each ending at one point of the loop,
// where it may add and drop requests without disturbing the loop's walks.
struct HttpClient::Impl::Deck : HttpFlight {
  Deck(HttpClient::Impl& client, const HttpOptions& options, bool several, HttpPilot* pilot)
      : client_(client), options_(options), several_(several), pilot_(pilot) {}

  std::size_t add(const HttpRequest& request) override {
    auto transfer = std::make_unique<HttpTransfer>();
    transfer->client = &client_;
    transfer->url = request.url;
    transfer->receiver = request.receiver;
    if (!prepare(*transfer, request, options_, client_.share.get(), several_)) {
      endedAtStart(*transfer);
    } else if (curl().multi_add_handle(client_.multi.get(), transfer->easy.get()) != CURLM_OK) {
      transfer->result = finish(transfer->result, "cannot start the request for " + request.url);
      endedAtStart(*transfer);
    } else {
      transfer->added = true;
      running_.push_back(transfer.get());
    }
    transfers_.push_back(std::move(transfer));
    return transfers_.size() - 1;
  }

  void drop(std::size_t id) override {
    if (id >= transfers_.size()) return;
    HttpTransfer& transfer = *transfers_[id];
    if (transfer.ended) return;
    curl().multi_remove_handle(client_.multi.get(), transfer.easy.get());
    transfer.added = false;
    transfer.ended = true;
    transfer.dropped = true;
    running_.erase(std::find(running_.begin(), running_.end(), &transfer));
    if (options_.log) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.3f",
                    std::chrono::duration<double>(Clock::now() - transfer.started).count());
      options_.log->Record("GET " + transfer.url + ": dropped after " + seconds + " s");
    }
  }

  std::size_t inFlight() const override { return running_.size() + unreported_.size(); }

  // Drives the requests until none is in flight (and, with a pilot, the
  // pilot has heard of every ending and added nothing more).
  void run() {
    client_.running = &running_;
    if (pilot_) {
      pilot_->OnStart(*this);
      report();
    }
    CURLM* multi = client_.multi.get();
    auto nextTick = Clock::now() + options_.tickInterval;
    while (!running_.empty()) {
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
      for (std::size_t i = running_.size(); i-- > 0;) {
        if (running_[i]->stopped ||
            (running_[i]->statusRejected && running_[i]->rejectedBytes > kMaxDrainedErrorBytes))
          end(*running_[i], false, CURLE_OK, "");
      }
      if (settled()) break;

      auto now = Clock::now();
      if (now >= nextTick) {
        for (std::size_t i = running_.size(); i-- > 0;) {
          HttpTransfer& transfer = *running_[i];
          const auto called = Clock::now();
          const bool goOn = transfer.receiver->OnTick();
          client_.excuse(Clock::now() - called);
          if (!goOn) {
            transfer.stopped = true;
            end(transfer, false, CURLE_OK, "");
          }
        }
        if (pilot_) {
          report();
          pilot_->OnTick(*this);
        }
        now = Clock::now();
        nextTick = now + options_.tickInterval;
        if (settled()) break;
      }
      if (options_.deadline.count() > 0) {
        for (std::size_t i = running_.size(); i-- > 0;) {
          if (now - running_[i]->started >= options_.deadline)
            end(*running_[i], false, CURLE_OK, "no complete answer within " + seconds(options_.deadline));
        }
        if (settled()) break;
      }
      for (std::size_t i = running_.size(); i-- > 0;) {
        HttpTransfer& transfer = *running_[i];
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
        } else if (now - transfer.lastActivity >= options_.stallTimeout) {
          end(transfer, false, CURLE_OK,
              "no data from the server for " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(options_.stallTimeout).count()) +
                  " s");
        }
      }
      if (settled()) break;
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - Clock::now()).count();
      curl().multi_poll(multi, nullptr, 0, static_cast<int>(wait > 0 ? wait : 0), nullptr);
    }
    client_.running = nullptr;
  }

  std::vector<HttpResult> results() const {
    std::vector<HttpResult> all;
    for (const auto& transfer : transfers_) all.push_back(transfer->result);
    return all;
  }

 private:
  void endedAtStart(HttpTransfer& transfer) {
    transfer.ended = true;
    record(options_, transfer.url, transfer.result, {});
    unreported_.push_back(&transfer);
  }

  void end(HttpTransfer& transfer, bool done, CURLcode code, const std::string& stallReason) {
    transfer.result = resultOf(transfer, done, code, stallReason);
    long connects = 0;
    curl().easy_getinfo(transfer.easy.get(), CURLINFO_NUM_CONNECTS, &connects);
    client_.connections += connects;
    curl().multi_remove_handle(client_.multi.get(), transfer.easy.get());
    transfer.added = false;
    transfer.ended = true;
    running_.erase(std::find(running_.begin(), running_.end(), &transfer));
    record(options_, transfer.url, transfer.result, Clock::now() - transfer.started);
    unreported_.push_back(&transfer);
  }

  // Tells the pilot of the requests that ended since it last heard, each
  // once; what it adds meanwhile joins the flight.
  void report() {
    while (!unreported_.empty()) {
      HttpTransfer* transfer = unreported_.front();
      unreported_.erase(unreported_.begin());
      if (transfer->dropped) continue;
      const std::size_t id = idOf(*transfer);
      pilot_->OnEnded(*this, id, transfer->result);
    }
  }

  // Whether the loop is over: nothing in flight once the pilot has heard
  // of every ending (a pilot may add requests when it hears).
  bool settled() {
    if (pilot_) report();
    else unreported_.clear();
    return running_.empty();
  }

  std::size_t idOf(const HttpTransfer& transfer) const {
    for (std::size_t i = 0; i < transfers_.size(); ++i)
      if (transfers_[i].get() == &transfer) return i;
    return transfers_.size();
  }

  HttpClient::Impl& client_;
  const HttpOptions& options_;
  const bool several_;
  HttpPilot* const pilot_;
  std::vector<std::unique_ptr<HttpTransfer>> transfers_;
  std::vector<HttpTransfer*> running_;
  std::vector<HttpTransfer*> unreported_;  // ended, the pilot not yet told
};

std::vector<HttpResult> HttpClient::getAll(const std::vector<HttpRequest>& requests, const HttpOptions& options) {
  if (Status opened = impl_->open(); !opened) {
    std::vector<HttpResult> results(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      results[i] = finish(results[i], opened.reason() + ", needed to fetch " + requests[i].url);
      record(options, requests[i].url, results[i], {});
    }
    return results;
  }
  if (requests.size() <= kMaxRequestsInFlight) {
    Impl::Deck deck(*impl_, options, requests.size() > 1, nullptr);
    for (const HttpRequest& request : requests) deck.add(request);
    deck.run();
    return deck.results();
  }
  // More than go out at once: the next starts as one ends, in their order
  // (ids follow the order of add(), so a result's id is its request's).
  struct Queue : HttpPilot {
    const std::vector<HttpRequest>& requests;
    std::vector<HttpResult> results;
    std::size_t next = 0;
    explicit Queue(const std::vector<HttpRequest>& all) : requests(all), results(all.size()) {}
    void OnStart(HttpFlight& flight) override {
      while (next < requests.size() && flight.inFlight() < kMaxRequestsInFlight) flight.add(requests[next++]);
    }
    void OnEnded(HttpFlight& flight, std::size_t id, const HttpResult& result) override {
      results[id] = result;
      OnStart(flight);
    }
  } queue(requests);
  Impl::Deck deck(*impl_, options, true, &queue);
  deck.run();
  return queue.results;
}

void HttpClient::fly(HttpPilot& pilot, const HttpOptions& options) {
  if (Status opened = impl_->open(); !opened) {
    // Every request the pilot adds fails as it would have.
    struct Grounded : HttpFlight {
      HttpPilot& pilot;
      const HttpOptions& options;
      const Status& why;
      std::vector<std::pair<std::size_t, HttpResult>> ended;
      std::size_t count = 0;
      Grounded(HttpPilot& p, const HttpOptions& o, const Status& w) : pilot(p), options(o), why(w) {}
      std::size_t add(const HttpRequest& request) override {
        HttpResult result = finish(HttpResult{}, why.reason() + ", needed to fetch " + request.url);
        record(options, request.url, result, {});
        ended.emplace_back(count, result);
        return count++;
      }
      void drop(std::size_t) override {}
      std::size_t inFlight() const override { return ended.size(); }
    } grounded(pilot, options, opened);
    pilot.OnStart(grounded);
    while (!grounded.ended.empty()) {
      const auto next = grounded.ended.front();
      grounded.ended.erase(grounded.ended.begin());
      pilot.OnEnded(grounded, next.first, next.second);
    }
    return;
  }
  Impl::Deck deck(*impl_, options, true, &pilot);
  deck.run();
}
