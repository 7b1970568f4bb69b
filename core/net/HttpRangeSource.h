// Byte ranges of a file on the update server (a client jar, a runtime
// archive), fetched with range requests through the start's HttpClient.
// Requests after the tail carry If-Range with the tail's validator (ETag,
// else Last-Modified), so that a file replaced on the server meanwhile
// answers 200, which fails the fetch (the caller then downloads the whole
// file).
//
// The ranges of a fetch go out as requests in flight together. Over
// HTTP/2 (as the tail's answer came) that is one range a request, all of
// them multiplexed on one connection. Over HTTP/1.1 it is up to
// kMaxRangesPerRequest ranges a request while the server answers several
// at once (multipart/byteranges), one range a request once it has shown
// that it does not (an error, or the whole file, for several). On a line
// where every request costs a round trip, requests are what a patch pays
// for, so one-range requests are made fewer by fetching across the gaps
// between close ranges (the sinks skip those bytes): over HTTP/1.1 until
// there are no more than the connections carry in about two rounds, over
// HTTP/2 only past eight rounds of kMaxRequestsInFlight. When that would
// fetch 90 % of the file, the fetch fails and the caller fetches the whole
// file in one request. A request
// that failed for a passing reason before it delivered a byte is made
// again (RetryPolicy), the others end the fetch.
//
// Progress counts the bytes actually fetched, against the tail plus the
// ranges asked for, as "<message>... (N%)", shown when the percentage
// changes and at least every tick while nothing arrives; a confirmed
// Cancel fails the fetch with Status::Cancelled().
#pragma once

#include "DownloadProgress.h"
#include "Http.h"
#include "Progress.h"
#include "RangeSource.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

class HttpRangeSource : public RangeSource {
 public:
  HttpRangeSource(std::string url, std::string message, ProgressSink& progress, HttpOptions http,
                  RetryPolicy retry = {});

  Status fetchTail(std::uint64_t bytes, std::string& tail, std::uint64_t& totalSize) override;
  Status fetch(const std::vector<ByteRange>& ranges, RangeSink& sink) override;
  void willFetch(std::uint64_t rangeBytes) override { total_ = fetched_ + rangeBytes; }

  // Body bytes received so far, part framing included.
  std::uint64_t fetchedBytes() const { return fetched_; }
  // Requests sent so far, failed ones included.
  int requests() const { return requests_; }
  bool cancelled() const { return shown_.cancelled(); }
  // Whether the server has shown that it answers one range per request.
  bool singleRangesOnly() const { return singleRangesOnly_; }
  // Asks one range per request from the start (a server known to take no
  // more); the tests' and the benchmark's model of such a server.
  void assumeSingleRanges() { singleRangesOnly_ = true; }

 private:
  class Receiver;
  struct Outcome;
  // The requests, all in flight together; each request's ranges at once.
  std::vector<Outcome> getAll(const std::vector<std::vector<ByteRange>>& requests, RangeSink* sink, std::string* body);
  // `ranges` one a request, fewer when requests cost more than the bytes
  // between them.
  Status fetchSingleRanges(const std::vector<ByteRange>& ranges, RangeSink& sink);
  // The requests, those that fail for a passing reason again; with
  // `severalRefused`, requests of several ranges that the server refused go
  // again one range a request, and it is set.
  Status fetchWithRetries(const std::vector<std::vector<ByteRange>>& requests, RangeSink& sink,
                          bool* severalRefused);
  // Shows the progress; false once the player confirmed Cancel.
  bool show();

  std::string url_;
  std::string message_;
  HttpOptions http_;
  ProgressShown shown_;  // after message_, whose text it shows
  RetryPolicy retry_;
  std::string validator_;  // of the tail
  std::uint64_t fetched_ = 0;
  std::uint64_t total_ = 0;
  long httpVersion_ = 0;  // of the tail's answer (CURL_HTTP_VERSION_*)
  std::uint64_t size_ = 0;  // the file's, as the tail's answer gave it
  int requests_ = 0;
  bool singleRangesOnly_ = false;
};
