/*
 * Checks how the servers of a site are chosen and ordered: from the mirror settings, the
 * manifest's "mirrors" and the record of the base that last worked. Most cases are rows of a table
 * run through one loop, with the row's name or text shown on failure. The last test works in a
 * temporary data folder and resets the record before each row, so that no row sees what another
 * left.
 */
#include "SiteBases.h"

#include "Deployment.h"
#include "Manifest.h"
#include "Posix.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using nlohmann::json;
using Urls = std::vector<std::string>;

// A null environment stands for a variable that is not set. Null and "" both fall back to the
// build's setting, but blanks alone count as set and give no mirrors, even where the build names
// some.
TEST(SiteBases, MirrorSettingsAreTheEnvironmentsWordsWhenSetElseTheBuilds) {
  const struct {
    const char* row;
    const char* environment;
    const char* builtIn;
    Urls urls;
  } rows[] = {
      {"neither", nullptr, "", {}},
      {"the build's", nullptr, "http://b/manifest.php http://c/m.php", {"http://b/manifest.php", "http://c/m.php"}},
      {"empty environment: the build's", "", "http://b/manifest.php", {"http://b/manifest.php"}},
      {"the environment wins", "http://e/manifest.php", "http://b/manifest.php", {"http://e/manifest.php"}},
      {"blanks of any kind, around and between", " \thttp://e/1.php\n  http://f/2.php \r\n", "",
       {"http://e/1.php", "http://f/2.php"}},
      {"blanks only: none", " \t ", "http://b/manifest.php", {}},
      {"a URL given twice counts once", "http://e/m.php http://f/m.php http://e/m.php", "",
       {"http://e/m.php", "http://f/m.php"}},
  };
  for (const auto& row : rows) EXPECT_EQ(chooseManifestMirrorUrls(row.environment, row.builtIn), row.urls) << row.row;
  // This build's own: its setting read the same way.
  EXPECT_EQ(chooseManifestMirrorUrls(nullptr), chooseManifestMirrorUrls(nullptr, MANIFEST_MIRROR_URLS));
  // The mirrors appear in the order given. The key part is taken from trustedKeysText(), so the
  // expectation does not depend on the keys of the build under test.
  EXPECT_EQ(manifestSourceText("http://a/manifest.php", {"http://b/manifest.php", "https://c/x/m.php"}),
            "manifest http://a/manifest.php (then http://b/manifest.php, https://c/x/m.php), " + trustedKeysText());
}

// The refused rows fail for different reasons: "?", "#" and the space are among the characters
// siteBaseOf rejects, while "ftp:", "file:" and a missing scheme fail its http or https check at
// the latest.
TEST(SiteBases, ABaseIsAnHttpUrlWithoutQueryEndingInASlash) {
  const struct {
    const char* text;
    const char* base;
  } rows[] = {
      {"http://b/", "http://b/"},
      {"https://cdn.example/game/", "https://cdn.example/game/"},
      {"https://cdn.example/game", "https://cdn.example/game/"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
      {"ftp://b/", ""},
      {"file:///srv/site/", ""},
      {"http://b/game/?x=1", ""},
      {"http://b/game/#top", ""},
      {"http://b/a b/", ""},
      {"b/game/", ""},
      {"", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(siteBaseOf(row.text), row.base) << row.text;
}

TEST(SiteBases, AFileUnderABaseHasItsPathOnEveryBaseTheOneThatWorkedFirst) {
  SiteBases site({"http://a/game/", "https://b/", "http://a/game/"});
  site.add({"http://c/mirror", "not a base", "https://b/"});
  ASSERT_EQ(site.bases(), (Urls{"http://a/game/", "https://b/", "http://c/mirror/"}));
  const std::string file = "files/0123/standard.jar";
  const struct {
    const char* row;
    std::string url;
    Urls alternatives;
  } rows[] = {
      {"under the first", "http://a/game/" + file,
       {"http://a/game/" + file, "https://b/" + file, "http://c/mirror/" + file}},
      {"under a mirror", "http://c/mirror/" + file,
       {"http://a/game/" + file, "https://b/" + file, "http://c/mirror/" + file}},
      {"with a query, kept", "https://b/" + file + "?v=2",
       {"http://a/game/" + file + "?v=2", "https://b/" + file + "?v=2", "http://c/mirror/" + file + "?v=2"}},
      {"another server's", "http://elsewhere/" + file, {"http://elsewhere/" + file}},
      {"the same host, outside the folder", "http://a/other/" + file, {"http://a/other/" + file}},
      {"a prefix that is no folder", "http://a/gameplay/" + file, {"http://a/gameplay/" + file}},
  };
  for (const auto& row : rows) EXPECT_EQ(site.alternativesOf(row.url), row.alternatives) << row.row;

  // The base that worked goes first; the others keep their order.
  EXPECT_TRUE(site.worked("http://c/mirror/" + file));
  // This object has no record folder, so worked() changes only the order in memory.
  EXPECT_EQ(site.bases(), (Urls{"http://c/mirror/", "http://a/game/", "https://b/"}));
  EXPECT_EQ(site.alternativesOf("http://a/game/x").front(), "http://c/mirror/x");
  EXPECT_TRUE(site.worked("http://elsewhere/x")) << "a URL under no base changes nothing";
  EXPECT_EQ(site.bases().front(), "http://c/mirror/");

  // No bases: every URL is its own.
  EXPECT_EQ(SiteBases().alternativesOf("http://a/game/" + file), Urls{"http://a/game/" + file});
}

// The number and the null are skipped by the is_string check before get<std::string>(), which
// would throw on them. In the list of lists the inner list is itself an element that is no string,
// so nothing is left.
TEST(SiteBases, TheManifestsMirrorsAreReadLeniently) {
  const struct {
    const char* row;
    json manifest;
    Urls mirrors;
  } rows[] = {
      {"none", json::object(), {}},
      {"a list", {{"mirrors", {"https://b/", "http://c/game"}}}, {"https://b/", "http://c/game/"}},
      {"not a list", {{"mirrors", "https://b/"}}, {}},
      {"elements that are no bases left out", {{"mirrors", {"https://b/", 7, nullptr, "ftp://c/", "https://b/"}}},
       {"https://b/"}},
      {"a list of lists", {{"mirrors", {{"https://b/"}}}}, {}},
  };
  for (const auto& row : rows) EXPECT_EQ(readManifestMirrors(row.manifest), row.mirrors) << row.row;
}

// The record can only reorder bases that are already known. A value that matches none of them, or
// cannot be read as a base, leaves the first manifest URL's folder in front.
TEST(SiteBases, ThePreferredBaseIsAHintThatADamagedRecordLosesQuietly) {
  fixture::TempDir data;
  const std::string record = data / kPreferredBaseRecord;
  const Urls manifests{"http://a/manifest.php", "http://b/game/manifest.php", "http://c/m.php"};
  const json manifest = {{"mirrors", {"http://d/"}}};
  const struct {
    const char* row;
    std::string content;  // of the record; "-": none
    std::string firstBase;
  } rows[] = {
      {"none", "-", "http://a/"},
      {"a configured server's", "http://b/game/\n", "http://b/game/"},
      {"the manifest's mirror's", "http://d/\n", "http://d/"},
      {"a server not known", "http://z/\n", "http://a/"},
      {"damaged", "http://b/ga\x01me/", "http://a/"},
      {"not a base", "ftp://b/game/", "http://a/"},
      {"much too long", std::string(5000, 'x'), "http://a/"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    (void)posix::removeFile(record);
    if (row.content != "-") fixture::writeFile(record, row.content);
    EXPECT_EQ(startFileBases(manifests, manifest, data.path()).bases().front(), row.firstBase);
  }
  const struct {
    const char* row;
    std::string content;
    Urls order;
  } orders[] = {
      {"none", "-", manifests},
      {"the second", "http://b/game/\n", {manifests[1], manifests[0], manifests[2]}},
      {"the third", "http://c/", {manifests[2], manifests[0], manifests[1]}},
      {"unknown", "http://d/", manifests},
  };
  for (const auto& row : orders) {
    SCOPED_TRACE(row.row);
    (void)posix::removeFile(record);
    if (row.content != "-") fixture::writeFile(record, row.content);
    EXPECT_EQ(orderManifestUrls(manifests, readPreferredBase(data.path())), row.order);
  }

  // What worked is kept for the next start, only where there is a choice.
  (void)posix::removeFile(record);
  // With fewer than two bases worked() returns Ok before it reaches the write, even though a
  // record folder is given.
  SiteBases one({"http://a/"}, data.path());
  EXPECT_TRUE(one.worked("http://a/files/x"));
  EXPECT_FALSE(fixture::exists(record)) << "one server: nothing to remember";
  SiteBases two({"http://a/", "http://b/game/"}, data.path());
  EXPECT_TRUE(two.worked("http://b/game/files/x"));
  // The record holds the base and not the file's URL, closed by one newline that readPreferredBase
  // takes off again.
  EXPECT_EQ(fixture::readFile(record), "http://b/game/\n");
  EXPECT_EQ(readPreferredBase(data.path()), "http://b/game/");
}

}  // namespace
