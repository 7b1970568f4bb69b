// The start's HTTP client against real servers: nginx keeps connections
// alive, so what the client reuses shows in the connections it opens.
#include "HttpClient.h"

#include "FixtureServer.h"
#include "Nginx.h"
#include "Process.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Collector : HttpReceiver {
  std::string body;
  bool OnResponse(long, std::int64_t) override { return true; }
  bool OnData(const char* data, std::size_t size) override {
    body.append(data, size);
    return true;
  }
};

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fixture::Nginx::available()) GTEST_SKIP() << "nginx is not installed";
    for (int i = 0; i < 12; ++i) fixture::writeFile(site / ("file-" + std::to_string(i)), std::string(20000 + i, 'a' + i));
  }
  static std::string expected(int i) { return std::string(20000 + i, 'a' + i); }

  fixture::TempDir site;
};

TEST_F(HttpClientTest, RequestsOneAfterAnotherShareOneConnection) {
  fixture::Nginx nginx(site.path());
  HttpClient client;
  for (int i = 0; i < 5; ++i) {
    Collector collector;
    const HttpResult result = client.get(nginx.url("/file-" + std::to_string(i)), collector, HttpOptions{});
    ASSERT_TRUE(result.status) << result.status.reason();
    EXPECT_EQ(collector.body, expected(i));
  }
  EXPECT_EQ(client.connectionsOpened(), 1);
}

TEST_F(HttpClientTest, RequestsInFlightTogetherShareAFewConnectionsAndLeaveThemForLater) {
  fixture::Nginx nginx(site.path());
  HttpClient client;
  // More than go out at once: the rest wait their turn.
  const int count = static_cast<int>(kMaxRequestsInFlight) + 50;
  std::vector<Collector> collectors(count);
  std::vector<HttpRequest> requests;
  for (int i = 0; i < count; ++i) requests.push_back({nginx.url("/file-" + std::to_string(i % 12)), {}, &collectors[i]});
  requests.push_back({nginx.url("/missing"), {}, nullptr});
  Collector missing;
  requests.back().receiver = &missing;

  const std::vector<HttpResult> results = client.getAll(requests, HttpOptions{});
  ASSERT_EQ(results.size(), requests.size());
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(results[i].status) << results[i].status.reason();
    EXPECT_EQ(collectors[i].body, expected(i % 12));
  }
  // One failure is that request's alone.
  EXPECT_FALSE(results.back().status);
  EXPECT_EQ(results.back().httpStatus, 404);
  // A few connections carry them all, each one request after another
  // (libcurl may replace one that the server or it closed between two).
  const long opened = client.connectionsOpened();
  EXPECT_GE(opened, 1);
  EXPECT_LE(opened, 2 * kMaxHostConnections);

  Collector again;
  ASSERT_TRUE(client.get(nginx.url("/file-3"), again, HttpOptions{}).status);
  EXPECT_EQ(client.connectionsOpened(), opened) << "the open connections are used again";
}

TEST_F(HttpClientTest, AServerSilentOnAReusedConnectionEndsAtTheStallTimeOut) {
  // nginx keeps the client's connection; the origin behind it answers the
  // first request and stays silent on the second.
  fixture::FixtureServer origin;
  origin.setBody("/first", "the first answer");
  fixture::Response silent;
  silent.body = "never sent";
  silent.stallAfter = 0;
  origin.set("/silent", silent);
  fixture::Nginx proxy(fixture::Nginx::CachingProxy{origin.port(), {}, "1s"});

  HttpClient client;
  HttpOptions options;
  options.stallTimeout = 1s;
  Collector first;
  ASSERT_TRUE(client.get(proxy.url("/first"), first, options).status);
  Collector second;
  const HttpResult result = client.get(proxy.url("/silent"), second, options);
  origin.releaseStalls();
  EXPECT_EQ(client.connectionsOpened(), 1) << "the second request went out on the first one's connection";
  EXPECT_FALSE(result.status);
  EXPECT_TRUE(result.transient);
  EXPECT_NE(result.status.reason().find("no data from the server for 1 s"), std::string::npos)
      << result.status.reason();
}

}  // namespace
