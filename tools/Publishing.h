// What the publisher's tool does with a release folder: writes the update
// manifest for its files, and checks a manifest against them. Files are
// named by their path below the release folder and are published at the
// base URL followed by that path.
#pragma once

#include "FileIdentity.h"
#include "Minisign.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Where a manifest's URLs point below the base URL.
enum class FileNaming {
  ByPath,    // generate: the file's path below the release folder, which the server publishes as it is
  ByDigest,  // publish: the file's immutable name in a published site (Site.h), wherever the file lies
};

struct Release {
  std::string baseUrl;     // http(s) URL of the release folder, ends in "/"
  std::string rootFolder;  // the release folder on disk (with ByDigest: where relative paths start)
  FileNaming naming = FileNaming::ByPath;
  std::vector<std::pair<std::string, std::string>> runtimes;  // platform name, file
  std::vector<std::pair<std::string, std::string>> clients;   // client name, jar file
  std::vector<std::pair<std::string, std::string>> jvmArgs;   // client name or "Default", VM options
  std::string launchHash;
  // For a signed release (both or neither): meta's "serial" (>= 1) and
  // "expires" ("2027-01-31T00:00:00Z").
  std::uint64_t serial = 0;
  std::string expires;
  // meta's "class-cache": true, which has launchers keep a cache of the
  // client's classes (written only when set).
  bool classCache = false;
  // The base URLs of other servers of the same site ("mirrors", SiteBases.h),
  // each an http(s) URL ending in "/"; written only when there are any.
  std::vector<std::string> mirrors;
};

// The URL of `path` (below the release folder): baseUrl + the path with each
// byte outside the URL's unreserved set percent-encoded ("/" kept).
std::string publishedUrl(const std::string& baseUrl, const std::string& path);

// The path below the release folder that `url` names, or nullopt when the
// URL does not start with baseUrl.
std::optional<std::string> publishedPath(const std::string& baseUrl, const std::string& url);

// A file that a manifest names, as buildManifest read it.
struct ReleaseFile {
  std::string source;    // the file on disk
  std::string sitePath;  // where the manifest's URL points, below the base URL (decoded)
  std::string crc32;     // its CRC-32 text
  std::string sha256;    // its SHA-256 text
  // The file's version (FileIdentity.h) just before it was read, and
  // whether that version had settled (hasSettled): while the file is still
  // that version, its bytes are the ones the digests are of.
  FileIdentity version;
  bool settled = false;
};

// Writes the manifest of `release`: "meta" (an object with "mac-version"
// and "launch-hash", "serial" and "expires" when the release has them, and
// "class-cache": true when it asks for the class cache),
// "runtimes", "clients" and "jvmArgs", each "crc32" the file's CRC-32 text,
// each "sha256" its SHA-256 text and each "size" its size in bytes. Every file it names is added to
// `files` when given, in the manifest's order. Throws std::invalid_argument
// naming the first problem: a serial without an expiry or the other way
// round, an expiry not written like 2027-01-31T00:00:00Z,
// a missing or unreadable file, a runtime archive that launchers cannot use
// (checkRuntimeArchive: its layout), a repeated platform or client, a client name
// that makes no valid jar name (or shares one with another client), VM
// options for a client the release does not have, a bad base URL, and with
// FileNaming::ByPath a path outside the release folder.
nlohmann::json buildManifest(const Release& release, std::vector<ReleaseFile>* files = nullptr);

struct Finding {
  bool problem;         // false: an entry that checks out
  std::string message;  // one line for the publisher
};

// Checks every entry of `manifest` against the files below rootFolder: form
// of each entry, file present, CRC-32 text equal, size and SHA-256 text
// equal where the entry has them, each runtime archive's layout
// (checkRuntimeArchive), client jar names valid and distinct, the launch hash
// present, a "class-cache" in meta that is true or false.
std::vector<Finding> checkManifest(const nlohmann::json& manifest, const std::string& baseUrl,
                                   const std::string& rootFolder);

// What a launcher built with `publicKeyText` checks before it trusts the
// manifest whose exact bytes are `manifestBytes` (parsed: `manifest`): the
// signature file `signatureText`, the serial and expiry (at `now`; as on a
// first start, any serial of 1 or more), a sha256 in every entry. One
// finding per check.
std::vector<Finding> checkSignedRelease(const std::string& manifestBytes, const nlohmann::json& manifest,
                                        const std::string& signatureText, const std::string& publicKeyText,
                                        std::time_t now);

// The trusted comment that `sign` puts under a manifest's signature:
// "timestamp:<seconds since the epoch>\ttime:<UTC time>\tserial:<serial>\tfile:<name>".
std::string trustedCommentFor(std::uint64_t serial, std::time_t now, const std::string& fileName);

// The signature file of the manifest whose exact bytes are `manifestText`
// (parsed: `manifest`, which checkSignedContent accepts) by `key`, its trusted
// comment trustedCommentFor(the manifest's serial, now, fileName). Checked
// with the key's own public half before it is returned: throws
// std::runtime_error when it does not verify.
std::string signManifest(const SecretKey& key, const std::string& manifestText, const nlohmann::json& manifest,
                         const std::string& fileName, std::time_t now);
