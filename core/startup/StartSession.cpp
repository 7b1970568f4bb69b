/*
 * Prepares a start and runs its steps. beginStart must come first: it fills the state, opens the
 * log and makes the HTTP client that runStartSession then hands to the manifest fetch and the
 * downloads. The outcome holds either a launch or the failed step's texts.
 */
#include "StartSession.h"

#include "CommandLine.h"
#include "DataFolder.h"
#include "Deployment.h"
#include "HttpClient.h"
#include "Manifest.h"
#include "Platform.h"
#include "StartManifest.h"
#include "UtcTime.h"

#include <ctime>
#include <iostream>

void beginStart(StartSession& session, const std::vector<std::string>& arguments) {
  LauncherState& state = session.state;
  state.OS_NAME = platform::Name();
  state.manifestUrl = manifestUrl();
  state.client = parseCommandLine(arguments);
  session.downloadConnections = asksForSingleConnection(arguments) ? 1 : kMaxDownloadConnections;
  // Must be set before the log is opened, as the log lies in this folder.
  state.exePath = userDataFolder();
  // Without a log (a read-only data folder) the start goes on all the same.
  (void)session.log.Open(state.exePath);
  session.log.Record("start at " + utcTimeText(std::time(nullptr)) + ": launcher " + LAUNCHER_VERSION + " for " +
                     state.OS_NAME + ", data folder " + state.exePath + ", " +
                     manifestSourceText(state.manifestUrl, manifestMirrorUrls()));
  if (session.downloadConnections == 1) session.log.Record("downloads on one connection each (-single-connection)");
  session.http = manifestHttpOptions();
  // The options keep the address of the session's own log, so the session has to outlive the
  // requests made with them.
  session.http.log = &session.log;
  // One client for every request of the start: the warm start's fetch, then
  // the downloads, reuse its connections.
  session.http.client = std::make_shared<HttpClient>();
}

StartOutcome runStartSession(StartSession& session, StartupUi& ui, ManifestSource fetchManifest) {
  if (!fetchManifest) {
    // Captures the session by reference; the fetch runs inside runStartup below, while the
    // caller's session is still there.
    fetchManifest = [&session](nlohmann::json& manifest, const std::function<void()>& whileWaiting) {
      return fetchStartManifest(session.state.manifestUrl, session.state.exePath, manifest, whileWaiting,
                                session.http, &session.log);
    };
  }
  StartupContext context{ui, session.log, std::move(fetchManifest), {}, {}, {}};
  // The downloads have HTTP options of their own. The log and the client are carried over from the
  // session, but not the other settings manifestHttpOptions made for the manifest.
  context.downloads.http.log = &session.log;
  context.downloads.http.client = session.http.client;
  context.downloads.maxConnections = session.downloadConnections;
  StartOutcome outcome;
  // A failure is reported here once, and `launch` stays empty, which is how the caller tells the
  // two endings apart.
  if (const auto failure = runStartup(session.state, context)) {
    outcome.message = failure->step->failureMessage();
    outcome.reason = failure->status.reason();
    reportStartFailure(session.log, outcome.message, outcome.reason);
    return outcome;
  }
  outcome.launch = buildLaunchSetup(session.state);
  return outcome;
}

void reportStartFailure(EventLog& log, const std::string& message, const std::string& reason) {
  std::cerr << message << std::endl;
  log.Record("failure: " + message);
  if (reason.empty()) return;
  std::cerr << "reason: " << reason << std::endl;
  log.Record("reason: " + reason);
}
