// A start of the launcher from its first moment to the hand-off, as far as
// it needs no window: the one path that the application (LauncherApp) and
// the tests' start-up host (morv-startup-host, the fault sweep's subject)
// both take, so that what the tests drive is what players run.
//
//   beginStart       the launcher state from the command line, the platform
//                    and the deployment; launcher.log opened with the
//                    start's first line
//   runStartSession  the start-up steps (runStartup); the launch they end
//                    with, or the failure, reported on standard error and in
//                    launcher.log
// What needs the toolkit stays with the caller: the windows (its
// StartupUi), the message box, the key held at start, the Java VM.
#pragma once

#include "Download.h"
#include "EventLog.h"
#include "GameLaunch.h"
#include "Http.h"
#include "LaunchLog.h"
#include "LauncherState.h"
#include "Startup.h"

#include <optional>
#include <string>
#include <vector>

struct StartSession {
  LauncherState state;
  LaunchLog log;     // open once beginStart has run, unless the data folder refused it
  // The manifest's fetches, logged to `log`, through the start's one client
  // (the downloads share it).
  HttpOptions http;
  // Connections a download may use at once: 1 after "-single-connection".
  int downloadConnections = kMaxDownloadConnections;
};

// Fills `session` for a start whose command line, after the program name,
// is `arguments`: the platform's name, the manifest URL (MANIFEST_URL, or
// MORV_MANIFEST_URL), the client request, the downloads' connections, the
// user's data folder. Opens
// launcher.log there (rotating the last start's) and records the start's
// line: its time, the launcher's version, the platform, the data folder and
// the manifest URL with the keys it must be signed with (manifestSourceText).
// A log that cannot be opened (a read-only data folder)
// leaves the start to go on without one.
void beginStart(StartSession& session, const std::vector<std::string>& arguments);

// How runStartSession ended.
struct StartOutcome {
  std::optional<LaunchSetup> launch;  // all steps succeeded: what the game is started with
  std::string message;                // else: the failed step's message box text
  std::string reason;                 // and why ("" when nothing more is known)
};

// Runs the start-up steps on session.state with `ui`, the manifest coming
// from `fetchManifest` (empty: fetchStartManifest with session.http, as a
// start without a warm start fetches it) and the downloads logged to
// session.log. On success the launch (buildLaunchSetup); on failure the
// step's message and reason, already written to standard error and
// launcher.log (reportStartFailure). A manifest member of the wrong type
// raises nlohmann::json::type_error, as runStartup and buildLaunchSetup
// do; nothing is reported for it here.
StartOutcome runStartSession(StartSession& session, StartupUi& ui, ManifestSource fetchManifest = {});

// The report of a failure that ends a start: `message` on standard error
// and "failure: <message>" in `log`, then, when `reason` is not empty,
// "reason: <reason>" in both.
void reportStartFailure(EventLog& log, const std::string& message, const std::string& reason);
