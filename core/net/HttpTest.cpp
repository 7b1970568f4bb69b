/*
 * Exercises httpGet, isSupportedUrl and HttpClient::fly against servers started on loopback inside
 * each test. A test sets a canned Response for a path, runs the transfer with a Recorder as
 * receiver, then compares the HttpResult with what the Recorder was given. The two are checked
 * apart because a failed transfer may already have delivered bytes. Tests that wait for silence
 * shorten stallTimeout to one second, and the paced bodies are sized so that the event under test
 * falls in the middle of the transfer.
 */
#include "Http.h"
#include "HttpClient.h"

#include "FixtureServer.h"
#include "Process.h"
#include "SilentServer.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace {

using fixture::FixtureServer;
using fixture::Response;
using namespace std::chrono_literals;

// Records what the transfer delivered.
struct Recorder : HttpReceiver {
  bool responded = false;
  long status = 0;
  // Starts at -2 because -1 means a response without a length and 0 an empty body, so an untouched
  // value stays distinguishable from both.
  std::int64_t contentLength = -2;
  std::string body;
  int ticks = 0;
  bool stopOnTick = false;

  bool OnResponse(long code, std::int64_t length) override {
    responded = true;
    status = code;
    contentLength = length;
    return true;
  }
  bool OnData(const char* data, std::size_t size) override {
    body.append(data, size);
    return true;
  }
  // Returning false here is how a receiver ends a transfer, even while no data arrives.
  bool OnTick() override {
    ++ticks;
    return !stopOnTick;
  }
};

TEST(Http, AcceptsOnlyAbsoluteHttpAndHttpsUrls) {
  const struct {
    const char* url;
    bool supported;
  } cases[] = {
      {"http://127.0.0.1:8080/manifest.php", true},
      {"https://updates.example/x.zip", true},
      {"HTTP://example.org/", true},
      {"ftp://example.org/file", false},
      {"file:///etc/passwd", false},
      {"gopher://example.org/", false},
      {"/manifest.php", false},
      {"http://", false},
      {"", false},
      {"not a url", false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(isSupportedUrl(row.url), row.supported);
  }
}

// The border lies between 399 and 400: from 400 on the transfer fails and the receiver hears
// nothing, neither OnResponse nor OnData, while httpStatus still carries the code.
TEST(Http, StatusDecidesWhetherTheBodyIsDelivered) {
  const struct {
    int status;
    HttpOutcome outcome;
    bool bodyDelivered;
  } cases[] = {
      {200, HttpOutcome::Complete, true},   {203, HttpOutcome::Complete, true},
      {301, HttpOutcome::Complete, true},   {302, HttpOutcome::Complete, true},
      {399, HttpOutcome::Complete, true},   {400, HttpOutcome::Failed, false},
      {404, HttpOutcome::Failed, false},    {500, HttpOutcome::Failed, false},
      {503, HttpOutcome::Failed, false},
  };
  FixtureServer server;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.status);
    Response response;
    response.status = row.status;
    response.body = "body of " + std::to_string(row.status);
    // Sent with every status, so a client that followed redirects would show up as a request for
    // /elsewhere in the count after the loop.
    response.headers = {{"Location", "/elsewhere"}};
    server.set("/s", response);
    Recorder recorder;
    const HttpResult result = httpGet(server.url("/s"), recorder);
    EXPECT_EQ(result.outcome, row.outcome) << result.status.reason();
    EXPECT_EQ(result.httpStatus, row.status);
    EXPECT_EQ(recorder.responded, row.bodyDelivered);
    EXPECT_EQ(recorder.body, row.bodyDelivered ? response.body : "");
  }
  EXPECT_EQ(server.requestCount("/elsewhere"), 0) << "redirects are never followed";
}

TEST(Http, SendsOneGetWithoutHeadersOfItsOwn) {
  FixtureServer server;
  server.setBody("/manifest.php", "{}");
  Recorder recorder;
  ASSERT_EQ(httpGet(server.url("/manifest.php"), recorder).outcome, HttpOutcome::Complete);
  const auto requests = server.requests();
  // An assertion that ends the test, since requests[0] is read next.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].head.find("User-Agent"), std::string::npos) << requests[0].head;
  EXPECT_EQ(requests[0].head.find("Accept-Encoding"), std::string::npos) << requests[0].head;
}

TEST(Http, ReportsContentLengthOnlyWhenTheResponseGivesOne) {
  FixtureServer server;
  Response withLength;
  withLength.body = "12345";
  server.set("/with", withLength);
  Response without = withLength;
  without.sendContentLength = false;
  server.set("/without", without);

  Recorder a, b;
  EXPECT_EQ(httpGet(server.url("/with"), a).outcome, HttpOutcome::Complete);
  EXPECT_EQ(a.contentLength, 5);
  EXPECT_EQ(httpGet(server.url("/without"), b).outcome, HttpOutcome::Complete);
  // A missing length is reported as -1, not 0, so that it cannot be mistaken for an empty body.
  EXPECT_EQ(b.contentLength, -1);
  EXPECT_EQ(b.body, "12345") << "read until the server closes";
}

TEST(Http, EmptyBodyStillReportsTheResponse) {
  FixtureServer server;
  server.setBody("/empty", "");
  Recorder recorder;
  EXPECT_EQ(httpGet(server.url("/empty"), recorder).outcome, HttpOutcome::Complete);
  EXPECT_TRUE(recorder.responded);
  EXPECT_EQ(recorder.contentLength, 0);
}

// Four ways to fail: closed midway, silent midway, silent before the first body byte, and no
// listener at all.
TEST(Http, FailuresEndWithoutHanging) {
  FixtureServer server;
  Response dropped;
  dropped.body = std::string(100000, 'x');
  dropped.closeAfter = 1000;
  server.set("/dropped", dropped);
  Response stalled = dropped;
  // The copy brought closeAfter = 1000 along; it is cleared so that this response goes quiet at
  // 1000 bytes instead of closing there.
  stalled.closeAfter.reset();
  stalled.stallAfter = 1000;
  server.set("/stalled", stalled);
  Response silent = stalled;
  silent.stallAfter = 0;
  server.set("/silent", silent);

  HttpOptions quick;
  quick.stallTimeout = 1s;
  {
    Recorder recorder;
    EXPECT_EQ(httpGet(server.url("/dropped"), recorder, quick).outcome, HttpOutcome::Failed);
    // The bytes before the break were handed over although the outcome is Failed, so a receiver
    // must not take delivered data for a complete body.
    EXPECT_EQ(recorder.body.size(), 1000u);
  }
  {
    Recorder recorder;
    const HttpResult result = httpGet(server.url("/stalled"), recorder, quick);
    EXPECT_EQ(result.outcome, HttpOutcome::Failed);
    EXPECT_NE(result.status.reason().find("no data"), std::string::npos) << result.status.reason();
    EXPECT_GT(recorder.ticks, 0) << "the caller keeps getting ticks while the server is silent";
  }
  {
    Recorder recorder;
    EXPECT_EQ(httpGet(server.url("/silent"), recorder, quick).outcome, HttpOutcome::Failed);
  }
  {
    // Nothing listens on a port the server had and gave up.
    std::string closedUrl;
    {
      // The inner scope destroys the server before the request is made; only the URL string
      // outlives it.
      FixtureServer gone;
      closedUrl = gone.url("/manifest.php");
    }
    Recorder recorder;
    EXPECT_EQ(httpGet(closedUrl, recorder, quick).outcome, HttpOutcome::Failed);
    EXPECT_FALSE(recorder.responded);
  }
}

TEST(Http, TimeSpentInTheReceiverDoesNotCountAsSilence) {
  FixtureServer server;
  Response slow;
  slow.body = std::string(40000, 'y');
  // 40000 bytes at 20000 a second take about two seconds, so the transfer is still under way when
  // the receiver blocks.
  slow.bytesPerSecond = 20000;
  server.set("/slow", slow);

  // A receiver that blocks for longer than the stall time-out once (a dialog
  // waiting for the user) must not make the transfer fail.
  struct Blocking : Recorder {
    bool blocked = false;
    // Replaces Recorder's OnTick, so ticks and stopOnTick play no part here. It sleeps once, and
    // only after body bytes have arrived, which puts the 1.5 s pause in mid-transfer and beyond
    // the 1 s stall time-out.
    bool OnTick() override {
      if (!blocked && !body.empty()) {
        blocked = true;
        std::this_thread::sleep_for(1500ms);
      }
      return true;
    }
  } recorder;
  HttpOptions quick;
  quick.stallTimeout = 1s;
  EXPECT_EQ(httpGet(server.url("/slow"), recorder, quick).outcome, HttpOutcome::Complete);
  EXPECT_EQ(recorder.body, slow.body);
}

TEST(Http, ReceiverCanStopTheTransfer) {
  FixtureServer server;
  Response slow;
  slow.body = std::string(100000, 'z');
  // At this pace the body needs about ten seconds, so a tick comes long before the end. Stopping
  // on it gives Stopped, an outcome apart from Failed.
  slow.bytesPerSecond = 10000;
  server.set("/slow", slow);
  Recorder recorder;
  recorder.stopOnTick = true;
  EXPECT_EQ(httpGet(server.url("/slow"), recorder).outcome, HttpOutcome::Stopped);
}

TEST(Http, InvalidUrlSendsNothing) {
  Recorder recorder;
  EXPECT_EQ(httpGet("ftp://127.0.0.1/x", recorder).outcome, HttpOutcome::InvalidUrl);
  EXPECT_EQ(httpGet("::", recorder).outcome, HttpOutcome::InvalidUrl);
  // One recorder serves both calls, so this covers the two of them.
  EXPECT_FALSE(recorder.responded);
}

TEST(Http, HttpsVerifiesTheServersCertificate) {
  // A TLS server on loopback with a self-signed certificate: no one vouches
  // for it, so the transfer must fail rather than deliver its body.
  fixture::TempDir folder;
  const std::string cert = folder / "cert.pem", key = folder / "key.pem";
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout '" + key +
                         "' -out '" + cert + "' >/dev/null 2>&1")
                            .c_str()),
            0);
  std::string port;
  {
    FixtureServer probe;  // a free port, given up again for the TLS server
    port = std::to_string(probe.port());
  }
  fixture::Process tls({"openssl", "s_server", "-accept", "127.0.0.1:" + port, "-cert", cert, "-key", key, "-www",
                        "-quiet"});
  Recorder recorder;
  HttpResult result;
  // The TLS server needs a moment to listen; a refused connection is retried.
  for (int attempt = 0; attempt < 100; ++attempt) {
    result = httpGet("https://127.0.0.1:" + port + "/", recorder);
    // "onnect" matches both "Connect" and "connect". Any other result ends the loop, and the
    // pauses add up to at most 5 s (100 times 50 ms).
    if (result.status.reason().find("onnect") == std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(result.outcome, HttpOutcome::Failed);
  // The reason is checked too, because a server that never came up would also give Failed without
  // proving anything about verification.
  EXPECT_NE(result.status.reason().find("certificate"), std::string::npos) << result.status.reason();
  EXPECT_FALSE(recorder.responded);
}

// A flight whose pilot changes it while it runs: a request to a server that
// never answers, a second started beside it after a while, the first
// dropped when the second ends; a request that cannot start is reported
// through OnEnded, not from inside add().
TEST(Http, APilotAddsAndDropsRequestsInFlight) {
  fixture::SilentServer silent;
  FixtureServer server;
  server.setBody("/manifest.php", "the manifest");
  struct Pilot : HttpPilot {
    std::string silentUrl, answeringUrl;
    Recorder silentBody, answeringBody, invalidBody;
    // 99 is an id no request here gets. The invalid request ends with id 1 while answeringId is
    // still 99, so OnEnded does not drop the silent request too early.
    std::size_t silentId = 99, answeringId = 99;
    std::vector<std::pair<std::size_t, HttpResult>> ended;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    bool added = false;
    void OnStart(HttpFlight& flight) override {
      silentId = flight.add({silentUrl, {}, &silentBody});
      (void)flight.add({"ftp://127.0.0.1/x", {}, &invalidBody});
    }
    void OnTick(HttpFlight& flight) override {
      // Ticks come about every 20 ms; the first one past 200 ms adds the request, and the flag
      // keeps later ticks from adding it again.
      if (added || std::chrono::steady_clock::now() - started < 200ms) return;
      added = true;
      answeringId = flight.add({answeringUrl, {}, &answeringBody});
      // The silent request and the new one; the invalid request no longer counts.
      EXPECT_EQ(flight.inFlight(), 2u);
    }
    void OnEnded(HttpFlight& flight, std::size_t id, const HttpResult& result) override {
      ended.emplace_back(id, result);
      // With the silent request dropped nothing is left in flight, which lets fly() return.
      if (id == answeringId) flight.drop(silentId);
    }
  } pilot;
  pilot.silentUrl = silent.url("/manifest.php");
  pilot.answeringUrl = server.url("/manifest.php");
  HttpClient client;
  HttpOptions options;
  options.tickInterval = 20ms;
  // Returns once the flight is over, so the pilot's records can be read without further waiting.
  client.fly(pilot, options);
  ASSERT_EQ(pilot.ended.size(), 2u) << "the dropped request is not reported";
  EXPECT_EQ(pilot.ended[0].first, 1u);
  EXPECT_EQ(pilot.ended[0].second.outcome, HttpOutcome::InvalidUrl);
  EXPECT_EQ(pilot.ended[1].first, pilot.answeringId);
  EXPECT_TRUE(pilot.ended[1].second.status) << pilot.ended[1].second.status.reason();
  EXPECT_EQ(pilot.answeringBody.body, "the manifest");
  EXPECT_FALSE(pilot.silentBody.responded);
  EXPECT_LT(std::chrono::steady_clock::now() - pilot.started, 10s) << "nothing waited for the silent server";

  // The client goes on serving plain requests afterwards.
  Recorder again;
  // Uses the same client on purpose: a request dropped in mid-flight must not leave it unusable.
  EXPECT_TRUE(client.get(server.url("/manifest.php"), again, options).status);
  EXPECT_EQ(again.body, "the manifest");
}

}  // namespace
