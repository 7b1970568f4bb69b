// The warm start: the part of a start that needs no window, run on a thread
// of its own from the process's first moments (before the toolkit starts),
// while the GUI thread starts the toolkit, paints the splash and shows the
// progress dialog:
//  1. the manifest is fetched (fetchStartManifest: in a keyed build only
//     an accepted one goes on); the start-up sequence's first step takes it
//     from here instead of fetching it itself;
//  2. when that manifest finds every later step satisfied (findWarmLaunch),
//     the launch that the sequence will end with is known, unless the
//     player asks for the chooser (the Control key, read before the toolkit
//     where that can be, else by the toolkit): the runtime library is loaded at once, and the Java VM is
//     created for the launch once the application has said that no chooser
//     will be shown (Proceed); the hand-off takes that launcher over instead
//     of making its own. A process gets one VM: none is made for a launch
//     the chooser could still change.
// On a start with everything current this takes the VM's creation, the
// longest single step of a start, off the sequence's path. The sequence
// itself does not change: its steps still run, and the launcher phase still
// starts at the hand-off, on the VM thread, with the VM made here.
#pragma once

#include "GameLaunch.h"
#include "Http.h"
#include "LauncherState.h"
#include "Status.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class EventLog;
class JavaLauncher;
class LauncherSettings;

// Configures `launcher` for `setup` (jar, main class, runtime folder, the
// client's arguments), as every launch does. The VM options belong to the
// launcher's settings record.
void configureLaunch(JavaLauncher& launcher, const LaunchSetup& setup);

// A VM host for `setup`: its settings record (the VM options) and the
// launcher, configured (configureLaunch), both made with new for the caller
// to keep (the launcher keeps them for the process's life) or delete.
struct NewLauncher {
  LauncherSettings* settings = nullptr;
  JavaLauncher* launcher = nullptr;
};
NewLauncher makeLauncher(const LaunchSetup& setup);

class WarmStart {
 public:
  // Starts the thread; it works on its own copy of `state` (as the start
  // has it before the first step) and fetches with `http`.
  WarmStart(const LauncherState& state, const HttpOptions& http);
  // Waits for the thread. The launcher itself never destroys this object.
  ~WarmStart();
  WarmStart(const WarmStart&) = delete;
  WarmStart& operator=(const WarmStart&) = delete;

  // Blocks until the fetch has ended, calling `whileWaiting` (when set)
  // about every 50 ms meanwhile; then what fetchStartManifest gave: `manifest`
  // filled in and Ok, the failure, or its parse error thrown here. Call once.
  Status TakeManifest(nlohmann::json& manifest, const std::function<void()>& whileWaiting = {});

  // Once TakeManifest has returned Ok: the client jar's note when the start
  // was found warm (the check read the jar), for the sequence's state.
  std::optional<VerifiedFile> VerifiedJar() const { return verifiedJar_; }

  // Says whether the VM may be made for the launch found warm: true when
  // the start goes on with the client choice of the state given above,
  // false when the chooser will be shown (its pick may change the launch).
  // Until this is called, a thread that found the start warm waits with the
  // runtime library loaded and nothing printed. Only the first call counts.
  // Any thread; never blocks.
  void Proceed(bool makeTheVm);

  // What the thread made for a warm launch.
  struct Made {
    JavaLauncher* launcher = nullptr;  // null: no warm launch
    LaunchSetup setup;                 // what `launcher` was made for
    bool initialized = false;          // its Initialize succeeded (CreateVm was then called)
  };
  // Calls Proceed(true) (the launch is settled by now), then blocks until
  // the thread has ended. A null launcher when the start is not warm or
  // Proceed was told false: no VM was made (the runtime library may have
  // been loaded), so the caller launches as usual. Otherwise the launcher made for the warm launch: made with new
  // and never deleted, with a settings record of its own (also never
  // deleted) holding the launch's VM options, configured (configureLaunch),
  // Initialize called with the launch's data folder and, when that
  // succeeded, the class cache's part
  // given (prepareClassCache) and CreateVm called, which may have failed
  // too (the launcher tells: LauncherFailed). Call once.
  Made TakeLauncher();

 private:
  void run();
  // Blocks until Proceed has been called; what it was told.
  bool waitForProceed();

  LauncherState state_;
  HttpOptions http_;
  std::promise<Status> fetched_;
  std::future<Status> fetchResult_;
  Made made_;  // written by the thread, read after the join
  std::optional<VerifiedFile> verifiedJar_;  // written by the thread before the fetch's result
  std::mutex proceedMutex_;
  std::condition_variable proceedChanged_;
  std::optional<bool> proceed_;  // set once by Proceed
  std::thread thread_;
};

// The VM host for the hand-off to `setup`: the launcher `warm` made ahead
// (null `warm`: none), else a new one (makeLauncher), initialised with
// setup.dataFolder and given the class cache's part (prepareClassCache,
// logging to `log`). Fails when the warm launcher was made for another
// launch (a process gets one VM) or no runtime library below
// setup.runtimeFolder loads ("no loadable Java runtime library below
// <folder>", and ": <the loader's reason>" when it gave one); `launcher`
// holds what was taken or made either way (settings null for a warm one),
// and `log` notes a warm start's launcher.
Status launcherForHandOff(WarmStart* warm, const LaunchSetup& setup, EventLog& log, NewLauncher& launcher);
