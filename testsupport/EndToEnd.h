// What the launcher's end-to-end tests share: the launcher binary started
// as a player starts it, the texts it shows (written out here rather than
// taken from the launcher's code, so that a changed text fails the tests),
// its message boxes, and what the test client recorded. For test
// executables built with MORV_LAUNCHER_BINARY defined.
#pragma once

#include "DeploymentSettings.h"
#include "Process.h"
#include "TempDir.h"
#include "XDisplay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// The progress dialog's title (the chooser has it too).
inline constexpr char kProgressTitle[] = "Morv Radiza Launcher";

// The hint that follows the failure messages.
inline std::string hint() {
  return std::string("Check your internet connection and firewall settings, or try downloading the game again at ") +
         WEBSITE_URL;
}

// The launcher started with `arguments` in `workFolder`, its data folder
// below `dataHome` (as XDG_DATA_HOME), the manifest at `manifestUrl` (and no
// mirrors), no proxy from the test's environment, and `environment` besides
// (as fixture::Process takes it). `through`: a program and its arguments that
// run the launcher (e.g. testsupport/with-trusted-ca CAFILE --).
inline std::unique_ptr<fixture::Process> startLauncher(const std::string& dataHome, const std::string& manifestUrl,
                                                       const std::string& workFolder,
                                                       std::vector<std::string> arguments = {},
                                                       const std::vector<std::string>& environment = {},
                                                       const std::vector<std::string>& through = {}) {
  arguments.insert(arguments.begin(), MORV_LAUNCHER_BINARY);
  arguments.insert(arguments.begin(), through.begin(), through.end());
  std::vector<std::string> settings{"XDG_DATA_HOME=" + dataHome, "MORV_MANIFEST_URL=" + manifestUrl,
                                    "-MORV_MANIFEST_MIRROR_URLS", "-http_proxy", "-https_proxy", "-HTTP_PROXY",
                                    "-HTTPS_PROXY", "-all_proxy"};
  settings.insert(settings.end(), environment.begin(), environment.end());
  return std::make_unique<fixture::Process>(arguments, settings, workFolder);
}

// The message box: a dialog window of the process that is not the progress
// dialog (GTK leaves a box captioned "Message" untitled).
inline std::optional<std::string> waitForMessageBox(fixture::Process& launcher,
                                                    std::chrono::seconds timeout = std::chrono::seconds(30)) {
  return fixture::x11::waitForDialog(launcher.pid(), kProgressTitle, timeout);
}

// Dismisses the box as a player does and expects the launcher to end with
// status 255.
inline void dismissFailureBox(fixture::Process& launcher, const std::string& box) {
  fixture::x11::dismissWindow(launcher.pid(), box);
  EXPECT_EQ(launcher.wait(std::chrono::seconds(20)), 255);
}

// Presses Return on the launcher's message boxes as they come, until it
// ends or `timeout` ran out: a log box may sit inside the failure box's
// modal loop, and whichever takes the keys is dismissed first.
inline void dismissBoxesUntilEnd(fixture::Process& launcher, std::chrono::seconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (launcher.running() && std::chrono::steady_clock::now() < deadline) {
    for (const auto& box : fixture::x11::visibleDialogs(launcher.pid(), kProgressTitle))
      fixture::x11::pressKeys(box, {"Return"});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// One message box with `message`, its reason (containing `reason`) on
// standard error and both in launcher.log of `dataFolder`; dismissed;
// status 255.
inline void expectFailureBox(fixture::Process& launcher, const std::string& dataFolder, const std::string& message,
                             const std::string& reason) {
  const auto box = waitForMessageBox(launcher);
  ASSERT_TRUE(box) << "no message box; stderr: " << launcher.err();
  dismissFailureBox(launcher, *box);
  const std::string err = launcher.err();
  const auto reasonAt = err.find(message + "\nreason: ");
  ASSERT_NE(reasonAt, std::string::npos) << err;
  const std::size_t lineStart = reasonAt + message.size() + 1;
  const std::string reasonLine = err.substr(lineStart, err.find('\n', lineStart) - lineStart);
  EXPECT_NE(reasonLine.find(reason), std::string::npos) << reasonLine;
  const std::string log = fixture::readFile(dataFolder + "/launcher.log");
  EXPECT_NE(log.find("failure: " + message + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find(reason), std::string::npos) << log;
}

// The lines the test client wrote to `record`, one per run of its main.
inline std::vector<std::string> recordedLines(const std::string& record) {
  std::istringstream lines(fixture::readFile(record));
  std::vector<std::string> result;
  for (std::string line; std::getline(lines, line);) result.push_back(line);
  return result;
}

// The start `launcher` reaches the game (status 7: every failure ends with a
// box and 255), and the test client's last run in `record` is the game phase
// of the release published as "release-`number`".
inline void expectPlaysRelease(fixture::Process& launcher, const std::string& record, int number) {
  ASSERT_EQ(launcher.wait(std::chrono::seconds(120)), 7) << launcher.err();
  const auto lines = recordedLines(record);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("phase=game args=[hash=release-" + std::to_string(number) + "]", 0), 0u)
      << lines.back();
}

}  // namespace e2e
