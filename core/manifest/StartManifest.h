// The manifest a start uses, fetched the one way every start fetches it.
// In a deployment built without a key (MANIFEST_PUBLIC_KEY empty) that is
// the plain fetch: nothing is checked beyond the fetch itself. In one built
// with the publisher's keys, the manifest counts only when its signature
// (fetched beside it) is accepted: signed by one of those keys, fresh, and
// with a digest for every file (ManifestAcceptance.h). Both the warm start
// and the start-up sequence fetch through here, so no Java VM is ever made
// from a manifest that the build's rule did not accept.
#pragma once

#include "EventLog.h"
#include "Http.h"
#include "Status.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

// With the build's keys empty: exactly fetchManifest (Manifest.h), parse
// errors thrown as there. With keys: fetchSignedManifest with them.
Status fetchStartManifest(const std::string& url, const std::string& dataFolder, nlohmann::json& manifest,
                          const std::function<void()>& whileWaiting, const HttpOptions& options,
                          EventLog* log = nullptr);

// Where a publisher puts the signature of a manifest whose bytes are
// `manifestBytes`: the folder of `manifestUrl` (the URL up to and including
// the last "/" of its path, without query or fragment) + "signatures/" +
// the SHA-256 text of the bytes + ".minisig". Since the name says which
// manifest it signs, no cache can pair it with another manifest, and it may
// be cached for as long as anyone likes. `morv-manifest publish` writes
// exactly there.
std::string digestSignatureUrl(const std::string& manifestUrl, const std::string& manifestBytes);

// The URL's folder as above: "http://h/game/manifest.php?x=1" gives
// "http://h/game/"; a URL without a path gives its origin and "/".
std::string manifestFolderUrl(const std::string& manifestUrl);

// Fetches the manifest's bytes from `url`, then their signature from
// digestSignatureUrl, and when that answers 404, from `url` + ".minisig"
// (a publisher who signs by hand beside the manifest). Each fetch is tried
// again as `retry` says and takes at most MAX_SIGNATURE_FILE_BYTES. The
// signature is accepted with acceptSignedManifest against `publicKeys` (key
// lines separated by blanks) and the clock. On success `manifest` holds the accepted manifest and the data
// folder's manifest-serial the highest serial accepted; `log` gets the
// signature's URL and a note about a damaged serial record. On failure
// `manifest` is untouched and the reason is one line: the fetch's, "the
// manifest is not signed: ..." when both signature URLs answer 404, or
// acceptSignedManifest's. Any other failure of the digest-named fetch (a
// 5xx after its retries, a time-out) ends the fetch: it is no reason to
// take the signature whose name a cache can pair wrongly. Never throws for
// a bad manifest. Any thread; blocks while it fetches.
Status fetchSignedManifest(const std::string& publicKeys, const std::string& url, const std::string& dataFolder,
                           nlohmann::json& manifest, const std::function<void()>& whileWaiting,
                           const HttpOptions& options, EventLog* log = nullptr, const RetryPolicy& retry = {});
