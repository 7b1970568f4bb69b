// morv-startup-host: a start of the launcher without a display, for tests
// that start it hundreds of times (the fault sweep).
//
// It takes the launcher's own start-session path (StartSession.h:
// beginStart, runStartSession), as the application does; only the windows
// are replaced, by a UI that records: no splash, a progress that never
// cancels, the chooser's first client, error lines of the toolkit's log
// window on standard error as "log: <line>". Left out with the windows: the
// warm start, which makes a Java VM and writes nothing a start-up step does
// not.
//
// Ends like the launcher where the launcher shows a message box: the
// step's message and "reason: <why>" on standard error and in
// launcher.log, exit status 255. Where the launcher would hand off to the
// game it prints "launch: <runtime folder> <jar name>" and exits 0. A
// manifest value of the wrong type: "Unhandled exception: <what>", status 1.
#include "Progress.h"
#include "StartSession.h"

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
  StartSession session;
  beginStart(session, std::vector<std::string>(argv + 1, argv + argc));
  RecordingUi ui;
  try {
    const StartOutcome outcome = runStartSession(session, ui);
    if (!outcome.launch) return 255;
    std::cout << "launch: " << outcome.launch->runtimeFolder << " " << outcome.launch->jarName << std::endl;
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "Unhandled exception: " << error.what() << std::endl;
    return 1;
  }
}
