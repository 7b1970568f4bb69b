/*
 * Checks the signed and the keyless way of fetching a manifest against a fixture server, with keys
 * and signatures made by running the minisign program. SetUp publishes one valid release; a test
 * then fetches it as it is or first replaces what the server answers. Results are read from the
 * returned Status, the manifest, the manifest-serial file in the data folder and the recorded log
 * lines.
 */
#include "TrustedManifest.h"

#include "DeploymentSettings.h"
#include "FixtureServer.h"
#include "ManifestTrust.h"
#include "Process.h"
#include "Signature.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <ctime>
#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Keeps the log lines in memory for the tests. The mutex covers Record only, so read `lines` once
// the fetch has returned.
class RecordingLog : public EventLog {
 public:
  void Record(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines.push_back(line);
  }
  std::vector<std::string> lines;

 private:
  std::mutex mutex_;
};

// A publisher (key made by minisign) serving a signed release over HTTP.
class TrustedManifest : public ::testing::Test {
 protected:
  void SetUp() override {
    // -W makes a secret key without a password; otherwise minisign would ask for one and the test
    // could not run unattended.
    run({"minisign", "-G", "-W", "-p", publisher / "key.pub", "-s", publisher / "key.sec"});
    const std::string pub = fixture::readFile(publisher / "key.pub");
    // The first line of a minisign public key file is a comment; the key itself starts after the
    // first newline.
    publicKey = pub.substr(pub.find('\n') + 1);
    // The expiry lies 86400 seconds, one day, ahead of the clock, so the release is still fresh
    // when a test fetches it.
    text = json{{"meta", {{"mac-version", "1.0"}, {"serial", 4}, {"expires", utcTimeText(std::time(nullptr) + 86400)}}},
                {"clients", {{{"name", "Standard"}, {"url", "http://h/s.jar"}, {"crc32", "1"},
                              {"sha256", std::string(64, 'a')}}}}}
               .dump();
    fixture::writeFile(publisher / "manifest.php", text);
    // Signing writes manifest.php.minisig beside the file. The text given with -t becomes the
    // trusted comment that the log test looks for.
    run({"minisign", "-S", "-s", publisher / "key.sec", "-m", publisher / "manifest.php", "-t", "release 4"});
    // The served text must stay byte for byte what was signed above, or the signature no longer
    // matches.
    server.setBody("/manifest.php", text);
    server.setBody("/manifest.php.minisig", fixture::readFile(publisher / "manifest.php.minisig"));
  }

  static void run(const std::vector<std::string>& arguments) {
    // ASSERT_EQ returns from the function it stands in, which is why this helper has to be void.
    fixture::Process tool(arguments);
    ASSERT_EQ(tool.wait(30s), 0) << tool.err();
  }

  Status fetch(json& manifest) {
    return fetchSignedManifest(publicKey, server.url("/manifest.php"), data.path(), manifest, {}, HttpOptions{}, &log);
  }

  // GoogleTest builds a new fixture object for each test, so no serial is carried over from one
  // test to the next.
  fixture::TempDir publisher, data;
  fixture::FixtureServer server;
  RecordingLog log;
  std::string publicKey, text;
};

TEST_F(TrustedManifest, ASignedReleaseIsAcceptedRecordedAndLogged) {
  json manifest;
  const Status fetched = fetch(manifest);
  ASSERT_TRUE(fetched) << fetched.reason();
  EXPECT_EQ(manifest, json::parse(text));
  EXPECT_EQ(fixture::readFile(data / "manifest-serial"), "4\n");
  ASSERT_FALSE(log.lines.empty());
  // A note about the serial record would be logged after the acceptance line, so finding that line
  // last also shows that no note followed.
  EXPECT_NE(log.lines.back().find("serial 4, trusted comment \"release 4\""), std::string::npos);
}

TEST_F(TrustedManifest, SignatureFilesThatDoNotComeEndWithTheirReason) {
  const std::string signatureUrl = server.url("/manifest.php.minisig");
  const struct {
    const char* name;
    int status;
    std::string body;
    std::string reason;
  } rows[] = {
      {"none on the server", 404, "", "the manifest is not signed: the server has no " + signatureUrl + " (404)"},
      {"a server error", 500, "", "fetching the manifest's signature: the server answered 500 for " + signatureUrl},
      {"far too large", 200, std::string(MAX_SIGNATURE_FILE_BYTES + 1, 'x'),
       "the manifest's signature file at " + signatureUrl + " is larger than any signature file"},
      {"empty", 200, "", "the manifest is not signed (its signature file is empty)"},
  };
  // The manifest itself stays valid in all rows; only the signature answer changes. The first
  // three rows end in fetchSignedManifest's own checks, while the empty file passes those and is
  // turned down by acceptSignedManifest.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server.setBody("/manifest.php.minisig", row.body, row.status);
    // A string no manifest could equal, so that a write to it on failure would show.
    json manifest = "untouched";
    const Status fetched = fetch(manifest);
    EXPECT_FALSE(fetched);
    EXPECT_EQ(fetched.reason(), row.reason);
    EXPECT_EQ(manifest, "untouched");
    EXPECT_FALSE(fixture::exists(data / "manifest-serial"));
  }
}

TEST_F(TrustedManifest, WithoutABuildKeyTheManifestIsTakenAsToday) {
  if (MANIFEST_PUBLIC_KEY[0] != '\0') GTEST_SKIP() << "this build has a key";
  // With the signature gone the signed route would fail with a 404, so success here means the
  // keyless route was taken.
  server.setBody("/manifest.php.minisig", "", 404);
  json manifest;
  ASSERT_TRUE(fetchTrustedManifest(server.url("/manifest.php"), data.path(), manifest, {}, HttpOptions{}));
  EXPECT_EQ(manifest, json::parse(text));
  EXPECT_EQ(server.requestCount("/manifest.php.minisig"), 0);
  server.setBody("/manifest.php", "<html>");
  EXPECT_THROW(fetchTrustedManifest(server.url("/manifest.php"), data.path(), manifest, {}, HttpOptions{}),
               nlohmann::json::parse_error);
}

}  // namespace
