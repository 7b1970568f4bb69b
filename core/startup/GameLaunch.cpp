/*
 * Builds the launch from a launcher state and the manifest inside it. The steps must have filled
 * the runtime entry, client entry and jar name first, since buildLaunchSetup copies them without
 * checking.
 */
#include "GameLaunch.h"

#include "DataFolder.h"
#include "LauncherState.h"
#include "Manifest.h"

// A new field of LaunchSetup must be added here too, or setups that differ only in it compare
// equal.
bool LaunchSetup::operator==(const LaunchSetup& other) const {
  return runtimeFolder == other.runtimeFolder && dataFolder == other.dataFolder && jarName == other.jarName &&
         mainClass == other.mainClass && jvmArgs == other.jvmArgs && arguments == other.arguments &&
         classCache == other.classCache && runtimeCrc32 == other.runtimeCrc32 && jarCrc32 == other.jarCrc32;
}

LaunchSetup buildLaunchSetup(const LauncherState& state) {
  LaunchSetup setup;
  setup.runtimeFolder = runtimeLayout(state.exePath, state.stateRuntime.name).runtimeFolder;
  setup.dataFolder = state.exePath;
  setup.jarName = state.jarFilename;
  setup.mainClass = MAIN_CLASS;
  setup.jvmArgs = jvmArgsFor(state.manifest, state.stateClient.name);
  setup.arguments = {hashArgument(state.manifest)};
  setup.classCache = readMetaFlag(state.manifest, manifest_key::kClassCache);
  setup.runtimeCrc32 = state.stateRuntime.crc32;
  setup.jarCrc32 = state.stateClient.crc32;
  return setup;
}

std::string jvmArgsFor(const nlohmann::json& manifest, const std::string& clientName) {
  std::string defaults, chosen;
  for (const auto& item : member(manifest, manifest_key::kJvmArgs)) {
    // Read before the name is compared, so a malformed entry throws even when it belongs to
    // another client.
    const VmOptionsEntry entry = readVmOptionsEntry(item);
    if (entry.name == "Default") defaults = entry.args;
    // Not an else: for a client named "Default" one entry fills both texts.
    if (entry.name == clientName) chosen = entry.args;
  }
  return chosen.empty() ? defaults : chosen;
}

std::string hashArgument(const nlohmann::json& manifest) { return "hash=" + readMetaString(manifest, manifest_key::kLaunchHash); }
