// The part of a start that needs no window, run on a thread of its own from
// the moment the splash screen is up, while the GUI thread paints the splash
// and shows the progress dialog:
//  1. the manifest is fetched; the start-up sequence takes it from here
//     instead of fetching it itself (updateManifest);
//  2. when that manifest finds everything current (findReadyLaunch), the
//     launch that the sequence will end with is already known: the runtime
//     library is loaded and the Java VM created for it, and the hand-off
//     (launchGame) takes that launcher over instead of making its own.
// On a warm start this takes the VM's creation, the longest single step of
// a start, off the sequence's path. The sequence itself does not change:
// its steps still check the runtime and the client, and the launcher phase
// still starts at the hand-off, on the VM thread, with the VM made here.
#pragma once

#include "Http.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

class JavaLauncher;

// What a launch is made of, as LauncherApp::launchGame makes it.
struct LaunchSetup {
  std::string runtimeFolder;  // dataFolder + "/" + platformName + "/runtime"
  std::string jarName;        // the client jar, a file directly in the data folder
  std::string jvmArgs;        // the blank-separated VM options (jvmArgsFor)
  std::string hashArgument;   // the client's argument (hashArgument)

  bool operator==(const LaunchSetup& other) const;
  bool operator!=(const LaunchSetup& other) const { return !(*this == other); }
};

// The client as the command line (and the key held at start) asks for it.
struct ClientRequest {
  bool automaticChoice = true;  // false: the player picks in the client chooser
  std::string targetClient;     // "-client NAME"
  bool lowMemClient = false;    // "-lowmem"
  bool testClient = false;      // "-test"
};

// The launch of a start whose steps, with `manifest`, will all succeed
// without downloading, unpacking, asking the player or raising an error:
// the launcher is current, the runtime entry named `platformName` is the one
// the runtime's hash file records, the client is chosen without the chooser
// and its jar in `dataFolder` has the manifest's CRC-32 text, and every
// manifest value that the later steps read is there. nullopt otherwise.
// Reads the hash file and the jar; writes nothing; never throws.
std::optional<LaunchSetup> findReadyLaunch(const nlohmann::json& manifest, const std::string& dataFolder,
                                           const std::string& platformName, const ClientRequest& client);

// Configures `launcher` for `setup` (jar, main class, runtime folder, the
// client's argument), as every launch does. The VM options belong to the
// launcher's settings record.
void configureLaunch(JavaLauncher& launcher, const LaunchSetup& setup, const std::string& mainClass);

class EarlyLaunch {
 public:
  struct Request {
    std::string manifestUrl;
    std::string dataFolder;
    std::string platformName;
    std::string mainClass;  // in JNI's slash-separated form
    ClientRequest client;
    HttpOptions http;
  };

  // Starts the thread; everything it needs is copied from `request`.
  explicit EarlyLaunch(Request request);
  // Waits for the thread. The launcher itself never destroys this object.
  ~EarlyLaunch();
  EarlyLaunch(const EarlyLaunch&) = delete;
  EarlyLaunch& operator=(const EarlyLaunch&) = delete;

  // Blocks until the fetch has ended, calling `whileWaiting` (when set)
  // about every 50 ms meanwhile; then what fetchManifest gave: the manifest,
  // nullopt when no usable response came, or its parse error thrown here.
  // Call once.
  std::optional<nlohmann::json> TakeManifest(const std::function<void()>& whileWaiting = {});

  // What the thread made for a ready launch.
  struct Made {
    JavaLauncher* launcher = nullptr;  // null: the launch was not ready
    LaunchSetup setup;                 // what `launcher` was made for
    bool initialized = false;          // its Initialize succeeded (CreateVm was then called)
  };
  // Blocks until the thread has ended. A null launcher when the launch was
  // not ready: no runtime was loaded and no VM made, so the caller launches
  // as usual. Otherwise the launcher made for the ready launch: made with
  // new and never deleted, with a settings record of its own (also never
  // deleted) holding the launch's VM options, configured (configureLaunch),
  // Initialize called and, when that succeeded, CreateVm called, which may
  // have failed too (the launcher tells: LauncherFailed). Call once.
  Made TakeLauncher();

 private:
  void run();

  Request request_;
  std::promise<std::optional<nlohmann::json>> manifest_;
  std::future<std::optional<nlohmann::json>> manifestResult_;
  Made made_;  // written by the thread, read after the join
  std::thread thread_;
};
