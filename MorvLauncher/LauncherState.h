// The launcher state: the values through which the start-up steps hand
// their results on. Defined in LauncherApp.cpp, written on the GUI thread
// only, alive until the process ends.
#pragma once

#include <wx/event.h>
#include <wx/iconbndl.h>

#include <nlohmann/json.hpp>

#include <string>

class EarlyLaunch;
class JavaLauncher;
class LauncherSettings;

extern const std::string OS_NAME;       // "linux64", "osx64": names the runtime entry and folder
extern nlohmann::json& manifest;        // the parsed update manifest
extern std::string exePath;             // the data folder, without trailing "/"
extern std::string targetClient;        // "-client NAME", or the chooser's pick
extern bool lowMemClient;               // "-lowmem"
extern bool testClient;                 // "-test"
extern std::string stateRuntimeName, stateRuntimeURL, stateRuntimeCRC;
extern std::string stateClientName, stateClientURL, stateClientCRC;
extern std::string jarFilename;         // the client jar to launch, without folder
extern wxIconBundle& icon;              // the application icon, when its file exists
extern const wxEventType EVT_MACLAUNCH;  // queued by the launch poll

// The start's work that needs no window (the manifest fetch and, on a warm
// start, the VM's creation), begun when the splash screen is up; made once,
// never deleted.
extern EarlyLaunch* earlyLaunch;

// The launch (set up by LauncherApp::launchGame).
extern LauncherSettings& Settings;  // VM settings, extended with the manifest's options
extern JavaLauncher* Launcher;      // the VM host, made once, never deleted; on a warm
                                    // start the one earlyLaunch made, whose own
                                    // settings record equals Settings
extern bool launchedSecond;         // the game phase has been started
