/*
 * Defines the start-up as one ordered table of steps and walks it in two ways. runStartup calls
 * each step's `run`, which does the work, and stops at the first failure. findWarmLaunch calls the
 * `isSatisfied` checks instead, to learn whether the game can start with nothing left to do. Steps
 * pass results on through LauncherState, and the checks write to it as well, so the order of the
 * table matters in both walks: the runtime entry, for one, must be selected before its folder is
 * examined.
 */
#include "Startup.h"

#include "ClientProvision.h"
#include "Deployment.h"
#include "FileDigests.h"
#include "Leftovers.h"
#include "Manifest.h"
#include "RuntimeProvision.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>

namespace {

// Failure messages, shown as they are in the message box.
std::string updateInformationFailed() { return "Failed to get update information. " + failureHint(); }
std::string launcherOutdated() {
  return std::string("This launcher is outdated. Please download and install a new version from ") + WEBSITE_HOST;
}
std::string runtimeInformationFailed() { return "Failed to get Java runtime information. " + failureHint(); }
std::string runtimeUpdateFailed() { return "Failed to update Java runtime. " + failureHint(); }
std::string clientNotFound() { return "Failed to find the client version."; }
std::string clientUpdateFailed() { return "Failed to update the client. " + failureHint(); }

// fetch the manifest
Status fetchTheManifest(LauncherState& state, StartupContext& context) {
  // The callback lets the window repaint while the fetch waits.
  Status fetched = context.fetchManifest(state.manifest, [&context] { context.ui.KeepPainting(); });
  if (fetched) {
    // The state's own manifest URL goes first, the mirrors after it.
    std::vector<std::string> manifestUrls{state.manifestUrl};
    for (const std::string& mirror : manifestMirrorUrls()) manifestUrls.push_back(mirror);
    // Needs the parsed manifest, hence only after a successful fetch. The runtime and client
    // updates later receive these sites by address from the context.
    context.sites = startFileBases(manifestUrls, state.manifest, state.exePath);
  }
  return fetched;
}

// check the launcher version
bool launcherIsCurrent(LauncherState& state) { return isLauncherCurrent(state.manifest); }
Status checkLauncherVersion(LauncherState& state, StartupContext&) {
  // Asks the same question as launcherIsCurrent, so the warm start and the sequence cannot
  // disagree about the version.
  if (isLauncherCurrent(state.manifest)) return Status::Ok();
  return Status::Failure("the manifest asks for launcher version \"" + readMetaString(state.manifest, manifest_key::kMacVersion) +
                         "\", this launcher is " + LAUNCHER_VERSION);
}

// select the runtime
bool runtimeSelected(LauncherState& state) {
  const auto entry = findRuntimeEntry(state.manifest, state.OS_NAME);
  // Kept in the state even when only the check was asked for: the later checks and
  // buildLaunchSetup read the name and CRC-32 from here. Without a match the old entry stays.
  if (entry) state.stateRuntime = *entry;
  return entry.has_value();
}
Status selectRuntime(LauncherState& state, StartupContext&) {
  if (runtimeSelected(state)) return Status::Ok();
  return Status::Failure("the manifest lists no runtime named " + state.OS_NAME);
}

// lock the data folder
bool alwaysSatisfied(LauncherState&) { return true; }
Status lockDataFolder(LauncherState& state, StartupContext& context) {
  Status locked = acquireFolderLock(context.lock, state.exePath, context.ui.Progress());
  // Success does not mean that the lock is held. Where locking is unavailable the status is still
  // good, and the start goes on with the reason in the log.
  if (locked && !context.lock.held())
    context.log.Record("lock the data folder: going on without the lock: " + context.lock.whyUnavailable());
  return locked;
}

// remove leftovers
bool noLeftovers(LauncherState& state) {
  // The class cache's leftovers are removed all the same, and nothing of a
  // launch depends on them: they do not make a start cold.
  const std::vector<std::string> found = findLeftovers(state.exePath, state.stateRuntime.name);
  // True for an empty list too, so a folder without leftovers counts as satisfied.
  return std::all_of(found.begin(), found.end(), isClassCacheFile);
}
Status removeTheLeftovers(LauncherState& state, StartupContext& context) {
  // A leftover that stays costs disk space, not correctness: noted, not fatal.
  if (Status removed = removeLeftovers(state.exePath, state.stateRuntime.name); !removed)
    context.log.Record("note: " + removed.reason());
  return Status::Ok();
}

// update the runtime
bool runtimeCurrent(LauncherState& state) {
  // Compares with the CRC-32 of the entry that runtimeSelected or selectRuntime stored, so one of
  // them must have run before.
  return runtimeIsCurrent(runtimeLayout(state.exePath, state.stateRuntime.name), state.stateRuntime.crc32);
}
Status updateRuntime(LauncherState& state, StartupContext& context) {
  return installRuntime(state.exePath, state.stateRuntime, context.ui.Progress(), context.downloads,
                        findRuntimePatches(state.manifest, state.OS_NAME), &context.sites);
}

// select the client
bool clientChosenWithoutAsking(LauncherState& state) {
  // A player who asked for the chooser has to be shown it, so such a start is never warm.
  if (!state.client.automaticClientChoice) return false;
  const ClientChoice choice =
      chooseClient(state.manifest, state.client.targetClient, state.client.lowMemClient, state.client.testClient);
  // Stored before `found` is returned, since clientCurrent takes the jar's name and checksums from
  // this entry.
  state.stateClient = choice.entry;
  return choice.found;
}
Status selectClient(LauncherState& state, StartupContext& context) {
  if (!state.client.automaticClientChoice) {
    // An empty list leaves the request as it was (and the step fails below).
    const std::vector<std::string> names = clientNames(state.manifest);
    const std::size_t picked = context.ui.AskForClient(names);
    // An index at or past the end means no pick. With three names, 0 to 2 replace targetClient,
    // while 3 leaves the command line's name in force.
    if (picked < names.size()) state.client.targetClient = names[picked];
  }
  // Runs with or without the chooser: a picked name goes through the same choice as one given with
  // "-client".
  const ClientChoice choice =
      chooseClient(state.manifest, state.client.targetClient, state.client.lowMemClient, state.client.testClient);
  state.stateClient = choice.entry;
  if (!choice.found) return Status::Failure("the manifest lists no client");
  return Status::Ok();
}

// update the client
Status nameTheJar(LauncherState& state) {
  state.jarFilename = clientJarName(state.stateClient.name);
  // The name comes from the manifest and is joined to the data folder's path, so it is checked
  // before any path is built from it.
  if (isSafeJarName(state.jarFilename)) return Status::Ok();
  return Status::Failure("the client name \"" + state.stateClient.name + "\" gives no file name inside the data folder");
}
bool clientCurrent(LauncherState& state) {
  // Also fills jarFilename, which buildLaunchSetup needs after a warm check, where updateClient
  // does not run.
  if (!nameTheJar(state)) return false;
  const std::string jar = state.exePath + "/" + state.jarFilename;
  // The judgement installClient makes, so a warm start never takes a jar the
  // sequence would replace. It leaves a note, so that the sequence need not
  // read an unchanged jar again.
  return verifyInstalledFileDigests(jar, state.stateClient.crc32, state.stateClient.sha256, state.verifiedJar).ok();
}
Status updateClient(LauncherState& state, StartupContext& context) {
  if (Status named = nameTheJar(state); !named) return named;
  // The same jar, unchanged since a check found it current (the warm
  // start's): not read a second time.
  if (stillVerified(state.verifiedJar, state.exePath + "/" + state.jarFilename, state.stateClient.crc32))
    return Status::Ok();
  // A copy, so that the client's expected size does not stay behind in the context's shared
  // options.
  DownloadOptions downloads = context.downloads;
  downloads.expectedSize = state.stateClient.size;
  return installClient(state.exePath + "/" + state.jarFilename, state.stateClient.url, state.stateClient.crc32,
                       context.ui.Progress(), downloads, state.stateClient.sha256, &context.sites);
}

// remove unlisted clients
bool clientNamesReadable(LauncherState& state) {
  clientNames(state.manifest);  // throws where the clean-up would
  return true;
}
Status removeUnlistedClients(LauncherState& state, StartupContext& context) {
  // A jar that cannot be deleted is logged and the step still succeeds, as an extra file does not
  // hinder the launch.
  for (const std::string& failure : deleteUnlistedJars(state.exePath, state.manifest))
    context.log.Record("remove unlisted clients: left in place: " + failure);
  return Status::Ok();
}

// release the data folder
Status releaseDataFolder(LauncherState&, StartupContext& context) {
  // Comes last so that the lock covers the clean-up, both updates and the removal of unlisted
  // jars. A failed step ends runStartup before this point, and the lock then stays with the
  // context.
  context.lock.Release();
  return Status::Ok();
}

std::string seconds(std::chrono::steady_clock::duration took) {
  char text[32];
  // 1234 milliseconds become "1.234 s".
  std::snprintf(text, sizeof text, "%.3f s", std::chrono::duration<double>(took).count());
  return text;
}

}  // namespace

const std::vector<StartupStep>& startupSteps() {
  // Each row gives the name for the log, whether progress is shown, the failure message, the warm
  // check and the work. The static vector is built once and stays in place, which keeps the step
  // pointer in a StartupFailure valid after runStartup returns. A new step needs a check that
  // holds only when its work can be skipped; a null check is passed over by findWarmLaunch.
  static const std::vector<StartupStep> steps = {
      {"fetch the manifest", false, updateInformationFailed, nullptr, fetchTheManifest},
      {"check the launcher version", true, launcherOutdated, launcherIsCurrent, checkLauncherVersion},
      {"select the runtime", true, runtimeInformationFailed, runtimeSelected, selectRuntime},
      {"lock the data folder", true, runtimeUpdateFailed, alwaysSatisfied, lockDataFolder},
      {"remove leftovers", true, runtimeUpdateFailed, noLeftovers, removeTheLeftovers},
      {"update the runtime", true, runtimeUpdateFailed, runtimeCurrent, updateRuntime},
      {"select the client", true, clientNotFound, clientChosenWithoutAsking, selectClient},
      {"update the client", true, clientUpdateFailed, clientCurrent, updateClient},
      {"remove unlisted clients", true, clientUpdateFailed, clientNamesReadable, removeUnlistedClients},
      {"release the data folder", true, clientUpdateFailed, alwaysSatisfied, releaseDataFolder},
  };
  return steps;
}

std::optional<StartupFailure> runStartup(LauncherState& state, StartupContext& context) {
  bool progressShown = false;
  for (const StartupStep& step : startupSteps()) {
    // The fetch is the one step without progress, so the window is asked for once, just before the
    // version check, and not at all when the fetch fails.
    if (step.showsProgress && !progressShown) {
      context.ui.ShowProgress();
      progressShown = true;
    }
    const auto started = std::chrono::steady_clock::now();
    Status status = step.run(state, context);
    const std::string took = seconds(std::chrono::steady_clock::now() - started);
    if (!status) {
      context.log.Record(std::string("step ") + step.name + ": failed after " + took + ": " + status.reason());
      // The sequence ends here and later steps do not run, since they rely on what this one should
      // have put into the state.
      return StartupFailure{&step, std::move(status)};
    }
    context.log.Record(std::string("step ") + step.name + ": done in " + took);
  }
  return std::nullopt;
}

// Takes the state by value because the checks fill in entries and the jar name; if one of them
// says no, the caller's state is unchanged. The manifest must already be in it.
std::optional<LaunchSetup> findWarmLaunch(LauncherState state, std::optional<VerifiedFile>* verifiedJar) {
  try {
    for (const StartupStep& step : startupSteps()) {
      if (!step.isSatisfied) continue;  // the fetch: done before this is asked
      // The first unsatisfied check ends the walk, so the costly reading of the client jar, late
      // in the table, is reached only when the cheaper questions before it were answered yes.
      if (!step.isSatisfied(state)) return std::nullopt;
    }
    LaunchSetup setup = buildLaunchSetup(state);
    // Written only when the whole walk succeeds, and only if the caller passed a place for it;
    // after a nullopt the caller's value is as it was.
    if (verifiedJar) *verifiedJar = state.verifiedJar;
    return setup;
  } catch (const std::exception&) {
    // The sequence meets the same error at its own step and reports it there.
    return std::nullopt;
  }
}

std::string gameNotStartedMessage() { return "The game could not be started. " + failureHint(); }
