// The real launcher binary, started as a player starts it, against a
// loopback update server, on the test display.
#include "ClientProvision.h"
#include "Crc.h"
#include "Deployment.h"
#include "EndToEnd.h"
#include "FixtureServer.h"
#include "Nginx.h"
#include "Process.h"
#include "ResumeRecord.h"
#include "ScopedEnvironment.h"
#include "TempDir.h"
#include "XDisplay.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

namespace {

using e2e::hint;
using e2e::kProgressTitle;
using e2e::waitForMessageBox;
using fixture::FixtureServer;
using fixture::Process;
using fixture::Response;
using fixture::TempDir;
namespace x11 = fixture::x11;
using namespace std::chrono_literals;
using nlohmann::json;

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x11::displayAvailable()) GTEST_SKIP() << "needs an X display (script/test provides Xvfb)";
  }

  // Starts the launcher with its data folder under a fresh XDG_DATA_HOME.
  std::unique_ptr<Process> start(const std::string& manifestUrl, std::vector<std::string> arguments = {}) {
    return e2e::startLauncher(dataHome.path(), manifestUrl, workFolder.path(), std::move(arguments));
  }

  // Expects one message box with `message`, dismisses it, expects status 255.
  void expectFailureBox(Process& launcher, const std::string& message) {
    const auto box = waitForMessageBox(launcher);
    ASSERT_TRUE(box) << "no message box; stderr: " << launcher.err();
    EXPECT_NE(launcher.err().find(message + "\n"), std::string::npos) << launcher.err();
    e2e::dismissFailureBox(launcher, *box);
  }

  TempDir dataHome;
  TempDir workFolder;
  FixtureServer server;
};

// An update server with a real Java runtime and client jars that record
// what reached them (java/e2e-client), and the manifest that lists them.
class GameWorld : public Launcher {
 protected:
  void SetUp() override {
    Launcher::SetUp();
    if (IsSkipped()) return;
    data = dataHome / "Morv Radiza";
    record = workFolder / "record.txt";
    server.set("/files/runtime.zip", fileResponse(MORV_RUNTIME_ZIP));
    manifest = {
        {"meta", {{"mac-version", "1.0"}, {"launch-hash", "h4sh"}}},
        {"runtimes",
         {{{"name", "osx64"}, {"url", server.url("/files/mac.zip")}, {"crc32", "1"}},
          {{"name", "linux64"}, {"url", server.url("/files/runtime.zip")}, {"crc32", fileCRC(MORV_RUNTIME_ZIP)}}}},
        {"clients", json::array()},
        {"jvmArgs",
         {{{"name", "Default"}, {"args", "-Dmorv.test.record=" + record + " -Dmorv.test.exit=7"}}}},
    };
    addClient("Standard", MORV_E2E_CLIENT_JAR);
  }

  static Response fileResponse(const std::string& path) {
    Response response;
    response.file = path;
    return response;
  }

  // Lists a client whose jar the server serves from `jarPath`.
  void addClient(const std::string& name, const std::string& jarPath) {
    const std::string url = "/files/" + clientJarName(name);
    server.set(url, fileResponse(jarPath));
    manifest["clients"].push_back({{"name", name}, {"url", server.url(url)}, {"crc32", fileCRC(jarPath)}});
  }

  // Serves the manifest and starts the launcher with it.
  std::unique_ptr<Process> startWorld(std::vector<std::string> arguments = {}) {
    server.setBody("/manifest.php", manifest.dump());
    return start(server.url("/manifest.php"), std::move(arguments));
  }

  // The lines the client wrapper recorded, one per run of its main.
  std::vector<std::string> recorded() const { return e2e::recordedLines(record); }

  // What the last start wrote to launcher.log.
  std::string log() const { return fixture::readFile(data + "/launcher.log"); }

  // The failure's reason reaches standard error, right after the message,
  // and launcher.log.
  void expectReason(Process& launcher, const std::string& message, const std::string& reason) {
    EXPECT_NE(launcher.err().find(message + "\nreason: " + reason), std::string::npos) << launcher.err();
    EXPECT_NE(log().find("failure: " + message + "\n"), std::string::npos) << log();
    EXPECT_NE(log().find("reason: " + reason), std::string::npos) << log();
  }

  std::string data;    // the launcher's data folder
  std::string record;  // where the client wrapper writes
  json manifest;
};

TEST_F(Launcher, UnreachableServerEndsWithTheUpdateFailureBox) {
  std::string closedUrl;
  {
    FixtureServer gone;
    closedUrl = gone.url("/manifest.php");
  }
  auto launcher = start(closedUrl);
  ASSERT_TRUE(x11::waitForWindow(launcher->pid(), "SPLASH", 20s)) << "the splash shows first";
  const auto box = waitForMessageBox(*launcher);
  ASSERT_TRUE(box);
  for (const auto& window : x11::visibleWindows(launcher->pid()))
    EXPECT_NE(x11::windowTitle(window), kProgressTitle) << "the progress dialog never shows";
  EXPECT_EQ(launcher->err().substr(0, launcher->err().find("reason: ")),
            "Failed to get update information. " + hint() + "\n");
  EXPECT_NE(launcher->err().find("Couldn't connect to server while fetching " + closedUrl + "\n"),
            std::string::npos)
      << launcher->err();
  e2e::dismissFailureBox(*launcher, *box);
}

TEST_F(Launcher, ErrorStatusesEndWithTheUpdateFailureBox) {
  for (int status : {404, 500}) {
    SCOPED_TRACE(status);
    server.setBody("/manifest.php", R"({"meta": {"mac-version": "1.0"}})", status);
    auto launcher = start(server.url("/manifest.php"));
    expectFailureBox(*launcher, "Failed to get update information. " + hint());
  }
}

TEST_F(Launcher, OutdatedLauncherSaysWhereToGetANewOne) {
  server.setBody("/manifest.php", R"({"meta": [{"mac-version": "1.1", "launch-hash": "x"}]})");
  auto launcher = start(server.url("/manifest.php"));
  ASSERT_TRUE(x11::waitForWindow(launcher->pid(), "DIALOG", 30s, kProgressTitle)) << launcher->err();
  expectFailureBox(*launcher,
                   std::string("This launcher is outdated. Please download and install a new version from ") +
                       WEBSITE_HOST);
  EXPECT_EQ(launcher->err().find("Check your internet"), std::string::npos) << "no hint for this one";
}

TEST_F(Launcher, ManifestOfTheWrongFormEndsWithoutABoxAndNamesTheError) {
  const struct {
    const char* body;
    const char* error;
  } cases[] = {
      {"<html>not json</html>", "[json.exception.parse_error.101]"},
      {R"({"meta": {"mac-version": 1.0}})", "[json.exception.type_error.302] type must be string, but is number"},
      {R"({"runtimes": []})", "[json.exception.type_error.302] type must be string, but is null"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.body);
    server.setBody("/manifest.php", row.body);
    auto launcher = start(server.url("/manifest.php"));
    // Nobody presses a key: a message box would keep the process alive.
    EXPECT_EQ(launcher->wait(30s), 255) << launcher->err();
    EXPECT_NE(launcher->err().find(row.error), std::string::npos) << launcher->err();
  }
}

TEST_F(GameWorld, FirstStartInstallsAndLaunchesThenLaterStartsFetchNothing) {
  auto first = startWorld();
  ASSERT_EQ(first->wait(120s), 7) << "the client ends the process with its own status\n" << first->err();
  EXPECT_EQ(fixture::readFile(data + "/linux64/runtime/hash"), fileCRC(MORV_RUNTIME_ZIP));
  struct stat java {};
  ASSERT_EQ(stat((data + "/linux64/runtime/bin/java").c_str(), &java), 0);
  EXPECT_TRUE(java.st_mode & S_IXUSR) << "unpacked programs stay executable";
  EXPECT_FALSE(fixture::exists(data + "/runtime.zip")) << "the archive goes after a good install";
  EXPECT_EQ(fixture::readFile(data + "/client_standard.jar"), fixture::readFile(MORV_E2E_CLIENT_JAR));

  const auto runs = recorded();
  ASSERT_EQ(runs.size(), 2u) << first->out() << first->err();
  EXPECT_EQ(runs[0].rfind("phase=launcher args=[hash=h4sh, -launcher] ", 0), 0u) << runs[0];
  EXPECT_EQ(runs[1].rfind("phase=game args=[hash=h4sh] ", 0), 0u) << runs[1];
  EXPECT_NE(runs[0].find(" workdir=" + data + " "), std::string::npos) << runs[0];
  EXPECT_NE(runs[0].find(" classpath=" + data + "/client_standard.jar "), std::string::npos) << runs[0];
  EXPECT_NE(runs[0].find(" headless=false "), std::string::npos) << runs[0];
  EXPECT_NE(runs[0].find(" mainthread=false"), std::string::npos) << "the launcher phase has a thread: " << runs[0];
  EXPECT_NE(runs[1].find(" mainthread=true"), std::string::npos) << "the game phase runs on the GUI thread: " << runs[1];
  EXPECT_NE(first->out().find("Number of options: 6\n"), std::string::npos) << first->out();

  // A warm start: its VM is made while the windows are shown, and the
  // client cannot tell.
  auto second = startWorld();
  ASSERT_EQ(second->wait(60s), 7) << second->err();
  EXPECT_EQ(server.requestCount("/manifest.php"), 2);
  EXPECT_EQ(server.requestCount("/files/runtime.zip"), 1) << "a current runtime is not fetched again";
  EXPECT_EQ(server.requestCount("/files/client_standard.jar"), 1) << "a current client is not fetched again";
  const auto warmRuns = recorded();
  ASSERT_EQ(warmRuns.size(), 4u);
  EXPECT_EQ(warmRuns[2], runs[0]);
  EXPECT_EQ(warmRuns[3], runs[1]);
  EXPECT_NE(second->out().find("Number of options: 6\n"), std::string::npos) << second->out();
}

TEST_F(GameWorld, ClientVmOptionsReachTheVm) {
  manifest["jvmArgs"].push_back(
      {{"name", "Standard"}, {"args", "-Dmorv.test.record=" + record + " -Dmorv.test.exit=3 -Dmorv.test.extra=x"}});
  auto launcher = startWorld();
  ASSERT_EQ(launcher->wait(120s), 3) << launcher->err();
  const auto runs = recorded();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(runs[0].find(" extra=x "), std::string::npos) << runs[0];
  EXPECT_NE(launcher->out().find("Number of options: 7\n"), std::string::npos) << launcher->out();
}

TEST_F(GameWorld, RuntimeChecksumMismatchKeepsTheArchiveAndRecordsNothing) {
  manifest["runtimes"][1]["crc32"] = "deadbeef";
  auto launcher = startWorld();
  expectFailureBox(*launcher, "Failed to update Java runtime. " + hint());
  expectReason(*launcher, "Failed to update Java runtime. " + hint(),
               "CRC-32 of " + data + "/runtime.zip is " + fileCRC(MORV_RUNTIME_ZIP) + ", the manifest says deadbeef");
  EXPECT_TRUE(fixture::exists(data + "/runtime.zip"));
  EXPECT_FALSE(fixture::exists(data + "/linux64")) << "nothing is unpacked";
  EXPECT_TRUE(recorded().empty());
}

TEST_F(GameWorld, MissingRuntimeEntryOrClientEndsWithItsMessage) {
  {
    SCOPED_TRACE("no runtime for this platform");
    json world = manifest;
    manifest["runtimes"].erase(1);
    auto launcher = startWorld();
    expectFailureBox(*launcher, "Failed to get Java runtime information. " + hint());
    manifest = world;
  }
  {
    SCOPED_TRACE("no client");
    manifest["clients"] = json::array();
    auto launcher = startWorld();
    expectFailureBox(*launcher, "Failed to find the client version.");
    EXPECT_EQ(launcher->err().find("Check your internet"), std::string::npos);
  }
}

TEST_F(GameWorld, ChooserPicksTheClientToDownload) {
  addClient("Low Memory", MORV_E2E_CLIENT_JAR);
  auto launcher = startWorld({"-c"});
  const auto progress = x11::waitForWindow(launcher->pid(), "DIALOG", 60s, kProgressTitle);
  ASSERT_TRUE(progress);
  // The chooser bears the same title as the progress dialog: it is the other one.
  std::optional<std::string> chooser;
  for (int i = 0; i < 600 && !chooser && launcher->running(); ++i) {
    for (const auto& window : x11::visibleWindows(launcher->pid()))
      if (window != *progress && x11::windowTitle(window) == kProgressTitle) chooser = window;
    if (!chooser) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(chooser) << launcher->err();
  x11::pressKeys(*chooser, {"Down", "Return"});
  ASSERT_EQ(launcher->wait(120s), 7) << launcher->err();
  EXPECT_TRUE(fixture::exists(data + "/client_low_memory.jar"));
  EXPECT_FALSE(fixture::exists(data + "/client_standard.jar"));
  EXPECT_EQ(server.requestCount("/files/client_standard.jar"), 0);
  const auto runs = recorded();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(runs[0].find("client_low_memory.jar"), std::string::npos) << runs[0];
}

TEST_F(GameWorld, CleanUpRemovesJarsNoClientUses) {
  fixture::makeFolders(data);
  for (const char* file : {"mod.jar", "client_old.jar", "client_standard.JAR", "notes.txt"})
    fixture::writeFile(data + "/" + file, "x");
  auto launcher = startWorld();
  ASSERT_EQ(launcher->wait(120s), 7) << launcher->err();
  EXPECT_FALSE(fixture::exists(data + "/mod.jar"));
  EXPECT_FALSE(fixture::exists(data + "/client_old.jar"));
  EXPECT_TRUE(fixture::exists(data + "/client_standard.JAR"));
  EXPECT_TRUE(fixture::exists(data + "/notes.txt"));
  EXPECT_TRUE(fixture::exists(data + "/client_standard.jar"));
}

TEST_F(GameWorld, ClientWhoseJarNameLeavesTheDataFolderIsRefused) {
  manifest["clients"][0]["name"] = "../../escape";
  auto launcher = startWorld();
  expectFailureBox(*launcher, "Failed to update the client. " + hint());
  EXPECT_EQ(server.requestCount("/files/client_standard.jar"), 0);
  EXPECT_FALSE(fixture::exists(dataHome / "escape.jar"));
}

TEST_F(GameWorld, RuntimeWithoutAJvmEndsWithABox) {
  // A well-formed archive whose runtime folder holds no JVM library.
  const std::string emptyRuntime = workFolder / "empty-runtime.zip";
  fixture::makeFolders(workFolder / "pack/runtime");
  fixture::writeFile(workFolder / "pack/runtime/release", "JAVA_VERSION=none\n");
  ASSERT_EQ(std::system(("cd '" + workFolder / "pack" + "' && zip -qr '" + emptyRuntime + "' runtime").c_str()), 0);
  server.set("/files/runtime.zip", fileResponse(emptyRuntime));
  manifest["runtimes"][1]["crc32"] = fileCRC(emptyRuntime);
  for (const char* start : {"installing start", "warm start"}) {
    SCOPED_TRACE(start);
    auto launcher = startWorld();
    expectFailureBox(*launcher, "The game could not be started. " + hint());
    EXPECT_NE(launcher->out().find("Failed to find jvm installation.\n"), std::string::npos) << launcher->out();
  }
  EXPECT_EQ(server.requestCount("/files/runtime.zip"), 1) << "the second start finds the runtime current";
}

// A runtime whose JVM library the system cannot load: the loader's reason
// reaches the box's "reason:" line and launcher.log, beside the lines the
// launch library prints as it always has.
TEST_F(GameWorld, RuntimeWhoseJvmDoesNotLoadSaysWhy) {
  const std::string brokenRuntime = workFolder / "broken-runtime.zip";
  fixture::makeFolders(workFolder / "pack/runtime/lib/server");
  fixture::writeFile(workFolder / "pack/runtime/release", "JAVA_VERSION=\"17\"\n");
  fixture::writeFile(workFolder / "pack/runtime/lib/server/libjvm.so", "not a shared library");
  ASSERT_EQ(std::system(("cd '" + workFolder / "pack" + "' && zip -qr '" + brokenRuntime + "' runtime").c_str()), 0);
  server.set("/files/runtime.zip", fileResponse(brokenRuntime));
  manifest["runtimes"][1]["crc32"] = fileCRC(brokenRuntime);
  auto launcher = startWorld();
  expectFailureBox(*launcher, "The game could not be started. " + hint());
  const std::string library = data + "/linux64/runtime/lib/server/libjvm.so";
  EXPECT_NE(launcher->err().find("Failed to load jvm.dll\n"), std::string::npos) << launcher->err();
  const std::string reason = "reason: no loadable Java runtime library below " + data + "/linux64/runtime: " + library;
  EXPECT_NE(launcher->err().find(reason), std::string::npos) << launcher->err();
  EXPECT_NE(fixture::readFile(data + "/launcher.log").find(reason), std::string::npos);
}

namespace {

std::uintmax_t sizeOf(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<std::uintmax_t>(info.st_size) : 0;
}

// Waits until `condition` holds; false after `timeout`.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

}  // namespace

TEST_F(GameWorld, CancelAsksFirstThenNoGoesOnAndYesStops) {
  Response slow = fileResponse(MORV_RUNTIME_ZIP);
  slow.bytesPerSecond = 3000000;
  server.set("/files/runtime.zip", slow);
  auto launcher = startWorld();
  const auto progress = x11::waitForWindow(launcher->pid(), "DIALOG", 30s, kProgressTitle);
  ASSERT_TRUE(progress);
  const std::string archive = data + "/runtime.zip";
  ASSERT_TRUE(waitUntil([&] { return sizeOf(archive) > 0; }, 30s));

  x11::pressKeys(*progress, {"Escape"});
  auto confirm = x11::waitForWindow(launcher->pid(), "DIALOG", 20s, "Confirm");
  ASSERT_TRUE(confirm) << "Cancel asks first";
  x11::pressKeys(*confirm, {"alt+n"});
  const auto afterNo = sizeOf(archive);
  EXPECT_TRUE(waitUntil([&] { return sizeOf(archive) > afterNo + 1000000; }, 20s)) << "No: the download goes on";

  x11::pressKeys(*progress, {"Escape"});
  confirm = x11::waitForWindow(launcher->pid(), "DIALOG", 20s, "Confirm");
  ASSERT_TRUE(confirm) << "Cancel works again after No";
  x11::pressKeys(*confirm, {"Return"});  // Yes is the default answer
  expectFailureBox(*launcher, "Failed to update Java runtime. " + hint());
  EXPECT_GT(sizeOf(archive), 0u);
  EXPECT_LT(sizeOf(archive), sizeOf(MORV_RUNTIME_ZIP)) << "the partial archive stays";
  EXPECT_TRUE(recorded().empty());
}

TEST_F(GameWorld, ChooserLeftWithEscapeTakesTheFirstClient) {
  addClient("Low Memory", MORV_E2E_CLIENT_JAR);
  auto launcher = startWorld({"-client", "Low Memory", "-C"});
  const auto progress = x11::waitForWindow(launcher->pid(), "DIALOG", 60s, kProgressTitle);
  ASSERT_TRUE(progress);
  std::optional<std::string> chooser;
  ASSERT_TRUE(waitUntil(
      [&] {
        for (const auto& window : x11::visibleWindows(launcher->pid()))
          if (window != *progress && x11::windowTitle(window) == kProgressTitle) chooser = window;
        return chooser.has_value() || !launcher->running();
      },
      60s));
  ASSERT_TRUE(chooser) << launcher->err();
  x11::pressKeys(*chooser, {"Escape"});
  ASSERT_EQ(launcher->wait(120s), 7) << launcher->err();
  EXPECT_TRUE(fixture::exists(data + "/client_standard.jar")) << "the first client, although -client named another";
  EXPECT_FALSE(fixture::exists(data + "/client_low_memory.jar"));
}

TEST_F(GameWorld, DamagedRuntimeArchiveIsLoggedAndReported) {
  // The archive is cut short after the manifest's CRC was taken of it: it
  // downloads and checks fine, and cannot be unpacked.
  const std::string damaged = workFolder / "damaged.zip";
  const std::string bytes = fixture::readFile(MORV_RUNTIME_ZIP);
  fixture::writeFile(damaged, bytes.substr(0, bytes.size() / 2));
  server.set("/files/runtime.zip", fileResponse(damaged));
  manifest["runtimes"][1]["crc32"] = fileCRC(damaged);
  auto launcher = startWorld();

  // Two boxes: the toolkit's log with the unpacking error, and the failure.
  std::vector<std::string> seen;
  std::string windows;
  EXPECT_TRUE(waitUntil(
      [&] {
        windows.clear();
        seen = x11::visibleDialogs(launcher->pid(), kProgressTitle);
        for (const auto& window : seen) windows += "[" + x11::windowTitle(window) + "] ";
        return seen.size() == 2;
      },
      60s))
      << windows << launcher->err();
  EXPECT_NE(launcher->err().find("Failed to update Java runtime. " + hint() + "\n"), std::string::npos);
  e2e::dismissBoxesUntilEnd(*launcher);
  EXPECT_EQ(launcher->wait(20s), 255);
  EXPECT_FALSE(fixture::exists(data + "/linux64/runtime/hash"));
  expectReason(*launcher, "Failed to update Java runtime. " + hint(), "Can not read zip file '" + data + "/runtime.zip'");
}

TEST_F(GameWorld, ServerAndDiskFailuresNameTheirReason) {
  {
    SCOPED_TRACE("the server answers 404 for the client");
    server.setBody("/files/client_standard.jar", "gone", 404);
    auto launcher = startWorld();
    expectFailureBox(*launcher, "Failed to update the client. " + hint());
    expectReason(*launcher, "Failed to update the client. " + hint(),
                 "the server answered 404 for " + server.url("/files/client_standard.jar") + "\n");
    EXPECT_NE(log().find("GET " + server.url("/files/client_standard.jar") + ": 404"), std::string::npos) << log();
    EXPECT_NE(log().find("step update the runtime: done"), std::string::npos) << log();
    EXPECT_FALSE(fixture::exists(data + "/client_standard.jar.part"));
  }
  {
    SCOPED_TRACE("the archive's place in the data folder cannot be written");
    fixture::makeFolders(data + "/runtime.zip/blocked");
    fixture::writeFile(data + "/linux64/runtime/hash", "other");
    auto launcher = startWorld();
    expectFailureBox(*launcher, "Failed to update Java runtime. " + hint());
    expectReason(*launcher, "Failed to update Java runtime. " + hint(),
                 "Is a directory while opening " + data + "/runtime.zip\n");
    EXPECT_NE(fixture::readFile(data + "/launcher.log.1").find("reason: the server answered 404"), std::string::npos)
        << "the start before is kept";
  }
}

namespace {

// A small tmpfs mounted on a folder for one test (needs root).
class SmallDisk {
 public:
  SmallDisk(const std::string& folder, const std::string& size) : folder_(folder) {
    fixture::makeFolders(folder);
    mounted_ = std::system(("mount -t tmpfs -o size=" + size + " morv-test '" + folder + "' 2>/dev/null").c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) std::system(("umount '" + folder_ + "'").c_str());
  }
  bool mounted() const { return mounted_; }
  void resize(const std::string& size) {
    std::system(("mount -o remount,size=" + size + " '" + folder_ + "'").c_str());
  }

 private:
  std::string folder_;
  bool mounted_ = false;
};

}  // namespace

// A full disk ends with its box and no hash file, during the download and
// during the unpacking alike, and the install recovers once there is room.
TEST_F(GameWorld, FullDiskEndsWithItsReasonAndRecoversWithRoom) {
  const struct {
    const char* row;
    const char* size;   // the disk's size
    const char* where;  // what the reason names
    bool logBox;        // the unpacking's error also shows in the toolkit's log window
  } cases[] = {
      {"full during the download", "8m", "while writing ", false},
      {"full during the unpacking", "48m", "Can not write file '", true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.row);
    SmallDisk disk(data, row.size);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
    auto launcher = startWorld();
    if (row.logBox) {
      ASSERT_TRUE(waitForMessageBox(*launcher)) << launcher->err();
      e2e::dismissBoxesUntilEnd(*launcher);
      EXPECT_EQ(launcher->wait(20s), 255);
    } else {
      expectFailureBox(*launcher, "Failed to update Java runtime. " + hint());
    }
    EXPECT_NE(launcher->err().find("Failed to update Java runtime. " + hint() + "\nreason: "), std::string::npos)
        << launcher->err();
    EXPECT_NE(launcher->err().find("No space left on device"), std::string::npos) << launcher->err();
    EXPECT_NE(launcher->err().find(row.where), std::string::npos) << launcher->err();
    EXPECT_FALSE(fixture::exists(data + "/linux64/runtime/hash"));
    EXPECT_TRUE(recorded().empty());

    disk.resize("400m");
    auto again = startWorld();
    ASSERT_EQ(again->wait(120s), 7) << again->err();
    EXPECT_EQ(fixture::readFile(data + "/linux64/runtime/hash"), fileCRC(MORV_RUNTIME_ZIP));
    EXPECT_FALSE(fixture::exists(data + "/runtime.zip"));
    fixture::writeFile(record, "");
  }
}

}  // namespace

namespace {

// The runtime folder's files (the hash file aside) equal the published
// archive's, compared with what unzip makes of it.
void expectRuntimeAsPublished(const std::string& data, const std::string& archive, const std::string& scratch) {
  const std::string reference = scratch + "/reference";
  ASSERT_EQ(std::system(("rm -rf '" + reference + "' && mkdir -p '" + reference + "' && unzip -qo '" + archive +
                         "' -d '" + reference + "'")
                            .c_str()),
            0);
  EXPECT_EQ(std::system(("diff -r --no-dereference -x hash '" + reference + "/runtime' '" + data +
                         "/linux64/runtime' >&2")
                            .c_str()),
            0);
}

}  // namespace

// Two launchers started together on an empty data folder take turns: both
// reach the game, and the runtime and the client are fetched once.
TEST_F(GameWorld, TwoStartsAtOnceBothReachTheGame) {
  Response slow = fileResponse(MORV_RUNTIME_ZIP);
  slow.bytesPerSecond = 40000000;
  server.set("/files/runtime.zip", slow);
  auto first = startWorld();
  auto second = startWorld();
  EXPECT_EQ(first->wait(120s), 7) << first->err();
  EXPECT_EQ(second->wait(120s), 7) << second->err();
  EXPECT_EQ(server.requestCount("/files/runtime.zip"), 1);
  EXPECT_EQ(server.requestCount("/files/client_standard.jar"), 1);
  EXPECT_EQ(recorded().size(), 4u);
  auto later = startWorld();
  EXPECT_EQ(later->wait(60s), 7) << later->err();
  EXPECT_EQ(server.requestCount("/files/runtime.zip"), 1) << "a later start downloads nothing";
}

// A start killed at any point of an install or an update leaves a data
// folder from which the next start reaches the game with the published
// runtime; the moment to kill is seen from outside, on the disk. The last
// moment, between the hash file's write and the archive's removal, lasts
// microseconds, too short to catch: that folder is made as the kill would
// leave it.
TEST_F(GameWorld, AKilledUpdateNeverBricksTheInstall) {
  // A second runtime: the first plus one file, so its CRC differs.
  const std::string runtimeB = workFolder / "runtime-b.zip";
  fixture::makeFolders(workFolder / "b/runtime");
  fixture::writeFile(workFolder / "b/runtime/release-b", "B\n");
  ASSERT_EQ(std::system(("cp '" + std::string(MORV_RUNTIME_ZIP) + "' '" + runtimeB + "' && cd '" + workFolder / "b" +
                         "' && zip -qr '" + runtimeB + "' runtime/release-b")
                            .c_str()),
            0);
  const std::string runtimeA = MORV_RUNTIME_ZIP;
  auto publish = [&](const std::string& archive) {
    Response response = fileResponse(archive);
    response.bytesPerSecond = 20000000;
    server.set("/files/runtime.zip", response);
    manifest["runtimes"][1]["crc32"] = fileCRC(archive);
  };
  const std::string archive = data + "/runtime.zip";
  const std::string hash = data + "/linux64/runtime/hash";
  const struct {
    const char* row;
    std::function<bool()> moment;  // true when the kill is due
  } points[] = {
      {"during the download", [&] { return sizeOf(archive) > 2000000; }},
      {"mid-unpack", [&] { return fixture::exists(data + "/linux64/runtime/lib") && !fixture::exists(hash); }},
  };
  for (const bool update : {false, true}) {
    for (const auto& point : points) {
      SCOPED_TRACE(std::string(update ? "update, " : "first install, ") + point.row);
      std::filesystem::remove_all(data);
      if (update) {
        publish(runtimeA);
        auto install = startWorld();
        ASSERT_EQ(install->wait(120s), 7) << install->err();
      }
      publish(update ? runtimeB : runtimeA);
      auto killed = startWorld();
      const bool due = waitUntil([&] { return point.moment() || !killed->running(); }, 60s);
      killed->kill();
      killed->wait(10s);
      ASSERT_TRUE(due);
      // The rollback: the next start finds the first runtime published again.
      if (update) publish(runtimeA);
      auto next = startWorld();
      ASSERT_EQ(next->wait(120s), 7) << next->err();
      EXPECT_EQ(fixture::readFile(hash), fileCRC(runtimeA));
      expectRuntimeAsPublished(data, runtimeA, workFolder.path());
      EXPECT_FALSE(fixture::exists(archive)) << "the archive of the killed start is gone";
    }
  }
  {
    SCOPED_TRACE("between the hash and the clean-up");
    std::filesystem::remove_all(data);
    publish(runtimeA);
    auto install = startWorld();
    ASSERT_EQ(install->wait(120s), 7) << install->err();
    fixture::writeFile(archive, fixture::readFile(runtimeA));  // what the killed start had not removed yet
    const auto fetched = server.requestCount("/files/runtime.zip");
    auto next = startWorld();
    ASSERT_EQ(next->wait(120s), 7) << next->err();
    EXPECT_EQ(fixture::readFile(hash), fileCRC(runtimeA));
    expectRuntimeAsPublished(data, runtimeA, workFolder.path());
    EXPECT_FALSE(fixture::exists(archive)) << "the archive of the killed start is gone";
    EXPECT_EQ(server.requestCount("/files/runtime.zip"), fetched) << "the runtime is current: nothing is fetched again";
  }
}

// The real launcher with the fault sweep's shim preloaded (FaultShim.cpp),
// at a few of the calls that the sweep fails one by one on the start-up
// steps without a display (FaultSweepTest.cpp): a failed call ends with the
// step's box and its reason, a short write or EINTR is survived, a crash
// leaves nothing the next start trips over; the next start without faults
// plays, with the published runtime and jar.
TEST_F(GameWorld, FailedFileCallsEndWithTheirBoxOrAreSurvivedAndTheNextStartPlays) {
  const struct {
    const char* row;
    const char* mode;  // MORV_FAULT_MODE
    const char* call;  // the first call of this name
    const char* path;  // whose path has this text
    int status;        // 7: the game ran; 255: the box; 128 + 9: killed
    std::string reason;
  } rows[] = {
      {"the runtime download meets a full disk", "error", "write", "runtime.zip", 255,
       "No space left on device while writing " + data + "/runtime.zip"},
      {"the unpacking cannot open a folder", "error", "open", "linux64/runtime/lib", 255, "Input/output error"},
      {"the client jar is written half at a time", "short", "write", "client_standard.jar.part", 7, ""},
      {"the client jar's sync is interrupted", "eintr", "fsync", "client_standard.jar.part", 7, ""},
      {"killed at the client jar's rename", "crash", "rename", "client_standard.jar", 128 + 9, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    std::filesystem::remove_all(data);
    server.setBody("/manifest.php", manifest.dump());
    const std::string trace = workFolder / "fault-trace";
    std::filesystem::remove(trace);
    std::vector<std::string> shim = fixture::preloading(MORV_FAULT_SHIM);
    shim.insert(shim.end(), {"MORV_FAULT_ROOT=" + data, std::string("MORV_FAULT_MODE=") + row.mode,
                             std::string("MORV_FAULT_CALL=") + row.call, std::string("MORV_FAULT_PATH=") + row.path,
                             "MORV_FAULT_TRACE=" + trace});
    auto faulted = e2e::startLauncher(dataHome.path(), server.url("/manifest.php"), workFolder.path(), {}, shim);
    if (row.status == 255) {
      const auto box = waitForMessageBox(*faulted, 60s);
      ASSERT_TRUE(box) << faulted->err();
      e2e::dismissBoxesUntilEnd(*faulted);
      EXPECT_NE(faulted->err().find("\nreason: "), std::string::npos) << faulted->err();
      EXPECT_NE(faulted->err().find(row.reason), std::string::npos) << faulted->err();
    }
    EXPECT_EQ(faulted->wait(120s), row.status) << faulted->err();
    EXPECT_EQ(fixture::readFile(trace).rfind("faulted 1 ", 0), 0u) << "the call was failed";

    auto next = startWorld();
    ASSERT_EQ(next->wait(120s), 7) << next->err();
    EXPECT_EQ(fixture::readFile(data + "/linux64/runtime/hash"), fileCRC(MORV_RUNTIME_ZIP));
    expectRuntimeAsPublished(data, MORV_RUNTIME_ZIP, workFolder.path());
    EXPECT_EQ(fixture::readFile(data + "/client_standard.jar"), fixture::readFile(MORV_E2E_CLIENT_JAR));
  }
}

// A damaged data folder ends with the step's own box, or is repaired on the
// way; never an unhandled exception or a crash.
TEST_F(GameWorld, DamagedDataFoldersEndWithABoxOrAreRepaired) {
  const struct {
    const char* row;
    std::function<void()> damage;
    const char* message;  // empty: the start repairs it and reaches the game
  } cases[] = {
      {"the hash file is an empty folder",
       [&] { fixture::makeFolders(data + "/linux64/runtime/hash"); }, ""},
      {"the hash file is a folder with something in it",
       [&] { fixture::makeFolders(data + "/linux64/runtime/hash/x"); }, "Failed to update Java runtime. "},
      {"the client jar is a folder",
       [&] { fixture::makeFolders(data + "/client_standard.jar/x"); }, "Failed to update the client. "},
      {"the data folder is a file",
       [&] {
         fixture::makeFolders(dataHome.path());
         fixture::writeFile(data, "not a folder");
       },
       "Failed to update Java runtime. "},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.row);
    std::filesystem::remove_all(data);
    row.damage();
    auto launcher = startWorld();
    if (std::string(row.message).empty()) {
      EXPECT_EQ(launcher->wait(120s), 7) << launcher->err();
    } else {
      expectFailureBox(*launcher, row.message + hint());
      EXPECT_NE(launcher->err().find("\nreason: "), std::string::npos) << launcher->err();
      EXPECT_EQ(launcher->err().find("Unhandled"), std::string::npos) << launcher->err();
    }
  }
}

// A server that trickles the manifest a byte at a time cannot hold the
// splash forever: the fetch ends after 60 s with its box.
TEST_F(Launcher, TricklingManifestEndsWithTheUpdateFailureBox) {
  Response trickle;
  trickle.body = std::string(3000, ' ') + "{}";
  trickle.bytesPerSecond = 20;  // a byte every 50 ms: never silent, never done within a minute
  server.set("/manifest.php", trickle);
  auto launcher = start(server.url("/manifest.php"));
  const auto box = waitForMessageBox(*launcher, 90s);
  ASSERT_TRUE(box) << launcher->err();
  EXPECT_NE(launcher->err().find("Failed to get update information. " + hint() +
                                 "\nreason: no complete answer within 60 s while fetching "),
            std::string::npos)
      << launcher->err();
  e2e::dismissFailureBox(*launcher, *box);
}

// A game phase that returns or throws with no game thread left ends the
// process as `java` would, instead of leaving it running with no window.
// Holding Control while the launcher starts asks for the chooser, even when
// everything is current (a warm start): whichever client is picked, the
// same or another, the game starts with it. On an X display of its own, so
// that the held key reaches no other test's launcher.
TEST_F(GameWorld, ControlHeldAtAWarmStartShowsTheChooserAndAnyPickLaunches) {
  addClient("Low Memory", MORV_E2E_CLIENT_JAR);
  // -noreset: the held key outlives xdotool, the display's only client then.
  Process xvfb({"Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"});
  std::string number;
  for (int i = 0; i < 200 && xvfb.running(); ++i) {
    number = xvfb.out();
    if (!number.empty() && number.back() == '\n') break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(number.empty() || number.back() != '\n') << "no private X display: " << xvfb.err();
  number.pop_back();
  ScopedEnvironment display{"DISPLAY", ":" + number};
  auto xdotool = [](const std::string& action) {
    return Process({"xdotool", action, "ctrl"}).wait(20s);
  };

  auto install = startWorld();
  ASSERT_EQ(install->wait(120s), 7) << install->err();
  const struct {
    const char* row;
    std::vector<std::string> keys;
    const char* jar;
  } cases[] = {
      {"the client a warm start would take", {"Return"}, "/client_standard.jar"},
      {"another client", {"Down", "Return"}, "/client_low_memory.jar"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.row);
    ASSERT_EQ(xdotool("keydown"), 0);
    auto launcher = startWorld();
    const auto progress = x11::waitForWindow(launcher->pid(), "DIALOG", 60s, kProgressTitle);
    std::optional<std::string> chooser;
    for (int i = 0; progress && i < 600 && !chooser && launcher->running(); ++i) {
      for (const auto& window : x11::visibleWindows(launcher->pid()))
        if (window != *progress && x11::windowTitle(window) == kProgressTitle) chooser = window;
      if (!chooser) std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(xdotool("keyup"), 0);
    ASSERT_TRUE(chooser) << launcher->err();
    x11::pressKeys(*chooser, row.keys);
    ASSERT_EQ(launcher->wait(120s), 7) << launcher->err();
    EXPECT_TRUE(fixture::exists(data + row.jar));
    EXPECT_EQ(log().find("warm start: the Java VM was made"), std::string::npos) << log();
    EXPECT_NE(log().find("the game phase runs"), std::string::npos) << log();
  }
}

TEST_F(GameWorld, AGameThatEndsEndsTheProcess) {
  const struct {
    const char* row;
    const char* option;
    int status;
  } cases[] = {
      {"main returns", "", 0},
      {"main throws", " -Dmorv.test.throw=1", 1},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.row);
    manifest["jvmArgs"][0]["args"] = "-Dmorv.test.record=" + record + row.option;
    auto launcher = startWorld();
    EXPECT_EQ(launcher->wait(120s), row.status) << launcher->err();
  }
}

// Passing failures are tried again and the start reaches the game with no
// box; a 404 fails at once.
TEST_F(GameWorld, RetriesEndInTheGameAndA404FailsAtOnce) {
  std::atomic<int> runtimeAsked{0}, clientAsked{0};
  server.setRequestObserver([&](const fixture::Request& request) {
    if (request.target == "/files/runtime.zip") {
      Response response = fileResponse(MORV_RUNTIME_ZIP);
      if (++runtimeAsked <= 2) response.status = 503;
      server.set("/files/runtime.zip", response);
    } else if (request.target == "/files/client_standard.jar") {
      Response response = fileResponse(MORV_E2E_CLIENT_JAR);
      if (++clientAsked <= 2) response.closeAfter = 0;  // the connection reset before any byte
      server.set("/files/client_standard.jar", response);
    }
  });
  auto launcher = startWorld();
  EXPECT_EQ(launcher->wait(120s), 7) << launcher->err();
  EXPECT_EQ(runtimeAsked, 3);
  EXPECT_EQ(clientAsked, 3);
  EXPECT_NE(log().find("retrying " + server.url("/files/runtime.zip")), std::string::npos) << log();
  server.setRequestObserver({});

  server.setBody("/files/client_standard.jar", "gone", 404);
  manifest["clients"][0]["crc32"] = "1234";
  auto failing = startWorld();
  expectFailureBox(*failing, "Failed to update the client. " + hint());
  EXPECT_EQ(server.requestCount("/files/client_standard.jar"), 3 + 2)
      << "the patch's tail request and the download's one, neither tried again";
}

// Publishers serve releases from nginx: a client update fetches only the
// entries that changed, and a runtime download killed half-way is resumed
// by the next start.
class NginxWorld : public GameWorld {
 protected:
  void SetUp() override {
    GameWorld::SetUp();
    if (IsSkipped()) return;
    if (!fixture::Nginx::available()) GTEST_SKIP() << "needs nginx (script/bootstrap installs nginx-light)";
    release = workFolder / "release";
    fixture::makeFolders(release);
    ASSERT_EQ(std::system(("cp '" + std::string(MORV_RUNTIME_ZIP) + "' '" + release + "/runtime.zip'").c_str()), 0);
  }

  // Serves the release folder with nginx (paced when asked) and lists its
  // runtime and a client jar made of the test client plus `extra` entries.
  void publish(std::uint64_t bytesPerSecond, const std::vector<std::pair<std::string, std::string>>& extra) {
    const std::string jar = release + "/standard.jar";
    ASSERT_EQ(std::system(("cp '" + std::string(MORV_E2E_CLIENT_JAR) + "' '" + jar + "'").c_str()), 0);
    const std::string stage = workFolder / "stage";
    std::filesystem::remove_all(stage);
    fixture::makeFolders(stage);
    std::string names;
    for (const auto& [name, content] : extra) {
      fixture::writeFile(stage + "/" + name, content);
      names += " '" + name + "'";
    }
    if (!names.empty()) {
      ASSERT_EQ(std::system(("cd '" + stage + "' && zip -qX0 '" + jar + "'" + names).c_str()), 0);
    }
    if (!nginx) nginx = std::make_unique<fixture::Nginx>(release, bytesPerSecond, protocol);
    manifest["runtimes"][1]["url"] = nginx->url("/runtime.zip");
    manifest["clients"][0]["url"] = nginx->url("/standard.jar");
    manifest["clients"][0]["crc32"] = fileCRC(jar);
  }

  // Body bytes nginx sent for `uri`, and its answers' statuses.
  std::uint64_t bytesSent(const std::string& uri, std::string* statuses = nullptr) const {
    std::uint64_t total = 0;
    for (const std::string& line : nginx->accessLog()) {
      std::istringstream fields(line);
      std::string method, path, status;
      fields >> method >> path >> status;
      if (path != uri) continue;
      total += std::stoull(line.substr(line.rfind(' ') + 1));
      if (statuses) *statuses += status + " ";
    }
    return total;
  }

  std::string release;
  fixture::Nginx::Protocol protocol = fixture::Nginx::Protocol::Http;
  std::unique_ptr<fixture::Nginx> nginx;
};

// A site served over HTTPS as publishers serve it, whose certificate comes
// from a CA the system does not know: refused, until the launcher runs
// trusting that CA (testsupport/with-trusted-ca, as the benchmarks run it
// over HTTPS); then the manifest, the runtime and the client all come over
// it.
TEST_F(NginxWorld, AnHttpsSitePlaysOnlyWhenItsCertificateIsTrusted) {
  protocol = fixture::Nginx::Protocol::Https;
  publish(0, {});
  fixture::writeFile(release + "/manifest.php", manifest.dump());
  const std::string url = nginx->url("/manifest.php");
  ASSERT_EQ(url.rfind("https://", 0), 0u) << url;

  auto untrusting = start(url);
  const auto box = waitForMessageBox(*untrusting);
  ASSERT_TRUE(box) << untrusting->err();
  EXPECT_EQ(untrusting->err().rfind("Failed to get update information. ", 0), 0u) << untrusting->err();
  e2e::dismissFailureBox(*untrusting, *box);

  auto trusting = e2e::startLauncher(dataHome.path(), url, workFolder.path(), {}, {},
                                     {MORV_WITH_TRUSTED_CA, nginx->caFile(), "--"});
  const int status = trusting->wait(120s);
  if (status == 125) GTEST_SKIP() << trusting->err();
  ASSERT_EQ(status, 7) << trusting->err();
  std::multiset<std::string> fetched;
  for (const fixture::Nginx::Request& request : nginx->requests()) fetched.insert(request.uri);
  EXPECT_EQ(fetched, (std::multiset<std::string>{"/manifest.php", "/runtime.zip", "/standard.jar"}))
      << "the refused start fetched nothing";
  EXPECT_EQ(fixture::readFile(data + "/client_standard.jar"), fixture::readFile(release + "/standard.jar"));
}

TEST_F(NginxWorld, AClientUpdateFetchesOnlyWhatChanged) {
  const std::string big = fixture::readFile(MORV_RUNTIME_ZIP).substr(0, 3000000);  // incompressible
  publish(0, {{"assets.bin", big}, {"version.txt", "1"}});
  auto first = startWorld();
  ASSERT_EQ(first->wait(120s), 7) << first->err();
  const std::uint64_t firstBytes = bytesSent("/standard.jar");

  publish(0, {{"assets.bin", big}, {"version.txt", "2"}});
  auto second = startWorld();
  ASSERT_EQ(second->wait(120s), 7) << second->err();
  EXPECT_EQ(fixture::readFile(data + "/client_standard.jar"), fixture::readFile(release + "/standard.jar"))
      << "byte for byte the published jar";
  std::string statuses;
  const std::uint64_t patchBytes = bytesSent("/standard.jar", &statuses) - firstBytes;
  EXPECT_LT(patchBytes, firstBytes / 10) << statuses << "\n" << log();
  EXPECT_NE(statuses.find("206"), std::string::npos) << statuses;
  EXPECT_NE(log().find("patched " + data + "/client_standard.jar"), std::string::npos) << log();
  EXPECT_EQ(recorded().size(), 4u);
}

TEST_F(NginxWorld, AKilledRuntimeDownloadIsResumedByTheNextStart) {
  publish(4000000, {});
  const std::string archive = data + "/runtime.zip";
  auto killed = startWorld();
  ASSERT_TRUE(waitUntil([&] { return sizeOf(archive) > 8000000 || !killed->running(); }, 60s));
  killed->kill();
  killed->wait(10s);
  ASSERT_TRUE(fixture::exists(archive + ".resume")) << "the partial archive is kept with its record";

  auto next = startWorld();
  ASSERT_EQ(next->wait(120s), 7) << next->err();
  EXPECT_EQ(fixture::readFile(data + "/linux64/runtime/hash"), fileCRC(MORV_RUNTIME_ZIP));
  std::string statuses;
  const std::uint64_t sent = bytesSent("/runtime.zip", &statuses);
  EXPECT_NE(statuses.find("206"), std::string::npos) << statuses;
  EXPECT_LE(sent, sizeOf(MORV_RUNTIME_ZIP) * 102 / 100) << statuses;
  EXPECT_FALSE(fixture::exists(archive));
  EXPECT_FALSE(fixture::exists(archive + ".resume"));
}

// The runtime's size signed in the manifest: it comes in pieces over
// several connections; killed half-way, the pieces its record names stay,
// and the next start fetches only the others, each once.
TEST_F(NginxWorld, AKilledDownloadInPiecesKeepsItsWholePieces) {
  publish(4000000, {});
  const std::uint64_t size = sizeOf(MORV_RUNTIME_ZIP);
  manifest["runtimes"][1]["size"] = size;
  const std::string archive = data + "/runtime.zip";
  auto wholeBytes = [&] {
    const auto kept = parseResumeRecord(fixture::readFile(archive + ".resume"));
    std::uint64_t bytes = 0;
    if (!kept || !kept->hasPieces()) return bytes;
    for (std::size_t piece = 0; piece < kept->whole.size(); ++piece)
      if (kept->whole[piece]) bytes += std::min(kept->pieceSize, size - piece * kept->pieceSize);
    return bytes;
  };
  auto killed = startWorld();
  ASSERT_TRUE(waitUntil([&] { return wholeBytes() > size / 3 || !killed->running(); }, 60s));
  killed->kill();
  killed->wait(10s);
  // nginx logs a request cut off when it next sends on it (limit_rate
  // paces that), after the kill.
  std::this_thread::sleep_for(2s);
  const std::uint64_t kept = wholeBytes();
  ASSERT_GT(kept, 0u) << "the partial archive is kept with a record of its pieces";
  EXPECT_NE(log().find("connections from now on"), std::string::npos) << log();

  const std::uint64_t sentBefore = bytesSent("/runtime.zip");
  auto next = startWorld();
  ASSERT_EQ(next->wait(120s), 7) << next->err();
  EXPECT_EQ(fixture::readFile(data + "/linux64/runtime/hash"), fileCRC(MORV_RUNTIME_ZIP));
  std::string statuses;
  EXPECT_EQ(bytesSent("/runtime.zip", &statuses) - sentBefore, size - kept) << "only the missing pieces, once";
  EXPECT_EQ(statuses.find("200"), std::string::npos) << statuses;
  EXPECT_FALSE(fixture::exists(archive));
  EXPECT_FALSE(fixture::exists(archive + ".resume"));
}

// A game still running from the old jar keeps a valid jar while another
// start replaces it: the new jar is a new file, renamed over the old name.
TEST_F(GameWorld, AnUpdateLeavesARunningGameItsJar) {
  const std::string release = workFolder / "go-on";
  manifest["jvmArgs"][0]["args"] = "-Dmorv.test.record=" + record + " -Dmorv.test.exit=7 -Dmorv.test.holdUntil=" + release;
  auto running = startWorld();
  ASSERT_TRUE(waitUntil(
      [&] {
        for (const auto& line : recorded())
          if (line.rfind("phase=game", 0) == 0) return true;
        return !running->running();
      },
      120s))
      << running->err();

  // A new client jar: the old one plus a file.
  const std::string newJar = workFolder / "new.jar";
  fixture::writeFile(workFolder / "added.txt", "new");
  ASSERT_EQ(std::system(("cp '" + std::string(MORV_E2E_CLIENT_JAR) + "' '" + newJar + "' && cd '" + workFolder.path() +
                         "' && zip -q '" + newJar + "' added.txt")
                            .c_str()),
            0);
  server.set("/files/client_standard.jar", fileResponse(newJar));
  manifest["clients"][0]["crc32"] = fileCRC(newJar);
  manifest["jvmArgs"][0]["args"] = "-Dmorv.test.record=" + record + " -Dmorv.test.exit=7";
  auto updater = startWorld();
  ASSERT_EQ(updater->wait(120s), 7) << updater->err();
  EXPECT_EQ(fixture::readFile(data + "/client_standard.jar"), fixture::readFile(newJar));

  fixture::writeFile(release, "");
  ASSERT_EQ(running->wait(60s), 7) << running->err();
  const auto lines = recorded();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "jar-readable=true"), lines.end())
      << "the running game still reads its own jar";
}
