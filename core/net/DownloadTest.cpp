/*
 * Runs downloadFile against a local HTTP server with scripted answers and checks the bytes on
 * disk, the requests sent, the progress shown and the reason given. A test scripts a Response or a
 * RangeServer, starts the download, mostly through fetch, with a RecordingProgress that plays the
 * user, then compares. quickOptions makes one attempt, so that a single transfer's behaviour
 * shows; retryingOptions makes three with short waits. RangeServer builds its answer anew for each
 * request and numbers the requests for its failure script, so a test can break one transfer and
 * watch how the next resumes.
 */
#include "Download.h"
#include "ResumeRecord.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "FixtureServer.h"
#include "TempDir.h"

namespace {

using fixture::Response;
using fixture::randomBytes;
using namespace std::chrono_literals;

const std::string MESSAGE = "Downloading client";

// downloadFile with its failure's reason in `reason` (emptied on success).
bool fetch(const std::string& url, const std::string& path, const std::string& message, ProgressSink& progress,
           const DownloadOptions& options, std::string& reason) {
  const Status status = downloadFile(url, path, message, progress, options);
  reason = status.reason();
  return status.ok();
}


// Records what the download shows and plays the user: presses Cancel when
// `pressCancel` says so, and answers the confirmation with `stop` after
// `thinkTime`.
class RecordingProgress : public ProgressSink {
 public:
  struct Update {
    int percent;
    std::string text;
  };

  // The update is stored before pressCancel is asked, so the one that triggers the Cancel is
  // recorded too. Returning false means that Cancel was pressed.
  bool Update(int percent, const std::string& text) override {
    EXPECT_FALSE(disabled) << "shown after Disable";
    updates.push_back({percent, text});
    return !pressCancel(percent);
  }
  bool Pulse() override {
    ++pulses;
    return true;
  }
  // Blocks the thread that asks, as an open dialog would, for the whole of thinkTime.
  bool ConfirmCancel() override {
    ++confirmations;
    std::this_thread::sleep_for(thinkTime);
    return stop;
  }
  void Resume() override { ++resumes; }
  void Disable() override { disabled = true; }
  void LogError(const std::string& line) override { ADD_FAILURE() << "a download logs nothing: " << line; }

  std::function<bool(int percent)> pressCancel = [](int) { return false; };
  bool stop = false;
  std::chrono::milliseconds thinkTime{0};

  // Plain Update would not compile here: the method of that name hides the struct, and the struct
  // keyword reaches past it.
  std::vector<struct Update> updates;
  int pulses = 0;
  int confirmations = 0;
  int resumes = 0;
  bool disabled = false;
};

// HttpOptions allows 30 seconds for connecting and for silence; the limits here make a silent
// server fail after about one second. Tests about silence set their own stallTimeout on the copy
// they get.
DownloadOptions quickOptions() {
  DownloadOptions options;
  options.http.connectTimeout = 5s;
  options.http.stallTimeout = 1s;
  options.http.tickInterval = 20ms;
  options.retry.attempts = 1;  // one transfer's behaviour; retries have tests of their own
  return options;
}

// Every text is exactly the message and its percentage; the percentage
// never goes back and never shows 100.
void expectWellFormedProgress(const RecordingProgress& progress) {
  // Equal neighbours pass, since a percentage may be shown again while no data comes: 0, 40, 40,
  // 99 is fine, 0, 40, 39 fails.
  int last = 0;
  for (const auto& update : progress.updates) {
    EXPECT_EQ(update.text, MESSAGE + "... (" + std::to_string(update.percent) + "%)");
    EXPECT_GE(update.percent, last);
    EXPECT_LT(update.percent, 100);
    last = update.percent;
  }
}

class DownloadTest : public ::testing::Test {
 protected:
  fixture::TempDir folder;
  fixture::FixtureServer server;
};

TEST_F(DownloadTest, WritesTheWholeBodyToTheTarget) {
  const std::string body = randomBytes(3 * 1024 * 1024 + 5, 1);
  Response response;
  response.body = body;
  // 3145733 bytes at 12 MiB a second take about a quarter of a second, which spans several ticks
  // of 20 ms.
  response.bytesPerSecond = 12 * 1024 * 1024;  // several chunks, so that progress shows
  server.set("/client.jar", response);
  const std::string target = folder / "client.jar";

  RecordingProgress progress;
  std::string reason;
  EXPECT_TRUE(fetch(server.url("/client.jar"), target, MESSAGE, progress, quickOptions(), reason))
      << reason;
  EXPECT_EQ(fixture::readFile(target), body);
  EXPECT_FALSE(progress.updates.empty());
  expectWellFormedProgress(progress);
  EXPECT_EQ(progress.pulses, 0);
  EXPECT_EQ(progress.confirmations, 0);
  EXPECT_EQ(server.requestCount("/client.jar"), 1);
}

// Each row must end as a failure, yet the bytes that came stay in the target. That holds even when
// the whole body came: without a Content-Length or a manifest size nothing proves it complete, and
// with 262145 bytes announced for 262144 the transfer counts as cut short.
TEST_F(DownloadTest, ResponsesThatDoNotCompleteLeaveWhatArrived) {
  const std::string body = randomBytes(256 * 1024, 2);
  const std::string half = body.substr(0, body.size() / 2);
  // The inner server takes a port and gives it up at the end of the block, which leaves the "no
  // connection" row a port where nothing listens.
  std::uint16_t closedPort = 0;
  {
    fixture::FixtureServer gone;
    closedPort = gone.port();
  }
  const struct Row {
    const char* name;
    // Changes the answer after its body is filled in, which is why rows can use r.body.size().
    // Null means that no answer is set up and the closed port is used.
    std::function<void(Response&)> script;
    std::string expectedContent;
    // Of these rows only the one with Content-Length 0 pulses; without a Content-Length the
    // display stays at 0 percent instead.
    bool expectPulse;
    bool expectOnlyZeroPercent;
  } rows[] = {
      {"not found", [](Response& r) { r.status = 404; }, "", false, false},
      {"server error", [](Response& r) { r.status = 500; }, "", false, false},
      {"no connection", nullptr, "", false, false},
      {"no Content-Length", [](Response& r) { r.sendContentLength = false; }, body, false, true},
      {"Content-Length 0", [](Response& r) { r.body.clear(); }, "", true, false},
      {"Content-Length larger than the body", [](Response& r) { r.announcedLength = r.body.size() + 1; }, body, false,
       false},
      {"dropped half-way", [&](Response& r) { r.closeAfter = half.size(); }, half, false, false},
      {"silent half-way", [&](Response& r) { r.stallAfter = half.size(); }, half, false, false},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = "/file" + std::to_string(++index);
    std::string url = "http://127.0.0.1:" + std::to_string(closedPort) + path;
    if (row.script) {
      Response response;
      response.body = body;
      row.script(response);
      server.set(path, response);
      url = server.url(path);
    }
    const std::string target = folder / ("target" + std::to_string(index));
    // The older file shows whether the target was emptied: after a 404, a 500 or a refused
    // connection its content is gone, although no new byte came.
    fixture::writeFile(target, "an older file that the download replaces");

    RecordingProgress progress;
    std::string reason;
    EXPECT_FALSE(fetch(url, target, MESSAGE, progress, quickOptions(), reason));
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(fixture::readFile(target), row.expectedContent);
    EXPECT_EQ(progress.pulses > 0, row.expectPulse);
    expectWellFormedProgress(progress);
    if (row.expectOnlyZeroPercent) {
      for (const auto& update : progress.updates) EXPECT_EQ(update.percent, 0);
    }
  }
}

// expectedSize outranks what the server says. With 204800 bytes expected, an announced 204804 or
// 204799 is refused at the head of the answer, before a byte is written; without an announcement
// the file may grow to 204800 bytes and anything beyond fails the download.
TEST_F(DownloadTest, TheManifestsSizeEndsEveryDownloadWhateverTheServerSendsOrAnnounces) {
  const std::string body = randomBytes(200 * 1024, 3);
  const std::uint64_t size = body.size();
  const struct Row {
    const char* name;
    std::function<void(Response&)> script;
    std::string reason;  // "" when the file comes whole
    std::uint64_t mostOnDisk;
  } rows[] = {
      {"the size announced and sent", [](Response&) {}, "", size},
      {"the size sent without Content-Length", [](Response& r) { r.sendContentLength = false; }, "", size},
      {"a file without end", [](Response& r) { r.sendContentLength = false; r.endless = true; },
       "the server sent more than the " + std::to_string(size) + " bytes the manifest gives for ", size},
      {"a larger file announced", [](Response& r) { r.body += "more"; },
       "the server announces " + std::to_string(size + 4) + " bytes for ", 0},
      {"a smaller file announced", [](Response& r) { r.body.pop_back(); },
       "the server announces " + std::to_string(size - 1) + " bytes for ", 0},
      {"a larger file sent without Content-Length",
       [](Response& r) { r.body += "more"; r.sendContentLength = false; },
       "the server sent more than the " + std::to_string(size) + " bytes", size},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = "/sized" + std::to_string(++index);
    Response response;
    response.body = body;
    // The ETag makes resuming possible in principle, so the missing record checked below cannot be
    // put down to a missing validator.
    response.headers = {{"ETag", "\"v1\""}};
    row.script(response);
    server.set(path, response);
    const std::string target = folder / ("sized" + std::to_string(index));

    DownloadOptions options = quickOptions();
    options.expectedSize = size;
    options.resumable = true;
    RecordingProgress progress;
    std::string reason;
    const bool whole = fetch(server.url(path), target, MESSAGE, progress, options, reason);
    EXPECT_EQ(whole, row.reason.empty()) << reason;
    EXPECT_EQ(reason.rfind(row.reason, 0), 0u) << reason;
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_LE(static_cast<std::uint64_t>(info.st_size), row.mostOnDisk);
    if (whole) {
      EXPECT_EQ(fixture::readFile(target), body);
    }
    EXPECT_FALSE(fixture::exists(target + ".resume")) << "what is not the file is never resumed";
    EXPECT_EQ(server.requestCount(path), 1);
  }
}

// A body paced so that it arrives in many chunks over about half a second.
class PacedDownloadTest : public DownloadTest {
 protected:
  void SetUp() override {
    Response response;
    response.body = body;
    response.bytesPerSecond = 800 * 1000;
    server.set("/runtime.zip", response);
  }
  const std::string body = randomBytes(400 * 1000, 3);
  const std::string target = folder / "runtime.zip";
};

TEST_F(PacedDownloadTest, CancelThenNoGoesOnToTheEnd) {
  // The user looks at the question for longer than the server may stay
  // silent: the time in the dialog is no silence of the server.
  DownloadOptions options = quickOptions();
  options.http.stallTimeout = 500ms;
  RecordingProgress progress;
  bool pressed = false;
  // exchange returns the old value of pressed, so Cancel is pressed at one update, the first above
  // 0 percent. At 0 the && stops early and pressed stays false.
  progress.pressCancel = [&](int percent) { return percent > 0 && !std::exchange(pressed, true); };
  progress.thinkTime = 1200ms;
  progress.stop = false;
  std::string reason;
  EXPECT_TRUE(fetch(server.url("/runtime.zip"), target, MESSAGE, progress, options, reason)) << reason;
  EXPECT_EQ(progress.confirmations, 1);
  EXPECT_EQ(progress.resumes, 1);
  EXPECT_FALSE(progress.disabled);
  EXPECT_EQ(fixture::readFile(target), body);
  EXPECT_EQ(server.requestCount("/runtime.zip"), 1);
}

TEST_F(PacedDownloadTest, CancelThenYesStopsAndKeepsThePartialFile) {
  RecordingProgress progress;
  // This user would press at each update above 0 percent; the single confirmation below thus shows
  // that nothing is asked again after the Yes.
  progress.pressCancel = [](int percent) { return percent > 0; };
  progress.stop = true;
  std::string reason;
  EXPECT_FALSE(fetch(server.url("/runtime.zip"), target, MESSAGE, progress, quickOptions(), reason));
  EXPECT_EQ(progress.confirmations, 1);
  EXPECT_EQ(progress.resumes, 0);
  EXPECT_TRUE(progress.disabled);
  const std::string partial = fixture::readFile(target);
  EXPECT_GT(partial.size(), 0u);
  EXPECT_LT(partial.size(), body.size());
  EXPECT_EQ(partial, body.substr(0, partial.size()));
}

TEST_F(DownloadTest, CancelIsNoticedWhileNoDataArrives) {
  // The server goes silent at half of the body, for longer than the test
  // waits; only the regular progress updates can bring the Cancel.
  const std::string body = randomBytes(200 * 1000, 4);
  Response response;
  response.body = body;
  response.stallAfter = body.size() / 2;
  server.set("/silent", response);
  DownloadOptions options = quickOptions();
  options.http.stallTimeout = 10s;

  RecordingProgress progress;
  int shownAtHalf = 0;
  // Half of 200000 bytes gives 50 percent. The first 50 can stem from the last data; waiting for a
  // second one makes the Cancel come from an update repeated during the silence. The count rises
  // only at 50, as && skips it otherwise.
  progress.pressCancel = [&](int percent) { return percent == 50 && ++shownAtHalf == 2; };
  progress.stop = true;
  std::string reason;
  EXPECT_FALSE(fetch(server.url("/silent"), folder / "silent", MESSAGE, progress, options, reason));
  EXPECT_TRUE(progress.disabled);
  EXPECT_EQ(fixture::readFile(folder / "silent"), body.substr(0, body.size() / 2));
  server.releaseStalls();
}

// A valid URL would create the folder, as CreatesTheMissingLastFolder shows, so its absence proves
// that the URL is checked before the disk is touched.
TEST_F(DownloadTest, RejectedUrlsTouchNothingOnDisk) {
  const char* urls[] = {"", "not a url", "ftp://127.0.0.1/client.jar", "file:///etc/hostname",
                        "http://", "http//127.0.0.1/client.jar"};
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    RecordingProgress progress;
    EXPECT_FALSE(downloadFile(url, folder / "new/client.jar", MESSAGE, progress, quickOptions()).ok());
    EXPECT_FALSE(fixture::exists(folder / "new"));
    EXPECT_TRUE(progress.updates.empty());
  }
}

TEST_F(DownloadTest, CreatesTheMissingLastFolder) {
  server.setBody("/client.jar", "jar bytes");
  // The mask applies to the whole process, so it is put back right after the download, before a
  // failed ASSERT can leave the test. Mode 0777 without the bits of 0027 gives the 0750 expected
  // below.
  const mode_t mask = umask(0027);
  RecordingProgress progress;
  const bool done =
      downloadFile(server.url("/client.jar"), folder / "clients/client.jar", MESSAGE, progress, quickOptions()).ok();
  umask(mask);
  EXPECT_TRUE(done);
  EXPECT_EQ(fixture::readFile(folder / "clients/client.jar"), "jar bytes");
  struct stat info {};
  ASSERT_EQ(stat((folder / "clients").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0750u);
}

// One missing folder is created, two are not: for missing/deeper neither level may appear. The
// request count after the loop must be zero for the three rows together, so the target is opened
// before the server is contacted.
TEST_F(DownloadTest, ATargetThatCannotBeOpenedFailsBeforeAnyRequest) {
  server.setBody("/client.jar", "jar bytes");
  fixture::makeFolders(folder / "a folder");
  fixture::writeFile(folder / "a file", "");
  const struct {
    const char* name;
    std::string target;
    std::string mustNotExist;
  } rows[] = {
      {"two folder levels missing", folder / "missing/deeper/client.jar", folder / "missing"},
      {"target is a folder", folder / "a folder", ""},
      {"folder is a file", folder / "a file/client.jar", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingProgress progress;
    std::string reason;
    EXPECT_FALSE(fetch(server.url("/client.jar"), row.target, MESSAGE, progress, quickOptions(), reason));
    EXPECT_NE(reason.find(row.target), std::string::npos) << reason;
    if (!row.mustNotExist.empty()) {
      EXPECT_FALSE(fixture::exists(row.mustNotExist));
    }
  }
  EXPECT_EQ(server.requestCount("/client.jar"), 0);
}

TEST_F(DownloadTest, AFailingWriteEndsTheDownload) {
  // Writes to /dev/full fail with "no space left", for every user.
  server.setBody("/client.jar", randomBytes(100 * 1000, 5));
  const std::string target = folder / "client.jar";
  // The download opens the target by its usual path and writes through the link; the reason must
  // name that path, not the device behind it.
  ASSERT_EQ(symlink("/dev/full", target.c_str()), 0);
  RecordingProgress progress;
  std::string reason;
  EXPECT_FALSE(fetch(server.url("/client.jar"), target, MESSAGE, progress, quickOptions(), reason));
  EXPECT_NE(reason.find("while writing " + target), std::string::npos) << reason;
}

}  // namespace

namespace {

// Retries without the waits, so that the tests stay quick.
DownloadOptions retryingOptions() {
  DownloadOptions options = quickOptions();
  options.retry.attempts = 3;
  // With 10 ms waits and no jitter, a pause of a whole second can only come from a server's
  // Retry-After, which the timing check in the retry test needs.
  options.retry.firstDelay = options.retry.secondDelay = 10ms;
  options.retry.jitter = 0ms;
  return options;
}

// The value of a request header line ("range"), or "" when absent.
std::string headerOf(const fixture::Request& request, const std::string& name) {
  std::istringstream lines(request.head);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The key was put in lower case but name is not, so callers must pass lower-case names. Spaces
    // after the colon are skipped: "Range: bytes=5-" gives "bytes=5-".
    if (key == name) return line.substr(line.find_first_not_of(' ', colon + 1));
  }
  return "";
}

// A file server that honours "Range: bytes=N-" with If-Range as nginx does
// (206 from N when the validator matches, else the whole file), and fails
// the first `failures` requests the way `fail` scripts.
class RangeServer {
 public:
  // Takes the server's request observer until the destructor removes it, so one RangeServer at a
  // time can drive a FixtureServer, which must outlive it. Tests with a table build one per row,
  // which starts the numbering at 1 again.
  RangeServer(fixture::FixtureServer& server, std::string body, std::string etag)
      : server_(server), body_(std::move(body)), etag_(std::move(etag)) {
    server_.setRequestObserver([this](const fixture::Request& request) { answer(request); });
  }
  ~RangeServer() { server_.setRequestObserver({}); }

  std::function<void(Response&, int request)> fail;  // may script the n-th answer's failure
  std::string etag() const { return etag_; }
  // Changes what later answers carry. When a fail script calls it, the answer being built keeps
  // the old bytes and tag, because answer has copied them already.
  void replace(std::string body, std::string etag) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    body_ = std::move(body);
    etag_ = std::move(etag);
  }

 private:
  // Builds the answer for one request and registers it under that request's path, so the same file
  // is served at whatever path is asked. This relies on the observer running before the server
  // looks the path up.
  void answer(const fixture::Request& request) {
    // A fail script runs under this lock, and replace locks again on the same thread, which a
    // plain mutex would not allow.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Response response;
    response.headers = {{"ETag", etag_}};
    const std::string range = headerOf(request, "range");
    const std::string ifRange = headerOf(request, "if-range");
    std::uint64_t from = 0;
    // stoull stops at the dash: "bytes=100000-" gives 100000. A Range without If-Range is honoured
    // as well, which is how a second server of the file is asked; a tag that does not match leaves
    // from at 0 and the whole file goes out.
    if (range.rfind("bytes=", 0) == 0 && (ifRange.empty() || ifRange == etag_)) from = std::stoull(range.substr(6));
    if (from > 0) {
      response.status = 206;
      // The last position is inclusive, hence the - 1: from 100000 in a body of 300000 the value
      // reads "bytes 100000-299999/300000".
      response.headers.push_back(
          {"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body_.size() - 1) + "/" +
                                std::to_string(body_.size())});
    }
    response.body = body_.substr(from);
    // Runs after the answer is built so that the script can overwrite any of it: headers.front()
    // is the ETag, and headers.back() the Content-Range of a 206. The count rises only while a
    // script is set.
    if (fail) fail(response, ++count_);
    server_.set(pathOf(request.target), response);
  }
  static std::string pathOf(const std::string& target) { return target.substr(0, target.find('?')); }

  fixture::FixtureServer& server_;
  std::recursive_mutex mutex_;  // the failure script may replace the file
  std::string body_, etag_;
  // Goes on across paths and exchanged scripts, so a later download in the same test begins at,
  // say, 3, and its script has to test for that number.
  int count_ = 0;
};

}  // namespace

TEST_F(DownloadTest, PassingFailuresAreTriedAgainAndOthersEndAtOnce) {
  const std::string body = randomBytes(200000, 3);
  const struct {
    const char* row;
    // Gets the number of the request within its row, starting at 1. With three attempts in all,
    // two failures still leave one for the file, while a 503 each time ends after the third.
    std::function<void(Response&, int)> fail;
    bool done;
    int requests;
  } cases[] = {
      {"503 twice, then the file", [](Response& r, int n) { if (n <= 2) r.status = 503; }, true, 3},
      {"reset twice, then the file", [](Response& r, int n) { if (n <= 2) r.closeAfter = 0; }, true, 3},
      {"429 with Retry-After", [](Response& r, int n) { if (n == 1) { r.status = 429; r.headers.push_back({"Retry-After", "1"}); } }, true, 2},
      {"404 fails at once", [](Response& r, int) { r.status = 404; }, false, 1},
      {"503 every time", [](Response& r, int) { r.status = 503; }, false, 3},
  };
  int index = 0;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.row);
    const std::string path = "/file" + std::to_string(++index);
    RangeServer files(server, body, "\"v1\"");
    files.fail = row.fail;
    RecordingProgress progress;
    std::string reason;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(fetch(server.url(path), folder / path, MESSAGE, progress, retryingOptions(), reason), row.done) << reason;
    EXPECT_EQ(server.requestCount(path), row.requests);
    if (row.done) {
      EXPECT_EQ(fixture::readFile(folder / path), body);
    }
    // The label decides whether the time is checked, so renaming that row would drop the check.
    // The server's 1 second must replace the 10 ms delay of retryingOptions.
    if (std::string(row.row).find("Retry-After") != std::string::npos) {
      EXPECT_GE(std::chrono::steady_clock::now() - started, 1s) << "the server's Retry-After is honoured";
    }
  }
}

// A transfer that breaks after data arrived asks for the rest only, with
// the first answer's validator; a server that ignores the range, or a file
// that changed meanwhile, starts it over. The whole file arrives each time.
TEST_F(DownloadTest, ABrokenTransferAsksOnlyForTheRest) {
  const std::string body = randomBytes(300000, 4);
  RangeServer files(server, body, "\"v1\"");
  files.fail = [](Response& r, int n) {
    if (n == 1) r.closeAfter = 100000;
  };
  RecordingProgress progress;
  std::string reason;
  ASSERT_TRUE(fetch(server.url("/runtime.zip"), folder / "runtime.zip", MESSAGE, progress, retryingOptions(), reason))
      << reason;
  EXPECT_EQ(fixture::readFile(folder / "runtime.zip"), body);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(headerOf(requests[0], "range"), "") << "the first request is a plain GET";
  EXPECT_EQ(headerOf(requests[0], "if-range"), "");
  EXPECT_EQ(headerOf(requests[1], "range"), "bytes=100000-");
  EXPECT_EQ(headerOf(requests[1], "if-range"), "\"v1\"");
  // Checked before the next fetch, because progress keeps its updates over the downloads that
  // follow, whose percentages start low again.
  expectWellFormedProgress(progress);

  // The file changed between the attempts: the server answers 200, and the
  // new file is fetched from its first byte.
  const std::string changed = randomBytes(250000, 5);
  // Request 3 is cut while carrying the old tag; the replacement counts from request 4, whose
  // If-Range "v1" no longer matches "v2", so the server sends all 250000 new bytes with a 200.
  files.fail = [&files, &changed](Response& r, int n) {
    if (n == 3) {
      r.closeAfter = 100000;
      files.replace(changed, "\"v2\"");
    }
  };
  ASSERT_TRUE(fetch(server.url("/client.jar"), folder / "client.jar", MESSAGE, progress, retryingOptions(), reason))
      << reason;
  EXPECT_EQ(fixture::readFile(folder / "client.jar"), changed);

  // An attempt without an answer to take (a 503) between: what arrived
  // before it stays, and the next attempt asks only for the rest.
  files.fail = [](Response& r, int n) {
    // Requests 5 to 7 are the three attempts of this download. The 503 of request 6 must neither
    // empty the file nor lose the validator from request 5, so request 7, at index 6, still asks
    // from 100000 with the second tag.
    if (n == 5) r.closeAfter = 100000;
    if (n == 6) r.status = 503;
  };
  ASSERT_TRUE(fetch(server.url("/patch.bin"), folder / "patch.bin", MESSAGE, progress, retryingOptions(), reason))
      << reason;
  EXPECT_EQ(fixture::readFile(folder / "patch.bin"), changed);
  const auto all = server.requests();
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(headerOf(all[6], "range"), "bytes=100000-");
  EXPECT_EQ(headerOf(all[6], "if-range"), "\"v2\"");
}

// With a resume record, a later start goes on where the file ends: but only
// for the same URL.
TEST_F(DownloadTest, AResumableDownloadGoesOnAtTheNextStart) {
  const std::string body = randomBytes(300000, 6);
  RangeServer files(server, body, "\"v1\"");
  files.fail = [](Response& r, int n) {
    if (n == 1) r.closeAfter = 120000;
  };
  // With one attempt per fetch, each call stands for one start, and the second learns of the first
  // through the file and its record alone.
  DownloadOptions once = quickOptions();
  once.resumable = true;
  const std::string target = folder / "runtime.zip";
  RecordingProgress progress;
  std::string reason;
  EXPECT_FALSE(fetch(server.url("/runtime.zip"), target, MESSAGE, progress, once, reason));
  EXPECT_EQ(fixture::readFile(target).size(), 120000u) << "what arrived stays";
  EXPECT_NE(fixture::readFile(resumeRecordPath(target)).find(server.url("/runtime.zip")), std::string::npos);

  ASSERT_TRUE(fetch(server.url("/runtime.zip"), target, MESSAGE, progress, once, reason)) << reason;
  EXPECT_EQ(fixture::readFile(target), body);
  EXPECT_EQ(headerOf(server.requests().back(), "range"), "bytes=120000-");
  EXPECT_FALSE(fixture::exists(resumeRecordPath(target))) << "a whole file has no record";

  // Another URL never continues this file.
  files.fail = [](Response& r, int n) {
    // Request 3 breaks off, which leaves a partial file again. RangeServer gives /other.zip the
    // same bytes and tag, so the URL is the one difference that can keep request 4 from asking for
    // a range.
    if (n == 3) r.closeAfter = 50000;
  };
  EXPECT_FALSE(fetch(server.url("/runtime.zip"), target, MESSAGE, progress, once, reason));
  ASSERT_TRUE(fetch(server.url("/other.zip"), target, MESSAGE, progress, once, reason)) << reason;
  EXPECT_EQ(headerOf(server.requests().back(), "range"), "");
  EXPECT_EQ(fixture::readFile(target), body);
}

// Another server of the same file (DownloadOptions::sameFileAt) goes on
// where the failed one stopped, without that one's validator; only for a
// file of the manifest's size, and only from a URL of that same file.
TEST_F(DownloadTest, AnotherServerOfTheFileAsksOnlyForTheRest) {
  const std::string body = randomBytes(300000, 7);
  const std::string first = server.url("/a/runtime.zip"), second = server.url("/b/runtime.zip");
  const struct {
    const char* row;
    bool sized;                           // the manifest gives the file's size
    // The partial file comes from the first URL. When that URL is missing from this list, as in
    // the third row, nothing says that the bytes on disk belong to the same file, and the download
    // begins again.
    std::vector<std::string> sameFileAt;  // the second's options
    std::string range;                    // the second's request
  } rows[] = {
      {"another server of the file", true, {first, second}, "bytes=120000-"},
      {"no size from the manifest: from the first byte", false, {first, second}, ""},
      {"a URL that is not the file's: from the first byte", true, {second}, ""},
  };
  int index = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    const std::string target = folder / ("runtime-" + std::to_string(++index) + ".zip");
    RangeServer files(server, body, "\"v1\"");
    files.fail = [](Response& r, int n) {
      if (n == 1) r.closeAfter = 120000;
    };
    DownloadOptions options = quickOptions();
    options.resumable = true;
    if (row.sized) options.expectedSize = body.size();
    options.sameFileAt = row.sameFileAt;
    RecordingProgress progress;
    std::string reason;
    // The server is shared by the rows and keeps their requests, so each row counts from here: one
    // request that is cut and one that completes.
    const std::size_t before = server.requests().size();
    EXPECT_FALSE(fetch(first, target, MESSAGE, progress, options, reason));
    ASSERT_EQ(fixture::readFile(target).size(), 120000u);

    ASSERT_TRUE(fetch(second, target, MESSAGE, progress, options, reason)) << reason;
    EXPECT_EQ(fixture::readFile(target), body);
    EXPECT_FALSE(fixture::exists(resumeRecordPath(target)));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(headerOf(requests.back(), "range"), row.range);
    EXPECT_EQ(headerOf(requests.back(), "if-range"), "") << "the first server's validator means nothing here";
  }
}

// The second server's own answers must agree: its validator is the one
// resumed from then on, and a 206 whose total is not the manifest's size
// writes nothing and leaves the first server's bytes for the next.
TEST_F(DownloadTest, TheServerThatGoesOnIsHeldToItsOwnAnswers) {
  const std::string body = randomBytes(300000, 8);
  const std::string first = server.url("/a/runtime.zip"), second = server.url("/b/runtime.zip");
  const std::string target = folder / "runtime.zip";
  RangeServer files(server, body, "\"v1\"");
  DownloadOptions options = quickOptions();
  options.resumable = true;
  options.expectedSize = body.size();
  options.sameFileAt = {first, second};
  RecordingProgress progress;
  std::string reason;
  // Requests 1 to 3 belong to the three failing downloads below, one attempt each. They leave
  // 100000, still 100000, then 150000 bytes on disk, as the third answer's body already starts at
  // byte 100000.
  files.fail = [](Response& r, int n) {
    if (n == 1) r.closeAfter = 100000;
    // The range begins where the file ends, but the total of 400000 contradicts the expected
    // 300000; the answer is refused and the record goes on naming the first URL.
    if (n == 2) r.headers.back().second = "bytes 100000-299999/400000";  // another file's total
    if (n == 3) {
      r.closeAfter = 50000;
      r.headers.front().second = "\"second's\"";
    }
  };
  EXPECT_FALSE(fetch(first, target, MESSAGE, progress, options, reason));
  EXPECT_FALSE(fetch(second, target, MESSAGE, progress, options, reason));
  EXPECT_NE(reason.find("does not continue it"), std::string::npos) << reason;
  EXPECT_EQ(fixture::readFile(target).size(), 100000u) << "nothing of that answer is written";
  EXPECT_EQ(parseResumeRecord(fixture::readFile(resumeRecordPath(target)))->url, first);

  EXPECT_FALSE(fetch(second, target, MESSAGE, progress, options, reason));
  EXPECT_EQ(fixture::readFile(target).size(), 150000u);
  const std::optional<ResumeRecord> kept = parseResumeRecord(fixture::readFile(resumeRecordPath(target)));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->url, second);
  EXPECT_EQ(kept->validator, "\"second's\"");

  files.fail = nullptr;
  // The script put this tag on one answer; the server itself has to carry it now, or the If-Range
  // would not match and the whole file would be sent in place of the rest.
  files.replace(body, "\"second's\"");
  ASSERT_TRUE(fetch(second, target, MESSAGE, progress, options, reason)) << reason;
  EXPECT_EQ(fixture::readFile(target), body);
  EXPECT_EQ(headerOf(server.requests().back(), "range"), "bytes=150000-");
  EXPECT_EQ(headerOf(server.requests().back(), "if-range"), "\"second's\"");
}
