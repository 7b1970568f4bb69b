// The manifest a start uses, fetched the one way every start fetches it.
// In a deployment built without a key (MANIFEST_PUBLIC_KEY and
// MANIFEST_ROOT_KEYS empty) that is the plain fetch: nothing is checked
// beyond the fetch itself. In one built with the publisher's keys, the
// manifest counts only when its signature (fetched beside it) is accepted:
// signed by one of those keys, fresh, and with a digest for every file
// (ManifestAcceptance.h). In one built with root keys, the keys document
// (fetched beside the manifest, KeysDocument.h) says which release keys
// those are. Both the warm start and the start-up sequence fetch through
// here, so no Java VM is ever made from a manifest that the build's rule
// did not accept.
#pragma once

#include "EventLog.h"
#include "Http.h"
#include "KeysDocument.h"
#include "Status.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The servers of the site: `url` followed by the deployment's mirrors
// (manifestMirrorUrls, Deployment.h), the one the data folder's record
// names first (SiteBases.h). With one server (no mirrors), the fetch of
// today: with the build's keys empty exactly fetchManifest (Manifest.h),
// parse errors thrown as there; with MANIFEST_PUBLIC_KEY
// fetchSignedManifest with those keys; with MANIFEST_ROOT_KEYS
// fetchRootSignedManifest with those roots and MANIFEST_ROOT_THRESHOLD.
// With more, fetchManifestFromSites under the same rule, and the server
// whose manifest was accepted goes into the record.
Status fetchStartManifest(const std::string& url, const std::string& dataFolder, nlohmann::json& manifest,
                          const std::function<void()>& whileWaiting, const HttpOptions& options,
                          EventLog* log = nullptr);

// Fetches the manifest's bytes from `url` and, in flight together with
// them (one round trip on the player's line), the signature at `url` +
// ".minisig", the fixed name. When that signature does not sign exactly
// those bytes with one of `publicKeys` (a cache kept one longer than the
// other, or there is none), the signature is fetched from the name the
// manifest's digest gives (site::signaturePath in the manifest's folder,
// SiteLayout.h: no cache can pair it with another manifest), and only
// when that answers 404 is the fixed name's answer judged after all (a
// publisher who signs by hand beside the manifest). Each fetch is tried
// again as `retry` says, within options.deadline from the first request
// for all of them, and takes at most MAX_SIGNATURE_FILE_BYTES. The
// signature is accepted with acceptSignedManifest against `publicKeys`
// (key lines separated by blanks) and the clock. On success `manifest`
// holds the accepted manifest and the data folder's manifest-serial the
// highest serial accepted; `log` gets the signature's URL and a note about
// a damaged serial record. On failure `manifest` is untouched and the
// reason is one line: the manifest fetch's, "the manifest is not signed:
// ..." when both signature URLs answer 404, or acceptSignedManifest's.
// Any other failure of the digest-named fetch (a 5xx after its retries, a
// time-out) ends the fetch: it is no reason to
// take the signature whose name a cache can pair wrongly. Never throws for
// a bad manifest. Any thread; blocks while it fetches.
Status fetchSignedManifest(const std::string& publicKeys, const std::string& url, const std::string& dataFolder,
                           nlohmann::json& manifest, const std::function<void()>& whileWaiting,
                           const HttpOptions& options, EventLog* log = nullptr, const RetryPolicy& retry = {});

// fetchSignedManifest with the release keys of the newest keys document
// that `roots` (the build's) certify. Fetched beside the manifest: the
// site's keys.json, and only when its bytes differ from those of the
// document kept in the data folder (KeysRecord.h), its signatures and the
// documents of a root rotation (acceptKeysDocument against the kept
// trust); an accepted new document replaces the kept one. The manifest,
// keys.json and the signature's fixed name are fetched together; they are
// judged in that order: the manifest's fetch, then the keys document, then
// the signature.
// A keys document that cannot be fetched (no answer, an error status, no
// signatures) is no failure while the kept one has not expired: the start
// goes on with it, and `log` says why. Failures, each one line: the kept
// document expired or none kept when the site's cannot be fetched, every
// refusal of acceptKeysDocument ("the keys document's serial 2 is lower
// than 3, ...", "the keys document is signed by 1 of the 3 root keys ...",
// "the keys document (serial 4) expired at ..."), a record that cannot be
// read or written, and fetchSignedManifest's, among them a manifest signed
// by a key the document does not name ("the manifest is signed with key id
// X, the launcher trusts Y (the release keys of the keys document, serial
// 4)"). Never throws for a bad manifest or document. Any thread; blocks
// while it fetches.
Status fetchRootSignedManifest(const RootSet& roots, const std::string& url, const std::string& dataFolder,
                               nlohmann::json& manifest, const std::function<void()>& whileWaiting,
                               const HttpOptions& options, EventLog* log = nullptr, const RetryPolicy& retry = {});

// How the build judges a manifest: unsigned (both empty), signed with one
// of `publicKeys`, or signed with a release key of the keys document that
// `roots` certify.
struct ManifestTrust {
  std::string publicKeys;
  std::optional<RootSet> roots;
};

// After this long without a complete first answer from every server in
// flight, the next untried server is asked beside them.
inline constexpr std::chrono::milliseconds kRaceAfter{1000};

// The manifest from the first of `manifestUrls` (servers of one site, in
// the order to try them) that gives one the build accepts. Each server is
// asked for what fetchSignedManifest / fetchRootSignedManifest fetch in
// their first round (only the manifest, unsigned), all of it in flight
// together; the first server whose manifest came whole is judged (as those
// functions judge, with their further fetches from that server, and
// unsigned: parsed), and the others in flight are dropped. A server that
// fails (no connection, TLS, an error status, a time-out, a manifest that
// does not parse or that the build refuses: signature, serial, expiry) is
// passed over for the next, its reason in `log`; a failure that may pass is
// tried again later as `retry` says, after the other servers. A server
// with no complete answer after `raceAfter`, while another is untried, gets
// that one started beside it. options.deadline holds for each server's
// requests from their start. A refused manifest leaves the data folder's
// records as they were (acceptSignedManifest writes only on success).
// On success `manifest` and `usedUrl` (when given) are the accepted one and
// its URL. On failure: "<base>: <reason>; <base>: <reason>", each server's
// last reason in the order of `manifestUrls`. Never throws for a bad
// manifest. Any thread; blocks while it fetches.
Status fetchManifestFromSites(const std::vector<std::string>& manifestUrls, const ManifestTrust& trust,
                              const std::string& dataFolder, nlohmann::json& manifest,
                              const std::function<void()>& whileWaiting, const HttpOptions& options,
                              EventLog* log = nullptr, std::string* usedUrl = nullptr,
                              std::chrono::milliseconds raceAfter = kRaceAfter, const RetryPolicy& retry = {});
