/*
 * Runs the publisher's command-line tool as a child process inside a temporary release folder and
 * judges it by exit status, printed text and the files it leaves. The tests expect status 0 for
 * success, 1 when check finds problems and 2 when input is refused. Manifests the tool writes are
 * parsed again and read through the launcher's own functions, so both sides have to agree on the
 * format. A base fixture holds an unsigned release; a second one adds a key pair and compares
 * signatures with the minisign program. Most tests first make a good release and then damage one
 * thing at a time, so the order of steps inside a test matters.
 */
#include "Publishing.h"

#include "ClientProvision.h"
#include "Crc.h"
#include "CrcForge.h"
#include "GameLaunch.h"
#include "Manifest.h"
#include "ManifestAcceptance.h"
#include "Minisign.h"
#include "Process.h"
#include "RuntimeProvision.h"
#include "Sha256.h"
#include "Shell.h"
#include "TempDir.h"
#include "ZipBuilder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include <cstdio>

namespace {

using fixture::Process;
using fixture::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;

// A release folder with a runtime archive and two client jars.
class ReleaseFolder : public ::testing::Test {
 protected:
  // The two folders come first because the files are written into them. The jars are plain text,
  // not zip archives: generate takes them as they are, and the delta tests rely on standard.jar
  // being unreadable as a zip. Its 18 bytes are also the size that a later test expects.
  void SetUp() override {
    fixture::makeFolders(root / "runtimes");
    fixture::makeFolders(root / "clients");
    fixture::writeRuntimeZip(root / "runtimes/linux64.zip");
    fixture::writeFile(root / "clients/standard.jar", "standard jar bytes");
    // The space in this file name is wanted: it makes the manifest's URL differ from the path on
    // disk, so percent-encoding gets tested.
    fixture::writeFile(root / "clients/low memory.jar", "low memory jar bytes");
  }

  // Runs the real tool in the release folder.
  int run(std::vector<std::string> arguments, std::string* out = nullptr, std::string* err = nullptr) {
    // The tool's path goes in front as the program to start. The child works in the release
    // folder, so relative paths in the arguments, such as clients/standard.jar, are found there.
    // Each output string is replaced on every call, not appended to, and a null pointer means the
    // caller does not want that stream.
    arguments.insert(arguments.begin(), MORV_MANIFEST_TOOL);
    Process tool(arguments, {}, root.path());
    const int status = tool.wait(30s);
    if (out) *out = tool.out();
    if (err) *err = tool.err();
    return status;
  }

  // Tests index the result by this order: Standard is client 0, Low Memory is client 1. The base
  // URL has no slash at its end, yet the manifest's URLs are expected below release/, so the tool
  // has to add it. One test swaps the runtime argument by comparing its whole text, so a change to
  // that string has to be made there too.
  std::vector<std::string> generateArguments() const {
    return {"generate", "--base-url", "https://updates.example.com/release",
            "--runtime", "linux64=runtimes/linux64.zip",
            "--client", "Standard=clients/standard.jar",
            "--client", "Low Memory=clients/low memory.jar",
            "--jvm-args", "Default=-Xmx2g -Dx=y",
            "--jvm-args", "Low Memory=-Xmx768m",
            "--launch-hash", "5f2c",
            "--output", "manifest.php"};
  }

  // gtest builds a new fixture object, and with it a new TempDir, for each test.
  TempDir root;
};

// Reads the manifest with the functions launchers use instead of comparing its text, so a change
// of layout passes only if launchers can still read it.
TEST_F(ReleaseFolder, GeneratedManifestIsWhatTheLauncherReads) {
  ASSERT_EQ(run(generateArguments()), 0);
  const json manifest = json::parse(fixture::readFile(root / "manifest.php"));

  EXPECT_TRUE(manifest["meta"].is_object());
  EXPECT_TRUE(isLauncherCurrent(manifest));
  EXPECT_EQ(hashArgument(manifest), "hash=5f2c");
  const auto runtime = findRuntimeEntry(manifest, "linux64");
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->url, "https://updates.example.com/release/runtimes/linux64.zip");
  EXPECT_EQ(runtime->crc32, fileCRC(root / "runtimes/linux64.zip"));
  // The clients keep the order of the command line; they are not sorted, or Low Memory would come
  // first.
  EXPECT_EQ(clientNames(manifest), (std::vector<std::string>{"Standard", "Low Memory"}));
  const ClientChoice lowMemory = chooseClient(manifest, "", true, false);
  // Only the URL is encoded: the space becomes %20 there, while the CRC-32 below is taken from the
  // file under its plain name.
  EXPECT_EQ(lowMemory.entry.url, "https://updates.example.com/release/clients/low%20memory.jar");
  EXPECT_EQ(lowMemory.entry.crc32, fileCRC(root / "clients/low memory.jar"));
  // Standard has no options of its own and falls back to Default. Low Memory's own options replace
  // Default's instead of being added to them, so -Dx=y is missing from its result.
  EXPECT_EQ(jvmArgsFor(manifest, "Standard"), "-Xmx2g -Dx=y");
  EXPECT_EQ(jvmArgsFor(manifest, "Low Memory"), "-Xmx768m");

  // Every entry carries the file's SHA-256; an unsigned release has neither
  // serial nor expiry.
  std::string digest;
  // The digest comes back through the second argument and the variable is used again for the jar,
  // so a failed read has to stop the test before an old value is compared.
  ASSERT_TRUE(fileSHA256(root / "runtimes/linux64.zip", digest).ok());
  EXPECT_EQ(manifest["runtimes"][0]["sha256"], digest);
  ASSERT_TRUE(fileSHA256(root / "clients/low memory.jar", digest).ok());
  EXPECT_EQ(manifest["clients"][1]["sha256"], digest);
  EXPECT_TRUE(checkDigestsPresent(manifest).ok());
  EXPECT_FALSE(manifest["meta"].contains("serial"));
  EXPECT_FALSE(manifest["meta"].contains("expires"));
  EXPECT_FALSE(manifest["meta"].contains("class-cache")) << "only when asked for";
  EXPECT_FALSE(readMetaFlag(manifest, "class-cache"));
}

// --class-cache writes the switch as launchers read it; check flags any
// other value of it, which launchers take for "off".
TEST_F(ReleaseFolder, TheClassCacheIsWrittenAsTrueAndCheckedForItsForm) {
  // The option takes no value; its presence alone sets the switch.
  std::vector<std::string> arguments = generateArguments();
  arguments.push_back("--class-cache");
  ASSERT_EQ(run(arguments), 0);
  json manifest = json::parse(fixture::readFile(root / "manifest.php"));
  EXPECT_EQ(manifest["meta"]["class-cache"], true);
  EXPECT_TRUE(readMetaFlag(manifest, "class-cache"));
  std::string out;
  EXPECT_EQ(run({"check", "manifest.php", "--base-url", "https://updates.example.com/release/"}, &out), 0) << out;

  // This is the JSON string "true", not the boolean. The expected message shows the value with its
  // quotes, which tells the two apart.
  manifest["meta"]["class-cache"] = "true";
  fixture::writeFile(root / "manifest.php", manifest.dump());
  EXPECT_EQ(run({"check", "manifest.php", "--base-url", "https://updates.example.com/release/"}, &out), 1);
  EXPECT_NE(out.find("PROBLEM meta: class-cache is \"true\", not true or false: launchers keep no class cache"),
            std::string::npos)
      << out;
}

// Damages two entries of a release that has just passed, and expects one finding for each while
// the untouched client is still reported as ok.
TEST_F(ReleaseFolder, CheckNamesEveryFileThatNoLongerMatches) {
  ASSERT_EQ(run(generateArguments()), 0);
  std::string out;
  EXPECT_EQ(run({"check", "manifest.php", "--base-url", "https://updates.example.com/release/"}, &out), 0) << out;
  EXPECT_NE(out.find("all entries match"), std::string::npos) << out;

  // The new text is 20 bytes long like the old one, so the size still agrees and the content alone
  // gives it away. Its SHA-256 differs as well, but the total of 2 below, with the missing runtime
  // as the other, shows that a jar with a wrong crc32 counts as one problem.
  fixture::writeFile(root / "clients/low memory.jar", "low memory jar byteZ");
  std::remove((root / "runtimes/linux64.zip").c_str());
  EXPECT_EQ(run({"check", "manifest.php", "--base-url", "https://updates.example.com/release/"}, &out), 1);
  EXPECT_NE(out.find("PROBLEM client 'Low Memory': crc32 is "), std::string::npos) << out;
  EXPECT_NE(out.find("clients/low memory.jar"), std::string::npos) << out;
  EXPECT_NE(out.find("PROBLEM runtime 'linux64': missing file"), std::string::npos) << out;
  EXPECT_NE(out.find("ok      client 'Standard'"), std::string::npos) << out;
  EXPECT_NE(out.find("2 problem(s) found"), std::string::npos) << out;

  // Every entry gives its size, which launchers stop each download at.
  json manifest = json::parse(fixture::readFile(root / "manifest.php"));
  EXPECT_EQ(manifest["clients"][0]["size"], std::string("standard jar bytes").size());
  // The file has 18 bytes, so 17 is off by one. The two damaged files from above are still there
  // and would give status 1 anyway; it is the message that proves the size was compared.
  manifest["clients"][0]["size"] = 17;
  fixture::writeFile(root / "manifest.php", manifest.dump());
  EXPECT_EQ(run({"check", "manifest.php", "--base-url", "https://updates.example.com/release/"}, &out), 1);
  EXPECT_NE(out.find("PROBLEM client 'Standard': size is 17 in the manifest but 18 bytes for "), std::string::npos)
      << out;
}

// Runtime archives that no launcher can use, and what the tool says of each.
struct UnusableRuntime {
  const char* row;
  std::vector<fixture::ZipItem> items;
  // The end of the tool's message. The test puts the archive's path and a fixed phrase in front
  // and compares up to the end of the line, so the text has to be exact.
  const char* reason;
};
// Each row breaks one rule. The first archive has a libjvm.so but under the wrong top folder, and
// the message names the first entry, jdk-17/. The second has the right top folder but no library.
// The platform name in its message comes from the linux64 entry being checked.
const std::vector<UnusableRuntime> kUnusableRuntimes = {
    {"another top folder",
     {fixture::zipFolder("jdk-17/"), fixture::zipFolder("jdk-17/lib/"), fixture::zipFolder("jdk-17/lib/server/"),
      fixture::zipFile("jdk-17/lib/server/libjvm.so", "ELF")},
     "its entry 'jdk-17/' is not below the archive's one top folder runtime/, where launchers look for the runtime"},
    {"no JVM library",
     {fixture::zipFolder("runtime/"), fixture::zipFolder("runtime/bin/"), fixture::zipFile("runtime/bin/java", "#!")},
     "it holds no libjvm.so below runtime/: a linux64 launcher finds no Java VM to load"},
};

// generate refuses such an archive before it writes the manifest; check
// reports it in a manifest that names it, with its digests right.
TEST_F(ReleaseFolder, ARuntimeLaunchersCannotUseIsRefusedByGenerateAndReportedByCheck) {
  // The good manifest is the pattern for check: generate refuses the bad archives, so a manifest
  // naming one has to be put together by hand.
  ASSERT_EQ(run(generateArguments()), 0);
  const json good = json::parse(fixture::readFile(root / "manifest.php"));
  std::vector<std::string> arguments = generateArguments();
  // Only an argument equal to the whole string is replaced. If generateArguments changed its text,
  // nothing would be replaced and generate would succeed with the good archive.
  std::replace(arguments.begin(), arguments.end(), std::string("linux64=runtimes/linux64.zip"),
               std::string("linux64=runtimes/bad.zip"));
  for (const UnusableRuntime& row : kUnusableRuntimes) {
    SCOPED_TRACE(row.row);
    fixture::writeZip(root / "runtimes/bad.zip", row.items);
    const std::string unusable = std::string("./runtimes/bad.zip is no runtime archive launchers can use: ") + row.reason;
    // Removes what the first generate wrote; otherwise the test below for a missing manifest could
    // not tell whether this run had written one.
    std::remove((root / "manifest.php").c_str());
    std::string out, err;
    EXPECT_EQ(run(arguments, &out, &err), 2);
    // Compares all of the error output, so the refusal has to be this one line and nothing else.
    EXPECT_EQ(err, "morv-manifest: runtime linux64: " + unusable + "\n");
    EXPECT_FALSE(fixture::exists(root / "manifest.php"));

    json named = good;
    named["runtimes"][0]["url"] = "https://updates.example.com/release/runtimes/bad.zip";
    // CRC-32, SHA-256 and size are all set to those of the bad archive. The entry then matches its
    // file, and the layout is the one thing left to report: one ok line and one problem for the
    // same runtime.
    named["runtimes"][0]["crc32"] = fileCRC(root / "runtimes/bad.zip");
    std::string digest;
    ASSERT_TRUE(fileSHA256(root / "runtimes/bad.zip", digest).ok());
    named["runtimes"][0]["sha256"] = digest;
    named["runtimes"][0]["size"] = fixture::readFile(root / "runtimes/bad.zip").size();
    fixture::writeFile(root / "named.php", named.dump());
    EXPECT_EQ(run({"check", "named.php", "--base-url", "https://updates.example.com/release/"}, &out), 1);
    EXPECT_NE(out.find("ok      runtime 'linux64': runtimes/bad.zip matches"), std::string::npos) << out;
    EXPECT_NE(out.find("PROBLEM runtime 'linux64': " + unusable + "\n"), std::string::npos) << out;
    // The newline in front makes this the whole number: without it, 11 or 21 problems would match
    // too.
    EXPECT_NE(out.find("\n1 problem(s) found"), std::string::npos) << out;
  }
}

TEST_F(ReleaseFolder, CheckReportsMalformedEntries) {
  // Several faults in one manifest: an old mac-version, no launch hash, a client name with a
  // slash, a URL on another host and an entry without a URL. One run has to report them all, so
  // check must go on after a malformed entry. The entry without a URL is identified by its JSON
  // text.
  fixture::writeFile(root / "broken.php", R"({"meta": {"mac-version": "1.1"},
      "clients": [{"name": "a/b", "url": "https://updates.example.com/clients/standard.jar", "crc32": "0"},
                  {"name": "Standard", "url": "http://elsewhere/x.jar", "crc32": "0"},
                  {"name": "NoUrl"}]})");
  std::string out;
  EXPECT_EQ(run({"check", "broken.php", "--base-url", "https://updates.example.com"}, &out), 1);
  for (const char* expected : {"mac-version is '1.1'", "launch-hash cannot be read", "no valid jar name",
                               "is not below https://updates.example.com/", "client entry {\"name\":\"NoUrl\"}"})
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
}

// The manifest names the site's other servers ("mirrors"): written in the
// order given, and check reports what launchers would skip.
TEST_F(ReleaseFolder, MirrorsAreWrittenAndCheckedAsLaunchersReadThem) {
  std::vector<std::string> arguments = generateArguments();
  // The first mirror lacks the slash at its end and the second has it; in the manifest both are
  // expected with one. The option is repeated once for each mirror.
  for (const char* mirror : {"https://cdn-b.example.com/release", "http://127.0.0.1:8080/"}) {
    arguments.push_back("--mirror");
    arguments.push_back(mirror);
  }
  ASSERT_EQ(run(arguments), 0);
  json manifest = json::parse(fixture::readFile(root / "manifest.php"));
  EXPECT_EQ(manifest["mirrors"], json({"https://cdn-b.example.com/release/", "http://127.0.0.1:8080/"}));
  std::string out;
  EXPECT_EQ(run({"check", "manifest.php", "--base-url", "https://updates.example.com/release/"}, &out), 0) << out;

  const struct {
    const char* row;
    json mirrors;
    const char* problem;
  } rows[] = {
      {"not a list", "https://b/", "mirrors is \"https://b/\", not a list of base URLs"},
      {"an ftp URL", {"ftp://b/"}, "mirrors: ftp://b/ is not an http or https URL ending in / without query"},
      {"without the slash", {"https://b"}, "mirrors: https://b is not an http or https URL ending in /"},
      {"a number", {7}, "mirrors: 7 is not an http or https URL"},
      {"the base itself", {"https://updates.example.com/release/"}, "is the base URL itself"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    // Only the mirrors change from row to row; the rest of the manifest is still the one that
    // passed above, so the problem found belongs to the row.
    manifest["mirrors"] = row.mirrors;
    fixture::writeFile(root / "manifest.php", manifest.dump(2));
    EXPECT_EQ(run({"check", "manifest.php", "--base-url", "https://updates.example.com/release/"}, &out), 1) << out;
    EXPECT_NE(out.find(row.problem), std::string::npos) << out;
  }
}

TEST_F(ReleaseFolder, BadInputEndsWithAClearError) {
  fixture::writeFile(root / "garbage.php", "{not json");
  // Where a row is about a later step, the rest of its arguments are valid, so that no earlier
  // error hides the expected one. Others are short on purpose: "serial 0" has no --base-url and
  // still expects the complaint about the serial, so an option's value is judged before missing
  // options are. Likewise "served without a site" names a manifest that this test never writes,
  // and expects the options to be refused first.
  const struct {
    const char* row;
    std::vector<std::string> arguments;
    const char* error;
  } cases[] = {
      {"missing file", {"generate", "--base-url", "http://h/", "--runtime", "linux64=nope.zip", "--client", "A=clients/standard.jar"},
       "cannot read the file './nope.zip'"},
      {"name with a slash", {"generate", "--base-url", "http://h/", "--runtime", "linux64=runtimes/linux64.zip",
                             "--client", "a/b=clients/standard.jar"}, "makes no valid jar name"},
      {"two names, one jar", {"generate", "--base-url", "http://h/", "--runtime", "linux64=runtimes/linux64.zip",
                              "--client", "Low Memory=clients/standard.jar", "--client", "low memory=clients/standard.jar"},
       "share the jar client_low_memory.jar"},
      {"options for nobody", {"generate", "--base-url", "http://h/", "--runtime", "linux64=runtimes/linux64.zip",
                              "--client", "A=clients/standard.jar", "--jvm-args", "B=-Xmx1g"}, "neither Default nor a client"},
      {"path outside the release", {"generate", "--base-url", "http://h/", "--runtime", "linux64=../x.zip",
                                    "--client", "A=clients/standard.jar"}, "not a path inside the release folder"},
      {"ftp base", {"generate", "--base-url", "ftp://h/", "--runtime", "linux64=runtimes/linux64.zip",
                    "--client", "A=clients/standard.jar"}, "must be an http or https URL"},
      {"no base", {"generate", "--runtime", "linux64=runtimes/linux64.zip"}, "needs --base-url"},
      {"ftp mirror", {"generate", "--base-url", "http://h/", "--runtime", "linux64=runtimes/linux64.zip",
                      "--client", "A=clients/standard.jar", "--mirror", "ftp://m/"},
       "a mirror must be an http or https URL ending in /, without query: 'ftp://m/'"},
      {"mirror with a query", {"generate", "--base-url", "http://h/", "--runtime", "linux64=runtimes/linux64.zip",
                               "--client", "A=clients/standard.jar", "--mirror", "http://m/?x=1"},
       "a mirror must be an http or https URL"},
      {"the base as its own mirror", {"generate", "--base-url", "http://h/", "--runtime", "linux64=runtimes/linux64.zip",
                                      "--client", "A=clients/standard.jar", "--mirror", "http://h"},
       "the mirror http://h/ is the base URL itself"},
      {"served without a site", {"check", "manifest.php", "--base-url", "http://h/", "--served"},
       "--served and --mirror go with --site"},
      {"a mirror to check without --served", {"check", "--site", "site", "--base-url", "http://h/", "--mirror", "http://m/"},
       "--mirror needs --served"},
      {"unreadable manifest", {"check", "missing.php", "--base-url", "http://h/"}, "cannot read the manifest"},
      {"not a manifest", {"check", "garbage.php", "--base-url", "http://h/"}, "garbage.php is not a manifest"},
      {"unknown command", {"publicise"}, "unknown command publicise"},
      {"publish without a site", {"publish", "--base-url", "http://h/", "--runtime", "linux64=runtimes/linux64.zip",
                                  "--client", "A=clients/standard.jar"}, "publish needs --site"},
      {"publish with an output", {"publish", "--site", "site", "--output", "manifest.php"},
       "publish writes into --site, it has no --output"},
      {"publish keeping nothing", {"publish", "--site", "site", "--keep", "0"}, "--keep expects 1 to 1000 releases"},
      {"publish of a missing file", {"publish", "--site", "site", "--base-url", "http://h/",
                                     "--runtime", "linux64=nope.zip", "--client", "A=clients/standard.jar"},
       "cannot read the file './nope.zip'"},
      {"check of a site and a manifest", {"check", "manifest.php", "--site", "site", "--base-url", "http://h/"},
       "check --site takes no MANIFEST, --root or --signature"},
      {"delta of one jar", {"delta", "clients/standard.jar"}, "delta needs OLD.jar and NEW.jar"},
      {"delta to a jar that is no zip", {"delta", "clients/standard.jar", "clients/standard.jar"},
       "not a zip archive"},

      {"serial without expiry", {"generate", "--base-url", "http://h/", "--runtime", "linux64=runtimes/linux64.zip",
                                 "--client", "A=clients/standard.jar", "--serial", "3"}, "--serial needs --expires"},
      {"expiry without serial", {"generate", "--base-url", "http://h/", "--runtime", "linux64=runtimes/linux64.zip",
                                 "--client", "A=clients/standard.jar", "--valid-for", "3"}, "need --serial"},
      {"serial 0", {"generate", "--serial", "0"}, "--serial must be at least 1"},
      {"serial not a number", {"generate", "--serial", "three"}, "--serial expects a whole number, got 'three'"},
      {"malformed expiry", {"generate", "--base-url", "http://h/", "--runtime", "linux64=runtimes/linux64.zip",
                            "--client", "A=clients/standard.jar", "--serial", "3", "--expires", "2027-01-31"},
       "is not a UTC time written like 2027-01-31T00:00:00Z"},
      {"sign without a key", {"sign", "garbage.php"}, "sign needs MANIFEST and --secret-key"},
      {"keygen into one file", {"keygen", "--public-key", "k", "--secret-key", "k"}, "two different files"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.row);
    std::string err;
    // 2 stands for input the tool refuses, including a manifest it cannot read or parse. It is
    // kept apart from 1, which means that check ran and found problems.
    EXPECT_EQ(run(row.arguments, nullptr, &err), 2);
    EXPECT_NE(err.find(row.error), std::string::npos) << err;
  }
  // Looks once after all rows. The strongest case is the publish with a missing runtime file: its
  // options are complete, so it fails only when the files are read, and still no site folder may
  // appear.
  EXPECT_FALSE(fixture::exists(root / "site")) << "a publish refused for its input writes nothing";
}

TEST_F(ReleaseFolder, HelpExplainsTheCommands) {
  std::string out;
  EXPECT_EQ(run({"--help"}, &out), 0);
  for (const char* word : {"publish --site SITE", "check --site SITE", "--keep N", "generate", "check", "delta OLD.jar NEW.jar", "--runtime PLATFORM=FILE", "--client NAME=FILE",
                           "Exit status", "keygen", "sign MANIFEST", "--serial N", "--valid-for DAYS", "--class-cache", "NOT encrypted",
                           "never on the update"})
    EXPECT_NE(out.find(word), std::string::npos) << word;
}

// A publisher compares two builds of a client: one class changed, one
// resource added, one removed, the rest as it was.
TEST_F(ReleaseFolder, DeltaShowsWhatAPlayerFetchesForAPatch) {
  // Both jars are zipped from this one tree, changed in between, so what differs between them is
  // known exactly.
  const std::string tree = root / "tree";
  fixture::makeFolders(tree + "/classes");
  std::string noise;
  for (int i = 0; i < 40; ++i) {
    // Fixed pseudo-random bytes, the same in every run. The remainder is taken before the xor, and
    // the cast keeps the low byte. Each class starts 62 further on modulo 251: at k = 0 it is 0
    // for C0 and 104729 % 251 = 62 for C1, so the files differ from each other. The largest sum,
    // about 242 million, fits an int.
    for (int k = 0; k < 30000; ++k) noise += static_cast<char>((k * 7919 + i * 104729) % 251 ^ (k >> 3));
    // noise keeps growing over all classes; its last 30000 bytes are the part just made for this
    // one.
    fixture::writeFile(tree + "/classes/C" + std::to_string(i) + ".class", noise.substr(noise.size() - 30000));
  }
  // zip runs inside the tree but writes beside it, so the archive does not end up in the next one.
  ASSERT_EQ(fixture::sh("zip -q -X -r ../old.jar .", tree), 0);
  // C7 gets new content of the same length, C9 goes and new.txt comes. That leaves 38 of the 40
  // classes as they were; with the folder entry classes/, which zip -r also stores, they make the
  // 39 unchanged entries expected below.
  ASSERT_EQ(fixture::sh("head -c 30000 /dev/urandom > classes/C7.class && rm classes/C9.class && "
                        "echo hi > classes/new.txt && zip -q -X -r ../new.jar .",
                        tree),
            0);
  const std::uint64_t newSize = fixture::readFile(root / "new.jar").size();

  std::string out;
  ASSERT_EQ(run({"delta", "old.jar", "new.jar"}, &out), 0);
  // unsigned long long rather than std::uint64_t, because %llu needs a pointer to exactly that
  // type.
  unsigned long long fetched = 0, total = 0, requests = 0, single = 0;
  double percent = 0;
  char entries[200] = {};
  // Six conversions have to succeed, so the line's form is checked along with its numbers. %199
  // leaves room in the 200-byte buffer for the ending zero.
  ASSERT_EQ(std::sscanf(out.c_str(), "fetch %llu of %llu bytes (%lf %%) in %llu requests (%llu without multi-range); %199[^\n]",
                        &fetched, &total, &percent, &requests, &single, entries),
            6)
      << out;
  EXPECT_EQ(total, newSize);
  // The changed class is random data, which does not compress, so its 30000 bytes have to be
  // fetched in full, along with some bytes for the rest.
  EXPECT_GT(fetched, 30000u);               // at least the changed class
  EXPECT_LT(fetched, newSize / 2);          // far from the whole jar
  // The tool prints one decimal, which can be off by 0.05 from rounding; 0.06 leaves a little room
  // for floating point.
  EXPECT_NEAR(percent, 100.0 * fetched / newSize, 0.06);
  // With multi-range one request can ask for several ranges, so it can never need more requests
  // than asking without it.
  EXPECT_LE(requests, single);
  EXPECT_STREQ(entries, "entries: 1 changed, 1 added, 1 removed, 39 unchanged");

  // An old jar that is not a zip: the whole jar, and why.
  ASSERT_EQ(run({"delta", "clients/standard.jar", "new.jar"}, &out), 0);
  EXPECT_EQ(out.rfind("fetch " + std::to_string(newSize) + " of " + std::to_string(newSize) +
                          " bytes (100.0 %) in 1 request, the whole jar: the old jar cannot be read",
                      0),
            0u)
      << out;
}

// A signed release: a key pair from keygen, a manifest with serial and
// expiry. The real minisign tool signs and checks beside our own tool.
class SignedRelease : public ReleaseFolder {
 protected:
  // The base fixture's files have to be in place first, and the offline folder before keygen
  // writes the secret key into it. The key itself is on the second line of release.pub, below the
  // comment. If keygen fails, gtest does not run the test's body.
  void SetUp() override {
    ReleaseFolder::SetUp();
    fixture::makeFolders(root / "offline");
    ASSERT_EQ(run({"keygen", "--public-key", "release.pub", "--secret-key", "offline/release.key"}), 0);
    keyLine = lineOf(fixture::readFile(root / "release.pub"), 1);
  }

  // The default expiry has to lie in the future, because sign refuses an expired manifest and
  // check reports one. --expires is added last so that its value follows it directly.
  std::vector<std::string> signedGenerateArguments(const std::string& expires = "2099-01-31T00:00:00Z") const {
    auto arguments = generateArguments();
    for (const char* extra : {"--serial", "7", "--expires"}) arguments.push_back(extra);
    arguments.push_back(expires);
    return arguments;
  }

  // Runs a command line through sh in the release folder (for minisign and
  // for pipes).
  int shell(const std::string& command, std::string* output = nullptr) {
    // The redirection added at the end applies to the last command of a pipeline only, and so does
    // the exit status sh returns. The wait is longer than for run because minisign's
    // password-protected keys are slow to derive.
    Process process({"sh", "-c", command + " 2>&1"}, {}, root.path());
    const int status = process.wait(120s);
    if (output) *output = process.out();
    return status;
  }

  // Counts lines from 0: in "a\nb\n", index 1 starts after the first newline and gives "b". The
  // text must have at least index newlines. A last line without a newline works too, as substr
  // stops at the end of the text.
  static std::string lineOf(const std::string& text, int index) {
    std::size_t start = 0;
    for (int i = 0; i < index; ++i) start = text.find('\n', start) + 1;
    return text.substr(start, text.find('\n', start) - start);
  }

  // Returns what check printed and leaves its exit status in lastCheckStatus, so that a test can
  // look at both. Without a --signature among the extra arguments, the signature is expected in
  // manifest.php.minisig.
  std::string checkOutput(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> arguments = {"check", "manifest.php", "--base-url", "https://updates.example.com/release/",
                                          "--public-key", "release.pub"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    std::string out;
    lastCheckStatus = run(arguments, &out);
    return out;
  }

  // The public key in the form verifySignature takes: the key line alone, without the comment line
  // above it.
  std::string keyLine;
  // The exit status of the latest checkOutput call; -1 until there has been one.
  int lastCheckStatus = -1;
};

TEST_F(SignedRelease, KeysAndSignaturesGoBothWaysWithMinisign) {
  struct stat info {};
  ASSERT_EQ(::stat((root / "offline/release.key").c_str(), &info), 0);
  // The secret key file may be read and written by its owner and by no one else.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(lineOf(fixture::readFile(root / "release.pub"), 0).rfind("untrusted comment: minisign public key ", 0), 0u);

  ASSERT_EQ(run(signedGenerateArguments()), 0);
  // Kept as the exact bytes, because the signature covers those: writing the parsed JSON out again
  // could change the spacing and no longer verify.
  const std::string manifestBytes = fixture::readFile(root / "manifest.php");
  const json manifest = json::parse(manifestBytes);
  EXPECT_EQ(manifest["meta"]["serial"], 7);
  EXPECT_EQ(manifest["meta"]["expires"], "2099-01-31T00:00:00Z");

  // Our signature, checked by minisign and by the launcher's check.
  std::string err;
  ASSERT_EQ(run({"sign", "manifest.php", "--secret-key", "offline/release.key"}, nullptr, &err), 0) << err;
  std::string out;
  // minisign is given no signature file and looks for manifest.php.minisig by itself, so this also
  // checks the name sign chooses.
  EXPECT_EQ(shell("minisign -Vm manifest.php -p release.pub", &out), 0) << out;
  EXPECT_NE(out.find("serial:7"), std::string::npos) << out;
  std::string comment;
  const Status ours = verifySignature(keyLine, fixture::readFile(root / "manifest.php.minisig"), manifestBytes, &comment);
  EXPECT_TRUE(ours.ok()) << ours.reason();
  EXPECT_EQ(comment.rfind("timestamp:", 0), 0u) << comment;
  EXPECT_NE(comment.find("\tserial:7\t"), std::string::npos) << comment;

  // minisign's signature with our secret key, checked by the launcher's check.
  ASSERT_EQ(shell("minisign -S -s offline/release.key -m manifest.php -x by-minisign.minisig", &out), 0) << out;
  const Status theirs = verifySignature(keyLine, fixture::readFile(root / "by-minisign.minisig"), manifestBytes);
  EXPECT_TRUE(theirs.ok()) << theirs.reason();
  out = checkOutput({"--signature", "by-minisign.minisig"});
  EXPECT_EQ(lastCheckStatus, 0) << out;
  EXPECT_NE(out.find("ok      signature: good"), std::string::npos) << out;

  // A key minisign made (without a password) signs through our tool.
  ASSERT_EQ(shell("minisign -G -W -p theirs.pub -s theirs.key", &out), 0) << out;
  ASSERT_EQ(run({"sign", "manifest.php", "--secret-key", "theirs.key", "--output", "theirs.minisig"}, nullptr, &err), 0)
      << err;
  EXPECT_EQ(shell("minisign -Vm manifest.php -x theirs.minisig -p theirs.pub", &out), 0) << out;
}

TEST_F(SignedRelease, PasswordProtectedMinisignKeySigns) {
  // minisign's default key: scrypt over the password (slow on purpose).
  std::string out;
  // The password is piped in twice because minisign asks for it a second time to confirm it.
  ASSERT_EQ(shell("printf 'a password\\na password\\n' | minisign -G -p locked.pub -s locked.key", &out), 0) << out;
  ASSERT_EQ(run(signedGenerateArguments()), 0);
  // MORV_MANIFEST_TOOL is a string literal that the compiler joins with its neighbours, so sh sees
  // the path without quotes around it. sign reads the password from standard input here.
  EXPECT_EQ(shell("echo 'a password' | " MORV_MANIFEST_TOOL " sign manifest.php --secret-key locked.key", &out), 0)
      << out;
  EXPECT_EQ(shell("minisign -Vm manifest.php -p locked.pub", &out), 0) << out;
}

TEST_F(SignedRelease, CheckFindsWhatALauncherWouldRefuse) {
  ASSERT_EQ(run(signedGenerateArguments()), 0);
  ASSERT_EQ(run({"sign", "manifest.php", "--secret-key", "offline/release.key"}), 0);
  std::string out = checkOutput();
  ASSERT_EQ(lastCheckStatus, 0) << out;
  for (const char* expected : {"ok      signature: good", "ok      freshness: serial 7, expires 2099-01-31T00:00:00Z",
                               "ok      digests:", "sha256 "})
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;

  const std::string manifestBytes = fixture::readFile(root / "manifest.php");
  const std::string signature = fixture::readFile(root / "manifest.php.minisig");
  const std::string jar = fixture::readFile(root / "clients/standard.jar");
  json noDigest = json::parse(manifestBytes);
  noDigest["clients"][0].erase("sha256");
  json shortDigest = json::parse(manifestBytes);
  // Dropping the first character leaves 63 hex digits instead of 64: the field is present but
  // malformed, unlike in noDigest, where it is gone.
  shortDigest["clients"][0]["sha256"] = shortDigest["clients"][0]["sha256"].get<std::string>().substr(1);
  std::string flippedComment = signature;
  // "serial:" is 7 characters long, so this is the digit itself. The trusted comment has a
  // signature of its own, so changing it leaves the manifest's signature good, and the finding has
  // to name the comment.
  flippedComment[flippedComment.find("serial:7")+7] = '8';

  const struct {
    const char* name;
    // The change to make to the restored release. A failing ASSERT in it ends the lambda only, and
    // the row's checks still run.
    std::function<void()> damage;
    const char* problem;
  } rows[] = {
      {"unsigned", [&] { std::remove((root / "manifest.php.minisig").c_str()); },
       "PROBLEM signature: the manifest is not signed"},
      {"another key", [&] {
         ASSERT_EQ(run({"keygen", "--public-key", "other.pub", "--secret-key", "other.key"}), 0);
         // Replaces the good signature in manifest.php.minisig with a valid one by another key, so
         // what has to be noticed is the key, not the bytes.
         ASSERT_EQ(run({"sign", "manifest.php", "--secret-key", "other.key"}), 0);
       }, "PROBLEM signature: the manifest is signed with key id"},
      {"a flipped byte in the manifest", [&] {
         std::string changed = manifestBytes;
         // "serial": with its quotes, colon and space takes 10 characters, so this overwrites the
         // 7. It relies on the space that the tool writes after the colon. The result is still
         // valid JSON with an acceptable serial.
         changed[changed.find("\"serial\": 7")+10] = '9';
         fixture::writeFile(root / "manifest.php", changed);
       }, "PROBLEM signature: the manifest's signature does not match its content"},
      {"a flipped byte in the trusted comment", [&] { fixture::writeFile(root / "manifest.php.minisig", flippedComment); },
       "PROBLEM signature: the trusted comment's signature does not match"},
      {"a client whose CRC-32 matches but whose SHA-256 does not", [&] {
         const auto crc = static_cast<std::uint32_t>(std::strtoul(fileCRC(root / "clients/standard.jar").c_str(), nullptr, 16));
         // The new content has the CRC-32 the manifest gives, so that comparison passes and only
         // the SHA-256 can tell the files apart.
         fixture::writeFile(root / "clients/standard.jar", fixture::withForgedCrc("evil jar bytes", crc));
       }, "PROBLEM client 'Standard': sha256 is "},
      {"no sha256", [&] { fixture::writeFile(root / "manifest.php", noDigest.dump(2)); },
       "PROBLEM digests: client 'Standard' has no sha256"},
      {"a malformed sha256", [&] { fixture::writeFile(root / "manifest.php", shortDigest.dump(2)); },
       "PROBLEM digests: client 'Standard' has a malformed sha256"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Puts all three files back before each row, so that damage does not add up.
    fixture::writeFile(root / "manifest.php", manifestBytes);
    fixture::writeFile(root / "manifest.php.minisig", signature);
    fixture::writeFile(root / "clients/standard.jar", jar);
    row.damage();
    out = checkOutput();
    EXPECT_EQ(lastCheckStatus, 1) << out;
    // Rows that rewrite the manifest break its signature as well, so the output can hold more than
    // one problem; each row looks for its own.
    EXPECT_NE(out.find(row.problem), std::string::npos) << out;
  }

  // An expired release: generated with an expiry in the past, signed by minisign.
  fixture::writeFile(root / "clients/standard.jar", jar);
  // generate accepts an expiry in the past, but sign refuses such a manifest, so minisign has to
  // sign it. The signature is then good and the expiry is what check finds.
  ASSERT_EQ(run(signedGenerateArguments("2020-01-01T00:00:00Z")), 0);
  ASSERT_EQ(shell("minisign -S -s offline/release.key -m manifest.php"), 0);
  out = checkOutput();
  EXPECT_EQ(lastCheckStatus, 1) << out;
  EXPECT_NE(out.find("PROBLEM freshness: the manifest expired at 2020-01-01T00:00:00Z"), std::string::npos) << out;
}

TEST_F(SignedRelease, SignRefusesWhatALauncherWouldRefuse) {
  ASSERT_EQ(run(generateArguments()), 0);
  // Written by hand, each with one fault: this one has only an expiry in the past, the next only a
  // client without a sha256.
  fixture::writeFile(root / "expired.php",
                     R"({"meta": {"serial": 2, "expires": "2020-01-01T00:00:00Z"}, "clients": []})");
  fixture::writeFile(root / "no-digest.php", R"({"meta": {"serial": 2, "expires": "2099-01-01T00:00:00Z"},
                                                 "clients": [{"name": "A", "url": "http://h/a.jar", "crc32": "1"}]})");
  fixture::writeFile(root / "not-a-key", "untrusted comment: x\nAAAA\n");
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    const char* error;
  } rows[] = {
      {"no serial", {"sign", "manifest.php", "--secret-key", "offline/release.key"},
       "will not sign manifest.php: the manifest has no serial"},
      {"expired", {"sign", "expired.php", "--secret-key", "offline/release.key"},
       "will not sign expired.php: the manifest expired at 2020-01-01T00:00:00Z"},
      {"no digest", {"sign", "no-digest.php", "--secret-key", "offline/release.key"},
       "will not sign no-digest.php: client 'A' has no sha256"},
      {"keys exist", {"keygen", "--public-key", "release.pub", "--secret-key", "offline/release.key"},
       "release.pub exists already (--force replaces it)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string err;
    EXPECT_EQ(run(row.arguments, nullptr, &err), 2);
    EXPECT_NE(err.find(row.error), std::string::npos) << err;
  }

  // Signable manifests with an unusable key file.
  ASSERT_EQ(run(signedGenerateArguments()), 0);
  // A public key file, a file with the two-line form of a key but unusable content, and a path
  // that does not exist. The first two get the same message.
  for (const auto& [keyFile, error] : {std::pair{"release.pub", "not a minisign secret key file"},
                                      std::pair{"not-a-key", "not a minisign secret key file"},
                                      std::pair{"missing.key", "cannot read the secret key missing.key"}}) {
    SCOPED_TRACE(keyFile);
    std::string err;
    EXPECT_EQ(run({"sign", "manifest.php", "--secret-key", keyFile}, nullptr, &err), 2);
    EXPECT_NE(err.find(error), std::string::npos) << err;
  }
  // Holds for every refused attempt in this test: sign must leave no signature file behind for
  // manifest.php when it fails.
  EXPECT_FALSE(fixture::exists(root / "manifest.php.minisig"));
}

}  // namespace
