// The update manifest: fetching it and the readers shared by every step.
//
// Reading rules: every value read is a JSON string; a list member
// ("runtimes", "clients", "jvmArgs") that is missing or null has no entries,
// an object is walked over its values, any other value is one entry. An
// entry that lacks a member, or holds a non-string there, raises
// nlohmann::json::type_error, which the launcher does not catch.
#pragma once

#include "Http.h"
#include "Status.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The manifest's members, named here once: the launcher's readers, the
// acceptance of a signed manifest and the publisher's tool (which writes
// and checks manifests) all take their names from here.
//
//   meta      an object, or an array whose first element is one (metaObject):
//     mac-version   text: the launcher version the release is for
//     launch-hash   text: the client's argument hash=<launch-hash>
//     class-cache   the JSON value true turns the class cache on (readMetaFlag)
//     serial        a whole number >= 1 (signed releases, ManifestAcceptance.h)
//     expires       a UTC time text (signed releases)
//   runtimes  file entries, one per platform (FileEntry.h), each also with
//     patches            optional: runtime patches to its archive
//                        (RuntimeProvision.h), each {from, url, sha256, size}
//   clients   file entries, one per client, the default first
//     name, url, crc32   texts
//     sha256             text, optional (required in a signed release)
//     size               a whole number of bytes, optional
//   jvmArgs   VM options entries (readVmOptionsEntry)
//     name, args         texts
//   mirrors   optional: base URLs of other servers of the same site
//             (SiteBases.h), tried for the start's files when one fails
namespace manifest_key {
// "meta" and its members
inline constexpr char kMeta[] = "meta", kMacVersion[] = "mac-version", kLaunchHash[] = "launch-hash",
                      kClassCache[] = "class-cache", kSerial[] = "serial", kExpires[] = "expires";
// the lists
inline constexpr char kRuntimes[] = "runtimes", kClients[] = "clients", kJvmArgs[] = "jvmArgs",
                      kMirrors[] = "mirrors";
// the members of their entries
inline constexpr char kName[] = "name", kUrl[] = "url", kCrc32[] = "crc32", kSha256[] = "sha256", kSize[] = "size",
                      kArgs[] = "args";
// a runtime entry's patches, and the runtime each is from (its "crc32")
inline constexpr char kPatches[] = "patches", kFrom[] = "from";
}  // namespace manifest_key

// Far above any real manifest; a server that sends more is not one.
inline constexpr std::size_t MAX_MANIFEST_BYTES = 64u << 20;

// The launcher's own version, compared with "meta" -> "mac-version".
inline constexpr char LAUNCHER_VERSION[] = "1.0";

// How the manifest is fetched at a start: the usual time-outs, and the
// whole answer within 60 s, so that a server trickling bytes cannot hold
// the splash screen forever.
HttpOptions manifestHttpOptions();

// Fetches and parses the manifest at `url` into `manifest`. `whileWaiting`
// runs on the calling thread about every options.tickInterval while the
// transfer is on (to repaint the splash screen). A failure when no usable
// response came (bad URL, no connection, a status of 400 or above, a
// transfer that broke, went silent or missed its deadline, or a body larger
// than any manifest could be), with the reason. A failure that may pass
// (HttpResult::transient) is tried again as `retry` says, within
// options.deadline from the first request when one is set. A body that is
// not exactly one JSON value throws nlohmann::json::parse_error
// (parseManifest).
Status fetchManifest(const std::string& url, nlohmann::json& manifest, const std::function<void()>& whileWaiting = {},
                     const HttpOptions& options = manifestHttpOptions(), const RetryPolicy& retry = {});

// What fetchSmallBody ended with: `status` as httpGet's (Ok exactly when
// the body came whole), the last answer's HTTP status (0 when none came),
// and whether the body was larger than allowed (then `status` fails too).
struct SmallBodyFetch {
  Status status;
  long httpStatus = 0;
  bool tooLarge = false;
};

// The fetch of the manifest for any small file that a start needs with it
// (its signature): the whole body into `text`, at most `maxBytes`, a failure
// that may pass tried again as `retry` says within options.deadline from
// the first request, `whileWaiting` called meanwhile. `text` is set only on
// success.
SmallBodyFetch fetchSmallBody(const std::string& url, std::size_t maxBytes, std::string& text,
                              const std::function<void()>& whileWaiting, const HttpOptions& options,
                              const RetryPolicy& retry = {});

// One of several small bodies fetched together.
struct SmallBodyRequest {
  std::string url;
  std::size_t maxBytes = 0;
};

// fetchSmallBody for each of `requests`, all of them in flight together
// (on one connection where the server multiplexes them), so that a start's
// small files cost one round trip on the player's line, not one each.
// Those that fail for a passing reason are tried again together, as
// `retry` says, within options.deadline from the first request. Results
// and `texts` (resized to match) in the order of `requests`; a text is set
// only for a body that came whole.
std::vector<SmallBodyFetch> fetchSmallBodies(const std::vector<SmallBodyRequest>& requests,
                                             std::vector<std::string>& texts,
                                             const std::function<void()>& whileWaiting, const HttpOptions& options,
                                             const RetryPolicy& retry = {});

// The same fetch, giving the body's bytes as they came in `text` (nothing
// parsed); failures as for fetchManifest. A signed manifest is checked over
// exactly these bytes.
Status fetchManifestText(const std::string& url, std::string& text, const std::function<void()>& whileWaiting = {},
                         const HttpOptions& options = manifestHttpOptions(), const RetryPolicy& retry = {});

// Parses a manifest's text: exactly one JSON value, whitespace around it
// allowed. Anything else throws nlohmann::json::parse_error, also a number
// beyond the range of a double ("1e400"), which the library itself reports
// as out_of_range.
nlohmann::json parseManifest(const std::string& text);

// `object`[`key`] when `object` is an object holding it, else a null value
// (so that reading it as a string raises the type error).
const nlohmann::json& member(const nlohmann::json& object, const char* key);

// `entry`[`key`] as a string; type_error when missing or not a string.
std::string memberString(const nlohmann::json& entry, const char* key);

// `entry`[`key`] as a string when present; "" when missing or null;
// type_error when present and not a string.
std::string optionalMemberString(const nlohmann::json& entry, const char* key);

// The meta object in either form: the first element of "meta" as an
// array, or "meta" as an object; a null value when there is none (so that
// member() of it is null too). Never throws.
const nlohmann::json& metaObject(const nlohmann::json& manifest);

// `entry`[`key`] as a number of bytes (a whole number from 0) when present;
// nullopt when missing or null; type_error when present and anything else
// (a text, a fraction, a negative number).
std::optional<std::uint64_t> optionalMemberSize(const nlohmann::json& entry, const char* key);

// Reads "meta" -> `key`: from the first element of "meta" as an array, and
// when that fails in any way, from "meta" as an object. An error of the
// second attempt propagates (type_error).
std::string readMetaString(const nlohmann::json& manifest, const char* key);

// Reads a switch of "meta" -> `key` by the same two forms: true when the
// first element of "meta" as an array, or else "meta" as an object, holds
// the JSON value true there. Anything else (missing, false, null, "true",
// 1, any other type) is false; never throws.
bool readMetaFlag(const nlohmann::json& manifest, const char* key);

// True when "meta" -> "mac-version" is exactly LAUNCHER_VERSION. There is no
// ordering: any other text counts as outdated.
bool isLauncherCurrent(const nlohmann::json& manifest);

// An entry of "jvmArgs": the VM options of the client named `name` (or of
// every client without its own, "Default"), blank-separated.
struct VmOptionsEntry {
  std::string name;
  std::string args;
};
// Reads "name", then "args", as strings (type_error as memberString).
VmOptionsEntry readVmOptionsEntry(const nlohmann::json& item);
