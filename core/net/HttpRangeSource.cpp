#include "HttpRangeSource.h"

#include "Download.h"
#include "HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

// Takes one answer to a range request: a single part (Content-Range) or
// multipart/byteranges.
class HttpRangeSource::Receiver : public HttpReceiver {
 public:
  Receiver(HttpRangeSource& source, RangeSink* sink, std::string* body) : source_(source), sink_(sink), body_(body) {}

  void OnHeaders(const HttpHeaders& headers) override { headers_ = headers; }

  bool OnResponse(long status, std::int64_t) override {
    status_ = start(status);
    return status_.ok();
  }

  bool OnData(const char* data, std::size_t size) override {
    status_ = take(data, size);
    source_.fetched_ += size;
    if (status_.ok() && !source_.show()) status_ = Status::Cancelled();
    return status_.ok();
  }

  bool OnTick() override {
    if (!source_.show()) status_ = Status::Cancelled();
    return status_.ok();
  }

  // After the transfer: the answer's verdict.
  Status finish(const HttpResult& result) {
    if (!status_.ok()) return status_;
    if (!result.status.ok()) return result.status;
    if (!started_) return Status::Failure("the server's answer to a range request of " + source_.url_ + " is empty");
    if (multipart_) return multipart_->finish();
    if (received_ != range_->range.size()) return Status::Failure("the server's range answer is cut short");
    return Status::Ok();
  }

  const HttpHeaders& headers() const { return headers_; }
  const std::optional<ContentRange>& range() const { return range_; }
  // Whether any byte reached the sink or the body.
  bool delivered() const { return delivered_; }
  // The answer was not a 206 (the server does not take these ranges so).
  bool refused() const { return refused_; }

 private:
  Status start(long status) {
    started_ = true;
    if (status != 206) {
      refused_ = true;
      return Status::Failure("the server answered " + std::to_string(status) + " to a range request of " + source_.url_);
    }
    if (auto boundary = multipartBoundary(headerValue(headers_, "content-type"))) {
      if (!sink_) return Status::Failure("the server answered a single range with several parts");
      multipart_ = std::make_unique<MultipartByteRangesReader>(
          *boundary, [this](std::uint64_t offset, const char* data, std::size_t size) {
            delivered_ = true;
            return sink_->write(offset, data, size);
          });
      return Status::Ok();
    }
    range_ = parseContentRange(headerValue(headers_, "content-range"));
    if (!range_) return Status::Failure("the server's 206 answer has no usable Content-Range");
    next_ = range_->range.begin;
    return Status::Ok();
  }

  Status take(const char* data, std::size_t size) {
    if (multipart_) return multipart_->feed(data, size);
    received_ += size;
    if (received_ > range_->range.size()) return Status::Failure("the server sent more than its Content-Range");
    delivered_ = true;
    if (body_) {
      body_->append(data, size);
      return Status::Ok();
    }
    const std::uint64_t offset = next_;
    next_ += size;
    return sink_->write(offset, data, size);
  }

  HttpRangeSource& source_;
  RangeSink* sink_;
  std::string* body_;
  HttpHeaders headers_;
  bool started_ = false;
  bool delivered_ = false;
  bool refused_ = false;
  Status status_;
  std::unique_ptr<MultipartByteRangesReader> multipart_;
  std::optional<ContentRange> range_;
  std::uint64_t next_ = 0;
  std::uint64_t received_ = 0;
};

// What became of one request of getAll.
struct HttpRangeSource::Outcome {
  Status status;
  bool transient = false;  // it may pass, and nothing was delivered
  bool refused = false;    // answered, but not with a 206
  int retryAfterSeconds = 0;
};

namespace {

// Ranges that come to more than this share of the file are not worth
// their requests: the caller fetches the whole file.
constexpr double kMaxRangeShare = 0.9;

// `ranges` merged across their smallest gaps until at most `count` are
// left: when each request costs a round trip, a few KiB more per request
// are cheaper than more requests. Sinks skip the bytes in between.
std::vector<ByteRange> mergedDownTo(const std::vector<ByteRange>& ranges, std::size_t count) {
  if (ranges.size() <= count || count == 0) return ranges;
  std::vector<std::size_t> gaps(ranges.size() - 1);  // gap i lies between ranges i and i + 1
  for (std::size_t i = 0; i < gaps.size(); ++i) gaps[i] = i;
  std::stable_sort(gaps.begin(), gaps.end(), [&](std::size_t a, std::size_t b) {
    return ranges[a + 1].begin - ranges[a].end < ranges[b + 1].begin - ranges[b].end;
  });
  std::vector<bool> bridged(gaps.size(), false);
  for (std::size_t k = 0; k < ranges.size() - count; ++k) bridged[gaps[k]] = true;
  std::vector<ByteRange> merged{ranges.front()};
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (bridged[i - 1])
      merged.back().end = ranges[i].end;
    else
      merged.push_back(ranges[i]);
  }
  return merged;
}

// `ranges` in requests of at most `perRequest` ranges each.
std::vector<std::vector<ByteRange>> inRequests(const std::vector<ByteRange>& ranges, std::size_t perRequest) {
  std::vector<std::vector<ByteRange>> requests;
  for (std::size_t first = 0; first < ranges.size(); first += perRequest) {
    const std::size_t last = std::min(ranges.size(), first + perRequest);
    requests.emplace_back(ranges.begin() + static_cast<std::ptrdiff_t>(first),
                          ranges.begin() + static_cast<std::ptrdiff_t>(last));
  }
  return requests;
}

}  // namespace

HttpRangeSource::HttpRangeSource(std::string url, std::string message, ProgressSink& progress, HttpOptions http,
                                 RetryPolicy retry)
    : url_(std::move(url)), message_(std::move(message)), http_(std::move(http)),
      shown_(message_, progress, http_.tickInterval), retry_(retry) {
  // Every request of this file on one client, even without the start's.
  if (!http_.client) http_.client = std::make_shared<HttpClient>();
}

bool HttpRangeSource::show() {
  const int percent = total_ ? static_cast<int>(static_cast<double>(fetched_) / static_cast<double>(total_) * 100.0) : 0;
  // A stalled transfer still repaints every tick, so that Cancel is seen.
  return shown_.refresh(percent);
}

std::vector<HttpRangeSource::Outcome> HttpRangeSource::getAll(const std::vector<std::vector<ByteRange>>& requests,
                                                              RangeSink* sink, std::string* body) {
  std::vector<std::unique_ptr<Receiver>> receivers;
  std::vector<HttpRequest> batch;
  for (const std::vector<ByteRange>& ranges : requests) {
    receivers.push_back(std::make_unique<Receiver>(*this, sink, body));
    HttpRequest request{url_, {"Range: " + rangeHeaderValue(ranges)}, receivers.back().get()};
    if (!validator_.empty()) request.headers.push_back("If-Range: " + validator_);
    batch.push_back(std::move(request));
  }
  requests_ += static_cast<int>(batch.size());
  const std::vector<HttpResult> results = http_.client->getAll(batch, http_);
  std::vector<Outcome> outcomes(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    Receiver& receiver = *receivers[i];
    outcomes[i].status = shown_.cancelled() ? Status::Cancelled() : receiver.finish(results[i]);
    outcomes[i].refused = receiver.refused() && !receiver.delivered();
    outcomes[i].transient = !shown_.cancelled() && results[i].transient && !receiver.delivered();
    outcomes[i].retryAfterSeconds = results[i].retryAfterSeconds;
    if (body && outcomes[i].status) {
      validator_ = fileValidator(receiver.headers());
      if (!receiver.range() || !receiver.range()->total)
        outcomes[i].status = Status::Failure("the server did not say the file's size");
    }
  }
  return outcomes;
}

Status HttpRangeSource::fetchTail(std::uint64_t bytes, std::string& tail, std::uint64_t& totalSize) {
  tail.clear();
  validator_.clear();
  if (total_ < fetched_ + bytes) total_ = fetched_ + bytes;
  Receiver receiver(*this, nullptr, &tail);
  ++requests_;
  const HttpResult result = http_.client->get(url_, receiver, http_, {"Range: bytes=-" + std::to_string(bytes)});
  if (shown_.cancelled()) return Status::Cancelled();
  if (Status answered = receiver.finish(result); !answered) return answered;
  validator_ = fileValidator(receiver.headers());
  if (!receiver.range() || !receiver.range()->total) return Status::Failure("the server did not say the file's size");
  totalSize = *receiver.range()->total;
  size_ = totalSize;
  httpVersion_ = result.httpVersion;
  return Status::Ok();
}

Status HttpRangeSource::fetchWithRetries(const std::vector<std::vector<ByteRange>>& requests, RangeSink& sink,
                                         bool* severalRefused) {
  std::vector<std::vector<ByteRange>> pending = requests;
  for (int attempt = 1; !pending.empty(); ++attempt) {
    const std::vector<Outcome> outcomes = getAll(pending, &sink, nullptr);
    std::vector<std::vector<ByteRange>> again;
    std::chrono::milliseconds delay{0};
    Status firstFailure;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      const Outcome& outcome = outcomes[i];
      if (outcome.status) continue;
      if (outcome.status.cancelled()) return outcome.status;
      if (severalRefused && outcome.refused && pending[i].size() > 1) {
        // Several ranges at once are more than this server takes.
        *severalRefused = true;
        again.push_back(pending[i]);
      } else if (outcome.transient && attempt < retry_.attempts) {
        again.push_back(pending[i]);
        delay = std::max(delay, retryDelay(retry_, attempt, outcome.retryAfterSeconds));
        if (http_.log) http_.log->Record("retrying a range request of " + url_ + " after: " + outcome.status.reason());
      } else if (firstFailure.ok()) {
        firstFailure = outcome.status;
      }
    }
    if (!firstFailure.ok()) return firstFailure;
    if (severalRefused && *severalRefused) {
      std::vector<ByteRange> left;
      for (const auto& request : again) left.insert(left.end(), request.begin(), request.end());
      std::sort(left.begin(), left.end(), [](const ByteRange& a, const ByteRange& b) { return a.begin < b.begin; });
      singleRangesOnly_ = true;
      return fetchSingleRanges(left, sink);
    }
    if (!waitBeforeRetry(delay, shown_)) return Status::Cancelled();
    pending = std::move(again);
  }
  return Status::Ok();
}

Status HttpRangeSource::fetchSingleRanges(const std::vector<ByteRange>& ranges, RangeSink& sink) {
  // HTTP/2 carries kMaxRequestsInFlight at once on one connection, a round
  // trip for each hundred; over HTTP/1.1 the connections carry one each at
  // a time, so the ranges are merged down to about two rounds of them.
  const std::size_t carried = httpVersion_ >= CURL_HTTP_VERSION_2_0
                                  ? 8 * kMaxRequestsInFlight
                                  : static_cast<std::size_t>(2 * kMaxHostConnections);
  const std::vector<ByteRange> merged = mergedDownTo(ranges, carried);
  std::uint64_t bytes = 0;
  for (const ByteRange& range : merged) bytes += range.size();
  // Merged that far, the ranges are (nearly) the file: the whole file in
  // one request costs less.
  if (size_ > 0 && static_cast<double>(bytes) > kMaxRangeShare * static_cast<double>(size_))
    return Status::Failure("one range a request, the ranges of " + url_ + " would take " + std::to_string(bytes) +
                           " of its " + std::to_string(size_) + " bytes in " + std::to_string(merged.size()) +
                           " requests: the whole file costs less");
  if (http_.log && merged.size() < ranges.size())
    http_.log->Record("fetching " + std::to_string(ranges.size()) + " ranges of " + url_ + " as " +
                      std::to_string(merged.size()) + " requests of one range each");
  return fetchWithRetries(inRequests(merged, 1), sink, nullptr);
}

Status HttpRangeSource::fetch(const std::vector<ByteRange>& ranges, RangeSink& sink) {
  if (ranges.empty()) return Status::Ok();
  // Over HTTP/2 a request more costs a few header bytes, not a round trip:
  // one range a request, all at once, works with every server and needs no
  // multipart answer (nor a round trip to learn that a server gives none).
  if (singleRangesOnly_ || ranges.size() == 1 || httpVersion_ >= CURL_HTTP_VERSION_2_0)
    return fetchSingleRanges(ranges, sink);
  bool severalRefused = false;
  return fetchWithRetries(inRequests(ranges, kMaxRangesPerRequest), sink, &severalRefused);
}
