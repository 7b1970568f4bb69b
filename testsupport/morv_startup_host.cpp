// morv-startup-host: the launcher's start-up steps without a display, for
// tests that start them hundreds of times (the fault sweep).
//
// It does what the launcher's main and OnInit do before the hand-off, with
// the same core calls: the data folder from XDG_DATA_HOME (Utility::ExePath),
// the manifest URL from MORV_MANIFEST_URL, the command line's client
// request, launcher.log, runStartup. The windows are replaced by a UI that
// records: no splash, a progress that never cancels, the chooser's first
// client, error lines of the toolkit's log window on standard error as
// "log: <line>". Only the warm start is left out: it writes nothing a
// start-up step does not.
//
// Ends like the launcher where the launcher shows a message box: the
// step's message and "reason: <why>" on standard error and in
// launcher.log, exit status 255. Where the launcher would hand off to the
// game it prints "launch: <runtime folder> <jar name>" and exits 0. A
// manifest value of the wrong type: "Unhandled exception: <what>", status 1.
#include "CommandLine.h"
#include "Deployment.h"
#include "LaunchLog.h"
#include "LauncherState.h"
#include "Manifest.h"
#include "Platform.h"
#include "Progress.h"
#include "StartManifest.h"
#include "Startup.h"
#include "Utility.h"

#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Shows nothing and never cancels, like NullProgress, but prints the lines
// the steps log.
class RecordingProgress : public NullProgress {
 public:
  void LogError(const std::string& line) override { std::cerr << "log: " << line << std::endl; }
};

class RecordingUi : public StartupUi {
 public:
  void KeepPainting() override {}
  void ShowProgress() override {}
  ProgressSink& Progress() override { return progress_; }
  std::size_t AskForClient(const std::vector<std::string>&) override { return 0; }

 private:
  RecordingProgress progress_;
};

}  // namespace

int main(int argc, char** argv) {
  LauncherState state;
  state.OS_NAME = platform::Name();
  state.manifestUrl = manifestUrl();
  state.client = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  state.exePath = Utility::ExePath();
  LaunchLog log;
  (void)log.Open(state.exePath);
  log.Record("start: the start-up host for " + state.OS_NAME + ", data folder " + state.exePath);
  HttpOptions http = manifestHttpOptions();
  http.log = &log;

  RecordingUi ui;
  StartupContext context{ui, log, {}, {}, {}};
  context.fetchManifest = [&](nlohmann::json& manifest, const std::function<void()>& whileWaiting) {
    return fetchStartManifest(state.manifestUrl, state.exePath, manifest, whileWaiting, http, &log);
  };
  context.downloads.http.log = &log;
  try {
    if (const auto failure = runStartup(state, context)) {
      const std::string message = failure->step->failureMessage();
      std::cerr << message << std::endl;
      log.Record("failure: " + message);
      if (!failure->status.reason().empty()) {
        std::cerr << "reason: " << failure->status.reason() << std::endl;
        log.Record("reason: " + failure->status.reason());
      }
      return 255;
    }
    const LaunchSetup setup = buildLaunchSetup(state);
    std::cout << "launch: " << setup.runtimeFolder << " " << setup.jarName << std::endl;
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "Unhandled exception: " << error.what() << std::endl;
    return 1;
  }
}
