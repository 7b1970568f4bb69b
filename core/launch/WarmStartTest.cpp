#include "WarmStart.h"

#include "EventLog.h"
#include "FixtureServer.h"
#include "JavaLauncher.h"
#include "LauncherSettings.h"
#include "ScopedEnvironment.h"
#include "TempDir.h"
#include "WarmInstallFixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using fixture::FixtureServer;
using nlohmann::json;
using namespace std::chrono_literals;

// A launcher made ahead lives as long as the process, as in the launcher
// (launchGame takes it over and never destroys it, nor its settings): kept
// reachable here so that the sanitizer build's leak check agrees.
WarmStart::Made keptForever(WarmStart::Made made) {
  static auto* const taken = new std::vector<WarmStart::Made>;  // never destroyed either
  taken->push_back(made);
  return made;
}

// A warm start on a good install, with the manifest served on loopback.
class WarmStartTest : public WarmInstallFixture {
 protected:
  std::unique_ptr<WarmStart> start(ClientRequest client = {}) {
    LauncherState state;
    state.OS_NAME = "linux64";
    state.manifestUrl = server.url("/manifest.php");
    state.exePath = data;
    state.client = client;
    return std::make_unique<WarmStart>(state, HttpOptions{});
  }

  // A warm start whose runtime library loads but refuses to make a VM (a
  // process can make one VM only, and the tests share theirs), with the
  // manifest served; the test's output is captured from here on, and the
  // manifest already taken.
  std::unique_ptr<WarmStart> startWithARefusingRuntime() {
    EXPECT_EQ(symlink(MORV_TEST_REFUSING_RUNTIME, (data + "/linux64/runtime/lib/server/libjvm.so").c_str()), 0);
    server.setBody("/manifest.php", manifest.dump());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto warm = start();
    EXPECT_EQ(take(*warm), manifest);
    return warm;
  }

  // What TakeManifest gave, as an optional for comparisons.
  static std::optional<json> take(WarmStart& warm, const std::function<void()>& whileWaiting = {}) {
    json manifest;
    if (!warm.TakeManifest(manifest, whileWaiting)) return std::nullopt;
    return manifest;
  }

  ScopedEnvironment dataHome{"XDG_DATA_HOME", temp.path()};  // Utility::ExePath() is `data`
  FixtureServer server;
};

// Whatever the thread makes, the sequence gets the manifest exactly as a
// fetch of its own would have given it.
TEST_F(WarmStartTest, HandsOnWhatTheFetchGave) {
  {
    SCOPED_TRACE("a manifest whose start is not warm");
    manifest["runtimes"][0]["crc32"] = "abd";
    server.setBody("/manifest.php", manifest.dump());
    auto warm = start();
    EXPECT_EQ(take(*warm), manifest);
    const auto made = keptForever(warm->TakeLauncher());
    EXPECT_EQ(made.launcher, nullptr) << "nothing is loaded when the sequence will download";
  }
  {
    SCOPED_TRACE("an error status");
    server.setBody("/manifest.php", "{}", 404);
    auto warm = start();
    EXPECT_FALSE(take(*warm));
    EXPECT_EQ(keptForever(warm->TakeLauncher()).launcher, nullptr);
  }
  {
    SCOPED_TRACE("a body that is not JSON");
    server.setBody("/manifest.php", "<html>");
    auto warm = start();
    EXPECT_THROW(take(*warm), nlohmann::json::parse_error);
    EXPECT_EQ(keptForever(warm->TakeLauncher()).launcher, nullptr);
  }
}

TEST_F(WarmStartTest, KeepsTheWaiterBusyWhileTheServerIsSlow) {
  server.setBody("/manifest.php", manifest.dump());
  server.setLatency(300ms);
  auto warm = start({false, "", false, false});
  int calls = 0;
  EXPECT_EQ(take(*warm, [&calls] { ++calls; }), manifest);
  EXPECT_GE(calls, 2);
}

// A warm start gets its launcher, configured as the hand-off would
// configure it, with the runtime loaded and the VM's creation tried. The
// runtime here loads but refuses to make a VM (a process can make one VM
// only, and the tests share theirs); the hand-off then reports the failure.
TEST_F(WarmStartTest, AWarmStartGetsItsLauncherMadeAhead) {
  auto warm = startWithARefusingRuntime();
  const auto made = keptForever(warm->TakeLauncher());
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();

  ASSERT_NE(made.launcher, nullptr);
  EXPECT_EQ(made.setup, standardLaunch());
  EXPECT_TRUE(made.initialized) << out;
  EXPECT_NE(err.find("Failed to create the Java VM (JNI error -4)"), std::string::npos) << err;
  EXPECT_TRUE(made.launcher->LauncherFailed());
  EXPECT_FALSE(made.launcher->IsLauncherDone()) << "no phase runs before the hand-off";

  const LauncherParams& params = made.launcher->Params();
  EXPECT_EQ(params.mainJar, "client_standard.jar");
  EXPECT_EQ(params.mainClass, MAIN_CLASS);
  EXPECT_EQ(params.runtimeLibrary, data + "/linux64/runtime/lib/server/libjvm.so");
  EXPECT_EQ(params.cmdLineArgs, std::vector<std::string>{"hash=h4sh"});
  EXPECT_EQ(made.launcher->JarFiles(), std::vector<std::string>{data + "/client_standard.jar"});
  const auto options = made.launcher->CreateOptions();
  ASSERT_GE(options.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(options.end() - 2, options.end()),
            (std::vector<std::string>{"-Xmx1g", "-Dmorv=1"}));
}

// Without a launcher made ahead the hand-off makes its own, configured for
// the launch; a runtime folder with no loadable library fails with its
// reason, naming the folder.
TEST_F(WarmStartTest, TheHandOffMakesItsOwnLauncherWhenNoneWasMadeAhead) {
  struct : EventLog {
    std::vector<std::string> lines;
    void Record(const std::string& line) override { lines.push_back(line); }
  } log;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  NewLauncher made;
  const Status taken = launcherForHandOff(nullptr, standardLaunch(), log, made);
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();

  EXPECT_EQ(taken.reason(), "no loadable Java runtime library below " + data + "/linux64/runtime");
  ASSERT_NE(made.launcher, nullptr);
  EXPECT_NE(made.settings, nullptr);
  EXPECT_EQ(made.launcher->Params().mainJar, "client_standard.jar");
  EXPECT_TRUE(log.lines.empty()) << "no warm start to note";
  delete made.launcher;
  delete made.settings;
}

// Control held: the chooser may change the launch, and a process gets one
// VM. The thread makes none and prints nothing (the hand-off's own launcher
// prints its lines once); the manifest is handed on all the same.
TEST_F(WarmStartTest, NoVmIsMadeForALaunchTheChooserMayChange) {
  auto warm = startWithARefusingRuntime();
  warm->Proceed(false);
  warm->Proceed(true);  // only the first word counts
  const auto made = keptForever(warm->TakeLauncher());
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(made.launcher, nullptr);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

TEST_F(WarmStartTest, AWarmStartWithoutALoadableRuntimeSaysSo) {
  server.setBody("/manifest.php", manifest.dump());
  testing::internal::CaptureStdout();
  auto warm = start();
  take(*warm);
  const auto made = keptForever(warm->TakeLauncher());
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(made.launcher, nullptr);
  EXPECT_FALSE(made.initialized);
  EXPECT_NE(out.find("Failed to find jvm installation.\n"), std::string::npos) << out;
}

}  // namespace
