// The Java runtime in the data folder: which manifest entry is ours, where
// its files live, and whether the installed copy is current.
//
// Layout below the data folder, for the runtime entry named N:
//   runtime.zip          the archive, present while an update runs or after one failed
//   N/                   the folder the archive is unpacked into
//   N/runtime/           the runtime itself (the archive's top folder)
//   N/runtime/hash       the "crc32" text of the archive unpacked last, no line end
#pragma once

#include "Progress.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

struct RuntimeEntry {
  std::string name;
  std::string url;
  std::string crc32;
};

struct RuntimeLayout {
  std::string archive;        // dataFolder + "/runtime.zip"
  std::string unpackFolder;   // dataFolder + "/" + name
  std::string runtimeFolder;  // unpackFolder + "/runtime"
  std::string hashFile;       // runtimeFolder + "/hash"
};

RuntimeLayout runtimeLayout(const std::string& dataFolder, const std::string& name);

// The first entry of "runtimes" whose "name" equals `platformName` byte for
// byte. Every entry up to and including it is read whole ("name", "url",
// "crc32"); one that lacks them raises nlohmann::json::type_error. nullopt
// when no entry matches (also when "runtimes" is missing).
std::optional<RuntimeEntry> findRuntimeEntry(const nlohmann::json& manifest, const std::string& platformName);

// True when the hash file holds exactly `crc32` (a missing file holds the
// empty text). Reads only that small file.
bool runtimeIsCurrent(const RuntimeLayout& layout, const std::string& crc32);

// Replaces the hash file's content with `crc32` through a temporary file
// renamed into place, so that an interrupted write never leaves a text that
// could match. False when it could not be written.
bool writeRuntimeHash(const RuntimeLayout& layout, const std::string& crc32);

// Logs one error line where the user can see it (the toolkit's log).
using ErrorLog = std::function<void(const std::string&)>;

// Makes sure the runtime of `entry` is unpacked below `dataFolder`. When the
// hash file already holds entry.crc32 nothing happens. Otherwise: removes a
// leftover archive, downloads entry.url to it ("Downloading Java runtime"),
// checks its CRC-32 text against entry.crc32, unpacks it over the existing
// folder ("Unpacking Java runtime"; nothing is deleted first), writes the
// hash file and removes the archive. False when the download failed or was
// cancelled, the CRC differs (the archive stays), or the unpacking failed or
// was cancelled (the hash file keeps its earlier content).
bool installRuntime(const std::string& dataFolder, const RuntimeEntry& entry, ProgressSink& progress,
                    const ErrorLog& logError);
