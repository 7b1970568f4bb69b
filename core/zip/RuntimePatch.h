// A runtime patch: what turns the Java runtime unpacked from one runtime
// archive (the "from" archive) into exactly what unpacking a newer one (the
// "to" archive) over it gives, without downloading the newer archive. The
// publisher's tool makes it (tools/RuntimePatchMaker.h); the launcher
// applies it in place (install/RuntimePatchApply.h).
//
// The file:
//   "MORV-RUNTIME-PATCH 1\n"
//   the table's length in bytes, in decimal, "\n"
//   the table: a JSON object
//     "from", "to": the two archives, {"crc32", "sha256", "size"}
//     "entries": every entry of the "to" archive, in its order, as its
//       unpacking reads it (ZipReader.h):
//       {"name", "kind": "folder", "mode"}
//       {"name", "kind": "link", "target"}
//       {"name", "kind": "file", "mode", "size", "sha256", "how", ...}
//         "how": "same"   the installed file is already this one
//                "delta"  made from the installed file whose SHA-256 is
//                         "base" and the zstd frame at "data" (ZstdDelta.h)
//                "new"    made from the zstd frame at "data" alone
//         "data": [offset, length] of its frame in the data section
//         "archive": [offset, length, method] where the "to" archive holds
//           the file's compressed data (method 0 stored, 8 deflated), for
//           fetching it by range when it cannot be made here
//   the data section: the entries' frames, one after the other
// Every file entry names the SHA-256 of what it makes, and a delta the
// SHA-256 of what it is made from, so that every result is checked.
//
// The bytes come from a server: a table that is not as above (a member of
// the wrong type, a frame outside the data section, archive data beyond the
// "to" archive's size, a text that is no SHA-256, a table longer than 16 MiB
// or nested deeper than it needs) is refused whole. Names are the archive's: whatever is made of
// them is made through UnpackTree.h, which refuses a name that would leave
// the runtime's folder as unpacking does.
#pragma once

#include "Status.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// An archive a patch goes from or to.
struct RuntimeArchiveId {
  std::string crc32;   // its CRC-32 text, as the manifest's "crc32" and the runtime's hash file say it
  std::string sha256;  // its SHA-256 text
  std::uint64_t size = 0;
};

struct RuntimePatchEntry {
  enum class Kind { Folder, File, Link };
  enum class How { Same, Delta, New };
  std::string name;
  Kind kind = Kind::File;
  mode_t mode = 0;         // folders and files: the permission bits the archive records
  std::string linkTarget;  // links
  // Files:
  How how = How::Same;
  std::uint64_t size = 0;
  std::string sha256;      // of the file it makes
  std::string baseSha256;  // Delta: of the installed file it is made from
  std::uint64_t dataOffset = 0, dataLength = 0;  // Delta and New: the frame, in the data section
  // Where the "to" archive holds the file's compressed data; archiveMethod
  // -1 when the patch does not say (the file cannot be fetched by range).
  std::uint64_t archiveOffset = 0, archiveLength = 0;
  int archiveMethod = -1;
};

struct RuntimePatch {
  RuntimeArchiveId from, to;
  std::vector<RuntimePatchEntry> entries;
  std::uint64_t dataStart = 0;  // where the data section starts in the file
};

// The patch file's bytes before the data section (the frames' offsets
// relative to its start).
std::string runtimePatchHead(const RuntimePatch& patch);

// Reads the head of the patch file open at `fd`, `fileSize` bytes long,
// named `path` in failures. Every frame must lie inside the file. A failure
// says what is wrong ("... is no runtime patch: ...").
Status readRuntimePatch(int fd, std::uint64_t fileSize, const std::string& path, RuntimePatch& patch);
