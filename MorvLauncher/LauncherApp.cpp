#include "LauncherApp.h"

#include "CommandLine.h"
#include "Deployment.h"
#include "EarlyLaunch.h"
#include "JavaLauncher.h"
#include "LauncherSettings.h"
#include "LauncherState.h"
#include "LauncherSteps.h"
#include "Manifest.h"
#include "Platform.h"
#include "Utility.h"
#include "morv_banner.xpm"

#include <wx/bitmap.h>
#include <wx/filefn.h>
#include <wx/image.h>
#include <wx/msgdlg.h>
#include <wx/progdlg.h>
#include <wx/splash.h>
#include <wx/utils.h>
#include <wx/weakref.h>

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <vector>

// The launcher state. Objects whose destructors would touch the toolkit are
// made on the heap and never destroyed: a hosted client that calls
// System.exit runs the global destructors while GTK is still running.
const std::string OS_NAME = platform::Name();
nlohmann::json& manifest = *new nlohmann::json(0);
std::string exePath;
std::string targetClient;
bool lowMemClient = false;
bool testClient = false;
std::string stateRuntimeName, stateRuntimeURL, stateRuntimeCRC;
std::string stateClientName, stateClientURL, stateClientCRC;
std::string jarFilename;
wxIconBundle& icon = *new wxIconBundle;
const wxEventType EVT_MACLAUNCH = wxNewEventType();
EarlyLaunch* earlyLaunch = nullptr;
LauncherSettings& Settings = *new LauncherSettings;
JavaLauncher* Launcher = nullptr;
bool launchedSecond = false;

namespace {

// The arguments after the program name, as bytes, exactly as given.
std::vector<std::string>& programArguments() {
  static auto& arguments = *new std::vector<std::string>;
  return arguments;
}

const char kIconFile[] = "morv_icon_128.ico";
const char kMainClass[] = "com/daderevadu/client/launcherfx/MorvLaunchWrapper";

std::string gameNotStartedMessage() { return "The game could not be started. " + failureHint(); }

// The launch poll's body: wakes the GUI thread four times a second until the
// process ends.
void* pollLaunch(void* app) {
  for (;;) {
    static_cast<LauncherApp*>(app)->QueueLaunchMac();
    usleep(250000);
  }
  return nullptr;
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

  const CommandLine options = parseCommandLine(programArguments());
  targetClient = options.targetClient;
  lowMemClient = options.lowMemClient;
  testClient = options.testClient;
  // Holding the Command key (Control outside macOS) asks for the chooser, like "-c".
  const bool automaticClientChoice = options.automaticClientChoice && !wxGetKeyState(WXK_CONTROL);

  exePath = Utility::ExePath();

  const bool hasIcon = wxFileExists(kIconFile);
  if (hasIcon) icon = wxIconBundle(kIconFile, wxBITMAP_TYPE_ANY);

  Bind(wxEventTypeTag<wxCommandEvent>(EVT_MACLAUNCH), &LauncherApp::OnLaunchMac, this, wxID_ANY);

  // The splash closes itself after its time-out or a click; the weak
  // reference tells whether it is still there.
  wxWeakRef<wxSplashScreen> splash =
      new wxSplashScreen(wxBitmap(morv_banner), wxSPLASH_CENTRE_ON_SCREEN | wxSPLASH_TIMEOUT, 6000, nullptr,
                         wxID_ANY, wxDefaultPosition, wxDefaultSize, wxSIMPLE_BORDER | wxSTAY_ON_TOP);
  if (hasIcon) splash->SetIcons(icon);
  splash->InitDialog();
  splash->Show(true);
  // From here on the fetch, and on a warm start the VM's creation, run
  // beside the painting of the splash and the progress dialog. Without a
  // thread for them the sequence fetches and launches by itself.
  try {
    earlyLaunch = new EarlyLaunch({manifestUrl(), exePath, OS_NAME, kMainClass,
                                   {automaticClientChoice, targetClient, lowMemClient, testClient}, {}});
  } catch (const std::system_error&) {
    earlyLaunch = nullptr;
  }
  wxYield();

  if (!updateManifest()) {
    abortApplication("Failed to get update information. " + failureHint());
    return false;
  }
  // Hidden now: a window scheduled for deletion stays visible until the
  // toolkit's main loop runs, which is after the whole update.
  if (splash) {
    splash->Hide();
    splash->Destroy();
  }

  auto* dialog = new wxProgressDialog("Morv Radiza Launcher", "Launching Morv Radiza...", 100, nullptr,
                                      wxPD_CAN_ABORT | wxPD_APP_MODAL);
  if (hasIcon) dialog->SetIcons(icon);

  if (!MacCheckVersion()) {
    abortApplication(std::string("This launcher is outdated. Please download and install a new version from ") +
                     WEBSITE_HOST);
    return false;
  }
  if (!selectRuntime()) {
    abortApplication("Failed to get Java runtime information. " + failureHint());
    return false;
  }
  if (!updateRuntime(dialog)) {
    abortApplication("Failed to update Java runtime. " + failureHint());
    return false;
  }
  if (!selectClient(dialog, automaticClientChoice)) {
    abortApplication("Failed to find the client version.");
    return false;
  }
  if (!updateClient(dialog)) {
    abortApplication("Failed to update the client. " + failureHint());
    return false;
  }
  deleteOldClients();
  // Deleted at once, not through Destroy(): the dialog runs its own event
  // loop until the toolkit's main loop starts and must go before that.
  delete dialog;

  if (launchGame() != 0) {
    abortApplication(gameNotStartedMessage());
    return false;
  }
  if (!StartLaunchPoll()) {
    abortApplication(gameNotStartedMessage());
    return false;
  }
  return true;
}

int LauncherApp::launchGame() {
  Settings.Initialize();
  const LaunchSetup setup{exePath + "/" + OS_NAME + "/runtime", jarFilename, getJVMArgs(), getHashArg()};
  Settings.AddJVMArgs(setup.jvmArgs);
  // On a warm start the launcher, and its VM, were made while the windows
  // were shown. A process gets one VM: a launcher made for another launch
  // (which the same manifest and files cannot give) cannot be replaced.
  const EarlyLaunch::Made early = earlyLaunch ? earlyLaunch->TakeLauncher() : EarlyLaunch::Made{};
  if (early.launcher) {
    if (early.setup != setup || !early.initialized) return 1;
    Launcher = early.launcher;
  } else {
    Launcher = new JavaLauncher(&Settings);
    configureLaunch(*Launcher, setup, kMainClass);
    if (!Launcher->Initialize()) return 1;
  }
  // The end of the launcher phase wakes the GUI thread at once; the poll
  // is the fallback.
  Launcher->SetLauncherDoneCallback([this] { QueueLaunchMac(); });
  return Launcher->StartProgram() ? 0 : 1;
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
  if (!Launcher->IsLauncherDone() || launchedSecond) return;
  // Set first: events handled while the game phase (or the box below) runs
  // on this thread must do nothing.
  launchedSecond = true;
  if (Launcher->LauncherFailed()) {
    abortApplication(gameNotStartedMessage());
    // End here rather than through the toolkit's clean-up: the launch poll
    // still posts to this application object, and the runtime library that
    // failed to make a VM stays loaded.
    std::fflush(nullptr);
    std::_Exit(255);
  }
  Launcher->startJava(false);
}

void LauncherApp::OnUnhandledException() {
  try {
    throw;
  } catch (const std::exception& error) {
    std::cerr << "Unhandled exception: " << error.what() << std::endl;
  } catch (...) {
    std::cerr << "Unhandled unknown exception" << std::endl;
  }
}

bool LauncherApp::MacCheckVersion() { return isLauncherCurrent(manifest); }

void LauncherApp::abortApplication(std::string message) {
  std::cerr << message << std::endl;
  wxMessageBox(wxString::FromUTF8(message), "Message", wxOK | wxCENTRE);
}
