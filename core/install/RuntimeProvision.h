// The Java runtime in the data folder: which manifest entry is ours, and
// whether the installed copy is current. Where its files live:
// runtimeLayout (DataFolder.h).
#pragma once

#include "DataFolder.h"
#include "Download.h"
#include "FileEntry.h"
#include "Progress.h"
#include "Status.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

// The first entry of "runtimes" whose "name" equals `platformName` byte for
// byte. Every entry up to and including it is read whole (readFileEntry);
// one that lacks a member raises nlohmann::json::type_error. nullopt
// when no entry matches (also when "runtimes" is missing).
std::optional<FileEntry> findRuntimeEntry(const nlohmann::json& manifest, const std::string& platformName);

// True when the hash file is a readable regular file holding exactly
// `crc32`, and `crc32` is not empty. A missing hash file, one that is a
// folder or cannot be read, records no runtime. Reads only that small file.
bool runtimeIsCurrent(const RuntimeLayout& layout, const std::string& crc32);

// Replaces the hash file's content with `crc32` through a temporary file
// ("hash.XXXXXX") synced and renamed into place, so that an interrupted
// write never leaves a text that could match.
Status writeRuntimeHash(const RuntimeLayout& layout, const std::string& crc32);

// Makes sure the runtime of `entry` is unpacked below `dataFolder`. When the
// hash file already holds entry.crc32 nothing happens. Otherwise: downloads
// entry.url to the archive ("Downloading Java runtime"; resumable: a
// download an earlier start left of the same URL goes on where it ended;
// stopping at entry.size when the entry gives one, Download.h),
// checks its CRC-32 text against entry.crc32 (and its SHA-256 against
// entry.sha256 when that is not empty), removes the hash file durably,
// unpacks the archive over the existing folder ("Unpacking Java runtime";
// nothing else is deleted first), writes the hash file and removes the
// archive. Whenever this stops (a failure, a Cancel, the process killed),
// the hash file either names a runtime that was unpacked whole or is
// absent. On failure the reason says which: the download's, the CRC or
// SHA-256 mismatch (the archive stays), or the unpacking's (also logged through
// `progress`).
Status installRuntime(const std::string& dataFolder, const FileEntry& entry, ProgressSink& progress,
                      const DownloadOptions& options = {});
