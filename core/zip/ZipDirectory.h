// Reads the table of contents of a zip archive (a client jar): its end
// records (end of central directory, the zip64 locator and record, the
// archive comment) and its central directory, either from the archive's last
// bytes held in memory (the tail of a remote jar, fetched with a range
// request) or from a local file. Nothing here reads or inflates entry data.
//
// The bytes come from a server or from a data folder and are not trusted:
// every offset and length is checked against the archive's size before use,
// garbage is a failure with a reason (never a crash), and no allocation is
// larger than the central directory the archive claims, itself capped at
// kMaxCentralDirectoryBytes.
//
// Any thread may call these functions; they share no state.
#pragma once

#include "Status.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One entry as the central directory lists it.
struct ZipEntry {
  std::string name;
  std::string extra;  // the central directory's extra field, as stored
  std::uint32_t crc32 = 0;
  std::uint64_t compressedSize = 0;    // zip64 values already applied
  std::uint64_t uncompressedSize = 0;
  std::uint16_t method = 0;            // 0 stored, 8 deflated, ...
  std::uint16_t flags = 0;             // general purpose bit flag
  std::uint16_t versionNeeded = 0;
  std::uint16_t modTime = 0, modDate = 0;  // DOS time and date
  std::uint64_t localHeaderOffset = 0;
  // The entry's bytes in the archive are [localHeaderOffset, spanEnd): its
  // local header, name, extra field, data and data descriptor, bounded by
  // the next entry's local header (in offset order) or, for the last one,
  // by the central directory. Sizes in local headers are not used for this.
  std::uint64_t spanEnd = 0;

  bool hasDataDescriptor() const { return (flags & 0x0008) != 0; }
};

struct ZipDirectory {
  std::uint64_t archiveSize = 0;
  std::uint64_t centralDirectoryOffset = 0;
  std::uint64_t centralDirectorySize = 0;
  bool zip64 = false;    // the end records include the zip64 ones
  std::string comment;   // the archive comment
  std::vector<ZipEntry> entries;  // in central directory order
};

// The central directory this reader accepts at most: enough for a jar of a
// few hundred thousand entries, small enough to hold in memory.
constexpr std::uint64_t kMaxCentralDirectoryBytes = 48ull << 20;

// How many of an archive's last bytes to fetch first: the end record with
// the longest comment (22 + 65535 bytes), and the central directory of a
// small jar, in one request.
constexpr std::uint64_t kZipTailProbeBytes = 128 * 1024;

struct ZipTailParse {
  // Ok: the directory was read. A failure with tailBytesNeeded > 0: the tail
  // is too short; call again with (at least) the archive's last
  // tailBytesNeeded bytes. A failure with tailBytesNeeded == 0: the archive
  // is not a zip this reader understands (the reason says why).
  Status status;
  std::uint64_t tailBytesNeeded = 0;
};

// Reads the directory of an archive of `archiveSize` bytes from `tail`, its
// last tail.size() bytes (tail.size() <= archiveSize). On success `directory`
// holds the end records and every entry with its span; on failure its
// content is unspecified.
ZipTailParse parseZipTail(std::string_view tail, std::uint64_t archiveSize, ZipDirectory& directory);

// The same for the local file at `path`: reads only its tail. A failure
// names the file.
Status readZipDirectory(const std::string& path, ZipDirectory& directory);

// What an entry's local header says, read from the archive itself.
struct LocalEntry {
  std::uint16_t versionNeeded = 0, flags = 0, method = 0, modTime = 0, modDate = 0;
  std::string extra;             // the local extra field
  std::uint64_t dataOffset = 0;  // where the compressed data starts
  std::uint64_t dataDescriptorSize = 0;  // 0 without one; else 12, 16, 20 or 24
  // The entry's exact end: data offset + compressed size + data descriptor.
  std::uint64_t end = 0;
};

// Reads and checks the local header of `entry` in the open archive `fd`
// (of `archiveSize` bytes, described by `directory`): signature, the same
// name, the same method, CRC-32 and sizes (unless a data descriptor carries
// them; then the descriptor must match), and an end that stays within the
// entry's span. Any mismatch is a failure: that entry's bytes are not what
// the central directory says.
Status readLocalEntry(int fd, const ZipEntry& entry, LocalEntry& local);
