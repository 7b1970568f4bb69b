/*
 * Runs one step of making a class cache and records its outcome. A job travels as command-line
 * arguments: classCacheJobArguments writes them, parseClassCacheJobArguments turns them back into
 * a job, and runClassCacheJob carries out its step. A probe only tries the options; a build
 * produces a cache file and has java map it, after which commit() puts it in place. Both steps
 * start java through runJavaForClassCache and hand failures up as a Status. The group's record is
 * written after the cache files are dealt with, so it describes what is already on disk.
 */
#include "ClassCacheJob.h"

#include "DataFolder.h"
#include "EventLog.h"
#include "Platform.h"
#include "Posix.h"
#include "Text.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sstream>

extern char** environ;

namespace {

// A bound on what is kept, not on what java may print: the reading loop goes on past it and drops
// the rest.
constexpr std::size_t kOutputLimit = 64 * 1024;
constexpr std::chrono::seconds kJavaLimit{600};

// The first lines of what java printed, joined, for a reason.
std::string firstLines(const std::string& output) {
  // Blank lines are skipped and the others joined with " / ", so "a", "" and "b" give "a / b" and
  // a reason stays on one line. The loop stops once 300 characters are reached, and a longer text
  // is cut there and marked with "...".
  std::istringstream lines(output);
  std::string joined;
  for (std::string line; std::getline(lines, line) && joined.size() < 300;) {
    if (line.empty()) continue;
    if (!joined.empty()) joined += " / ";
    joined += line;
  }
  if (joined.size() > 300) joined = joined.substr(0, 300) + "...";
  return joined;
}

std::string statusText(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  return "ended with wait status " + std::to_string(status);
}

// File actions and attributes released on every path.
struct SpawnSetup {
  // Valid only while `ok` is true; the destructor must not destroy actions whose init failed.
  // Copying is deleted because two owners would destroy the same actions twice.
  posix_spawn_file_actions_t actions;
  bool ok = false;
  SpawnSetup() { ok = posix_spawn_file_actions_init(&actions) == 0; }
  ~SpawnSetup() {
    if (ok) posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The result is dropped on purpose: callers clean up files that may already be gone. An empty path
// stands for a temporary file that was never created.
void removeQuietly(const std::string& path) {
  if (!path.empty()) (void)posix::removeFile(path);
}

// Makes the checked cache at `built` the group's cache: synced, renamed into
// place, the folder synced; then the record "ready" names its identity.
Status commit(const ClassCacheJob& job, const std::string& built, const std::string& digest) {
  const std::string cache = job.group.cache(job.kind);
  {
    // The contents are synced before the rename; otherwise a crash could leave the final name on a
    // file whose data never reached the disk. A read-only descriptor is enough for syncing.
    posix::UniqueFd fd = posix::openFile(built, O_RDONLY);
    if (!fd) return posix::failure(errno, "opening " + built);
    if (!posix::syncFile(fd.get())) return posix::failure(errno, "syncing " + built);
  }
  if (Status renamed = posix::renameFile(built, cache); !renamed) return renamed;
  if (!posix::syncFolder(job.group.dataFolder)) return posix::failure(errno, "syncing " + job.group.dataFolder);
  ClassCacheRecord record;
  record.stage = ClassCacheRecord::Stage::Ready;
  record.optionsDigest = digest;
  record.jarIdentity = job.jarIdentity;
  // Taken from the final path after the rename, since a rename can alter the change time that is
  // part of the identity. An identity read from `built` could then fail to match at the next
  // start.
  record.cacheIdentity = fileIdentityText(cache);
  if (record.cacheIdentity.empty()) return Status::Failure(cache + " is gone right after it was made");
  return posix::writeFileAtomically(job.group.record(), formatClassCacheRecord(record));
}

const char* kindWord(ClassCacheKind kind) { return kind == ClassCacheKind::AotCache ? "aot" : "dynamic"; }

std::vector<std::string> concat(std::vector<std::string> first, const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// The probe: does the runtime's VM start with the game's options and the
// recording options?
Status probe(const ClassCacheJob& job) {
  // The recording VM writes over the temporary file made for it.
  const std::string output = job.group.temporary("recording").name;
  if (output.empty()) return posix::failure(errno, "creating a temporary file beside " + job.group.base());
  std::string printed;
  // The game's options come first and -version last, so the VM is created with the whole set,
  // prints its version and ends without running the client. What it may have recorded is of no use
  // and is removed whether or not the run succeeded.
  Status started = runJavaForClassCache(
      job.java,
      concat(concat(job.vmOptions, classCacheRecordingOptions(job.kind, job.javaVersion, output)), {"-version"}),
      kJavaLimit, printed);
  removeQuietly(output);
  return started;
}

// The build: the cache made from the training record (AOT) or the record
// itself (a dynamic archive), then mapped by the runtime's own VM with the
// game's options, strictly (-Xshare:on / -XX:AOTMode=on) and with its
// checksums verified. `built` receives the file that passed.
Status build(const ClassCacheJob& job, std::string& built) {
  std::string printed;
  if (job.kind == ClassCacheKind::AotCache) {
    // `built` is set before java runs, so the caller can remove a partly written cache when this
    // step or the check fails.
    built = job.group.temporary("building").name;
    if (built.empty()) return posix::failure(errno, "creating a temporary file beside " + job.group.base());
    Status made = runJavaForClassCache(
        job.java,
        concat(concat(job.vmOptions, {"-XX:AOTMode=create", "-XX:AOTConfiguration=" + job.recording,
                                      "-XX:AOTCache=" + built}),
               classCacheQuietOptions(job.javaVersion)),
        kJavaLimit, printed);
    // The training record has served its purpose once the create run has ended, with or without
    // success. In the dynamic case it must stay, because there the recording itself becomes
    // `built`.
    removeQuietly(job.recording);
    if (!made) return Status::Failure("making the cache: " + made.reason());
  } else {
    built = job.recording;
  }
  std::vector<std::string> check = classCacheUsingOptions(job.kind, job.javaVersion, built);
  // In the default mode a VM that refuses the cache carries on without it and -version would still
  // succeed. The strict mode turns a refusal into a failed exit status, which is what makes this
  // run a check.
  check.push_back(job.kind == ClassCacheKind::AotCache ? "-XX:AOTMode=on" : "-Xshare:on");
  check.push_back("-XX:+VerifySharedSpaces");
  check.push_back("-version");
  Status checked = runJavaForClassCache(job.java, concat(job.vmOptions, check), kJavaLimit, printed);
  if (!checked) return Status::Failure("checking the cache: " + checked.reason());
  return Status::Ok();
}

}  // namespace

std::vector<std::string> classCacheJobArguments(const ClassCacheJob& job) {
  // Nine fixed positions, 0 to 8, then "--" at 9 and the VM options from 10 on. An empty
  // `recording`, as a probe may have, still takes its place, so the later positions do not shift.
  // A change here needs the same change in parseClassCacheJobArguments.
  std::vector<std::string> arguments = {
      job.step == ClassCacheJob::Step::Build ? "build" : "probe",
      kindWord(job.kind),
      std::to_string(job.javaVersion),
      job.java,
      job.group.dataFolder,
      job.group.jarName,
      job.group.name,
      job.recording,
      job.jarIdentity,
      "--",
  };
  arguments.insert(arguments.end(), job.vmOptions.begin(), job.vmOptions.end());
  return arguments;
}

std::optional<ClassCacheJob> parseClassCacheJobArguments(const std::vector<std::string>& arguments) {
  if (arguments.size() < 10 || arguments[9] != "--") return std::nullopt;
  ClassCacheJob job;
  if (arguments[0] == "build") job.step = ClassCacheJob::Step::Build;
  else if (arguments[0] == "probe") job.step = ClassCacheJob::Step::Probe;
  else return std::nullopt;
  if (arguments[1] == "aot") job.kind = ClassCacheKind::AotCache;
  else if (arguments[1] == "dynamic") job.kind = ClassCacheKind::DynamicArchive;
  else return std::nullopt;
  const std::string& version = arguments[2];
  const auto javaVersion = parseDecimal(version, 4);
  if (!javaVersion) return std::nullopt;
  job.javaVersion = static_cast<int>(*javaVersion);
  job.java = arguments[3];
  // The group's name alone has no suffix, which the file-name parser requires, so ".state" is
  // added to put it through the same checks. The jar name found inside it must equal the one
  // passed separately.
  const auto file = parseClassCacheFileName(arguments[6] + ".state");
  if (!file || file->jarName != arguments[5] || arguments[4].empty() || job.java.empty()) return std::nullopt;
  job.group = ClassCacheGroup{arguments[4], arguments[5], arguments[6]};
  job.recording = arguments[7];
  // A build reads the group's own training record, nothing else.
  if (job.step == ClassCacheJob::Step::Build && temporaryBase(job.recording) != job.group.base() + ".recording")
    return std::nullopt;
  job.jarIdentity = arguments[8];
  job.vmOptions.assign(arguments.begin() + 10, arguments.end());
  return job;
}

Status runJavaForClassCache(const std::string& java, const std::vector<std::string>& options,
                            std::chrono::seconds limit, std::string& output) {
  output.clear();
  int pipeEnds[2];
  if (platform::MakeCloseOnExecPipe(pipeEnds) != 0) return posix::failure(errno, "making a pipe for " + java);
  // Both ends get an owner at once, so each later return closes them.
  posix::UniqueFd readEnd(pipeEnds[0]);
  posix::UniqueFd writeEnd(pipeEnds[1]);

  std::vector<std::string> arguments = {java, "-XX:+IgnoreUnrecognizedVMOptions"};
  arguments.insert(arguments.end(), options.begin(), options.end());
  // The pointers lead into the strings of `arguments`, which must not change or go away before
  // posix_spawn has returned.
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  SpawnSetup setup;
  if (!setup.ok) return Status::Failure("preparing to run " + java);
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  // The pipe's own descriptors close on exec, but copies made by dup2 do not, so java is left with
  // the write end only as its output and error.
  posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), 2);
  pid_t child = -1;
  // posix_spawn returns its error number instead of setting errno, so that value goes into the
  // failure.
  if (const int error = posix_spawn(&child, java.c_str(), &setup.actions, nullptr, argv.data(), environ); error != 0)
    return posix::failure(error, "starting " + java);
  // The parent's copy of the write end must be closed, or read would never report the end of the
  // output and each run would last until the limit.
  writeEnd.reset();

  // Read until java closes its output or runs out of time.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timedOut = false;
  char buffer[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd waiting{readEnd.get(), POLLIN, 0};
    // Waits at most a second at a time, then works out the remaining time anew. The cap also keeps
    // the value within an int for any limit.
    const int ready = ::poll(&waiting, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Reading continues when the limit is reached, since java would block on a full pipe. With
    // 65000 bytes kept and 4096 read, 536 are added and the rest dropped.
    if (output.size() < kOutputLimit) output.append(buffer, std::min<std::size_t>(got, kOutputLimit - output.size()));
  }
  if (timedOut) ::kill(child, SIGKILL);
  int status = 0;
  // Reaps the child after a kill as well, and repeats when a signal interrupts the wait. A timeout
  // is reported as such below, not as the signal that ended java.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) return Status::Failure(java + " did not end within " + std::to_string(limit.count()) + " s");
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Status::Ok();
  std::string reason = java + " " + statusText(status);
  if (const std::string lines = firstLines(output); !lines.empty()) reason += ": " + lines;
  return Status::Failure(reason);
}

int runClassCacheJob(const ClassCacheJob& job, EventLog& log) {
  const auto started = std::chrono::steady_clock::now();
  // Goes into each record written here, tying the outcome to the VM options it was reached with.
  const std::string digest = classCacheOptionsDigest(job.vmOptions);
  const std::string jar = job.group.dataFolder + "/" + job.group.jarName;
  auto seconds = [&started] {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    return std::string(text);
  };
  // Writes the jar's identity as the game's start found it, not as it is now. If the jar has
  // changed since, the record no longer matches it and counts as a leftover.
  auto giveUp = [&](const std::string& reason) {
    ClassCacheRecord failed;
    failed.stage = ClassCacheRecord::Stage::Failed;
    failed.optionsDigest = digest;
    failed.jarIdentity = job.jarIdentity;
    failed.reason = reason;
    // A cache of the group made before (for other options) goes too.
    removeQuietly(job.group.cache(job.kind));
    const Status written = posix::writeFileAtomically(job.group.record(), formatClassCacheRecord(failed));
    log.Record("class cache: given up for " + job.group.name + " after " + seconds() + ": " + reason +
               (written ? "" : " (and the record: " + written.reason() + ")"));
    return 1;
  };

  if (job.step == ClassCacheJob::Step::Probe) {
    if (Status probed = probe(job); !probed) return giveUp("its options stop the VM: " + probed.reason());
    ClassCacheRecord record;
    record.stage = ClassCacheRecord::Stage::Probed;
    record.optionsDigest = digest;
    record.jarIdentity = job.jarIdentity;
    // Removed before the record changes to "probed", a stage that names no cache file.
    removeQuietly(job.group.cache(job.kind));
    if (Status written = posix::writeFileAtomically(job.group.record(), formatClassCacheRecord(record)); !written) {
      log.Record("class cache: the probe for " + job.group.name + " could not write its record: " + written.reason());
      return 1;
    }
    log.Record("class cache: the options for " + job.group.name + " work (" + seconds() +
               "); the next start records the game's classes");
    return 0;
  }

  std::string built;
  Status made = build(job, built);
  // The jar must still be the one the recording ran with, or the cache
  // would hold another jar's classes.
  if (made && fileIdentityText(jar) != job.jarIdentity) {
    removeQuietly(built);
    log.Record("class cache: " + jar + " changed while its cache was made; not kept");
    return 1;
  }
  if (!made) {
    removeQuietly(built);
    // May name a file that is already gone: build() removes an AOT recording itself, and for a
    // dynamic archive this is the same path as `built`.
    removeQuietly(job.recording);
    return giveUp(made.reason());
  }
  // A failure here is logged without a "failed" record. If the rename had already succeeded, the
  // cache lies in place under a record that does not name it, and isClassCacheLeftover reports it.
  if (Status committed = commit(job, built, digest); !committed) {
    removeQuietly(built);
    log.Record("class cache: " + job.group.cache(job.kind) + " could not be put in place: " + committed.reason());
    return 1;
  }
  struct stat info {};
  // Only for the log line; a failed stat shows as 0.0 MiB, while 13631488 bytes show as 13.0 MiB.
  const long long size = stat(job.group.cache(job.kind).c_str(), &info) == 0 ? info.st_size : 0;
  char megabytes[32];
  std::snprintf(megabytes, sizeof megabytes, "%.1f MiB", static_cast<double>(size) / (1024 * 1024));
  log.Record("class cache: made " + job.group.cache(job.kind) + " (" + megabytes + ") in " + seconds());
  return 0;
}
