// morv-startup-host: a start of the launcher without a display, for tests
// that start it hundreds of times (the fault sweep).
//
// It takes the launcher's own start-session path (StartSession.h:
// beginStart, runStartSession), as the application does, and fetches the
// manifest through the warm start (WarmStart.h), as every player's start
// does, so that the warm start's own file work (the manifest's fetch, the
// reads of the installed runtime and jar that find a start warm) is swept
// too. Only the windows are replaced, by a UI that records: no splash, a
// progress that never cancels, the chooser's first client, error lines of
// the toolkit's log window on standard error as "log: <line>". No Java VM
// is made: the warm start is told so (Proceed(false)) before it could make
// one, and the host ends where the launcher would hand off to the game.
//
// Ends like the launcher where the launcher shows a message box: the
// step's message and "reason: <why>" on standard error and in
// launcher.log, exit status 255. Where the launcher would hand off to the
// game it prints "launch: <runtime folder> <jar name>" and exits 0. A
// manifest value of the wrong type: "Unhandled exception: <what>", status 1.
#include "Progress.h"
#include "StartSession.h"
#include "WarmStart.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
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

// What the warm start gave, taken whole before the sequence starts: the
// manifest's fetch as TakeManifest ended (its parse error kept to be thrown
// where the sequence takes the manifest, as in the application) and the
// client jar's note.
class WarmManifest {
 public:
  // Runs the warm start to its end; false when its thread could not be
  // made (the sequence then fetches the manifest itself, as the
  // application's does).
  bool take(const StartSession& session) {
    std::unique_ptr<WarmStart> warm;
    try {
      warm = std::make_unique<WarmStart>(session.state, session.http);
    } catch (const std::system_error&) {
      return false;
    }
    // The host never makes a VM; told before the thread could wait for it.
    warm->Proceed(false);
    try {
      fetched_ = warm->TakeManifest(manifest_);
    } catch (...) {
      thrown_ = std::current_exception();
    }
    if (fetched_) verifiedJar_ = warm->VerifiedJar();
    // Joins the thread (no VM: Proceed(false) came first). The fault sweep
    // fails the Nth file call of a start, so the calls must come in the same
    // order on every start: the thread's last file work (the runtime's
    // library looked up and loaded for a warm start) would otherwise run
    // beside the sequence's first steps, which write launcher.log and the
    // data folder, in an order the scheduler picks.
    (void)warm->TakeLauncher();
    return true;
  }

  // The sequence's manifest source: what the warm start gave.
  ManifestSource source(StartSession& session) {
    return [this, &session](nlohmann::json& manifest, const std::function<void()>&) {
      if (thrown_) std::rethrow_exception(thrown_);
      if (fetched_) {
        manifest = manifest_;
        // As the application: the warm start's check of the client jar.
        session.state.verifiedJar = verifiedJar_;
      }
      return fetched_;
    };
  }

 private:
  Status fetched_;
  std::exception_ptr thrown_;
  nlohmann::json manifest_;
  std::optional<VerifiedFile> verifiedJar_;
};

}  // namespace

int main(int argc, char** argv) {
  StartSession session;
  beginStart(session, std::vector<std::string>(argv + 1, argv + argc));
  RecordingUi ui;
  WarmManifest warm;
  ManifestSource fetchManifest;
  if (warm.take(session)) fetchManifest = warm.source(session);
  try {
    const StartOutcome outcome = runStartSession(session, ui, std::move(fetchManifest));
    if (!outcome.launch) return 255;
    std::cout << "launch: " << outcome.launch->runtimeFolder << " " << outcome.launch->jarName << std::endl;
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "Unhandled exception: " << error.what() << std::endl;
    return 1;
  }
}
