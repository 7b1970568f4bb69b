// What the game is started with, read from the manifest.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

struct LauncherState;

// The Java class whose static main the launch runs, in JNI's form.
inline constexpr char MAIN_CLASS[] = "com/daderevadu/client/launcherfx/MorvLaunchWrapper";

// Everything the hand-off gives the Java VM host, built in one place
// (buildLaunchSetup) for the sequence and the warm start alike.
struct LaunchSetup {
  std::string runtimeFolder;  // where the runtime's JVM library is searched: runtimeLayout(...).runtimeFolder
  std::string dataFolder;     // the VM's working folder and class-path folder
  std::string jarName;        // the client jar, a file directly in dataFolder (the class path)
  std::string mainClass;      // MAIN_CLASS
  std::string jvmArgs;        // the blank-separated VM options (jvmArgsFor)
  std::vector<std::string> arguments;  // the client's main arguments: {hashArgument}
  // The class cache (ClassCache.h): asked for by the manifest
  // (readMetaFlag "class-cache"), and what names its files.
  bool classCache = false;
  std::string runtimeCrc32;  // the installed runtime's hash text
  std::string jarCrc32;      // the client jar's CRC-32 text

  bool operator==(const LaunchSetup& other) const;
  bool operator!=(const LaunchSetup& other) const { return !(*this == other); }
};

// The launch for a state whose steps have all run (or been found
// satisfied): the runtime of state.stateRuntime below the data folder, the
// jar state.jarFilename, the manifest's VM options for the chosen client,
// its launch hash and whether it asks for the class cache. Throws
// nlohmann::json::type_error as the readers below do.
LaunchSetup buildLaunchSetup(const LauncherState& state);

// The blank-separated VM options for the client named `clientName`: the
// "args" of the last "jvmArgs" entry whose "name" equals it; when that is
// empty (no entry, or empty "args"), the "args" of the entry named
// "Default"; else the empty text. Every entry's "name" and "args" are read
// (type_error when one is missing or not a string).
std::string jvmArgsFor(const nlohmann::json& manifest, const std::string& clientName);

// The argument handed to the client: "hash=" followed by "meta" ->
// "launch-hash" (either form of "meta"), untrimmed. type_error when neither
// form holds a string.
std::string hashArgument(const nlohmann::json& manifest);
