// The real launcher binary against releases that `morv-manifest publish`
// put into an update site, which nginx serves with the sample configuration
// (docs/nginx/update-site.conf), through a second nginx in front of it as a
// CDN: it keys its cache on the path alone, ignores the origin's
// Cache-Control and Expires and the launcher's request headers, and keeps
// each path for the time its rule says. Long cache times are held for real
// (an hour); "the hour is over" is a refetch of that path through the CDN.
//
// Built three times from this file: CdnEndToEndTest in the build without a
// key, SignedCdnEndToEndTest in the keyed build (CTest label "signed"), where
// every release is signed by publish with the build's throw-away key, and
// RootKeysCdnEndToEndTest in the build with root keys (label "rooted"),
// where a keys document that two of the build's throw-away roots signed
// names the key that signs every release.
#include "Crc.h"
#include "DeploymentSettings.h"
#include "EndToEnd.h"
#include "LineRelay.h"
#include "Nginx.h"
#include "PiecewiseDownload.h"
#include "Process.h"
#include "Sha256.h"
#include "Shell.h"
#include "SilentServer.h"
#include "TempDir.h"
#include "XDisplay.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using fixture::Nginx;
using fixture::Process;
using fixture::TempDir;
namespace x11 = fixture::x11;
using namespace std::chrono_literals;

// The build's keys decide: releases are signed exactly when the launcher
// takes signed releases only, by the build's key or by a release key that
// the keys document names.
const bool kRooted = MANIFEST_ROOT_KEYS[0] != '\0';
const bool kSigned = MANIFEST_PUBLIC_KEY[0] != '\0' || kRooted;

// The build's root keys (their files in MORV_TEST_ROOT_KEYS) as options.
std::vector<std::string> rootOptions() {
  std::vector<std::string> options;
  for (const char* name : {"/root1.pub", "/root2.pub", "/root3.pub"}) {
    options.push_back("--root-key");
    options.push_back(std::string(MORV_TEST_ROOT_KEYS) + name);
  }
  options.push_back("--root-threshold");
  options.push_back(std::to_string(MANIFEST_ROOT_THRESHOLD));
  return options;
}

std::string sha256Of(const std::string& path) {
  std::string hex;
  EXPECT_TRUE(fileSHA256(path, hex)) << path;
  return hex;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The names in `folder` (none when it is missing).
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    names.push_back(entry.path().filename().string());
  return names;
}

// Whether `name` is a temporary file of a publish: "<final name>.XXXXXX".
bool isTemporary(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot != std::string::npos && name.size() - dot == 7 && name.find(".jar.") != std::string::npos;
}

ino_t inodeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

class CdnWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x11::displayAvailable()) GTEST_SKIP() << "needs an X display (script/test provides Xvfb)";
    if (!Nginx::available()) GTEST_SKIP() << "needs nginx (script/bootstrap installs nginx-light)";
    site = work / "site";
    record = work / "record.txt";
    fixture::makeFolders(site);
    origin = std::make_unique<Nginx>(Nginx::SiteOrigin{MORV_SITE_NGINX_CONF, site});
    if (kRooted) publishKeysDocument();
  }

  // A release key, and the keys document that names it, signed by the
  // build's first and last root, in the site.
  void publishKeysDocument() {
    const std::string release = work / "release";
    const std::string document = work / "keys.json";
    std::vector<std::vector<std::string>> steps = {
        {"keygen", "--public-key", release + ".pub", "--secret-key", release + ".key"},
        {"keys", "make", "--release-key", release + ".pub", "--serial", "1", "--valid-for", "30", "--output", document},
        {"keys", "sign", document, "--secret-key", std::string(MORV_TEST_ROOT_KEYS) + "/root1.key"},
        {"keys", "sign", document, "--secret-key", std::string(MORV_TEST_ROOT_KEYS) + "/root3.key"},
        {"keys", "publish", document, "--site", site}};
    for (const std::string& option : rootOptions()) steps.back().push_back(option);
    for (std::vector<std::string>& step : steps) {
      step.insert(step.begin(), MORV_MANIFEST_TOOL);
      Process tool(step);
      ASSERT_EQ(tool.wait(60s), 0) << step[1] << ": " << tool.out() << tool.err();
    }
  }

  // The key that signs releases: the build's, or the one the keys document names.
  std::string releaseKey() const { return kRooted ? work / "release.key" : std::string(MORV_TEST_SECRET_KEY); }

  // A CDN in front of the origin, keeping what each rule says (first match).
  void startCdn(std::vector<Nginx::CacheRule> rules) {
    cdn.reset();
    cdn = std::make_unique<Nginx>(Nginx::CachingProxy{origin->port(), std::move(rules)});
  }

  // The jar of `client` ("standard", "low-memory") in release `number`: the
  // test client plus a file naming both, so that it has bytes of its own.
  std::string jarOf(const std::string& client, int number) {
    const std::string folder = work / ("release-" + std::to_string(number));
    const std::string jar = folder + "/" + client + ".jar";
    if (!fixture::exists(jar)) {
      fixture::makeFolders(folder + "/" + client);
      fixture::writeFile(folder + "/" + client + "/release.txt", client + " " + std::to_string(number));
      fixture::sh("cp '" MORV_E2E_CLIENT_JAR "' '" + jar + "' && cd '" + client + "' && zip -q '" + jar + "' release.txt",
                  folder);
    }
    return jar;
  }

  // A runtime archive other than the build's: the same plus one file.
  std::string otherRuntime() {
    const std::string archive = work / "runtime-b.zip";
    if (!fixture::exists(archive)) {
      fixture::makeFolders(work / "b/runtime");
      fixture::writeFile(work / "b/runtime/release-b", "B\n");
      fixture::sh("cp '" MORV_RUNTIME_ZIP "' '" + archive + "' && cd b && zip -q '" + archive + "' runtime/release-b",
                  work.path());
    }
    return archive;
  }

  // The publish of release `number` at `baseUrl`: its own jars of both
  // clients, the launch hash "release-<number>" (which the client's record
  // shows), and in the signed build serial <number> and the build's key.
  std::vector<std::string> publishArguments(int number, const std::string& baseUrl,
                                            const std::string& runtime = MORV_RUNTIME_ZIP, int keep = 3,
                                            const std::string& siteFolder = "") {
    std::vector<std::string> arguments = {
        MORV_MANIFEST_TOOL, "publish", "--site", siteFolder.empty() ? site : siteFolder, "--base-url", baseUrl, "--runtime", "linux64=" + runtime,
        "--client", "Standard=" + jarOf("standard", number),
        "--client", "Low Memory=" + jarOf("low-memory", number),
        "--jvm-args", "Default=-Dmorv.test.record=" + record + " -Dmorv.test.exit=7",
        "--launch-hash", "release-" + std::to_string(number), "--keep", std::to_string(keep)};
    if (kSigned) {
      for (const std::string& option : {std::string("--serial"), std::to_string(number), std::string("--valid-for"),
                                        std::string("30"), std::string("--secret-key"), releaseKey()})
        arguments.push_back(option);
    }
    return arguments;
  }

  void publish(int number, const std::string& baseUrl, const std::string& runtime = MORV_RUNTIME_ZIP, int keep = 3,
               const std::string& siteFolder = "", const std::vector<std::string>& more = {}) {
    std::vector<std::string> arguments = publishArguments(number, baseUrl, runtime, keep, siteFolder);
    arguments.insert(arguments.end(), more.begin(), more.end());
    Process tool(arguments);
    ASSERT_EQ(tool.wait(120s), 0) << tool.out() << tool.err();
  }

  // check --site as the publisher runs it (with the build's key when
  // signed) finds no problem, or exactly `knownProblem`.
  void expectSiteChecksOut(const std::string& baseUrl, const std::string& knownProblem = "",
                           const std::vector<std::string>& more = {}, const std::string& siteFolder = "") {
    std::vector<std::string> arguments = {MORV_MANIFEST_TOOL, "check", "--site", siteFolder.empty() ? site : siteFolder,
                                          "--base-url", baseUrl};
    arguments.insert(arguments.end(), more.begin(), more.end());
    if (kRooted) {
      for (const std::string& option : rootOptions()) arguments.push_back(option);
    } else if (kSigned) {
      arguments.push_back("--public-key");
      arguments.push_back(MANIFEST_PUBLIC_KEY);
    }
    Process check(arguments);
    const int status = check.wait(120s);
    if (knownProblem.empty()) {
      EXPECT_EQ(status, 0) << check.out() << check.err();
    } else {
      EXPECT_EQ(status, 1) << check.out() << check.err();
      EXPECT_NE(check.out().find("\nPROBLEM " + knownProblem), std::string::npos) << check.out();
      EXPECT_NE(check.out().find("\n1 problem(s) found"), std::string::npos) << check.out();
    }
  }

  // A player's start; each player has a data folder of their own.
  std::unique_ptr<Process> start(const std::string& player, const std::string& manifestUrl,
                                 std::vector<std::string> arguments = {}) {
    return e2e::startLauncher(work / player, manifestUrl, work.path(), std::move(arguments));
  }

  // A player's start with `mirrors` (manifest URLs) tried after `manifestUrl`.
  std::unique_ptr<Process> startWithMirrors(const std::string& player, const std::string& manifestUrl,
                                            const std::string& mirrors) {
    return e2e::startLauncher(work / player, manifestUrl, work.path(), {}, {"MORV_MANIFEST_MIRROR_URLS=" + mirrors});
  }

  // A new site folder `name` holding what every site of this world holds
  // before its first release: in the rooted build, the keys document.
  std::string newSiteFolder(const std::string& name) {
    const std::string folder = work / name;
    fixture::makeFolders(folder);
    if (kRooted) fixture::sh("cp -a '" + keysSite() + "/.' '" + folder + "/'", work.path());
    return folder;
  }

  // A copy of the site as SetUp left it (the keys document, when rooted).
  std::string keysSite() {
    const std::string folder = work / "keys-site";
    if (!fixture::exists(folder)) {
      fixture::makeFolders(folder);
      fixture::sh("cp -a '" + site + "/.' '" + folder + "/'", work.path());
    }
    return folder;
  }

  // The site the origin (and the CDN in front of it) serves becomes a copy
  // of `folder`, as a publisher uploads one release to a second server.
  void serveCopyOf(const std::string& folder) {
    (void)keysSite();
    fixture::sh("find '" + site + "' -mindepth 1 -delete && cp -a '" + folder + "/.' '" + site + "/'", work.path());
  }

  // The start reaches the game with release `number`.
  void expectPlays(Process& launcher, int number) { e2e::expectPlaysRelease(launcher, record, number); }

  std::string dataFolder(const std::string& player) const { return work / (player + "/Morv Radiza"); }

  // The runtime archive of runtime version `version`: the build's runtime
  // with a 3 MB file of its own, a few bytes of which each version changes
  // (as a security update changes a runtime's large files), and a file
  // naming the version.
  std::string runtimeOf(int version) {
    const std::string name = "runtime-v" + std::to_string(version);
    const std::string archive = work / (name + ".zip");
    if (!fixture::exists(archive)) {
      std::string content = fixture::randomBytes(3 << 20, 77);
      for (std::size_t at = 1000 + static_cast<std::size_t>(version); at < content.size(); at += 400000)
        content[at] = static_cast<char>(content[at] ^ version);
      fixture::makeFolders(work / (name + "/runtime/lib"));
      fixture::writeFile(work / (name + "/runtime/lib/extra.bin"), content);
      fixture::writeFile(work / (name + "/runtime/version"), std::to_string(version));
      fixture::sh("cp '" MORV_RUNTIME_ZIP "' '" + archive + "' && cd " + name + " && zip -q '" + archive +
                      "' runtime/lib/extra.bin runtime/version",
                  work.path());
    }
    return archive;
  }

  // The runtime a player has: that of `archive`'s version, recorded whole.
  void expectRuntime(const std::string& player, const std::string& archive) {
    EXPECT_EQ(fixture::readFile(dataFolder(player) + "/linux64/runtime/hash"), fileCRC(archive));
    const std::string version = archive.substr(archive.rfind("-v") + 2, archive.size() - archive.rfind("-v") - 6);
    EXPECT_EQ(fixture::readFile(dataFolder(player) + "/linux64/runtime/version"), version);
    EXPECT_EQ(fixture::readFile(dataFolder(player) + "/linux64/runtime/lib/extra.bin"),
              fixture::readFile(work / ("runtime-v" + version + "/runtime/lib/extra.bin")));
    for (const char* leftover : {"runtime.patch", "runtime.zip"})
      EXPECT_FALSE(fixture::exists(dataFolder(player) + "/" + leftover)) << leftover;
    for (const std::string& name : namesIn(dataFolder(player)))
      EXPECT_NE(name.rfind("runtime.entry.", 0), 0u) << name << ": a file a patch was making";
  }

  // The body bytes of the requests `server` answered after its first
  // `from` (the access log's last field, before the cache's status).
  static std::uint64_t bytesSince(const Nginx& server, std::size_t from, bool cache) {
    const std::vector<std::string> lines = server.accessLog();
    std::uint64_t bytes = 0;
    for (std::size_t i = from; i < lines.size(); ++i) {
      std::istringstream fields(lines[i]);
      std::vector<std::string> words;
      for (std::string word; fields >> word;) words.push_back(word);
      if (words.size() >= (cache ? 2u : 1u)) bytes += std::stoull(words[words.size() - (cache ? 2 : 1)]);
    }
    return bytes;
  }

  // The lines of `server`'s access log from the `from`th on that ask for
  // `path` (starting with it).
  static std::vector<std::string> requestsFor(const Nginx& server, const std::string& path, std::size_t from = 0) {
    std::vector<std::string> found;
    const std::vector<std::string> lines = server.accessLog();
    for (std::size_t i = from; i < lines.size(); ++i)
      if (lines[i].rfind("GET " + path, 0) == 0) found.push_back(lines[i]);
    return found;
  }

  // The body bytes of the caching proxy's answers (or with `cache` false,
  // an origin's) from its `from`th on that ask for `path` (starting with
  // it): a file fetched whole, in one request or in pieces, comes to its
  // size.
  static std::uint64_t cdnBytesFor(const Nginx& cdn, const std::string& path, std::size_t from = 0,
                                   bool cache = true) {
    std::uint64_t bytes = 0;
    for (const std::string& line : requestsFor(cdn, path, from)) {
      std::istringstream fields(line);
      std::vector<std::string> words;
      for (std::string word; fields >> word;) words.push_back(word);
      if (words.size() >= (cache ? 2u : 1u)) bytes += std::stoull(words[words.size() - (cache ? 2 : 1)]);
    }
    return bytes;
  }

  // The site path of the runtime patch from runtime archive `from` to `to`.
  std::string patchPath(const std::string& from, const std::string& to) {
    const std::string name = "runtime-" + sha256Of(from).substr(0, 16) + "-" + sha256Of(to).substr(0, 16) + ".patch";
    for (const std::string& folder : namesIn(site + "/files"))
      if (fixture::exists(site + "/files/" + folder + "/" + name)) return "/files/" + folder + "/" + name;
    return "";
  }

  std::string launcherLog(const std::string& player) const {
    return fixture::readFile(dataFolder(player) + "/launcher.log");
  }

  TempDir work;
  std::string site;
  std::string record;
  std::unique_ptr<Nginx> origin;
  std::unique_ptr<Nginx> cdn;
};

// The rules of a CDN that keeps the manifest (and the keys document) an
// hour and what never changes a year.
std::vector<Nginx::CacheRule> manifestForAnHour() {
  return {{"^/manifest\\.php$", "1h"}, {"^/keys\\.json$", "1h"}, {"\\.minisig$", "365d"}, {"^/(files|keys)/", "365d"}};
}

TEST_F(CdnWorld, AReleaseWhileTheCdnHoldsThePreviousOneReachesEveryPlayer) {
  startCdn(manifestForAnHour());
  const std::string base = cdn->url("/"), manifest = cdn->url("/manifest.php");
  publish(1, base);
  auto first = start("returning", manifest);
  expectPlays(*first, 1);

  // Release 2 changes the runtime and both jars while the CDN gives out
  // release 1's manifest: the start in between plays release 1.
  publish(2, base, otherRuntime());
  {
    SCOPED_TRACE("the CDN holding release 1");
    auto between = start("returning", manifest);
    expectPlays(*between, 1);
  }

  // The CDN's hour is over.
  ASSERT_EQ(cdn->refetch("/manifest.php"), 200);
  for (const char* player : {"returning", "new"}) {
    SCOPED_TRACE(std::string(player) + " player, release 2");
    auto launcher = start(player, manifest);
    expectPlays(*launcher, 2);
    EXPECT_EQ(fixture::readFile(dataFolder(player) + "/client_standard.jar"), fixture::readFile(jarOf("standard", 2)));
    EXPECT_EQ(fixture::readFile(dataFolder(player) + "/linux64/runtime/hash"), fileCRC(otherRuntime()));
  }
}

TEST_F(CdnWorld, AManifestKeptForAnHourStillFindsItsFilesTwoReleasesLater) {
  startCdn(manifestForAnHour());
  const std::string base = cdn->url("/");
  publish(1, base);
  ASSERT_EQ(cdn->refetch("/manifest.php"), 200) << "a start fetched release 1's manifest: the CDN keeps it";
  publish(2, base);
  publish(3, base);

  // A new player who wants the client nobody fetched through the CDN yet.
  auto launcher = start("new", cdn->url("/manifest.php"), {"-client", "Low Memory"});
  expectPlays(*launcher, 1);
  EXPECT_EQ(fixture::readFile(dataFolder("new") + "/client_low_memory.jar"), fixture::readFile(jarOf("low-memory", 1)));
  const std::string jar = "/files/" + sha256Of(jarOf("low-memory", 1)) + "/low-memory.jar";
  bool fetchedFromTheOrigin = false;
  for (const std::string& line : cdn->accessLog())
    fetchedFromTheOrigin |= line.rfind("GET " + jar + " 200 ", 0) == 0 && line.size() > 5 &&
                            line.compare(line.size() - 5, 5, " MISS") == 0;
  EXPECT_TRUE(fetchedFromTheOrigin) << "the CDN had never cached release 1's " << jar;
}

TEST_F(CdnWorld, AManifestAndItsSignatureCachedForDifferentTimesStillAgree) {
  if (!kSigned) GTEST_SKIP() << "signatures are the keyed build's (SignedCdnEndToEndTest)";
  const struct {
    const char* row;
    const char* manifestFor;
    const char* signaturesFor;
    bool newManifest;  // the start gets the newer release's manifest
  } rows[] = {
      {"the manifest kept for a second, the signatures for an hour", "1s", "1h", true},
      {"the manifest kept for an hour, the signatures for a second", "1h", "1s", false},
  };
  int release = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    startCdn({{"^/manifest\\.php$", row.manifestFor}, {"^/keys\\.json$", "1h"}, {"\\.minisig$", row.signaturesFor},
              {"^/(files|keys)/", "365d"}});
    const std::string base = cdn->url("/");
    publish(++release, base);
    // Launchers old and new fetched the manifest and both of its signatures.
    const std::string digestSignature = "/signatures/" + sha256Of(site + "/manifest.php") + ".minisig";
    for (const std::string& path : {std::string("/manifest.php"), std::string("/manifest.php.minisig"), digestSignature})
      ASSERT_EQ(cdn->refetch(path), 200) << path;
    publish(++release, base);
    // The second is over: nginx counts whole seconds, so a copy valid for a
    // second may be served until two have passed.
    std::this_thread::sleep_for(2500ms);

    auto launcher = start("player-" + std::to_string(release), cdn->url("/manifest.php"));
    expectPlays(*launcher, row.newManifest ? release : release - 1);
  }
}

// publish killed with kill -9 at moments while the site changes, each held
// open by a disk that is slow to sync (the fault shim's delay mode,
// testsupport/FaultShim.cpp): every
// start in between plays the release served before or the new one, whole,
// and running the same publish again completes it.
TEST_F(CdnWorld, AKilledPublishLeavesAWholeReleaseAndARerunCompletesIt) {
  const std::string base = origin->url("/"), manifest = origin->url("/manifest.php");
  constexpr int keep = 1;  // so that a publish also removes the files of the release before
  publish(1, base, MORV_RUNTIME_ZIP, keep);
  auto first = start("returning", manifest);
  expectPlays(*first, 1);

  const auto recordEntries = [&] {
    int entries = 0;
    for (const std::string& name : namesIn(site + "/published")) entries += name.size() == 12;
    return entries;
  };
  const auto signatures = [&] {
    int count = 0;
    for (const std::string& name : namesIn(site + "/signatures")) count += name.size() == 64 + 8;
    return count;
  };
  int served = 1;
  // What the moments look at, set for each publish.
  ino_t manifestBefore = 0;
  std::string newJarFolder, oldJar;
  const struct {
    const char* row;
    std::function<bool()> reached;
    bool newReleaseServed;
    bool signedOnly = false;
    // What check finds meanwhile in the signed build: between the renames
    // of manifest.php and manifest.php.minisig, the fixed name still holds
    // the release before's signature, which launchers that know only that
    // name refuse; launchers that fetch the digest-named one first do not.
    const char* signedProblem = "";
  } moments[] = {
      {"a jar of the new release half copied",
       [&] {
         for (const std::string& name : namesIn(newJarFolder))
           if (isTemporary(name)) return true;
         return false;
       },
       false},
      {"the new release recorded, its manifest not in place", [&] { return recordEntries() > keep; }, false},
      {"the new manifest's signature in place, the manifest not", [&] { return signatures() > keep; }, false, true},
      {"the new manifest in place, its fixed-name signature and the removals not",
       [&] { return inodeOf(site + "/manifest.php") != manifestBefore; }, true, false,
       "manifest.php.minisig (for launchers that know only this name): the manifest's signature does not match"},
      {"the files of the release before half removed",
       [&] { return !fixture::exists(oldJar); }, true},
  };
  std::vector<std::string> slowSync = fixture::preloading(MORV_FAULT_SHIM);
  for (const std::string& setting :
       {"MORV_FAULT_ROOT=" + site, std::string("MORV_FAULT_MODE=delay"), std::string("MORV_FAULT_CALL=fsync"),
        std::string("MORV_FAULT_DELAY_MS=150")})
    slowSync.push_back(setting);
  for (const auto& moment : moments) {
    if (moment.signedOnly && !kSigned) continue;
    SCOPED_TRACE(moment.row);
    const int next = served + 1;
    manifestBefore = inodeOf(site + "/manifest.php");
    newJarFolder = site + "/files/" + sha256Of(jarOf("standard", next));
    oldJar = site + "/files/" + sha256Of(jarOf("standard", served)) + "/standard.jar";
    ASSERT_TRUE(fixture::exists(oldJar));
    {
      Process publishing(publishArguments(next, base, MORV_RUNTIME_ZIP, keep),
                         slowSync);
      const bool reached = waitUntil([&] { return moment.reached() || !publishing.running(); }, 60s);
      const bool due = moment.reached();
      publishing.kill();
      publishing.wait(10s);
      ASSERT_TRUE(reached && due) << "the moment never came\n" << publishing.out() << publishing.err();
      EXPECT_EQ(publishing.out().find("\npublished "), std::string::npos) << "killed before its end";
    }
    expectSiteChecksOut(base, kSigned ? moment.signedProblem : "");
    {
      auto launcher = start("returning", manifest);
      expectPlays(*launcher, moment.newReleaseServed ? next : served);
    }
    publish(next, base, MORV_RUNTIME_ZIP, keep);
    served = next;
    expectSiteChecksOut(base);
    for (const std::string& folder : namesIn(site + "/files"))
      for (const std::string& name : namesIn(site + "/files/" + folder))
        EXPECT_FALSE(isTemporary(name)) << "left behind: files/" << folder << "/" << name;
    EXPECT_EQ(recordEntries(), keep);
  }
  auto last = start("returning", manifest);
  expectPlays(*last, served);
}

// A Java runtime update by patch, through the CDN: the returning player
// reaches the game on the new runtime, and neither the origin nor the CDN
// sends a third of the new archive's bytes for it.
TEST_F(CdnWorld, ARuntimeUpdateByPatchCostsAFractionOfTheArchive) {
  startCdn(manifestForAnHour());
  const std::string base = cdn->url("/"), manifest = cdn->url("/manifest.php");
  publish(1, base, runtimeOf(1));
  auto first = start("returning", manifest);
  expectPlays(*first, 1);

  publish(2, base, runtimeOf(2));
  ASSERT_FALSE(patchPath(runtimeOf(1), runtimeOf(2)).empty()) << "publish made no patch";
  ASSERT_EQ(cdn->refetch("/manifest.php"), 200);
  const std::size_t originBefore = origin->accessLog().size(), cdnBefore = cdn->accessLog().size();
  auto update = start("returning", manifest);
  expectPlays(*update, 2);
  expectRuntime("returning", runtimeOf(2));
  EXPECT_NE(launcherLog("returning").find("patched the runtime linux64 from " + fileCRC(runtimeOf(1))),
            std::string::npos)
      << launcherLog("returning");
  const std::uint64_t archive = fixture::readFile(runtimeOf(2)).size();
  EXPECT_LT(bytesSince(*origin, originBefore, false) * 3, archive);
  EXPECT_LT(bytesSince(*cdn, cdnBefore, true) * 3, archive);
  EXPECT_TRUE(requestsFor(*cdn, "/files/" + sha256Of(runtimeOf(2)) + "/").empty()) << "the archive was fetched";
}

// A file the player changed in the installed runtime is not what the patch
// expects: it is fetched from the new archive by range, and the start plays.
TEST_F(CdnWorld, AChangedInstalledFileIsFetchedByRange) {
  startCdn(manifestForAnHour());
  const std::string base = cdn->url("/"), manifest = cdn->url("/manifest.php");
  publish(1, base, runtimeOf(1));
  auto first = start("returning", manifest);
  expectPlays(*first, 1);
  fixture::writeFile(dataFolder("returning") + "/linux64/runtime/lib/extra.bin", "changed by the player");

  publish(2, base, runtimeOf(2));
  ASSERT_EQ(cdn->refetch("/manifest.php"), 200);
  auto update = start("returning", manifest);
  expectPlays(*update, 2);
  expectRuntime("returning", runtimeOf(2));
  const auto archive = requestsFor(*cdn, "/files/" + sha256Of(runtimeOf(2)) + "/");
  ASSERT_EQ(archive.size(), 1u) << ::testing::PrintToString(cdn->accessLog());
  EXPECT_NE(archive[0].find(" 206 \"bytes="), std::string::npos) << archive[0];
  EXPECT_NE(launcherLog("returning").find(", 1 fetched from the archive"), std::string::npos)
      << launcherLog("returning");
}

// A patch whose bytes are not the ones the manifest names (garbage, or
// another patch): the start plays with the new runtime from the archive.
TEST_F(CdnWorld, APatchWithWrongBytesGivesWayToTheArchive) {
  startCdn(manifestForAnHour());
  const std::string base = cdn->url("/"), manifest = cdn->url("/manifest.php");
  publish(1, base, runtimeOf(1));
  for (const char* player : {"garbage", "another patch"}) {
    auto first = start(player, manifest);
    expectPlays(*first, 1);
  }
  publish(2, base, runtimeOf(3));  // so that the site holds another patch from runtime 1
  publish(3, base, runtimeOf(2));
  ASSERT_EQ(cdn->refetch("/manifest.php"), 200);
  const std::string patch = patchPath(runtimeOf(1), runtimeOf(2)), other = patchPath(runtimeOf(1), runtimeOf(3));
  ASSERT_FALSE(patch.empty() || other.empty());
  const struct {
    const char* player;
    std::string bytes;  // what the patch's name serves
  } rows[] = {
      {"garbage", fixture::randomBytes(fixture::readFile(site + patch).size(), 11)},
      {"another patch", fixture::readFile(site + other)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.player);
    fixture::writeFile(site + patch, row.bytes);
    ASSERT_EQ(cdn->refetch(patch), 200) << "the CDN holds the wrong bytes";
    const std::size_t cdnBefore = cdn->accessLog().size();
    auto update = start(row.player, manifest);
    expectPlays(*update, 3);
    expectRuntime(row.player, runtimeOf(2));
    EXPECT_NE(launcherLog(row.player).find("no patch for the runtime linux64 ("), std::string::npos)
        << launcherLog(row.player);
    EXPECT_EQ(cdnBytesFor(*cdn, "/files/" + sha256Of(runtimeOf(2)) + "/", cdnBefore),
              std::filesystem::file_size(runtimeOf(2)))
        << "the whole archive, each byte once";
  }
}

// A release whose runtime did not change: publish makes no patch, and a
// returning player fetches nothing of the runtime.
TEST_F(CdnWorld, ARuntimeThatDidNotChangeMakesNoPatchAndFetchesNothing) {
  startCdn(manifestForAnHour());
  const std::string base = cdn->url("/"), manifest = cdn->url("/manifest.php");
  publish(1, base, runtimeOf(1));
  auto first = start("returning", manifest);
  expectPlays(*first, 1);
  const std::size_t cdnBefore = cdn->accessLog().size();
  publish(2, base, runtimeOf(1));
  EXPECT_EQ(fixture::readFile(site + "/manifest.php").find("\"patches\""), std::string::npos);
  for (const std::string& folder : namesIn(site + "/files"))
    for (const std::string& name : namesIn(site + "/files/" + folder))
      EXPECT_EQ(name.find(".patch"), std::string::npos) << name;
  ASSERT_EQ(cdn->refetch("/manifest.php"), 200);
  auto update = start("returning", manifest);
  expectPlays(*update, 2);
  expectRuntime("returning", runtimeOf(1));
  EXPECT_TRUE(requestsFor(*cdn, "/files/" + sha256Of(runtimeOf(1)) + "/", cdnBefore).empty());
}

// A player two releases behind gets the patch from their own runtime while
// --keep still holds their release, and the whole archive after that.
TEST_F(CdnWorld, APlayerBehindGetsTheirOwnPatchWhileTheirReleaseIsKept) {
  startCdn(manifestForAnHour());
  const std::string base = cdn->url("/"), manifest = cdn->url("/manifest.php");
  publish(1, base, runtimeOf(1));
  for (const char* player : {"two-behind", "three-behind"}) {
    auto first = start(player, manifest);
    expectPlays(*first, 1);
  }
  publish(2, base, runtimeOf(2));
  publish(3, base, runtimeOf(3));
  ASSERT_EQ(cdn->refetch("/manifest.php"), 200);
  {
    SCOPED_TRACE("release 1 kept: its own patch");
    auto update = start("two-behind", manifest);
    expectPlays(*update, 3);
    expectRuntime("two-behind", runtimeOf(3));
    EXPECT_EQ(requestsFor(*cdn, patchPath(runtimeOf(1), runtimeOf(3))).size(), 1u);
    EXPECT_TRUE(requestsFor(*cdn, "/files/" + sha256Of(runtimeOf(3)) + "/").empty());
  }
  publish(4, base, runtimeOf(4));
  ASSERT_EQ(cdn->refetch("/manifest.php"), 200);
  EXPECT_EQ(patchPath(runtimeOf(1), runtimeOf(4)), "") << "release 1 is no longer kept";
  EXPECT_NE(patchPath(runtimeOf(2), runtimeOf(4)), "");
  {
    SCOPED_TRACE("release 1 no longer kept: the archive");
    auto update = start("three-behind", manifest);
    expectPlays(*update, 4);
    expectRuntime("three-behind", runtimeOf(4));
    EXPECT_EQ(cdnBytesFor(*cdn, "/files/" + sha256Of(runtimeOf(4)) + "/"), std::filesystem::file_size(runtimeOf(4)))
        << "the whole archive, each byte once";
  }
  expectSiteChecksOut(base);
}

// A site on two servers: the first as each row makes it fail, the second a
// CDN in front of the origin holding the same release. Every start plays
// through the second, and launcher.log says why the first was passed over.
TEST_F(CdnWorld, AFirstServerThatFailsGivesWayToTheSecond) {
  const std::string refusing = "http://127.0.0.1:" + std::to_string(fixture::refusingPort()) + "/";
  fixture::SilentServer silent;
  std::unique_ptr<Nginx> first;
  const struct {
    const char* row;
    // Serves the release folder as the first server does; its base URL.
    std::function<std::string(const std::string& folder)> serve;
    // What the first server loses once the second holds the release.
    std::function<void(const std::string& folder)> damage;
    // What launcher.log says of it, given its base and the second's.
    std::function<std::vector<std::string>(const std::string& base, const std::string& second)> logged;
  } rows[] = {
      {"refuses connections", [&](const std::string&) { return refusing; }, nullptr,
       [](const std::string& base, const std::string& second) {
         return std::vector<std::string>{"manifest from " + base + " not used: ", "manifest taken from " + second};
       }},
      {"answers 502 for everything (a CDN whose origin is down)",
       [&](const std::string&) {
         first = std::make_unique<Nginx>(Nginx::CachingProxy{fixture::refusingPort(), {}});
         return first->url("/");
       },
       nullptr,
       [](const std::string& base, const std::string&) {
         return std::vector<std::string>{"manifest from " + base + " not used: the server answered 502"};
       }},
      {"has lost the client jar (404)",
       [&](const std::string& folder) {
         first = std::make_unique<Nginx>(Nginx::SiteOrigin{MORV_SITE_NGINX_CONF, folder});
         return first->url("/");
       },
       [&](const std::string& folder) {
         fixture::sh("rm '" + folder + "/files/" + sha256Of(jarOf("standard", 3)) + "/standard.jar'", work.path());
       },
       [](const std::string& base, const std::string& second) {
         return std::vector<std::string>{"not had from " + base + "files/", "(the server answered 404 for " + base,
                                         "trying " + second + "files/"};
       }},
      {"takes the connection and never answers", [&](const std::string&) { return silent.url("/"); }, nullptr,
       [](const std::string& base, const std::string& second) {
         return std::vector<std::string>{"no answer yet from " + base + " after 1000 ms: asking " + second +
                                         " beside it"};
       }},
  };
  int release = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    ++release;
    const std::string folder = newSiteFolder("first-" + std::to_string(release));
    first.reset();
    const std::string base = row.serve(folder);
    publish(release, base, MORV_RUNTIME_ZIP, 3, folder);
    serveCopyOf(folder);
    if (row.damage) row.damage(folder);
    startCdn(manifestForAnHour());
    const std::string player = "player-" + std::to_string(release);
    const auto started = std::chrono::steady_clock::now();
    auto launcher = startWithMirrors(player, base + "manifest.php", cdn->url("/manifest.php"));
    expectPlays(*launcher, release);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("[ %s ] the start took %.2f s to the game's end\n", row.row, took);
    const std::string log = launcherLog(player);
    if (row.damage == nullptr && base == silent.url("/")) std::printf("launcher.log:\n%s", log.c_str());
    for (const std::string& line : row.logged(base, cdn->url("/")))
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_NE(log.find(" (then " + cdn->url("/manifest.php") + "), "), std::string::npos) << log;

    // The server that worked is asked first at the next start: no race,
    // nothing asked of the first server for the files.
    if (!row.damage) {
      EXPECT_EQ(fixture::readFile(dataFolder(player) + "/preferred-base"), cdn->url("/") + "\n");
      auto again = startWithMirrors(player, base + "manifest.php", cdn->url("/manifest.php"));
      expectPlays(*again, release);
      EXPECT_EQ(launcherLog(player).find("no answer yet"), std::string::npos) << launcherLog(player);
      EXPECT_EQ(launcherLog(player).find("GET " + base), std::string::npos) << launcherLog(player);
    }
  }
}

// A site on two origins, the first behind a relay that goes away once half
// of the runtime archive went through it (every connection closed from then
// on, at a byte count). The second is asked only for the rest, in pieces or
// on one connection: the start costs about one archive in all. When the
// first server's copy was another file of the archive's size (forged
// bytes), the mix of the two fails the manifest's digests and the second
// sends the archive again from its first byte: never a wrong runtime.
TEST_F(CdnWorld, AServerGoneHalfwayThroughTheRuntimeLeavesOnlyTheRestToTheNext) {
  const struct {
    const char* row;
    std::vector<std::string> arguments;
    bool forged;  // the first server's archive: random bytes of its size
  } rows[] = {
      {"in pieces", {}, false},
      {"on one connection", {"-single-connection"}, false},
      {"in pieces, the first half forged", {}, true},
      {"on one connection, the first half forged", {"-single-connection"}, true},
  };
  int release = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    ++release;
    const std::string archive = runtimeOf(release);
    const std::uint64_t size = std::filesystem::file_size(archive);
    ASSERT_GE(size, kMinPiecesForSeveralConnections * kDownloadPieceSize) << "too small to come in pieces";
    const std::string folder = newSiteFolder("first-" + std::to_string(release));
    Nginx firstOrigin(Nginx::SiteOrigin{MORV_SITE_NGINX_CONF, folder});
    fixture::LineRelay::Line line;
    line.goneAfterBytesDown = size / 2;
    fixture::LineRelay first(firstOrigin.port(), line);
    const std::string base = "http://127.0.0.1:" + std::to_string(first.port()) + "/";
    publish(release, base, archive, 3, folder);
    serveCopyOf(folder);
    const std::string path = "/files/" + sha256Of(archive) + "/runtime-v" + std::to_string(release) + ".zip";
    ASSERT_TRUE(fixture::exists(folder + path)) << path;
    if (row.forged) fixture::writeFile(folder + path, fixture::randomBytes(size, 1234));

    const std::string player = "player-" + std::to_string(release);
    const std::size_t secondFrom = origin->accessLog().size();
    auto launcher = e2e::startLauncher(work / player, base + "manifest.php", work.path(), row.arguments,
                                       {"MORV_MANIFEST_MIRROR_URLS=" + origin->url("/manifest.php")});
    expectPlays(*launcher, release);
    expectRuntime(player, archive);
    const std::string log = launcherLog(player);
    EXPECT_TRUE(first.gone()) << log;

    // What both servers sent: the first's all through the relay (the
    // manifest's few kilobytes included), the second's of the archive.
    const std::uint64_t fromFirst = first.bytesDown();
    const std::uint64_t fromSecond = cdnBytesFor(*origin, path, secondFrom, false);
    const double archives = static_cast<double>(fromFirst + fromSecond) / static_cast<double>(size);
    std::printf("[ %s ] archive %llu bytes; sent: %llu by the first server, %llu by the second (%.2f archives)\n",
                row.row, static_cast<unsigned long long>(size), static_cast<unsigned long long>(fromFirst),
                static_cast<unsigned long long>(fromSecond), archives);
    EXPECT_NE(log.find("not had from " + base), std::string::npos) << log;
    if (!row.forged) {
      EXPECT_NE(log.find("continuing "), std::string::npos) << log;
      EXPECT_LT(archives, 1.15) << log;
      // Only ever the rest: no request for the archive from its first byte.
      const std::vector<std::string> requests = requestsFor(*origin, path, secondFrom);
      EXPECT_FALSE(requests.empty());
      for (const std::string& request : requests) {
        EXPECT_NE(request.find(" 206 "), std::string::npos) << request;
        EXPECT_EQ(request.find("\"bytes=0-"), std::string::npos) << request;
      }
    } else {
      EXPECT_NE(log.find("again from its first byte"), std::string::npos) << log;
      // The wrong mix costs one archive more, no more.
      EXPECT_LT(archives, 2.15) << log;
    }
  }
}

// Every server fails: today's box, with what each server did.
TEST_F(CdnWorld, WhenEveryServerFailsTheBoxGivesEachOnesReason) {
  const std::string refusing = "http://127.0.0.1:" + std::to_string(fixture::refusingPort()) + "/";
  const std::string empty = newSiteFolder("empty");
  Nginx second(Nginx::SiteOrigin{MORV_SITE_NGINX_CONF, empty});
  auto launcher = startWithMirrors("player", refusing + "manifest.php", second.url("/manifest.php"));
  e2e::expectFailureBox(*launcher, dataFolder("player"), "Failed to get update information. " + e2e::hint(),
                        refusing + ": ");
  const std::string log = launcherLog("player");
  EXPECT_NE(log.find("; " + second.url("/") + ": the server answered 404 for " + second.url("/manifest.php")),
            std::string::npos)
      << log;
}

// A first server that serves an older release than the player has played:
// its manifest is refused, the record keeps its serial, and the start plays
// the newer release through the second.
TEST_F(CdnWorld, AFirstServerWithAnOlderReleaseGivesWayToTheSecond) {
  if (!kSigned) GTEST_SKIP() << "an older release is refused by its serial, in a keyed build";
  const std::string older = newSiteFolder("older");
  Nginx first(Nginx::SiteOrigin{MORV_SITE_NGINX_CONF, older});
  publish(1, first.url("/"), MORV_RUNTIME_ZIP, 3, older);
  startCdn(manifestForAnHour());
  publish(2, cdn->url("/"));
  auto played = start("returning", cdn->url("/manifest.php"));
  expectPlays(*played, 2);

  auto launcher = startWithMirrors("returning", first.url("/manifest.php"), cdn->url("/manifest.php"));
  expectPlays(*launcher, 2);
  const std::string log = launcherLog("returning");
  EXPECT_NE(log.find("manifest from " + first.url("/") + " not used: the manifest's serial 1 is lower than 2"),
            std::string::npos)
      << log;
  EXPECT_EQ(fixture::readFile(dataFolder("returning") + "/manifest-serial"), "2\n");
}

// The manifest names a second server ("mirrors", publish --mirror): a
// launcher that knows only the first fetches a file the first has lost from
// there, and check --served finds what the first lost.
TEST_F(CdnWorld, TheManifestsMirrorServesAFileTheFirstServerLost) {
  startCdn(manifestForAnHour());
  const std::string folder = newSiteFolder("first");
  Nginx first(Nginx::SiteOrigin{MORV_SITE_NGINX_CONF, folder});
  publish(1, first.url("/"), MORV_RUNTIME_ZIP, 3, folder, {"--mirror", cdn->url("/")});
  serveCopyOf(folder);
  expectSiteChecksOut(first.url("/"), "", {"--served"}, folder);

  const std::string jar = "/files/" + sha256Of(jarOf("standard", 1)) + "/standard.jar";
  fixture::sh("mv '" + folder + jar + "' '" + work / "kept.jar" + "'", work.path());
  auto launcher = start("player", first.url("/manifest.php"));
  expectPlays(*launcher, 1);
  EXPECT_NE(launcherLog("player").find("trying " + cdn->url(jar)), std::string::npos) << launcherLog("player");

  // The complete copy checked against both servers: the first lacks the jar.
  expectSiteChecksOut(first.url("/"), "client 'Standard': the server answered 404 for " + first.url(jar),
                      {"--served"}, site);
}

}  // namespace

// A player's line: the site over HTTPS (TLS 1.3, HTTP/2) as CDNs serve it,
// reached through a relay that delays each byte by half a round trip each
// way and charges every new connection its handshake. The launcher trusts
// the site's throw-away CA through testsupport/with-trusted-ca.
class PlayersLine : public CdnWorld {
 protected:
  static constexpr std::chrono::milliseconds kRoundTrip{20};

  void serve(const std::string& directives = "") {
    secure = std::make_unique<Nginx>(Nginx::SiteOrigin{MORV_SITE_NGINX_CONF, site, Nginx::Protocol::Https, directives});
    line = std::make_unique<fixture::LineRelay>(secure->port(), fixture::LineRelay::Line{kRoundTrip, 0, 0});
    base = "https://127.0.0.1:" + std::to_string(line->port());
  }

  // A start of `player` through the line; false (the test skipped) when
  // this machine cannot lend the CA to one process.
  bool plays(const std::string& player, int number) {
    auto launcher = e2e::startLauncher(work / player, base + "/manifest.php", work.path(), {}, {},
                                       {MORV_WITH_TRUSTED_CA, secure->caFile(), "--"});
    const int status = launcher->wait(120s);
    if (status == 125) {
      skipped = launcher->err();
      return false;
    }
    EXPECT_EQ(status, 7) << launcher->err();
    const auto lines = e2e::recordedLines(record);
    EXPECT_FALSE(lines.empty());
    if (!lines.empty())
      EXPECT_EQ(lines.back().rfind("phase=game args=[hash=release-" + std::to_string(number) + "]", 0), 0u)
          << lines.back();
    return true;
  }

  std::unique_ptr<Nginx> secure;
  std::unique_ptr<fixture::LineRelay> line;
  std::string base;
  std::string skipped;
};

// What a start in each build fetches when nothing changed: the manifest,
// its signature under the fixed name (keyed builds) and the keys document
// (root-key builds), all in flight together.
TEST_F(PlayersLine, AWarmStartTakesOneConnectionAndOneRoundOfRequests) {
  serve();
  publish(1, base);
  if (!plays("player", 1)) GTEST_SKIP() << skipped;
  const std::size_t connections = line->connectionsAccepted();
  const std::size_t requests = secure->requests().size();

  if (!plays("player", 1)) GTEST_SKIP() << skipped;
  EXPECT_EQ(line->connectionsAccepted() - connections, 1u);
  const std::vector<Nginx::Request> all = secure->requests();
  const std::vector<Nginx::Request> warm(all.begin() + static_cast<std::ptrdiff_t>(requests), all.end());
  std::multiset<std::string> fetched;
  for (const Nginx::Request& request : warm) fetched.insert(request.uri);
  std::multiset<std::string> expected{"/manifest.php"};
  if (kSigned) expected.insert("/manifest.php.minisig");
  if (kRooted) expected.insert("/keys.json");
  EXPECT_EQ(fetched, expected) << launcherLog("player");
  // One round: a request sent only after another's answer reaches nginx a
  // round trip later at the earliest (the relay never delivers early).
  double firstArrival = 1e18, lastArrival = 0;
  for (const Nginx::Request& request : warm) {
    EXPECT_EQ(request.protocol, "HTTP/2.0") << request.uri;
    EXPECT_EQ(request.connection, warm.front().connection) << request.uri;
    firstArrival = std::min(firstArrival, request.loggedAt - request.seconds);
    lastArrival = std::max(lastArrival, request.loggedAt - request.seconds);
  }
  EXPECT_LT((lastArrival - firstArrival) * 1000.0, 0.75 * static_cast<double>(kRoundTrip.count()))
      << "the requests went out one after another";
}

// A client update by patch from a server that answers one range per
// request (nginx's max_ranges 1, as S3 and some CDNs): the ranges go out
// together on the start's one connection, and far fewer bytes than the jar
// come over it.
TEST_F(PlayersLine, AClientPatchFromAServerOfOneRangeARequestStaysOnOneConnection) {
  serve("max_ranges 1;");
  // Jars of 40 assets of 24 KiB each; every fourth changes between releases.
  for (const int number : {1, 2}) {
    const std::string folder = work / ("release-" + std::to_string(number));
    fixture::makeFolders(folder + "/standard/assets");
    for (int i = 0; i < 40; ++i) {
      const unsigned seed = static_cast<unsigned>(i % 4 == 0 ? 1000 * number + i : i);
      fixture::writeFile(folder + "/standard/assets/" + std::to_string(i) + ".bin", fixture::randomBytes(24 << 10, seed));
    }
    fixture::sh("cp '" MORV_E2E_CLIENT_JAR "' standard.jar && cd standard && zip -q -X -r ../standard.jar assets", folder);
  }
  publish(1, base);
  if (!plays("player", 1)) GTEST_SKIP() << skipped;
  publish(2, base);
  const std::size_t connections = line->connectionsAccepted();
  const std::uint64_t down = line->bytesDown();
  const std::size_t requests = secure->requests().size();

  if (!plays("player", 2)) GTEST_SKIP() << skipped;
  EXPECT_EQ(line->connectionsAccepted() - connections, 1u);
  const std::string jar = work / "release-2/standard.jar";
  EXPECT_EQ(fixture::readFile(dataFolder("player") + "/client_standard.jar"), fixture::readFile(jar));
  EXPECT_NE(launcherLog("player").find("patched"), std::string::npos) << launcherLog("player");
  EXPECT_LT(line->bytesDown() - down, fixture::readFile(jar).size() / 2)
      << "the patch fetched what changed, not the jar";
  const std::vector<Nginx::Request> all = secure->requests();
  for (std::size_t i = requests; i < all.size(); ++i) {
    if (all[i].uri.find("standard") != std::string::npos)
      EXPECT_EQ(all[i].status, 206) << all[i].uri << ": one range a request, never the whole jar";
  }
}
