// The real launcher binary of a deployment built with three offline root
// keys at threshold 2 (MANIFEST_ROOT_KEYS; their secret halves, throw-away
// keys, in MORV_TEST_ROOT_KEYS), against update sites that morv-manifest
// writes and nginx serves with the sample configuration, through a caching
// nginx as a CDN where a row needs one. The attacks of a stolen release
// key, of documents the roots did not sign or that are stale, of rotations,
// and of servers that send more than the signed size: each ends as the
// table in each test says. A clock ahead of the documents' expiry is
// libfaketime preloaded into the launcher.
#include "Crc.h"
#include "DeploymentSettings.h"
#include "EndToEnd.h"
#include "FixtureServer.h"
#include "Nginx.h"
#include "Process.h"
#include "Sha256.h"
#include "Shell.h"
#include "TempDir.h"
#include "XDisplay.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using fixture::Nginx;
using fixture::Process;
using fixture::TempDir;
using nlohmann::json;
namespace x11 = fixture::x11;
using namespace std::chrono_literals;

const char kFaketime[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

std::string updateInformationFailed() { return "Failed to get update information. " + e2e::hint(); }

std::string rootKey(int number) { return std::string(MORV_TEST_ROOT_KEYS) + "/root" + std::to_string(number); }

std::string sha256Of(const std::string& path) {
  std::string hex;
  EXPECT_TRUE(fileSHA256(path, hex)) << path;
  return hex;
}

std::uint64_t sizeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// The key id that a public key file of keygen or minisign names.
std::string idOf(const std::string& pubFile) {
  const std::string text = fixture::readFile(pubFile);
  const std::string prefix = "untrusted comment: minisign public key ";
  return text.substr(prefix.size(), text.find('\n') - prefix.size());
}

class RootWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x11::displayAvailable()) GTEST_SKIP() << "needs an X display (script/test provides Xvfb)";
    if (!Nginx::available()) GTEST_SKIP() << "needs nginx (script/bootstrap installs nginx-light)";
    if (::access(kFaketime, R_OK) != 0) GTEST_SKIP() << "needs libfaketime (script/bootstrap installs it)";
    site = work / "site";
    record = work / "record.txt";
    fixture::makeFolders(site);
    origin = std::make_unique<Nginx>(Nginx::SiteOrigin{MORV_SITE_NGINX_CONF, site});
  }

  // The key pair `name` (work/<name>.pub and .key), made on first use; its
  // path without the suffix.
  std::string key(const std::string& name) {
    const std::string path = work / name;
    if (!fixture::exists(path + ".key")) tool({"keygen", "--public-key", path + ".pub", "--secret-key", path + ".key"});
    return path;
  }

  // Runs morv-manifest in the work folder; a status other than `expected`
  // fails the test.
  std::string tool(std::vector<std::string> arguments, int expected = 0) {
    arguments.insert(arguments.begin(), MORV_MANIFEST_TOOL);
    Process run(arguments, {}, work.path());
    EXPECT_EQ(run.wait(120s), expected) << arguments[1] << ": " << run.out() << run.err();
    return run.out() + run.err();
  }

  // The keys document `name` (in the work folder): serial `serial`,
  // `options` as keys make takes them, signed by `signers` (key paths
  // without suffix): the first by the tool, the others by minisign, their
  // signatures joined with cat, as root holders on offline machines do.
  std::string keysDocument(const std::string& name, int serial, std::vector<std::string> options,
                           const std::vector<std::string>& signers) {
    const std::string file = work / name;
    std::vector<std::string> make = {"keys", "make", "--serial", std::to_string(serial), "--output", file};
    make.insert(make.end(), options.begin(), options.end());
    tool(make);
    for (std::size_t i = 0; i < signers.size(); ++i) {
      if (i == 0) {
        tool({"keys", "sign", file, "--secret-key", signers[i] + ".key"});
      } else {
        fixture::sh("minisign -S -s '" + signers[i] + ".key' -m '" + file + "' -x signature.minisig -t 'a root' && cat "
                    "signature.minisig >> '" + file + ".minisig'",
                    work.path());
      }
    }
    return file;
  }

  // keys publish into `siteFolder`, checked against the build's roots.
  void publishKeys(const std::string& siteFolder, const std::string& document) {
    tool({"keys", "publish", document, "--site", siteFolder, "--root-key", rootKey(1) + ".pub", "--root-key",
          rootKey(2) + ".pub", "--root-key", rootKey(3) + ".pub", "--root-threshold", "2"});
  }

  // A keys document put in place as a stale mirror or an attacker would:
  // no check, the entry point last.
  void placeKeys(const std::string& document) {
    const std::string bytes = fixture::readFile(document);
    const std::string digest = sha256Hex(bytes);
    fixture::makeFolders(site + "/keys");
    fixture::writeFile(site + "/keys/" + digest + ".json", bytes);
    fixture::writeFile(site + "/keys/" + digest + ".minisig", fixture::readFile(document + ".minisig"));
    fixture::writeFile(site + "/keys.json", bytes);
  }

  // The client jar of release `number`: the test client with a file of its own.
  std::string jarOf(int number) {
    const std::string folder = work / ("jar-" + std::to_string(number));
    const std::string jar = folder + "/standard.jar";
    if (!fixture::exists(jar)) {
      fixture::makeFolders(folder);
      fixture::writeFile(folder + "/release.txt", "release " + std::to_string(number));
      fixture::sh("cp '" MORV_E2E_CLIENT_JAR "' standard.jar && zip -q standard.jar release.txt", folder);
    }
    return jar;
  }

  // Release `number`, signed by the release key `secretKey` (a key path
  // without suffix), published into `siteFolder` at `baseUrl`.
  void publishRelease(const std::string& siteFolder, const std::string& baseUrl, int number,
                      const std::string& secretKey, int jar = 1) {
    tool({"publish", "--site", siteFolder, "--base-url", baseUrl, "--runtime", "linux64=" MORV_RUNTIME_ZIP, "--client",
          "Standard=" + jarOf(jar), "--jvm-args", "Default=-Dmorv.test.record=" + record + " -Dmorv.test.exit=7",
          "--launch-hash", "release-" + std::to_string(number), "--serial", std::to_string(number), "--valid-for",
          "30", "--secret-key", secretKey + ".key"});
  }

  // What a thief of `secretKey` serves: the site's manifest as release
  // `number`, signed by that key, its signature where launchers look first.
  void placeForgedRelease(int number, const std::string& secretKey) {
    json manifest = json::parse(fixture::readFile(site + "/manifest.php"));
    manifest["meta"]["serial"] = number;
    manifest["meta"]["launch-hash"] = "release-" + std::to_string(number);
    const std::string text = manifest.dump(2) + "\n";
    fixture::writeFile(work / "forged.php", text);
    tool({"sign", work / "forged.php", "--secret-key", secretKey + ".key"});
    fixture::writeFile(site + "/signatures/" + sha256Hex(text) + ".minisig", fixture::readFile(work / "forged.php.minisig"));
    fixture::writeFile(site + "/manifest.php", text);
  }

  // A player's start (each player has a data folder of their own), with a
  // clock `daysAhead` days ahead when not 0.
  std::unique_ptr<Process> start(const std::string& player, const std::string& manifestUrl, int daysAhead = 0) {
    std::vector<std::string> environment;
    if (daysAhead) {
      environment = fixture::preloading(kFaketime);
      environment.push_back("FAKETIME=+" + std::to_string(daysAhead) + "d");
    }
    return e2e::startLauncher(work / player, manifestUrl, work.path(), {}, environment);
  }

  std::string dataFolder(const std::string& player) const { return work / (player + "/Morv Radiza"); }

  // The start reaches the game with release `number`.
  void expectPlays(Process& launcher, int number) { e2e::expectPlaysRelease(launcher, record, number); }

  std::size_t gamesStarted() const { return e2e::recordedLines(record).size(); }

  // The keys document the player's launcher keeps (its serial), 0 for none.
  std::uint64_t keptSerial(const std::string& player) const {
    const std::string text = fixture::readFile(dataFolder(player) + "/keys-document");
    if (text.empty()) return 0;
    return json::parse(json::parse(text)["document"].get<std::string>())["serial"].get<std::uint64_t>();
  }

  TempDir work;
  std::string site, record;
  std::unique_ptr<Nginx> origin;
  std::unique_ptr<Nginx> cdn;
};

// | attack                                                                 | ends with                    |
// | a release signed by a revoked release key, after the new keys          | refused                      |
// | document is out                                                        |                              |
// | the same release while a cache still serves the old keys document      | accepted until that          |
// |                                                                        | document's expiry, refused   |
// |                                                                        | after                        |
// | a manifest signed by a key the keys document names, with a lower       | refused, as today            |
// | serial than the last one seen                                          |                              |
TEST_F(RootWorld, AStolenReleaseKeyIsRevokedByPublishingAKeysDocumentWithoutIt) {
  // A CDN that keeps the keys document for an hour, the manifest for a second.
  cdn = std::make_unique<Nginx>(Nginx::CachingProxy{
      origin->port(),
      {{"^/keys\\.json$", "1h"}, {"^/manifest\\.php$", "1s"}, {"\\.minisig$", "365d"}, {"^/(files|keys)/", "365d"}}});
  const std::string base = cdn->url("/");
  const std::string stolen = key("release-a"), kept = key("release-b");

  // Serial 1, valid for a day, names both release keys; release 1 signed
  // by the key that is stolen later.
  publishKeys(site, keysDocument("keys-1.json", 1,
                                 {"--release-key", stolen + ".pub", "--release-key", kept + ".pub", "--valid-for", "1"},
                                 {rootKey(1), rootKey(2)}));
  publishRelease(site, base, 1, stolen);
  ASSERT_EQ(cdn->refetch("/keys.json"), 200) << "a start fetched serial 1 through the CDN: it keeps it an hour";
  auto first = start("returning", origin->url("/manifest.php"));
  expectPlays(*first, 1);

  // The key is stolen: serial 2 names the other key alone, release 2 is
  // signed by it, and publish refuses the stolen key from now on.
  publishKeys(site, keysDocument("keys-2.json", 2, {"--release-key", kept + ".pub", "--valid-for", "30", "--site", site},
                                 {rootKey(2), rootKey(3)}));
  const std::string refusal = tool({"publish", "--site", site, "--base-url", base, "--runtime", "linux64=" MORV_RUNTIME_ZIP,
                                    "--client", "Standard=" + jarOf(1), "--serial", "3", "--valid-for", "30",
                                    "--secret-key", stolen + ".key"},
                                   2);
  EXPECT_NE(refusal.find("the site's keys document (serial 2) does not name the key id " + idOf(stolen + ".pub")),
            std::string::npos)
      << refusal;
  publishRelease(site, base, 2, kept);

  // The thief serves release 3, signed by the stolen key.
  placeForgedRelease(3, stolen);
  {
    SCOPED_TRACE("a release signed by a revoked release key, after the new keys document is out");
    auto launcher = start("returning", origin->url("/manifest.php"));
    e2e::expectFailureBox(*launcher, dataFolder("returning"), updateInformationFailed(),
                          "the manifest is signed with key id " + idOf(stolen + ".pub") + ", the launcher trusts " +
                              idOf(kept + ".pub") + " (the release keys of the keys document, serial 2)");
  }
  {
    SCOPED_TRACE("the same release while the CDN still serves the old keys document: accepted until its expiry");
    auto launcher = start("behind-the-cdn", cdn->url("/manifest.php"));
    expectPlays(*launcher, 3);
    EXPECT_EQ(keptSerial("behind-the-cdn"), 1u);
  }
  {
    SCOPED_TRACE("... and refused after it");
    auto launcher = start("behind-the-cdn", cdn->url("/manifest.php"), 2);
    e2e::expectFailureBox(*launcher, dataFolder("behind-the-cdn"), updateInformationFailed(),
                          "the keys document (serial 1) expired at ");
  }

  // Release 4, properly signed; then release 2 served again.
  publishRelease(site, base, 4, kept);
  auto fourth = start("returning", origin->url("/manifest.php"));
  expectPlays(*fourth, 4);
  fixture::writeFile(site + "/manifest.php", fixture::readFile(site + "/published/00000002.php"));
  {
    SCOPED_TRACE("a manifest signed by a key the keys document names, with a lower serial than the last one seen");
    auto launcher = start("returning", origin->url("/manifest.php"));
    e2e::expectFailureBox(*launcher, dataFolder("returning"), updateInformationFailed(),
                          "the manifest's serial 2 is lower than 4, the highest accepted before");
  }
  EXPECT_EQ(keptSerial("returning"), 2u);
}

// | attack                                                                 | ends with |
// | a keys document signed by one root only (k - 1)                        | refused   |
// | a keys document signed by an unknown root                              | refused   |
// | an older keys document (lower serial) served after a newer one was seen| refused   |
// | an expired keys document                                               | refused   |
TEST_F(RootWorld, KeysDocumentsTheRootsDidNotSignOrThatAreStaleAreRefused) {
  const std::string release = key("release-a");
  const std::string current = keysDocument("keys-5.json", 5, {"--release-key", release + ".pub", "--valid-for", "1"},
                                           {rootKey(1), rootKey(2)});
  publishKeys(site, current);
  publishRelease(site, origin->url("/"), 1, release);
  auto first = start("player", origin->url("/manifest.php"));
  expectPlays(*first, 1);
  const std::size_t games = gamesStarted();

  const std::string stranger1 = key("stranger-1"), stranger2 = key("stranger-2");
  const std::vector<std::string> options = {"--release-key", release + ".pub", "--valid-for", "1"};
  const struct {
    const char* attack;
    std::string document;
    std::string player;
    int daysAhead;
    std::string reason;
  } rows[] = {
      {"signed by one root only (k - 1)", keysDocument("one-root.json", 6, options, {rootKey(3)}), "player", 0,
       "the keys document is signed by 1 of the 3 root keys the launcher trusts (key id " + idOf(rootKey(3) + ".pub") +
           "), it needs 2"},
      {"signed by roots the launcher does not trust",
       keysDocument("unknown-roots.json", 6, options, {stranger1, stranger2}), "player", 0,
       "the keys document is signed by 0 of the 3 root keys the launcher trusts, it needs 2; it is also signed by "
       "key id " + idOf(stranger1 + ".pub") + " and " + idOf(stranger2 + ".pub") + ", which are not among them"},
      {"an older document served after a newer one was seen",
       keysDocument("older.json", 4, options, {rootKey(1), rootKey(3)}), "player", 0,
       "the keys document's serial 4 is lower than 5, the newest accepted before"},
      {"an expired document, to a new player", current, "new-player", 2, "the keys document (serial 5) expired at "},
      {"an expired document, to a player who kept it", current, "player", 2,
       "the keys document (serial 5) expired at "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.attack);
    placeKeys(row.document);
    auto launcher = start(row.player, origin->url("/manifest.php"), row.daysAhead);
    e2e::expectFailureBox(*launcher, dataFolder(row.player), updateInformationFailed(), row.reason);
    placeKeys(current);
  }
  EXPECT_EQ(gamesStarted(), games) << "no game started";
  EXPECT_EQ(keptSerial("player"), 5u);
  EXPECT_FALSE(fixture::exists(dataFolder("new-player") + "/keys-document"));
  EXPECT_FALSE(fixture::exists(dataFolder("new-player") + "/linux64")) << "nothing downloaded";
}

// | attack                                            | ends with |
// | a root rotation 1 -> 2 -> 3, signed properly      | followed  |
// | a rotation signed only by new roots               | refused   |
TEST_F(RootWorld, RootsRotateStepByStepOnlyThroughDocumentsTheCurrentRootsSigned) {
  const std::string release = key("release-a");
  const std::vector<std::string> named = {"--release-key", release + ".pub", "--valid-for", "30", "--site", site};
  publishKeys(site, keysDocument("keys-1.json", 1, named, {rootKey(1), rootKey(2)}));
  publishRelease(site, origin->url("/"), 1, release);
  auto first = start("returning", origin->url("/manifest.php"));
  expectPlays(*first, 1);

  // Serial 2, signed by the built-in roots, passes the roots on to the
  // second set; serial 3, signed by those, to the third; serial 4 is
  // signed by the third set alone.
  const auto nextRoots = [&](const std::string& prefix) {
    std::vector<std::string> options = named;
    for (int i = 1; i <= 3; ++i) {
      options.push_back("--next-root");
      options.push_back(key(prefix + std::to_string(i)) + ".pub");
    }
    options.push_back("--next-threshold");
    options.push_back("2");
    return options;
  };
  publishKeys(site, keysDocument("keys-2.json", 2, nextRoots("second-"), {rootKey(1), rootKey(3)}));
  publishKeys(site, keysDocument("keys-3.json", 3, nextRoots("third-"), {key("second-1"), key("second-2")}));
  publishKeys(site, keysDocument("keys-4.json", 4, named, {key("third-1"), key("third-3")}));
  publishRelease(site, origin->url("/"), 2, release);
  for (const char* player : {"returning", "new"}) {
    SCOPED_TRACE(std::string("a rotation 1 -> 2 -> 3 signed properly, followed by the ") + player + " player");
    auto launcher = start(player, origin->url("/manifest.php"));
    expectPlays(*launcher, 2);
    EXPECT_EQ(keptSerial(player), 4u);
    const std::string log = fixture::readFile(dataFolder(player) + "/launcher.log");
    EXPECT_NE(log.find("keys document accepted: serial 4"), std::string::npos) << log;
    EXPECT_NE(log.find("after the root rotations of the serials 2 3"), std::string::npos) << log;
  }

  // A rotation to roots of the attacker's, signed by those new roots alone.
  const std::string rogue1 = key("rogue-1"), rogue2 = key("rogue-2");
  std::vector<std::string> rogue = named;
  for (const std::string& next : {rogue1, rogue2}) {
    rogue.push_back("--next-root");
    rogue.push_back(next + ".pub");
  }
  placeKeys(keysDocument("rogue-5.json", 5, rogue, {rogue1, rogue2}));
  for (const char* player : {"returning", "new"}) {
    SCOPED_TRACE(std::string("a rotation signed only by new roots, refused by the ") + player + " player");
    auto launcher = start(player, origin->url("/manifest.php"));
    e2e::expectFailureBox(*launcher, dataFolder(player), updateInformationFailed(),
                          "the keys document is signed by 0 of the 3 root keys the launcher trusts, it needs 2; it is "
                          "also signed by key id " + idOf(rogue1 + ".pub") + " and " + idOf(rogue2 + ".pub"));
    EXPECT_EQ(keptSerial(player), 4u);
  }
}

// | attack                                                   | ends with                                     |
// | a server that sends a file endlessly, or more bytes than | ends at the size with the file's message, and |
// | the signed size                                          | the disk holds no more than the size          |
TEST_F(RootWorld, EveryDownloadStopsAtItsSignedSize) {
  const std::string release = key("release-a");
  const std::string keys = keysDocument("keys-1.json", 1, {"--release-key", release + ".pub", "--valid-for", "30"},
                                        {rootKey(2), rootKey(3)});
  const std::string runtimeSize = std::to_string(sizeOf(MORV_RUNTIME_ZIP));
  const std::string runtimeFailed = "Failed to update Java runtime. " + e2e::hint();
  const std::string clientFailed = "Failed to update the client. " + e2e::hint();

  // nginx, whose files a mirror replaced with larger ones after the release.
  publishKeys(site, keys);
  publishRelease(site, origin->url("/"), 1, release);
  auto first = start("returning", origin->url("/manifest.php"));
  expectPlays(*first, 1);
  publishRelease(site, origin->url("/"), 2, release, 2);
  const std::string jar = site + "/files/" + sha256Of(jarOf(2)) + "/standard.jar";
  const std::string runtime = site + "/files/" + sha256Of(MORV_RUNTIME_ZIP) + "/runtime.zip";
  const std::string jarSize = std::to_string(sizeOf(jar));
  fixture::writeFile(jar, fixture::readFile(jar) + std::string(4096, 'x'));
  fixture::writeFile(runtime, fixture::readFile(runtime) + std::string(4096, 'x'));

  // A server of its own, which sends the files without end.
  fixture::FixtureServer endless(work / "endless-site");
  fixture::makeFolders(work / "endless-site");
  publishKeys(work / "endless-site", keys);
  publishRelease(work / "endless-site", endless.url("/"), 2, release, 2);
  const auto sendForEver = [&](const std::string& path, const std::string& file) {
    fixture::Response response;
    response.file = file;
    response.sendContentLength = false;
    response.endless = true;
    endless.set(path, response);
  };
  const std::string endlessRuntime = "/files/" + sha256Of(MORV_RUNTIME_ZIP) + "/runtime.zip";
  const std::string endlessJar = "/files/" + sha256Of(jarOf(2)) + "/standard.jar";

  const struct {
    const char* attack;
    std::function<void()> serve;
    std::string player, manifestUrl, message, reason;
    std::string file;  // what the download left in the data folder (or nothing)
    std::string size;  // the signed size of it
  } rows[] = {
      {"a client jar larger than signed, announced", [] {}, "returning", origin->url("/manifest.php"), clientFailed,
       "the server announces " + std::to_string(std::stoull(jarSize) + 4096) + " bytes for " + origin->url("/files/"),
       "client_standard.jar.part", jarSize},
      {"a runtime larger than signed, announced", [] {}, "new", origin->url("/manifest.php"), runtimeFailed,
       "the server announces " + std::to_string(std::stoull(runtimeSize) + 4096) + " bytes for ", "runtime.zip",
       runtimeSize},
      {"a runtime sent without end", [&] { sendForEver(endlessRuntime, MORV_RUNTIME_ZIP); }, "endless",
       endless.url("/manifest.php"), runtimeFailed,
       "the server sent more than the " + runtimeSize + " bytes the manifest gives for " + endless.url(endlessRuntime),
       "runtime.zip", runtimeSize},
      {"a client jar sent without end",
       [&] {
         endless.set(endlessRuntime, fixture::Response{200, "", work / "endless-site" + endlessRuntime});
         sendForEver(endlessJar, jarOf(2));
       },
       "endless", endless.url("/manifest.php"), clientFailed,
       "the server sent more than the " + jarSize + " bytes the manifest gives for " + endless.url(endlessJar),
       "client_standard.jar.part", jarSize},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.attack);
    row.serve();
    auto launcher = start(row.player, row.manifestUrl);
    e2e::expectFailureBox(*launcher, dataFolder(row.player), row.message, row.reason);
    EXPECT_LE(sizeOf(dataFolder(row.player) + "/" + row.file), std::stoull(row.size)) << "the disk holds no more";
  }
  EXPECT_EQ(fixture::readFile(dataFolder("returning") + "/client_standard.jar"), fixture::readFile(jarOf(1)))
      << "the player's jar is as it was";
  EXPECT_FALSE(fixture::exists(dataFolder("endless") + "/client_standard.jar"));
}

}  // namespace
