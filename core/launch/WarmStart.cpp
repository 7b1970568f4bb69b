#include "WarmStart.h"

#include "ClassCacheLaunch.h"
#include "EventLog.h"
#include "JavaLauncher.h"
#include "LauncherSettings.h"
#include "Manifest.h"
#include "StartManifest.h"
#include "Startup.h"

#include <dlfcn.h>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace {

// The runtime library of `setup` did not load into `launcher`: the reason,
// with the loader's own where it gave one.
Status noLoadableRuntime(const LaunchSetup& setup, const JavaLauncher& launcher) {
  const std::string& cause = launcher.FailureCause();
  return Status::Failure("no loadable Java runtime library below " + setup.runtimeFolder +
                         (cause.empty() ? "" : ": " + cause));
}

}  // namespace

NewLauncher makeLauncher(const LaunchSetup& setup) {
  NewLauncher made;
  made.settings = new LauncherSettings;
  made.settings->Initialize();
  made.settings->AddJVMArgs(setup.jvmArgs);
  made.launcher = new JavaLauncher(made.settings);
  configureLaunch(*made.launcher, setup);
  return made;
}

void configureLaunch(JavaLauncher& launcher, const LaunchSetup& setup) {
  launcher.SetMainJAR(setup.jarName);
  launcher.SetMainClass(setup.mainClass);
  launcher.FindRuntimePath(setup.runtimeFolder);
  std::vector<std::string> arguments = setup.arguments;
  launcher.SetCmdLineArgs(arguments);
}

WarmStart::WarmStart(const LauncherState& state, const HttpOptions& http)
    : state_(state), http_(http), fetchResult_(fetched_.get_future()), thread_([this] { run(); }) {}

WarmStart::~WarmStart() {
  Proceed(false);
  if (thread_.joinable()) thread_.join();
}

void WarmStart::run() {
  Status fetched;
  try {
    fetched = fetchStartManifest(state_.manifestUrl, state_.exePath, state_.manifest, {}, http_, http_.log);
  } catch (...) {
    fetched_.set_exception(std::current_exception());
    return;
  }
  // Decided before the manifest is handed on, so that these reads are over
  // before the sequence could write any file (it writes only when the start
  // is not warm, and then nothing more happens here).
  const std::optional<LaunchSetup> warm = fetched ? findWarmLaunch(state_, &verifiedJar_) : std::nullopt;
  fetched_.set_value(std::move(fetched));
  if (!warm) return;

  // Everything is current: nothing will replace this runtime or this jar.
  const auto [settings, launcher] = makeLauncher(*warm);
  // The runtime library is the same whichever client the chooser gives:
  // loaded now, quietly, while the toolkit starts. Initialize's own load
  // below (or the hand-off's, when no VM is made here) then finds it
  // loaded; a library that fails to load fails there again, with its
  // message. The handle is kept for the process's life, like the VM's.
  if (!launcher->Params().runtimeLibrary.empty())
    (void)dlopen(launcher->Params().runtimeLibrary.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!waitForProceed()) {
    // The chooser decides the launch: no VM here. Nothing was made with
    // this launcher but the library's load, which stays.
    delete launcher;
    delete settings;
    return;
  }

  made_.launcher = launcher;
  made_.setup = *warm;
  made_.initialized = made_.launcher->Initialize(warm->dataFolder);
  if (made_.initialized) {
    prepareClassCache(*made_.launcher, *warm, http_.log);
    made_.launcher->CreateVm();
  }
}

void WarmStart::Proceed(bool makeTheVm) {
  {
    std::lock_guard<std::mutex> lock(proceedMutex_);
    if (proceed_) return;
    proceed_ = makeTheVm;
  }
  proceedChanged_.notify_all();
}

bool WarmStart::waitForProceed() {
  std::unique_lock<std::mutex> lock(proceedMutex_);
  proceedChanged_.wait(lock, [this] { return proceed_.has_value(); });
  return *proceed_;
}

Status WarmStart::TakeManifest(nlohmann::json& manifest, const std::function<void()>& whileWaiting) {
  while (fetchResult_.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (whileWaiting) whileWaiting();
  }
  Status fetched = fetchResult_.get();
  if (fetched) manifest = state_.manifest;
  return fetched;
}

WarmStart::Made WarmStart::TakeLauncher() {
  Proceed(true);
  if (thread_.joinable()) thread_.join();
  return made_;
}

Status launcherForHandOff(WarmStart* warm, const LaunchSetup& setup, EventLog& log, NewLauncher& launcher) {
  // A process gets one VM: a launcher made for another launch (which the
  // same manifest and files cannot give) cannot be replaced.
  const WarmStart::Made made = warm ? warm->TakeLauncher() : WarmStart::Made{};
  if (made.launcher) {
    launcher = NewLauncher{nullptr, made.launcher};
    if (made.setup != setup) return Status::Failure("the warm start's Java VM was made for another launch");
    if (!made.initialized) return noLoadableRuntime(setup, *made.launcher);
    log.Record("warm start: the Java VM was made while the windows were shown");
    return Status::Ok();
  }
  launcher = makeLauncher(setup);
  if (!launcher.launcher->Initialize(setup.dataFolder)) return noLoadableRuntime(setup, *launcher.launcher);
  prepareClassCache(*launcher.launcher, setup, &log);
  return Status::Ok();
}
