#include "LauncherApp.h"

#include "CommandLine.h"
#include "Deployment.h"
#include "JavaLauncher.h"
#include "LauncherSettings.h"
#include "Manifest.h"
#include "Platform.h"
#include "Startup.h"
#include "TrustedManifest.h"
#include "Utility.h"
#include "WarmStart.h"
#include "WxStartupUi.h"

#include <wx/filefn.h>
#include <wx/image.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Queued by the launch poll.
const wxEventType EVT_MACLAUNCH = wxNewEventType();

const char kIconFile[] = "morv_icon_128.ico";

// The arguments after the program name, as bytes, exactly as given.
std::vector<std::string>& programArguments() {
  static auto& arguments = *new std::vector<std::string>;
  return arguments;
}

// The launch poll's body: wakes the GUI thread four times a second until the
// process ends.
void* pollLaunch(void* app) {
  for (;;) {
    static_cast<LauncherApp*>(app)->QueueLaunchMac();
    usleep(250000);
  }
  return nullptr;
}

std::string utcNow() {
  char text[32];
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace

wxIMPLEMENT_APP_NO_MAIN(LauncherApp);

int main(int argc, char** argv) {
  programArguments().assign(argv + 1, argv + argc);
  return wxEntry(argc, argv);
}

LauncherApp::~LauncherApp() = default;

bool LauncherApp::OnInit() {
  // After the hand-off the event loop runs on with no window of ours: the
  // game's own windows are not the toolkit's.
  SetExitOnFrameDelete(false);
  wxInitAllImageHandlers();

  state_.OS_NAME = platform::Name();
  state_.manifestUrl = manifestUrl();
  state_.client = parseCommandLine(programArguments());
  // Holding the Command key (Control outside macOS) asks for the chooser, like "-c".
  if (wxGetKeyState(WXK_CONTROL)) state_.client.automaticClientChoice = false;
  state_.exePath = Utility::ExePath();

  // Without a log (a read-only data folder) the start goes on all the same.
  (void)log_.Open(state_.exePath);
  log_.Record("start at " + utcNow() + ": launcher " + LAUNCHER_VERSION + " for " + state_.OS_NAME +
              ", data folder " + state_.exePath + ", manifest " + state_.manifestUrl);

  if (wxFileExists(kIconFile)) icon_ = wxIconBundle(kIconFile, wxBITMAP_TYPE_ANY);
  Bind(wxEventTypeTag<wxCommandEvent>(EVT_MACLAUNCH), &LauncherApp::OnLaunchMac, this, wxID_ANY);

  WxStartupUi ui(icon_);
  // From here on the fetch, and on a warm start the VM's creation, run
  // beside the painting of the splash and the progress dialog. Without a
  // thread for them the sequence fetches and launches by itself.
  HttpOptions http = manifestHttpOptions();
  http.log = &log_;
  try {
    warmStart_ = new WarmStart(state_, http);
  } catch (const std::system_error&) {
    warmStart_ = nullptr;
  }
  wxYield();

  StartupContext context{ui, log_, {}, {}, {}};
  context.fetchManifest = [this, &http](nlohmann::json& manifest, const std::function<void()>& whileWaiting) {
    return warmStart_ ? warmStart_->TakeManifest(manifest, whileWaiting)
                      : fetchTrustedManifest(state_.manifestUrl, state_.exePath, manifest, whileWaiting, http, &log_);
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
  const LaunchSetup setup = buildLaunchSetup(state_);
  // On a warm start the launcher, and its VM, were made while the windows
  // were shown. A process gets one VM: a launcher made for another launch
  // (which the same manifest and files cannot give) cannot be replaced.
  const WarmStart::Made warm = warmStart_ ? warmStart_->TakeLauncher() : WarmStart::Made{};
  if (warm.launcher) {
    if (warm.setup != setup) return Status::Failure("the warm start's Java VM was made for another launch");
    if (!warm.initialized) return Status::Failure("no loadable Java runtime library below " + setup.runtimeFolder);
    launcher_ = warm.launcher;
    log_.Record("warm start: the Java VM was made while the windows were shown");
  } else {
    settings_ = new LauncherSettings;
    settings_->Initialize();
    settings_->AddJVMArgs(setup.jvmArgs);
    launcher_ = new JavaLauncher(settings_);
    configureLaunch(*launcher_, setup);
    if (!launcher_->Initialize()) return Status::Failure("no loadable Java runtime library below " + setup.runtimeFolder);
  }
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
    abortApplication(gameNotStartedMessage(), "the Java VM could not be created (its own reason is on standard error)");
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
