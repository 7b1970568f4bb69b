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

  // Handles the launch poll's event: starts the game phase once the
  // launcher phase has returned.
  void OnLaunchMac(wxCommandEvent& event);

  // Shows `message` in a modal box (caption "Message") and on standard error.
  // Returns when the user dismisses it; the caller then ends the launcher.
  void abortApplication(std::string message);
};

wxDECLARE_APP(LauncherApp);
