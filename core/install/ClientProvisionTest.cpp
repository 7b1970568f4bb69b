/*
 * Exercises the choice, clean-up and installation of client jars against real temporary folders
 * and local HTTP servers. The first tests feed hand-made manifests to chooseClient and clientNames
 * and look at the entry or names that come back. The clean-up tests fill a folder, run
 * deleteUnlistedJars with a manifest and see which files are left. The install tests serve bytes
 * from a FixtureServer, take the expected CRC text from a local copy of the same bytes, and judge
 * installClient by its Status, the file on disk and the server's request count.
 */
#include "ClientProvision.h"

#include "Crc.h"
#include "SiteBases.h"
#include "FixtureServer.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

namespace {

using fixture::FixtureServer;
using fixture::TempDir;
using nlohmann::json;

json clients(std::initializer_list<const char*> names) {
  json list = json::array();
  for (const char* name : names)
    list.push_back({{"name", name}, {"url", std::string("http://h/") + name}, {"crc32", std::string("c-") + name}});
  // nlohmann::json turns a braced list of pairs that start with a string into an object, so this
  // is {"clients": [...]} and not a nested array.
  return {{"clients", list}};
}

TEST(ClientProvision, ChoosesTheClientAsTheOptionsAsk) {
  const struct {
    const char* row;
    json manifest;
    std::string target;
    bool lowMem, test;
    bool found;
    std::string name;
  } cases[] = {
      {"first entry by default", clients({"Standard", "Low Memory"}), "", false, false, true, "Standard"},
      {"named client", clients({"Low Memory", "Standard"}), "Standard", false, false, true, "Standard"},
      {"names are case-sensitive", clients({"Low Memory", "Standard"}), "standard", false, false, true,
       "Low Memory"},
      {"unknown name falls back silently", clients({"A", "B"}), "C", false, false, true, "A"},
      {"-lowmem finds low memory in any case", clients({"Standard", "LOW Memory Client"}), "", true, false, true,
       "LOW Memory Client"},
      {"-lowmem without such client", clients({"Standard", "Tiny"}), "", true, false, true, "Standard"},
      {"-test matches inside words", clients({"Standard", "Latest"}), "", false, true, true, "Latest"},
      {"-lowmem wins over -test", clients({"Test", "Low Memory"}), "", true, true, true, "Low Memory"},
      {"a named client ignores the flags", clients({"Low Memory", "Standard"}), "Standard", true, true, true,
       "Standard"},
      {"first flag match ends the walk", clients({"Standard", "test 1", "test 2"}), "", false, true, true, "test 1"},
      {"empty names are skipped for the default", clients({"", "Standard"}), "", false, false, true, "Standard"},
      {"only empty names still count as found", clients({""}), "", false, false, true, ""},
      {"no clients", json::object(), "", false, false, false, ""},
      {"null clients", json{{"clients", nullptr}}, "", false, false, false, ""},
      {"empty clients", clients({}), "Standard", false, false, false, ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.row);
    const ClientChoice choice = chooseClient(row.manifest, row.target, row.lowMem, row.test);
    EXPECT_EQ(choice.found, row.found);
    EXPECT_EQ(choice.entry.name, row.name);
    // An empty name stands both for "nothing found" and for a found entry without a name, so only
    // `found` tells those rows apart and the derived fields are not compared.
    if (!row.name.empty()) {
      EXPECT_EQ(choice.entry.url, "http://h/" + row.name);
      EXPECT_EQ(choice.entry.crc32, "c-" + row.name);
    }
  }
}

// The search by name does not stop at its first match, unlike the search by flag, where "test 1"
// wins over "test 2".
TEST(ClientProvision, LastOfEqualNamesWins) {
  const json manifest = json::parse(R"({"clients": [
    {"name": "Std", "url": "u1", "crc32": "1"},
    {"name": "Std", "url": "u2", "crc32": "2"}]})");
  const ClientChoice choice = chooseClient(manifest, "Std", false, false);
  EXPECT_EQ(choice.entry.url, "u2");
  EXPECT_EQ(choice.entry.crc32, "2");
}

TEST(ClientProvision, ManifestEntriesOfTheWrongFormRaiseTheTypeError) {
  // The entry lacks crc32. The error must be type_error; json's at() would raise out_of_range for
  // a missing key, which this expectation does not accept.
  EXPECT_THROW(chooseClient(json::parse(R"({"clients": [{"name": "A", "url": "u"}]})"), "", false, false),
               json::type_error);
  EXPECT_THROW(chooseClient(json::parse(R"({"clients": ["A"]})"), "", false, false), json::type_error);
  EXPECT_THROW(clientNames(json::parse(R"({"clients": [{"name": 7}]})")), json::type_error);
  // An object in place of the list is walked over its values.
  const json keyed = json::parse(R"({"clients": {"b": {"name": "B", "url": "u", "crc32": "c"},
                                                   "a": {"name": "A", "url": "u", "crc32": "c"}}})");
  // json keeps object members sorted by key, so "a" is walked before "b" although the text gives
  // "b" first.
  EXPECT_EQ(clientNames(keyed), (std::vector<std::string>{"A", "B"}));
}

// The listed names map to file names in lower case with blanks as underscores: "Low Memory"
// protects client_low_memory.jar. Each other file stands for one way of being unlisted, or of not
// being a jar at all.
TEST(ClientProvision, CleanUpRemovesEveryUnlistedJarAndNothingElse) {
  TempDir data;
  for (const char* file : {"client_standard.jar", "client_low_memory.jar", "client_old.jar", "mod.jar",
                           "client_standard.JAR", "notes.txt", ".hidden.jar", "runtime.zip",
                           "client_standard.jar.sha256-record", "client_old.jar.sha256-record",
                           "client_gone.jar.sha256-record"})
    fixture::writeFile(data / file, "x");
  // A folder with a jar's ending makes one removal fail. The expected text is that of EISDIR,
  // which Linux gives for unlink on a folder; other systems may answer differently.
  mkdir((data / "folder.jar").c_str(), 0755);
  mkdir((data / "linux64").c_str(), 0755);

  const std::vector<std::string> failures = deleteUnlistedJars(data.path(), clients({"Standard", "Low Memory"}));

  // unlink leaves a folder: its reason is returned for the log.
  EXPECT_EQ(failures, std::vector<std::string>{"Is a directory while removing " + data / "folder.jar"});
  // The ending is compared with case, so client_standard.JAR does not count as a jar. The digest
  // record of a listed jar stays with it.
  for (const char* kept : {"client_standard.jar", "client_low_memory.jar", "client_standard.JAR", "notes.txt",
                           "runtime.zip", "folder.jar", "linux64", "client_standard.jar.sha256-record"})
    EXPECT_TRUE(fixture::exists(data / kept)) << kept;
  // A digest record goes with its jar, also when the jar is already gone.
  for (const char* removed : {"client_old.jar", "mod.jar", ".hidden.jar", "client_old.jar.sha256-record",
                              "client_gone.jar.sha256-record"})
    EXPECT_FALSE(fixture::exists(data / removed)) << removed;
}

TEST(ClientProvision, CleanUpReadsClientNamesOnlyWhenThereAreJars) {
  TempDir data;
  // The only entry has no name, so reading the names raises an error; whether one is raised shows
  // whether the manifest was read.
  const json broken = json::parse(R"({"clients": [{"url": "no name"}]})");
  EXPECT_NO_THROW(deleteUnlistedJars(data.path(), broken));
  fixture::writeFile(data / "a.jar", "x");
  EXPECT_THROW(deleteUnlistedJars(data.path(), broken), json::type_error);
  // A folder that does not exist holds no jars, so it is neither an error nor a reason to read the
  // names.
  EXPECT_NO_THROW(deleteUnlistedJars(data / "missing", broken));
}

TEST(ClientProvision, InstallDownloadsOnlyAJarWhoseChecksumDiffers) {
  TempDir data;
  FixtureServer server;
  // The blank after \x04 ends the hex escape; without it the "a" would be read as a further hex
  // digit.
  const std::string jar = "PK\x03\x04 a client jar";
  server.setBody("/client.jar", jar);
  fixture::writeFile(data / "expected.jar", jar);
  const std::string crc = fileCRC(data / "expected.jar");
  const std::string path = data / "client_standard.jar";
  NullProgress progress;

  EXPECT_TRUE(installClient(path, server.url("/client.jar"), crc, progress)) << "missing jar is downloaded";
  EXPECT_EQ(fixture::readFile(path), jar);
  EXPECT_TRUE(installClient(path, server.url("/client.jar"), crc, progress)) << "current jar is kept";
  // Still one request after two calls: the second was satisfied by the jar on disk.
  EXPECT_EQ(server.requestCount("/client.jar"), 1);

  fixture::writeFile(path, "damaged");
  EXPECT_TRUE(installClient(path, server.url("/client.jar"), crc, progress)) << "damaged jar is replaced";
  EXPECT_EQ(server.requestCount("/client.jar"), 2);

  EXPECT_FALSE(installClient(path, server.url("/client.jar"), "0", progress)) << "server's jar does not match";
  server.setBody("/client.jar", "gone", 404);
  // A path not used above, so no jar already on disk can make the call succeed without the server.
  EXPECT_FALSE(installClient(data / "client_other.jar", server.url("/client.jar"), crc, progress));
}

// A missing jar's CRC text is empty too: an empty manifest value must not
// pass it for current.
TEST(ClientProvision, EmptyChecksumNeverMatches) {
  TempDir data;
  FixtureServer server;
  server.setBody("/x.jar", "jar");
  NullProgress progress;
  // The server would deliver this jar, so the failure can come only from the empty checksum.
  const Status installed = installClient(data / "client_x.jar", server.url("/x.jar"), "", progress);
  EXPECT_FALSE(installed);
  EXPECT_NE(installed.reason().find("the manifest gives no CRC-32"), std::string::npos) << installed.reason();
  EXPECT_FALSE(fixture::exists(data / "client_x.jar"));
  // Neither the jar nor a partial download beside it may be left behind.
  EXPECT_FALSE(fixture::exists(data / "client_x.jar.part"));
}

// A jar that the first server of the site fails to give whole and right
// comes from the second at the same path; the second is asked first from
// then on, and remembered for the next start; the first is asked once, even
// for a failure that may pass. Every server failing gives each one's reason.
TEST(ClientProvision, AJarTheFirstServerFailsToGiveComesFromTheNext) {
  const std::string jar = "PK\x03\x04 a client jar";
  const std::string path = "/game/files/abc/standard.jar";
  const auto answer = [](int status, std::string body, std::optional<std::uint64_t> closeAfter = std::nullopt) {
    fixture::Response response;
    response.status = status;
    response.body = std::move(body);
    response.closeAfter = closeAfter;
    return response;
  };
  // Each row is another way to fail: an error status, a status of 200 with bytes only the checksum
  // can reject, and a body cut at 5 of the jar's 17 bytes.
  const struct {
    const char* row;
    fixture::Response first;
  } rows[] = {
      {"404", answer(404, "gone")},
      {"503 every time", answer(503, "busy")},
      {"other bytes", answer(200, "PK\x03\x04 another jar!")},
      {"cut off", answer(200, "PK\x03\x04 a client jar", 5)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    TempDir data;
    // New servers and a new folder for each row, so that neither request counts nor a remembered
    // server carry over.
    FixtureServer first, second;
    first.set(path, row.first);
    second.setBody(path, jar);
    fixture::writeFile(data / "expected.jar", jar);
    const std::string crc = fileCRC(data / "expected.jar");
    SiteBases sites({first.url("/game/"), second.url("/game/")}, data.path());
    NullProgress progress;
    DownloadOptions options;
    // All waits are zero, so a retry would not slow the test down.
    options.retry = RetryPolicy{3, std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                                std::chrono::milliseconds(0)};
    // The URL starts with the first base, and what follows it, "files/abc/standard.jar", is asked
    // of the second base, giving the same path there.
    const Status installed =
        installClient(data / "client_standard.jar", first.url(path), crc, progress, options, "", &sites);
    ASSERT_TRUE(installed) << installed.reason();
    EXPECT_EQ(first.requestCount(path), 1) << "the next server is the retry";
    EXPECT_EQ(fixture::readFile(data / "client_standard.jar"), jar);
    EXPECT_EQ(sites.bases().front(), second.url("/game/"));
    EXPECT_EQ(fixture::readFile(data / kPreferredBaseRecord), second.url("/game/") + "\n");
  }

  // Now both servers fail, each in its own way: one with a 404, the other with bytes whose CRC
  // text is not "1234".
  TempDir data;
  FixtureServer first, second;
  first.setBody(path, "gone", 404);
  second.setBody(path, "PK\x03\x04 another jar!");
  SiteBases sites({first.url("/game/"), second.url("/game/")}, data.path());
  NullProgress progress;
  const Status installed = installClient(data / "client_standard.jar", first.url(path), "1234", progress, {}, "", &sites);
  ASSERT_FALSE(installed);
  // Position 0 means that the reason begins with this text: the servers in the order asked, each
  // under its URL. The second server's own wording is left open.
  EXPECT_EQ(installed.reason().find(first.url(path) + ": the server answered 404 for " + first.url(path) + "; " +
                                    second.url(path) + ": "),
            0u)
      << installed.reason();
  EXPECT_FALSE(fixture::exists(data / "client_standard.jar"));
  // A server is remembered only once it has delivered; here none has, so no record is written.
  EXPECT_FALSE(fixture::exists(data / kPreferredBaseRecord));
}

}  // namespace
