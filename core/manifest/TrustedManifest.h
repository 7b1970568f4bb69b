// The one way a start gets its manifest: fetched, and in a deployment built
// with a publisher's key (MANIFEST_PUBLIC_KEY) accepted only when signed by
// that key, fresh, and with a digest for every file (SignedManifest.h).
// Both the warm start and the start-up sequence fetch through here, so no
// Java VM is ever made from a manifest that was not accepted.
#pragma once

#include "EventLog.h"
#include "Http.h"
#include "Status.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

// With the build's key empty: exactly fetchManifest (Manifest.h), parse
// errors thrown as there. With a key: fetchSignedManifest with it.
Status fetchTrustedManifest(const std::string& url, const std::string& dataFolder, nlohmann::json& manifest,
                            const std::function<void()>& whileWaiting, const HttpOptions& options,
                            EventLog* log = nullptr);

// Fetches the manifest's bytes from `url`, then its signature from `url` +
// ".minisig" under the same options (at most MAX_SIGNATURE_FILE_BYTES),
// and accepts them with acceptSignedManifest against `publicKey` and the
// clock. On success `manifest` holds the accepted manifest and the data
// folder's manifest-serial the highest serial accepted; a note about a
// damaged serial record goes to `log`. On failure `manifest` is untouched
// and the reason is one line: the fetch's, "the manifest is not signed: ..."
// when the server has no signature file (404), or acceptSignedManifest's.
// Never throws for a bad manifest. Any thread; blocks while it fetches.
Status fetchSignedManifest(const std::string& publicKey, const std::string& url, const std::string& dataFolder,
                           nlohmann::json& manifest, const std::function<void()>& whileWaiting,
                           const HttpOptions& options, EventLog* log = nullptr);
