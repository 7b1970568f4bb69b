// The game client: which variant the player gets, its jar in the data
// folder (clientJarName, DataFolder.h), and the clean-up of jars the
// manifest no longer lists.
#pragma once

#include "DataFolder.h"
#include "Download.h"
#include "FileEntry.h"
#include "Progress.h"
#include "SiteBases.h"
#include "Status.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

// The "name" of every client entry, in manifest order (for the chooser).
std::vector<std::string> clientNames(const nlohmann::json& manifest);

struct ClientChoice {
  FileEntry entry;   // all empty when the manifest lists no client
  bool found = false;  // false only when the manifest lists no client
};

// The selection pass over "clients", each visited entry read whole:
//  - the first entry with a non-empty name is the default;
//  - an entry whose name equals `targetClient` byte for byte is taken, and
//    the walk goes on (of equal names the last wins);
//  - only when `targetClient` is empty: with `lowMemClient` the first entry
//    whose lowercased name contains "low memory" is taken and the walk ends;
//    else with `testClient` the same for "test".
ClientChoice chooseClient(const nlohmann::json& manifest, const std::string& targetClient, bool lowMemClient,
                          bool testClient);

// Makes sure `jarPath` has the CRC-32 text `crc32` and, when `sha256` is
// not empty, that SHA-256 text (FileDigests.h; the installed jar's digest
// may come from its record). When it does not:
//  - with the previous jar on disk, builds the new one in
//    partialJarPath(jarPath) from the old jar's unchanged entries and the
//    byte ranges that changed (JarPatch.h, range requests with If-Range);
//    when that cannot be done or the result's digests differ, quietly goes
//    on with the whole jar;
//  - downloads `url` ("Downloading client") into the partial file,
//    resumable: a download an earlier start left of the same URL goes on;
//  - with options.expectedSize (the manifest's size of the jar), the
//    download stops at that size (Download.h) and a patch is tried only
//    when the server's jar is of that size, so that the partial file never
//    grows beyond it;
//  - checks the partial file's digests, syncs it and renames it over the jar.
// Ok exactly when the jar has those digests afterwards. On any failure or
// Cancel the jar is left as it was (a running game keeps a valid jar); the
// partial file stays only with its resume record, for the next start. The
// reason says why.
// With `sites`, the jar comes from whichever of the site's servers gives it
// whole and right (downloadFromSite, SiteDownload.h); the patch's ranges
// from the server tried first.
Status installClient(const std::string& jarPath, const std::string& url, const std::string& crc32,
                     ProgressSink& progress, const DownloadOptions& options = {}, const std::string& sha256 = {},
                     SiteBases* sites = nullptr);

// Removes every entry of `dataFolder` whose name ends in ".jar" and is not
// the jar of a client the manifest lists, and the digest record
// (".jar.sha256-record") of every such jar, also when the jar is gone. A
// file that cannot be removed stays, and so does everything in a folder
// that cannot be listed: the reasons of both are returned (for the log;
// none when all went), and the start goes on. Reads every client's "name"
// (type_error when one lacks it) once a ".jar" entry is met.
std::vector<std::string> deleteUnlistedJars(const std::string& dataFolder, const nlohmann::json& manifest);
