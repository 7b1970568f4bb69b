/*
 * Builds a new jar from the old one plus the few byte ranges that differ. patchJar() drives it: it
 * fetches the new jar's tail, parses the central directory in it, has planJarPatch() compare the
 * entries with the old jar, and gives up if too much would be fetched. The plan is a list of
 * pieces in new-jar order, each taken from the old jar, the server or the held tail. assembleJar()
 * then writes the pieces at their offsets, fetched ones first. The two sides meet only in
 * RangeSource and RangeSink, so a local file can play the server.
 */
#include "JarPatch.h"

#include "Platform.h"
#include "Posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <string_view>
#include <tuple>

namespace {

// The fixed part of a zip local header; the name and the extra field follow it. The plan uses it
// as the least a header can take.
constexpr std::uint64_t kLocalHeaderSize = 30;
constexpr std::size_t kCopyBuffer = 256 * 1024;

// The extra field without its zip64 block (id 1), which holds offsets and so
// differs between two jars holding the same entry. Malformed fields are
// compared as they are.
std::string withoutZip64(const std::string& extra) {
  // Walks the blocks, each a 2-byte id and a 2-byte length, low byte first, then the data. A block
  // with length bytes 08 00 takes 4 + 8 = 12 bytes. A length that runs past the end, or 1 to 3
  // bytes left over, gives back the field unchanged.
  std::string kept;
  std::size_t at = 0;
  while (at + 4 <= extra.size()) {
    const auto* b = reinterpret_cast<const unsigned char*>(extra.data() + at);
    const std::size_t size = b[2] | (b[3] << 8);
    if (at + 4 + size > extra.size()) return extra;
    if ((b[0] | (b[1] << 8)) != 1) kept.append(extra, at, 4 + size);
    at += 4 + size;
  }
  return at == extra.size() ? kept : extra;
}

// What stands for an entry's data when two jars are compared. Entries with equal keys are treated
// as holding the same compressed bytes, so method and compressed size count as well as the CRC:
// the same file compressed differently must not be copied. The name is left out, which lets a
// renamed entry match.
struct ContentKey {
  std::uint32_t crc;
  std::uint16_t method;
  std::uint64_t compressedSize, uncompressedSize;
  auto tied() const { return std::tie(crc, method, compressedSize, uncompressedSize); }
  bool operator==(const ContentKey& o) const { return tied() == o.tied(); }
  bool operator<(const ContentKey& o) const { return tied() < o.tied(); }
};
ContentKey keyOf(const ZipEntry& e) { return {e.crc32, e.method, e.compressedSize, e.uncompressedSize}; }

// The old jar's entries, each checked against its own local header the
// first time the plan wants its bytes.
class OldJar {
 public:
  Status open(const std::string& path) {
    if (Status status = readZipDirectory(path, directory_); !status.ok()) return status;
    fd_ = posix::openFile(path, O_RDONLY);
    if (!fd_) return posix::failure(errno, "opening " + path);
    checked_.assign(directory_.entries.size(), Unchecked);
    verified_.resize(directory_.entries.size());
    // Sorted index vectors, not hash maps: 4 bytes an entry.
    const auto& entries = directory_.entries;
    byName_.resize(entries.size());
    std::iota(byName_.begin(), byName_.end(), 0u);
    // Copied while byName_ still holds 0, 1, 2..., so both vectors start out with every index
    // once.
    byContent_ = byName_;
    // Stable, so that of several entries with one name the first in the directory stays first;
    // lower_bound in named() then lands on it.
    std::stable_sort(byName_.begin(), byName_.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return entries[a].name < entries[b].name; });
    std::sort(byContent_.begin(), byContent_.end(),
              [&](std::uint32_t a, std::uint32_t b) { return keyOf(entries[a]) < keyOf(entries[b]); });
    named_.assign(entries.size(), false);
    return Status::Ok();
  }
  const ZipDirectory& directory() const { return directory_; }
  // The first entry of that name, noted as named in the new jar.
  const ZipEntry* named(const std::string& name) {
    const auto& entries = directory_.entries;
    const auto found = std::lower_bound(byName_.begin(), byName_.end(), name,
                                        [&](std::uint32_t index, const std::string& n) { return entries[index].name < n; });
    if (found == byName_.end() || entries[*found].name != name) return nullptr;
    // The mark is what unnamed() counts by, so the plan has to call this for each entry of the new
    // jar, also when no bytes are reused.
    named_[*found] = true;
    return &entries[*found];
  }
  const ZipEntry* withContent(const ContentKey& key) const {
    // Among entries with equal keys it does not matter which one is found, as their data counts as
    // the same.
    const auto& entries = directory_.entries;
    const auto found = std::lower_bound(byContent_.begin(), byContent_.end(), key,
                                        [&](std::uint32_t index, const ContentKey& k) { return keyOf(entries[index]) < k; });
    return found == byContent_.end() || !(keyOf(entries[*found]) == key) ? nullptr : &entries[*found];
  }
  // Names of the old jar that no named() call asked for.
  std::size_t unnamed() const {
    // Counts names, not entries. With entries a, a, b and only "a" asked for, the second a is
    // skipped as a repeat and b is counted, which gives 1.
    std::size_t count = 0;
    for (std::size_t k = 0; k < byName_.size(); ++k) {
      const bool firstOfName = k == 0 || directory_.entries[byName_[k - 1]].name != directory_.entries[byName_[k]].name;
      if (firstOfName && !named_[byName_[k]]) ++count;
    }
    return count;
  }
  // Where the entry's compressed data starts and where it ends in the old
  // jar, and whether its local header holds nothing beyond what the central
  // directory shows (the same extra field apart from zip64 sizes); false
  // when the local header does not check out.
  struct Extent {
    std::uint64_t dataOffset = 0, end = 0;
    bool headerMirrorsCentral = false;
  };
  bool extent(const ZipEntry& entry, Extent& extent) {
    // The index comes from the entry's address, so `entry` must be an element of
    // directory_.entries, as the pointers from named() and withContent() are. A copy would give a
    // meaningless index.
    const std::size_t index = static_cast<std::size_t>(&entry - directory_.entries.data());
    if (checked_[index] == Unchecked) {
      LocalEntry local;
      // The fields that both headers hold must agree, otherwise the entry is marked Bad and its
      // bytes are not reused. The result is kept, so an entry wanted twice is read once.
      const bool good = readLocalEntry(fd_.get(), entry, local).ok() && local.versionNeeded == entry.versionNeeded &&
                        local.flags == entry.flags && local.modTime == entry.modTime && local.modDate == entry.modDate;
      checked_[index] = good ? Good : Bad;
      if (good) verified_[index] = {local.dataOffset, local.end, withoutZip64(local.extra) == withoutZip64(entry.extra)};
    }
    extent = verified_[index];
    return checked_[index] == Good;
  }

 private:
  enum Check : unsigned char { Unchecked, Good, Bad };
  ZipDirectory directory_;
  posix::UniqueFd fd_;
  std::vector<Check> checked_;
  std::vector<Extent> verified_;
  std::vector<std::uint32_t> byName_;     // entry indices by name, equal names in directory order
  std::vector<std::uint32_t> byContent_;  // entry indices by content key
  std::vector<bool> named_;
};

// Collects the plan's pieces in new-jar order: bytes at or after the tail's
// start always come from the tail, and neighbours of one source join.
class PieceList {
 public:
  explicit PieceList(std::uint64_t tailOffset) : tailOffset_(tailOffset) {}
  void add(PatchPiece::Source source, std::uint64_t newOffset, std::uint64_t length, std::uint64_t oldOffset = 0) {
    if (length == 0) return;
    // A piece across the tail's start is split there. With the tail at 1000, 300 bytes for offset
    // 900 from old offset 50 become 100 bytes at 900 from old offset 50, and 200 bytes at 1000
    // that the next line turns into a Tail piece. Each half fails this test, so the calls go one
    // level deep.
    if (newOffset < tailOffset_ && newOffset + length > tailOffset_) {
      const std::uint64_t before = tailOffset_ - newOffset;
      add(source, newOffset, before, oldOffset);
      add(source, tailOffset_, length - before, oldOffset + before);
      return;
    }
    if (newOffset >= tailOffset_) source = PatchPiece::Source::Tail;
    if (!pieces_.empty()) {
      // Neighbours in the new jar join. For old-jar pieces the old offsets must follow on too,
      // since one copy reads one unbroken stretch; a run of unchanged entries in the same order
      // thus becomes a single copy.
      PatchPiece& last = pieces_.back();
      if (last.source == source && last.newOffset + last.length == newOffset &&
          (source != PatchPiece::Source::OldJar || last.oldOffset + last.length == oldOffset)) {
        last.length += length;
        return;
      }
    }
    pieces_.push_back({source, newOffset, length, source == PatchPiece::Source::OldJar ? oldOffset : 0});
  }
  std::vector<PatchPiece> take() { return std::move(pieces_); }

 private:
  std::uint64_t tailOffset_;
  std::vector<PatchPiece> pieces_;
};

// Fetches bytes that are cheaper fetched than copied: old-jar pieces of at
// most kRangeMergeGap between two fetches become part of one range.
std::vector<PatchPiece> mergeCloseFetches(const std::vector<PatchPiece>& pieces) {
  std::vector<PatchPiece> merged;
  std::size_t lastFetch = SIZE_MAX;  // index in `merged`
  for (const PatchPiece& piece : pieces) {
    if (piece.source == PatchPiece::Source::Fetch && lastFetch != SIZE_MAX) {
      PatchPiece& previous = merged[lastFetch];
      // Everything between the two fetches, which is what merging would fetch in addition. For
      // fetches of 100-129 and 150-199 the gap is 20; if that is within kRangeMergeGap, the first
      // grows to 150 + 50 - 100 = 100 bytes.
      const std::uint64_t gap = piece.newOffset - (previous.newOffset + previous.length);
      const bool onlyCopies = std::all_of(merged.begin() + lastFetch + 1, merged.end(), [](const PatchPiece& p) {
        return p.source == PatchPiece::Source::OldJar;
      });
      if (gap <= kRangeMergeGap && onlyCopies) {
        previous.length = piece.newOffset + piece.length - previous.newOffset;
        // Drops the copies that the longer fetch now covers. lastFetch stays valid, so a third
        // fetch close behind can join as well.
        merged.resize(lastFetch + 1);
        continue;
      }
    }
    merged.push_back(piece);
    if (piece.source == PatchPiece::Source::Fetch) lastFetch = merged.size() - 1;
  }
  return merged;
}

}  // namespace

std::uint64_t PatchPlan::fetchBytes() const {
  std::uint64_t total = 0;
  for (const ByteRange& range : fetches) total += range.size();
  return total;
}

std::vector<std::vector<ByteRange>> PatchPlan::requests() const {
  std::vector<std::vector<ByteRange>> batches;
  for (std::size_t i = 0; i < fetches.size(); i += kMaxRangesPerRequest) {
    batches.emplace_back(fetches.begin() + i, fetches.begin() + std::min(fetches.size(), i + kMaxRangesPerRequest));
  }
  return batches;
}

// Decides for every byte of the new jar where it comes from, without fetching anything. The new
// jar is known only by its central directory here, so its local headers are inferred or fetched,
// not read. An old jar that cannot be read is a failure, not an empty jar.
Status planJarPatch(const std::string& oldJarPath, const ZipDirectory& newJar, std::uint64_t tailOffset,
                    PatchPlan& plan) {
  plan = PatchPlan();
  // The central directory has to lie within the held tail, since no piece would fetch it. The
  // second test keeps the subtraction for the last Tail piece from wrapping around.
  if (tailOffset > newJar.centralDirectoryOffset || newJar.archiveSize < newJar.centralDirectoryOffset) {
    return Status::Failure("the held tail does not cover the new jar's central directory");
  }
  OldJar old;
  if (Status status = old.open(oldJarPath); !status.ok()) return Status::Failure("the old jar cannot be read: " + status.reason());
  plan.newSize = newJar.archiveSize;
  plan.tailOffset = tailOffset;

  // The central directory may list entries in another order than their data. The pieces must come
  // in file order, for `covered` to advance and for neighbours to join.
  std::vector<std::uint32_t> order(newJar.entries.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return newJar.entries[a].localHeaderOffset < newJar.entries[b].localHeaderOffset;
  });

  PieceList pieces(tailOffset);
  using Source = PatchPiece::Source;
  std::uint64_t covered = 0;  // the new jar's bytes [0, covered) have a piece
  for (const std::uint32_t index : order) {
    const ZipEntry& entry = newJar.entries[index];
    // Usually nothing: add() ignores a length of 0, so entries that follow each other directly
    // leave no piece.
    pieces.add(Source::Fetch, covered, entry.localHeaderOffset - covered);  // anything before an entry
    const std::uint64_t span = entry.spanEnd - entry.localHeaderOffset;
    covered = entry.spanEnd;

    const ZipEntry* sameName = old.named(entry.name);
    // The three counts go by name alone. A renamed entry counts as added, even when its data is
    // then found in the old jar and copied.
    const bool sameContent = sameName && keyOf(*sameName) == keyOf(entry);
    if (!sameName) ++plan.added;
    else if (sameContent) ++plan.unchanged;
    else ++plan.changed;

    // An entry whose own name does not match in content may still be found under another name. If
    // there is no source, or its local header does not check out, the whole span is fetched at the
    // end of the loop.
    const ZipEntry* source = sameContent ? sameName : old.withContent(keyOf(entry));
    OldJar::Extent extent;
    if (source && old.extent(*source, extent)) {
      const std::uint64_t dataOffset = extent.dataOffset, oldEnd = extent.end;
      // The whole entry when its local header must be the same...
      if (sameContent && extent.headerMirrorsCentral && source->versionNeeded == entry.versionNeeded &&
          source->flags == entry.flags && source->modTime == entry.modTime && source->modDate == entry.modDate &&
          oldEnd - source->localHeaderOffset == span && withoutZip64(source->extra) == withoutZip64(entry.extra)) {
        // Header, data and descriptor in one copy. The old local header is known to mirror its
        // central entry, and that entry agrees with the new one, so the header can be reused
        // unseen.
        pieces.add(Source::OldJar, entry.localHeaderOffset, span, source->localHeaderOffset);
        continue;
      }
      // ...else its data and descriptor, under a header fetched anew.
      const std::uint64_t dataAndDescriptor = oldEnd - dataOffset;
      // Both must have a data descriptor or both none, or the copied bytes would end in the wrong
      // place. What is left of the span must hold at least the fixed header and the name.
      if (source->hasDataDescriptor() == entry.hasDataDescriptor() && span >= dataAndDescriptor &&
          span - dataAndDescriptor >= kLocalHeaderSize + entry.name.size()) {
        // The header is whatever precedes the data. With a span of 1000 and 916 bytes of data and
        // descriptor it is 84 bytes: those are fetched, and the 916 are copied to 84 bytes after
        // the entry's start.
        const std::uint64_t header = span - dataAndDescriptor;
        pieces.add(Source::Fetch, entry.localHeaderOffset, header);
        pieces.add(Source::OldJar, entry.localHeaderOffset + header, dataAndDescriptor, dataOffset);
        continue;
      }
    }
    pieces.add(Source::Fetch, entry.localHeaderOffset, span);
  }
  // Bytes between the last entry and the central directory belong to no entry but are part of the
  // file, so they are fetched too.
  pieces.add(Source::Fetch, covered, newJar.centralDirectoryOffset - covered);
  pieces.add(Source::Tail, newJar.centralDirectoryOffset, newJar.archiveSize - newJar.centralDirectoryOffset);

  plan.removed = old.unnamed();

  plan.pieces = mergeCloseFetches(pieces.take());
  // Taken from the merged pieces, so the ranges come in ascending order, which AssemblySink's
  // search relies on.
  for (const PatchPiece& piece : plan.pieces) {
    if (piece.source == Source::Fetch) plan.fetches.push_back({piece.newOffset, piece.newOffset + piece.length});
  }
  return Status::Ok();
}

namespace {

// Writes fetched bytes into the output where they belong, and keeps track
// of how much of each requested range arrived.
class AssemblySink : public RangeSink {
 public:
  AssemblySink(int fd, const std::string& outputPath, const std::vector<ByteRange>& ranges)
      : fd_(fd), outputPath_(outputPath), ranges_(ranges) {
    // next_[r] is the offset at which range r goes on. It starts at the range's begin and reaches
    // its end when the range is complete.
    for (const ByteRange& range : ranges_) next_.push_back(range.begin);
  }

  Status write(std::uint64_t offset, const char* data, std::size_t size) override {
    // A chunk may reach over several ranges, as when a server joins them. With ranges 100-199 and
    // 300-399, 200 bytes at offset 150 write 150-199 to the first and 300-349 to the second; the
    // 100 bytes between them are dropped, as other pieces fill that place.
    const std::uint64_t end = offset + size;
    // The first range that ends after `offset`.
    auto at = std::upper_bound(ranges_.begin(), ranges_.end(), offset,
                               [](std::uint64_t value, const ByteRange& range) { return value < range.end; });
    for (; at != ranges_.end() && at->begin < end; ++at) {
      const std::size_t r = static_cast<std::size_t>(at - ranges_.begin());
      const std::uint64_t from = std::max(offset, at->begin), to = std::min(end, at->end);
      // Each range must arrive without a gap or a repeat. This is what lets complete() judge by
      // one offset per range.
      if (from != next_[r]) {
        return Status::Failure("the server sent the bytes of range " + std::to_string(at->begin) + "-" +
                               std::to_string(at->end - 1) + " out of order");
      }
      if (!posix::writeAllAt(fd_, from, data + (from - offset), static_cast<std::size_t>(to - from))) {
        return posix::failure(errno, "writing " + outputPath_);
      }
      next_[r] = to;
    }
    return Status::Ok();
  }

  // The first range the server left short, if any.
  Status complete() const {
    for (std::size_t r = 0; r < ranges_.size(); ++r) {
      if (next_[r] != ranges_[r].end) {
        return Status::Failure("the server sent " + std::to_string(next_[r] - ranges_[r].begin) + " of the " +
                               std::to_string(ranges_[r].size()) + " bytes of range " +
                               std::to_string(ranges_[r].begin) + "-" + std::to_string(ranges_[r].end - 1));
      }
    }
    return Status::Ok();
  }

 private:
  int fd_;
  const std::string& outputPath_;
  const std::vector<ByteRange>& ranges_;
  std::vector<std::uint64_t> next_;
};

// Copies old-jar bytes into the output: in the kernel when it can, else
// through a fixed buffer.
Status copyRange(int from, std::uint64_t fromOffset, int to, std::uint64_t toOffset, std::uint64_t length,
                 const std::string& oldJarPath, const std::string& outputPath, std::vector<char>& buffer) {
  // Each round moves what it can and advances both offsets, so a short copy or read simply leads
  // to another round.
  while (length > 0) {
    const ssize_t moved =
        platform::CopyFileRange(from, fromOffset, to, toOffset, static_cast<std::size_t>(length));
    if (moved > 0) {
      fromOffset += static_cast<std::uint64_t>(moved);
      toOffset += static_cast<std::uint64_t>(moved);
      length -= static_cast<std::uint64_t>(moved);
      continue;
    }
    if (moved == 0) return Status::Failure(oldJarPath + " shrank while the new jar was being assembled");
    if (errno == EINTR) continue;
    // These errors mean that the system cannot copy between these two files, and the buffer takes
    // over for one chunk. Any other error ends the copy.
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EPERM) {
      return posix::failure(errno, "copying from " + oldJarPath + " to " + outputPath);
    }
    // No copy inside the system here: read and write.
    if (buffer.empty()) buffer.resize(kCopyBuffer);
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    const ssize_t got = posix::readFullyAt(from, fromOffset, buffer.data(), chunk);
    if (got < 0) return posix::failure(errno, "reading " + oldJarPath);
    if (got == 0) return Status::Failure(oldJarPath + " shrank while the new jar was being assembled");
    if (!posix::writeAllAt(to, toOffset, buffer.data(), static_cast<std::size_t>(got))) {
      return posix::failure(errno, "writing " + outputPath);
    }
    fromOffset += static_cast<std::uint64_t>(got);
    toOffset += static_cast<std::uint64_t>(got);
    length -= static_cast<std::uint64_t>(got);
  }
  return Status::Ok();
}

Status assembleInto(int out, const PatchPlan& plan, const std::string& oldJarPath, const std::string& tail,
                    RangeSource& source, const std::string& outputPath) {
  // The Tail pieces index into `tail` by offset, so a tail of another length would be read past
  // its end or leave bytes out.
  if (tail.size() != plan.newSize - plan.tailOffset) return Status::Failure("the held tail is not the plan's");
  // The file gets its full size first; after that every write goes to its own offset, in whatever
  // order the sources deliver.
  if (!posix::resize(out, plan.newSize)) return posix::failure(errno, "sizing " + outputPath);
  source.willFetch(plan.fetchBytes());
  if (!plan.fetches.empty()) {
    AssemblySink sink(out, outputPath, plan.fetches);
    // The fetch comes before the copies, so a failed download ends the work before any old-jar
    // bytes are copied. A source may return Ok with a range cut short, which is why complete() is
    // asked as well.
    if (Status status = source.fetch(plan.fetches, sink); !status.ok()) return status;
    if (Status status = sink.complete(); !status.ok()) return status;
  }
  posix::UniqueFd old = posix::openFile(oldJarPath, O_RDONLY);
  if (!old) return posix::failure(errno, "opening " + oldJarPath);
  std::vector<char> buffer;
  for (const PatchPiece& piece : plan.pieces) {
    if (piece.source == PatchPiece::Source::OldJar) {
      if (Status status = copyRange(old.get(), piece.oldOffset, out, piece.newOffset, piece.length, oldJarPath,
                                    outputPath, buffer);
          !status.ok()) {
        return status;
      }
    } else if (piece.source == PatchPiece::Source::Tail) {
      // The tail's first byte belongs at plan.tailOffset: with 9000 there, a piece at 9500 starts
      // 500 bytes into `tail`. Fetch pieces need nothing here, as the sink has written them.
      if (!posix::writeAllAt(out, piece.newOffset, tail.data() + (piece.newOffset - plan.tailOffset),
                   static_cast<std::size_t>(piece.length))) {
        return posix::failure(errno, "writing " + outputPath);
      }
    }
  }
  return Status::Ok();
}

}  // namespace

Status assembleJar(const PatchPlan& plan, const std::string& oldJarPath, const std::string& tail, RangeSource& source,
                   const std::string& outputPath) {
  // O_TRUNC empties an existing file at once, so outputPath must not be the old jar, which is read
  // only later.
  posix::UniqueFd out = posix::openFile(outputPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!out) return posix::failure(errno, "creating " + outputPath);
  Status status = assembleInto(out.get(), plan, oldJarPath, tail, source, outputPath);
  // Closing can report a write error that came late, so it counts as part of the work. On any
  // failure the half-made file is removed, and a file at outputPath means a finished assembly.
  if (status.ok() && !out.close()) status = posix::failure(errno, "writing " + outputPath);
  if (!status.ok()) {
    out.reset();
    (void)posix::removeFile(outputPath);
  }
  return status;
}

Status patchJar(const std::string& oldJarPath, RangeSource& source, const std::string& outputPath, PatchReport* report) {
  PatchReport local;
  // The caller's report is filled in along the way, so after a failure it still shows what had
  // been fetched and planned.
  PatchReport& r = report ? *report : local;
  r = PatchReport();
  std::string tail;
  std::uint64_t size = 0;
  ZipDirectory directory;
  std::uint64_t want = kZipTailProbeBytes;
  ZipTailParse parse;
  for (;;) {
    if (Status status = source.fetchTail(want, tail, size); !status.ok()) return status;
    ++r.tailRequests;
    r.tailBytes += tail.size();
    // The tail's place in the jar is worked out from its length, so it must be exactly what was
    // asked for, or the whole jar when that is smaller.
    if (tail.size() != std::min(want, size)) return Status::Failure("the server sent a tail of another length");
    parse = parseZipTail(tail, size, directory);
    // One more, longer tail at most: a directory larger than the first tail.
    if (parse.status.ok() || r.tailRequests > 1 || parse.tailBytesNeeded <= tail.size() ||
        parse.tailBytesNeeded > size) {
      break;
    }
    // The second tail replaces the first and is not added to it. If the first held 1000 bytes and
    // the parser needs 5000, the next request asks for all 5000, and tailBytes ends at 6000.
    want = parse.tailBytesNeeded;
  }
  if (!parse.status.ok()) return Status::Failure("the new jar cannot be read: " + parse.status.reason());
  if (Status status = planJarPatch(oldJarPath, directory, size - tail.size(), r.plan); !status.ok()) return status;
  // Tested before assembleJar(), so a patch that is not worth it creates no output and requests no
  // ranges.
  if (static_cast<double>(r.fetchedBytes()) > kMaxPatchShare * static_cast<double>(size)) {
    return Status::Failure("a patch would fetch " + std::to_string(r.fetchedBytes()) + " of the new jar's " +
                           std::to_string(size) + " bytes");
  }
  return assembleJar(r.plan, oldJarPath, tail, source, outputPath);
}

Status FileRangeSource::fetchTail(std::uint64_t bytes, std::string& tail, std::uint64_t& totalSize) {
  posix::UniqueFd fd;
  if (Status opened = posix::openRegularFile(path_, fd, &totalSize); !opened) return opened;
  // A request for more than the file holds gives the whole file, as a server does for a suffix
  // range.
  tail.assign(static_cast<std::size_t>(std::min(bytes, totalSize)), '\0');
  const ssize_t got = posix::readFullyAt(fd.get(), totalSize - tail.size(), tail.data(), tail.size());
  // A read that stops short leaves no errno of its own, so it is reported as EIO.
  if (got != static_cast<ssize_t>(tail.size())) return posix::failure(got < 0 ? errno : EIO, "reading " + path_);
  return Status::Ok();
}

Status FileRangeSource::fetch(const std::vector<ByteRange>& ranges, RangeSink& sink) {
  posix::UniqueFd fd;
  if (Status opened = posix::openRegularFile(path_, fd); !opened) return opened;
  std::vector<char> buffer(kCopyBuffer);
  for (const ByteRange& range : ranges) {
    // Sends each range in chunks of at most kCopyBuffer and moves on by what was read. The end of
    // the file inside a range is an error, as the plan counts on every byte.
    for (std::uint64_t at = range.begin; at < range.end;) {
      const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(range.end - at, buffer.size()));
      const ssize_t got = posix::readFullyAt(fd.get(), at, buffer.data(), chunk);
      if (got <= 0) return posix::failure(got < 0 ? errno : EIO, "reading " + path_);
      if (Status status = sink.write(at, buffer.data(), static_cast<std::size_t>(got)); !status.ok()) return status;
      at += static_cast<std::uint64_t>(got);
    }
  }
  return Status::Ok();
}
