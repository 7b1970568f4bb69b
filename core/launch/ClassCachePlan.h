// The class cache's part of one launch (ClassCache.h): which step this
// start takes for the launch's runtime, jar and VM options, and what it adds
// to the VM.
#pragma once

#include "ClassCacheJob.h"
#include "GameLaunch.h"

#include <optional>
#include <string>
#include <vector>

// The class cache's part of one launch.
struct ClassCachePlan {
  enum class Action {
    None,    // nothing: the VM options stay as they are
    Probe,   // no VM option; the probe after the game
    Record,  // the recording options; the build after the game
    Use,     // the using options; the VM must map `cache`
  };
  Action action = Action::None;
  std::vector<std::string> vmOptions;       // added to the game VM's options
  std::optional<ClassCacheJob> afterGame;   // Probe and Record
  std::string cache;                        // Use: the cache file
  ClassCacheGroup group;                    // Probe, Record, Use
  ClassCacheRecord record;                  // Use: the record that vouches for `cache`
  std::string note;  // one line for launcher.log; "" when the manifest does not ask for the cache
};

// Decides the class cache's part of the launch `setup`, whose VM will be
// made with `vmOptions` (JavaLauncher::CreateOptions) from the runtime at
// `javaHome`. Reads the runtime's release file, the group's record and the
// identities of the jar and the cache; writes nothing but, for a recording
// start, the empty temporary file its VM writes the training record over
// (stale and damaged files are Leftovers' to remove). Action None when setup.classCache is
// false, the runtime is older than Java 13 or unreadable, the options are
// the publisher's own, a path holds ':' (the VM would read it as a list),
// or the record says "failed".
ClassCachePlan planClassCache(const LaunchSetup& setup, const std::vector<std::string>& vmOptions,
                              const std::string& javaHome);
