// Byte ranges of a file that lies elsewhere (a client jar or a runtime
// archive on the update server), fetched for whoever assembles something
// from them: a client patch (JarPatch.h) and a runtime repair
// (RuntimePatchApply.h). HttpRangeSource.h fetches them over HTTP.
#pragma once

#include "ByteRanges.h"
#include "Status.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Ranges per request: keeps the Range header under 4 KiB (nginx takes 8 KiB
// header lines by default).
constexpr std::size_t kMaxRangesPerRequest = 150;

// Receives fetched bytes.
class RangeSink {
 public:
  virtual ~RangeSink() = default;
  // Bytes [offset, offset + size) of the file. Bytes of one range come in
  // order, ranges in any order and interleaved with each other (their
  // requests are in flight together); bytes outside the requested ranges
  // (a server or source that coalesced them) are to be skipped. A failure
  // means: stop every transfer and return that failure.
  virtual Status write(std::uint64_t offset, const char* data, std::size_t size) = 0;
};

// Where the bytes come from. Called from one thread at a time.
class RangeSource {
 public:
  virtual ~RangeSource() = default;
  // The file's last min(bytes, its size) bytes, and its size (a request
  // "Range: bytes=-N": the Content-Range of the 206 gives the size). A
  // server that answers 200 (no range support) is a failure: the caller
  // fetches the whole file instead.
  virtual Status fetchTail(std::uint64_t bytes, std::string& tail, std::uint64_t& totalSize) = 0;
  // Fetches `ranges` (sorted, disjoint, non-empty, any number of them) and
  // hands every byte of them to `sink`; how many requests that takes, and
  // whether ranges close to each other go as one, is the source's choice.
  // Any answer that is not a 206 is a failure.
  virtual Status fetch(const std::vector<ByteRange>& ranges, RangeSink& sink) = 0;
  // Called before the first fetch() with the bytes the ranges hold: the
  // total for a progress display (add the tail).
  virtual void willFetch(std::uint64_t rangeBytes) { (void)rangeBytes; }
};
