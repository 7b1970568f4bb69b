#include "WarmStart.h"

#include "JavaLauncher.h"
#include "LauncherSettings.h"
#include "Manifest.h"
#include "Startup.h"
#include "TrustedManifest.h"

#include <chrono>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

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
  if (thread_.joinable()) thread_.join();
}

void WarmStart::run() {
  Status fetched;
  try {
    fetched = fetchTrustedManifest(state_.manifestUrl, state_.exePath, state_.manifest, {}, http_, http_.log);
  } catch (...) {
    fetched_.set_exception(std::current_exception());
    return;
  }
  // Decided before the manifest is handed on, so that these reads are over
  // before the sequence could write any file (it writes only when the start
  // is not warm, and then nothing more happens here).
  const std::optional<LaunchSetup> warm = fetched ? findWarmLaunch(state_) : std::nullopt;
  fetched_.set_value(std::move(fetched));
  if (!warm) return;

  // Everything is current: nothing will replace this runtime or this jar.
  auto* settings = new LauncherSettings;
  settings->Initialize();
  settings->AddJVMArgs(warm->jvmArgs);
  made_.launcher = new JavaLauncher(settings);
  made_.setup = *warm;
  configureLaunch(*made_.launcher, made_.setup);
  made_.initialized = made_.launcher->Initialize();
  if (made_.initialized) made_.launcher->CreateVm();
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
  if (thread_.joinable()) thread_.join();
  return made_;
}
