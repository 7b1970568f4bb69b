// Client patches end to end: jars made by the real zip and jar tools, the
// new one published by nginx, the old one on "the player's disk", the new
// one assembled from both through the launcher's range source
// (HttpRangeSource) and compared byte for byte with the published one.
#include "JarPatch.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>

#include "FixtureServer.h"
#include "HttpClient.h"
#include "HttpRangeSource.h"
#include "Nginx.h"
#include "OneRangePerRequest.h"
#include "Process.h"
#include "Shell.h"
#include "TempDir.h"

namespace {

using fixture::Nginx;
using fixture::TempDir;
using fixture::randomBytes;
using fixture::sh;
using namespace std::chrono_literals;

NullProgress quiet;

// The launcher's range source for `url`, showing nothing.
class LauncherRangeSource : public HttpRangeSource {
 public:
  explicit LauncherRangeSource(const std::string& url) : HttpRangeSource(url, "Downloading client", quiet, HttpOptions{}) {}
};

// A player's data folder with the old jar, and a release folder that nginx
// publishes with the new one.
class JarPatch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Nginx::available()) GTEST_SKIP() << "nginx is not installed (script/bootstrap installs nginx-light)";
    fixture::makeFolders(release());
  }

  std::string release() const { return folder / "release"; }
  std::string tree() const { return folder / "tree"; }
  std::string oldJar() const { return folder / "old.jar"; }
  std::string newJar() const { return release() + "/client.jar"; }
  std::string output() const { return folder / "client.jar.part"; }

  // The game's classes and resources: incompressible data and text, a
  // larger file, fixed times so that two builds agree where nothing changed.
  void makeTree() {
    fixture::makeFolders(tree() + "/data");
    fixture::makeFolders(tree() + "/text");
    for (int i = 0; i < 30; ++i) {
      fixture::writeFile(tree() + "/data/f" + std::to_string(i) + ".bin", randomBytes(20000 + 131 * i, i));
      fixture::writeFile(tree() + "/text/t" + std::to_string(i) + ".txt", std::string(4000 + i, 'a' + i % 26));
    }
    fixture::writeFile(tree() + "/data/big.bin", randomBytes(2000000, 99));
    ASSERT_EQ(sh("find . -exec touch -h -d '2024-05-01 12:00:00' {} +", tree()), 0);
  }

  // Builds `jar` from the tree with `command`, where $JAR names the jar and
  // $OLD the old jar (for builds that update a copy of it).
  int build(const std::string& command, const std::string& jar) {
    return sh("OLD='" + oldJar() + "' JAR='" + jar + "'; " + command, tree());
  }

  TempDir folder;
};

struct Change {
  const char* name;
  const char* buildOld;  // in the tree, writes $JAR
  const char* change;    // in the tree, after the old build
  const char* buildNew;  // in the tree, writes $JAR (may start from $OLD)
  std::size_t changed, added, removed;
  double maxFetchShare;  // of the new jar, tail included
};

const Change kChanges[] = {
    {"one entry changed", "zip -q -r $JAR .", "head -c 20000 /dev/urandom > data/f7.bin", "zip -q -r $JAR .", 1, 0, 0,
     0.1},
    {"entries added", "zip -q -r $JAR .",
     "head -c 30000 /dev/urandom > data/new1.bin && echo hello > text/new2.txt", "zip -q -r $JAR .", 0, 2, 0, 0.1},
    {"entries removed", "zip -q -r $JAR .", "rm data/f3.bin text/t4.txt", "zip -q -r $JAR .", 0, 0, 2, 0.1},
    {"entry renamed", "zip -q -r $JAR .", "mv data/big.bin data/huge.bin", "zip -q -r $JAR .", 0, 1, 1, 0.1},
    {"only a time stamp changed", "zip -q -r $JAR .", "touch -d '2025-01-01 00:00:00' data/big.bin",
     "zip -q -r $JAR .", 0, 0, 0, 0.1},
    {"recompressed, stored to deflated", "zip -q -0 -r $JAR .", "true", "cp $OLD $JAR && zip -q $JAR text/t5.txt", 1,
     0, 0, 0.1},
    {"zip64 records", "zip -q -r -fz $JAR .", "head -c 20000 /dev/urandom > data/f7.bin", "zip -q -r -fz $JAR .", 1,
     0, 0, 0.1},
    {"jar tool, data descriptors", "jar cf $JAR .", "head -c 20000 /dev/urandom > data/f7.bin", "jar cf $JAR .", 1,
     0, 0, 0.1},
    {"zip to a pipe, data descriptors", "zip -q -r - . | cat > $JAR", "echo changed > text/t9.txt",
     "zip -q -r - . | cat > $JAR", 1, 0, 0, 0.1},
    {"archive comment added", "zip -q -r $JAR .", "true",
     "cp $OLD $JAR && printf 'build 2' | zip -q -z $JAR", 0, 0, 0, 0.1},
};

TEST_F(JarPatch, AssemblesEveryKindOfChangeByteForByte) {
  makeTree();
  Nginx nginx(release());
  for (const Change& change : kChanges) {
    for (const bool multiRange : {true, false}) {
      SCOPED_TRACE(std::string(change.name) + (multiRange ? ", multi-range" : ", one range per request"));
      TempDir scratch;
      ASSERT_EQ(sh("cp -a tree/. '" + scratch.path() + "'", folder.path()), 0);
      ::unlink(oldJar().c_str());
      ::unlink(newJar().c_str());
      const std::string work = scratch.path();  // each row changes a copy of the tree
      ASSERT_EQ(sh("OLD='" + oldJar() + "' JAR='" + oldJar() + "'; " + change.buildOld, work), 0);
      ASSERT_EQ(sh(change.change, work), 0);
      ASSERT_EQ(sh("OLD='" + oldJar() + "' JAR='" + newJar() + "'; " + change.buildNew, work), 0);

      std::unique_ptr<HttpRangeSource> source;
      if (multiRange)
        source = std::make_unique<LauncherRangeSource>(nginx.url("/client.jar"));
      else
        source = std::make_unique<fixture::OneRangePerRequest>(nginx.url("/client.jar"), "Downloading client", quiet,
                                                               HttpOptions{});
      PatchReport report;
      const Status status = patchJar(oldJar(), *source, output(), &report);
      ASSERT_TRUE(status.ok()) << status.reason();
      const std::string published = fixture::readFile(newJar());
      EXPECT_TRUE(fixture::readFile(output()) == published) << "the assembled jar differs from the published one";
      EXPECT_EQ(report.plan.changed, change.changed);
      EXPECT_EQ(report.plan.added, change.added);
      EXPECT_EQ(report.plan.removed, change.removed);
      EXPECT_LE(static_cast<double>(report.fetchedBytes()), change.maxFetchShare * published.size());
      // One range a request costs a round trip each over HTTP/1.1: close
      // ranges go as one, two rounds of the connections at most.
      const std::size_t singleRangeRequests =
          report.tailRequests + std::min<std::size_t>(report.plan.fetches.size(), 2 * kMaxHostConnections);
      EXPECT_EQ(static_cast<std::size_t>(source->requests()), multiRange ? report.requests() : singleRangeRequests);
    }
  }
  // Every request asked for ranges and got them.
  for (const std::string& line : nginx.accessLog()) {
    EXPECT_NE(line.find(" 206 \"bytes="), std::string::npos) << line;
  }
}

TEST_F(JarPatch, FailsCleanlySoTheCallerDownloadsTheWholeJar) {
  makeTree();
  ASSERT_EQ(build("zip -q -r $JAR .", newJar()), 0);
  fixture::writeFile(release() + "/garbage.jar", randomBytes(300000, 5));
  fixture::writeFile(release() + "/short.jar", "PK");
  ASSERT_EQ(build("zip -q -r $JAR .", oldJar()), 0);
  fixture::writeFile(folder / "text-not-a-jar", "this was never a zip archive");
  // Every entry changed: no patch pays.
  ASSERT_EQ(build("zip -q -0 -r $JAR .", folder / "stored.jar"), 0);
  ASSERT_EQ(sh("for f in text/* data/*; do echo more >> $f; done", tree()), 0);
  ASSERT_EQ(build("zip -q -9 -r $JAR .", release() + "/changed.jar"), 0);

  Nginx nginx(release());
  // Answers every request with the whole jar and 200. (A scripted body: the
  // fixture's sendfile of a folder's file raises SIGPIPE in the test when
  // the client hangs up early, as a patch does on a 200.)
  fixture::FixtureServer ignoresRanges;
  ignoresRanges.setBody("/client.jar", fixture::readFile(newJar()));
  struct Row {
    const char* name;
    std::string oldJar, url;
    const char* reason;  // part of the failure's reason
  };
  const Row rows[] = {
      {"the old jar is not a zip", folder / "text-not-a-jar", nginx.url("/client.jar"), "old jar"},
      {"the old jar is missing", folder / "missing.jar", nginx.url("/client.jar"), "old jar"},
      {"the new jar is garbage", oldJar(), nginx.url("/garbage.jar"), "new jar"},
      {"the new jar is two bytes", oldJar(), nginx.url("/short.jar"), "new jar"},
      {"the new jar is not there", oldJar(), nginx.url("/nothing.jar"), "404"},
      {"the server ignores ranges", oldJar(), ignoresRanges.url("/client.jar"), "200"},
      {"nearly every byte changed", folder / "stored.jar", nginx.url("/changed.jar"), "a patch would fetch"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LauncherRangeSource source(row.url);
    const Status status = patchJar(row.oldJar, source, output());
    EXPECT_FALSE(status.ok());
    EXPECT_NE(status.reason().find(row.reason), std::string::npos) << status.reason();
    EXPECT_FALSE(fixture::exists(output()));
  }
}

// The publisher replaces the jar on the server while a player patches: the
// range requests' If-Range no longer matches, nginx answers 200, and the
// patch fails instead of assembling a mix.
TEST_F(JarPatch, NewJarReplacedDuringThePatchFails) {
  makeTree();
  ASSERT_EQ(build("zip -q -r $JAR .", oldJar()), 0);
  ASSERT_EQ(sh("head -c 300000 /dev/urandom > data/f1.bin", tree()), 0);
  ASSERT_EQ(build("zip -q -r $JAR .", newJar()), 0);
  Nginx nginx(release());

  class ReplacesAfterTail : public LauncherRangeSource {
   public:
    ReplacesAfterTail(std::string url, std::string jar) : LauncherRangeSource(std::move(url)), jar_(std::move(jar)) {}
    Status fetchTail(std::uint64_t bytes, std::string& tail, std::uint64_t& totalSize) override {
      const Status status = LauncherRangeSource::fetchTail(bytes, tail, totalSize);
      EXPECT_EQ(::truncate(jar_.c_str(), totalSize - 1000), 0);
      return status;
    }

   private:
    std::string jar_;
  } source(nginx.url("/client.jar"), newJar());
  const Status status = patchJar(oldJar(), source, output());
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.reason().find("answered 200"), std::string::npos) << status.reason();
  EXPECT_FALSE(fixture::exists(output()));
}

}  // namespace
