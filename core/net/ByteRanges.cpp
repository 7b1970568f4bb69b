/*
 * Writes the Range header, reads the headers that answer it, and takes a multipart/byteranges body
 * apart with a state machine. feed() goes from Preamble through AfterBoundary, Headers, Body and
 * Delimiter, then back to AfterBoundary for the next part, until a boundary followed by "--" leads
 * to Epilogue. Framing bytes gather in pending_ until a piece is complete, while body bytes go
 * straight to the sink. Feed the body in order and call finish() after the last piece, since only
 * that detects a body cut short.
 */
#include "ByteRanges.h"

#include "Text.h"

#include <algorithm>

namespace {

constexpr std::size_t kMaxPreamble = 4096;
constexpr std::size_t kMaxPartHeaders = 8192;

}  // namespace

std::string rangeHeaderValue(const std::vector<ByteRange>& ranges) {
  std::string value = "bytes=";
  bool first = true;
  for (const ByteRange& range : ranges) {
    // Skipping empty ranges also keeps end - 1 below from wrapping around when end is 0.
    if (range.end <= range.begin) continue;
    if (!first) value += ',';
    value += std::to_string(range.begin) + '-' + std::to_string(range.end - 1);
    first = false;
  }
  return value;
}

std::optional<ContentRange> parseContentRange(std::string_view value) {
  value = trimmed(value);
  if (value.size() < 6 || asciiLowered(value.substr(0, 6)) != "bytes ") return std::nullopt;
  value.remove_prefix(6);
  const auto dash = value.find('-'), slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  const auto first = parseDecimal(trimmed(value.substr(0, dash)));
  const auto last = parseDecimal(trimmed(value.substr(dash + 1, slash - dash - 1)));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange result;
  // The header's last byte is inclusive and ByteRange's end is not: "bytes 0-99/200" gives [0,
  // 100) with total 200. A total of 99 would be refused below, as byte 99 would lie outside the
  // file.
  result.range = {*first, *last + 1};
  const std::string_view totalText = trimmed(value.substr(slash + 1));
  if (totalText != "*") {
    result.total = parseDecimal(totalText);
    if (!result.total || *last >= *result.total) return std::nullopt;
  }
  return result;
}

std::optional<std::string> multipartBoundary(std::string_view contentType) {
  const auto semicolon = contentType.find(';');
  if (asciiLowered(trimmed(contentType.substr(0, semicolon))) != "multipart/byteranges" || semicolon == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view rest = contentType.substr(semicolon + 1);
  while (!rest.empty()) {
    const auto next = rest.find(';');
    std::string_view parameter = trimmed(rest.substr(0, next));
    // Step past this parameter before looking at it, so that the `continue` below cannot loop on
    // the same one.
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    const auto equals = parameter.find('=');
    if (equals == std::string_view::npos || asciiLowered(trimmed(parameter.substr(0, equals))) != "boundary") continue;
    std::string_view boundary = trimmed(parameter.substr(equals + 1));
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
      boundary = boundary.substr(1, boundary.size() - 2);
    }
    // RFC 2046: 1 to 70 characters.
    if (boundary.empty() || boundary.size() > 70) return std::nullopt;
    return std::string(boundary);
  }
  return std::nullopt;
}

MultipartByteRangesReader::MultipartByteRangesReader(std::string boundary, Sink sink)
    : delimiter_("--" + std::move(boundary)), sink_(std::move(sink)) {}

// Makes the failure final: feed() and finish() return the stored failure_ from now on.
Status MultipartByteRangesReader::fail(const std::string& reason) {
  state_ = State::Failed;
  failure_ = Status::Failure("the server's multipart/byteranges answer " + reason);
  return failure_;
}

Status MultipartByteRangesReader::parseHeaders() {
  // pending_ holds the part's header lines, up to the blank line.
  std::optional<ContentRange> contentRange;
  std::string_view headers = pending_;
  while (!headers.empty()) {
    const auto end = headers.find("\r\n");
    // The last header line has no CRLF, because feed() cut pending_ just before the blank line;
    // `end` is then npos and the line is all that remains. If Content-Range occurs twice, the
    // later one counts.
    const std::string_view line = headers.substr(0, end);
    headers = end == std::string_view::npos ? std::string_view() : headers.substr(end + 2);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && asciiLowered(trimmed(line.substr(0, colon))) == "content-range") {
      contentRange = parseContentRange(line.substr(colon + 1));
      if (!contentRange) return fail("has a part with a malformed Content-Range");
    }
  }
  if (!contentRange) return fail("has a part without a Content-Range");
  partOffset_ = contentRange->range.begin;
  partLeft_ = contentRange->range.size();
  return Status::Ok();
}

Status MultipartByteRangesReader::feed(const char* data, std::size_t size) {
  while (state_ != State::Failed) {
    if (state_ == State::Body) {
      // Tested before the check for an empty piece, so a part that ends exactly with the piece
      // moves on to Delimiter at once. finish() then reports a missing closing boundary and not an
      // end inside a part.
      if (partLeft_ == 0) {
        state_ = State::Delimiter;
        continue;
      }
      if (size == 0) return Status::Ok();
      // Compared as 64-bit values, since a part may be longer than size_t can hold; the result is
      // at most `size`, so the cast loses nothing.
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(partLeft_, size));
      // The sink's failure is kept as it is, without the prefix that fail() adds.
      if (Status status = sink_(partOffset_, data, take); !status.ok()) {
        state_ = State::Failed;
        failure_ = status;
        return status;
      }
      partOffset_ += take;
      partLeft_ -= take;
      data += take;
      size -= take;
      continue;
    }
    if (state_ == State::Epilogue) return Status::Ok();  // whatever follows the close is ignored

    // The other states read small framing pieces: gather them in pending_.
    pending_.append(data, size);
    // These bytes now live in pending_; with size at 0, another pass of the loop does not append
    // them again.
    data += size;
    size = 0;
    if (state_ == State::Preamble) {
      // Searching all of pending_ finds a delimiter that was split between two calls.
      const auto found = pending_.find(delimiter_);
      if (found == std::string::npos) {
        if (pending_.size() > kMaxPreamble) return fail("does not start with its boundary");
        return Status::Ok();
      }
      pending_.erase(0, found + delimiter_.size());
      state_ = State::AfterBoundary;
    } else if (state_ == State::Delimiter) {
      // The CRLF before a boundary belongs to the framing, not to the part's bytes. Only as much
      // as has arrived is compared: "\r\n-" matches so far and waits for more, while a wrong byte
      // fails at once.
      const std::string expected = "\r\n" + delimiter_;
      const std::size_t compare = std::min(pending_.size(), expected.size());
      if (pending_.compare(0, compare, expected, 0, compare) != 0) return fail("has a part longer than its Content-Range");
      if (pending_.size() < expected.size()) return Status::Ok();
      pending_.erase(0, expected.size());
      state_ = State::AfterBoundary;
    } else if (state_ == State::AfterBoundary) {
      // Two bytes are needed to tell the closing "--" from the end of an ordinary boundary line.
      if (pending_.size() < 2) return Status::Ok();
      if (pending_.compare(0, 2, "--") == 0) {
        state_ = State::Epilogue;
        pending_.clear();
        return Status::Ok();
      }
      // Transport padding (blanks) may follow a boundary before its CRLF.
      const auto lineEnd = pending_.find("\r\n");
      if (lineEnd == std::string::npos) {
        if (pending_.size() > 80) return fail("has a malformed boundary line");
        return Status::Ok();
      }
      if (!trimmed(std::string_view(pending_).substr(0, lineEnd)).empty()) return fail("has a malformed boundary line");
      pending_.erase(0, lineEnd + 2);
      state_ = State::Headers;
    } else if (state_ == State::Headers) {
      // A part without header lines starts with the blank line at once.
      const auto headerEnd = pending_.compare(0, 2, "\r\n") == 0 ? 0 : pending_.find("\r\n\r\n");
      if (headerEnd == std::string::npos) {
        if (pending_.size() > kMaxPartHeaders) return fail("has part headers that never end");
        return Status::Ok();
      }
      if (headerEnd > kMaxPartHeaders) return fail("has part headers that never end");
      // Without header lines only the blank line's 2 bytes are skipped, and parseHeaders() then
      // fails for want of a Content-Range. Otherwise 4 bytes go: the last header's CRLF and the
      // blank line.
      const std::size_t bodyStart = headerEnd == 0 ? 2 : headerEnd + 4;
      // Copied out before the resize drops it. parseHeaders() must see only header lines, and the
      // copy stays alive while the nested feed() reads it.
      std::string rest = pending_.substr(bodyStart);
      pending_.resize(headerEnd);
      if (Status status = parseHeaders(); !status.ok()) return status;
      pending_.clear();
      state_ = State::Body;
      // The body bytes already gathered go through the body state.
      if (!rest.empty()) {
        // The caller's bytes were all moved to pending_, so nothing of this piece is left over
        // when the nested call returns.
        return feed(rest.data(), rest.size());
      }
    }
    // Leftover framing bytes go round again in the new state. Body is left out because the top of
    // the loop decides there whether more input is needed.
    if (size == 0 && pending_.empty() && state_ != State::Body) return Status::Ok();
  }
  // Reached when an earlier call has already failed.
  return failure_;
}

Status MultipartByteRangesReader::finish() {
  if (state_ == State::Failed) return failure_;
  if (state_ != State::Epilogue) {
    return fail(state_ == State::Body ? "ends inside a part" : "ends without its closing boundary");
  }
  return Status::Ok();
}
