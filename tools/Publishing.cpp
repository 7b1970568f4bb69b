/*
 * Builds release manifests, checks them against the files of a site, and signs them. buildManifest
 * hashes each release file, derives its URL and refuses a bad release by throwing, while
 * checkManifest and checkSignedRelease go the other way, from a manifest back to files and
 * signature, and collect findings so that one run shows many problems. publishedUrl and
 * publishedPath are the two directions of one mapping between site paths and URLs, and both sides
 * rely on them agreeing. signManifest works on the exact manifest text, so signing comes after the
 * text is final.
 */
#include "Publishing.h"

#include "SiteBases.h"

#include "ClientProvision.h"
#include "Crc.h"
#include "FileEntry.h"
#include "Http.h"
#include "Manifest.h"
#include "ManifestAcceptance.h"
#include "Minisign.h"
#include "Posix.h"
#include "RuntimeArchive.h"
#include "RuntimeProvision.h"
#include "Sha256.h"
#include "SiteBases.h"
#include "SiteLayout.h"
#include "Text.h"
#include "UtcTime.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

namespace {

// The slash is let through besides the unreserved characters of URLs, so a path keeps its folders
// when encoded. The ranges are spelled out, which keeps the answer independent of the locale.
bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

// Returns -1 for anything but a hex digit, which percentDecoded uses to recognise a malformed
// escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes the encoding of publishedUrl: "%20" becomes 2 * 16 + 0 = 32, a blank. A percent sign
// without two hex digits after it is copied as it stands, so "100%" stays "100%".
std::string percentDecoded(const std::string& text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      decoded += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      // Skips the two digits; the loop's own step moves past the percent sign.
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

// What is wrong with a runtime archive that launchers cannot use.
std::string unusableRuntime(const std::string& file, const Status& why) {
  return file + " is no runtime archive launchers can use: " + why.reason();
}

// A path below the release folder: relative and without "..".
void requireReleasePath(const std::string& path, const std::string& what) {
  // The added slashes let one search find ".." at the start, in the middle and at the end: "..",
  // "a/../b" and "a/.." all contain "/../" once wrapped, while "a..b" does not.
  if (path.empty() || path[0] == '/' || ("/" + path + "/").find("/../") != std::string::npos)
    throw std::invalid_argument(what + ": '" + path + "' is not a path inside the release folder");
}

// Where a release file given by `path` lies on disk.
std::string releaseFile(const Release& release, const std::string& path) {
  // An absolute path is used as given only when files are named by digest, because its place on
  // disk then need not match its place on the site. By path, the file has to lie below the root
  // folder.
  const bool absolute = !path.empty() && path[0] == '/';
  return release.naming == FileNaming::ByDigest && absolute ? path : release.rootFolder + "/" + path;
}

// The entry of a release file, with its URL, CRC-32 and SHA-256 texts;
// throws when the file cannot be read or named.
nlohmann::json entry(const Release& release, const std::string& name, const std::string& path,
                     const std::string& what, std::vector<ReleaseFile>* files) {
  // Only naming by path copies the path into the URL, so only then must it stay inside the release
  // folder.
  if (release.naming == FileNaming::ByPath) requireReleasePath(path, what);
  const std::string file = releaseFile(release, path);
  ReleaseFile read;
  // Taken before the contents are hashed, so the recorded version and size describe the file as it
  // stood before its bytes were read.
  const std::optional<FileIdentity> version = identityAt(file);
  const bool identified = version.has_value();
  if (identified) read.version = *version;
  read.settled = identified && hasSettled(read.version);
  const std::string crc = fileCRC(file);  // "" for anything but a readable regular file
  std::string sha256;
  // The order matters: the SHA-256 is worked out only for a file that has an identity and a
  // CRC-32, and all three failures end in the same message.
  if (!identified || crc.empty() || !fileSHA256(file, sha256).ok())
    throw std::invalid_argument(what + ": cannot read the file '" + file + "'");
  // With naming by digest the site path depends on the SHA-256, so it cannot be worked out before
  // the hashing.
  const std::string sitePath = release.naming == FileNaming::ByPath ? path : site::immutablePath(sha256, path);
  if (sitePath.empty()) throw std::invalid_argument(what + ": '" + path + "' names no file");
  // The list is optional; a caller that only wants the manifest passes null. Nothing is added for
  // a file that was refused above.
  if (files) {
    read.source = file;
    read.sitePath = sitePath;
    read.crc32 = crc;
    read.sha256 = sha256;
    files->push_back(read);
  }
  // The URL comes from the site path, not from where the file lies on disk; the two differ when
  // files are named by digest.
  return {{manifest_key::kName, name},
          {manifest_key::kUrl, publishedUrl(release.baseUrl, sitePath)},
          {manifest_key::kCrc32, crc},
          {manifest_key::kSha256, sha256},
          {manifest_key::kSize, static_cast<std::uint64_t>(read.version.size)}};
}

}  // namespace

// Encodes byte by byte and appends to the base URL, which is taken as it is: "a b.jar" adds
// "a%20b.jar". The cast to unsigned char keeps bytes above 127 from counting as negative.
std::string publishedUrl(const std::string& baseUrl, const std::string& path) {
  std::string url = baseUrl;
  for (const char c : path) url += isUnreserved(static_cast<unsigned char>(c)) ? std::string(1, c) : "%" + hexText(&c, 1, true);
  return url;
}

std::optional<std::string> publishedPath(const std::string& baseUrl, const std::string& url) {
  // A URL shorter than the base fails the comparison too, so the substr below starts within the
  // text.
  if (url.compare(0, baseUrl.size(), baseUrl) != 0) return std::nullopt;
  return percentDecoded(url.substr(baseUrl.size()));
}

// Refuses a bad release with std::invalid_argument instead of returning part of a manifest.
// `files` is filled along the way, runtimes first and then clients, so after a throw it may hold
// files of a release that was refused; use it only when the call returns.
nlohmann::json buildManifest(const Release& release, std::vector<ReleaseFile>* files) {
  if (!isSupportedUrl(release.baseUrl) || release.baseUrl.back() != '/')
    throw std::invalid_argument("the base URL must be an http or https URL ending in /: '" + release.baseUrl + "'");
  // Compares two yes-or-no answers, so both or neither must be given: serial 5 without an expiry
  // is refused, and so is an expiry with serial 0.
  if ((release.serial > 0) != !release.expires.empty())
    throw std::invalid_argument("a signed release needs both a serial and an expiry time");
  // Parsed only to prove the form; the manifest gets the text as the caller wrote it.
  std::time_t expiry;
  if (!release.expires.empty() && !parseUtcTime(release.expires, expiry))
    throw std::invalid_argument("the expiry time '" + release.expires +
                                "' is not a UTC time written like 2027-01-31T00:00:00Z");
  // Keeps the serial within the range of a signed 64-bit integer, at most 9223372036854775807.
  if (release.serial > static_cast<std::uint64_t>(INT64_MAX))
    throw std::invalid_argument("the serial " + std::to_string(release.serial) + " is too large");

  nlohmann::json runtimes = nlohmann::json::array();
  std::set<std::string> platforms;
  for (const auto& [platform, path] : release.runtimes) {
    const std::string what = "runtime " + platform;
    if (platform.empty()) throw std::invalid_argument("a runtime needs a platform name (linux64, osx64)");
    // insert reports false in `second` when the platform is already there, so a platform can
    // appear once at most.
    if (!platforms.insert(platform).second) throw std::invalid_argument(what + " is given twice");
    // Comes before the archive check, so a missing file is reported as unreadable and not as an
    // unusable archive.
    runtimes.push_back(entry(release, platform, path, what, files));
    const std::string file = releaseFile(release, path);
    if (Status usable = checkRuntimeArchive(file, platform); !usable)
      throw std::invalid_argument(what + ": " + unusableRuntime(file, usable));
  }

  nlohmann::json clients = nlohmann::json::array();
  // Two different client names can lead to the same jar name, and their jars would then claim the
  // same file; the map catches this along with a client given twice.
  std::map<std::string, std::string> jarOwners;  // jar name -> client name
  for (const auto& [name, path] : release.clients) {
    const std::string what = "client '" + name + "'";
    if (name.empty()) throw std::invalid_argument("a client needs a name");
    const std::string jar = clientJarName(name);
    if (!isSafeJarName(jar)) throw std::invalid_argument(what + ": the name makes no valid jar name (" + jar + ")");
    // emplace leaves an existing owner in place, so the message can name the client that took the
    // jar first.
    if (auto [owner, added] = jarOwners.emplace(jar, name); !added)
      throw std::invalid_argument(what + " and client '" + owner->second + "' share the jar " + jar);
    clients.push_back(entry(release, name, path, what, files));
  }

  nlohmann::json jvmArgs = nlohmann::json::array();
  for (const auto& [name, options] : release.jvmArgs) {
    // Options may be meant for "Default" or for a client of this release; a misspelt client name
    // is stopped here.
    const bool known = name == "Default" || std::any_of(release.clients.begin(), release.clients.end(),
                                                         [&](const auto& client) { return client.first == name; });
    if (!known) throw std::invalid_argument("VM options for '" + name + "', which is neither Default nor a client");
    jvmArgs.push_back({{manifest_key::kName, name}, {manifest_key::kArgs, options}});
  }

  nlohmann::json meta = {{manifest_key::kMacVersion, LAUNCHER_VERSION}, {manifest_key::kLaunchHash, release.launchHash}};
  // The pairing check above guarantees that an expiry is present whenever the serial is above 0;
  // an unsigned release gets neither key.
  if (release.serial > 0) {
    meta[manifest_key::kSerial] = release.serial;
    meta[manifest_key::kExpires] = release.expires;
  }
  // Written only when on. Launchers take anything but true as off, so leaving the key out has the
  // same effect as false.
  if (release.classCache) meta[manifest_key::kClassCache] = true;
  nlohmann::json manifest = {{manifest_key::kMeta, meta},
                             {manifest_key::kRuntimes, runtimes},
                             {manifest_key::kClients, clients},
                             {manifest_key::kJvmArgs, jvmArgs}};
  for (const std::string& mirror : release.mirrors) {
    // Only a text that siteBaseOf gives back unchanged is accepted, so a mirror has to be written
    // in its final form already.
    if (siteBaseOf(mirror) != mirror)
      throw std::invalid_argument("a mirror must be an http or https URL ending in /, without query: '" + mirror + "'");
    if (mirror == release.baseUrl) throw std::invalid_argument("the mirror " + mirror + " is the base URL itself");
  }
  // Without mirrors the key is left out altogether rather than written as an empty list.
  if (!release.mirrors.empty()) manifest[manifest_key::kMirrors] = release.mirrors;
  return manifest;
}

namespace {

// Checks one runtime or client entry; returns its name (empty when
// unreadable), and its file in `found` when the file is there.
std::string checkEntry(const nlohmann::json& item, const std::string& kind, const std::string& baseUrl,
                       const std::string& rootFolder, std::vector<Finding>& findings, std::string* found = nullptr) {
  FileEntry entry;
  try {
    // The launcher's reader; the digest is judged below, after the CRC-32.
    entry = readFileEntryWithoutDigest(item);
  } catch (const std::exception& error) {
    // The first field of a finding is true for a problem and false for a good result. The whole
    // entry is quoted because its name could not be read.
    findings.push_back({true, kind + " entry " + item.dump() + ": " + error.what()});
    return "";
  }
  const std::string& name = entry.name;
  const std::string& url = entry.url;
  const std::string& crc = entry.crc32;
  const std::string what = kind + " '" + name + "'";
  // From here on the name is returned even after a problem, so checkManifest can still compare jar
  // names.
  const auto path = publishedPath(baseUrl, url);
  if (!path) {
    findings.push_back({true, what + ": its URL " + url + " is not below " + baseUrl});
    return name;
  }
  const std::string file = rootFolder + "/" + *path;
  // An empty CRC means that no regular file could be read there; it is tested before the
  // comparison so that it is not reported as a wrong checksum.
  const std::string actual = fileCRC(file);
  if (actual.empty()) {
    findings.push_back({true, what + ": missing file " + file});
    return name;
  }
  // Set before the checksums are compared, so the caller still examines a runtime archive whose
  // CRC-32 or size is wrong.
  if (found) *found = file;
  if (actual != crc) {
    findings.push_back({true, what + ": crc32 is " + crc + " in the manifest but " + actual + " for " + file});
    return name;
  }
  // Launchers stop every download at the size the entry gives.
  if (const std::optional<FileIdentity> identity = identityAt(file);
      entry.size && (!identity || *entry.size != static_cast<std::uint64_t>(identity->size))) {
    // Reached when the entry gives a size and the file's size differs or cannot be told; an entry
    // without a size goes on to the digest.
    findings.push_back({true, what + ": size is " + std::to_string(*entry.size) + " in the manifest but " +
                                  (identity ? std::to_string(identity->size) + " bytes" : "unknown") + " for " + file});
    return name;
  }
  // Taken from the JSON again because the reader used above leaves the digest out.
  const nlohmann::json& digest = member(item, manifest_key::kSha256);
  if (digest.is_null()) {
    // A missing digest is no problem at this point; checkSignedRelease is where digests are
    // demanded, through checkDigestsPresent.
    findings.push_back({false, what + ": " + *path + " matches (" + crc + ", no sha256)"});
    return name;
  }
  std::string actualDigest;
  if (!digest.is_string()) {
    findings.push_back({true, what + ": sha256 is " + digest.dump() + ", not a text"});
  } else if (const Status hashed = fileSHA256(file, actualDigest); !hashed) {
    findings.push_back({true, what + ": " + hashed.reason()});
  } else if (actualDigest != digest.get<std::string>()) {
    findings.push_back({true, what + ": sha256 is " + digest.get<std::string>() + " in the manifest but " +
                                  actualDigest + " for " + file});
  } else {
    findings.push_back({false, what + ": " + *path + " matches (" + crc + ", sha256 " + actualDigest + ")"});
  }
  return name;
}

// The patches of a runtime entry, read as launchers read them
// (readRuntimePatchOffer): each file present below rootFolder with its
// size and SHA-256.
void checkPatches(const nlohmann::json& item, const std::string& baseUrl, const std::string& rootFolder,
                  std::vector<Finding>& findings) {
  const nlohmann::json& patches = member(item, manifest_key::kPatches);
  // Patches are optional, so an entry without them gives no finding.
  if (patches.is_null()) return;
  // Read here independently, since this runs even for an entry whose own fields checkEntry could
  // not read; "?" then stands for the name.
  const nlohmann::json& name = member(item, manifest_key::kName);
  const std::string what = "runtime '" + (name.is_string() ? name.get<std::string>() : std::string("?")) + "'";
  if (!patches.is_array()) {
    findings.push_back({true, what + ": patches is " + patches.dump() + ", not a list: launchers use no patch"});
    return;
  }
  for (const auto& patch : patches) {
    const std::optional<RuntimePatchOffer> offer = readRuntimePatchOffer(patch);
    if (!offer) {
      findings.push_back({true, what + ": the patch " + patch.dump() +
                                    " needs a text from, url and sha256 and a whole number size: launchers skip it"});
      // One bad patch does not hide the others: each is judged by itself and gets one finding.
      continue;
    }
    const std::string patchWhat = what + ", patch from " + offer->from;
    const auto path = publishedPath(baseUrl, offer->url);
    if (!path) {
      findings.push_back({true, patchWhat + ": its URL " + offer->url + " is not below " + baseUrl});
      continue;
    }
    const std::string file = rootFolder + "/" + *path;
    // Size and SHA-256 both come from this one open descriptor, so they describe the same file
    // even if another takes over its path meanwhile.
    posix::UniqueFd fd;
    std::uint64_t bytes = 0;
    std::string digest;
    if (Status read = posix::openRegularFile(file, fd, &bytes); !read) {
      findings.push_back({true, patchWhat + ": " + read.reason()});
    } else if (bytes != offer->size) {
      // The sizes are compared before hashing, so a patch of the wrong length is reported without
      // reading its contents.
      findings.push_back({true, patchWhat + ": size is " + std::to_string(offer->size) + " in the manifest but " +
                                    std::to_string(bytes) + " for " + file});
    } else if (Status hashed = descriptorSHA256(fd.get(), file, digest); !hashed) {
      findings.push_back({true, patchWhat + ": " + hashed.reason()});
    } else if (digest != offer->sha256) {
      findings.push_back({true, patchWhat + ": sha256 is " + offer->sha256 + " in the manifest but " + digest +
                                    " for " + file});
    } else {
      findings.push_back({false, patchWhat + ": " + *path + " matches (" + std::to_string(bytes) + " bytes)"});
    }
  }
}

}  // namespace

// Goes through meta, runtimes, clients, mirrors and VM options in turn, adding findings instead of
// stopping at the first problem. Good results are listed too, so a list that is not empty does not
// mean failure; the flag of each finding tells them apart.
std::vector<Finding> checkManifest(const nlohmann::json& manifest, const std::string& baseUrl,
                                   const std::string& rootFolder) {
  std::vector<Finding> findings;
  for (const char* key : {manifest_key::kMacVersion, manifest_key::kLaunchHash}) {
    // The try stands inside the loop, so one unreadable key does not keep the other from being
    // checked.
    try {
      const std::string value = readMetaString(manifest, key);
      if (std::string(key) == manifest_key::kMacVersion && value != LAUNCHER_VERSION)
        findings.push_back({true, "meta: mac-version is '" + value + "': launchers of version " +
                                      LAUNCHER_VERSION + " will call themselves outdated"});
    } catch (const std::exception& error) {
      findings.push_back({true, std::string("meta: ") + key + " cannot be read: " + error.what()});
    }
  }
  // Launchers take anything but the JSON value true as "off": a publisher
  // who wrote "true" or 1 meant something else.
  // The meta object readMetaFlag reads.
  if (const nlohmann::json& value = member(metaObject(manifest), manifest_key::kClassCache);
      !value.is_null() && !value.is_boolean()) {
    // A missing key and the value false pass without a finding; the text "true" or the number 1
    // ends up here.
    findings.push_back(
        {true, "meta: class-cache is " + value.dump() + ", not true or false: launchers keep no class cache"});
  }
  for (const auto& item : member(manifest, manifest_key::kRuntimes)) {
    std::string file;
    const std::string name = checkEntry(item, "runtime", baseUrl, rootFolder, findings, &file);
    // Patches are checked before the test for a missing archive, so their problems show even when
    // the archive is absent.
    checkPatches(item, baseUrl, rootFolder, findings);
    if (file.empty()) continue;
    if (Status usable = checkRuntimeArchive(file, name); !usable)
      findings.push_back({true, "runtime '" + name + "': " + unusableRuntime(file, usable)});
  }

  std::map<std::string, std::string> jarOwners;
  for (const auto& item : member(manifest, manifest_key::kClients)) {
    const std::string name = checkEntry(item, "client", baseUrl, rootFolder, findings);
    // An entry without a readable name was already reported by checkEntry, and no jar name can be
    // made from it.
    if (name.empty()) continue;
    const std::string jar = clientJarName(name);
    if (!isSafeJarName(jar)) {
      // Unsafe jar names are not entered into the map, so they cannot also be reported as shared.
      findings.push_back({true, "client '" + name + "': the name makes no valid jar name (" + jar + ")"});
    } else if (auto [owner, added] = jarOwners.emplace(jar, name); !added) {
      findings.push_back({true, "client '" + name + "' and client '" + owner->second + "' share the jar " + jar});
    }
  }
  // Launchers leave out what they cannot read here; the publisher meant it.
  if (const nlohmann::json& mirrors = member(manifest, manifest_key::kMirrors); !mirrors.is_null()) {
    if (!mirrors.is_array()) {
      findings.push_back({true, "mirrors is " + mirrors.dump() + ", not a list of base URLs: launchers use none"});
    } else {
      for (const auto& mirror : mirrors) {
        // A value that is not a text is dumped as JSON so that the message can show it; the type
        // test below still refuses it, whatever the dump looks like.
        const std::string text = mirror.is_string() ? mirror.get<std::string>() : mirror.dump();
        if (!mirror.is_string() || siteBaseOf(text) != text)
          findings.push_back({true, "mirrors: " + text +
                                        " is not an http or https URL ending in / without query: launchers skip it"});
        else if (text == baseUrl)
          findings.push_back({true, "mirrors: " + text + " is the base URL itself"});
      }
    }
  }
  for (const auto& item : member(manifest, manifest_key::kJvmArgs)) {
    // The options are read only to see whether the reader throws; the values are not needed.
    try {
      (void)readVmOptionsEntry(item);
    } catch (const std::exception& error) {
      findings.push_back({true, "jvmArgs entry " + item.dump() + ": " + error.what()});
    }
  }
  return findings;
}

// Three separate checks, each adding one finding: signature, freshness and digests. A bad
// signature does not stop the other two. The bytes are needed beside the parsed manifest because
// the signature covers the text exactly as written, and writing the JSON out again could change
// blanks or order.
std::vector<Finding> checkSignedRelease(const std::string& manifestBytes, const nlohmann::json& manifest,
                                        const std::string& signatureText, const std::string& publicKeyText,
                                        std::time_t now) {
  std::vector<Finding> findings;
  std::string comment;
  if (const Status signature = verifySignature(publicKeyText, signatureText, manifestBytes, &comment); signature)
    findings.push_back({false, "signature: good (trusted comment: " + comment + ")"});
  else
    findings.push_back({true, "signature: " + signature.reason()});

  if (const Status fresh = checkFreshness(manifest, 0, now); fresh) {
    // Filled only for the message; checkFreshness has already accepted this manifest, so the
    // status is not looked at again.
    ManifestFreshness freshness;
    (void)readFreshness(manifest, freshness);
    findings.push_back({false, "freshness: serial " + std::to_string(freshness.serial) + ", expires " +
                                   freshness.expiresText});
  } else {
    findings.push_back({true, "freshness: " + fresh.reason()});
  }

  if (const Status digests = checkDigestsPresent(manifest); digests)
    findings.push_back({false, "digests: every runtime and client has a sha256"});
  else
    findings.push_back({true, "digests: " + digests.reason()});
  return findings;
}

// Joins the fields with tabs into one line, so a tab inside the file name would look like the
// start of another field and a line break would end the comment early.
std::string trustedCommentFor(std::uint64_t serial, std::time_t now, const std::string& fileName) {
  // The file name goes into a one-line comment: line breaks and tabs become blanks.
  std::string name = fileName;
  for (char& c : name)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return "timestamp:" + std::to_string(now) + "\ttime:" + utcTimeText(now) + "\tserial:" + std::to_string(serial) +
         "\tfile:" + name;
}

// `manifest` must be the parsed form of `manifestText`: the signature is made over the text, while
// the serial in the trusted comment comes from the parsed form.
std::string signManifest(const SecretKey& key, const std::string& manifestText, const nlohmann::json& manifest,
                         const std::string& fileName, std::time_t now) {
  ManifestFreshness freshness;
  (void)readFreshness(manifest, freshness);
  // The trusted comment goes into the signing because minisign signatures cover it as well;
  // changing it afterwards would make the signature fail.
  const std::string signature = signMessage(key, manifestText, trustedCommentFor(freshness.serial, now, fileName));
  // The signature must check out with the key's own public half before it goes anywhere.
  if (Status verified = verifySignature(publicKeyLine(key), signature, manifestText); !verified)
    throw std::runtime_error("the new signature does not verify: " + verified.reason());
  // Reached only when the signature has verified against the same text; otherwise
  // std::runtime_error is thrown and the caller gets nothing to store.
  return signature;
}
