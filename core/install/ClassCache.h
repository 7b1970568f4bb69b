// The class cache: the client's classes, parsed and verified once, kept in
// the data folder for the installed runtime and client jar, so that the
// game's VM maps them at start instead of loading them again. An
// ahead-of-time cache on Java 24 and later (-XX:AOTCache), a dynamic CDS
// archive on Java 13 to 23 (-XX:SharedArchiveFile); nothing on older
// runtimes. Switched on by the manifest's meta member "class-cache": true
// (readMetaFlag); without it nothing here runs and the VM options stay as
// they are.
//
// A cache comes to be over three starts of the same client, and each step's
// background work runs after the game has ended, in a child process that
// no start waits for (ClassCacheJob.h):
//   1. No record: the start runs as without the cache. After the game, the
//      probe: the runtime's own java, with the game's VM options and the
//      recording options, runs -version. A VM that the recording options
//      would stop is found there, never in the game's process, where
//      nothing could take its place: some clashes end the process from
//      inside JNI_CreateJavaVM (-Xshare:off or --patch-module with
//      -XX:ArchiveClassesAtExit), and after a refusal while the options are
//      read a second JNI_CreateJavaVM does return a VM, but one with the
//      first attempt's system properties and an empty class path, in which
//      the client's class cannot be found.
//   2. Record "probed": the start records. Its VM writes the training
//      record at its end (-XX:ArchiveClassesAtExit, or -XX:AOTMode=record
//      with -XX:AOTConfiguration); after the game the job makes the cache
//      from it (AOT: java -XX:AOTMode=create), has the runtime's own java
//      map it with the game's options (-Xshare:on or -XX:AOTMode=on, with
//      -XX:+VerifySharedSpaces), renames it into place and writes the record
//      "ready" with the cache file's identity.
//   3. Record "ready": every start's VM maps the cache, when the file is
//      still the one the record names and the jar still the one it was made
//      for. A VM that does not map it (it refused the file) has it removed
//      and the record set to "failed".
//   Record "failed": given up for this runtime, jar and VM options; the
//   reason stays in the record and in launcher.log.
// A damaged, half-written or foreign file never reaches a VM: the VM is
// given a cache only when the record, written after the check, names the
// file's device, inode, size and times (any write changes the change time).
//
// Files in the data folder, for the client jar J, the runtime whose hash
// file holds R and the jar's CRC-32 text C (the group "J.class-cache-R-C"):
//   J.class-cache-R-C.state             the record (one line, ClassCacheRecord)
//   J.class-cache-R-C.jsa / .aot        the cache, once made and checked
//   J.class-cache-R-C.recording.XXXXXX  a training record, written by a
//                                       recording start's VM at its end
//   J.class-cache-R-C.building.XXXXXX   an AOT cache being made
//   J.class-cache-R-C.state.XXXXXX      the record being replaced
// Which of them an old runtime, jar or interrupted job leaves behind is
// decided by Leftovers (isClassCacheLeftover below gives the rule).
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

enum class ClassCacheKind {
  DynamicArchive,  // Java 13 to 23: -XX:ArchiveClassesAtExit, -XX:SharedArchiveFile
  AotCache,        // Java 24 and later: -XX:AOTMode=record/create, -XX:AOTCache
};

// The runtime's Java feature version from "<javaHome>/release"
// (JAVA_VERSION="17.0.15" gives 17, "1.8.0_402" gives 8, "25" gives 25).
// nullopt when the file or the line is missing or unreadable.
std::optional<int> runtimeJavaVersion(const std::string& javaHome);

// The Java home of a runtime from its JVM library: the nearest folder
// above the library (at most four levels up) that holds a "release" file;
// "" when there is none.
std::string javaHomeOf(const std::string& runtimeLibrary);

// The cache a runtime of `version` gets; nullopt before Java 13.
std::optional<ClassCacheKind> classCacheKindFor(int version);

// The names of one group of class-cache files (see above).
struct ClassCacheGroup {
  std::string dataFolder;
  std::string jarName;  // J
  std::string name;     // "J.class-cache-R-C"

  std::string base() const { return dataFolder + "/" + name; }
  std::string record() const { return base() + ".state"; }
  std::string cache(ClassCacheKind kind) const;
  // A new name for a temporary file of the group: "<base>.<purpose>.XXXXXX"
  // with six random letters and digits (purpose: "recording", "building").
  // Nothing is created.
  std::string temporary(const char* purpose) const;
};

// The group of jar `jarName` for the runtime hash text `runtimeCrc32` and
// the jar's CRC-32 text `jarCrc32`; nullopt when either text is empty, is
// longer than 16 characters or holds anything but letters and digits (it
// becomes part of a file name).
std::optional<ClassCacheGroup> classCacheGroup(const std::string& dataFolder, const std::string& jarName,
                                               const std::string& runtimeCrc32, const std::string& jarCrc32);

// The group a data-folder entry belongs to, read from its name: the jar,
// the runtime hash text and what follows the group's name (".state",
// ".jsa", ".recording.Ab12Cd", ...). nullopt for a name that is not a
// class-cache file.
struct ClassCacheFileName {
  std::string jarName;
  std::string runtimeCrc32;
  std::string jarCrc32;
  std::string suffix;
};
std::optional<ClassCacheFileName> parseClassCacheFileName(const std::string& name);

// What the record of a group says.
struct ClassCacheRecord {
  enum class Stage { Probed, Ready, Failed };
  Stage stage = Stage::Probed;
  std::string optionsDigest;  // classCacheOptionsDigest of the VM options it holds for
  std::string jarIdentity;    // fileIdentityText of the jar it was made for
  std::string cacheIdentity;  // Ready: fileIdentityText of the cache file
  std::string reason;         // Failed: why, one line
};

// One line: "<stage> <optionsDigest> <jarIdentity> [<cacheIdentity> | <reason>]\n".
std::string formatClassCacheRecord(const ClassCacheRecord& record);
// nullopt for anything formatClassCacheRecord cannot have written.
std::optional<ClassCacheRecord> parseClassCacheRecord(const std::string& text);
// The record of `group` read from its file; nullopt when missing or damaged.
std::optional<ClassCacheRecord> readClassCacheRecord(const ClassCacheGroup& group);

// The identity of the file at `path` (FileIdentity, FileDigests.h) as one
// word: "<device>:<inode>:<size>:<s>.<ns>:<s>.<ns>" (modification, then
// change time); "" when it is not a regular file. Any write, truncation, replacement or rename changes it.
std::string fileIdentityText(const std::string& path);

// A short digest (16 hex digits of the SHA-256) of the VM options a record
// holds for: the game VM's options, one per line.
std::string classCacheOptionsDigest(const std::vector<std::string>& vmOptions);

// The publisher's own sharing options: when the game's VM options hold one
// (-Xshare..., -XX:SharedArchiveFile, -XX:ArchiveClassesAtExit,
// -XX:+AutoCreateSharedArchive, -XX:SharedClassListFile,
// -XX:DumpLoadedClassList, -XX:...AOT...), the launcher adds no cache.
bool hasOwnSharingOptions(const std::vector<std::string>& vmOptions);

// The VM options of each use, for a runtime of Java `version`. Each list
// ends with the log selectors that keep the VM's sharing messages off
// standard output and error ("-Xlog:cds*=off", and "-Xlog:aot*=off" from
// Java 25, for both).
std::vector<std::string> classCacheQuietOptions(int version);
// The recording start's: the VM writes its training record to `recording`
// at its end. AOT also turns off the VM's own console lines
// (-XX:-DisplayVMOutput), which would announce the record on standard output.
std::vector<std::string> classCacheRecordingOptions(ClassCacheKind kind, int version, const std::string& recording);
// A start that maps the cache `cache`.
std::vector<std::string> classCacheUsingOptions(ClassCacheKind kind, int version, const std::string& cache);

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

// Leftovers' rule for the entry `name` of the data folder `dataFolder`
// (a class-cache file, parseClassCacheFileName), given the installed
// runtime's hash text (`runtimeCrc32`, "" when unknown): true when its jar
// is gone, it was made for another runtime, its group's record is missing,
// damaged or made for another version of the jar, a cache file is not the
// one its "ready" record names, or a temporary file is older than ten
// minutes (younger ones may belong to a job still running).
bool isClassCacheLeftover(const ClassCacheFileName& file, const std::string& dataFolder,
                          const std::string& runtimeCrc32);
