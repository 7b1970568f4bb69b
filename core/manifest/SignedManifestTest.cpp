/*
 * Runs acceptSignedManifest from end to end with manifests signed by the minisign command, which
 * must be installed. The fixture makes a new key pair for each test; release builds the manifest
 * text, signedRelease signs it, and accept checks it against the player's folder at the fixed time
 * kNow. Calls within a test share that folder, so their order matters: each one meets the serial
 * that earlier ones recorded.
 */
#include "SignedManifest.h"

#include <gtest/gtest.h>

#include "Process.h"
#include "TempDir.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::time_t kNow = 1800000000;  // 2027-01-15T08:00:00Z

// A publisher with a minisign key (made by the real minisign tool) and a
// player's data folder.
class SignedManifest : public ::testing::Test {
 protected:
  void SetUp() override {
    // -W makes a key without a password, so neither this command nor the later signing stops to
    // ask for one.
    run({"minisign", "-G", "-W", "-p", publisher / "key.pub", "-s", publisher / "key.sec"});
    const std::string pub = fixture::readFile(publisher / "key.pub");
    // The key file starts with a comment line; the key is what follows it.
    publicKey = pub.substr(pub.find('\n') + 1);
  }

  // ASSERT_EQ needs a function that returns void. When it fails it leaves only this function, and
  // the caller goes on.
  static void run(const std::vector<std::string>& arguments) {
    fixture::Process tool(arguments);
    ASSERT_EQ(tool.wait(30s), 0) << tool.err();
  }

  // The manifest text of a release and its signature by the publisher.
  std::pair<std::string, std::string> signedRelease(const std::string& manifest) {
    fixture::writeFile(publisher / "manifest.php", manifest);
    // minisign puts the signature next to the file, as manifest.php.minisig. The next release
    // overwrites both, so the pair returned holds copies.
    run({"minisign", "-S", "-s", publisher / "key.sec", "-m", publisher / "manifest.php", "-t", "a release"});
    return {manifest, fixture::readFile(publisher / "manifest.php.minisig")};
  }

  // The default expiry lies after kNow. The indented dump puts a space after each colon, which the
  // flipped-byte case relies on.
  static std::string release(int serial, const char* expires = "2027-01-31T00:00:00Z", bool digests = true) {
    json client = {{"name", "Standard"}, {"url", "http://h/s.jar"}, {"crc32", "1"}};
    if (digests) client["sha256"] = std::string(64, 'c');
    return json{{"meta", {{"mac-version", "1.0"}, {"serial", serial}, {"expires", expires}}},
                {"clients", json::array({client})}}
        .dump(2);
  }

  Status accept(const std::pair<std::string, std::string>& release, AcceptedManifest& accepted) {
    return acceptSignedManifest(publicKey, release.first, release.second, data / "Morv Radiza", kNow, accepted);
  }

  std::string record() { return fixture::readFile(data / "Morv Radiza/manifest-serial"); }

  fixture::TempDir publisher, data;
  std::string publicKey;
};

TEST_F(SignedManifest, AGoodReleaseIsAcceptedAndItsSerialRecorded) {
  AcceptedManifest accepted;
  const Status first = accept(signedRelease(release(7)), accepted);
  ASSERT_TRUE(first.ok()) << first.reason();
  EXPECT_EQ(accepted.serial, 7u);
  EXPECT_EQ(accepted.trustedComment, "a release");
  EXPECT_EQ(accepted.manifest["clients"][0]["name"], "Standard");
  EXPECT_EQ(record(), "7\n");  // the data folder made on the way

  // The same release again, then a newer one.
  EXPECT_TRUE(accept(signedRelease(release(7)), accepted).ok());
  EXPECT_EQ(record(), "7\n");
  EXPECT_TRUE(accept(signedRelease(release(8)), accepted).ok());
  EXPECT_EQ(record(), "8\n");

  // A damaged record counts as 0, is noted, and is written anew.
  fixture::writeFile(data / "Morv Radiza/manifest-serial", "garbage");
  // Serial 3 is below the 8 recorded before, and passes only because the damaged record counts as
  // 0.
  EXPECT_TRUE(accept(signedRelease(release(3)), accepted).ok());
  EXPECT_NE(accepted.serialNote.find("does not hold a serial"), std::string::npos) << accepted.serialNote;
  EXPECT_EQ(record(), "3\n");
}

TEST_F(SignedManifest, BadManifestsAreRefusedAndLeaveTheRecord) {
  AcceptedManifest accepted;
  ASSERT_TRUE(accept(signedRelease(release(5)), accepted).ok());
  const auto good = signedRelease(release(6));
  std::string flipped = good.first;
  // The digit is at offset 10 of the text searched for. Turning 6 into 9 keeps the JSON valid and
  // the serial high enough, so only the signature can give the change away.
  flipped[flipped.find("\"serial\": 6") + 10] = '9';

  // Apart from the lower serial, the signed releases here carry 6, above the recorded 5, so they
  // get past the serial check and fail on the expiry or the digest.
  const struct {
    const char* name;
    std::pair<std::string, std::string> release;
    const char* reason;
  } rows[] = {
      {"unsigned", {good.first, ""}, "the manifest is not signed"},
      {"a flipped byte", {flipped, good.second}, "the manifest's signature does not match its content"},
      {"a lower serial", signedRelease(release(4)), "the manifest's serial 4 is lower than 5"},
      {"expired", signedRelease(release(6, "2027-01-15T07:00:00Z")), "the manifest expired at 2027-01-15T07:00:00Z"},
      {"no digest", signedRelease(release(6, "2027-01-31T00:00:00Z", false)), "client 'Standard' has no sha256"},
      {"signed, but not JSON", signedRelease("{\"meta\": "), "the signed manifest is not JSON"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A marker: finding 42 again after the call shows that the refusal did not touch the result.
    accepted.serial = 42;
    const Status status = accept(row.release, accepted);
    EXPECT_FALSE(status.ok());
    EXPECT_NE(status.reason().find(row.reason), std::string::npos) << status.reason();
    EXPECT_EQ(accepted.serial, 42u);
    EXPECT_EQ(record(), "5\n");
  }
}

}  // namespace
