/*
 * Turns a resume record into its text and back. Parsing cuts the text into lines, cuts the third
 * line, if there is one, at its blanks, and expands the listed runs into one flag per piece;
 * formatting folds neighbouring flags into runs again. The number of flags is not stored but
 * computed from the two sizes, so both directions depend on the same rounding. One malformed part
 * rejects the whole record, so a caller gets a complete record or none.
 */
#include "ResumeRecord.h"

#include "Text.h"

#include <string_view>

namespace {

// The lines of `text`; a last line without its newline counts.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Text ending in a newline leaves start at its size, so no empty last line is added.
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Splits `text` at single blanks: no empty field.
std::optional<std::vector<std::string>> fieldsOf(const std::string& text) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find(' ', start);
    fields.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    // Two blanks in a row, a blank at either end and an empty text all end here.
    if (fields.back().empty()) return std::nullopt;
    if (end == std::string::npos) return fields;
    start = end + 1;
  }
}

// Reads "0-3,7,9-12" into `whole` (its size the number of pieces).
bool readWholePieces(const std::string& text, std::vector<bool>& whole) {
  if (text == "-") return true;
  std::size_t start = 0;
  std::uint64_t next = 0;  // the lowest number the next item may name
  for (;;) {
    const auto comma = text.find(',', start);
    const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const auto dash = item.find('-');
    const auto first = parseDecimal(std::string_view(item).substr(0, dash), 10);
    const auto last = dash == std::string::npos ? first : parseDecimal(std::string_view(item).substr(dash + 1), 10);
    // The bound on last keeps the writes below inside the vector. After "0-3" next is 4, so "3" is
    // refused as an overlap, while "4" passes although it touches the run.
    if (!first || !last || *first < next || *last < *first || *last >= whole.size()) return false;
    for (std::uint64_t piece = *first; piece <= *last; ++piece) whole[piece] = true;
    next = *last + 1;
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

}  // namespace

std::uint64_t pieceCount(std::uint64_t fileSize, std::uint64_t pieceSize) {
  // Rounds up without a sum that could overflow: 10 bytes in pieces of 4 give 2 + 1 = 3.
  return pieceSize == 0 ? 0 : fileSize / pieceSize + (fileSize % pieceSize != 0);
}

std::string formatResumeRecord(const ResumeRecord& record) {
  std::string text = record.url + "\n" + record.validator + "\n";
  if (!record.hasPieces()) return text;
  text += "pieces " + std::to_string(record.pieceSize) + " " + std::to_string(record.fileSize) + " ";
  std::string runs;
  for (std::size_t piece = 0; piece < record.whole.size();) {
    if (!record.whole[piece]) {
      ++piece;
      continue;
    }
    // Flags 1,1,1,0,1 become "0-2,4"; a run of one piece gets no dash.
    std::size_t last = piece;
    while (last + 1 < record.whole.size() && record.whole[last + 1]) ++last;
    if (!runs.empty()) runs += ",";
    runs += std::to_string(piece);
    if (last > piece) runs += "-" + std::to_string(last);
    piece = last + 1;
  }
  return text + (runs.empty() ? "-" : runs) + "\n";
}

std::optional<ResumeRecord> parseResumeRecord(const std::string& text) {
  const std::vector<std::string> lines = linesOf(text);
  if (lines.size() < 2 || lines.size() > 3 || lines[0].empty() || lines[1].empty()) return std::nullopt;
  ResumeRecord record;
  record.url = lines[0];
  record.validator = lines[1];
  if (lines.size() == 2) return record;
  const auto fields = fieldsOf(lines[2]);
  if (!fields || fields->size() != 4 || (*fields)[0] != "pieces") return std::nullopt;
  const auto pieceSize = parseDecimal((*fields)[1]);
  const auto fileSize = parseDecimal((*fields)[2]);
  if (!pieceSize || !fileSize || *pieceSize == 0) return std::nullopt;
  const std::uint64_t count = pieceCount(*fileSize, *pieceSize);
  // Must come before the assign below, since both sizes come from the text and decide how much is
  // allocated.
  if (count == 0 || count > kMaxRecordPieces) return std::nullopt;
  record.pieceSize = *pieceSize;
  record.fileSize = *fileSize;
  record.whole.assign(count, false);
  if (!readWholePieces((*fields)[3], record.whole)) return std::nullopt;
  return record;
}
