/*
 * Takes one launch through a row of gates and then lets the group's stored record choose the step.
 * A gate that fails before the record is read leaves the action at None and says why in the note.
 * After that, a missing or mismatched record leads to Probe, a Failed one to None, a Ready one
 * with an unchanged cache file to Use, and the rest to Record. One job is filled in along the way
 * and copied into the plan for Probe and Record.
 */
#include "ClassCachePlan.h"

#include "Posix.h"

#include <cerrno>

ClassCachePlan planClassCache(const LaunchSetup& setup, const std::vector<std::string>& vmOptions,
                              const std::string& javaHome) {
  ClassCachePlan plan;
  if (!setup.classCache) return plan;
  auto off = [&plan](const std::string& why) {
    plan.note = "class cache: off: " + why;
    return plan;
  };
  // An empty javaHome counts as a runtime without a version, so no path is ever formed from it.
  const std::optional<int> version = javaHome.empty() ? std::nullopt : runtimeJavaVersion(javaHome);
  if (!version) return off("the runtime's release file names no Java version");
  const std::optional<ClassCacheKind> kind = classCacheKindFor(*version);
  if (!kind) return off("Java " + std::to_string(*version) + " has no class cache");
  if (hasOwnSharingOptions(vmOptions)) return off("the VM options set class sharing themselves");
  // The VM reads ':' in an archive's path as a list separator, and some
  // such lists end the process.
  if (setup.dataFolder.find(':') != std::string::npos) return off("the data folder's path holds ':'");
  const std::optional<ClassCacheGroup> group =
      classCacheGroup(setup.dataFolder, setup.jarName, setup.runtimeCrc32, setup.jarCrc32);
  if (!group) return off("the runtime's or the jar's CRC-32 text cannot name a file");
  const std::string jar = setup.dataFolder + "/" + setup.jarName;
  const std::string jarIdentity = fileIdentityText(jar);
  if (jarIdentity.empty()) return off(jar + " is not a regular file");

  plan.group = *group;
  ClassCacheJob job;
  job.kind = *kind;
  job.javaVersion = *version;
  job.java = javaHome + "/bin/java";
  job.group = *group;
  job.jarIdentity = jarIdentity;
  job.vmOptions = vmOptions;

  // Taken over the options as passed in, before this plan adds its own, so a recording start and a
  // using start give the same digest.
  const std::string digest = classCacheOptionsDigest(vmOptions);
  const std::optional<ClassCacheRecord> record = readClassCacheRecord(*group);
  // Tested before the stage, so even a Failed record stops counting once the options or the jar
  // change: going from -Xmx1g to -Xmx2g brings a new probe.
  if (!record || record->optionsDigest != digest || record->jarIdentity != jarIdentity) {
    plan.action = ClassCachePlan::Action::Probe;
    job.step = ClassCacheJob::Step::Probe;
    plan.afterGame = job;
    plan.note = "class cache: none yet for " + group->name + "; its options are tried after the game";
    return plan;
  }
  if (record->stage == ClassCacheRecord::Stage::Failed) {
    plan.note = "class cache: given up for " + group->name + ": " + record->reason;
    return plan;
  }
  const std::string cache = group->cache(*kind);
  // The stage alone is not enough: the file on disk must still have the identity noted in the
  // record.
  if (record->stage == ClassCacheRecord::Stage::Ready && fileIdentityText(cache) == record->cacheIdentity) {
    plan.action = ClassCachePlan::Action::Use;
    plan.cache = cache;
    plan.record = *record;
    plan.vmOptions = classCacheUsingOptions(*kind, *version, cache);
    plan.note = "class cache: using " + cache;
    return plan;
  }
  // Probed, or a cache that is gone or changed since its check: the
  // options are proven, so this start records (again).
  plan.action = ClassCachePlan::Action::Record;
  job.step = ClassCacheJob::Step::Build;
  // The recording VM writes over the file made for it here.
  job.recording = group->temporary("recording").name;
  if (job.recording.empty())
    return off(posix::errorText(errno, "creating a temporary file beside " + group->base()));
  plan.vmOptions = classCacheRecordingOptions(*kind, *version, job.recording);
  // Copied only now because the build needs the recording's path; a copy taken earlier would lack
  // it.
  plan.afterGame = job;
  plan.note = std::string("class cache: ") +
              (record->stage == ClassCacheRecord::Stage::Ready ? cache + " is gone or changed since its check; " : "") +
              "recording the game's classes for " + group->name + "; the cache is made after the game";
  return plan;
}
