// The fixture's HTTPS as a client meets it (curl): TLS 1.3 and HTTP/2 with
// a certificate that only a client trusting the throw-away CA accepts, the
// request log that tells connections apart, and with-trusted-ca giving that
// trust to a program that reads only the system's bundle.
#include "Nginx.h"
#include "Process.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using fixture::Nginx;
using fixture::Process;
using fixture::TempDir;

const char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";

struct Finished {
  int status;
  std::string out;
  std::string err;
};

// A run that exceeds the minute is killed and gives status -1. Both outputs are read into strings
// here, before the destructor of `process` removes their files.
Finished run(const std::vector<std::string>& argv) {
  Process process(argv);
  const int status = process.wait(std::chrono::seconds(60));
  return {status, process.out(), process.err()};
}

class HttpsNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is then not run, so no test dereferences the
    // null `nginx`.
    if (!Nginx::available()) GTEST_SKIP() << "needs nginx (script/bootstrap installs nginx-light)";
    // These three bytes are what the tests expect as curl's output and as a `bodyBytes` of 3.
    fixture::writeFile(site / "manifest.php", "{}\n");
    nginx = std::make_unique<Nginx>(site.path(), 0, Nginx::Protocol::Https);
  }

  // Declared before `nginx` and therefore destroyed after it: the server stops while the folder it
  // serves still exists.
  TempDir site;
  std::unique_ptr<Nginx> nginx;
};

TEST_F(HttpsNginx, ServesTls13AndHttp2ToClientsThatTrustItsCa) {
  const std::string url = nginx->url("/manifest.php");
  ASSERT_EQ(url.rfind("https://127.0.0.1:", 0), 0u) << url;
  struct Case {
    const char* name;
    std::vector<std::string> options;
    int status;  // curl's: 60 the certificate is not trusted, 35 the handshake failed
  };
  const Case cases[] = {
      {"trusting the CA", {"--cacert", nginx->caFile()}, 0},
      {"trusting only the system's CAs", {}, 60},
      {"at most TLS 1.2", {"--cacert", nginx->caFile(), "--tls-max", "1.2"}, 35},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // The doubled backslash hands curl a literal \n, which curl itself turns into a line end after
    // each transfer's HTTP version.
    std::vector<std::string> argv = {"curl", "-sS", "--http2", "-w", "%{http_version}\\n"};
    argv.insert(argv.end(), row.options.begin(), row.options.end());
    // The URL is given twice so that one curl process makes two requests and can reuse its
    // connection. Each prints the body and then the version, hence "{}\n2\n" two times.
    argv.push_back(url);
    argv.push_back(url);
    const Finished curl = run(argv);
    EXPECT_EQ(curl.status, row.status) << curl.err;
    if (row.status == 0) {
      EXPECT_EQ(curl.out, "{}\n2\n{}\n2\n");
    }
  }
  // The two requests of the trusting client: one connection, HTTP/2.
  const std::vector<Nginx::Request> requests = nginx->requests();
  // Three curl runs, yet two requests: the clients that end with 60 and 35 give up during the TLS
  // handshake, before they send any HTTP request.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].connection, requests[1].connection);
  EXPECT_EQ(requests[0].onConnection, 1u);
  EXPECT_EQ(requests[1].onConnection, 2u);
  for (const Nginx::Request& request : requests) {
    EXPECT_EQ(request.protocol, "HTTP/2.0");
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.uri, "/manifest.php");
    EXPECT_EQ(request.status, 200);
    EXPECT_EQ(request.bodyBytes, 3u);
    // 1.6e9 seconds after the epoch lies in September 2020, so a field left at 0 or a time counted
    // from the server's start would fail.
    EXPECT_GT(request.loggedAt, 1.6e9);
  }
  EXPECT_EQ(nginx->accessLog().size(), 2u) << "the access log keeps its lines";
}

TEST_F(HttpsNginx, WithTrustedCaLendsTheTrustToOneProcessOnly) {
  const std::string bundleBefore = fixture::readFile(kSystemBundle);
  const Finished trusted = run({MORV_WITH_TRUSTED_CA, nginx->caFile(), "--", "curl", "-sS", nginx->url("/manifest.php")});
  // Status 125 skips the test with the wrapper's own message as the reason. It has to be looked at
  // before the expectations, which would count it as a failure.
  if (trusted.status == 125) GTEST_SKIP() << trusted.err;
  EXPECT_EQ(trusted.status, 0) << trusted.err;
  EXPECT_EQ(trusted.out, "{}\n");
  // Outside, nothing changed.
  EXPECT_EQ(run({"curl", "-sS", nginx->url("/manifest.php")}).status, 60);
  // Compared inside EXPECT_TRUE, so a mismatch does not print two whole bundles.
  EXPECT_TRUE(fixture::readFile(kSystemBundle) == bundleBefore);

  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int status;
  };
  // The wrapper passes on the command's own status (3), and answers 2 when the separator is absent
  // or when the file, here the "{}" manifest, holds no certificate.
  const Case cases[] = {
      {"the command's status", {MORV_WITH_TRUSTED_CA, nginx->caFile(), "--", "sh", "-c", "exit 3"}, 3},
      {"no --", {MORV_WITH_TRUSTED_CA, nginx->caFile(), "true"}, 2},
      {"no certificate", {MORV_WITH_TRUSTED_CA, site / "manifest.php", "--", "true"}, 2},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.argv).status, row.status);
  }
}

}  // namespace
