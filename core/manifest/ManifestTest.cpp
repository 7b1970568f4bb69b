/*
 * Pins down how a manifest is read and fetched. The reading tests hand JSON straight to
 * isLauncherCurrent, memberString and readMetaString, where a value of the wrong shape raises
 * json::type_error. The fetching tests mostly serve a body from a FixtureServer and go through the
 * helper fetch, which has three outcomes: a parsed value, nullopt when there is no usable
 * response, and json::parse_error when the body is not one JSON value.
 */
#include "Manifest.h"

#include "FixtureServer.h"

#include <gtest/gtest.h>

namespace {

// fetchManifest as an optional: the manifest, or nullopt on a failure.
std::optional<nlohmann::json> fetch(const std::string& url, const std::function<void()>& whileWaiting = {},
                                    const HttpOptions& options = manifestHttpOptions()) {
  nlohmann::json manifest;
  // Only a failure reported by fetchManifest becomes nullopt; a parse error passes through as an
  // exception, so tests can tell the two apart.
  if (!fetchManifest(url, manifest, whileWaiting, options)) return std::nullopt;
  return manifest;
}

using fixture::FixtureServer;
using fixture::Response;
using nlohmann::json;
using namespace std::chrono_literals;

// Outdated means a plain false and TypeError an exception, so a manifest without a readable
// version is not mistaken for one with another version.
enum class Expect { Current, Outdated, TypeError };

TEST(Manifest, VersionCheckReadsMetaInEitherForm) {
  // The version is compared as text, not as a number: "1.00", "0.9" and " 1.0" all differ from
  // "1.0" and count as outdated. In the array form a first element without the version is an
  // error, even when the second element has it.
  const struct {
    const char* name;
    const char* manifest;
    Expect expect;
  } cases[] = {
      {"meta object", R"({"meta": {"mac-version": "1.0"}})", Expect::Current},
      {"meta array", R"({"meta": [{"mac-version": "1.0"}]})", Expect::Current},
      {"only the array's first element counts", R"({"meta": [{"x": 1}, {"mac-version": "1.0"}]})",
       Expect::TypeError},
      {"array first element wins over the rest", R"({"meta": [{"mac-version": "1.1"}, {"mac-version": "1.0"}]})",
       Expect::Outdated},
      {"newer version", R"({"meta": {"mac-version": "1.1"}})", Expect::Outdated},
      {"no ordering of versions", R"({"meta": {"mac-version": "1.00"}})", Expect::Outdated},
      {"older version", R"({"meta": {"mac-version": "0.9"}})", Expect::Outdated},
      {"leading blank", R"({"meta": {"mac-version": " 1.0"}})", Expect::Outdated},
      {"trailing blank", R"({"meta": {"mac-version": "1.0 "}})", Expect::Outdated},
      {"number in place of the text", R"({"meta": {"mac-version": 1.0}})", Expect::TypeError},
      {"number in the array form", R"({"meta": [{"mac-version": 1.0}]})", Expect::TypeError},
      {"meta missing", R"({"runtimes": []})", Expect::TypeError},
      {"meta null", R"({"meta": null})", Expect::TypeError},
      {"meta empty array", R"({"meta": []})", Expect::TypeError},
      {"meta a string", R"({"meta": "1.0"})", Expect::TypeError},
      {"mac-version missing", R"({"meta": {"launch-hash": "abc"}})", Expect::TypeError},
      {"document not an object", R"([1, 2])", Expect::TypeError},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // Parsed outside the switch, so a slip in a row's JSON shows up as a parse error and not as
    // the outcome under test.
    const json manifest = json::parse(row.manifest);
    switch (row.expect) {
      case Expect::Current: EXPECT_TRUE(isLauncherCurrent(manifest)); break;
      case Expect::Outdated: EXPECT_FALSE(isLauncherCurrent(manifest)); break;
      case Expect::TypeError: EXPECT_THROW(isLauncherCurrent(manifest), json::type_error); break;
    }
  }
}

// The library's own at() raises out_of_range for a missing key. memberString has to raise
// type_error there too, so that callers need to catch only one kind for a missing member, a wrong
// type or a holder that is no object.
TEST(Manifest, MemberStringRaisesTheTypeErrorForAnyMisfit) {
  const json entry = json::parse(R"({"name": "Standard", "url": null, "crc32": 5})");
  EXPECT_EQ(memberString(entry, "name"), "Standard");
  EXPECT_THROW(memberString(entry, "url"), json::type_error);
  EXPECT_THROW(memberString(entry, "crc32"), json::type_error);
  EXPECT_THROW(memberString(entry, "missing"), json::type_error);
  EXPECT_THROW(memberString(json("text"), "name"), json::type_error);
  EXPECT_THROW(memberString(json::array(), "name"), json::type_error);
}

TEST(Manifest, ReadsMetaStringsByteForByte) {
  const json manifest = json::parse(R"({"meta": [{"launch-hash": " h\u00e9 "}]})");
  EXPECT_EQ(readMetaString(manifest, "launch-hash"), " h\xC3\xA9 ");
}

TEST(Manifest, FetchParsesExactlyOneJsonValue) {
  FixtureServer server;
  // Text after the first value is refused, while white space around it is fine. 1e400 is too large
  // for a double and fails; 1e-400 is merely too small and is accepted.
  const struct {
    const char* name;
    std::string body;
    bool parses;
  } cases[] = {
      {"plain object", R"({"meta": {"mac-version": "1.0"}})", true},
      {"blank lines around", "\n\n  {\"meta\": {}}  \r\n\n", true},
      {"two objects", R"({"a": 1} {"b": 2})", false},
      {"text after the value", R"({"a": 1} x)", false},
      {"empty body", "", false},
      {"cut short", R"({"meta": {"mac-vers)", false},
      {"html error page", "<html>Bad gateway</html>", false},
      {"number beyond a double", R"({"meta": {"size": 1e400}})", false},
      {"negative number beyond a double", "[-1e400]", false},
      {"largest double", "[1.7976931348623157e308, 1e-400]", true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    server.setBody("/manifest.php", row.body);
    if (row.parses) {
      EXPECT_TRUE(fetch(server.url("/manifest.php")).has_value());
    } else {
      EXPECT_THROW(fetch(server.url("/manifest.php")), json::parse_error);
    }
  }
}

TEST(Manifest, NumberOverflowIsAParseErrorWithTheLibrarysWords) {
  try {
    parseManifest("{\"clients\": [1e400]}");
    FAIL() << "no exception";
  } catch (const json::parse_error& error) {
    // The library itself classes a number overflow as out_of_range, so this pins parseManifest to
    // parse_error, which lets one handler cover every malformed body. The whole text is compared,
    // so a change of wording fails here.
    EXPECT_STREQ(error.what(), "[json.exception.parse_error.101] parse error: number overflow parsing '1e400'");
  }
}

TEST(Manifest, FetchKeepsUtf8NamesUnchanged) {
  FixtureServer server;
  // The name holds a two-byte and a three-byte character, written as escapes so that the bytes do
  // not depend on the encoding of the source.
  server.setBody("/manifest.php", "{\"clients\": [{\"name\": \"Klient \xC3\xBC\xE2\x82\xAC\"}]}");
  const auto manifest = fetch(server.url("/manifest.php"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ((*manifest)["clients"][0]["name"].get<std::string>(), "Klient \xC3\xBC\xE2\x82\xAC");
}

TEST(Manifest, FetchGivesNothingWithoutAUsableResponse) {
  FixtureServer server;
  // Both bodies are valid JSON, so only the status can be the reason for refusing them.
  server.setBody("/404", R"({"meta": {}})", 404);
  server.setBody("/500", R"({"meta": {}})", 500);
  Response endless;
  // A mebibyte of blanks would raise a parse error if it reached the parser; getting nullopt shows
  // that the response was dropped before that.
  endless.body = std::string(1 << 20, ' ');
  endless.announcedLength = std::uint64_t(1) << 40;  // a terabyte is no manifest
  server.set("/huge", endless);

  EXPECT_FALSE(fetch(server.url("/404")));
  EXPECT_FALSE(fetch(server.url("/500")));
  EXPECT_FALSE(fetch(server.url("/huge")));
  EXPECT_FALSE(fetch("ftp://127.0.0.1/manifest.php"));
  EXPECT_FALSE(fetch("this is not a URL"));
}

TEST(Manifest, FetchReadsTheBodyOfARedirectInsteadOfFollowingIt) {
  FixtureServer server;
  Response redirect;
  redirect.status = 302;
  redirect.headers = {{"Location", "/real.php"}};
  // The two bodies carry different versions, so the value read tells which response was used. A
  // 302 with a body counts as a usable response.
  redirect.body = R"({"meta": {"mac-version": "redirected"}})";
  server.set("/manifest.php", redirect);
  server.setBody("/real.php", R"({"meta": {"mac-version": "1.0"}})");

  const auto manifest = fetch(server.url("/manifest.php"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(readMetaString(*manifest, "mac-version"), "redirected");
  EXPECT_EQ(server.requestCount("/real.php"), 0);
}

TEST(Manifest, FetchKeepsTheCallerInformedWhileTheServerIsSlow) {
  FixtureServer server;
  Response slow;
  slow.body = R"({"meta": {"mac-version": "1.0"}, "padding": ")" + std::string(6000, 'p') + "\"}";
  // About 6,050 bytes at 20,000 a second take some 0.3 seconds, long enough for the callback to
  // run. How often it runs depends on timing, so the test asks only for more than zero.
  slow.bytesPerSecond = 20000;
  server.set("/manifest.php", slow);
  int waits = 0;
  const auto manifest = fetch(server.url("/manifest.php"), [&] { ++waits; });
  ASSERT_TRUE(manifest);
  EXPECT_TRUE(isLauncherCurrent(*manifest));
  EXPECT_GT(waits, 0);
}

}  // namespace
