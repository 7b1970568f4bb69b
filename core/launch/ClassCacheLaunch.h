// The class cache (ClassCache.h) in the launcher's process: its part of the
// launch given to the VM host, the check that the VM mapped the cache, the
// job started when the game's VM ends, and the job's own entry into the
// launcher binary.
#pragma once

#include "GameLaunch.h"

#include <string>
#include <vector>

class EventLog;
class JavaLauncher;

// The launcher binary's first argument that makes it run a class-cache job
// (classCacheJobArguments follow) instead of a start. Only the launcher
// itself passes it, to a copy of itself, after a game.
inline constexpr char CLASS_CACHE_JOB_ARGUMENT[] = "--class-cache-job";

// Gives `launcher` (Initialize done, no VM yet) the class cache's part of
// the launch `setup` (planClassCache over its options): the extra VM
// options; for a start that uses a cache, a check right after the VM is
// made that it mapped the file (if not: the file is removed, the group's
// record says "failed", one line goes to `log`); for a start that probes or
// records, the job after the game, armed once the VM is made and started
// by the VM's exit hook or startClassCacheJobAfterGame. Logs the plan's
// note. Without the manifest's "class-cache" nothing is set and nothing
// logged. `log` may be null and must outlive the VM.
void prepareClassCache(JavaLauncher& launcher, const LaunchSetup& setup, EventLog* log);

// Starts the job armed by prepareClassCache, once per process, in a copy of
// the launcher of its own (its own session, standard streams on /dev/null,
// not waited for); nothing when none is armed. For the end of the game's
// VM: the launcher calls it after DestroyJavaVM returned; the VM's exit
// hook calls it when the game ends the process. Any thread; does not
// allocate.
void startClassCacheJobAfterGame();

// The job's side: runs the job that `arguments` (what follows
// CLASS_CACHE_JOB_ARGUMENT) describe, at idle priority, its lines appended
// to the data folder's launcher.log. The process's exit status: 0 done, 1
// failed, 2 for arguments no launcher wrote.
int runClassCacheJobCommand(const std::vector<std::string>& arguments);
