// The application object: the start-up and update sequence on the GUI
// thread, then the hand-off of the process to the hosted Java client.
#pragma once

#include <wx/app.h>

#include <string>

class LauncherApp : public wxApp {
 public:
  ~LauncherApp() override;

  // Runs the whole start-up sequence. True when the game was handed off,
  // false after a failure has been shown (the process then ends with 255).
  bool OnInit() override;

  // An exception that leaves OnInit (a manifest of the wrong form) ends the
  // launcher with its own text on standard error and no message box.
  void OnUnhandledException() override;

  // True when the manifest's "mac-version" is this launcher's version.
  static bool MacCheckVersion();

  // Configures the Java VM host from the launcher state and the manifest and
  // starts the launcher phase on the VM thread. 0 when it was started, 1 when
  // the VM host could not be initialised or its thread not started.
  int launchGame();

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

  // Shows `message` in a modal box (caption "Message") and on standard error.
  // Returns when the user dismisses it; the caller then ends the launcher.
  void abortApplication(std::string message);
};

wxDECLARE_APP(LauncherApp);
