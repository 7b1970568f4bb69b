// Downloads in pieces over several connections (PiecewiseDownload.h,
// through downloadFile): against nginx (real ranges, If-Range, limit_rate
// per connection as a line that caps each connection) and against a
// fixture server that answers ranges its own wrong ways.
#include "Download.h"
#include "HttpClient.h"
#include "PiecewiseDownload.h"
#include "ResumeRecord.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <iomanip>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FixtureServer.h"
#include "Nginx.h"
#include "TempDir.h"

namespace {

using namespace std::chrono_literals;
// Checks the text form of resume records, then runs downloadFile against two kinds of server. The
// fixture DownloadInPieces supplies the published folder, the target path, the client and the log.
// The nginx tests publish a file, download it, and compare the target's bytes and the access log
// with what should have been sent. The last test uses a scripted server instead: answer() builds
// each response from a RangeScript, and the requests without a Range header are counted.
// WatchingProgress plays the player who presses Cancel, CollectingLog gathers what the download
// reports.
constexpr std::uint64_t kPiece = kDownloadPieceSize;

// ---- the record's text --------------------------------------------------------

TEST(ResumeRecord, ReadsWhatItWritesAndTurnsDamageAway) {
  // The pieces line holds the piece size, the file size and the whole pieces, with "-" for none.
  // 4000 bytes in pieces of 1024 make four pieces, the last of 928 bytes, hence "0000". 95 bytes
  // in pieces of 10 make ten, so 9 is the highest index allowed.
  const struct {
    const char* row;
    std::string text;
    bool readable;
    std::string whole;  // the pieces read, as '1'/'0', when readable
  } rows[] = {
      {"a record from before the pieces", "http://h/f\n\"etag\"\n", true, ""},
      {"the same without its last newline", "http://h/f\nW/\"etag\"", true, ""},
      {"no piece whole", "http://h/f\n\"e\"\npieces 1024 4000 -\n", true, "0000"},
      {"runs and single pieces", "http://h/f\n\"e\"\npieces 10 100 0-2,5,7-9\n", true, "1110010111"},
      {"a last piece that is shorter", "http://h/f\n\"e\"\npieces 10 95 9\n", true, "0000000001"},
      {"one line", "http://h/f\n", false, ""},
      {"an empty validator", "http://h/f\n\n", false, ""},
      {"a fourth line", "http://h/f\n\"e\"\npieces 10 100 -\nmore\n", false, ""},
      {"another keyword", "http://h/f\n\"e\"\nparts 10 100 -\n", false, ""},
      {"a piece past the end", "http://h/f\n\"e\"\npieces 10 100 3,10\n", false, ""},
      {"pieces out of order", "http://h/f\n\"e\"\npieces 10 100 5,3\n", false, ""},
      {"overlapping runs", "http://h/f\n\"e\"\npieces 10 100 0-4,4-6\n", false, ""},
      {"a run backwards", "http://h/f\n\"e\"\npieces 10 100 4-2\n", false, ""},
      {"a piece size of 0", "http://h/f\n\"e\"\npieces 0 100 -\n", false, ""},
      {"an empty file", "http://h/f\n\"e\"\npieces 10 0 -\n", false, ""},
      {"too many pieces", "http://h/f\n\"e\"\npieces 1 100000000 -\n", false, ""},
      {"a sign", "http://h/f\n\"e\"\npieces 10 100 -1\n", false, ""},
      {"two blanks", "http://h/f\n\"e\"\npieces 10  100 -\n", false, ""},
      {"cut off in a run", "http://h/f\n\"e\"\npieces 10 100 1-\n", false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    const std::optional<ResumeRecord> record = parseResumeRecord(row.text);
    ASSERT_EQ(record.has_value(), row.readable);
    // Rows that must not be readable end here; the rest needs a parsed record.
    if (!record) continue;
    std::string whole;
    for (bool piece : record->whole) whole += piece ? '1' : '0';
    EXPECT_EQ(whole, row.whole);
    // Written again, it reads the same.
    const std::optional<ResumeRecord> again = parseResumeRecord(formatResumeRecord(*record));
    // The fields are compared, not the text, so a row may be spelled differently from what
    // formatResumeRecord writes, as the one without its last newline may be.
    ASSERT_TRUE(again.has_value()) << formatResumeRecord(*record);
    EXPECT_EQ(again->url, record->url);
    EXPECT_EQ(again->validator, record->validator);
    EXPECT_EQ(again->whole, record->whole);
    EXPECT_EQ(again->fileSize, record->fileSize);
  }
}

// ---- what the tests watch ------------------------------------------------------

// Answers every question as told, and presses Cancel once when `pressAt`
// says so.
class WatchingProgress : public ProgressSink {
 public:
  // Returning false is how Cancel is pressed; ProgressShown::show then asks for confirmation.
  // `pressed` is set first, so after a No at 50 percent the update at 51 returns true although
  // pressAt still holds.
  bool Update(int percent, const std::string&) override {
    EXPECT_GE(percent, 0);
    EXPECT_LE(percent, 100);
    lastPercent = percent;
    if (!pressed && pressAt(percent)) {
      pressed = true;
      return false;
    }
    return true;
  }
  // Cancel is pressed only through Update, since pressAt needs a percentage.
  bool Pulse() override { return true; }
  bool ConfirmCancel() override {
    // Counted before the sleep and the answer, so a test can tell how often it was asked. The
    // sleep holds up the thread that asks, as a player who thinks it over would.
    ++questions;
    std::this_thread::sleep_for(thinkTime);
    return stop;
  }
  void Resume() override {}
  void Disable() override {}
  // This holds for failing downloads too: their reason is read from the returned Status.
  void LogError(const std::string& line) override { ADD_FAILURE() << "a download logs nothing: " << line; }

  std::function<bool(int)> pressAt = [](int) { return false; };
  bool stop = false;
  std::chrono::milliseconds thinkTime{0};
  bool pressed = false;
  int questions = 0;
  // Stays -1 if no Update came at all, which a lower bound on the percentage then catches.
  int lastPercent = -1;
};

// Gathers the log lines of a download as one text to search. The lock is held both while a line is
// added and while the text is copied, so a line is never seen half written, and the copy stays
// valid while more lines arrive.
class CollectingLog : public EventLog {
 public:
  void Record(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ += line + "\n";
  }
  std::string text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  // Mutable because text() is const and still has to lock.
  mutable std::mutex mutex_;
  std::string text_;
};

// One line of nginx's access log.
struct Served {
  // A header the request did not send stands as "-" in range and ifRange. The byte count is
  // compared directly with file sizes, so it must be that of the body alone.
  int status = 0;
  std::string range, ifRange;
  std::uint64_t bytes = 0;
};

// Reads the log lines from index `from` on. Callers take accessLog().size() before a download, so
// that only its own requests are returned.
std::vector<Served> servedSince(const fixture::Nginx& nginx, std::size_t from) {
  std::vector<Served> served;
  const std::vector<std::string> lines = nginx.accessLog();
  for (std::size_t i = from; i < lines.size(); ++i) {
    std::istringstream line(lines[i]);
    std::string method, uri, range, ifRange;
    Served one;
    // The order must match the log's format. GET /f 206 "bytes=0-99" "-" 100 gives status 206,
    // range bytes=0-99, ifRange - and 100 bytes; std::quoted strips the quotes. Once a field
    // cannot be read, those after it keep their defaults, and the sums no longer add up.
    line >> method >> uri >> one.status >> std::quoted(range) >> std::quoted(ifRange) >> one.bytes;
    one.range = range;
    one.ifRange = ifRange;
    served.push_back(one);
  }
  return served;
}

// Split by status, because 206 counts bytes sent for ranges and 200 those of answers with the
// whole file.
std::uint64_t bytesOf(const std::vector<Served>& served, int status) {
  std::uint64_t sum = 0;
  for (const Served& one : served) sum += one.status == status ? one.bytes : 0;
  return sum;
}

// A published file, a data folder, the start's client and its log.
class DownloadInPieces : public ::testing::Test {
 protected:
  void SetUp() override { fixture::makeFolders(site); }

  // Short time-outs and delays keep failing attempts quick, and no jitter keeps the delays fixed.
  // The client is taken as it is at the call, so a test that replaces it must do so first.
  DownloadOptions optionsFor(std::uint64_t size) {
    DownloadOptions options;
    options.http.connectTimeout = 5s;
    options.http.stallTimeout = 1s;
    options.http.tickInterval = 20ms;
    options.http.client = client;
    options.http.log = &log;
    options.retry.attempts = 3;
    options.retry.firstDelay = options.retry.secondDelay = 50ms;
    options.retry.jitter = 0ms;
    options.resumable = true;
    // Also decides the way of the download: without a size it is not split into pieces.
    options.expectedSize = size;
    return options;
  }

  // The record beside the target, read.
  std::optional<ResumeRecord> record() const { return parseResumeRecord(fixture::readFile(resumeRecordPath(target))); }

  // Must stay the first member: site and target are built from it, and members are initialized in
  // the order of their declaration.
  fixture::TempDir dir;
  const std::string site = dir / "site";
  const std::string target = dir / "data/runtime.zip";
  // One client for the downloads of a test, new for each test, so connectionsOpened() starts
  // without the connections of other tests.
  std::shared_ptr<HttpClient> client = std::make_shared<HttpClient>();
  CollectingLog log;
};

// ---- through nginx -----------------------------------------------------------------

// A line that caps each connection at 2 MB/s: connections are added while
// they raise the rate, and each byte comes once.
TEST_F(DownloadInPieces, ArrivesWholeOverSeveralConnectionsAndNoByteComesTwice) {
  if (!fixture::Nginx::available()) GTEST_SKIP() << "needs nginx";
  // The odd bytes at the end make the last piece shorter than the others, so its size has to be
  // worked out too.
  const std::string content = fixture::randomBytes(16 * kPiece + 12345, 7);
  fixture::writeFile(site + "/runtime.zip", content);
  fixture::Nginx nginx(site, 2'000'000);
  WatchingProgress progress;
  // The question stops every piece while it is asked, and No goes on.
  progress.pressAt = [](int percent) { return percent >= 50; };
  // Long enough to span many ticks of 20 ms, but below the stall time-out of 1 s.
  progress.thinkTime = 300ms;

  const Status status =
      downloadFile(nginx.url("/runtime.zip"), target, "Downloading Java runtime", progress, optionsFor(content.size()));
  ASSERT_TRUE(status.ok()) << status.reason() << "\n" << log.text();
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both files, megabytes of random
  // bytes, on a mismatch.
  EXPECT_TRUE(fixture::readFile(target) == content) << "the file is not the published one";
  EXPECT_FALSE(fixture::exists(resumeRecordPath(target))) << "a whole file has no record";
  EXPECT_EQ(progress.questions, 1);
  // The last percentage shown need not be 100, so the check only asks that the display went on
  // well after the question at 50.
  EXPECT_GE(progress.lastPercent, 90);

  const std::vector<Served> served = servedSince(nginx, 0);
  EXPECT_EQ(bytesOf(served, 206), content.size()) << "a byte came twice, or not at all";
  EXPECT_EQ(bytesOf(served, 200), 0u);
  // front() below needs at least one entry.
  ASSERT_FALSE(served.empty());
  EXPECT_EQ(served.front().ifRange, "-") << "the first answer names the validator";
  // Every later request must carry If-Range: if the file changes meanwhile, the server then
  // answers with the whole new file instead of a range that would be mixed with old bytes.
  for (std::size_t i = 1; i < served.size(); ++i) EXPECT_NE(served[i].ifRange, "-") << "request " << i;
  EXPECT_GE(client->connectionsOpened(), 3) << log.text();
  EXPECT_LE(client->connectionsOpened(), kMaxDownloadConnections);
  EXPECT_NE(log.text().find("4 connections from now on"), std::string::npos) << log.text();
}

// A Cancel while the pieces arrive keeps the whole ones, named in the
// record; the next start asks only for the others.
TEST_F(DownloadInPieces, AfterAStopTheNextStartFetchesOnlyTheMissingPieces) {
  if (!fixture::Nginx::available()) GTEST_SKIP() << "needs nginx";
  const std::string content = fixture::randomBytes(12 * kPiece + 999, 8);
  fixture::writeFile(site + "/runtime.zip", content);
  fixture::Nginx nginx(site, 2'000'000);
  const std::string url = nginx.url("/runtime.zip");
  WatchingProgress stopping;
  stopping.pressAt = [](int percent) { return percent >= 40; };
  stopping.stop = true;
  EXPECT_TRUE(downloadFile(url, target, "Downloading Java runtime", stopping, optionsFor(content.size())).cancelled());

  const std::optional<ResumeRecord> kept = record();
  // The text of the record is printed on failure, as a damaged record and a missing one both read
  // as no value.
  ASSERT_TRUE(kept.has_value()) << fixture::readFile(resumeRecordPath(target));
  ASSERT_TRUE(kept->hasPieces());
  std::uint64_t wholeBytes = 0;
  const std::string partial = fixture::readFile(target);
  for (std::size_t piece = 0; piece < kept->whole.size(); ++piece) {
    if (!kept->whole[piece]) continue;
    // The last piece ends with the file: piece 12 begins at 12 * kPiece, where 999 bytes are left,
    // so its size is 999 and not kPiece.
    const std::uint64_t begin = piece * kPiece, size = std::min<std::uint64_t>(kPiece, content.size() - begin);
    wholeBytes += size;
    // A partial file that ends inside the piece compares unequal as well, so a claimed piece must
    // be there in full.
    EXPECT_TRUE(partial.compare(begin, size, content, begin, size) == 0) << "piece " << piece << " is claimed, not whole";
  }
  // Forty percent of the file is nearly five pieces of bytes, but some of them lie in unfinished
  // pieces, so only two whole ones are asked for. With none kept, or all, the second start would
  // prove nothing.
  EXPECT_GE(wholeBytes, 2 * kPiece);
  EXPECT_LT(wholeBytes, content.size());

  // Taken before the second start, so that the bytes of the first are not counted with it.
  const std::size_t before = nginx.accessLog().size();
  WatchingProgress progress;
  const Status status = downloadFile(url, target, "Downloading Java runtime", progress, optionsFor(content.size()));
  ASSERT_TRUE(status.ok()) << status.reason();
  EXPECT_TRUE(fixture::readFile(target) == content);
  EXPECT_FALSE(fixture::exists(resumeRecordPath(target)));
  const std::vector<Served> served = servedSince(nginx, before);
  // A piece that was under way at the stop counts as missing and comes again from its first byte.
  EXPECT_EQ(bytesOf(served, 206), content.size() - wholeBytes) << "only the missing pieces come";
  EXPECT_EQ(bytesOf(served, 200), 0u);
}

// Where pieces do not pay, one plain request as before.
TEST_F(DownloadInPieces, SmallFilesUnknownSizesAndTheSingleConnectionOptionUseOneRequest) {
  if (!fixture::Nginx::available()) GTEST_SKIP() << "needs nginx";
  const std::string small = fixture::randomBytes(3 * kPiece, 9), large = fixture::randomBytes(6 * kPiece, 10);
  fixture::writeFile(site + "/small.zip", small);
  fixture::writeFile(site + "/large.zip", large);
  fixture::Nginx nginx(site);
  const struct {
    const char* row;
    std::string file;
    const std::string& content;
    std::function<void(DownloadOptions&)> change;
  } rows[] = {
      {"a file of fewer than four pieces", "/small.zip", small, [](DownloadOptions&) {}},
      {"no size from the manifest", "/large.zip", large, [](DownloadOptions& o) { o.expectedSize.reset(); }},
      {"one connection asked for", "/large.zip", large, [](DownloadOptions& o) { o.maxConnections = 1; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    DownloadOptions options = optionsFor(row.content.size());
    // Applied last, so that a row can take back what optionsFor has set.
    row.change(options);
    const std::size_t before = nginx.accessLog().size();
    WatchingProgress progress;
    ASSERT_TRUE(downloadFile(nginx.url(row.file), target, "Downloading", progress, options).ok());
    EXPECT_TRUE(fixture::readFile(target) == row.content);
    const std::vector<Served> served = servedSince(nginx, before);
    // From the second row on, the target still holds the previous row's file. A single plain
    // request shows that without a record nothing of it is reused.
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].status, 200);
    EXPECT_EQ(served[0].range, "-");
  }
}

// A record left by an earlier start: kept when it fits the file, whatever
// its form; dropped when it does not.
TEST_F(DownloadInPieces, EarlierRecordsAreKeptWhenTheyFitTheFileAndDroppedWhenNot) {
  if (!fixture::Nginx::available()) GTEST_SKIP() << "needs nginx";
  const std::string content = fixture::randomBytes(8 * kPiece + 100, 11);
  fixture::writeFile(site + "/runtime.zip", content);
  fixture::Nginx nginx(site);
  const std::string url = nginx.url("/runtime.zip");
  // nginx's validator of the file, from a download that keeps its record.
  {
    WatchingProgress stopping;
    // Cancel comes with the first percentage shown, early enough to leave a record behind.
    stopping.pressAt = [](int) { return true; };
    stopping.stop = true;
    (void)downloadFile(url, target, "Downloading", stopping, optionsFor(content.size()));
  }
  ASSERT_TRUE(record().has_value()) << "no validator to resume with";
  // Read now, because the rows below overwrite the record.
  const std::string validator = record()->validator;
  const std::string head = url + "\n" + validator + "\n";
  // A record another server of the file left (DownloadOptions::sameFileAt):
  // its validator is that server's, which nginx here would never match.
  const std::string other = "http://127.0.0.1:1/runtime.zip";
  const std::string otherHead = other + "\n\"elsewhere\"\n";
  // Without its list of pieces, which each row adds. The file has pieces 0 to 8, and piece 8 is
  // only 100 bytes long.
  const std::string pieces = "pieces " + std::to_string(kPiece) + " " + std::to_string(content.size());

  const struct {
    const char* row;
    std::string recordText;
    // A length of 5 * kPiece cannot hold piece 7. A record that claims it is dropped as a whole,
    // so that even its piece 0 is fetched again.
    std::uint64_t fileLength;  // the file holds the published bytes up to here, zeros after
    int connections;
    // With 0, 3, 4 and 7 whole, pieces 1, 2, 5, 6 and the 100 bytes of 8 are sent: the size less 4
    // * kPiece. A length of 2 * kPiece + 500 saves two pieces when fetching in pieces, but also
    // the 500 bytes on one connection. One connection given 0-2,5 continues after piece 2 and
    // fetches 5 again.
    std::uint64_t fetched;  // bytes the server sends
    bool sameFileAtOther;   // `other` serves the same file
  } rows[] = {
      {"a record from before the pieces keeps the pieces the length covers", head, 2 * kPiece + 500,
       kMaxDownloadConnections, content.size() - 2 * kPiece, false},
      {"whole pieces anywhere", head + pieces + " 0,3-4,7\n", 8 * kPiece, kMaxDownloadConnections,
       content.size() - 4 * kPiece, false},
      {"a piece past the file's end: fetched anew", head + pieces + " 0,7\n", 5 * kPiece, kMaxDownloadConnections,
       content.size(), false},
      {"another size: fetched anew", head + "pieces " + std::to_string(kPiece) + " " +
           std::to_string(content.size() + 1) + " 0\n", 2 * kPiece, kMaxDownloadConnections, content.size(), false},
      {"a damaged record: fetched anew", head + "pieces x\n", 2 * kPiece, kMaxDownloadConnections, content.size(),
       false},
      {"another URL: fetched anew", otherHead, 2 * kPiece, kMaxDownloadConnections, content.size(), false},
      {"another URL with pieces: fetched anew", otherHead + pieces + " 0,3-4,7\n", 8 * kPiece,
       kMaxDownloadConnections, content.size(), false},
      {"on one connection, the whole pieces at the start", head + pieces + " 0-2,5\n", 6 * kPiece, 1,
       content.size() - 3 * kPiece, false},
      {"another server of the file: its whole pieces anywhere", otherHead + pieces + " 0,3-4,7\n", 8 * kPiece,
       kMaxDownloadConnections, content.size() - 4 * kPiece, true},
      {"another server of the file, on one connection: the whole pieces at the start",
       otherHead + pieces + " 0-2,5\n", 6 * kPiece, 1, content.size() - 3 * kPiece, true},
      {"another server of the file, on one connection, a record from before the pieces: the length", otherHead,
       2 * kPiece + 500, 1, content.size() - 2 * kPiece - 500, true},
      {"another server of the file without pieces, in pieces: fetched anew", otherHead, 2 * kPiece + 500,
       kMaxDownloadConnections, content.size(), true},
      {"another server of the file, another size: fetched anew", otherHead + "pieces " + std::to_string(kPiece) +
           " " + std::to_string(content.size() + 1) + " 0\n", 2 * kPiece, kMaxDownloadConnections, content.size(),
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    std::string file = content.substr(0, row.fileLength);
    // Bytes of pieces not claimed are wrong, as holes of a kill are.
    if (row.recordText.find(" 0,3-4,7") != std::string::npos)
      for (std::uint64_t piece : {1, 2, 5, 6}) file.replace(piece * kPiece, kPiece, kPiece, '\0');
    // Both files are set up anew for each row, as a finished download leaves a whole target and no
    // record.
    fixture::writeFile(target, file);
    fixture::writeFile(resumeRecordPath(target), row.recordText);
    DownloadOptions options = optionsFor(content.size());
    options.maxConnections = row.connections;
    // Without this list a record that names `other` is dropped, as the rows with another URL show.
    if (row.sameFileAtOther) options.sameFileAt = {other, url};
    const std::size_t before = nginx.accessLog().size();
    WatchingProgress progress;
    const Status status = downloadFile(url, target, "Downloading", progress, options);
    ASSERT_TRUE(status.ok()) << status.reason();
    EXPECT_TRUE(fixture::readFile(target) == content);
    EXPECT_FALSE(fixture::exists(resumeRecordPath(target)));
    const std::vector<Served> served = servedSince(nginx, before);
    // Both statuses are added up, so that bytes sent needlessly show whichever way they came.
    EXPECT_EQ(bytesOf(served, 206) + bytesOf(served, 200), row.fetched);
    // Another server's validator is never sent: this one's, once it named it.
    for (const Served& one : served) EXPECT_NE(one.ifRange, "\"elsewhere\"");
  }
}

// ---- servers that misbehave ------------------------------------------------------

// A file served in ranges by a script, which can misbehave one way.
struct RangeScript {
  std::string content;
  bool ignoreRanges = false;               // every answer a 200 with the whole file
  bool noValidator = false;                // no ETag
  // Counted from the start of the file, not of the answer.
  std::optional<std::uint64_t> stallAt;    // the first request over this byte stalls there
  std::optional<std::string> replacement;  // from the second request on, the file is this one (another ETag)
  std::optional<std::uint64_t> firstTotal;  // the first answer's total
  std::optional<std::uint64_t> laterTotal;  // later answers' total
  bool shiftedRange = false;               // later answers start a byte late
};

// Returns the header's value, or an empty string when it is absent. The line break before the name
// keeps "Range" from matching inside "If-Range"; the 4 skips that line break and the ": " after
// the name.
std::string headerOf(const std::string& head, const std::string& name) {
  const auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const auto begin = at + name.size() + 4;
  return head.substr(begin, head.find("\r\n", begin) - begin);
}

// Builds the answer to one request; requestNumber counts from 0, so "later" means 1 and up. It
// starts as a correct range server's answer, and each field set in the script bends one part of
// it.
fixture::Response answer(const RangeScript& script, int requestNumber, const fixture::Request& request) {
  const bool replaced = script.replacement && requestNumber > 0;
  const std::string& content = replaced ? *script.replacement : script.content;
  // The validator changes along with the content, so an If-Range from before the replacement no
  // longer matches and brings the whole new file.
  const std::string etag = replaced ? "\"second\"" : "\"first\"";
  fixture::Response response;
  if (!script.noValidator) response.headers.push_back({"ETag", etag});
  const std::string range = headerOf(request.head, "Range"), ifRange = headerOf(request.head, "If-Range");
  std::uint64_t first = 0, last = 0;
  // Both ends must be given: "bytes=500-" yields only one number and is answered with the whole
  // file.
  const bool ranged = std::sscanf(range.c_str(), "bytes=%" SCNu64 "-%" SCNu64, &first, &last) == 2;
  if (!ranged || script.ignoreRanges || (!ifRange.empty() && ifRange != etag)) {
    response.body = content;
    return response;
  }
  // Only the start moves, so header and body still agree: a request for 100-199 gets 99 bytes
  // marked 101-199. Only a comparison with the range asked for finds it.
  if (script.shiftedRange && requestNumber > 0) ++first;
  // A changed total appears in Content-Range alone; the body keeps the right bytes.
  std::uint64_t total = content.size();
  if (requestNumber == 0 && script.firstTotal) total = *script.firstTotal;
  if (requestNumber > 0 && script.laterTotal) total = *script.laterTotal;
  response.status = 206;
  // Both ends of a range are included, so 0-99 is 100 bytes.
  response.body = content.substr(first, last + 1 - first);
  response.headers.push_back(
      {"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total)});
  return response;
}

TEST_F(DownloadInPieces, ServersThatMisbehaveEndAsOnOneConnectionNeverWithAWrongFile) {
  const std::string content = fixture::randomBytes(8 * kPiece + 77, 12);
  // Of the same length as content, so a size check cannot tell the two apart; only the validator
  // can.
  const std::string other = fixture::randomBytes(content.size(), 13);
  using Change = std::function<void(RangeScript&)>;
  const struct {
    const char* row;
    Change misbehave;
    std::string ending;         // the reason's text (for a failure)
    const std::string* result;  // the file when whole; null: a failure
    const char* logged;         // a line of the log
    // One where the download gives up on pieces and asks for the whole file; none where the pieces
    // succeed or the download fails at once.
    int plainRequests;          // requests without Range
  } rows[] = {
      {"a server that ignores ranges", [](RangeScript& s) { s.ignoreRanges = true; }, "", &content,
       "answered 200 to a request for a piece", 1},
      {"a server that names no version", [](RangeScript& s) { s.noValidator = true; }, "", &content,
       "names no version", 1},
      {"a piece that stalls is asked for again", [](RangeScript& s) { s.stallAt = 6 * kPiece + 1000; }, "", &content,
       "asking again for pieces", 0},
      {"a file replaced between pieces comes anew, whole", [&](RangeScript& s) { s.replacement = other; }, "", &other,
       "answered 200 to a request for a piece", 1},
      {"a first answer of another size fails as on one connection",
       [&](RangeScript& s) { s.firstTotal = content.size() + 1; },
       "the server announces " + std::to_string(content.size() + 1) + " bytes for ", nullptr, "", 0},
      {"a later answer of another size: the whole file on one connection",
       [&](RangeScript& s) { s.laterTotal = content.size() + 1; }, "", &content, "bytes now", 1},
      {"an answer for another range", [](RangeScript& s) { s.shiftedRange = true; }, "", &content,
       "not the range asked for", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    fixture::FixtureServer server;
    // Atomic because requests of several connections may reach the responder at the same time.
    std::atomic<int> requests{0};
    std::atomic<bool> stalled{false};
    RangeScript script;
    script.content = content;
    row.misbehave(script);
    server.setResponder("/runtime.zip", [&](const fixture::Request& request) {
      fixture::Response response = answer(script, requests++, request);
      // Stalls one answer only, so that the repeated request for the piece can succeed.
      if (script.stallAt && response.status == 206 && !stalled) {
        std::uint64_t first = 0, last = 0;
        std::sscanf(headerOf(request.head, "Range").c_str(), "bytes=%" SCNu64 "-%" SCNu64, &first, &last);
        if (first <= *script.stallAt && *script.stallAt <= last) {
          stalled = true;
          // Turns the file offset into one within the body: for a request that begins at 6 *
          // kPiece, the answer stops after 1000 bytes.
          response.stallAfter = *script.stallAt - first;
        }
      }
      return response;
    });
    (void)::unlink(target.c_str());
    (void)::unlink(resumeRecordPath(target).c_str());
    // Replaced before optionsFor takes it, so that no row uses connections left from the previous
    // row's server.
    client = std::make_shared<HttpClient>();
    WatchingProgress progress;
    DownloadOptions options = optionsFor(content.size());
    // Only the stalled piece waits for the stall time-out; a busy machine
    // must not cut off the others.
    if (!script.stallAt) options.http.stallTimeout = 20s;
    const Status status = downloadFile(server.url("/runtime.zip"), target, "Downloading", progress, options);
    if (row.result) {
      ASSERT_TRUE(status.ok()) << status.reason() << "\n" << log.text();
      EXPECT_TRUE(fixture::readFile(target) == *row.result) << "not the file the server has now";
      EXPECT_FALSE(fixture::exists(resumeRecordPath(target)));
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_NE(status.reason().find(row.ending), std::string::npos) << status.reason();
      EXPECT_FALSE(fixture::exists(resumeRecordPath(target))) << "a file of another size is no part of this one";
      EXPECT_EQ(fixture::readFile(target), "");
    }
    EXPECT_NE(log.text().find(row.logged), std::string::npos) << log.text();
    int plain = 0;
    for (const fixture::Request& request : server.requests()) plain += headerOf(request.head, "Range").empty();
    EXPECT_EQ(plain, row.plainRequests);
    // Otherwise the row could pass without the stall having happened.
    if (script.stallAt) {
      EXPECT_TRUE(stalled);
    }
    // Lets go of the answer still held back, before the server goes out of scope.
    server.releaseStalls();
  }
}

}  // namespace
