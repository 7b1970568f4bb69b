// The real launcher binary, started as a player starts it, against a
// loopback update server, on the test display.
#include "Deployment.h"
#include "FixtureServer.h"
#include "Process.h"
#include "TempDir.h"
#include "XDisplay.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>

namespace {

using fixture::FixtureServer;
using fixture::Process;
using fixture::Response;
using fixture::TempDir;
namespace x11 = fixture::x11;
using namespace std::chrono_literals;

const char kProgressTitle[] = "Morv Radiza Launcher";

std::string hint() {
  return std::string("Check your internet connection and firewall settings, or try downloading the game again at ") +
         WEBSITE_URL;
}

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x11::displayAvailable()) GTEST_SKIP() << "needs an X display (script/test provides Xvfb)";
  }

  // Starts the launcher with its data folder under a fresh XDG_DATA_HOME.
  std::unique_ptr<Process> start(const std::string& manifestUrl, std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.begin(), MORV_LAUNCHER_BINARY);
    return std::make_unique<Process>(
        arguments,
        std::vector<std::string>{"XDG_DATA_HOME=" + dataHome.path(), "MORV_MANIFEST_URL=" + manifestUrl,
                                 "-http_proxy", "-https_proxy", "-HTTP_PROXY", "-HTTPS_PROXY", "-all_proxy"},
        workFolder.path());
  }

  // The message box: a dialog window of the process that is not the
  // progress dialog. GTK leaves a box captioned "Message" untitled.
  std::optional<std::string> waitForMessageBox(Process& launcher) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline && launcher.running()) {
      for (const auto& window : x11::visibleWindows(launcher.pid())) {
        if (x11::windowType(window) == "DIALOG" && x11::windowTitle(window) != kProgressTitle) return window;
      }
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

  // Expects one message box with `message`, dismisses it, expects status 255.
  void expectFailureBox(Process& launcher, const std::string& message) {
    const auto box = waitForMessageBox(launcher);
    ASSERT_TRUE(box) << "no message box; stderr: " << launcher.err();
    EXPECT_NE(launcher.err().find(message + "\n"), std::string::npos) << launcher.err();
    x11::pressKeys(*box, {"Return"});
    EXPECT_EQ(launcher.wait(20s), 255);
  }

  TempDir dataHome;
  TempDir workFolder;
  FixtureServer server;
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
  EXPECT_EQ(launcher->err(), "Failed to get update information. " + hint() + "\n");
  x11::pressKeys(*box, {"Return"});
  EXPECT_EQ(launcher->wait(20s), 255);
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

}  // namespace
