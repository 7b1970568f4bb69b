/*
 * Checks that findReadyLaunch finds a launch only when the installed files match the manifest, and
 * that EarlyLaunch fetches that manifest and makes the launcher ahead of time. WarmInstall builds
 * an install in a temporary folder and a manifest that agrees with it; the tests then alter the
 * manifest, the client request or the files. EarlyLaunchTest adds a server: a test first sets its
 * answer, then calls start(), TakeManifest() and TakeLauncher() in that order.
 */
#include "EarlyLaunch.h"

#include "Crc.h"
#include "FixtureServer.h"
#include "JavaLauncher.h"
#include "ScopedEnvironment.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using fixture::FixtureServer;
using fixture::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;

const char kMainClass[] = "com/daderevadu/client/launcherfx/MorvLaunchWrapper";

// A launcher made ahead lives as long as the process, as in the launcher
// (launchGame takes it over and never destroys it, nor its settings): kept
// reachable here so that the sanitizer build's leak check agrees.
EarlyLaunch::Made keptForever(EarlyLaunch::Made made) {
  static auto* const taken = new std::vector<EarlyLaunch::Made>;  // never destroyed either
  taken->push_back(made);
  return made;
}

// A data folder after a good install: the runtime "linux64" recorded with
// the hash text "abc", the jar of the client "Standard", and the manifest
// that finds both current.
class WarmInstall : public ::testing::Test {
 protected:
  // The jar has to be written before the manifest is put together, because the manifest's "crc32"
  // for "Standard" is computed from that file. The runtime needs no archive: the text "abc" in its
  // hash file is all that is compared. "Low Memory" is listed but gets no jar, so a request that
  // leads to it finds nothing installed.
  void SetUp() override {
    fixture::makeFolders(data + "/linux64/runtime/lib/server");
    fixture::writeFile(data + "/linux64/runtime/hash", "abc");
    fixture::writeFile(data + "/client_standard.jar", "the standard client");
    manifest = {
        {"meta", {{"mac-version", "1.0"}, {"launch-hash", "h4sh"}}},
        {"runtimes", {{{"name", "linux64"}, {"url", "http://h/rt.zip"}, {"crc32", "abc"}}}},
        {"clients",
         {{{"name", "Standard"}, {"url", "http://h/s.jar"}, {"crc32", fileCRC(data + "/client_standard.jar")}},
          {{"name", "Low Memory"}, {"url", "http://h/l.jar"}, {"crc32", "1"}}}},
        {"jvmArgs", {{{"name", "Default"}, {"args", "-Xmx1g -Dmorv=1"}}}},
    };
  }

  // The launch expected from the untouched install. Tests pass other VM options where a changed
  // manifest should lead to them; the folder, jar name and hash argument stay the same.
  LaunchSetup standardLaunch(const std::string& jvmArgs = "-Xmx1g -Dmorv=1") const {
    return {data + "/linux64/runtime", "client_standard.jar", jvmArgs, "hash=h4sh"};
  }

  // Members are built in the order they are declared, so temp has to stay first: the initializers
  // of the next two read its path.
  TempDir temp;
  ScopedEnvironment dataHome{"XDG_DATA_HOME", temp.path()};
  const std::string data = temp / "Morv Radiza";  // Utility::ExePath() under dataHome
  json manifest;
};

// Each row changes one thing in a current install and names the launch expected from it. For
// example, the runtime row asks for "abd" while the hash file holds "abc", so a download would be
// due and no launch is ready.
TEST_F(WarmInstall, ALaunchIsReadyOnlyWhenNoStepHasAnythingToDo) {
  const struct {
    const char* row;
    std::function<void(json&, ClientRequest&)> change;
    std::optional<LaunchSetup> expected;  // nullopt: not ready
  } cases[] = {
      {"everything current", [](json&, ClientRequest&) {}, standardLaunch()},
      {"meta as an array", [](json& m, ClientRequest&) { m["meta"] = json::array({m["meta"]}); }, standardLaunch()},
      {"the client's own VM options",
       [](json& m, ClientRequest&) { m["jvmArgs"].push_back({{"name", "Standard"}, {"args", "-Xmx2g"}}); },
       standardLaunch("-Xmx2g")},
      {"-client names the installed client",
       [](json& m, ClientRequest& c) {
         // With "Low Memory" moved to the front, choosing by position would end at a client that
         // has no jar. The row passes only when the name in targetClient decides.
         std::swap(m["clients"][0], m["clients"][1]);
         c.targetClient = "Standard";
       },
       standardLaunch()},
      {"the chooser is asked for", [](json&, ClientRequest& c) { c.automaticChoice = false; }, std::nullopt},
      {"the launcher is outdated", [](json& m, ClientRequest&) { m["meta"]["mac-version"] = "1.1"; }, std::nullopt},
      {"no runtime for this platform", [](json& m, ClientRequest&) { m["runtimes"][0]["name"] = "osx64"; },
       std::nullopt},
      {"a newer runtime", [](json& m, ClientRequest&) { m["runtimes"][0]["crc32"] = "abd"; }, std::nullopt},
      {"no client", [](json& m, ClientRequest&) { m["clients"] = json::array(); }, std::nullopt},
      {"a newer client", [](json& m, ClientRequest&) { m["clients"][0]["crc32"] = "0"; }, std::nullopt},
      {"-lowmem wants a client not installed", [](json&, ClientRequest& c) { c.lowMemClient = true; },
       std::nullopt},
      {"a jar name outside the data folder",
       [](json& m, ClientRequest&) { m["clients"][0]["name"] = "../Standard"; }, std::nullopt},
      // Values a later step reads: the sequence must meet their errors itself.
      {"a client without a name", [](json& m, ClientRequest&) { m["clients"][1].erase("name"); }, std::nullopt},
      {"VM options without args", [](json& m, ClientRequest&) { m["jvmArgs"][0].erase("args"); }, std::nullopt},
      {"no launch hash", [](json& m, ClientRequest&) { m["meta"].erase("launch-hash"); }, std::nullopt},
      {"no meta at all", [](json& m, ClientRequest&) { m.erase("meta"); }, std::nullopt},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.row);
    // A fresh copy for each row, so that one row's change cannot leak into the next.
    json changed = manifest;
    ClientRequest client;
    row.change(changed, client);
    // The rows with erased values make the manifest readers raise a type_error. They expect
    // nullopt, so findReadyLaunch has to turn such an error into "not ready"; an exception
    // escaping from it fails the test.
    const auto ready = findReadyLaunch(changed, data, "linux64", client);
    // ASSERT rather than EXPECT: once both sides agree, a ready launch implies that row.expected
    // holds a value too, which the comparisons below dereference.
    ASSERT_EQ(ready.has_value(), row.expected.has_value());
    if (ready) {
      EXPECT_EQ(ready->runtimeFolder, row.expected->runtimeFolder);
      EXPECT_EQ(ready->jarName, row.expected->jarName);
      EXPECT_EQ(ready->jvmArgs, row.expected->jvmArgs);
      EXPECT_EQ(ready->hashArgument, row.expected->hashArgument);
    }
  }
}

// Removes one file at a time and puts it back before the next, so each failure has a single cause.
// The last check shows that the restored install is ready again, hence that the missing file, not
// some lasting damage, made the difference.
TEST_F(WarmInstall, MissingFilesMakeNoLaunchReady) {
  for (const char* file : {"/linux64/runtime/hash", "/client_standard.jar"}) {
    SCOPED_TRACE(file);
    const std::string path = data + file;
    const std::string content = fixture::readFile(path);
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_FALSE(findReadyLaunch(manifest, data, "linux64", {}));
    fixture::writeFile(path, content);
  }
  EXPECT_TRUE(findReadyLaunch(manifest, data, "linux64", {}));
}

class EarlyLaunchTest : public WarmInstall {
 protected:
  // Call it after the server's answer is set, so that the fetch cannot run ahead of it.
  std::unique_ptr<EarlyLaunch> start(ClientRequest client = {}) {
    return std::make_unique<EarlyLaunch>(
        EarlyLaunch::Request{server.url("/manifest.php"), data, "linux64", kMainClass, client, {}});
  }

  // A fixture member, so it outlives the EarlyLaunch objects, which are locals of the test bodies
  // and may still be using the server.
  FixtureServer server;
};

// Whatever the thread makes, the sequence gets the manifest exactly as a
// fetch of its own would have given it.
TEST_F(EarlyLaunchTest, HandsOnWhatTheFetchGave) {
  {
    SCOPED_TRACE("a manifest whose launch is not ready");
    // Differs from the recorded "abc", so the runtime counts as outdated while the manifest itself
    // stays valid and has to be handed on unchanged.
    manifest["runtimes"][0]["crc32"] = "abd";
    server.setBody("/manifest.php", manifest.dump());
    auto early = start();
    EXPECT_EQ(early->TakeManifest(), manifest);
    const auto made = keptForever(early->TakeLauncher());
    EXPECT_EQ(made.launcher, nullptr) << "nothing is loaded when the sequence will download";
  }
  {
    SCOPED_TRACE("an error status");
    // The body is valid JSON on purpose: only the status can be the reason that no manifest comes
    // back.
    server.setBody("/manifest.php", "{}", 404);
    auto early = start();
    EXPECT_FALSE(early->TakeManifest());
    EXPECT_EQ(early->TakeLauncher().launcher, nullptr);
  }
  {
    SCOPED_TRACE("a body that is not JSON");
    server.setBody("/manifest.php", "<html>");
    auto early = start();
    // The parse error has to surface in the caller of TakeManifest. TakeLauncher must still work
    // afterwards and give no launcher.
    EXPECT_THROW(early->TakeManifest(), nlohmann::json::parse_error);
    EXPECT_EQ(early->TakeLauncher().launcher, nullptr);
  }
}

TEST_F(EarlyLaunchTest, KeepsTheWaiterBusyWhileTheServerIsSlow) {
  server.setBody("/manifest.php", manifest.dump());
  server.setLatency(300ms);
  auto early = start({false, "", false, false});
  int calls = 0;
  EXPECT_EQ(early->TakeManifest([&calls] { ++calls; }), manifest);
  // Only a lower bound, since the exact count depends on scheduling. Two calls within the 300 ms
  // delay already show that the callback is repeated while waiting, not called just once.
  EXPECT_GE(calls, 2);
}

// A ready launch gets its launcher, configured as the hand-off would
// configure it, with the runtime loaded and the VM's creation tried. The
// runtime here loads but refuses to make a VM (a process can make one VM
// only, and the tests share theirs); the hand-off then reports the failure.
TEST_F(EarlyLaunchTest, AReadyLaunchGetsItsLauncherMadeAhead) {
  // SetUp made the folder but no library in it; this link supplies the one the launcher is to
  // load.
  ASSERT_EQ(symlink(MORV_TEST_REFUSING_RUNTIME, (data + "/linux64/runtime/lib/server/libjvm.so").c_str()), 0);
  server.setBody("/manifest.php", manifest.dump());
  // Capturing starts before start() and ends after TakeLauncher(), so that messages written while
  // the launcher is made ahead are included.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto early = start();
  EXPECT_EQ(early->TakeManifest(), manifest);
  const auto made = keptForever(early->TakeLauncher());
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();

  ASSERT_NE(made.launcher, nullptr);
  EXPECT_EQ(made.setup, standardLaunch());
  // True although no VM came up: loading the runtime and creating the VM are judged separately,
  // the second by LauncherFailed().
  EXPECT_TRUE(made.initialized) << out;
  EXPECT_NE(err.find("Failed to create the Java VM (JNI error -4)"), std::string::npos) << err;
  EXPECT_TRUE(made.launcher->LauncherFailed());
  EXPECT_FALSE(made.launcher->IsLauncherDone()) << "no phase runs before the hand-off";

  const LauncherParams& params = made.launcher->Params();
  EXPECT_EQ(params.mainJar, "client_standard.jar");
  EXPECT_EQ(params.mainClass, kMainClass);
  EXPECT_EQ(params.runtimeLibrary, data + "/linux64/runtime/lib/server/libjvm.so");
  EXPECT_EQ(params.cmdLineArgs, std::vector<std::string>{"hash=h4sh"});
  EXPECT_EQ(made.launcher->JarFiles(), std::vector<std::string>{data + "/client_standard.jar"});
  const auto options = made.launcher->CreateOptions();
  // Guards end() - 2 below. Only the tail is compared, so the launcher may put options of its own
  // in front; the text "-Xmx1g -Dmorv=1" has to arrive there split at the blank into two options.
  ASSERT_GE(options.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(options.end() - 2, options.end()),
            (std::vector<std::string>{"-Xmx1g", "-Dmorv=1"}));
}

// Here lib/server stays empty. The manifest and the hash file still agree, so the launch counts as
// ready and a launcher is made, but it cannot be initialized.
TEST_F(EarlyLaunchTest, AReadyLaunchWithoutALoadableRuntimeSaysSo) {
  server.setBody("/manifest.php", manifest.dump());
  testing::internal::CaptureStdout();
  auto early = start();
  early->TakeManifest();
  const auto made = keptForever(early->TakeLauncher());
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(made.launcher, nullptr);
  EXPECT_FALSE(made.initialized);
  EXPECT_NE(out.find("Failed to find jvm installation.\n"), std::string::npos) << out;
}

}  // namespace
