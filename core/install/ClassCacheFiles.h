// The class cache's files in the data folder (ClassCache.h lists them): the
// names of a group, its temporary files, reading a name back, and which of
// them an old runtime, jar or interrupted job leaves behind.
#pragma once

#include "ClassCacheOptions.h"
#include "Posix.h"

#include <optional>
#include <string>

// The names of one group of class-cache files (see above).
struct ClassCacheGroup {
  std::string dataFolder;
  std::string jarName;  // J
  std::string name;     // "J.class-cache-R-C"

  std::string base() const { return dataFolder + "/" + name; }
  std::string record() const { return base() + ".state"; }
  std::string cache(ClassCacheKind kind) const;
  // A new temporary file of the group, "<base>.<purpose>.XXXXXX" made by
  // posix::createTemporary (purpose: "recording", "building"), empty and
  // open; a VM given its name writes over it. Failure as createTemporary's.
  posix::TemporaryFile temporary(const char* purpose) const;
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

// Leftovers' rule for the entry `name` of the data folder `dataFolder`
// (a class-cache file, parseClassCacheFileName), given the installed
// runtime's hash text (`runtimeCrc32`, "" when unknown): true when its jar
// is gone, it was made for another runtime, its group's record is missing,
// damaged or made for another version of the jar, a cache file is not the
// one its "ready" record names, or a temporary file is older than ten
// minutes (younger ones may belong to a job still running).
bool isClassCacheLeftover(const ClassCacheFileName& file, const std::string& dataFolder,
                          const std::string& runtimeCrc32);
