/*
 * Runs HTTP range requests through libcurl and streams each answer to a sink or into a string.
 * get() keeps a Transfer on its stack that the callbacks fill: onHeader stores the fields start()
 * reads, and onBody passes bytes to take(), which routes them. fetchTail has to come before fetch
 * for If-Range to protect the ranges, since it is what sets validator_.
 */
#include "CurlRangeSource.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

namespace fixture {

namespace {

struct Transfer {
  CURL* curl = nullptr;
  std::string contentType, contentRange, etag, lastModified;
  RangeSink* sink = nullptr;      // range bytes go here...
  std::string* body = nullptr;    // ...or here (the tail)
  std::optional<std::uint64_t> singleOffset;
  std::unique_ptr<MultipartByteRangesReader> multipart;
  std::optional<ContentRange> range;
  bool started = false;
  std::uint64_t received = 0;
  Status status;

  // Runs once per transfer, after the headers are in. A 200 would carry the whole file, whose
  // bytes do not belong at the range's offset, so only 206 passes.
  Status start() {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    if (code != 206) return Status::Failure("the server answered " + std::to_string(code) + " to a range request");
    if (auto boundary = multipartBoundary(contentType)) {
      if (body) return Status::Failure("the server answered a single range with several parts");
      // The callback captures this, so the Transfer must stay where it is while the reader lives.
      multipart = std::make_unique<MultipartByteRangesReader>(
          *boundary, [this](std::uint64_t offset, const char* data, std::size_t size) {
            return sink->write(offset, data, size);
          });
      return Status::Ok();
    }
    range = parseContentRange(contentRange);
    if (!range) return Status::Failure("the server's 206 answer has no usable Content-Range");
    singleOffset = range->range.begin;
    return Status::Ok();
  }

  Status take(const char* data, std::size_t size) {
    if (!started) {
      started = true;
      if (Status s = start(); !s.ok()) return s;
    }
    received += size;
    if (multipart) return multipart->feed(data, size);
    // received already counts this chunk, so an excess is refused before any of the chunk is
    // written.
    if (received > range->range.size()) return Status::Failure("the server sent more than its Content-Range");
    if (body) {
      body->append(data, size);
      return Status::Ok();
    }
    // For "bytes 100-149/1000", chunks of 20 and 30 bytes go to offsets 100 and 120.
    const std::uint64_t offset = *singleOffset;
    *singleOffset += size;
    return sink->write(offset, data, size);
  }
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string line(data, size * count);
  const auto colon = line.find(':');
  // A status line begins a new answer, so fields of an earlier one, such as an interim 1xx, must
  // not carry over.
  if (line.rfind("HTTP/", 0) == 0) {
    transfer->contentType.clear();
    transfer->contentRange.clear();
    transfer->etag.clear();
    transfer->lastModified.clear();
  } else if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (name == "content-type") transfer->contentType = value;
    if (name == "content-range") transfer->contentRange = value;
    if (name == "etag") transfer->etag = value;
    if (name == "last-modified") transfer->lastModified = value;
  }
  return size * count;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->status = transfer->take(data, size * count);
  // Returning fewer bytes than given makes libcurl abort the transfer; the reason stays in status.
  return transfer->status.ok() ? size * count : 0;
}

}  // namespace

CurlRangeSource::CurlRangeSource(std::string url, bool multiRange) : url_(std::move(url)), multiRange_(multiRange) {}

Status CurlRangeSource::get(const std::vector<ByteRange>& ranges, const std::string& rangeValue, RangeSink* sink,
                            std::string* body, std::uint64_t* totalSize) {
  (void)ranges;
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Status::Failure("curl_easy_init failed");
  Transfer transfer;
  transfer.curl = curl.get();
  transfer.sink = sink;
  transfer.body = body;
  curl_slist* headers = curl_slist_append(nullptr, ("Range: " + rangeValue).c_str());
  if (!validator_.empty()) headers = curl_slist_append(headers, ("If-Range: " + validator_).c_str());
  curl_easy_setopt(curl.get(), CURLOPT_URL, url_.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 10L);
  // Gives up after 30 seconds below one byte a second; a slow but moving download has no overall
  // time limit.
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 30L);
  ++requests_;
  const CURLcode code = curl_easy_perform(curl.get());
  curl_slist_free_all(headers);
  received_ += transfer.received;
  // Checked before the curl code, which would report only a generic write error when onBody
  // stopped the transfer.
  if (!transfer.status.ok()) return transfer.status;
  if (code != CURLE_OK) return Status::Failure(std::string("the range request failed: ") + curl_easy_strerror(code));
  // An answer without a body never reaches onBody, so its code and headers are checked here.
  if (!transfer.started && (transfer.status = transfer.start(), !transfer.status.ok())) return transfer.status;
  if (transfer.multipart) return transfer.multipart->finish();
  if (transfer.received != transfer.range->range.size()) return Status::Failure("the server's answer is cut short");
  // Only fetchTail passes totalSize, so later range requests leave the validator as the tail set
  // it.
  if (totalSize) {
    validator_ = !transfer.etag.empty() ? transfer.etag : transfer.lastModified;
    if (!transfer.range->total) return Status::Failure("the server did not say the file's size");
    *totalSize = *transfer.range->total;
  }
  return Status::Ok();
}

Status CurlRangeSource::fetchTail(std::uint64_t bytes, std::string& tail, std::uint64_t& totalSize) {
  tail.clear();
  // Cleared so that the tail request goes out without If-Range and accepts whatever version the
  // server now has.
  validator_.clear();
  return get({}, "bytes=-" + std::to_string(bytes), nullptr, &tail, &totalSize);
}

Status CurlRangeSource::fetch(const std::vector<ByteRange>& ranges, RangeSink& sink) {
  if (multiRange_) return get(ranges, rangeHeaderValue(ranges), &sink, nullptr, nullptr);
  // Stops at the first failure; ranges fetched before it have already reached the sink.
  for (const ByteRange& range : ranges) {
    if (Status status = get({range}, rangeHeaderValue({range}), &sink, nullptr, nullptr); !status.ok()) return status;
  }
  return Status::Ok();
}

}  // namespace fixture
