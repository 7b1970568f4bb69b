// The class cache's background work after a game (ClassCache.h): the probe
// of the recording options, and the build of the cache from a training
// record. It runs in a process of its own that the game's process starts at
// its end and nobody waits for; each step runs the runtime's own java as a
// child, with the game VM's options, and ends by writing the group's record.
//
// What a job leaves behind, whatever happens: the group's record names a
// cache file only after that file was checked by the runtime's java and
// renamed into place; its temporary files are removed (or, when the job is
// killed, left for Leftovers, which takes them once they are ten minutes
// old). A failed step writes the record "failed" with the reason, so the
// group is not tried again; a step that could not run at all (no java, the
// jar changed meanwhile, files gone) leaves the record as it was.
#pragma once

#include "ClassCache.h"
#include "Status.h"

#include <chrono>
#include <string>
#include <vector>

class EventLog;

// The background work after a game (ClassCacheJob.h runs it).
struct ClassCacheJob {
  enum class Step {
    Probe,  // prove the recording options; record "probed" or "failed"
    Build,  // make the cache from `recording`, check it; record "ready" or "failed"
  };
  Step step = Step::Probe;
  ClassCacheKind kind = ClassCacheKind::DynamicArchive;
  int javaVersion = 0;
  std::string java;  // the runtime's own bin/java
  ClassCacheGroup group;
  std::string recording;    // Build: the training record the game's VM wrote
  std::string jar;          // the client jar (its path)
  std::string jarIdentity;  // the jar as the game's start found it
  std::vector<std::string> vmOptions;  // the game VM's options (JavaLauncher::CreateOptions)
};

// The job as command-line arguments, and back; parse gives nullopt for
// anything jobArguments cannot have made.
std::vector<std::string> classCacheJobArguments(const ClassCacheJob& job);
std::optional<ClassCacheJob> parseClassCacheJobArguments(const std::vector<std::string>& arguments);

// Runs `java` with `options` (and -XX:+IgnoreUnrecognizedVMOptions first,
// as the launcher's VM ignores options it does not know), standard input
// from /dev/null, standard output and error together into `output` (at
// most 64 KiB kept). Ok when it exited with status 0; otherwise a failure
// whose reason holds the status and the output's first lines. Killed after
// `limit`.
Status runJavaForClassCache(const std::string& java, const std::vector<std::string>& options,
                            std::chrono::seconds limit, std::string& output);

// Runs `job` to its end (see above), one line per outcome to `log`.
// Blocks for as long as the runtime's java runs (seconds; at most 10 min
// per run). The return value is the process's exit status: 0 when the
// record was written as the step wanted ("probed" or "ready"), 1 when the
// step failed ("failed" written, or nothing could be done).
int runClassCacheJob(const ClassCacheJob& job, EventLog& log);
