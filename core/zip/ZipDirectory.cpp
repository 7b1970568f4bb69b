/*
 * Finds and checks the central directory of a zip archive from the bytes at the file's end, then
 * checks single entries against their local headers. readZipDirectory reads a tail of the file and
 * gives it to parseZipTail, which either fills the directory, rejects the archive, or says how
 * long a tail it needs, so that the file is read again with more. Parsing also gives each entry
 * the end of its span, the room up to the next local header or the central directory.
 * readLocalEntry relies on that span for its bounds, so its entry must come from a successful
 * parse.
 */
#include "ZipDirectory.h"

#include "Posix.h"

#include <algorithm>
#include <cerrno>
#include <numeric>

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kDescriptorSignature = 0x08074b50;
// Fixed parts only: names, extra fields and comments have their own lengths and are added where a
// record is measured.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;

// Zip numbers are little-endian: the bytes 50 4b give 0x4b50. Going through unsigned char keeps a
// byte of 0x80 or more from being sign-extended, and reading byte by byte works at any alignment.
std::uint16_t u16(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}
std::uint32_t u32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  // Each byte is widened before its shift, since a top byte of 0x80 or more shifted by 24 would
  // not fit a signed int.
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}
std::uint64_t u64(const char* p) { return u32(p) | (static_cast<std::uint64_t>(u32(p + 4)) << 32); }

ZipTailParse invalid(const std::string& reason) { return {Status::Failure(reason), 0}; }
// `bytes` is the whole tail length wanted, counted back from the archive's end, not an amount to
// add. A count of 0, as invalid() gives, means that a longer tail would not help.
ZipTailParse needMore(std::uint64_t bytes) {
  return {Status::Failure("the archive's tail is shorter than its central directory"), bytes};
}

// Applies the zip64 extended information field (id 1) of a central
// directory entry: it holds, in this order, the values whose 32-bit fields
// are all ones.
bool applyZip64Extra(ZipEntry& entry, bool usizeMax, bool csizeMax, bool offsetMax) {
  const std::string& extra = entry.extra;
  std::size_t at = 0;
  while (at + 4 <= extra.size()) {
    const std::uint16_t id = u16(&extra[at]);
    const std::uint16_t size = u16(&extra[at + 2]);
    // A field that claims more than is left ends the search. The entry then passes only if none of
    // its values needed the zip64 field.
    if (at + 4 + size > extra.size()) break;
    if (id == 1) {
      const char* field = &extra[at + 4];
      std::size_t left = size;
      // Takes the next 8 bytes of the field. Values that were not all ones take no room in it:
      // when only the offset was, the first two takes are skipped and the offset is read from the
      // field's first 8 bytes.
      auto take = [&](std::uint64_t& value) {
        if (left < 8) return false;
        value = u64(field);
        field += 8;
        left -= 8;
        return true;
      };
      return (!usizeMax || take(entry.uncompressedSize)) && (!csizeMax || take(entry.compressedSize)) &&
             (!offsetMax || take(entry.localHeaderOffset));
    }
    at += 4 + size;
  }
  return !usizeMax && !csizeMax && !offsetMax;
}

}  // namespace

// `tail` must be the last bytes of the archive. The directory is reset once an end record is found
// and filled step by step, so its contents count only when the status is ok. Names, extra fields
// and the comment are copied, so the tail may go afterwards.
ZipTailParse parseZipTail(std::string_view tail, std::uint64_t archiveSize, ZipDirectory& directory) {
  if (tail.size() > archiveSize) return invalid("the archive's tail is longer than the archive");
  const std::uint64_t tailOffset = archiveSize - tail.size();
  // Bytes [offset, offset + size) of the archive, when the tail holds them.
  auto at = [&](std::uint64_t offset, std::uint64_t size) -> const char* {
    // The size is compared with what is left after the offset, so no sum can overflow. With an
    // archive of 1000 bytes and a tail of 100, offset 950 lies 50 bytes into the tail, while
    // offset 800 gives null. Callers check that a range lies in the archive first, so that null
    // can only mean a longer tail is needed.
    if (offset < tailOffset || offset > archiveSize || size > archiveSize - offset) return nullptr;
    return tail.data() + (offset - tailOffset);
  };

  // The end record: the last signature whose comment reaches the archive's
  // end exactly. A comment can hold the signature itself, so search from
  // the end and take the first that fits.
  if (archiveSize < kEndSize) return invalid("the file is too short (not a zip archive)");
  // A comment has at most 0xFFFF bytes, so the end record starts no earlier than this: at 34443 in
  // an archive of 100000 bytes.
  const std::uint64_t lowestEnd = archiveSize >= kEndSize + 0xFFFF ? archiveSize - kEndSize - 0xFFFF : 0;
  if (tail.size() < kEndSize) return needMore(std::min<std::uint64_t>(archiveSize, kEndSize + 0xFFFF));
  std::uint64_t endOffset = archiveSize - kEndSize;
  const char* end = nullptr;
  for (;; --endOffset) {
    const char* candidate = at(endOffset, kEndSize);
    if (!candidate) {
      return needMore(std::min<std::uint64_t>(archiveSize, kEndSize + 0xFFFF));
    }
    // In an archive of 1000 bytes with a comment of 10, the record must start at 968, as 968 + 22
    // + 10 is 1000.
    if (u32(candidate) == kEndSignature && endOffset + kEndSize + u16(candidate + 20) == archiveSize) {
      end = candidate;
      break;
    }
    // Tested before the decrement, so endOffset never wraps below 0.
    if (endOffset == lowestEnd) return invalid("no end of central directory record (not a zip archive)");
  }
  directory = ZipDirectory();
  directory.archiveSize = archiveSize;
  directory.comment.assign(end + kEndSize, u16(end + 20));
  if (u16(end + 4) != 0 || u16(end + 6) != 0) return invalid("a multi-volume archive");
  std::uint64_t entryCount = u16(end + 10);
  std::uint64_t cdSize = u32(end + 12);
  std::uint64_t cdOffset = u32(end + 16);
  std::uint64_t recordsOffset = endOffset;  // where the central directory must end

  // One value at its maximum is enough to go to the zip64 record, and then the count, size and
  // offset are all taken from there.
  if (entryCount == 0xFFFF || cdSize == 0xFFFFFFFF || cdOffset == 0xFFFFFFFF || u16(end + 8) == 0xFFFF) {
    // zip64: the locator sits right before the end record.
    if (endOffset < kZip64LocatorSize) return invalid("a zip64 archive without its locator");
    const char* locator = at(endOffset - kZip64LocatorSize, kZip64LocatorSize);
    if (!locator) return needMore(archiveSize - (endOffset - kZip64LocatorSize));
    if (u32(locator) != kZip64LocatorSignature) return invalid("a zip64 archive without its locator");
    const std::uint64_t recordOffset = u64(locator + 8);
    // The first test keeps the subtraction in the second from wrapping. The record needs 56 bytes
    // before the locator: with the end record at 1000 the locator is at 980, so the zip64 record
    // may start at 924 at the latest.
    if (recordOffset > endOffset - kZip64LocatorSize || endOffset - kZip64LocatorSize - recordOffset < kZip64EndSize) {
      return invalid("the zip64 end record lies outside the archive");
    }
    const char* record = at(recordOffset, kZip64EndSize);
    if (!record) return needMore(archiveSize - recordOffset);
    if (u32(record) != kZip64EndSignature) return invalid("the zip64 end record is missing");
    if (u32(record + 16) != 0 || u32(record + 20) != 0) return invalid("a multi-volume archive");
    entryCount = u64(record + 32);
    cdSize = u64(record + 40);
    cdOffset = u64(record + 48);
    recordsOffset = recordOffset;
    directory.zip64 = true;
  }

  // Written as a subtraction because a 64-bit size and offset could overflow when added. With the
  // end records at 900 and the directory at 700, the size must be 200. An archive with bytes put
  // in front of it and its offsets left as they were fails here.
  if (cdOffset > recordsOffset || cdSize != recordsOffset - cdOffset) {
    return invalid("the central directory does not end where the end records start");
  }
  // Comes before the tail is asked for, so that a huge recorded size never makes the caller read
  // that much.
  if (cdSize > kMaxCentralDirectoryBytes) return invalid("the central directory is too large");
  // Bounds the count before memory is reserved for it: 460 bytes hold at most 10 entries.
  if (entryCount > cdSize / kCentralSize) return invalid("the central directory is too short for its entries");
  const char* cd = at(cdOffset, cdSize);
  if (!cd) return needMore(archiveSize - cdOffset);
  directory.centralDirectoryOffset = cdOffset;
  directory.centralDirectorySize = cdSize;

  directory.entries.reserve(entryCount);
  std::uint64_t pos = 0;
  for (std::uint64_t i = 0; i < entryCount; ++i) {
    if (cdSize - pos < kCentralSize) return invalid("the central directory is cut short");
    const char* record = cd + pos;
    if (u32(record) != kCentralSignature) return invalid("a central directory entry has no signature");
    const std::uint64_t nameSize = u16(record + 28), extraSize = u16(record + 30), commentSize = u16(record + 32);
    const std::uint64_t recordSize = kCentralSize + nameSize + extraSize + commentSize;
    // Keeps pos at or below cdSize, which the subtractions from cdSize depend on.
    if (cdSize - pos < recordSize) return invalid("the central directory is cut short");
    ZipEntry entry;
    entry.versionNeeded = u16(record + 6);
    entry.flags = u16(record + 8);
    entry.method = u16(record + 10);
    entry.modTime = u16(record + 12);
    entry.modDate = u16(record + 14);
    entry.crc32 = u32(record + 16);
    entry.compressedSize = u32(record + 20);
    entry.uncompressedSize = u32(record + 24);
    entry.localHeaderOffset = u32(record + 42);
    entry.name.assign(record + kCentralSize, nameSize);
    entry.extra.assign(record + kCentralSize + nameSize, extraSize);
    // The three flags are worked out from the raw 32-bit values before the call overwrites any of
    // them.
    if (!applyZip64Extra(entry, entry.uncompressedSize == 0xFFFFFFFF, entry.compressedSize == 0xFFFFFFFF,
                         entry.localHeaderOffset == 0xFFFFFFFF)) {
      return invalid("the zip64 field of " + entry.name + " is missing or short");
    }
    directory.entries.push_back(std::move(entry));
    pos += recordSize;
  }
  if (pos != cdSize) return invalid("the central directory holds more than its entries");

  // Spans: in local header order, each entry ends where the next begins.
  std::vector<std::uint32_t> order(directory.entries.size());
  // Indices are sorted rather than the entries, which keep their central directory order.
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return directory.entries[a].localHeaderOffset < directory.entries[b].localHeaderOffset;
  });
  for (std::size_t k = 0; k < order.size(); ++k) {
    ZipEntry& entry = directory.entries[order[k]];
    // With local headers at 0 and 100 and the central directory at 250, the spans end at 100 and
    // 250. Two entries sharing an offset leave the first an empty span, which is refused below.
    entry.spanEnd = k + 1 < order.size() ? directory.entries[order[k + 1]].localHeaderOffset : cdOffset;
    const std::uint64_t least = kLocalSize + entry.name.size() + entry.compressedSize;
    if (entry.localHeaderOffset > entry.spanEnd || entry.spanEnd - entry.localHeaderOffset < least) {
      return invalid("the entry " + entry.name + " overlaps the next one or the central directory");
    }
  }
  return {Status::Ok(), 0};
}

namespace {

// Reads exactly `size` bytes at `offset`; false at an error, or with errno
// 0 when the file ends first.
bool readAt(int fd, std::uint64_t offset, char* into, std::size_t size) {
  const ssize_t got = posix::readFullyAt(fd, offset, into, size);
  if (got == static_cast<ssize_t>(size)) return true;
  // A short read is no system error, so an errno left from earlier must not be taken for its
  // reason.
  if (got >= 0) errno = 0;
  return false;
}

}  // namespace

Status readZipDirectory(const std::string& path, ZipDirectory& directory) {
  posix::UniqueFd fd;
  std::uint64_t size = 0;
  if (Status opened = posix::openRegularFile(path, fd, &size); !opened) return opened;
  std::uint64_t want = std::min(size, kZipTailProbeBytes);
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string tail(want, '\0');
    if (!readAt(fd.get(), size - want, tail.data(), tail.size())) {
      return errno ? posix::failure(errno, "reading " + path) : Status::Failure(path + " shrank while being read");
    }
    const ZipTailParse parse = parseZipTail(tail, size, directory);
    if (parse.status.ok()) return Status::Ok();
    // Another read only makes sense when the parser asks for more than it had and the file has
    // that much; otherwise its reason is final.
    if (parse.tailBytesNeeded == 0 || parse.tailBytesNeeded <= want || parse.tailBytesNeeded > size) {
      return Status::Failure(path + ": " + parse.status.reason());
    }
    want = parse.tailBytesNeeded;
  }
  return Status::Failure(path + ": the central directory cannot be found");
}

Status readLocalEntry(int fd, const ZipEntry& entry, LocalEntry& local) {
  const std::string where = "the local header of " + entry.name;
  char header[kLocalSize];
  // The order matters: the signature is looked at only after the header has been read in full.
  if (entry.spanEnd - entry.localHeaderOffset < kLocalSize ||
      !readAt(fd, entry.localHeaderOffset, header, kLocalSize) || u32(header) != kLocalSignature) {
    return Status::Failure(where + " is missing");
  }
  // Clears what an earlier entry left, above all the descriptor size, which is tested below to see
  // whether a form matched.
  local = LocalEntry();
  local.versionNeeded = u16(header + 4);
  local.flags = u16(header + 6);
  local.method = u16(header + 8);
  local.modTime = u16(header + 10);
  local.modDate = u16(header + 12);
  const std::uint64_t nameSize = u16(header + 26), extraSize = u16(header + 28);
  const std::uint64_t span = entry.spanEnd - entry.localHeaderOffset;
  if (kLocalSize + nameSize + extraSize > span) return Status::Failure(where + " runs past its entry");
  std::string name(nameSize, '\0');
  local.extra.assign(extraSize, '\0');
  if (!readAt(fd, entry.localHeaderOffset + kLocalSize, name.data(), nameSize) ||
      !readAt(fd, entry.localHeaderOffset + kLocalSize + nameSize, local.extra.data(), extraSize)) {
    return Status::Failure(where + " is cut short");
  }
  if (name != entry.name) return Status::Failure(where + " names " + name);
  if (local.method != entry.method) return Status::Failure(where + " has another method");
  // Uses the local lengths, as the local extra field may differ from the central one. A header at
  // 100 with a name of 5 bytes and an extra field of 4 puts the data at 139.
  local.dataOffset = entry.localHeaderOffset + kLocalSize + nameSize + extraSize;
  if (entry.compressedSize > entry.spanEnd - local.dataOffset) return Status::Failure(entry.name + " runs past its entry");
  const std::uint64_t dataEnd = local.dataOffset + entry.compressedSize;

  // With this bit set, the header's CRC-32 and sizes are not compared; the descriptor after the
  // data is checked instead.
  if (!(local.flags & 0x0008)) {
    // The sizes may be all ones here with the real ones in a zip64 field;
    // the CRC-32 is always in the header.
    const std::uint32_t csize = u32(header + 18), usize = u32(header + 22);
    const bool sizesMatch = (csize == 0xFFFFFFFF || csize == entry.compressedSize) &&
                            (usize == 0xFFFFFFFF || usize == entry.uncompressedSize);
    if (u32(header + 14) != entry.crc32 || !sizesMatch) {
      return Status::Failure(where + " disagrees with the central directory");
    }
    local.end = dataEnd;
    return Status::Ok();
  }
  // A data descriptor: [signature] CRC-32, then 32-bit or 64-bit sizes. The
  // form is not recorded anywhere; take the one whose values match.
  char descriptor[24];
  // The longest form is 4 + 4 + 8 + 8 = 24 bytes. Limiting the read to the span keeps the next
  // entry's bytes from being taken for a descriptor.
  const std::uint64_t room = std::min<std::uint64_t>(sizeof descriptor, entry.spanEnd - dataEnd);
  if (!readAt(fd, dataEnd, descriptor, room)) return Status::Failure("the data descriptor of " + entry.name + " is missing");
  // The form with a signature is tried first; the second pass also covers a CRC-32 that happens to
  // equal the signature.
  for (const std::uint64_t skip : {4u, 0u}) {
    if (skip == 4 && (room < 4 || u32(descriptor) != kDescriptorSignature)) continue;
    const char* d = descriptor + skip;
    // For sizes 5 and 9 stored in 64 bits, the 32-bit reading sees 5 and then 0, the upper half of
    // the first size, so it fails and the 64-bit form is tried.
    if (room >= skip + 12 && u32(d) == entry.crc32 && u32(d + 4) == entry.compressedSize &&
        u32(d + 8) == entry.uncompressedSize) {
      local.dataDescriptorSize = skip + 12;
    } else if (room >= skip + 20 && u32(d) == entry.crc32 && u64(d + 4) == entry.compressedSize &&
               u64(d + 12) == entry.uncompressedSize) {
      local.dataDescriptorSize = skip + 20;
    }
    if (local.dataDescriptorSize) break;
  }
  if (!local.dataDescriptorSize) return Status::Failure("the data descriptor of " + entry.name + " disagrees with the central directory");
  // This may lie before spanEnd: bytes between an entry's end and the next header are accepted.
  local.end = dataEnd + local.dataDescriptorSize;
  return Status::Ok();
}
