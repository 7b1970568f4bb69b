/*
 * Checks the byte-range helpers first on strings built here, then on the answers of a running
 * nginx. In the first stage readAll() cuts bodies made of part() and kClose into pieces, feeds
 * them to the multipart reader and gathers its output in a Collected. In the second, curlGet()
 * fetches a random file from a temporary folder, and the same helpers build its requests and read
 * its answers. The order matters there: the validators come from the first whole answer, and the
 * file is changed only after they have been seen to match.
 */
#include "ByteRanges.h"

#include <gtest/gtest.h>
#include <strings.h>
#include <utime.h>

#include <map>
#include <random>
#include <sstream>

#include "Nginx.h"
#include "Process.h"
#include "TempDir.h"

namespace {

TEST(ByteRanges, RangeHeaderValueUsesInclusiveEnds) {
  EXPECT_EQ(rangeHeaderValue({{0, 100}}), "bytes=0-99");
  // A ByteRange excludes its end while the header includes it, so {200, 300} becomes 200-299 and
  // the single byte {0, 1} becomes 0-0. The last range lies beyond what 32 bits hold.
  EXPECT_EQ(rangeHeaderValue({{0, 1}, {200, 300}, {5000000000, 5000000001}}), "bytes=0-0,200-299,5000000000-5000000000");
  // An empty range has no inclusive form (it would read 7-6), so it is left out.
  EXPECT_EQ(rangeHeaderValue({{7, 7}, {8, 10}}), "bytes=8-9");
}

TEST(ByteRanges, ContentRangeAndBoundaryAreReadOrRefused) {
  const auto range = parseContentRange(" bytes 100-199/1000");
  ASSERT_TRUE(range);
  EXPECT_EQ(range->range, (ByteRange{100, 200}));
  EXPECT_EQ(range->total, 1000u);
  // A total of * means the size is not known: the range still counts, without a total.
  const auto unknown = parseContentRange("bytes 0-0/*");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->total);
  // Among these, 5-4 ends before it begins, 0-10/10 names a byte past the last one (9), and the
  // twenty-digit number does not fit in 64 bits.
  for (const char* bad : {"", "bytes */1000", "bytes 5-4/10", "bytes 0-10/10", "bits 0-1/2", "bytes 1-2",
                          "bytes 99999999999999999999-1/2", "bytes -1-2/3"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseContentRange(bad));
  }

  EXPECT_EQ(multipartBoundary("multipart/byteranges; boundary=00000000000000000001"), "00000000000000000001");
  // Type and parameter names match in any case, other parameters are skipped, and the quotes are
  // not part of the boundary.
  EXPECT_EQ(multipartBoundary("Multipart/ByteRanges;charset=x; BOUNDARY=\"a b\""), "a b");
  for (const char* bad : {"application/java-archive", "multipart/byteranges", "multipart/byteranges; boundary=",
                          "multipart/mixed; boundary=x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(multipartBoundary(bad));
  }
}

// A body the way nginx writes it, parts holding bytes that look like
// boundaries and line ends.
const std::string kBoundary = "00000000000000000002";
// The header names the last byte, so "hello" at 10 gives "bytes 10-14/100000". The data must not
// be empty, or the last position would fall before the first.
std::string part(std::uint64_t first, const std::string& data, std::uint64_t total = 100000) {
  return "\r\n--" + kBoundary + "\r\nContent-Type: application/java-archive\r\nContent-Range: bytes " +
         std::to_string(first) + "-" + std::to_string(first + data.size() - 1) + "/" + std::to_string(total) +
         "\r\n\r\n" + data;
}
const std::string kClose = "\r\n--" + kBoundary + "--\r\n";

struct Collected {
  std::map<std::uint64_t, std::string> parts;  // offset -> bytes, joined when contiguous
  Status add(std::uint64_t offset, const char* data, std::size_t size) {
    for (auto& [start, bytes] : parts) {
      // A part may arrive in several calls: "he" at 10 and then "llo" at 12 join, because 10 + 2
      // is 12.
      if (start + bytes.size() == offset) {
        bytes.append(data, size);
        return Status::Ok();
      }
    }
    parts[offset].assign(data, size);
    return Status::Ok();
  }
};

Status readAll(const std::string& body, std::size_t pieceSize, Collected& collected) {
  MultipartByteRangesReader reader(kBoundary, [&](std::uint64_t offset, const char* data, std::size_t size) {
    return collected.add(offset, data, size);
  });
  for (std::size_t at = 0; at < body.size(); at += pieceSize) {
    if (Status status = reader.feed(body.data() + at, std::min(pieceSize, body.size() - at)); !status.ok()) {
      return status;
    }
  }
  // Only here can a body that stops too early be noticed, since feed() cannot know that no more
  // bytes follow. An empty body gets no feed() at all.
  return reader.finish();
}

TEST(ByteRanges, MultipartBodyReadInPiecesOfAnySize) {
  // This data holds a full delimiter and a closing one, so only the length from Content-Range
  // tells where the part ends.
  const std::string tricky = "\r\n--" + kBoundary + "\r\n\r\n--" + kBoundary + "--\r\n";
  const std::string body = part(10, "hello") + part(500, tricky) + part(99990, std::string(10, '\0')) + kClose;
  // Pieces of one byte split every delimiter and header line across calls; the last size hands
  // over the whole body at once.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64}, body.size()}) {
    SCOPED_TRACE(piece);
    Collected collected;
    const Status status = readAll(body, piece, collected);
    ASSERT_TRUE(status.ok()) << status.reason();
    EXPECT_EQ(collected.parts, (std::map<std::uint64_t, std::string>{
                                   {10, "hello"}, {500, tricky}, {99990, std::string(10, '\0')}}));
  }
}

TEST(ByteRanges, MalformedMultipartBodiesFail) {
  const struct {
    const char* name;
    std::string body;
  } rows[] = {
      {"empty", ""},
      {"no boundary at all", std::string(10000, 'x')},
      {"other boundary", "\r\n--other\r\nContent-Range: bytes 0-0/1\r\n\r\nx\r\n--other--\r\n"},
      {"part without Content-Range", "\r\n--" + kBoundary + "\r\nContent-Type: a/b\r\n\r\nxyz" + kClose},
      {"malformed Content-Range", "\r\n--" + kBoundary + "\r\nContent-Range: bytes 9-1/100\r\n\r\nxyz" + kClose},
      {"part longer than its Content-Range", part(0, "abc") + "def" + kClose},
      {"cut inside a part", part(0, "abcdef").substr(0, part(0, "abcdef").size() - 2)},
      {"no closing boundary", part(0, "abc")},
      {"headers that never end", "\r\n--" + kBoundary + "\r\n" + std::string(20000, 'h')},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Collected collected;
    const Status status = readAll(row.body, 3, collected);
    EXPECT_FALSE(status.ok());
    EXPECT_FALSE(status.reason().empty());
  }
  // Random bytes after a valid start: a failure or success, never a crash.
  std::mt19937 generator(3);
  for (int round = 0; round < 2000; ++round) {
    std::string body = part(0, "abcdef") + kClose;
    // The generator's fixed seed gives the same damage on every run, so a failing round can be
    // repeated.
    for (int i = 0; i < 3; ++i) body[generator() % body.size()] = static_cast<char>(generator());
    Collected collected;
    (void)readAll(body, 1 + round % 5, collected);
  }
}

// A sink's failure stops the reading and comes back unchanged.
TEST(ByteRanges, SinkFailureStopsTheReading) {
  int calls = 0;
  MultipartByteRangesReader reader(kBoundary, [&](std::uint64_t, const char*, std::size_t) {
    ++calls;
    return Status::Failure("disk full");
  });
  // The second part would raise the count to 2 if the reader went on after the failure.
  const std::string body = part(0, "abc") + part(10, "def") + kClose;
  EXPECT_EQ(reader.feed(body.data(), body.size()).reason(), "disk full");
  // The failure sticks: later calls return it again without reaching the sink.
  EXPECT_EQ(reader.feed("x", 1).reason(), "disk full");
  EXPECT_EQ(reader.finish().reason(), "disk full");
  EXPECT_EQ(calls, 1);
}

}  // namespace

namespace {

using fixture::Nginx;
using namespace std::chrono_literals;

struct Answer {
  std::string head, body;
  std::string header(const std::string& name) const {
    std::istringstream lines(head);
    for (std::string line; std::getline(lines, line);) {
      // The colon is part of the comparison, so a longer header name with the same beginning does
      // not match.
      if (line.size() > name.size() && strncasecmp(line.c_str(), (name + ":").c_str(), name.size() + 1) == 0) {
        std::string value = line.substr(name.size() + 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
        return value.substr(value.find_first_not_of(' '));
      }
    }
    return "";
  }
  // In "HTTP/1.1 206 Partial Content" the code starts at index 9; a head too short to hold it
  // gives 0.
  int status() const { return head.size() > 12 ? std::stoi(head.substr(9, 3)) : 0; }
};

// One GET with curl, the command-line tool, and the given headers.
Answer curlGet(const std::string& url, const std::vector<std::string>& headers, const fixture::TempDir& scratch) {
  // Each call overwrites the same two scratch files, so the answer is read into strings before
  // returning. Curl exits with 0 for HTTP error statuses too, which leaves the status to the
  // caller.
  std::vector<std::string> argv = {"curl", "-s", "-D", scratch / "head", "-o", scratch / "body"};
  for (const std::string& header : headers) {
    argv.push_back("-H");
    argv.push_back(header);
  }
  argv.push_back(url);
  fixture::Process curl(argv);
  EXPECT_EQ(curl.wait(30s), 0) << curl.err();
  return {fixture::readFile(scratch / "head"), fixture::readFile(scratch / "body")};
}

// What the launcher relies on in the server publishers use, checked on the
// fixture that the patch and resume tests run against.
TEST(ByteRanges, NginxAnswersRangesAndIfRange) {
  if (!Nginx::available()) GTEST_SKIP() << "nginx is not installed (script/bootstrap installs nginx-light)";
  fixture::TempDir root, scratch;
  const std::string file = fixture::randomBytes(100000, 11);
  fixture::writeFile(root / "client.jar", file);
  Nginx nginx(root.path());
  const std::string url = nginx.url("/client.jar");

  const Answer whole = curlGet(url, {}, scratch);
  EXPECT_EQ(whole.status(), 200);
  EXPECT_EQ(whole.header("Content-Length"), "100000");
  const std::string etag = whole.header("ETag"), lastModified = whole.header("Last-Modified");
  ASSERT_FALSE(etag.empty());
  ASSERT_FALSE(lastModified.empty());

  const Answer one = curlGet(url, {"Range: " + rangeHeaderValue({{1000, 3000}})}, scratch);
  EXPECT_EQ(one.status(), 206);
  EXPECT_EQ(one.header("Content-Range"), "bytes 1000-2999/100000");
  EXPECT_TRUE(one.body == file.substr(1000, 2000));

  // A suffix range asks for the last 500 bytes, here 99500-99999.
  const Answer tail = curlGet(url, {"Range: bytes=-500"}, scratch);
  EXPECT_EQ(tail.status(), 206);
  EXPECT_EQ(parseContentRange(tail.header("Content-Range"))->total, 100000u);

  const std::vector<ByteRange> ranges = {{0, 10}, {5000, 5100}, {99990, 100000}};
  const Answer several = curlGet(url, {"Range: " + rangeHeaderValue(ranges)}, scratch);
  EXPECT_EQ(several.status(), 206);
  const auto boundary = multipartBoundary(several.header("Content-Type"));
  ASSERT_TRUE(boundary) << several.header("Content-Type");
  std::string rebuilt(file.size(), '\0');
  std::uint64_t received = 0;
  MultipartByteRangesReader reader(*boundary, [&](std::uint64_t offset, const char* data, std::size_t size) {
    // Replacing as many bytes as arrive keeps the string's length, so offsets in it stay offsets
    // in the file.
    rebuilt.replace(offset, size, data, size);
    received += size;
    return Status::Ok();
  });
  ASSERT_TRUE(reader.feed(several.body.data(), several.body.size()).ok());
  ASSERT_TRUE(reader.finish().ok());
  // 10 + 100 + 10 bytes; the sum would also show bytes delivered twice, which the rebuilt string
  // hides.
  EXPECT_EQ(received, 120u);
  for (const ByteRange& range : ranges) EXPECT_EQ(rebuilt.substr(range.begin, range.size()), file.substr(range.begin, range.size()));

  // If-Range: the range while the validator matches, the whole file after.
  EXPECT_EQ(curlGet(url, {"Range: bytes=10-", "If-Range: " + etag}, scratch).status(), 206);
  EXPECT_EQ(curlGet(url, {"Range: bytes=10-", "If-Range: " + lastModified}, scratch).status(), 206);
  EXPECT_EQ(curlGet(url, {"Range: bytes=10-", "If-Range: \"another\""}, scratch).status(), 200);
  fixture::writeFile(root / "client.jar", file + "more");
  // Last-Modified counts whole seconds, so a rewrite within the same second could leave it
  // unchanged; a set time makes it differ.
  struct utimbuf later {1900000000, 1900000000};
  ASSERT_EQ(::utime((root / "client.jar").c_str(), &later), 0);
  const Answer changed = curlGet(url, {"Range: bytes=10-", "If-Range: " + etag}, scratch);
  EXPECT_EQ(changed.status(), 200);
  EXPECT_EQ(changed.body.size(), file.size() + 4);
  EXPECT_EQ(curlGet(url, {"Range: bytes=10-", "If-Range: " + lastModified}, scratch).status(), 200);
}

}  // namespace
