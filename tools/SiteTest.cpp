// `morv-manifest publish` and `check --site`, run as the real tool: what a
// publish puts where, what it copies again (nothing unchanged), what it
// removes (only what no kept release names), what it refuses (before the
// site changes), and what check finds in a site that a cache would trip on.
#include "Process.h"
#include "Sha256.h"
#include "Shell.h"
#include "TempDir.h"
#include "ZipBuilder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

namespace {

using fixture::Process;
using fixture::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;

// Tests append site paths straight to this, so it must end in a slash; its length is also cut off
// a URL to get back the path in the site.
const char kBaseUrl[] = "https://updates.example.com/";

std::string sha256Of(const std::string& path) {
  std::string hex;
  EXPECT_TRUE(fileSHA256(path, hex)) << path;
  return hex;
}

// Tells a file left alone from one replaced by an identical copy: a file renamed into place has
// another inode, though its bytes compare equal.
ino_t inodeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_ino;
}

// Every file below `folder` with its bytes, by path below it.
std::map<std::string, std::string> filesBelow(const std::string& folder) {
  std::map<std::string, std::string> files;
  // No folder gives an empty map, so tests can take a before and after picture even where no site
  // exists yet. Empty folders do not show in the map.
  if (!fixture::exists(folder)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.is_regular_file())
      files[std::filesystem::relative(entry.path(), folder).string()] = fixture::readFile(entry.path().string());
  return files;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A release folder (a runtime archive and two client jars) and the site a
// publisher publishes it into.
class PublishedSite : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::makeFolders(root / "runtimes");
    fixture::makeFolders(root / "clients");
    fixture::writeRuntimeZip(root / "runtimes/linux64.zip", fixture::randomBytes(300000, 1));
    fixture::writeFile(root / "clients/standard.jar", "standard jar 1");
    // The blank has to become %20 in the manifest's URL while the file in the site keeps it.
    fixture::writeFile(root / "clients/low memory.jar", "low memory jar bytes");
    // Sets the path and makes no folder: the first publish does that, and the tests of refusals
    // rely on its absence.
    site = root / "site";
  }

  // Runs the real tool in the release folder; its exit status.
  int run(std::vector<std::string> arguments, std::string* out = nullptr, std::string* err = nullptr) {
    arguments.insert(arguments.begin(), MORV_MANIFEST_TOOL);
    // The tool's working folder is the release folder, so "site", "runtimes/..." and key file
    // names in the arguments are relative to it.
    Process tool(arguments, {}, root.path());
    const int status = tool.wait(60s);
    if (out) *out = tool.out();
    if (err) *err = tool.err();
    return status;
  }

  // The launch hash tells releases apart when the files stay the same: a new one makes a new
  // manifest, while the same one with the same files and options repeats the release. `extra`
  // comes last and adds clients, --keep or signing options.
  std::vector<std::string> publishArguments(const std::string& launchHash, std::vector<std::string> extra = {}) const {
    std::vector<std::string> arguments = {"publish", "--site", "site", "--base-url", kBaseUrl,
                                          "--runtime", "linux64=runtimes/linux64.zip",
                                          "--client", "Standard=clients/standard.jar",
                                          "--client", "Low Memory=clients/low memory.jar",
                                          "--launch-hash", launchHash};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  }

  // Publishes; expects success; the tool's report.
  std::string publish(const std::string& launchHash, const std::vector<std::string>& extra = {}) {
    std::string out, err;
    // The macro evaluates the run before it streams the message, so out and err are already filled
    // when a failure prints them.
    EXPECT_EQ(run(publishArguments(launchHash, extra), &out, &err), 0) << out << err;
    return out;
  }

  // check --site; its report, and its status in lastCheckStatus.
  std::string checkSite(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> arguments = {"check", "--site", "site", "--base-url", kBaseUrl};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    std::string out;
    // The status is stored and not judged here, because tests expect 0 for a site without problems
    // and 1 for a damaged one.
    lastCheckStatus = run(arguments, &out);
    return out;
  }

  // Where a file of the release lies in the site, by its content.
  std::string immutablePath(const std::string& releaseFile, const std::string& name) const {
    // Hashes the file as it is now. Call this before the release folder's file is overwritten when
    // the path of the old version is wanted later.
    return "files/" + sha256Of(root / releaseFile) + "/" + name;
  }

  json servedManifest() const { return json::parse(fixture::readFile(site + "/manifest.php")); }

  TempDir root;
  std::string site;
  // Before the first checkSite this is neither of the two statuses that tests expect.
  int lastCheckStatus = -1;
};

// Publishes three times: a first release, a second with one changed jar and one new client, and
// the second once more. Each is followed through the tool's report, the files on disk, the served
// manifest and the numbered record.
TEST_F(PublishedSite, FilesGoUnderTheirDigestAndASecondPublishCopiesOnlyWhatChanged) {
  std::string out = publish("r1");
  const std::string runtime = immutablePath("runtimes/linux64.zip", "linux64.zip");
  const std::string lowMemory = immutablePath("clients/low memory.jar", "low memory.jar");
  const std::string standard1 = immutablePath("clients/standard.jar", "standard.jar");
  for (const std::string& path : {runtime, lowMemory, standard1})
    EXPECT_TRUE(contains(out, "copied ") && contains(out, " to " + path)) << path << "\n" << out;
  EXPECT_EQ(fixture::readFile(site + "/" + runtime), fixture::readFile(root / "runtimes/linux64.zip"));
  EXPECT_EQ(fixture::readFile(site + "/" + lowMemory), fixture::readFile(root / "clients/low memory.jar"));

  // The manifest names them there (URL-encoded) and is recorded as published.
  json manifest = servedManifest();
  EXPECT_EQ(manifest["runtimes"][0]["url"], kBaseUrl + runtime);
  EXPECT_EQ(manifest["clients"][0]["url"], kBaseUrl + standard1);
  // The last 14 characters of the path are "low memory.jar"; they are cut off and the encoded name
  // put in their place. The folder and the hex digest need no encoding.
  EXPECT_EQ(manifest["clients"][1]["url"],
            kBaseUrl + lowMemory.substr(0, lowMemory.size() - 14) + "low%20memory.jar");
  EXPECT_EQ(manifest["meta"]["launch-hash"], "r1");
  // The record is a byte-for-byte copy of the served manifest, and numbering starts at 1.
  EXPECT_EQ(fixture::readFile(site + "/published/00000001.php"), fixture::readFile(site + "/manifest.php"));
  EXPECT_FALSE(fixture::exists(site + "/manifest.php.minisig")) << "an unsigned release";
  out = checkSite();
  EXPECT_EQ(lastCheckStatus, 0) << out;

  // One jar changes; a client jar from outside the release folder joins.
  const ino_t runtimeInode = inodeOf(site + "/" + runtime);
  // As long as the first version, 14 bytes, so the size does not give the change away and the
  // content has to.
  fixture::writeFile(root / "clients/standard.jar", "standard jar 2");
  // Must live to the end of the test, because the repeated publish reads the jar from here again.
  TempDir elsewhere;
  fixture::writeFile(elsewhere / "test.jar", "public test jar");
  out = publish("r2", {"--client", "Public Test=" + elsewhere / "test.jar"});
  const std::string standard2 = immutablePath("clients/standard.jar", "standard.jar");
  const std::string test = "files/" + sha256Of(elsewhere / "test.jar") + "/test.jar";
  EXPECT_TRUE(contains(out, "copied ./clients/standard.jar to " + standard2)) << out;
  EXPECT_TRUE(contains(out, "to " + test)) << out;
  EXPECT_TRUE(contains(out, "present " + runtime)) << out;
  EXPECT_TRUE(contains(out, "present " + lowMemory)) << out;
  EXPECT_EQ(inodeOf(site + "/" + runtime), runtimeInode) << "an unchanged file is not written again";
  EXPECT_TRUE(fixture::exists(site + "/" + standard1)) << "kept for caches that still serve release 1";
  manifest = servedManifest();
  // The manifest lists clients in the order of the command line, so the added one is third.
  EXPECT_EQ(manifest["clients"][2]["url"], kBaseUrl + test);
  EXPECT_EQ(fixture::readFile(site + "/published/00000002.php"), fixture::readFile(site + "/manifest.php"));
  out = checkSite();
  EXPECT_EQ(lastCheckStatus, 0) << out;
  // Release 1 names the runtime and two jars, and this line needs its old standard.jar to be there
  // still.
  EXPECT_TRUE(contains(out, "ok      published/00000001.php: its 3 files are present")) << out;

  // The same publish again: nothing to copy, nothing new to record.
  const auto before = filesBelow(site);
  out = publish("r2", {"--client", "Public Test=" + elsewhere / "test.jar"});
  EXPECT_FALSE(contains(out, "copied")) << out;
  EXPECT_TRUE(contains(out, "present published/00000002.php")) << out;
  // Comparing the whole site also shows that no record 00000003.php was added and no temporary
  // file stayed behind.
  EXPECT_EQ(filesBelow(site), before);
}

TEST_F(PublishedSite, KeepRemovesOnlyWhatNoKeptReleaseNames) {
  // The publisher's own files in the site stay whatever happens.
  const std::map<std::string, std::string> own = {
      {"index.html", "<p>hello</p>"},
      {"files/README.txt", "not a digest folder"},
      {"files/notes/a.txt", "a folder of another name"},
      {"signatures/keys.txt", "not a signature's name"},
      {"clients/standard.jar", "a release published by path before"},
  };
  // Written before the first publish, so the clean-up of every release in the loop meets these
  // files.
  for (const auto& [path, content] : own) {
    fixture::makeFolders(std::filesystem::path(site + "/" + path).parent_path().string());
    fixture::writeFile(site + "/" + path, content);
  }
  // Index i holds the jar of release i + 1, so releases 3 and 4 are at 2 and 3.
  std::vector<std::string> standards;
  for (int release = 1; release <= 4; ++release) {
    fixture::writeFile(root / "clients/standard.jar", "standard jar " + std::to_string(release));
    // Has to stand between writing the jar and the next round, which overwrites it and so changes
    // the digest.
    standards.push_back(immutablePath("clients/standard.jar", "standard.jar"));
    const std::string out = publish("r" + std::to_string(release), {"--keep", "2"});
    // With two releases kept, publishing release 3 drops release 1 (index 0) and release 4 drops
    // release 2 (index 1). The first two publishes have nothing to remove.
    if (release >= 3) {
      EXPECT_TRUE(contains(out, "removed " + standards[release - 3] + " (of a release no longer kept)")) << out;
    }
  }
  const auto files = filesBelow(site);
  // The count keeps at() from throwing for a file that has gone; the empty string then differs
  // from the expected content, and the failure names the path.
  for (const auto& [path, content] : own) EXPECT_EQ(files.count(path) ? files.at(path) : "", content) << path;
  EXPECT_FALSE(fixture::exists(site + "/" + standards[0]));
  EXPECT_FALSE(fixture::exists(site + "/" + standards[1]));
  EXPECT_FALSE(fixture::exists(std::filesystem::path(site + "/" + standards[0]).parent_path().string()))
      << "the emptied folder goes too";
  EXPECT_TRUE(fixture::exists(site + "/" + standards[2]));
  EXPECT_TRUE(fixture::exists(site + "/" + standards[3]));
  EXPECT_TRUE(fixture::exists(site + "/" + immutablePath("runtimes/linux64.zip", "linux64.zip")))
      << "named by every release";
  // Records leave together with the files of their release, and the ones that stay keep their
  // numbers.
  EXPECT_FALSE(fixture::exists(site + "/published/00000002.php"));
  EXPECT_TRUE(fixture::exists(site + "/published/00000003.php"));
  // Shows that the clean-up took nothing that the remaining records still name.
  const std::string out = checkSite();
  EXPECT_EQ(lastCheckStatus, 0) << out;
}

// A release whose runtime changed gets a patch from the runtime of every
// other kept release: made once, found again when the publish runs again,
// named in the manifest, kept and removed with the releases that name it,
// and checked by check --site.
TEST_F(PublishedSite, AChangedRuntimeGetsPatchesFromTheKeptReleasesRuntimes) {
  // Writes an archive that differs from the other versions in runtime/release alone and returns
  // its SHA-256. It needs the libjvm.so entry, since publish refuses a linux64 archive without
  // one.
  const auto runtime = [&](const std::string& version) {
    fixture::writeZip(root / "runtimes/linux64.zip",
                      {fixture::zipFolder("runtime/"), fixture::zipFolder("runtime/lib/"),
                       fixture::zipFolder("runtime/lib/server/"), fixture::zipFile("runtime/lib/server/libjvm.so", "ELF"),
                       fixture::zipFile("runtime/lib/modules", fixture::randomBytes(100000, 4)),
                       fixture::zipFile("runtime/release", version)});
    return sha256Of(root / "runtimes/linux64.zip");
  };
  // Spells the name out instead of calling site::runtimePatchName, so a change to the naming makes
  // this test fail.
  const auto patchName = [](const std::string& from, const std::string& to) {
    return "runtime-" + from.substr(0, 16) + "-" + to.substr(0, 16) + ".patch";
  };
  // The first release's runtime archive gone from the site: no patch can be
  // made from it.
  publish("r0", {"--keep", "2"});
  // The path must be computed while the release folder still has r0's archive, so before runtime()
  // overwrites it. The assertion stops the test if nothing was removed, since a patch could then
  // be made and the note below would not appear.
  ASSERT_TRUE(std::filesystem::remove(site + "/" + immutablePath("runtimes/linux64.zip", "linux64.zip")));
  const std::string a = runtime("17.0.19");
  std::string out = publish("r1", {"--keep", "2"});
  EXPECT_TRUE(contains(out, "note: no runtime patch from files/")) << out;
  EXPECT_TRUE(contains(out, ": the site no longer holds it")) << out;
  // The key itself is absent when there is no patch to offer.
  EXPECT_FALSE(servedManifest()["runtimes"][0].contains("patches"));

  const std::string b = runtime("17.0.21");
  out = publish("r2", {"--keep", "2"});
  EXPECT_TRUE(contains(out, "made the runtime patch files/")) << out;
  const json offer = servedManifest()["runtimes"][0]["patches"];
  // Of the two releases kept, r1 is the only one besides r2, hence one patch, from a to b. The
  // test stops here on another count because the lines below read offer[0].
  ASSERT_EQ(offer.size(), 1u) << offer.dump() << "\n" << out;
  // A patch lies under its own SHA-256 like the other files of a release, not under that of either
  // runtime.
  const std::string patch = "files/" + offer[0]["sha256"].get<std::string>() + "/" + patchName(a, b);
  EXPECT_EQ(offer[0]["url"], kBaseUrl + patch);
  EXPECT_EQ(offer[0]["size"], fixture::readFile(site + "/" + patch).size());
  // r0 took the number 1, so record 2 is r1, the release whose archive the patch starts from.
  json previous = json::parse(fixture::readFile(site + "/published/00000002.php"));
  EXPECT_EQ(offer[0]["from"], previous["runtimes"][0]["crc32"]);
  out = checkSite();
  EXPECT_EQ(lastCheckStatus, 0) << out;
  EXPECT_TRUE(contains(out, ", patch from " + offer[0]["from"].get<std::string>() + ": " + patch + " matches")) << out;

  // Again: the patch is found, not made.
  const auto before = filesBelow(site);
  // The record of r2 already contains the patch while the newly built manifest does not.
  // keptBeside has to see them as the same release, or r2 would take the place of r1 and the patch
  // would drop out of the manifest.
  out = publish("r2", {"--keep", "2"});
  EXPECT_TRUE(contains(out, "found the runtime patch " + patch)) << out;
  EXPECT_EQ(filesBelow(site), before);

  // A patch damaged in the site is what check finds.
  const std::string good = fixture::readFile(site + "/" + patch);
  // The length stays the same, so the size named in the manifest still fits and only a look at the
  // content finds the damage.
  fixture::writeFile(site + "/" + patch, std::string(good.size(), 'x'));
  out = checkSite();
  EXPECT_EQ(lastCheckStatus, 1) << out;
  EXPECT_TRUE(contains(out, "PROBLEM runtime 'linux64', patch from ")) << out;
  // Restored, so that the checks after the next publishes meet a sound site.
  fixture::writeFile(site + "/" + patch, good);

  // The next runtime: a patch from the one kept release besides it (r2),
  // none from r1's, whose files go with it; r2's own patch stays with r2.
  const std::string c = runtime("17.0.23");
  out = publish("r3", {"--keep", "2"});
  const json offers = servedManifest()["runtimes"][0]["patches"];
  ASSERT_EQ(offers.size(), 1u) << offers.dump();
  // The name joins b to c; a patch from r1's runtime a would carry another name and fail here.
  EXPECT_NE(offers[0]["url"].get<std::string>().find(patchName(b, c)), std::string::npos) << offers.dump();
  EXPECT_TRUE(fixture::exists(site + "/" + patch)) << "named by r2, which is kept";
  out = checkSite();
  EXPECT_EQ(lastCheckStatus, 0) << out;
  // With one release kept there is none beside r4, so the files that only r2 or r3 names are
  // removed.
  out = publish("r4", {"--keep", "1"});
  EXPECT_FALSE(fixture::exists(site + "/" + patch)) << "r2 is no longer kept";
}

// A runtime archive that no launcher can use is refused before anything is
// written: into no site yet, none is made; a published site stays as it was.
TEST_F(PublishedSite, ARuntimeLaunchersCannotUseIsRefusedBeforeTheSiteChanges) {
  // Contains the Java VM, but below a top folder of another name.
  fixture::writeZip(root / "runtimes/jdk.zip", {fixture::zipFolder("jdk-17/"), fixture::zipFolder("jdk-17/lib/"),
                                                fixture::zipFile("jdk-17/lib/libjvm.so", "ELF")});
  // The reverse case: the right top folder, but no libjvm.so in it.
  fixture::writeZip(root / "runtimes/bare.zip", {fixture::zipFolder("runtime/"), fixture::zipFile("runtime/release", "")});
  const struct {
    const char* archive;
    const char* reason;
  } rows[] = {
      {"runtimes/jdk.zip", "its entry 'jdk-17/' is not below the archive's one top folder runtime/"},
      {"runtimes/bare.zip", "it holds no libjvm.so below runtime/: a linux64 launcher finds no Java VM to load"},
  };
  // The round without a site has to come first, because publishing r1 creates the site that the
  // second round needs.
  for (const bool published : {false, true}) {
    if (published) publish("r1");
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.archive) + (published ? " into a published site" : " into no site yet"));
      std::vector<std::string> arguments = publishArguments("r2");
      // Exchanges the value of --runtime, found by its full text. If publishArguments spells that
      // value differently, nothing is exchanged and the publish succeeds instead of being refused,
      // so change both together.
      std::replace(arguments.begin(), arguments.end(), std::string("linux64=runtimes/linux64.zip"),
                   "linux64=" + std::string(row.archive));
      const auto before = filesBelow(site);
      std::string err;
      // A refused publish ends with 2, while check ends with 1 when it finds problems.
      EXPECT_EQ(run(arguments, nullptr, &err), 2);
      EXPECT_TRUE(contains(err, "runtime linux64: ./" + std::string(row.archive) +
                                    " is no runtime archive launchers can use: " + row.reason))
          << err;
      // filesBelow cannot show a site folder that was created and left empty, so its existence is
      // tested separately.
      EXPECT_EQ(fixture::exists(site), published);
      EXPECT_EQ(filesBelow(site), before);
    }
  }
}

// The same release signed with a key from keygen.
class SignedSite : public PublishedSite {
 protected:
  void SetUp() override {
    PublishedSite::SetUp();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without its
    // key pair.
    ASSERT_EQ(run({"keygen", "--public-key", "release.pub", "--secret-key", "release.key"}), 0);
  }

  // The distant default expiry keeps tests about other things from failing on time. Being a fixed
  // date, it also lets a repeated call produce the same manifest bytes, which a date counted from
  // now would not.
  std::vector<std::string> signing(const std::string& serial, const std::string& expires = "2099-01-31T00:00:00Z",
                                   const std::string& key = "release.key") const {
    return {"--serial", serial, "--expires", expires, "--secret-key", key};
  }

  // Follows the manifest served at the moment of the call. Store the result before the next
  // publish when the signature of the present release is wanted afterwards.
  std::string digestSignature() const {
    return site + "/signatures/" + sha256Hex(fixture::readFile(site + "/manifest.php")) + ".minisig";
  }
};

TEST_F(SignedSite, TheSignatureIsNamedByTheManifestsDigestAndWrittenUnderTheFixedNameToo) {
  std::string out = publish("r1", signing("7"));
  const std::string signature = fixture::readFile(digestSignature());
  // An empty signature stops the test here, since the comparisons below would then say nothing
  // about signing.
  ASSERT_FALSE(signature.empty()) << out;
  EXPECT_EQ(fixture::readFile(site + "/manifest.php.minisig"), signature);
  // The trusted comment is covered by the signature in minisign's format, so its serial and file
  // name cannot be altered without the key.
  EXPECT_TRUE(contains(signature, "\ntrusted comment: timestamp:")) << signature;
  EXPECT_TRUE(contains(signature, "\tserial:7\tfile:manifest.php\n")) << signature;
  // minisign itself agrees, and so does check.
  EXPECT_EQ(fixture::sh("minisign -Vqm site/manifest.php -x '" + digestSignature() + "' -p release.pub", root.path()),
            0);
  out = checkSite({"--public-key", "release.pub"});
  EXPECT_EQ(lastCheckStatus, 0) << out;
  EXPECT_TRUE(contains(out, "ok      manifest.php.minisig: good")) << out;

  // The same publish again keeps the signature's bytes (its comment would
  // name another time).
  out = publish("r1", signing("7"));
  EXPECT_TRUE(contains(out, "present signatures/")) << out;
  EXPECT_EQ(fixture::readFile(digestSignature()), signature);
  EXPECT_EQ(fixture::readFile(site + "/manifest.php.minisig"), signature);

  // A later unsigned release takes the stale fixed-name signature away; the
  // digest-named one of the kept release stays.
  const std::string signedDigest = digestSignature();
  // Published without signing options, so the manifest changes and the signature under the fixed
  // name no longer belongs to it.
  out = publish("r2");
  EXPECT_FALSE(fixture::exists(site + "/manifest.php.minisig")) << out;
  EXPECT_TRUE(fixture::exists(signedDigest));
}

TEST_F(SignedSite, WhatWouldBeRefusedIsRefusedBeforeTheSiteChanges) {
  // Sets the served serial to 7, against which the rows are measured: 6 is too low, 8 is high
  // enough to fail for its own reason.
  publish("r1", signing("7", "2099-01-31T00:00:00Z"));
  ASSERT_EQ(run({"keygen", "--public-key", "other.pub", "--secret-key", "other.key"}), 0);
  // Another key's signature where this manifest's signature goes: the same
  // release (same bytes) published by another key first.
  const auto withForeignSignature = [&] {
    // Publishes r3 with the other key. The row then builds the same manifest, and so the same
    // digest, and finds a signature that release.key did not make. Launch hash, serial, expiry and
    // jar must match the row's, or the digests differ and there is no clash.
    fixture::writeFile(root / "clients/standard.jar", "standard jar 3");
    std::string err;
    EXPECT_EQ(run(publishArguments("r3", signing("8", "2099-01-31T00:00:00Z", "other.key")), nullptr, &err), 0) << err;
  };
  // Declared outside the table because a row's function starts the process and the loop below ends
  // it.
  std::unique_ptr<Process> lockHolder;
  // The last row really publishes serial 8 in its preparation, so it has to stay behind the rows
  // that count on serial 7 being served.
  const struct {
    const char* row;
    // Empty when a row needs no preparation. It runs before the site is recorded, so its own
    // changes are not held against the refused publish.
    std::function<void()> before;
    std::vector<std::string> arguments;
    const char* error;
  } rows[] = {
      {"an expiry passed", {}, publishArguments("r2", signing("8", "2020-01-31T00:00:00Z")),
       "will not sign the manifest: the manifest expired at 2020-01-31T00:00:00Z"},
      {"no serial", {}, publishArguments("r2", {"--secret-key", "release.key"}),
       "will not sign the manifest: the manifest has no serial"},
      {"a serial below the served one", {}, publishArguments("r2", signing("6")),
       "the site serves the serial 7, and launchers that saw it refuse 6: publish with --serial 7 or higher"},
      {"another publish at work",
       [&] {
         const std::string lock = site + "/published/lock";
         // flock holds the lock for as long as its sleep command runs, which is far longer than
         // the row takes.
         lockHolder = std::make_unique<Process>(std::vector<std::string>{"flock", lock, "sleep", "60"});
         // Waits until the lock is really held: flock -n ends with 0 as long as it can take the
         // lock itself, and with another status once the sleeper has it. Without this the publish
         // could start first and succeed. At most 250 tries, 20 ms apart, keep the loop from
         // running forever.
         for (int i = 0; i < 250 && Process({"flock", "-n", lock, "true"}).wait(5s) == 0; ++i)
           std::this_thread::sleep_for(20ms);
       },
       publishArguments("r2", signing("8")), "another publish is changing site (it holds site/published/lock)"},
      {"another key's signature under the manifest's digest", withForeignSignature,
       publishArguments("r3", signing("8")), "holds no good signature of this manifest by this key"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    if (row.before) row.before();
    const auto before = filesBelow(site);
    std::string err;
    EXPECT_EQ(run(row.arguments, nullptr, &err), 2);
    EXPECT_TRUE(contains(err, row.error)) << err;
    EXPECT_EQ(filesBelow(site), before) << "the site is as it was";
    // Lets go of the lock holder after its row, so the next row, which has to publish successfully
    // first, is not turned away. For the other rows the pointer is null and nothing happens.
    lockHolder.reset();
  }
}

TEST_F(SignedSite, CheckFindsWhatACacheWouldTripOn) {
  publish("r1", signing("7"));
  fixture::writeFile(root / "clients/standard.jar", "standard jar 2");
  publish("r2", signing("8"));
  // A full copy of the sound site. The loop rebuilds the site from it for each row, so damage from
  // one row does not reach the next.
  const auto good = filesBelow(site);
  const std::string standard = site + "/" + immutablePath("clients/standard.jar", "standard.jar");
  const std::string release1 = fixture::readFile(site + "/published/00000001.php");
  // The release folder no longer has the first jar to hash, so its path comes from the recorded
  // manifest: without the base URL, the jar's URL is its path in the site.
  const std::string release1Standard =
      site + "/" + json::parse(release1)["clients"][0]["url"].get<std::string>().substr(std::string(kBaseUrl).size());
  ASSERT_TRUE(fixture::exists(release1Standard)) << release1Standard;
  const struct {
    const char* row;
    std::function<void()> damage;
    std::string problem;
  } rows[] = {
      {"a file of the release missing", [&] { std::remove(standard.c_str()); },
       "PROBLEM client 'Standard': missing file"},
      {"a file with other bytes", [&] { fixture::writeFile(standard, "standard jar X"); },
       "PROBLEM client 'Standard': crc32 is "},
      {"the signature named by the digest missing", [&] { std::remove(digestSignature().c_str()); },
       "PROBLEM signatures/" + sha256Hex(good.at("manifest.php")) + ".minisig (the signature launchers fetch first)"},
      {"the fixed-name signature of the release before",
       [&] { fixture::writeFile(site + "/manifest.php.minisig", good.at("signatures/" + sha256Hex(release1) + ".minisig")); },
       "PROBLEM manifest.php.minisig (for launchers that know only this name): the manifest's signature does not "
       "match its content"},
      {"a file of the release before missing", [&] { std::remove(release1Standard.c_str()); },
       "PROBLEM published/00000001.php (serial 7): files/"},
      {"a manifest naming files by path",
       [&] {
         json byPath = servedManifest();
         byPath["clients"][0]["url"] = std::string(kBaseUrl) + "clients/standard.jar";
         fixture::makeFolders(site + "/clients");
         // The jar does lie at the path the manifest now names, with the right bytes, so the
         // expected line is about the name and not about a missing or wrong file.
         fixture::writeFile(site + "/clients/standard.jar", fixture::readFile(root / "clients/standard.jar"));
         fixture::writeFile(site + "/manifest.php", byPath.dump(2));
       },
       "PROBLEM client 'Standard': https://updates.example.com/clients/standard.jar is no immutable name"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    std::filesystem::remove_all(site);
    // The map holds files and no folders, so each file's folder is made before it is written.
    for (const auto& [path, content] : good) {
      fixture::makeFolders(std::filesystem::path(site + "/" + path).parent_path().string());
      fixture::writeFile(site + "/" + path, content);
    }
    // Checked before the damage too, so a problem found afterwards comes from this row and not
    // from the rebuilt site.
    std::string out = checkSite({"--public-key", "release.pub"});
    ASSERT_EQ(lastCheckStatus, 0) << out;
    row.damage();
    out = checkSite({"--public-key", "release.pub"});
    EXPECT_EQ(lastCheckStatus, 1) << out;
    // One kind of damage can lead to several problem lines, for example an altered manifest that
    // no longer fits its signature; the row looks for its own line among them.
    EXPECT_TRUE(contains(out, row.problem)) << out;
  }
}

// A site for launchers built with three root keys at threshold 2: the keys
// document made, signed by each root holder (by the tool, and by plain
// minisign joined with cat), published, rotated and checked by the tool.
class KeysSite : public SignedSite {
 protected:
  void SetUp() override {
    SignedSite::SetUp();
    // The root keys sign keys documents, while release.key from the base class signs releases. The
    // next keys take over from the root keys in the rotation test.
    for (const char* name : {"root1", "root2", "root3", "next1", "next2", "next3"})
      ASSERT_EQ(run({"keygen", "--public-key", std::string(name) + ".pub", "--secret-key", std::string(name) + ".key"}), 0);
  }

  // The launchers' roots (root1-3, threshold 2), or the next ones, as options.
  static std::vector<std::string> roots(const std::string& prefix = "root") {
    return {"--root-key", prefix + "1.pub", "--root-key", prefix + "2.pub", "--root-key", prefix + "3.pub",
            "--root-threshold", "2"};
  }

  // keys make into `file`, with `extra` options; the tool's status.
  int make(const std::string& file, const std::string& serial, std::vector<std::string> extra = {},
           std::string* err = nullptr) {
    // Naming release.pub here is what later allows release.key to sign releases for the site. The
    // document comes out unsigned, so it needs signAs before it can be published.
    std::vector<std::string> arguments = {"keys", "make", "--release-key", "release.pub", "--serial", serial,
                                          "--valid-for", "30", "--output", file};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return run(arguments, nullptr, err);
  }

  // Root `name` signs `file`: by the tool, or by minisign and cat.
  void signAs(const std::string& file, const std::string& name, bool byMinisign = false) {
    if (!byMinisign) {
      std::string err;
      // A fatal assertion in a helper returns from the helper alone: the test goes on, with the
      // failure recorded.
      ASSERT_EQ(run({"keys", "sign", file, "--secret-key", name + ".key"}, nullptr, &err), 0) << err;
      return;
    }
    // minisign writes a file with just its own signature, so it gets a separate name and is
    // appended to the set. Appending replaces nothing, unlike the tool's own signing, so use this
    // way once per root and document.
    ASSERT_EQ(fixture::sh("minisign -S -s " + name + ".key -m " + file + " -x " + name + ".minisig -t 'root " + name +
                              "' && cat " + name + ".minisig >> " + file + ".minisig",
                          root.path()),
              0);
  }

  // Adds the root keys and threshold to a keys command, so the tool judges the document as
  // launchers built with those roots would.
  int keys(std::vector<std::string> arguments, std::string* out = nullptr, std::string* err = nullptr,
           const std::string& prefix = "root") {
    arguments.insert(arguments.begin(), "keys");
    for (const std::string& option : roots(prefix)) arguments.push_back(option);
    return run(arguments, out, err);
  }
};

TEST_F(KeysSite, ADocumentIsPublishedLikeAReleaseAndNamesTheKeysThatMayPublish) {
  ASSERT_EQ(make("keys-1.json", "1"), 0);
  const std::string document = fixture::readFile(root / "keys-1.json");
  EXPECT_TRUE(contains(document, "\"release-keys\": [")) << document;
  std::string out, err;
  {
    SCOPED_TRACE("one root's signature is not enough");
    signAs("keys-1.json", "root1");
    EXPECT_EQ(keys({"check", "keys-1.json"}, &out), 1);
    EXPECT_TRUE(contains(out, "PROBLEM keys document: the keys document is signed by 1 of the 3 root keys")) << out;
    // Nothing has been published yet, so this is empty and has to stay empty after the refusal.
    const auto before = filesBelow(site);
    EXPECT_EQ(keys({"publish", "keys-1.json", "--site", "site"}, &out, &err), 2);
    EXPECT_TRUE(contains(err, "will not publish it: keys document: the keys document is signed by 1 of")) << err;
    EXPECT_EQ(filesBelow(site), before);
  }
  // The second signature reaches the threshold with roots 1 and 3; root2 has not signed, which
  // shows that two of the three are enough.
  signAs("keys-1.json", "root3", true);
  signAs("keys-1.json", "root1");  // again: replaces its own, adds none
  EXPECT_EQ(keys({"check", "keys-1.json"}, &out), 0) << out;
  EXPECT_EQ(keys({"publish", "keys-1.json", "--site", "site"}, &out, &err), 0) << out << err;
  // Both files under keys/ are named by the document's digest, the signatures too, so whoever has
  // the document can work out where its signatures lie.
  const std::string digest = sha256Hex(document);
  EXPECT_EQ(fixture::readFile(site + "/keys.json"), document);
  EXPECT_EQ(fixture::readFile(site + "/keys/" + digest + ".json"), document);
  EXPECT_EQ(fixture::readFile(site + "/keys/" + digest + ".minisig"), fixture::readFile(root / "keys-1.json.minisig"));
  // The tool reports its writes in order, so positions in the report stand for the order on disk.
  // If keys.json came first, a launcher could meet a document whose signatures are not there yet.
  EXPECT_LT(out.find("wrote keys/" + digest + ".minisig"), out.find("wrote keys.json")) << "the entry point last: " << out;
  EXPECT_EQ(keys({"publish", "keys-1.json", "--site", "site"}, &out), 0) << "the same again completes it";
  EXPECT_TRUE(contains(out, "present keys.json")) << out;

  {
    SCOPED_TRACE("a release signed by a key the document names, and by one it does not");
    // Accepted because release.key belongs to the public key that the document names.
    publish("r1", signing("7"));
    ASSERT_EQ(run({"keygen", "--public-key", "stolen.pub", "--secret-key", "stolen.key"}), 0);
    const auto before = filesBelow(site);
    // The serial and the expiry are both acceptable, which leaves the unnamed key as the reason
    // for the refusal.
    EXPECT_EQ(run(publishArguments("r2", signing("8", "2099-01-31T00:00:00Z", "stolen.key")), nullptr, &err), 2);
    EXPECT_TRUE(contains(err, "the site's keys document (serial 1) does not name the key id ")) << err;
    EXPECT_EQ(filesBelow(site), before);
    // No --public-key is given: the roots vouch for the keys document, and the document supplies
    // the release key that the manifest's signature is checked with.
    out = checkSite(roots());
    EXPECT_EQ(lastCheckStatus, 0) << out;
    EXPECT_TRUE(contains(out, "ok      keys.json: signed by root key ids ")) << out;
    EXPECT_TRUE(contains(out, "ok      manifest.php.minisig: good")) << out << "the document's release key checks it";
  }
  {
    SCOPED_TRACE("a lower serial, and the same serial again, are not made");
    // With --site the tool takes the published document as the one before and compares serials.
    // The very first document was made without it, having none to follow.
    EXPECT_EQ(make("keys-x.json", "1", {"--site", "site"}, &err), 2);
    EXPECT_TRUE(contains(err, "the keys document before has the serial 1: launchers that saw it refuse 1")) << err;
  }
}

TEST_F(KeysSite, RootsRotateThroughDocumentsTheCurrentRootsSignAndOldDocumentsGoAfterKeep) {
  // Starts the chain with a plain document under the roots that the launchers are built with.
  ASSERT_EQ(make("keys-1.json", "1"), 0);
  signAs("keys-1.json", "root1");
  signAs("keys-1.json", "root2", true);
  std::string out, err;
  ASSERT_EQ(keys({"publish", "keys-1.json", "--site", "site"}, &out, &err), 0) << err;

  // Serial 2, signed by the current roots, names the next ones.
  ASSERT_EQ(make("keys-2.json", "2", {"--site", "site", "--next-root", "next1.pub", "--next-root", "next2.pub",
                                      "--next-root", "next3.pub", "--next-threshold", "2"}),
            0);
  // A document that names next roots is itself judged by the roots before it, so two of the
  // present roots sign here and none of the next.
  signAs("keys-2.json", "root2");
  signAs("keys-2.json", "root3");
  ASSERT_EQ(keys({"publish", "keys-2.json", "--site", "site"}, &out, &err), 0) << err;
  // This digest is the link that each later document has to carry, and also the rotation's file
  // name under keys/.
  const std::string rotation = sha256Hex(fixture::readFile(root / "keys-2.json"));

  // Serial 3 and later: signed by the next roots only, linked to the rotation.
  for (int serial = 3; serial <= 6; ++serial) {
    SCOPED_TRACE("serial " + std::to_string(serial));
    const std::string file = "keys-" + std::to_string(serial) + ".json";
    // Reads the document the site has at this point. For serial 3 that is the rotation, whose own
    // digest becomes "roots-from"; for 4 to 6 it is an ordinary document, whose "roots-from" is
    // passed on unchanged. All four therefore carry the same value.
    ASSERT_EQ(make(file, std::to_string(serial), {"--site", "site"}), 0);
    EXPECT_TRUE(contains(fixture::readFile(root / file), "\"roots-from\": \"" + rotation + "\""));
    signAs(file, "next1");
    signAs(file, "next3", true);
    // The options still name root1 to root3, as old launchers do. The site supplies the rotation
    // document that leads from them to the next roots, without which these signatures would count
    // for nothing.
    EXPECT_EQ(keys({"check", file, "--site", "site"}, &out), 0) << out;
    EXPECT_TRUE(contains(out, "after the rotations of the serials 2")) << out;
    // Each document has to be published before the next round, because make and the serial check
    // both start from the one in the site.
    ASSERT_EQ(keys({"publish", file, "--site", "site", "--keep", "2"}, &out, &err), 0) << err;
  }
  // Kept: the two newest and the rotation; serial 1 has gone.
  std::set<std::string> kept;
  // The signatures lie in the same folder, so only names ending in .json count. The size test
  // comes first because path.size() - 5 would wrap around for a shorter name.
  for (const auto& [path, content] : filesBelow(site + "/keys"))
    if (path.size() > 5 && path.compare(path.size() - 5, 5, ".json") == 0)
      kept.insert(json::parse(content)["serial"].dump());
  // 5 and 6 are the two newest. 2 stays because it names next roots, which launchers built with
  // the first ones need to get to the later documents, while 3 and 4 went as newer ones arrived.
  EXPECT_EQ(kept, (std::set<std::string>{"2", "5", "6"}));

  // A rotation signed by the new roots alone is refused.
  for (const char* name : {"rogue1", "rogue2"})
    ASSERT_EQ(run({"keygen", "--public-key", std::string(name) + ".pub", "--secret-key", std::string(name) + ".key"}), 0);
  // Made with --site, the document links to the rotation, so next1 to next3 have to sign it. The
  // rogue keys it names are not among them, which is why the refusal counts 0 of 3.
  ASSERT_EQ(make("rogue.json", "7", {"--site", "site", "--next-root", "rogue1.pub", "--next-root", "rogue2.pub"}), 0);
  signAs("rogue.json", "rogue1");
  signAs("rogue.json", "rogue2");
  EXPECT_EQ(keys({"publish", "rogue.json", "--site", "site"}, &out, &err), 2);
  EXPECT_TRUE(contains(err, "the keys document is signed by 0 of the 3 root keys")) << err;
}

}  // namespace
