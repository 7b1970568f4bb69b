/*
 * Exercises the time conversion, the freshness rules, the serial record and the digest check
 * directly, with manifests built in memory and no signature involved. The freshness and digest
 * tests are tables: a row holds a manifest and part of the expected reason, or nullptr when it
 * must pass. The record tests work in temporary folders, and the freshness rows share the fixed
 * time kNow, so the results do not depend on the machine's clock.
 */
#include "ManifestTrust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "TempDir.h"

namespace {

using nlohmann::json;

constexpr std::time_t kNow = 1800000000;  // 2027-01-15T08:00:00Z

// Converts one known time both ways, then tries a leap day and a list of texts that each break the
// form or the calendar.
TEST(UtcTime, StrictFormAndRealDates) {
  std::time_t time = 0;
  ASSERT_TRUE(parseUtcTime("2027-01-15T08:00:00Z", time));
  EXPECT_EQ(time, kNow);
  EXPECT_EQ(utcTimeText(kNow), "2027-01-15T08:00:00Z");
  // 2028 is a leap year, so this day exists; the same day in 2027 heads the refused list below.
  EXPECT_TRUE(parseUtcTime("2028-02-29T23:59:59Z", time));
  // Dates that do not exist, an hour and a minute one too high, a space for the "T", texts of the
  // wrong length (19 or 25 characters, or none), and a letter among the digits. The 1969 time
  // would convert to -1, the value that timegm uses for failure.
  for (const char* bad : {"2027-02-29T00:00:00Z", "2027-13-01T00:00:00Z", "2027-01-32T00:00:00Z",
                          "2027-01-15T24:00:00Z", "2027-01-15T08:60:00Z", "2027-01-15 08:00:00Z",
                          "2027-01-15T08:00:00", "2027-01-15T08:00:00+00:00", "2027-1-15T08:00:00Z",
                          "1969-12-31T23:59:59Z", "2027-01-15T08:00:0xZ", ""})
    EXPECT_FALSE(parseUtcTime(bad, time)) << bad;
}

// Each row changes one thing in a manifest that would otherwise pass, so the reason found belongs
// to that change.
TEST(Freshness, SerialAndExpiryDecide) {
  const json fresh = {{"serial", 5}, {"expires", "2027-01-31T00:00:00Z"}};
  // Copies `fresh` and replaces one member of it. A discarded value removes the member instead,
  // which lets a row test an absent field.
  auto with = [&](const char* key, json value) {
    json meta = fresh;
    if (value.is_discarded()) meta.erase(key);
    else meta[key] = value;
    return json{{"meta", meta}};
  };
  // A discarded value serves as the marker because it is no ordinary JSON value, not even null, so
  // it cannot be confused with one that a row wants to set.
  const json missing = json(json::value_t::discarded);
  // The int serials are stored as signed numbers and take the signed branch of readFreshness. The
  // row with 2^63 is unsigned and one above INT64_MAX, so it tests the upper limit of the other
  // branch.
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
    // Since `now` is kNow, 08:00:00 on that day, the "expired" row lies one second before it and
    // "expires right now" falls exactly on it.
    const Status status = checkFreshness(row.manifest, row.lastAccepted, kNow);
    if (!row.reason) {
      EXPECT_TRUE(status.ok()) << status.reason();
    } else {
      EXPECT_FALSE(status.ok());
      // A substring is enough, so a row can leave out the parts of the message that it does not
      // test.
      EXPECT_NE(status.reason().find(row.reason), std::string::npos) << status.reason();
    }
  }
}

TEST(AcceptedSerial, MissingCountsAsZeroAndARecordReadsBack) {
  fixture::TempDir data;
  // Starts at a value that no step expects, so the 0 below must have been written by the call.
  std::uint64_t serial = 99;
  std::string note;
  ASSERT_TRUE(readAcceptedSerial(data.path(), serial, &note).ok());
  EXPECT_EQ(serial, 0u);
  EXPECT_EQ(note, "");

  ASSERT_TRUE(recordAcceptedSerial(data.path(), 42).ok());
  // Pins the exact bytes on disk, line end included, because a later start has to read them back.
  EXPECT_EQ(fixture::readFile(data / "manifest-serial"), "42\n");
  ASSERT_TRUE(readAcceptedSerial(data.path(), serial, &note).ok());
  EXPECT_EQ(serial, 42u);
  // The largest serial that readFreshness accepts, 9223372036854775807, has 19 digits and must
  // survive the round trip.
  ASSERT_TRUE(recordAcceptedSerial(data.path(), INT64_MAX).ok());
  ASSERT_TRUE(readAcceptedSerial(data.path(), serial).ok());
  EXPECT_EQ(serial, std::uint64_t{INT64_MAX});
}

TEST(AcceptedSerial, ADamagedFileCountsAsZeroWithANote) {
  // "12x\n" still holds a letter once its line end is dropped, and the 100 nines exceed the
  // 64-byte limit of the read. The last content is given its length of 2 so that the zero byte
  // after the 7 is part of it.
  for (const std::string& content : {std::string("abc"), std::string(""), std::string("12x\n"), std::string(" 7"),
                                    std::string(100, '9'), std::string("-1\n"), std::string("7\0", 2)}) {
    SCOPED_TRACE(content);
    // A new folder for each content, so nothing is left over from the one before.
    fixture::TempDir data;
    fixture::writeFile(data / "manifest-serial", content);
    std::uint64_t serial = 99;
    std::string note;
    ASSERT_TRUE(readAcceptedSerial(data.path(), serial, &note).ok());
    EXPECT_EQ(serial, 0u);
    EXPECT_NE(note.find(data / "manifest-serial"), std::string::npos) << note;
  }
  // A folder in its place cannot be replaced by a record either: that write fails.
  fixture::TempDir data;
  // Makes manifest-serial itself a folder, with x inside it.
  fixture::makeFolders(data / "manifest-serial/x");
  EXPECT_FALSE(recordAcceptedSerial(data.path(), 3).ok());
}

// Expects a list that is absent or written as an object to be accepted, and the kind and name of
// the failing entry to appear in the reason.
TEST(DigestPresence, EveryRuntimeAndClientCarriesALowercaseSha256) {
  const std::string good(64, 'a');
  // The runtime here is well formed in every case, so a failure can only come from the client. A
  // discarded digest leaves "sha256" out.
  auto manifestWith = [&](json clientDigest) {
    json client = {{"name", "Standard"}, {"url", "http://h/c.jar"}, {"crc32", "1"}};
    if (!clientDigest.is_discarded()) client["sha256"] = clientDigest;
    return json{{"runtimes", json::array({{{"name", "linux64"}, {"sha256", good}}})},
                {"clients", json::array({client})}};
  };
  std::string upper = good;
  // One capital among 64 otherwise valid digits is enough to be refused.
  upper[5] = 'A';
  // In the "nameless entry" row the first runtime passes but still counts, so the plain string
  // after it is reported as #2.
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
      // Looks for the row's text anywhere in the reason, as the freshness test does.
      EXPECT_NE(status.reason().find(row.reason), std::string::npos) << status.reason();
    }
  }
}

}  // namespace
