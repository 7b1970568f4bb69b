/*
 * Turns requests for a jar's tail or byte ranges into HTTP range requests and checks each answer
 * before its bytes are passed on. fetchTail() and fetch() both go through get(), which gives
 * httpGet a Receiver made for that one request; the Receiver sends the body to a string (tail) or
 * a RangeSink (ranges). The source keeps what outlives a request: the validator, the byte counts
 * and the cancelled flag. fetchTail() has to come first, since it sets the validator that ties
 * later ranges to the same jar.
 */
#include "HttpRangeSource.h"

#include "Download.h"

#include <memory>
#include <optional>
#include <utility>

// Takes one answer to a range request: a single part (Content-Range) or
// multipart/byteranges.
class HttpRangeSource::Receiver : public HttpReceiver {
 public:
  Receiver(HttpRangeSource& source, RangeSink* sink, std::string* body) : source_(source), sink_(sink), body_(body) {}

  // start() reads these headers, so they have to be stored before OnResponse is called.
  void OnHeaders(const HttpHeaders& headers) override { headers_ = headers; }

  bool OnResponse(long status, std::int64_t) override {
    status_ = start(status);
    return status_.ok();
  }

  bool OnData(const char* data, std::size_t size) override {
    // A failure from take() is kept: the progress is looked at only while the status is still
    // good, so a Cancel cannot replace an earlier error.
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
    // The receiver's own status goes first, because it holds the reason when a callback stopped
    // the transfer; httpGet's result comes after it.
    if (!status_.ok()) return status_;
    if (!result.status.ok()) return result.status;
    if (!started_) return Status::Failure("the server's answer to a range request of " + source_.url_ + " is empty");
    if (multipart_) return multipart_->finish();
    if (received_ != range_->range.size()) return Status::Failure("the server's range answer is cut short");
    return Status::Ok();
  }

  const HttpHeaders& headers() const { return headers_; }
  const std::optional<ContentRange>& range() const { return range_; }

 private:
  Status start(long status) {
    started_ = true;
    // A 200 carries the whole file, which would be written as if it were the range, so it is
    // refused before any body is taken.
    if (status != 206)
      return Status::Failure("the server answered " + std::to_string(status) + " to a range request of " + source_.url_);
    if (auto boundary = multipartBoundary(headerValue(headers_, "content-type"))) {
      // Only fetchTail() comes without a sink, and the reader below would have nowhere to write
      // its parts.
      if (!sink_) return Status::Failure("the server answered a single range with several parts");
      multipart_ = std::make_unique<MultipartByteRangesReader>(
          *boundary, [this](std::uint64_t offset, const char* data, std::size_t size) {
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
    // Tested before the chunk is passed on. With a Content-Range of 100-199 (100 bytes), 90 bytes
    // received and a chunk of 20, the count becomes 110 and none of the 20 are written.
    if (received_ > range_->range.size()) return Status::Failure("the server sent more than its Content-Range");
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
  Status status_;
  std::unique_ptr<MultipartByteRangesReader> multipart_;
  std::optional<ContentRange> range_;
  std::uint64_t next_ = 0;
  std::uint64_t received_ = 0;
};

HttpRangeSource::HttpRangeSource(std::string url, std::string message, ProgressSink& progress, HttpOptions http)
    : url_(std::move(url)), message_(std::move(message)), progress_(progress), http_(std::move(http)) {}

bool HttpRangeSource::show() {
  // With 512 of 2048 bytes fetched this gives 25; a total of 0 gives 0 and avoids the division.
  // The dialog is updated only when the number changes, and shown_ starts at -1 so that 0 is shown
  // too.
  const int percent = total_ ? static_cast<int>(static_cast<double>(fetched_) / static_cast<double>(total_) * 100.0) : 0;
  if (percent == shown_) return !cancelled_;
  shown_ = percent;
  if (progress_.Update(percent, progressText(message_, percent)) || !confirmStop(progress_)) return true;
  cancelled_ = true;
  return false;
}

Status HttpRangeSource::get(const std::string& rangeValue, RangeSink* sink, std::string* body,
                            std::uint64_t* totalSize) {
  std::vector<std::string> headers{"Range: " + rangeValue};
  if (!validator_.empty()) headers.push_back("If-Range: " + validator_);
  Receiver receiver(*this, sink, body);
  ++requests_;
  const HttpResult result = httpGet(url_, receiver, http_, headers);
  if (cancelled_) return Status::Cancelled();
  if (Status answered = receiver.finish(result); !answered) return answered;
  // Only the tail's request asks for the total. Its validator is kept for the If-Range of the
  // requests that follow.
  if (totalSize) {
    validator_ = fileValidator(receiver.headers());
    if (!receiver.range() || !receiver.range()->total) return Status::Failure("the server did not say the jar's size");
    *totalSize = *receiver.range()->total;
  }
  return Status::Ok();
}

Status HttpRangeSource::fetchTail(std::uint64_t bytes, std::string& tail, std::uint64_t& totalSize) {
  tail.clear();
  validator_.clear();
  // Gives the percentage a total before the plan is known. A first tail of 1000 bytes makes it
  // 1000, a second one of 5000 makes it 6000; willFetch() then replaces it.
  if (total_ < fetched_ + bytes) total_ = fetched_ + bytes;
  return get("bytes=-" + std::to_string(bytes), nullptr, &tail, &totalSize);
}

Status HttpRangeSource::fetch(const std::vector<ByteRange>& ranges, RangeSink& sink) {
  // Status converts to true when it is Ok. Success, a confirmed Cancel and the failure of a lone
  // range all end here; without the cancelled_ test a Cancel would go on to the requests below.
  if (Status all = get(rangeHeaderValue(ranges), &sink, nullptr, nullptr); all || cancelled_ || ranges.size() == 1)
    return all;
  // A server that takes one range per request answers several with an error
  // or the whole file: one request per range then.
  for (const ByteRange& range : ranges) {
    if (Status one = get(rangeHeaderValue({range}), &sink, nullptr, nullptr); !one) return one;
  }
  return Status::Ok();
}
