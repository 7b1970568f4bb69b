// The application object: runs the start-up sequence (core/startup/Startup.h) on
// the GUI thread, then hands the process to the hosted Java client.
//
// What lives until the process ends, on purpose: the VM host (launcher_)
// and its settings record (settings_) are made with new and never deleted.
// A process holds one Java VM, which cannot be torn down, and a client that
// calls System.exit runs the global destructors while the game's threads
// and the toolkit still run; nothing the game may still touch is destroyed.
// The application object itself belongs to the toolkit.
#pragma once

#include "GameLaunch.h"
#include "StartSession.h"
#include "Status.h"

#include <wx/app.h>
#include <wx/iconbndl.h>

#include <string>

class JavaLauncher;
class LauncherSettings;
class WarmStart;

class LauncherApp : public wxApp {
 public:
  // Takes over what main made before the toolkit started: the start's
  // session (beginStart: the launcher state, with the Control key when it
  // could be read before the toolkit, and the open log) and the warm start.
  LauncherApp();
  ~LauncherApp() override;

  // Runs the whole start-up sequence (runStartSession, with the windows).
  // True when the game was handed off, false after a failure has been shown
  // (the process then ends with 255).
  bool OnInit() override;

  // An exception that leaves OnInit (a manifest of the wrong form) ends the
  // launcher with its own text on standard error and no message box.
  void OnUnhandledException() override;

  // Configures the Java VM host for the launch the sequence ended with and
  // starts the launcher phase on the VM thread; takes the warm start's VM host when it
  // made one. A failure when the VM host could not be initialised or its
  // thread not started.
  Status launchGame();

  // Starts the launch poll: a thread that queues EVT_MACLAUNCH every 250 ms
  // for the rest of the process's life. False ("Error creating thread" on
  // standard error) when the thread cannot be created.
  bool StartLaunchPoll();

  // Queues one launch event on the application; safe from any thread.
  void QueueLaunchMac();

  // Handles a launch event: once the launcher phase has returned, runs the
  // game phase on the GUI thread, once; when the VM could not be made, ends
  // the launcher with a message box instead.
  void OnLaunchMac(wxCommandEvent& event);

  // Shows `message` in a modal box (caption "Message") and on standard error,
  // followed there by "reason: " and `reason` when it is not empty; both go
  // to launcher.log (reportStartFailure). Returns when the player dismisses
  // the box; the caller then ends the launcher.
  void abortApplication(const std::string& message, const std::string& reason = "");

 private:
  // The modal box alone (a failure runStartSession has already reported).
  void showMessage(const std::string& message);

  // Linux: once the game phase has returned, waits on a thread of its own
  // until the game has no thread left, then ends the process like `java`:
  // status 1 when the game phase's main threw, 0 otherwise.
  void endWithTheGame();

  StartSession& session_;  // main's: the launcher state and the log, open since the process began
  LaunchSetup launch_;     // what the sequence ended with
  wxIconBundle icon_;
  WarmStart* warmStart_ = nullptr;      // main's, never deleted
  LauncherSettings* settings_ = nullptr;  // never deleted (see above)
  JavaLauncher* launcher_ = nullptr;      // never deleted (see above)
  bool launchedSecond_ = false;           // the game phase has been started
};

wxDECLARE_APP(LauncherApp);
