// The resume record of a download: the small file beside a partly
// downloaded file (resumeRecordPath, DataFolder.h) that lets a later start
// go on where this one ended. Its text, one item a line:
//
//   <the URL the file comes from>
//   <the validator of the server's answer: ETag, else Last-Modified>
//   pieces <piece size> <file size> <whole pieces>      (optional)
//
// Without the third line (as every record written before downloads came in
// pieces) the file's bytes from its first up to its length are whole. With
// it, the file is cut into pieces of <piece size> bytes (the last one
// shorter) and exactly the pieces listed are whole, wherever they lie: the
// rest of the file may hold anything, holes included. <whole pieces> lists
// piece numbers (from 0) and runs of them in ascending order, "0-3,7,9-12",
// or "-" for none.
//
// No record beside a file means that the file is whole (or is no download
// at all): every caller that checks a finished file relies on that.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ResumeRecord {
  std::string url;
  std::string validator;
  // Which pieces are whole; pieceSize 0: no pieces line (the file's length
  // says what is whole).
  std::uint64_t pieceSize = 0;
  std::uint64_t fileSize = 0;
  std::vector<bool> whole;  // one per piece

  bool hasPieces() const { return pieceSize > 0; }
};

// The number of pieces of `pieceSize` bytes in a file of `fileSize` bytes.
std::uint64_t pieceCount(std::uint64_t fileSize, std::uint64_t pieceSize);

// The record's text, as above.
std::string formatResumeRecord(const ResumeRecord& record);

// The record in `text`, or nullopt when it is damaged: fewer than two
// lines, an empty URL or validator, a pieces line that does not parse, a
// piece size of 0 or a size that makes no or too many pieces (more than
// kMaxRecordPieces), a piece number past the end, numbers out of order, or
// anything after the third line. A missing newline after the last line is
// accepted.
std::optional<ResumeRecord> parseResumeRecord(const std::string& text);

// Far more pieces than any download makes (a 64 GiB file in 1 MiB pieces),
// so that a damaged record cannot make the launcher allocate without bound.
constexpr std::uint64_t kMaxRecordPieces = 65536;
