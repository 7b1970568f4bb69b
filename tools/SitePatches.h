// The runtime patches that a publish adds to its release (RuntimePatch.h):
// for each runtime of the release, one patch from the runtime archive of
// each other release the site keeps (same platform, other bytes), so that a
// player still on one of those releases downloads the patch instead of the
// archive. A patch is made once (RuntimePatchMaker.h: a minute or more for
// a Java runtime) and found again under its immutable name
// (SiteLayout.h: runtimePatchName) when a publish runs again.
#pragma once

#include "Publishing.h"
#include "Status.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

// The patches of one publish, to be placed with the release's files. The
// patches made anew lie in temporary files until then; they go with this.
struct ReleasePatches {
  ReleasePatches() = default;
  ~ReleasePatches();
  ReleasePatches(const ReleasePatches&) = delete;
  ReleasePatches& operator=(const ReleasePatches&) = delete;

  std::vector<ReleaseFile> files;  // each patch: its source file and its immutable name in the site
  std::vector<std::string> temporaries;
};

// The manifests of the releases the site keeps besides `manifest` once it
// is published, newest first: the keep - 1 newest of `published` (the
// site's record up to the manifest it serves, oldest first), the same
// release published before (a publish run again, its manifest equal to
// `manifest` but for the patches) left out.
std::vector<std::string> keptBeside(const std::vector<std::string>& published, const nlohmann::json& manifest,
                                    unsigned keep);

// Adds "patches" to each runtime entry of `manifest` (the release's, as
// buildManifest wrote it for `files`, published at `baseUrl` into
// `siteFolder`): one {"from", "url", "sha256", "size"} per runtime archive
// of the same platform that a manifest of `kept` names (the releases the
// site keeps besides this one) with another SHA-256 than the release's,
// "from" being that entry's "crc32". An archive the site no longer holds,
// or one no patch can be made from, gets none; `say` tells why, and tells
// each patch made ("made the runtime patch files/...: patch N of M bytes
// ...") or found.
void addRuntimePatches(const std::string& siteFolder, const std::string& baseUrl,
                         const std::vector<std::string>& kept, const std::vector<ReleaseFile>& files,
                         nlohmann::json& manifest, ReleasePatches& patches,
                         const std::function<void(const std::string& line)>& say);
