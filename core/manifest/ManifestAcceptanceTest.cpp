/*
 * Tests the acceptance rules on two levels. The ManifestAcceptance tests sign releases with the
 * real minisign tool and run the whole path, checking the result, the reason and the serial record
 * left on disk. The Freshness and DigestPresence tables call checkFreshness and
 * checkDigestsPresent on JSON built in memory, with no keys or files. Time is a fixed instant
 * throughout, and a table row whose reason is nullptr stands for success.
 */
#include "ManifestAcceptance.h"

#include <gtest/gtest.h>

#include "Process.h"
#include "TempDir.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Passed as `now` in place of the machine's clock, so the outcome does not depend on the day the
// tests run: the default expiry of 2027-01-31 lies ahead, and 07:00:00Z on the 15th is an hour
// past.
constexpr std::time_t kNow = 1800000000;  // 2027-01-15T08:00:00Z

// A publisher with a minisign key (made by the real minisign tool) and a
// player's data folder.
class ManifestAcceptance : public ::testing::Test {
 protected:
  // Makes a fresh key pair for each test. -W creates the secret key without a password, so neither
  // this nor the later signing stops at a prompt.
  void SetUp() override {
    run({"minisign", "-G", "-W", "-p", publisher / "key.pub", "-s", publisher / "key.sec"});
    const std::string pub = fixture::readFile(publisher / "key.pub");
    // The key file holds a comment line, then the key line. This keeps everything after the first
    // newline, including the final one, so a test that joins several keys cuts that off first.
    publicKey = pub.substr(pub.find('\n') + 1);
  }

  // Runs a tool to its end and shows its error output if it fails. A fatal assertion needs a void
  // function and leaves only this one; the caller goes on with the failure recorded.
  static void run(const std::vector<std::string>& arguments) {
    fixture::Process tool(arguments);
    ASSERT_EQ(tool.wait(30s), 0) << tool.err();
  }

  // The manifest text of a release and its signature by the publisher
  // (with the secret key `keyName`.sec).
  std::pair<std::string, std::string> signedRelease(const std::string& manifest, const std::string& keyName = "key") {
    // Each call overwrites the same file and its signature, so both are returned as text; pairs
    // made earlier stay valid while later ones are signed.
    fixture::writeFile(publisher / "manifest.php", manifest);
    run({"minisign", "-S", "-s", publisher / (keyName + ".sec"), "-m", publisher / "manifest.php", "-t", "a release"});
    return {manifest, fixture::readFile(publisher / "manifest.php.minisig")};
  }

  // A further key pair of the publisher, `keyName`.pub and .sec; its key line.
  std::string makeKey(const std::string& keyName) {
    run({"minisign", "-G", "-W", "-p", publisher / (keyName + ".pub"), "-s", publisher / (keyName + ".sec")});
    const std::string pub = fixture::readFile(publisher / (keyName + ".pub"));
    // Cuts out the second line without its newline. In "ab\ncd\n" the newlines are at 2 and 5, so
    // this takes 5 - 2 - 1 = 2 characters from position 3: "cd".
    return pub.substr(pub.find('\n') + 1, pub.find('\n', pub.find('\n') + 1) - pub.find('\n') - 1);
  }

  // Builds a manifest that passes every check by default, so a test changes just the part it is
  // about. dump(2) puts a blank after each colon, and the flipped byte test searches for exactly
  // that spelling.
  static std::string release(int serial, const char* expires = "2027-01-31T00:00:00Z", bool digests = true) {
    json client = {{"name", "Standard"}, {"url", "http://h/s.jar"}, {"crc32", "1"}};
    if (digests) client["sha256"] = std::string(64, 'c');
    return json{{"meta", {{"mac-version", "1.0"}, {"serial", serial}, {"expires", expires}}},
                {"clients", json::array({client})}}
        .dump(2);
  }

  // The data folder is a subfolder that does not exist at first, so the first acceptance has to
  // create it. `accepted` belongs to the caller, which lets a test see whether a refusal changed
  // it.
  Status accept(const std::pair<std::string, std::string>& release, AcceptedManifest& accepted) {
    return acceptSignedManifest(publicKey, release.first, release.second, data / "Morv Radiza", kNow, accepted);
  }

  std::string record() { return fixture::readFile(data / "Morv Radiza/manifest-serial"); }

  fixture::TempDir publisher, data;
  std::string publicKey;
};

TEST_F(ManifestAcceptance, AGoodReleaseIsAcceptedAndItsSerialRecorded) {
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
  // Serial 3 would be refused against the 8 recorded before; it passes only because the damaged
  // record no longer holds that 8.
  EXPECT_TRUE(accept(signedRelease(release(3)), accepted).ok());
  EXPECT_NE(accepted.serialNote.find("does not hold a serial"), std::string::npos) << accepted.serialNote;
  EXPECT_EQ(record(), "3\n");
}

TEST_F(ManifestAcceptance, BadManifestsAreRefusedAndLeaveTheRecord) {
  AcceptedManifest accepted;
  ASSERT_TRUE(accept(signedRelease(release(5)), accepted).ok());
  // Serial 6 is above the recorded 5, so the rows built on this release can fail only for their
  // signature.
  const auto good = signedRelease(release(6));
  std::string flipped = good.first;
  // The match begins at the opening quote: "serial" with its quotes takes offsets 0 to 7, the
  // colon 8, the blank 9 and the digit 10. The text stays valid JSON with a higher serial, 9, so
  // nothing but the signature can refuse it.
  flipped[flipped.find("\"serial\": 6") + 10] = '9';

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
    // A marker set anew for each row: a refusal that wrote to `accepted` would replace the 42.
    accepted.serial = 42;
    const Status status = accept(row.release, accepted);
    EXPECT_FALSE(status.ok());
    EXPECT_NE(status.reason().find(row.reason), std::string::npos) << status.reason();
    EXPECT_EQ(accepted.serial, 42u);
    EXPECT_EQ(record(), "5\n");
  }
}

// A key rotation: launchers that trust the old and the new key, then ones
// that trust only the new key. One serial record spans every key, so an old
// key cannot bring back a release older than one signed with the new key.
TEST_F(ManifestAcceptance, DuringARotationEitherKeyCountsAndOneSerialSpansBoth) {
  // The fixture's key still ends in a newline; cutting there gives the bare key line, which can be
  // joined to another with a blank.
  const std::string oldKey = publicKey.substr(0, publicKey.find('\n')), newKey = makeKey("new");
  AcceptedManifest accepted;
  const auto acceptWith = [&](const std::string& keys, const std::pair<std::string, std::string>& release) {
    return acceptSignedManifest(keys, release.first, release.second, data / "Morv Radiza", kNow, accepted);
  };
  const std::string both = oldKey + " " + newKey;
  // The rows run in order on one data folder, so each depends on the record left by the one
  // before, and moving a row changes its outcome. The old key's serial 8 is refused at the
  // signature, before serials are compared, so the record stays at 7. The last row then repeats
  // serial 7 under the new key and passes, because an equal serial is accepted whichever key
  // signed it.
  const struct {
    const char* name;
    std::string trusted;
    std::pair<std::string, std::string> release;
    const char* reason;  // nullptr: accepted
    const char* record;  // manifest-serial afterwards
  } rows[] = {
      {"old key, serial 5", both, signedRelease(release(5)), nullptr, "5\n"},
      {"new key, serial 6", both, signedRelease(release(6), "new"), nullptr, "6\n"},
      {"old key, serial 5 again", both, signedRelease(release(5)), "the manifest's serial 5 is lower than 6", "6\n"},
      {"old key, serial 7", both, signedRelease(release(7)), nullptr, "7\n"},
      {"only the new key trusted: the old key's serial 8", newKey, signedRelease(release(8)),
       "the manifest is signed with key id ", "7\n"},
      {"only the new key trusted: its serial 7", newKey, signedRelease(release(7), "new"), nullptr, "7\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Status status = acceptWith(row.trusted, row.release);
    if (row.reason) {
      EXPECT_FALSE(status.ok());
      EXPECT_NE(status.reason().find(row.reason), std::string::npos) << status.reason();
    } else {
      EXPECT_TRUE(status.ok()) << status.reason();
    }
    EXPECT_EQ(record(), row.record);
  }
}

TEST(Freshness, SerialAndExpiryDecide) {
  const json fresh = {{"serial", 5}, {"expires", "2027-01-31T00:00:00Z"}};
  // Copies the good meta and changes or removes one field, so each row built this way has a single
  // cause. Serials given as plain ints are stored as signed and take the signed branch of the
  // range check; the row with 2^63 is stored as unsigned and takes the other.
  auto with = [&](const char* key, json value) {
    json meta = fresh;
    if (value.is_discarded()) meta.erase(key);
    else meta[key] = value;
    return json{{"meta", meta}};
  };
  // Tells `with` to erase the field. A discarded value cannot be confused with real content,
  // whereas null could be a field's value.
  const json missing = json(json::value_t::discarded);
  // The expiry rows sit on the boundary: 07:59:59 is one second before kNow and 08:00:00 is equal
  // to it, and both are refused. A meta of the wrong shape is reported as a missing serial,
  // because the serial is looked up before the expiry.
  const struct {
    const char* name;
    json manifest;
    std::uint64_t lastAccepted;
    const char* reason;  // nullptr: fresh
  } rows[] = {
      {"higher serial", with("serial", 5), 4, nullptr},
      {"equal serial", with("serial", 5), 5, nullptr},
      {"first start", with("serial", 1), 0, nullptr},
      {"meta as an array", {{"meta", json::array({fresh})}}, 5, nullptr},
      {"lower serial", with("serial", 5), 6, "the manifest's serial 5 is lower than 6, the highest accepted before"},
      {"expired", with("expires", "2027-01-15T07:59:59Z"), 0, "the manifest expired at 2027-01-15T07:59:59Z"},
      {"expires right now", with("expires", "2027-01-15T08:00:00Z"), 0, "the manifest expired at"},
      {"malformed expiry", with("expires", "31.01.2027"), 0,
       "the manifest's expiry \"31.01.2027\" is not a UTC time written like 2027-01-31T00:00:00Z"},
      {"expiry as a number", with("expires", 1800000000), 0, "is not a UTC time"},
      {"no expiry", with("expires", missing), 0, "the manifest has no expiry time (meta -> expires)"},
      {"no serial", with("serial", missing), 0, "the manifest has no serial (meta -> serial)"},
      {"serial 0", with("serial", 0), 0, "the manifest's serial must be a whole number of at least 1, not 0"},
      {"negative serial", with("serial", -3), 0, "must be a whole number of at least 1, not -3"},
      {"serial as a string", with("serial", "5"), 0, "must be a whole number of at least 1, not \"5\""},
      {"fractional serial", with("serial", 5.5), 0, "must be a whole number of at least 1, not 5.5"},
      {"serial beyond 63 bits", with("serial", json(std::uint64_t{1} << 63)), 0, "must be a whole number"},
      {"no meta", json{{"runtimes", json::array()}}, 0, "the manifest has no serial"},
      {"meta as an empty array", {{"meta", json::array()}}, 0, "the manifest has no serial"},
      {"meta as a string", {{"meta", "serial"}}, 0, "the manifest has no serial"},
      {"manifest not an object", json::array({1, 2}), 0, "the manifest has no serial"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Status status = checkFreshness(row.manifest, row.lastAccepted, kNow);
    if (!row.reason) {
      EXPECT_TRUE(status.ok()) << status.reason();
    } else {
      EXPECT_FALSE(status.ok());
      EXPECT_NE(status.reason().find(row.reason), std::string::npos) << status.reason();
    }
  }
}


TEST(DigestPresence, EveryRuntimeAndClientCarriesALowercaseSha256) {
  const std::string good(64, 'a');
  // The runtime always has a good digest, so with these manifests only the client can fail. A
  // discarded digest leaves the member out altogether.
  auto manifestWith = [&](json clientDigest) {
    json client = {{"name", "Standard"}, {"url", "http://h/c.jar"}, {"crc32", "1"}};
    if (!clientDigest.is_discarded()) client["sha256"] = clientDigest;
    return json{{"runtimes", json::array({{{"name", "linux64"}, {"sha256", good}}})},
                {"clients", json::array({client})}};
  };
  std::string upper = good;
  // 'A' is still a hexadecimal digit, so this text is wrong in its case alone.
  upper[5] = 'A';
  // The row with clients as an object passes because its values are checked like list elements. In
  // the last row the first runtime has no name but a good digest; the bare text after it is the
  // failure, reported as #2, which shows that entries already passed are counted.
  const struct {
    const char* name;
    json manifest;
    const char* reason;
  } rows[] = {
      {"all present", manifestWith(good), nullptr},
      {"no lists at all", json::object(), nullptr},
      {"clients as an object", {{"clients", {{"x", {{"name", "X"}, {"sha256", good}}}}}}, nullptr},
      {"missing", manifestWith(json(json::value_t::discarded)), "client 'Standard' has no sha256"},
      {"uppercase", manifestWith(upper), "client 'Standard' has a malformed sha256 \"" },
      {"63 digits", manifestWith(good.substr(1)), "(64 lowercase hexadecimal digits expected)"},
      {"a number", manifestWith(12), "client 'Standard' has a malformed sha256 12"},
      {"runtime without", {{"runtimes", json::array({{{"name", "linux64"}}})}}, "runtime 'linux64' has no sha256"},
      {"nameless entry", {{"runtimes", json::array({{{"sha256", good}}, "text"})}}, "runtime #2 has no sha256"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Status status = checkDigestsPresent(row.manifest);
    if (!row.reason) {
      EXPECT_TRUE(status.ok()) << status.reason();
    } else {
      EXPECT_FALSE(status.ok());
      EXPECT_NE(status.reason().find(row.reason), std::string::npos) << status.reason();
    }
  }
}


}  // namespace
