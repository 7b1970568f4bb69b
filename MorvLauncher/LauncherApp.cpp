#include "LauncherApp.h"

#include "ClassCacheLaunch.h"
#include "CommandLine.h"
#include "Deployment.h"
#include "EarlyKeyState.h"
#include "JavaLauncher.h"
#include "Manifest.h"
#include "Platform.h"
#include "Posix.h"
#include "StartManifest.h"
#include "Startup.h"
#include "UtcTime.h"
#include "Utility.h"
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
#include <ctime>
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
  LauncherState state;  // with the Control key when it could be read before the toolkit
  std::optional<bool> controlHeld;  // nullopt: the toolkit reads it in OnInit
  LaunchLog log;
  HttpOptions http;
  WarmStart* warmStart = nullptr;  // null when its thread could not be made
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
  early.state.OS_NAME = platform::Name();
  early.state.manifestUrl = manifestUrl();
  // The arguments after the program name, as bytes, exactly as given.
  early.state.client = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  early.state.exePath = Utility::ExePath();
  // Holding the Command key (Control outside macOS) asks for the chooser,
  // like "-c". Read here when it can be, so that the warm start may make the
  // VM while the toolkit starts: this reading is then the start's only one.
  early.controlHeld = controlHeldBeforeToolkit();
  if (early.controlHeld.value_or(false)) early.state.client.automaticClientChoice = false;
  // Without a log (a read-only data folder) the start goes on all the same.
  (void)early.log.Open(early.state.exePath);
  early.log.Record("start at " + utcTimeText(std::time(nullptr)) + ": launcher " + LAUNCHER_VERSION + " for " +
                   early.state.OS_NAME + ", data folder " + early.state.exePath + ", manifest " +
                   early.state.manifestUrl);
  early.http = manifestHttpOptions();
  early.http.log = &early.log;
  // Without a thread for the warm start the sequence fetches and launches by
  // itself.
  try {
    early.warmStart = new WarmStart(early.state, early.http);
    // The launch is settled unless the toolkit still has to read the key.
    if (early.controlHeld) early.warmStart->Proceed(early.state.client.automaticClientChoice);
  } catch (const std::system_error&) {
    early.warmStart = nullptr;
  }

  const int status = wxEntry(argc, argv);
  // A toolkit that did not start (no display) never reached OnInit: unless
  // the launch was settled before the toolkit, no VM is made while the
  // process ends.
  if (early.warmStart) early.warmStart->Proceed(false);
  return status;
}

LauncherApp::LauncherApp() : log_(earlyStart().log) {}

LauncherApp::~LauncherApp() = default;

bool LauncherApp::OnInit() {
  // After the hand-off the event loop runs on with no window of ours: the
  // game's own windows are not the toolkit's.
  SetExitOnFrameDelete(false);
  // The one image format a start reads from a file: the icon. (The splash
  // is XPM data built in, which the toolkit decodes without a handler.)
  wxImage::AddHandler(new wxICOHandler);

  EarlyStart& early = earlyStart();
  state_ = early.state;
  warmStart_ = early.warmStart;
  if (!early.controlHeld) {
    // Holding the Command key (Control outside macOS) asks for the chooser,
    // like "-c". The warm start makes its VM only for a launch no chooser
    // can change.
    if (wxGetKeyState(WXK_CONTROL)) state_.client.automaticClientChoice = false;
    if (warmStart_) warmStart_->Proceed(state_.client.automaticClientChoice);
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

  StartupContext context{ui, log_, {}, {}, {}};
  context.fetchManifest = [this, &early](nlohmann::json& manifest, const std::function<void()>& whileWaiting) {
    if (!warmStart_)
      return fetchStartManifest(state_.manifestUrl, state_.exePath, manifest, whileWaiting, early.http, &log_);
    Status fetched = warmStart_->TakeManifest(manifest, whileWaiting);
    // The warm start's check of the client jar: the sequence's own check
    // takes it when the jar has not changed since.
    if (fetched) state_.verifiedJar = warmStart_->VerifiedJar();
    return fetched;
  };
  context.downloads.http.log = &log_;
  if (const auto failure = runStartup(state_, context)) {
    abortApplication(failure->step->failureMessage(), failure->status.reason());
    return false;
  }
  ui.CloseProgress();

  if (Status launched = launchGame(); !launched) {
    abortApplication(gameNotStartedMessage(), launched.reason());
    return false;
  }
  if (!StartLaunchPoll()) {
    abortApplication(gameNotStartedMessage(), "the launch poll's thread could not be created");
    return false;
  }
  log_.Record("hand-off: the launcher phase runs");
  return true;
}

Status LauncherApp::launchGame() {
  // On a warm start the launcher, and its VM, were made while the windows
  // were shown.
  NewLauncher made;
  const Status taken = launcherForHandOff(warmStart_, buildLaunchSetup(state_), log_, made);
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
  log_.Record("the game phase runs");
  launcher_->startJava(false);
  if (platform::EndsProcessWithTheGame()) endWithTheGame();
}

void LauncherApp::endWithTheGame() {
  const int status = launcher_->MainThrew() ? 1 : 0;
  log_.Record("the game phase returned" + std::string(status ? " with an exception" : "") +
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
    log_.Record(std::string("failure: unhandled exception: ") + error.what());
  } catch (...) {
    std::cerr << "Unhandled unknown exception" << std::endl;
    log_.Record("failure: unhandled unknown exception");
  }
}

void LauncherApp::abortApplication(const std::string& message, const std::string& reason) {
  std::cerr << message << std::endl;
  log_.Record("failure: " + message);
  if (!reason.empty()) {
    std::cerr << "reason: " << reason << std::endl;
    log_.Record("reason: " + reason);
  }
  wxMessageBox(wxString::FromUTF8(message), "Message", wxOK | wxCENTRE);
}
