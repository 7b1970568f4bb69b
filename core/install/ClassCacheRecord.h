// The record of a class-cache group (ClassCache.h): its one line, written
// and read back, and the texts it compares (a file's identity, the digest
// of the VM options).
#pragma once

#include "ClassCacheFiles.h"

#include <optional>
#include <string>
#include <vector>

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

// The identity of the file at `path` (FileIdentity.h) as one word, the text
// form with ':' ("<device>:<inode>:<size>:<s>.<ns>:<s>.<ns>"); "" when it
// is not a regular file. Any write, truncation, replacement or rename
// changes it.
std::string fileIdentityText(const std::string& path);

// A short digest (16 hex digits of the SHA-256) of the VM options a record
// holds for: the game VM's options, one per line.
std::string classCacheOptionsDigest(const std::vector<std::string>& vmOptions);
