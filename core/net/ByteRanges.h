// HTTP range requests, the parts that do not depend on the transfer: the
// value of a "Range: bytes=..." header for a list of byte ranges, the
// "Content-Range" of a 206 answer, and a streaming reader of a
// "multipart/byteranges" body (the answer to a request for several ranges).
//
// Server bytes are not trusted: garbage is a failure with a reason, never a
// crash, and no buffer grows beyond a few KiB whatever the body holds.
// Objects here are used by one thread at a time.
#pragma once

#include "Status.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Bytes [begin, end) of a file; end > begin.
struct ByteRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::uint64_t size() const { return end - begin; }
  bool operator==(const ByteRange& other) const { return begin == other.begin && end == other.end; }
};

// "bytes=0-99,200-299" for {[0,100), [200,300)}: HTTP's inclusive ends, in
// the order given. Empty ranges are left out.
std::string rangeHeaderValue(const std::vector<ByteRange>& ranges);

// What a Content-Range header says: "bytes FIRST-LAST/TOTAL" or
// "bytes FIRST-LAST/*" (total unknown). nullopt for anything else, and for
// LAST < FIRST or LAST >= TOTAL.
struct ContentRange {
  ByteRange range;
  std::optional<std::uint64_t> total;
};
std::optional<ContentRange> parseContentRange(std::string_view value);

// The boundary of a "multipart/byteranges; boundary=..." Content-Type
// (quoted or not, parameters in any order, names in any case); nullopt when
// the type is another one or has no usable boundary.
std::optional<std::string> multipartBoundary(std::string_view contentType);

// Reads a multipart/byteranges body as it arrives, in pieces of any size,
// and hands each part's bytes on with their offset in the file. A part must
// carry a Content-Range; its length decides where its body ends (the body
// is not searched for the boundary, so parts may hold any bytes).
class MultipartByteRangesReader {
 public:
  // Receives bytes [offset, offset + size) of the file; a failure stops the
  // reading and is what feed() returns.
  using Sink = std::function<Status(std::uint64_t offset, const char* data, std::size_t size)>;

  MultipartByteRangesReader(std::string boundary, Sink sink);

  // The next bytes of the body. A failure (malformed body, or the sink's)
  // is final: later calls return it again.
  Status feed(const char* data, std::size_t size);
  // Call at the body's end: a failure unless the closing delimiter came.
  Status finish();

 private:
  enum class State { Preamble, AfterBoundary, Headers, Body, Delimiter, Epilogue, Failed };
  Status fail(const std::string& reason);
  Status parseHeaders();

  std::string delimiter_;  // "--" + boundary
  Sink sink_;
  State state_ = State::Preamble;
  std::string pending_;    // bytes of the non-body states not yet consumed
  std::uint64_t partOffset_ = 0, partLeft_ = 0;
  Status failure_;
};
