// What a deployment decides: where the manifest lives, which keys its
// signature must be made with, and where players are sent when something
// fails; and how a build says so.
#pragma once

#include "DeploymentSettings.h"

#include <string>
#include <vector>

// The manifest URL to use: MORV_MANIFEST_URL from the environment when it is
// set and not empty (tests, staging servers), else MANIFEST_URL.
std::string manifestUrl();

// The same choice, given the environment variable's value (null when unset).
std::string chooseManifestUrl(const char* environmentValue);

// The manifest URLs of the site's mirrors, tried in turn after manifestUrl():
// MORV_MANIFEST_MIRROR_URLS from the environment when it is set and not
// empty, else MANIFEST_MIRROR_URLS; empty when neither names one.
std::vector<std::string> manifestMirrorUrls();

// The same choice, given the environment variable's value (null when unset):
// the words of the chosen text, separated by blanks (spaces, tabs, line
// ends), in their order, each once.
std::vector<std::string> chooseManifestMirrorUrls(const char* environmentValue,
                                                  const char* builtIn = MANIFEST_MIRROR_URLS);

// The hint that follows most failure messages: where to get help.
std::string failureHint();

// The keys a launcher built with `publicKeys` (MANIFEST_PUBLIC_KEY's form)
// or with root keys (`rootKeys`, MANIFEST_ROOT_KEYS's form, of which
// `threshold` must sign the keys document) trusts, in a few words: "key id
// A" or "key ids A and B" (ids as minisign prints them), "root key ids A, B
// and C, any 2 of them" (any 2 signing the keys document that names the
// release keys), "no key" when it takes manifests unsigned, or "keys that do
// not read (<why>)" when the text holds keys that the launcher cannot use
// (it then refuses every manifest).
std::string trustedKeysText(const std::string& publicKeys = MANIFEST_PUBLIC_KEY,
                            const std::string& rootKeys = MANIFEST_ROOT_KEYS,
                            unsigned threshold = MANIFEST_ROOT_THRESHOLD);

// What the start line of launcher.log says of the manifest: where it comes
// from and which keys it must be signed with, e.g.
// "manifest https://updates.example.com/manifest.php, key id 120E069B4576EDCB";
// with mirrors, they follow the URL: "manifest https://a/manifest.php (then
// https://b/manifest.php, https://c/manifest.php), key id ...".
std::string manifestSourceText(const std::string& manifestUrl, const std::vector<std::string>& mirrorUrls = {});

// What this build fetches and trusts, in plain words, for whoever ships it
// (script/package prints it; the launcher's package holds it in
// README.Debian): one line each, "manifest: <MANIFEST_URL>", with mirrors
// "mirrors: <MANIFEST_MIRROR_URLS>" (tried in that order when it fails), "website:
// <WEBSITE_URL>", and "keys: " + trustedKeysText() + what that means, e.g.
// "keys: no key: this launcher accepts unsigned manifests".
std::string deploymentSummary();
