// The server side of a client patch (JarPatch.h): the new jar's tail and
// byte ranges, fetched with range requests through httpGet. Requests after
// the tail carry If-Range with the tail's validator (ETag, else
// Last-Modified), so that a jar replaced on the server meanwhile answers
// 200, which fails the patch (the caller then downloads the whole jar).
// Progress counts the bytes actually fetched, against the tail plus the
// ranges the plan asks for, as "<message>... (N%)"; a confirmed Cancel
// fails the fetch with Status::Cancelled().
#pragma once

#include "Http.h"
#include "JarPatch.h"
#include "Progress.h"

#include <cstdint>
#include <string>

class HttpRangeSource : public RangeSource {
 public:
  HttpRangeSource(std::string url, std::string message, ProgressSink& progress, HttpOptions http);

  Status fetchTail(std::uint64_t bytes, std::string& tail, std::uint64_t& totalSize) override;
  Status fetch(const std::vector<ByteRange>& ranges, RangeSink& sink) override;
  void willFetch(std::uint64_t rangeBytes) override { total_ = fetched_ + rangeBytes; }

  // Body bytes received so far, part framing included.
  std::uint64_t fetchedBytes() const { return fetched_; }
  // Requests sent so far, failed ones included.
  int requests() const { return requests_; }
  bool cancelled() const { return cancelled_; }

 private:
  class Receiver;
  Status get(const std::string& rangeValue, RangeSink* sink, std::string* body, std::uint64_t* totalSize);
  // Shows the progress; false once the player confirmed Cancel.
  bool show();

  std::string url_;
  std::string message_;
  ProgressSink& progress_;
  HttpOptions http_;
  std::string validator_;  // of the tail
  std::uint64_t fetched_ = 0;
  std::uint64_t total_ = 0;
  int shown_ = -1;
  int requests_ = 0;
  bool cancelled_ = false;
};
