// What a deployment decides: where the manifest lives and where players are
// sent when something fails.
#pragma once

#include "DeploymentSettings.h"

#include <string>

// The manifest URL to use: MORV_MANIFEST_URL from the environment when it is
// set and not empty (tests, staging servers), else MANIFEST_URL.
std::string manifestUrl();

// The same choice, given the environment variable's value (null when unset).
std::string chooseManifestUrl(const char* environmentValue);

// The hint that follows most failure messages: where to get help.
std::string failureHint();
