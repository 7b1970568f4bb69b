// Arbitrary bytes as the update manifest: parsed as the launcher parses it,
// then read by every reader of the start-up sequence. The readers' contract
// (core/manifest/Manifest.h) lets exactly two exceptions out: parse_error from the
// parse, type_error from a reader. Anything else escaping ends the run.
#include "ClientProvision.h"
#include "GameLaunch.h"
#include "Manifest.h"
#include "RuntimeProvision.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Runs one reader; a type error is its documented way to refuse the manifest.
template <typename Reader>
void readOrTypeError(Reader&& reader) {
  try {
    reader();
  } catch (const nlohmann::json::type_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nlohmann::json manifest;
  try {
    manifest = parseManifest(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const nlohmann::json::parse_error&) {
    return 0;
  }

  readOrTypeError([&] { isLauncherCurrent(manifest); });
  readOrTypeError([&] { hashArgument(manifest); });
  readOrTypeError([&] {
    if (const auto runtime = findRuntimeEntry(manifest, "linux64")) {
      const RuntimeLayout layout = runtimeLayout("/nonexistent-data-folder", runtime->name);
      if (layout.hashFile.empty()) std::abort();
    }
  });
  readOrTypeError([&] {
    for (const std::string& name : clientNames(manifest)) {
      isSafeJarName(clientJarName(name));
      jvmArgsFor(manifest, name);
    }
  });
  // The choices the command line can ask for, and the default client's VM options.
  const struct {
    const char* target;
    bool lowMem, test;
  } choices[] = {{"", false, false}, {"", true, false}, {"", false, true}, {"Standard", false, false},
                 {"Low Memory", true, true}};
  for (const auto& wanted : choices) {
    readOrTypeError([&] {
      const ClientChoice choice = chooseClient(manifest, wanted.target, wanted.lowMem, wanted.test);
      if (!choice.found && !choice.entry.name.empty()) std::abort();
      jvmArgsFor(manifest, choice.entry.name);
    });
  }
  return 0;
}
