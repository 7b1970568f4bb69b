/*
 * Checks the launch values taken from the manifest: the VM options, the hash argument and the
 * class-cache flag. Small JSON texts are parsed in place and handed straight to the readers, so no
 * launcher state or data folder is needed. The cases concentrate on fallbacks, on the two forms of
 * "meta", and on which malformed values throw and which are merely ignored.
 */
#include "GameLaunch.h"

#include "Manifest.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

TEST(GameLaunch, PicksTheClientsVmOptions) {
  // The rows cover both ways to the default: no entry for the client, and an entry whose "args"
  // are empty. In the latter the "Default" entry comes second, which shows that the choice is made
  // only after the whole list has been read.
  const struct {
    const char* row;
    const char* manifest;
    const char* client;
    const char* args;
  } cases[] = {
      {"no jvmArgs", R"({})", "Standard", ""},
      {"null jvmArgs", R"({"jvmArgs": null})", "Standard", ""},
      {"client entry", R"({"jvmArgs": [{"name": "Default", "args": "-Xmx1g"},
                                        {"name": "Standard", "args": "-Xmx2g -Da=b"}]})", "Standard", "-Xmx2g -Da=b"},
      {"default when the client has none", R"({"jvmArgs": [{"name": "Default", "args": "-Xmx1g"},
                                                           {"name": "Other", "args": "-Xmx3g"}]})", "Standard",
       "-Xmx1g"},
      {"default when the client's args are empty", R"({"jvmArgs": [{"name": "Standard", "args": ""},
                                                                    {"name": "Default", "args": "-Xmx1g"}]})",
       "Standard", "-Xmx1g"},
      {"the last of equal names", R"({"jvmArgs": [{"name": "Standard", "args": "first"},
                                                   {"name": "Standard", "args": "second"}]})", "Standard", "second"},
      {"names are case-sensitive", R"({"jvmArgs": [{"name": "standard", "args": "x"}]})", "Standard", ""},
      {"a client named Default", R"({"jvmArgs": [{"name": "Default", "args": "-Xss1m"}]})", "Default", "-Xss1m"},
      {"blanks kept as they are", R"({"jvmArgs": [{"name": "Default", "args": " -Xmx1g  -Da "}]})", "X",
       " -Xmx1g  -Da "},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.row);
    EXPECT_EQ(jvmArgsFor(json::parse(row.manifest), row.client), row.args);
  }
}

TEST(GameLaunch, EveryJvmArgsEntryMustBeWhole) {
  // The first entry already matches "Standard", yet the call must throw: the loop goes on to
  // "Other", whose "args" are missing.
  EXPECT_THROW(jvmArgsFor(json::parse(R"({"jvmArgs": [{"name": "Standard", "args": "-X"}, {"name": "Other"}]})"),
                          "Standard"),
               json::type_error);
  // The number 5 stands in the "Default" entry, which is read although another client is asked
  // for.
  EXPECT_THROW(jvmArgsFor(json::parse(R"({"jvmArgs": [{"name": "Default", "args": 5}]})"), "Standard"),
               json::type_error);
}

TEST(GameLaunch, HashArgumentComesFromEitherFormOfMeta) {
  EXPECT_EQ(hashArgument(json::parse(R"({"meta": {"launch-hash": "abc"}})")), "hash=abc");
  EXPECT_EQ(hashArgument(json::parse(R"({"meta": [{"launch-hash": "abc"}]})")), "hash=abc");
  // The blanks at both ends must survive, as the text is joined to "hash=" untouched.
  EXPECT_EQ(hashArgument(json::parse(R"({"meta": {"launch-hash": " a b "}})")), "hash= a b ");
  // An empty hash is still a string, so it gives a bare "hash=" and no error.
  EXPECT_EQ(hashArgument(json::parse(R"({"meta": {"launch-hash": ""}})")), "hash=");
  EXPECT_THROW(hashArgument(json::parse(R"({"meta": {"launch-hash": 12}})")), json::type_error);
  // An array whose element lacks the key is an error too, not an empty hash.
  EXPECT_THROW(hashArgument(json::parse(R"({"meta": [{"mac-version": "1.0"}]})")), json::type_error);
}

// The class cache is asked for by the JSON value true alone, in either
// form of meta; anything else, whatever it looks like, leaves it off and
// never throws.
TEST(GameLaunch, TheClassCacheIsOnForTheValueTrueAlone) {
  // Two rows fix where the flag is looked for: in the second element of a "meta" array it does not
  // count, nor does it beside "meta" at the top level. The text "true" and the number 1 show that
  // no value is converted to a boolean.
  const struct {
    const char* manifest;
    bool on;
  } rows[] = {
      {R"({"meta": {"class-cache": true}})", true},
      {R"({"meta": [{"class-cache": true}]})", true},
      {R"({"meta": [{"launch-hash": "h"}, {"class-cache": true}]})", false},
      {R"({"meta": [{"launch-hash": "h"}], "class-cache": true})", false},
      {R"({"meta": [{"class-cache": false}]})", false},
      {R"({"meta": {"class-cache": false}})", false},
      {R"({"meta": {"class-cache": "true"}})", false},
      {R"({"meta": {"class-cache": 1}})", false},
      {R"({"meta": {"class-cache": null}})", false},
      {R"({"meta": {"class-cache": {}}})", false},
      {R"({"meta": {}})", false},
      {R"({"meta": "class-cache"})", false},
      {R"({"meta": []})", false},
      {R"({})", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.manifest);
    // Asks readMetaFlag directly, with the key written out; buildLaunchSetup passes
    // manifest_key::kClassCache to the same reader.
    EXPECT_EQ(readMetaFlag(json::parse(row.manifest), "class-cache"), row.on);
  }
}

}  // namespace
