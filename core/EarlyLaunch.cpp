#include "EarlyLaunch.h"

#include "ClientProvision.h"
#include "Crc.h"
#include "GameLaunch.h"
#include "JavaLauncher.h"
#include "LauncherSettings.h"
#include "Manifest.h"
#include "RuntimeProvision.h"

#include <chrono>
#include <exception>
#include <utility>
#include <vector>

bool LaunchSetup::operator==(const LaunchSetup& other) const {
  return runtimeFolder == other.runtimeFolder && jarName == other.jarName && jvmArgs == other.jvmArgs &&
         hashArgument == other.hashArgument;
}

std::optional<LaunchSetup> findReadyLaunch(const nlohmann::json& manifest, const std::string& dataFolder,
                                           const std::string& platformName, const ClientRequest& client) {
  if (!client.automaticChoice) return std::nullopt;
  try {
    // The steps' own checks, in their order, with their own functions.
    if (!isLauncherCurrent(manifest)) return std::nullopt;
    const auto runtime = findRuntimeEntry(manifest, platformName);
    if (!runtime || !runtimeIsCurrent(runtimeLayout(dataFolder, runtime->name), runtime->crc32)) return std::nullopt;
    const ClientChoice choice = chooseClient(manifest, client.targetClient, client.lowMemClient, client.testClient);
    if (!choice.found) return std::nullopt;
    LaunchSetup setup;
    setup.jarName = clientJarName(choice.entry.name);
    if (!isSafeJarName(setup.jarName) || fileCRC(dataFolder + "/" + setup.jarName) != choice.entry.crc32)
      return std::nullopt;
    // Read here so that they cannot fail later: the clean-up reads every
    // client's name, the hand-off the VM options and the launch hash.
    clientNames(manifest);
    setup.jvmArgs = jvmArgsFor(manifest, choice.entry.name);
    setup.hashArgument = hashArgument(manifest);
    setup.runtimeFolder = dataFolder + "/" + platformName + "/runtime";
    return setup;
  } catch (const std::exception&) {
    // The sequence meets the same error at its own step and reports it there.
    return std::nullopt;
  }
}

void configureLaunch(JavaLauncher& launcher, const LaunchSetup& setup, const std::string& mainClass) {
  launcher.SetMainJAR(setup.jarName);
  launcher.SetMainClass(mainClass);
  launcher.FindRuntimePath(setup.runtimeFolder);
  std::vector<std::string> arguments{setup.hashArgument};
  launcher.SetCmdLineArgs(arguments);
}

EarlyLaunch::EarlyLaunch(Request request)
    : request_(std::move(request)), manifestResult_(manifest_.get_future()), thread_([this] { run(); }) {}

EarlyLaunch::~EarlyLaunch() {
  if (thread_.joinable()) thread_.join();
}

void EarlyLaunch::run() {
  std::optional<nlohmann::json> fetched;
  try {
    fetched = fetchManifest(request_.manifestUrl, {}, request_.http);
  } catch (...) {
    manifest_.set_exception(std::current_exception());
    return;
  }
  // Decided before the manifest is handed on, so that these reads are over
  // before the sequence could write any file (it downloads only when the
  // launch is not ready, and then nothing more happens here).
  const std::optional<LaunchSetup> ready =
      fetched ? findReadyLaunch(*fetched, request_.dataFolder, request_.platformName, request_.client)
              : std::nullopt;
  manifest_.set_value(std::move(fetched));
  if (!ready) return;

  // Everything is current: nothing will replace this runtime or this jar.
  auto* settings = new LauncherSettings;
  settings->Initialize();
  settings->AddJVMArgs(ready->jvmArgs);
  made_.launcher = new JavaLauncher(settings);
  made_.setup = *ready;
  configureLaunch(*made_.launcher, made_.setup, request_.mainClass);
  made_.initialized = made_.launcher->Initialize();
  if (made_.initialized) made_.launcher->CreateVm();
}

std::optional<nlohmann::json> EarlyLaunch::TakeManifest(const std::function<void()>& whileWaiting) {
  while (manifestResult_.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (whileWaiting) whileWaiting();
  }
  return manifestResult_.get();
}

EarlyLaunch::Made EarlyLaunch::TakeLauncher() {
  if (thread_.joinable()) thread_.join();
  return made_;
}
