// The publisher's check that every server of a site serves the release the
// site folder holds: the servers are the base URL and its mirrors (the
// manifest's "mirrors", and any the publisher names), each asked over HTTP
// as a launcher asks it.
#pragma once

#include "Http.h"
#include "Publishing.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

// For each of `bases`: GETs manifest.php and compares its bytes with
// `manifestText` (the site's, whose parsed form is `manifest`); the same
// for manifest.php.minisig and keys.json when the site folder holds them;
// and GETs each file the manifest names below `baseUrl` (runtime archives,
// their patches, client jars) at the same path below the base, comparing
// its size and SHA-256 with the site folder's file. Every file is read
// whole (a full download per base: run it once after an upload, not
// from a player's line). One finding per base and file: a problem for a
// failed fetch or other bytes, else a line that it matches. Blocks.
std::vector<Finding> checkServedSite(const std::string& siteFolder, const std::string& manifestText,
                                     const nlohmann::json& manifest, const std::string& baseUrl,
                                     const std::vector<std::string>& bases, const HttpOptions& options = {});
