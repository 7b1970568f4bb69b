#include "Publishing.h"

#include "ClientProvision.h"
#include "Crc.h"
#include "GameLaunch.h"
#include "Manifest.h"
#include "Process.h"
#include "RuntimeProvision.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using fixture::Process;
using fixture::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;

// A release folder with a runtime archive and two client jars.
class ReleaseFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::makeFolders(root / "runtimes");
    fixture::makeFolders(root / "clients");
    fixture::writeFile(root / "runtimes/linux64.zip", "PK\x05\x06" + std::string(18, '\0'));
    fixture::writeFile(root / "clients/standard.jar", "standard jar bytes");
    fixture::writeFile(root / "clients/low memory.jar", "low memory jar bytes");
  }

  // Runs the real tool in the release folder.
  int run(std::vector<std::string> arguments, std::string* out = nullptr, std::string* err = nullptr) {
    arguments.insert(arguments.begin(), MORV_MANIFEST_TOOL);
    Process tool(arguments, {}, root.path());
    const int status = tool.wait(30s);
    if (out) *out = tool.out();
    if (err) *err = tool.err();
    return status;
  }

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

  TempDir root;
};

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
  EXPECT_EQ(clientNames(manifest), (std::vector<std::string>{"Standard", "Low Memory"}));
  const ClientChoice lowMemory = chooseClient(manifest, "", true, false);
  EXPECT_EQ(lowMemory.entry.url, "https://updates.example.com/release/clients/low%20memory.jar");
  EXPECT_EQ(lowMemory.entry.crc32, fileCRC(root / "clients/low memory.jar"));
  EXPECT_EQ(jvmArgsFor(manifest, "Standard"), "-Xmx2g -Dx=y");
  EXPECT_EQ(jvmArgsFor(manifest, "Low Memory"), "-Xmx768m");
}

TEST_F(ReleaseFolder, CheckNamesEveryFileThatNoLongerMatches) {
  ASSERT_EQ(run(generateArguments()), 0);
  std::string out;
  EXPECT_EQ(run({"check", "manifest.php", "--base-url", "https://updates.example.com/release/"}, &out), 0) << out;
  EXPECT_NE(out.find("all entries match"), std::string::npos) << out;

  fixture::writeFile(root / "clients/low memory.jar", "low memory jar byteZ");
  std::remove((root / "runtimes/linux64.zip").c_str());
  EXPECT_EQ(run({"check", "manifest.php", "--base-url", "https://updates.example.com/release/"}, &out), 1);
  EXPECT_NE(out.find("PROBLEM client 'Low Memory': crc32 is "), std::string::npos) << out;
  EXPECT_NE(out.find("clients/low memory.jar"), std::string::npos) << out;
  EXPECT_NE(out.find("PROBLEM runtime 'linux64': missing file"), std::string::npos) << out;
  EXPECT_NE(out.find("ok      client 'Standard'"), std::string::npos) << out;
  EXPECT_NE(out.find("2 problem(s) found"), std::string::npos) << out;
}

TEST_F(ReleaseFolder, CheckReportsMalformedEntries) {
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

TEST_F(ReleaseFolder, BadInputEndsWithAClearError) {
  fixture::writeFile(root / "garbage.php", "{not json");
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
      {"unreadable manifest", {"check", "missing.php", "--base-url", "http://h/"}, "cannot read the manifest"},
      {"not a manifest", {"check", "garbage.php", "--base-url", "http://h/"}, "garbage.php is not a manifest"},
      {"unknown command", {"publish"}, "unknown command publish"},
      {"delta of one jar", {"delta", "clients/standard.jar"}, "delta needs OLD.jar and NEW.jar"},
      {"delta to a jar that is no zip", {"delta", "clients/standard.jar", "clients/standard.jar"},
       "not a zip archive"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.row);
    std::string err;
    EXPECT_EQ(run(row.arguments, nullptr, &err), 2);
    EXPECT_NE(err.find(row.error), std::string::npos) << err;
  }
}

TEST_F(ReleaseFolder, HelpExplainsTheCommands) {
  std::string out;
  EXPECT_EQ(run({"--help"}, &out), 0);
  for (const char* word : {"generate", "check", "delta OLD.jar NEW.jar", "--runtime PLATFORM=FILE", "--client NAME=FILE", "Exit status"})
    EXPECT_NE(out.find(word), std::string::npos) << word;
}

// A publisher compares two builds of a client: one class changed, one
// resource added, one removed, the rest as it was.
TEST_F(ReleaseFolder, DeltaShowsWhatAPlayerFetchesForAPatch) {
  const std::string tree = root / "tree";
  fixture::makeFolders(tree + "/classes");
  std::string noise;
  for (int i = 0; i < 40; ++i) {
    for (int k = 0; k < 30000; ++k) noise += static_cast<char>((k * 7919 + i * 104729) % 251 ^ (k >> 3));
    fixture::writeFile(tree + "/classes/C" + std::to_string(i) + ".class", noise.substr(noise.size() - 30000));
  }
  auto shell = [&](const std::string& command) {
    Process sh({"sh", "-c", command}, {}, tree);
    ASSERT_EQ(sh.wait(60s), 0) << command << ": " << sh.err();
  };
  shell("zip -q -X -r ../old.jar .");
  shell("head -c 30000 /dev/urandom > classes/C7.class && rm classes/C9.class && echo hi > classes/new.txt && "
        "zip -q -X -r ../new.jar .");
  const std::uint64_t newSize = fixture::readFile(root / "new.jar").size();

  std::string out;
  ASSERT_EQ(run({"delta", "old.jar", "new.jar"}, &out), 0);
  unsigned long long fetched = 0, total = 0, requests = 0, single = 0;
  double percent = 0;
  char entries[200] = {};
  ASSERT_EQ(std::sscanf(out.c_str(), "fetch %llu of %llu bytes (%lf %%) in %llu requests (%llu without multi-range); %199[^\n]",
                        &fetched, &total, &percent, &requests, &single, entries),
            6)
      << out;
  EXPECT_EQ(total, newSize);
  EXPECT_GT(fetched, 30000u);               // at least the changed class
  EXPECT_LT(fetched, newSize / 2);          // far from the whole jar
  EXPECT_NEAR(percent, 100.0 * fetched / newSize, 0.06);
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

}  // namespace
