// Client updates that fetch only what changed: the new jar is assembled,
// byte for byte, from the compressed bytes of the old jar's unchanged
// entries, the new jar's tail (its central directory and end records, which
// the update fetches first) and byte ranges fetched from the server.
//
//   1. fetch the new jar's tail, read its directory     (ZipDirectory.h)
//   2. planJarPatch: compare with the old jar, decide for every byte of the
//      new jar where it comes from
//   3. assembleJar: write the new jar into a temporary file
//   4. the caller checks the whole file's CRC-32 against the manifest; on a
//      mismatch (or any failure here) it falls back to the full download.
// patchJar() does 1 to 3 through a RangeSource, the one place that talks
// to the server.
//
// When an old entry's bytes are copied. A new entry is "the same" as an old
// one when name, CRC-32, both sizes and method agree. Its local header is
// not in the tail, so the plan cannot read it, and a local header may hold
// more than the central directory shows (Info-ZIP's zip writes the access
// time into the local extra field only, so two builds of the same files
// differ there). The plan therefore copies an old entry whole (local header,
// data, data descriptor) only when
//   - the old entry's local extra field is its central one (apart from the
//     zip64 field, where offsets and sizes live): the tool that wrote it
//     puts nothing in a local header that the central directory hides;
//   - everything the local header mirrors from the central directory agrees
//     between the two jars: version needed, flags, DOS time and date, the
//     central extra field (apart from zip64);
//   - the new entry's span (up to the next local header) is exactly as long
//     as the old entry's verified extent.
// Otherwise, when the compressed data is the same (by name, or a rename:
// the same CRC-32, sizes and method under another name), the new local
// header is fetched and the data and descriptor copied: the header's length
// is the span less the old data and descriptor, and must leave room for 30
// bytes + the name. Anything else is fetched whole. An old entry is a copy
// source only after its own local header was read and checked against the
// old central directory (readLocalEntry), so a damaged old jar gives
// nothing. A guess that is still wrong (a local header that differs in
// bytes of the same length the central directory does not show, a gap
// between entries) is caught by the caller's whole-file check.
//
// Memory stays flat: the plan holds one small record per entry of either
// jar (a few MB for 100,000 entries), and bytes move in fixed buffers
// between files and the network, never whole jars.
#pragma once

#include "ByteRanges.h"
#include "RangeSource.h"
#include "Status.h"
#include "ZipDirectory.h"

#include <cstdint>
#include <string>
#include <vector>

// Ranges closer than this are planned as one: a few KiB more beat one more
// range (its part headers). The source may merge more where its requests
// cost more (HttpRangeSource with a server that takes one range per
// request). Not more: jars whose every local header is
// fetched (see above) have a short range before every entry, and merging
// those across entries of a few KiB would fetch the whole jar.
constexpr std::uint64_t kRangeMergeGap = 4 * 1024;
// patchJar() gives up (the caller downloads the whole jar in one request)
// when the patch would fetch more than this share of the new jar.
constexpr double kMaxPatchShare = 0.9;

struct PatchPiece {
  enum class Source { OldJar, Tail, Fetch };
  Source source;
  std::uint64_t newOffset = 0;  // where in the new jar
  std::uint64_t length = 0;
  std::uint64_t oldOffset = 0;  // OldJar: where in the old jar
};

struct PatchPlan {
  std::uint64_t newSize = 0;
  std::uint64_t tailOffset = 0;      // the held tail is [tailOffset, newSize)
  std::vector<PatchPiece> pieces;    // in new-jar order, covering it exactly
  std::vector<ByteRange> fetches;    // the Fetch pieces' ranges, merged, sorted
  // Entries by name: same content, other content, only in the new jar, only
  // in the old one.
  std::size_t unchanged = 0, changed = 0, added = 0, removed = 0;

  std::uint64_t fetchBytes() const;
  // The fetches in requests of at most kMaxRangesPerRequest ranges.
  std::vector<std::vector<ByteRange>> requests() const;
};

// Plans the new jar (described by `newJar`, whose last newJar.archiveSize -
// tailOffset bytes the caller holds) from the old jar at `oldJarPath`.
// Fails when the old jar cannot be read or is not a zip: then nothing can
// be copied, and a full download is the better plan.
Status planJarPatch(const std::string& oldJarPath, const ZipDirectory& newJar, std::uint64_t tailOffset,
                    PatchPlan& plan);

// Writes the new jar at `outputPath` (created or truncated, mode 0644):
// fetches the plan's ranges from `source` (first, so that a server without
// range support fails early), then copies the old jar's pieces and the
// tail's. The file is not synced: the caller checks it and, like after a
// download, syncs it before renaming it into place. Fails when a fetch fails, the server leaves a range
// short, or a file cannot be read or written; the partial output is then
// removed. The result is only as right as the plan: the caller checks it.
Status assembleJar(const PatchPlan& plan, const std::string& oldJarPath, const std::string& tail,
                   RangeSource& source, const std::string& outputPath);

// What patchJar() did, for the progress dialog's log line and the
// publisher's tool.
struct PatchReport {
  PatchPlan plan;
  std::uint64_t tailBytes = 0;   // the tail that was fetched
  int tailRequests = 0;          // 1, or 2 when the first tail was too short
  std::uint64_t fetchedBytes() const { return tailBytes + plan.fetchBytes(); }
  std::size_t requests() const { return tailRequests + plan.requests().size(); }
  std::size_t singleRangeRequests() const { return tailRequests + plan.fetches.size(); }
};

// The whole update: fetches the tail (kZipTailProbeBytes, then more when the
// central directory is longer), plans against `oldJarPath` and assembles
// the new jar at `outputPath`. Fails, before fetching ranges, when the plan
// would fetch more than kMaxPatchShare of the new jar. On failure nothing is
// left at outputPath and the caller downloads the whole jar; `report` then
// holds what was learnt (the plan, when there was one).
Status patchJar(const std::string& oldJarPath, RangeSource& source, const std::string& outputPath,
                PatchReport* report = nullptr);

// A RangeSource that reads a local copy of the new jar: for the publisher's
// tool, which shows what a patch costs, and for checks without a server.
class FileRangeSource : public RangeSource {
 public:
  explicit FileRangeSource(std::string path) : path_(std::move(path)) {}
  Status fetchTail(std::uint64_t bytes, std::string& tail, std::uint64_t& totalSize) override;
  Status fetch(const std::vector<ByteRange>& ranges, RangeSink& sink) override;

 private:
  std::string path_;
};
