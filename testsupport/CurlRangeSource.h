// A RangeSource over plain libcurl, for tests and benchmarks that assemble
// jars from a real server (nginx, FixtureServer): one GET per call with a
// Range header, the 206 answer read as a single part (Content-Range) or as
// multipart/byteranges. Range requests after the tail carry If-Range with
// the tail's validator (ETag, else Last-Modified), so that a jar replaced on
// the server meanwhile answers 200, a failure. The launcher's own source
// goes through core/net/Http.
#pragma once

#include "JarPatch.h"

#include <cstdint>
#include <string>

namespace fixture {

class CurlRangeSource : public RangeSource {
 public:
  // `multiRange` false: one request per range, as for a server that answers
  // single ranges only.
  explicit CurlRangeSource(std::string url, bool multiRange = true);

  Status fetchTail(std::uint64_t bytes, std::string& tail, std::uint64_t& totalSize) override;
  Status fetch(const std::vector<ByteRange>& ranges, RangeSink& sink) override;

  int requests() const { return requests_; }
  // Body bytes received, multipart framing included.
  std::uint64_t receivedBytes() const { return received_; }

 private:
  Status get(const std::vector<ByteRange>& ranges, const std::string& rangeValue, RangeSink* sink,
             std::string* body, std::uint64_t* totalSize);

  std::string url_;
  bool multiRange_;
  std::string validator_;  // of the last tail
  int requests_ = 0;
  std::uint64_t received_ = 0;
};

}  // namespace fixture
