#include "LauncherApp.h"

#include "ClassCacheLaunch.h"
#include "JavaLauncher.h"
#include "Platform.h"
#include "Posix.h"
#include "StartSession.h"
#include "WarmStart.h"
#include "WxStartupUi.h"

#include <wx/image.h>
#include <wx/imagbmp.h>
#include <wx/mstream.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Queued by the launch poll.
const wxEventType EVT_MACLAUNCH = wxNewEventType();

const char kIconFile[] = "morv_icon_128.ico";
const std::size_t kMaxIconBytes = 16 << 20;

// The launch poll's body: wakes the GUI thread four times a second until the
// process ends.
void* pollLaunch(void* app) {
  for (;;) {
    static_cast<LauncherApp*>(app)->QueueLaunchMac();
    usleep(250000);
  }
  return nullptr;
}

// What a start knows before the toolkit starts, and the warm start begun
// from it: made in main, taken over by OnInit. Never destroyed: the warm
// start's thread may outlive main's return.
struct EarlyStart {
  StartSession session;  // its client request with the Control key when it could be read before the toolkit
  std::optional<bool> controlHeld;  // nullopt: the toolkit reads it in OnInit
  WarmStart* warmStart = nullptr;  // null when its thread could not be made
  bool toolkitStarted = false;     // OnInit was reached
};

EarlyStart& earlyStart() {
  static auto& early = *new EarlyStart;
  return early;
}

}  // namespace

wxIMPLEMENT_APP_NO_MAIN(LauncherApp);

int main(int argc, char** argv) {
  // A copy of the launcher started after a game to make the class cache:
  // no start, no window.
  if (argc >= 2 && std::string(argv[1]) == CLASS_CACHE_JOB_ARGUMENT)
    return runClassCacheJobCommand(std::vector<std::string>(argv + 2, argv + argc));
  // Everything a start needs but the toolkit, first: the manifest's fetch,
  // the checks and the runtime library's load then run while the toolkit
  // starts, and the VM's creation while the windows are shown.
  EarlyStart& early = earlyStart();
  // The arguments after the program name, as bytes, exactly as given.
  beginStart(early.session, std::vector<std::string>(argv + 1, argv + argc));
  LauncherState& state = early.session.state;
  // Holding the Command key (Control outside macOS) asks for the chooser,
  // like "-c". Read here when it can be, so that the warm start may make the
  // VM while the toolkit starts: this reading is then the start's only one.
  early.controlHeld = platform::ChooserKeyHeldBeforeToolkit();
  if (early.controlHeld.value_or(false)) state.client.automaticClientChoice = false;
  // Without a thread for the warm start the sequence fetches and launches by
  // itself.
  try {
    early.warmStart = new WarmStart(state, early.session.http);
    // The launch is settled unless the toolkit still has to read the key.
    if (early.controlHeld) early.warmStart->Proceed(state.client.automaticClientChoice);
  } catch (const std::system_error&) {
    early.warmStart = nullptr;
  }

  const int status = wxEntry(argc, argv);
  // The toolkit says why on standard error; the log, which a player sends
  // to support, says it too.
  if (!early.toolkitStarted)
    early.session.log.Record("failure: the windowing toolkit could not start (no display?); its reason is on "
                             "standard error");
  // A toolkit that did not start (no display) never reached OnInit: unless
  // the launch was settled before the toolkit, no VM is made while the
  // process ends.
  if (early.warmStart) early.warmStart->Proceed(false);
  return status;
}

LauncherApp::LauncherApp() : session_(earlyStart().session) {}

LauncherApp::~LauncherApp() = default;

bool LauncherApp::OnInit() {
  // After the hand-off the event loop runs on with no window of ours: the
  // game's own windows are not the toolkit's.
  SetExitOnFrameDelete(false);
  // The one image format a start reads from a file: the icon. (The splash
  // is XPM data built in, which the toolkit decodes without a handler.)
  wxImage::AddHandler(new wxICOHandler);

  EarlyStart& early = earlyStart();
  early.toolkitStarted = true;
  LauncherState& state = session_.state;
  warmStart_ = early.warmStart;
  if (!early.controlHeld) {
    // Holding the Command key (Control outside macOS) asks for the chooser,
    // like "-c". The warm start makes its VM only for a launch no chooser
    // can change.
    if (wxGetKeyState(WXK_CONTROL)) state.client.automaticClientChoice = false;
    if (warmStart_) warmStart_->Proceed(state.client.automaticClientChoice);
  }

  // Read in one go: the toolkit's file stream seeks and re-reads for every
  // image of the bundle.
  if (std::string iconData; posix::readSmallFile(kIconFile, kMaxIconBytes, iconData)) {
    wxMemoryInputStream stream(iconData.data(), iconData.size());
    icon_ = wxIconBundle(stream, wxBITMAP_TYPE_ICO);
  }
  Bind(wxEventTypeTag<wxCommandEvent>(EVT_MACLAUNCH), &LauncherApp::OnLaunchMac, this, wxID_ANY);

  WxStartupUi ui(icon_);
  wxYield();

  ManifestSource fetchManifest;
  if (warmStart_) {
    fetchManifest = [this](nlohmann::json& manifest, const std::function<void()>& whileWaiting) {
      Status fetched = warmStart_->TakeManifest(manifest, whileWaiting);
      // The warm start's check of the client jar: the sequence's own check
      // takes it when the jar has not changed since.
      if (fetched) session_.state.verifiedJar = warmStart_->VerifiedJar();
      return fetched;
    };
  }
  StartOutcome outcome = runStartSession(session_, ui, std::move(fetchManifest));
  if (!outcome.launch) {
    showMessage(outcome.message);
    return false;
  }
  ui.CloseProgress();
  launch_ = std::move(*outcome.launch);

  if (Status launched = launchGame(); !launched) {
    abortApplication(gameNotStartedMessage(), launched.reason());
    return false;
  }
  if (!StartLaunchPoll()) {
    abortApplication(gameNotStartedMessage(), "the launch poll's thread could not be created");
    return false;
  }
  session_.log.Record("hand-off: the launcher phase runs");
  return true;
}

Status LauncherApp::launchGame() {
  // On a warm start the launcher, and its VM, were made while the windows
  // were shown.
  NewLauncher made;
  const Status taken = launcherForHandOff(warmStart_, launch_, session_.log, made);
  settings_ = made.settings;
  launcher_ = made.launcher;
  if (!taken) return taken;
  // The end of the launcher phase wakes the GUI thread at once; the poll
  // is the fallback.
  launcher_->SetLauncherDoneCallback([this] { QueueLaunchMac(); });
  if (!launcher_->StartProgram()) return Status::Failure("the Java VM's thread could not be created");
  return Status::Ok();
}

bool LauncherApp::StartLaunchPoll() {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, pollLaunch, this) != 0) {
    std::cerr << "Error creating thread\n";
    return false;
  }
  return true;
}

void LauncherApp::QueueLaunchMac() { QueueEvent(new wxCommandEvent(EVT_MACLAUNCH, 0)); }

void LauncherApp::OnLaunchMac(wxCommandEvent&) {
  if (!launcher_->IsLauncherDone() || launchedSecond_) return;
  // Set first: events handled while the game phase (or the box below) runs
  // on this thread must do nothing.
  launchedSecond_ = true;
  if (launcher_->LauncherFailed()) {
    abortApplication(gameNotStartedMessage(), "the Java VM could not be created: " + launcher_->FailureCause());
    // End here rather than through the toolkit's clean-up: the launch poll
    // still posts to this application object, and the runtime library that
    // failed to make a VM stays loaded.
    std::fflush(nullptr);
    std::_Exit(255);
  }
  session_.log.Record("the game phase runs");
  launcher_->startJava(false);
  if (platform::EndsProcessWithTheGame()) endWithTheGame();
}

void LauncherApp::endWithTheGame() {
  const int status = launcher_->MainThrew() ? 1 : 0;
  session_.log.Record("the game phase returned" + std::string(status ? " with an exception" : "") +
              "; the process ends with the game's last thread");
  JavaLauncher* launcher = launcher_;
  try {
    std::thread([launcher, status] {
      launcher->WaitForVmEnd();
      // The VM has written its class cache's training record, if any.
      startClassCacheJobAfterGame();
      // No global destructors: the toolkit still runs on the GUI thread.
      std::fflush(nullptr);
      std::_Exit(status);
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread to wait on, the process lives on as before.
  }
}

void LauncherApp::OnUnhandledException() {
  try {
    throw;
  } catch (const std::exception& error) {
    std::cerr << "Unhandled exception: " << error.what() << std::endl;
    session_.log.Record(std::string("failure: unhandled exception: ") + error.what());
  } catch (...) {
    std::cerr << "Unhandled unknown exception" << std::endl;
    session_.log.Record("failure: unhandled unknown exception");
  }
}

void LauncherApp::abortApplication(const std::string& message, const std::string& reason) {
  reportStartFailure(session_.log, message, reason);
  showMessage(message);
}

void LauncherApp::showMessage(const std::string& message) {
  wxMessageBox(wxString::FromUTF8(message), "Message", wxOK | wxCENTRE);
}
