// The class cache with the real launcher binary, a real Java runtime and
// the end-to-end test client, against a loopback update server: the cache is
// made after the games of two starts, the third start's VM maps it, a new
// jar gets a new cache, and no damaged, refused or half-written cache, and
// no cache option that stops a VM, ever costs a start. The VM's own class
// log (-Xlog:class+load, one file per process) shows where the client's
// class came from.
#include "ClassCache.h"
#include "ClientProvision.h"
#include "Crc.h"
#include "EndToEnd.h"
#include "FixtureServer.h"
#include "Process.h"
#include "TempDir.h"
#include "XDisplay.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using fixture::FixtureServer;
using fixture::Process;
using fixture::Response;
using fixture::TempDir;
namespace x11 = fixture::x11;
using namespace std::chrono_literals;
using nlohmann::json;
using Stage = ClassCacheRecord::Stage;

const char kClientClass[] = "com.daderevadu.client.launcherfx.MorvLaunchWrapper";

// An update server with a runtime, the test client and a manifest that asks
// for the class cache. Each start's VM logs where its classes came from to
// classes-<pid>.log in the work folder.
class CacheWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x11::displayAvailable()) GTEST_SKIP() << "needs an X display (script/test provides Xvfb)";
    data = dataHome / "Morv Radiza";
    record = workFolder / "record.txt";
    publishRuntime(MORV_RUNTIME_ZIP);
    publishJar(MORV_E2E_CLIENT_JAR);
    manifest["meta"] = {{"mac-version", "1.0"}, {"launch-hash", "h4sh"}, {"class-cache", true}};
    vmOptions("");
  }

  void publishRuntime(const std::string& zip) {
    Response response;
    response.file = zip;
    server.set("/files/runtime.zip", response);
    manifest["runtimes"] = {
        {{"name", "linux64"}, {"url", server.url("/files/runtime.zip")}, {"crc32", fileCRC(zip)}}};
  }

  void publishJar(const std::string& jar) {
    Response response;
    response.file = jar;
    server.set("/files/client_standard.jar", response);
    manifest["clients"] = {
        {{"name", "Standard"}, {"url", server.url("/files/client_standard.jar")}, {"crc32", fileCRC(jar)}}};
  }

  // The manifest's VM options: the test client's record, its exit status
  // and the class log, then `more`.
  void vmOptions(const std::string& more) {
    manifest["jvmArgs"] = {
        {{"name", "Default"},
         {"args", "-Dmorv.test.record=" + record + " -Dmorv.test.exit=7 -Xlog:class+load=info:file=" +
                      workFolder / "classes-%p.log" + (more.empty() ? "" : " " + more)}}};
  }

  // One start to the game's end (the client ends the process with 7).
  std::unique_ptr<Process> play() {
    server.setBody("/manifest.php", manifest.dump());
    auto launcher = e2e::startLauncher(dataHome.path(), server.url("/manifest.php"), workFolder.path());
    EXPECT_EQ(launcher->wait(120s), 7) << launcher->out() << launcher->err();
    return launcher;
  }

  // The group of the published runtime and jar.
  ClassCacheGroup group() const {
    return *classCacheGroup(data, "client_standard.jar", manifest["runtimes"][0]["crc32"].get<std::string>(),
                            manifest["clients"][0]["crc32"].get<std::string>());
  }

  // Waits for the job after a game to leave the record at `stage` (it runs
  // on after the launcher has ended), and other than `before`.
  std::optional<ClassCacheRecord> waitForRecord(Stage stage, const ClassCacheGroup& of,
                                                const std::string& before = "") const {
    std::optional<ClassCacheRecord> read;
    for (int i = 0; i < 1200; ++i) {
      read = readClassCacheRecord(of);
      if (read && read->stage == stage && fixture::readFile(of.record()) != before) return read;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the record of " << of.name << " never reached its stage; it holds "
                  << fixture::readFile(of.record()) << "\nlauncher.log:\n" << log();
    return read;
  }
  std::optional<ClassCacheRecord> waitForRecord(Stage stage, const std::string& before = "") const {
    return waitForRecord(stage, group(), before);
  }

  // The class cache's files in the data folder.
  std::vector<std::string> cacheFiles() const {
    std::vector<std::string> names;
    if (DIR* dir = opendir(data.c_str())) {
      while (const dirent* item = readdir(dir))
        if (parseClassCacheFileName(item->d_name)) names.push_back(item->d_name);
      closedir(dir);
    }
    return names;
  }

  // Whether the VM of the process `pid` took classes from the class cache,
  // as its class log says: the client's own class from the ahead-of-time
  // cache ("shared objects file"; without it the client's classes come from
  // the jar), or any class from a dynamic archive, the top layer over the
  // runtime's own ("shared objects file (top)"). Java 17 takes no class of
  // a jar whose path holds a blank from a dynamic archive, and the data
  // folder's does: the runtime's classes that the game used come from it.
  bool classesCameFromTheCache(pid_t pid, ClassCacheKind kind) const {
    const std::string classes = fixture::readFile(workFolder / ("classes-" + std::to_string(pid) + ".log"));
    if (kind == ClassCacheKind::DynamicArchive)
      return classes.find(" source: shared objects file (top)") != std::string::npos;
    return classes.find(std::string(kClientClass) + " source: shared objects file") != std::string::npos;
  }

  std::string log() const { return fixture::readFile(data + "/launcher.log"); }

  // Waits for `line` in launcher.log, where the job after a game adds its
  // own lines once it has written the record.
  bool waitForLog(const std::string& line) const {
    for (int i = 0; i < 600; ++i) {
      if (log().find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Up to the start whose VM maps the cache: the probe after the first
  // game, the recording of the second, then the third start uses it. When
  // `plain` (a warm start without the cache) is given, each of them prints
  // exactly what it printed: nothing about the cache reaches standard
  // output or error.
  void playUntilTheCacheIsUsed(ClassCacheKind kind, const Process* plain = nullptr) {
    auto printsAsPlain = [plain](const Process& start, const char* which) {
      if (!plain) return;
      EXPECT_EQ(start.out(), plain->out()) << which << ": standard output";
      EXPECT_EQ(start.err(), plain->err()) << which << ": standard error";
    };
    auto first = play();
    EXPECT_NE(log().find("class cache: none yet for " + group().name), std::string::npos) << log();
    printsAsPlain(*first, "the start before the probe");
    ASSERT_TRUE(waitForRecord(Stage::Probed));
    auto second = play();
    EXPECT_NE(log().find("class cache: recording the game's classes for " + group().name), std::string::npos)
        << log();
    printsAsPlain(*second, "the recording start");
    const auto ready = waitForRecord(Stage::Ready);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->cacheIdentity, fileIdentityText(group().cache(kind)));
    auto third = play();
    EXPECT_NE(log().find("class cache: using " + group().cache(kind)), std::string::npos) << log();
    EXPECT_TRUE(classesCameFromTheCache(third->pid(), kind));
    printsAsPlain(*third, "the start that uses the cache");
  }

  // Ages a file by an hour, as a job killed long ago leaves it.
  static void age(const std::string& path) {
    const timespec times[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  TempDir dataHome;
  TempDir workFolder;
  FixtureServer server;
  std::string data;
  std::string record;
  json manifest;
};

// Off (no member, false, or anything but true) the launch is as it always
// was; on, the cache is made from the game's own runs and used from the
// third start, and the client sees the same properties, arguments and class
// path, with nothing more on standard output or error. A new jar gets a
// cache of its own and the old one goes.
TEST_F(CacheWorld, TheCacheIsMadeThenUsedAndANewJarGetsANewOne) {
  for (const json& off : {json(false), json("true")}) {
    manifest["meta"]["class-cache"] = off;
    auto plain = play();
    EXPECT_NE(plain->out().find("Number of options: 7\n"), std::string::npos) << plain->out();
    EXPECT_EQ(log().find("class cache"), std::string::npos) << log();
    EXPECT_TRUE(cacheFiles().empty());
  }
  auto plain = play();
  const std::vector<std::string> plainRuns = e2e::recordedLines(record);
  manifest["meta"]["class-cache"] = true;

  playUntilTheCacheIsUsed(ClassCacheKind::DynamicArchive, plain.get());
  const std::vector<std::string> runs = e2e::recordedLines(record);
  ASSERT_EQ(runs.size(), plainRuns.size() + 6);
  for (std::size_t run = plainRuns.size(); run < runs.size(); ++run)
    EXPECT_EQ(runs[run], plainRuns[run % 2 + plainRuns.size() - 2]) << "the client sees what it always saw";
  const ClassCacheGroup old = group();

  // A new jar: the test client with one entry more.
  const std::string newJar = workFolder / "new.jar";
  fixture::makeFolders(workFolder / "extra");
  fixture::writeFile(workFolder / "extra/added.txt", "added");
  ASSERT_EQ(std::system(("cp '" + std::string(MORV_E2E_CLIENT_JAR) + "' '" + newJar + "' && cd '" + workFolder /
                         "extra" + "' && zip -qX '" + newJar + "' added.txt")
                            .c_str()),
            0);
  publishJar(newJar);
  ASSERT_NE(group().name, old.name);
  play();
  ASSERT_TRUE(waitForRecord(Stage::Probed));
  play();
  EXPECT_FALSE(fixture::exists(old.record())) << "the old jar's cache went as a leftover";
  EXPECT_FALSE(fixture::exists(old.cache(ClassCacheKind::DynamicArchive)));
  ASSERT_TRUE(waitForRecord(Stage::Ready));
  auto renewed = play();
  EXPECT_TRUE(classesCameFromTheCache(renewed->pid(), ClassCacheKind::DynamicArchive));
}

// A cache written to after its check, or cut short, never reaches the VM:
// the start goes on without it, the file goes, and the start records
// anew. A cache that the VM refuses (the runtime changed under it) is
// removed and never offered again for that runtime and jar.
TEST_F(CacheWorld, ADamagedOrRefusedCacheNeverCostsAStart) {
  playUntilTheCacheIsUsed(ClassCacheKind::DynamicArchive);
  const std::string cache = group().cache(ClassCacheKind::DynamicArchive);
  const struct {
    const char* row;
    std::function<void()> damage;
  } damages[] = {
      {"bytes overwritten in the middle",
       [&] {
         const int fd = ::open(cache.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         const std::string garbage = fixture::randomBytes(4096, 7);
         ASSERT_EQ(::pwrite(fd, garbage.data(), garbage.size(), fixture::readFile(cache).size() / 2), 4096);
         ::close(fd);
       }},
      {"cut short", [&] { ASSERT_EQ(::truncate(cache.c_str(), fixture::readFile(cache).size() / 2), 0); }},
  };
  for (const auto& row : damages) {
    SCOPED_TRACE(row.row);
    const std::string before = fixture::readFile(group().record());
    ::chmod(cache.c_str(), 0644);
    row.damage();
    auto start = play();
    EXPECT_FALSE(classesCameFromTheCache(start->pid(), ClassCacheKind::DynamicArchive));
    EXPECT_NE(log().find(cache + " is gone or changed since its check; recording"), std::string::npos) << log();
    ASSERT_TRUE(waitForRecord(Stage::Ready, before));
    EXPECT_EQ(readClassCacheRecord(group())->cacheIdentity, fileIdentityText(cache)) << "made anew";
  }

  // Another base archive in the runtime: the cache no longer fits it.
  const std::string java = data + "/linux64/runtime/bin/java";
  Process dump({java, "-Xshare:dump", "-XX:SharedBaseAddress=0x900000000"});
  ASSERT_EQ(dump.wait(120s), 0) << dump.err();
  auto refused = play();
  EXPECT_NE(log().find("class cache: the Java VM did not use " + cache + "; removed"), std::string::npos) << log();
  EXPECT_FALSE(fixture::exists(cache));
  ASSERT_TRUE(readClassCacheRecord(group()));
  EXPECT_EQ(readClassCacheRecord(group())->stage, Stage::Failed);
  auto after = play();
  EXPECT_NE(log().find("class cache: given up for " + group().name), std::string::npos) << log();
  EXPECT_EQ(after->out(), refused->out());
}

// What a killed game or job leaves (a training record or a cache cut
// short, under a temporary name) is never given to a VM, and goes once it
// is old; the start records as if nothing were there.
TEST_F(CacheWorld, HalfWrittenFilesAreNeverUsedAndGoOnceOld) {
  play();
  ASSERT_TRUE(waitForRecord(Stage::Probed));
  const std::string recording = group().temporary("recording").name;
  const std::string building = group().temporary("building").name;
  fixture::writeFile(recording, fixture::randomBytes(100000, 3));
  fixture::writeFile(building, fixture::randomBytes(100000, 4));
  auto start = play();
  EXPECT_TRUE(fixture::exists(recording)) << "young: a job may still be writing it";
  ASSERT_TRUE(waitForRecord(Stage::Ready));
  age(recording);
  age(building);
  auto next = play();
  EXPECT_FALSE(fixture::exists(recording));
  EXPECT_FALSE(fixture::exists(building));
  EXPECT_TRUE(classesCameFromTheCache(next->pid(), ClassCacheKind::DynamicArchive));
}

// VM options with which the game's VM starts, but a recording VM would
// stop (in the game's own process that would end the launcher): the probe
// finds it after the first game, and no start ever gets the cache's options.
TEST_F(CacheWorld, OptionsThatStopARecordingVmAreFoundByTheProbe) {
  fixture::makeFolders(workFolder / "patch");
  vmOptions("--patch-module=java.base=" + workFolder / "patch");
  auto first = play();
  const auto failed = waitForRecord(Stage::Failed);
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->reason.find("exited with status 1"), std::string::npos) << failed->reason;
  EXPECT_TRUE(waitForLog("class cache: given up for " + group().name + " after ")) << log();
  auto second = play();
  EXPECT_NE(log().find("class cache: given up for " + group().name + ": its options stop the VM"), std::string::npos)
      << log();
  EXPECT_EQ(second->out(), first->out());
  EXPECT_EQ(cacheFiles(), std::vector<std::string>{group().name + ".state"});
}

// The ahead-of-time cache of Java 24 and later, from a runtime made of the
// newest such JDK on the machine.
TEST_F(CacheWorld, AnAheadOfTimeCacheIsMadeThenUsed) {
  if (std::string(MORV_AOT_RUNTIME_ZIP).empty())
    GTEST_SKIP() << "no JDK 24 or later below /usr/lib/jvm (or MORV_AOT_JDK) to make the runtime of";
  publishRuntime(MORV_AOT_RUNTIME_ZIP);
  manifest["meta"]["class-cache"] = false;
  play();
  auto plain = play();
  manifest["meta"]["class-cache"] = true;
  playUntilTheCacheIsUsed(ClassCacheKind::AotCache, plain.get());
  EXPECT_TRUE(fixture::exists(group().cache(ClassCacheKind::AotCache)));

  // Damaged after its check: not used, made anew.
  const std::string cache = group().cache(ClassCacheKind::AotCache);
  ::chmod(cache.c_str(), 0644);
  const int fd = ::open(cache.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string garbage = fixture::randomBytes(4096, 9);
  ASSERT_EQ(::pwrite(fd, garbage.data(), garbage.size(), fixture::readFile(cache).size() / 3), 4096);
  ::close(fd);
  const std::string before = fixture::readFile(group().record());
  auto start = play();
  EXPECT_FALSE(classesCameFromTheCache(start->pid(), ClassCacheKind::AotCache));
  ASSERT_TRUE(waitForRecord(Stage::Ready, before));
  auto again = play();
  EXPECT_TRUE(classesCameFromTheCache(again->pid(), ClassCacheKind::AotCache));
}

}  // namespace
