// The Java runtime in the data folder: which manifest entry is ours, and
// whether the installed copy is current. Where its files live:
// runtimeLayout (DataFolder.h).
#pragma once

#include "DataFolder.h"
#include "Download.h"
#include "FileEntry.h"
#include "Progress.h"
#include "SiteBases.h"
#include "Status.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The first entry of "runtimes" whose "name" equals `platformName` byte for
// byte. Every entry up to and including it is read whole (readFileEntry);
// one that lacks a member raises nlohmann::json::type_error. nullopt
// when no entry matches (also when "runtimes" is missing).
std::optional<FileEntry> findRuntimeEntry(const nlohmann::json& manifest, const std::string& platformName);

// A runtime patch (RuntimePatch.h) that the manifest offers in a runtime
// entry's "patches": it turns the runtime whose hash file holds `from` (the
// "crc32" of the archive it was unpacked from) into the entry's archive.
struct RuntimePatchOffer {
  std::string from;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
};

// One element of a runtime entry's "patches" as launchers read it: an
// object with the texts "from", "url" and "sha256" (a SHA-256 text) and the
// whole number "size". nullopt for anything else, which launchers leave
// out. Never throws.
std::optional<RuntimePatchOffer> readRuntimePatchOffer(const nlohmann::json& item);

// The "patches" of the runtime entry that findRuntimeEntry finds, each
// {"from", "url", "sha256", "size"}. A patch only saves bytes, so a mistake
// there never stops a start: an element that lacks a member or has one of
// another form (a "sha256" that is no SHA-256 text, a "size" that is no
// whole number), and a "patches" that is no list, are left out. Never
// throws; empty when no entry matches.
std::vector<RuntimePatchOffer> findRuntimePatches(const nlohmann::json& manifest, const std::string& platformName);

// True when the hash file is a readable regular file holding exactly
// `crc32`, and `crc32` is not empty. A missing hash file, one that is a
// folder or cannot be read, records no runtime. Reads only that small file.
bool runtimeIsCurrent(const RuntimeLayout& layout, const std::string& crc32);

// Replaces the hash file's content with `crc32` through a temporary file
// ("hash.XXXXXX") synced and renamed into place, so that an interrupted
// write never leaves a text that could match.
Status writeRuntimeHash(const RuntimeLayout& layout, const std::string& crc32);

// Makes sure the runtime of `entry` is unpacked below `dataFolder`. When the
// hash file already holds entry.crc32 nothing happens. Otherwise, by patch
// when one of `patches` can be used, else with the whole archive:
//  - by patch, when the hash file names a runtime that `patches` has a
//    patch from, or when a whole patch that one of them names lies in the
//    data folder (an update by patch that stopped): downloads it to the
//    patch file ("Downloading Java runtime"; resumable; stopping at the
//    patch's size, Download.h), checks its SHA-256 and that it leads to
//    the entry's archive (CRC-32, and SHA-256 and size where the entry
//    gives them), removes the hash file durably and applies it in place
//    (RuntimePatchApply.h: "Unpacking Java runtime", files that are not
//    what it expects fetched from entry.url by range). Any failure but a
//    Cancel is noted in the log (options.http.log) and the whole archive
//    is installed instead: a patch that cannot be used never fails the
//    start;
//  - with the whole archive: downloads entry.url to the archive
//    ("Downloading Java runtime"; resumable: a download an earlier start
//    left of the same URL goes on where it ended; stopping at entry.size
//    when the entry gives one, Download.h), checks its CRC-32 text
//    against entry.crc32 (and its SHA-256 against entry.sha256 when that is
//    not empty), removes the hash file durably, unpacks the archive over
//    the existing folder ("Unpacking Java runtime"; nothing else is deleted
//    first);
// then writes the hash file and removes the patch file and the archive.
// Whenever this stops (a failure, a Cancel, the process killed), the hash
// file either names a runtime that was unpacked whole or is absent, and a
// patch that was whole stays for the next start, which goes on applying it
// instead of downloading the archive. A hash file that cannot be written
// leaves the runtime whole but unrecorded: the reason goes to the log, and
// the next start applies the patch again (which finds every file made) or,
// after a whole archive, downloads and unpacks it again. On failure the
// reason says which: the download's, the CRC or SHA-256 mismatch (the
// archive stays), or the unpacking's (also logged through `progress`).
// With `sites`, the archive and the patch come from whichever of the site's
// servers gives them whole and right (downloadFromSite, SiteDownload.h):
// one that fails, or whose file has the wrong size or digests, gives way
// to the next; the ranges of a patch's application come from the server
// tried first. A failure then names each server's reason.
Status installRuntime(const std::string& dataFolder, const FileEntry& entry, ProgressSink& progress,
                      const DownloadOptions& options = {}, const std::vector<RuntimePatchOffer>& patches = {},
                      SiteBases* sites = nullptr);
