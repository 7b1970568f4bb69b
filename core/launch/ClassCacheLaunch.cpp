#include "ClassCacheLaunch.h"

#include "ClassCacheJob.h"
#include "ClassCachePlan.h"
#include "EventLog.h"
#include "JavaLauncher.h"
#include "LaunchLog.h"
#include "Platform.h"
#include "Posix.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <utility>

extern char** environ;

namespace {

// The job armed for the end of this process's VM: its command line, made
// when the VM was made.
struct ArmedJob {
  std::vector<std::string> arguments;
  std::vector<char*> argv;
  std::string dataFolder;  // whose launcher.log hears of a job that did not start
  std::atomic<bool> armed{false};
  std::atomic<bool> started{false};
};

ArmedJob& armedJob() {
  // Never destroyed: the VM's exit hook may run while the process ends.
  static auto& job = *new ArmedJob;
  return job;
}

void arm(const ClassCacheJob& job) {
  ArmedJob& armed = armedJob();
  if (armed.armed.load()) return;
  armed.arguments = {platform::ThisExecutable(), CLASS_CACHE_JOB_ARGUMENT};
  for (std::string& argument : classCacheJobArguments(job)) armed.arguments.push_back(std::move(argument));
  for (std::string& argument : armed.arguments) armed.argv.push_back(argument.data());
  armed.argv.push_back(nullptr);
  armed.dataFolder = job.group.dataFolder;
  armed.armed.store(true);
}

// The VM's exit hook (the invocation API's "exit" option): the game ended
// the process, the VM has written its training record.
void exitHook(int) { startClassCacheJobAfterGame(); }

// After the VM was made with the cache: it must have mapped the file. One
// that it refused is never offered again for this runtime, jar and options.
void checkTheCacheWasMapped(const ClassCachePlan& plan, EventLog* log) {
  const std::optional<bool> mapped = platform::IsMappedIntoThisProcess(plan.cache);
  if (!mapped || *mapped) return;
  (void)posix::removeFile(plan.cache);
  ClassCacheRecord failed = plan.record;
  failed.stage = ClassCacheRecord::Stage::Failed;
  failed.cacheIdentity.clear();
  failed.reason = "the Java VM did not use " + plan.cache;
  const Status written = posix::writeFileAtomically(plan.group.record(), formatClassCacheRecord(failed));
  if (log)
    log->Record("class cache: the Java VM did not use " + plan.cache + "; removed, and given up for " +
                plan.group.name + (written ? "" : " (the record: " + written.reason() + ")"));
}

}  // namespace

void prepareClassCache(JavaLauncher& launcher, const LaunchSetup& setup, EventLog* log) {
  if (!setup.classCache) return;
  const ClassCachePlan plan =
      planClassCache(setup, launcher.CreateOptions(), javaHomeOf(launcher.Params().runtimeLibrary));
  if (log && !plan.note.empty()) log->Record(plan.note);
  if (plan.action == ClassCachePlan::Action::None) return;
  launcher.SetExtraOptions(plan.vmOptions);
  if (plan.afterGame) launcher.SetExitHook(exitHook);
  launcher.SetVmCreatedCallback([plan, log] {
    if (plan.action == ClassCachePlan::Action::Use) checkTheCacheWasMapped(plan, log);
    if (plan.afterGame) arm(*plan.afterGame);
  });
}

void startClassCacheJobAfterGame() {
  ArmedJob& job = armedJob();
  if (!job.armed.load() || job.started.exchange(true)) return;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return;
  }
  for (int stream = 0; stream < 3; ++stream)
    posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
  // Out of the terminal's session: the terminal the game was started from
  // may close while the job runs.
  (void)platform::DetachFromTerminal(attributes);
  pid_t child = -1;
  const int error = posix_spawn(&child, job.argv[0], &actions, &attributes, job.argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    // The next start tries again; the log says why this one did not.
    LaunchLog log;
    if (log.OpenToAppend(job.dataFolder))
      log.Record("class cache: the job after the game did not start: " +
                 posix::failure(error, "starting " + job.arguments[0]).reason());
  }
}

int runClassCacheJobCommand(const std::vector<std::string>& arguments) {
  const std::optional<ClassCacheJob> job = parseClassCacheJobArguments(arguments);
  if (!job) return 2;
  platform::RunOnIdleTimeOnly();
  // Read by the java command only, never by the launcher's VM: the job's
  // VMs must see what the game's saw.
  ::unsetenv("JDK_JAVA_OPTIONS");
  ::unsetenv("CLASSPATH");
  LaunchLog log;
  (void)log.OpenToAppend(job->group.dataFolder);
  return runClassCacheJob(*job, log);
}
