// The start-up sequence, written once: each step's work, its check and its
// failure message. The application runs the steps (runStartup); the warm
// start asks the same steps whether each is already satisfied
// (findWarmLaunch), so the two can never drift apart.
//
// The steps, in order (the first false ends the start with the step's
// message box and exit status 255):
//   fetch the manifest          under the splash screen
//   check the launcher version  from here on under the progress dialog
//   select the runtime
//   lock the data folder        waits while another start updates it
//   remove leftovers            of an interrupted start
//   update the runtime
//   select the client           the chooser, when asked for
//   update the client
//   remove unlisted clients
//   release the data folder     before the game starts
// A manifest member of the wrong type raises nlohmann::json::type_error out
// of the step that reads it; runStartup lets it pass (the application ends
// with the error's text and no message box).
#pragma once

#include "Download.h"
#include "EventLog.h"
#include "FolderLock.h"
#include "GameLaunch.h"
#include "LauncherState.h"
#include "Progress.h"
#include "SiteBases.h"
#include "Status.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// What the steps need from the windows around them (the launcher's splash,
// progress dialog and client chooser; tests bring their own). Called on the
// thread that runs the steps.
class StartupUi {
 public:
  virtual ~StartupUi() = default;
  // About every 50 ms while the manifest is fetched (repaints the splash).
  virtual void KeepPainting() = 0;
  // Once, before the first step that shows progress: the splash gives way to
  // the progress dialog.
  virtual void ShowProgress() = 0;
  // The progress dialog, once ShowProgress has been called.
  virtual ProgressSink& Progress() = 0;
  // The client chooser over `names`: the index of the player's pick, or 0
  // when the chooser is left any other way (an index past the end of an
  // empty list changes nothing).
  virtual std::size_t AskForClient(const std::vector<std::string>& names) = 0;
};

// Where the first step gets the manifest: fetchStartManifest, or the warm
// start's fetch that began earlier. Same contract as fetchStartManifest.
using ManifestSource = std::function<Status(nlohmann::json& manifest, const std::function<void()>& whileWaiting)>;

// What the steps work with besides the launcher state.
struct StartupContext {
  StartupUi& ui;
  EventLog& log;
  ManifestSource fetchManifest;
  DownloadOptions downloads;  // the runtime's and the client's transfers
  FolderLock lock;            // held from "lock the data folder" to "release the data folder"
  // The servers of the site that the runtime's and the client's files come
  // from (SiteBases.h): set by "fetch the manifest", the one that worked
  // moved first as they are fetched.
  SiteBases sites;
};

struct StartupStep {
  const char* name;    // for launcher.log
  bool showsProgress;  // runs under the progress dialog (false: under the splash)
  // The message box's text when the step fails.
  std::string (*failureMessage)();
  // True when the step would succeed without downloading, unpacking,
  // asking the player, waiting or raising an error, given what the steps
  // before it left in `state`; then `state` is left as the step would leave
  // it. Reads files, writes none. Null for the manifest's fetch, which a
  // warm start has already done.
  bool (*isSatisfied)(LauncherState& state);
  Status (*run)(LauncherState& state, StartupContext& context);
};

// All steps, in order.
const std::vector<StartupStep>& startupSteps();

struct StartupFailure {
  const StartupStep* step;  // the step that failed
  Status status;            // why
};

// Runs every step in order, logging each with its time, and calls
// context.ui.ShowProgress() before the first step that shows progress.
// nullopt when all succeeded; else the first failure.
std::optional<StartupFailure> runStartup(LauncherState& state, StartupContext& context);

// The launch of a start whose steps after the manifest's fetch would all be
// satisfied (isSatisfied) with `state`, whose manifest has been fetched:
// buildLaunchSetup of the state they leave. nullopt when a step has work to
// do or would fail; never throws; writes nothing. When warm and
// `verifiedJar` is given, it receives the client jar's note (the check read
// the jar; "update the client" takes the note instead of reading it again).
std::optional<LaunchSetup> findWarmLaunch(LauncherState state, std::optional<VerifiedFile>* verifiedJar = nullptr);

// The message box's text when the game cannot be started after the update.
std::string gameNotStartedMessage();
