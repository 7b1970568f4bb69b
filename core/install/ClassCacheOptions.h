// The class cache's side of the Java VM (ClassCache.h): which Java a
// runtime is, which cache it gets, and the VM options of each use.
#pragma once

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
