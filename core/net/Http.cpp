#include "Http.h"

#include "CurlLibrary.h"
#include "Text.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>

namespace {

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl().easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl().multi_cleanup(multi); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl().url_cleanup(url); }
};
struct CurlStringDeleter {
  void operator()(char* text) const { curl().free(text); }
};

bool usableStatus(long status) { return status >= 100 && status < 400; }

// State of one transfer, shared with libcurl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  HttpReceiver* receiver = nullptr;
  bool connected = false;
  bool responseSeen = false;
  bool stopped = false;        // a receiver callback said stop
  bool statusRejected = false;  // the status is outside 100..399
  HttpHeaders headers;          // of the response being received
  std::uint64_t bodyBytes = 0;
  Clock::time_point lastActivity = Clock::now();

  // Tells the receiver about the response once its head is complete.
  // False ends the transfer.
  bool startResponse() {
    if (responseSeen) return true;
    responseSeen = true;
    long status = 0;
    curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (!usableStatus(status)) {
      statusRejected = true;
      return false;
    }
    curl_off_t length = -1;
    curl().easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    receiver->OnHeaders(headers);
    if (!receiver->OnResponse(status, static_cast<std::int64_t>(length))) {
      stopped = true;
      return false;
    }
    return true;
  }
};

size_t onHeader(char* data, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  transfer->lastActivity = Clock::now();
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
  auto* transfer = static_cast<Transfer*>(context);
  transfer->lastActivity = Clock::now();
  const size_t bytes = size * count;
  if (!transfer->startResponse()) return CURL_WRITEFUNC_ERROR;
  transfer->bodyBytes += bytes;
  if (bytes > 0 && !transfer->receiver->OnData(data, bytes)) {
    transfer->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  // The receiver may have waited for the user (a Cancel question); that
  // time is not the server's silence.
  transfer->lastActivity = Clock::now();
  return bytes;
}

std::string describe(CURLcode code, const char* detail) {
  return detail && *detail ? detail : curl().easy_strerror(code);
}

}  // namespace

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

bool BodyCollector::OnResponse(long, std::int64_t contentLength) {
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
  std::unique_ptr<char, CurlStringDeleter> scheme(rawScheme);
  if (curl().url_get(parsed.get(), CURLUPART_HOST, &rawHost, 0) != CURLUE_OK) return false;
  std::unique_ptr<char, CurlStringDeleter> host(rawHost);
  const std::string schemeText = scheme.get();
  return (schemeText == "http" || schemeText == "https") && host && *host;
}

namespace {

// What became of the transfer, as the one line that diagnostics show.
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

HttpResult transfer(const std::string& url, HttpReceiver& receiver, const HttpOptions& options,
                    const std::vector<std::string>& requestHeaders) {
  HttpResult result;
  if (Status loaded = loadCurl(); !loaded) return finish(result, loaded.reason() + ", needed to fetch " + url);
  if (!isSupportedUrl(url)) {
    result.outcome = HttpOutcome::InvalidUrl;
    return finish(result, "not an http or https URL: " + url);
  }
  std::unique_ptr<CURL, EasyDeleter> easy(curl().easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl().multi_init());
  if (!easy || !multi) return finish(result, "cannot start libcurl for " + url);
  Transfer transfer;
  transfer.easy = easy.get();
  transfer.receiver = &receiver;
  char errorText[CURL_ERROR_SIZE] = "";

  CURL* handle = easy.get();
  curl().easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl().easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl().easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
  curl().easy_setopt(handle, CURLOPT_BUFFERSIZE, 512L * 1024L);
  curl().easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
  curl().easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
  curl().easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl().easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
  curl().easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  struct SlistDeleter {
    void operator()(curl_slist* list) const { curl().slist_free_all(list); }
  };
  std::unique_ptr<curl_slist, SlistDeleter> headerList;
  for (const std::string& line : requestHeaders) {
    curl_slist* longer = curl().slist_append(headerList.get(), line.c_str());
    if (!longer) return finish(result, "cannot prepare the request for " + url);
    headerList.release();
    headerList.reset(longer);
  }
  if (headerList) curl().easy_setopt(handle, CURLOPT_HTTPHEADER, headerList.get());
  curl().multi_add_handle(multi.get(), handle);

  const auto started = Clock::now();
  CURLcode finished = CURLE_OK;
  bool done = false;
  std::string stallReason;
  auto nextTick = Clock::now() + options.tickInterval;
  while (!done) {
    int running = 0;
    curl().multi_perform(multi.get(), &running);
    int queued = 0;
    while (CURLMsg* message = curl().multi_info_read(multi.get(), &queued)) {
      if (message->msg == CURLMSG_DONE) {
        finished = message->data.result;
        done = true;
      }
    }
    if (done || transfer.stopped || transfer.statusRejected) break;

    auto now = Clock::now();
    if (now >= nextTick) {
      const bool goOn = receiver.OnTick();
      const auto after = Clock::now();
      // Time spent in the receiver (a dialog waiting for the user) is not
      // the server's silence.
      transfer.lastActivity += after - now;
      now = after;
      nextTick = now + options.tickInterval;
      if (!goOn) {
        transfer.stopped = true;
        break;
      }
    }
    if (options.deadline.count() > 0 && now - started >= options.deadline) {
      stallReason = "no complete answer within " + std::to_string((options.deadline.count() + 999) / 1000) + " s";
      break;
    }
    if (!transfer.connected) {
      // Until the connection stands, libcurl's connect time-out applies;
      // from then on the server must keep sending.
      curl_off_t connectMicros = 0;
      curl().easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connectMicros);
      if (connectMicros > 0) {
        transfer.connected = true;
        transfer.lastActivity = std::max(transfer.lastActivity, now);
      }
    } else if (now - transfer.lastActivity >= options.stallTimeout) {
      stallReason = "no data from the server for " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(options.stallTimeout).count()) +
                    " s";
      break;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - now).count();
    curl().multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait > 0 ? wait : 0), nullptr);
  }
  curl().easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &result.httpStatus);
  result.bodyBytes = transfer.bodyBytes;
  curl().multi_remove_handle(multi.get(), handle);

  const std::string code = std::to_string(result.httpStatus);
  result.retryAfterSeconds = retryAfter(transfer.headers);
  if (transfer.stopped) {
    result.outcome = HttpOutcome::Stopped;
    return finish(result, "the transfer of " + url + " was stopped");
  }
  if (transfer.statusRejected || (done && finished == CURLE_OK && !usableStatus(result.httpStatus))) {
    result.transient = transientStatus(result.httpStatus);
    return finish(result, "the server answered " + code + " for " + url);
  }
  if (done && finished == CURLE_OK) {
    if (!transfer.startResponse()) {
      if (transfer.stopped) result.outcome = HttpOutcome::Stopped;
      return finish(result, transfer.stopped ? "the transfer of " + url + " was stopped"
                                        : "the server answered " + code + " for " + url);
    }
    result.outcome = HttpOutcome::Complete;
    return finish(result, "");
  }
  if (done) {
    result.transient = transientCurlError(finished);
    return finish(result, describe(finished, errorText) + " while fetching " + url);
  }
  result.transient = true;  // silent, or past its deadline
  if (!stallReason.empty()) return finish(result, stallReason + " while fetching " + url);
  return finish(result, "the transfer of " + url + " did not finish");
}

}  // namespace

HttpResult httpGet(const std::string& url, HttpReceiver& receiver, const HttpOptions& options,
                   const std::vector<std::string>& requestHeaders) {
  const auto started = Clock::now();
  HttpResult result = transfer(url, receiver, options, requestHeaders);
  record(options, url, result, Clock::now() - started);
  return result;
}

std::string headerValue(const HttpHeaders& headers, const std::string& name) {
  const auto found = headers.find(name);
  return found == headers.end() ? std::string() : found->second;
}

std::string fileValidator(const HttpHeaders& headers) {
  const std::string etag = headerValue(headers, "etag");
  return etag.empty() ? headerValue(headers, "last-modified") : etag;
}
