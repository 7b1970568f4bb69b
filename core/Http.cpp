/*
 * Fetches one URL through libcurl's multi interface and feeds the response to an HttpReceiver, all
 * on the calling thread. The loop in httpGet lets libcurl move data, which runs onHeader and
 * onBody, then calls OnTick when it is due, and sleeps until there is traffic or the next tick.
 * The receiver gets OnResponse once, before any OnData, and only for a status in 100..399. The
 * callbacks leave their reason for ending a transfer in Transfer, and httpGet turns it into the
 * result after the loop.
 */
#include "Http.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// call_once lets several threads start their first transfer together: one initializes libcurl, the
// others wait until that is done.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Redirects count as usable because httpGet does not follow them: a 302 reaches the receiver as a
// 302.
bool usableStatus(long status) { return status >= 100 && status < 400; }

// State of one transfer, shared with libcurl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  HttpReceiver* receiver = nullptr;
  // Set once the connection stands; from then on the stall limit in httpGet applies.
  bool connected = false;
  bool responseSeen = false;
  bool stopped = false;        // a receiver callback said stop
  bool statusRejected = false;  // the status is outside 100..399
  Clock::time_point lastActivity = Clock::now();

  // Tells the receiver about the response once its head is complete.
  // False ends the transfer.
  bool startResponse() {
    // onBody calls this for each chunk, and httpGet once more at the end; the flag keeps
    // OnResponse to a single call.
    if (responseSeen) return true;
    responseSeen = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (!usableStatus(status)) {
      statusRejected = true;
      return false;
    }
    // Stays -1 when the server announces no length, so receivers have to expect a negative value.
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (!receiver->OnResponse(status, static_cast<std::int64_t>(length))) {
      stopped = true;
      return false;
    }
    return true;
  }
};

// Headers are not passed on; their arrival only counts as a sign of life for the stall check.
size_t onHeader(char*, size_t size, size_t count, void* context) {
  static_cast<Transfer*>(context)->lastActivity = Clock::now();
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  transfer->lastActivity = Clock::now();
  const size_t bytes = size * count;
  // The error value makes libcurl abort the transfer. The flag set in startResponse tells httpGet
  // whether the status or the receiver was the cause.
  if (!transfer->startResponse()) return CURL_WRITEFUNC_ERROR;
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
  return detail && *detail ? detail : curl_easy_strerror(code);
}

}  // namespace

bool isSupportedUrl(const std::string& url) {
  initCurlOnce();
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  // Without flags libcurl assumes no scheme, so "host/file" is refused here rather than taken as
  // http.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* rawScheme = nullptr;
  char* rawHost = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &rawScheme, 0) != CURLUE_OK) return false;
  // Owned before the next call, so that the early return for a missing host frees the scheme too.
  std::unique_ptr<char, CurlStringDeleter> scheme(rawScheme);
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &rawHost, 0) != CURLUE_OK) return false;
  std::unique_ptr<char, CurlStringDeleter> host(rawHost);
  const std::string schemeText = scheme.get();
  return (schemeText == "http" || schemeText == "https") && host && *host;
}

HttpResult httpGet(const std::string& url, HttpReceiver& receiver, const HttpOptions& options) {
  HttpResult result;
  if (!isSupportedUrl(url)) {
    result.outcome = HttpOutcome::InvalidUrl;
    result.error = "not an http or https URL: " + url;
    return result;
  }
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) {
    result.error = "cannot start libcurl";
    return result;
  }
  Transfer transfer;
  transfer.easy = easy.get();
  transfer.receiver = &receiver;
  char errorText[CURL_ERROR_SIZE] = "";

  CURL* handle = easy.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 512L * 1024L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_multi_add_handle(multi.get(), handle);

  CURLcode finished = CURLE_OK;
  bool done = false;
  auto nextTick = Clock::now() + options.tickInterval;
  while (!done) {
    int running = 0;
    curl_multi_perform(multi.get(), &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg == CURLMSG_DONE) {
        finished = message->data.result;
        done = true;
      }
    }
    // Comes before the tick, so a transfer that has ended calls OnTick no more.
    if (done || transfer.stopped || transfer.statusRejected) break;

    auto now = Clock::now();
    if (now >= nextTick) {
      const bool goOn = receiver.OnTick();
      const auto after = Clock::now();
      // Time spent in the receiver (a dialog waiting for the user) is not
      // the server's silence.
      transfer.lastActivity += after - now;
      now = after;
      // Counted from the return of OnTick: after a dialog that took 5 s a full interval follows,
      // with no missed ticks to make up.
      nextTick = now + options.tickInterval;
      if (!goOn) {
        transfer.stopped = true;
        break;
      }
    }
    if (!transfer.connected) {
      // Until the connection stands, libcurl's connect time-out applies;
      // from then on the server must keep sending.
      curl_off_t connectMicros = 0;
      curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connectMicros);
      if (connectMicros > 0) {
        transfer.connected = true;
        // Silence counts from the connection on. With a stall limit of 8 s and a connect that took
        // 10 s, counting from the start would end the transfer as soon as it connected.
        transfer.lastActivity = std::max(transfer.lastActivity, now);
      }
    } else if (now - transfer.lastActivity >= options.stallTimeout) {
      // This text survives the checks after the loop, where the general message is used only if
      // the error is still empty.
      result.error = "no data from the server for " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(options.stallTimeout).count()) + " s";
      break;
    }
    // Sleeps no longer than until the next tick: with 60 ms left the poll returns after 60 ms, or
    // earlier when the socket has something to do. A tick already due gives 0, so the poll does
    // not wait.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - now).count();
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait > 0 ? wait : 0), nullptr);
  }
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &result.status);
  curl_multi_remove_handle(multi.get(), handle);

  // Tested first, because a stop from onBody also makes libcurl report a write error, which would
  // otherwise be shown as a failed transfer.
  if (transfer.stopped) {
    result.outcome = HttpOutcome::Stopped;
    result.error = "stopped by the receiver";
  } else if (transfer.statusRejected || (done && finished == CURLE_OK && !usableStatus(result.status))) {
    result.error = "HTTP status " + std::to_string(result.status);
  } else if (done && finished == CURLE_OK) {
    // A response without a body never reaches onBody, so the receiver is told about it here and
    // may still refuse it.
    if (!transfer.startResponse()) {
      result.outcome = transfer.stopped ? HttpOutcome::Stopped : HttpOutcome::Failed;
      return result;
    }
    result.outcome = HttpOutcome::Complete;
  } else if (done) {
    result.error = describe(finished, errorText);
  } else if (result.error.empty()) {
    result.error = "the transfer did not finish";
  }
  return result;
}
