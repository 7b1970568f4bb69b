// The layout of an update site: the folder that the update server serves
// at the base URL (the manifest's folder), as `morv-manifest publish` and
// `keys publish` write it and as the launcher reads it. One layout for both
// sides, so that they cannot drift apart. Written so that a cache in front
// of it (a CDN, a proxy, a mirror) serves whole releases whatever it keeps
// and for how long:
//
//   manifest.php                the entry point: the launcher's MANIFEST_URL
//   manifest.php.minisig        its signature under the fixed name, for
//                               launchers that know only that name
//   signatures/<H>.minisig      the signature of the manifest whose exact
//                               bytes have the SHA-256 text H
//   files/<sha256>/<base name>  each runtime archive, runtime patch and client
//                               jar, named by its SHA-256 text and its own
//                               base name (a patch's: runtimePatchName)
//   keys.json                   the keys document's entry point (a site
//                               for launchers built with root keys)
//   keys/<H>.json               the keys document whose exact bytes have
//                               the SHA-256 text H
//   keys/<H>.minisig            its root keys' signatures, one after another
//   published/<NNNNNNNN>.php    the record: the manifests published and still
//                               kept, numbered oldest first; read by publish,
//                               never by a launcher
//
// Names below files/, signatures/ and keys/ are immutable: once written, a
// name never holds other bytes, so a cache may keep them for ever. Only
// manifest.php, manifest.php.minisig and keys.json change, each replaced
// whole, after what they name.
#pragma once

#include <string>

namespace site {

inline constexpr char kManifest[] = "manifest.php";
inline constexpr char kFixedSignature[] = "manifest.php.minisig";
inline constexpr char kFilesFolder[] = "files";
inline constexpr char kSignaturesFolder[] = "signatures";
inline constexpr char kSignatureSuffix[] = ".minisig";
inline constexpr char kKeysEntry[] = "keys.json";
inline constexpr char kKeysFolder[] = "keys";
inline constexpr char kKeysSuffix[] = ".json";
inline constexpr char kRecordFolder[] = "published";
// Held (flock) by a publish while it changes the site.
inline constexpr char kLockFile[] = "published/lock";

// "files/<sha256>/<base name of sourcePath>": the immutable name of a file
// whose SHA-256 text is `sha256`. Empty when the source path has no usable
// base name (empty, "." or "..").
std::string immutablePath(const std::string& sha256, const std::string& sourcePath);

// The base name of the runtime patch from the archive whose SHA-256 text is
// `fromSha256` to the one whose text is `toSha256`:
// "runtime-<first 16 digits of each>.patch", so that a publish run again
// finds the patch it made before.
std::string runtimePatchName(const std::string& fromSha256, const std::string& toSha256);

// "signatures/<manifestSha256>.minisig".
std::string signaturePath(const std::string& manifestSha256);

// "keys/<sha256>.json" and "keys/<sha256>.minisig": the keys document whose
// bytes have that SHA-256 text, and its signatures.
std::string keysDocumentPath(const std::string& sha256);
std::string keysSignaturesPath(const std::string& sha256);

// The SHA-256 text that a name below keys/ ("<H>.json", "<H>.minisig")
// holds, or "" for any other name.
std::string keysNameDigest(const std::string& name);

// "<number, 8 digits>.php": the name of a record entry in published/, and
// the number such a name holds (0 for any other name, or a temporary one).
std::string recordName(unsigned long number);
unsigned long recordNumber(const std::string& fileName);

// Whether `name` is what writing `finalName` through a temporary file
// leaves when the writer is killed: finalName, ".", six characters of
// mkstemp's (letters and digits).
bool isTemporaryOf(const std::string& name, const std::string& finalName);

// The site's URL, given the manifest's: the URL up to and including the
// last "/" of its path, without query or fragment. "http://h/game/manifest.php?x=1"
// gives "http://h/game/"; a URL without a path gives its origin and "/".
std::string folderUrl(const std::string& manifestUrl);

// The URL of `path` (a name of this layout) in the site of `manifestUrl`.
std::string urlOf(const std::string& manifestUrl, const std::string& path);

// The signature under the fixed name: `manifestUrl` + ".minisig", which is
// right as long as nothing caches the two for different times.
std::string fixedSignatureUrl(const std::string& manifestUrl);

}  // namespace site
