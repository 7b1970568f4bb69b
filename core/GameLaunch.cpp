/*
 * Picks the VM options and the hash argument for a client out of the manifest, keeping nothing
 * between calls.
 */
#include "GameLaunch.h"

#include "Manifest.h"

std::string jvmArgsFor(const nlohmann::json& manifest, const std::string& clientName) {
  std::string defaults, chosen;
  for (const auto& entry : member(manifest, "jvmArgs")) {
    const std::string name = memberString(entry, "name");
    const std::string args = memberString(entry, "args");
    // No early exit: a later entry of the same name replaces an earlier one.
    if (name == "Default") defaults = args;
    if (name == clientName) chosen = args;
  }
  return chosen.empty() ? defaults : chosen;
}

std::string hashArgument(const nlohmann::json& manifest) { return "hash=" + readMetaString(manifest, "launch-hash"); }
