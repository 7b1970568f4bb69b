/*
 * Gets the runtime patches a release offers and enters them in its manifest. keptBeside picks the
 * older manifests; addRuntimePatches then looks in them for other archives of the same platform
 * and asks patchFor for a patch, which searches the site before making a new one. New patches lie
 * in temporary files that ReleasePatches removes when it is destroyed, so it must outlive the
 * copying of its files into the site. A patch that cannot be had costs a note, and the publish
 * goes on.
 */
#include "SitePatches.h"

#include "Crc.h"
#include "FileIdentity.h"
#include "Manifest.h"
#include "Posix.h"
#include "RuntimePatch.h"
#include "RuntimePatchMaker.h"
#include "Sha256.h"
#include "SiteFiles.h"
#include "SiteLayout.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>

namespace {

using Say = std::function<void(const std::string&)>;

// A runtime archive that a kept release names.
struct KeptRuntime {
  // Goes into the patch offer as its "from" value.
  std::string crc32;
  std::string sha256;
  std::string sitePath;  // files/<sha256>/<name>
};

// A value that is not text reads as empty, so callers have one case to test.
std::string textOf(const nlohmann::json& item, const char* key) {
  const nlohmann::json& value = member(item, key);
  return value.is_string() ? value.get<std::string>() : "";
}

// The runtime of `platform` that the manifest `text` names under an
// immutable name; nothing when it names none (or is no manifest).
std::optional<KeptRuntime> keptRuntime(const std::string& text, const std::string& platform) {
  nlohmann::json manifest;
  try {
    manifest = parseManifest(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const nlohmann::json& runtimes = member(manifest, manifest_key::kRuntimes);
  if (!runtimes.is_array()) return std::nullopt;
  for (const auto& item : runtimes) {
    if (textOf(item, manifest_key::kName) != platform) continue;
    KeptRuntime runtime{textOf(item, manifest_key::kCrc32), textOf(item, manifest_key::kSha256), ""};
    const std::string url = textOf(item, manifest_key::kUrl);
    const auto at = url.find("/" + std::string(site::kFilesFolder) + "/" + runtime.sha256 + "/");
    if (runtime.crc32.empty() || !isSha256Text(runtime.sha256) || at == std::string::npos) return std::nullopt;
    if (const auto path = publishedPath(url.substr(0, at + 1), url)) runtime.sitePath = *path;
    if (runtime.sitePath.empty()) return std::nullopt;
    return runtime;
  }
  return std::nullopt;
}

// `path` as a file of the release: its digests and version, read now.
Status describe(const std::string& path, const std::string& sitePath, const std::string& sha256, ReleaseFile& file) {
  file = ReleaseFile();
  const std::optional<FileIdentity> version = identityAt(path);
  if (!version) return posix::failure(errno, "reading " + path);
  file.version = *version;
  file.settled = hasSettled(file.version);
  file.source = path;
  file.sitePath = sitePath;
  // The CRC is computed here, but the SHA-256 comes from the caller: both callers have just
  // computed it from the file's bytes.
  file.crc32 = fileCRC(path);
  file.sha256 = sha256;
  return Status::Ok();
}

// The patch from `from` to `to` that an earlier publish made: a file
// named runtimePatchName below files/<its sha256>/ whose head says so.
std::optional<ReleaseFile> madeBefore(const std::string& siteFolder, const std::string& name, const std::string& from,
                                      const std::string& to) {
  const std::string files = sitefiles::join(siteFolder, site::kFilesFolder);
  // A patch's folder is named by the patch's own digest, which is unknown until the patch exists,
  // so each folder is tried for the file name.
  for (const std::string& digest : sitefiles::namesIn(files)) {
    const std::string path = files + "/" + digest + "/" + name;
    posix::UniqueFd fd;
    std::uint64_t size = 0;
    if (!isSha256Text(digest) || !posix::openRegularFile(path, fd, &size)) continue;
    RuntimePatch patch;
    std::string actual;
    ReleaseFile file;
    // The name carries 16 digits of each digest, so the full digests in the head decide. Hashing
    // the whole file comes after that cheaper test, and the seek makes it start at the first byte
    // again. A patch whose bytes no longer fit its folder's digest is passed over, and patchFor
    // then makes a new one.
    if (readRuntimePatch(fd.get(), size, path, patch) && patch.from.sha256 == from && patch.to.sha256 == to &&
        ::lseek(fd.get(), 0, SEEK_SET) == 0 && descriptorSHA256(fd.get(), path, actual) && actual == digest &&
        describe(path, site::immutablePath(digest, name), digest, file))
      return file;
  }
  return std::nullopt;
}

// A file for a patch to be made into, removed with `patches`.
Status scratchFile(ReleasePatches& patches, std::string& path) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string folder = tmp && *tmp ? tmp : "/tmp";
  // Closed at once: the patch is written to it by its name.
  const posix::TemporaryFile made = posix::createTemporary(folder + "/morv-runtime-patch");
  if (!made.fd) return posix::failure(errno, "creating a temporary file in " + folder);
  path = made.name;
  // Recorded at once, so the file is removed even when making the patch fails later.
  patches.temporaries.push_back(path);
  return Status::Ok();
}

// The patch from `old` to the release's runtime `fresh`: found, or made.
Status patchFor(const std::string& siteFolder, const KeptRuntime& old, const ReleaseFile& fresh,
                ReleasePatches& patches, ReleaseFile& patch, const Say& say) {
  const std::string name = site::runtimePatchName(old.sha256, fresh.sha256);
  if (auto found = madeBefore(siteFolder, name, old.sha256, fresh.sha256)) {
    patch = *found;
    say("found the runtime patch " + patch.sitePath + " from " + old.sitePath);
    return Status::Ok();
  }
  std::string scratch;
  if (Status made = scratchFile(patches, scratch); !made) return made;
  RuntimePatchSummary summary;
  if (Status made = makeRuntimePatch(siteFolder + "/" + old.sitePath, fresh.source, scratch, &summary); !made)
    return made;
  std::string digest;
  // The final path contains the digest of the patch, so it can be worked out only after the patch
  // is fully written.
  if (Status hashed = fileSHA256(scratch, digest); !hashed) return hashed;
  if (Status described = describe(scratch, site::immutablePath(digest, name), digest, patch); !described)
    return described;
  say("made the runtime patch " + patch.sitePath + " from " + old.sitePath + ": " + describeRuntimePatch(summary));
  return Status::Ok();
}

}  // namespace

std::vector<std::string> keptBeside(const std::vector<std::string>& published, const nlohmann::json& manifest,
                                    unsigned keep) {
  // A release as buildManifest writes it: without its runtimes' patches.
  const auto withoutPatches = [](nlohmann::json release) {
    if (release.contains(manifest_key::kRuntimes) && release[manifest_key::kRuntimes].is_array())
      for (auto& item : release[manifest_key::kRuntimes])
        if (item.is_object()) item.erase(manifest_key::kPatches);
    return release;
  };
  std::vector<std::string> kept;
  // The + 1 reserves a place for the release being published: keep 3 returns at most two
  // manifests, keep 1 none.
  for (std::size_t i = published.size(); i > 0 && kept.size() + 1 < keep; --i) {
    try {
      // The recorded manifest of a repeated publish already has patches and the new one does not
      // yet, so they are dropped before comparing. The skipped release uses up no place.
      if (withoutPatches(parseManifest(published[i - 1])) == manifest) continue;
    } catch (const std::exception&) {
      // No manifest: it names no runtime either.
    }
    // Text that failed to parse also arrives here and takes a place.
    kept.push_back(published[i - 1]);
  }
  return kept;
}

ReleasePatches::~ReleasePatches() {
  // A destructor has no way to report a failed removal, so the result is dropped on purpose.
  for (const std::string& path : temporaries) (void)posix::removeFile(path);
}

void addRuntimePatches(const std::string& siteFolder, const std::string& baseUrl,
                         const std::vector<std::string>& kept, const std::vector<ReleaseFile>& files,
                         nlohmann::json& manifest, ReleasePatches& patches, const Say& say) {
  for (auto& item : manifest[manifest_key::kRuntimes]) {
    const std::string platform = item[manifest_key::kName].get<std::string>();
    const auto sitePath = publishedPath(baseUrl, item[manifest_key::kUrl].get<std::string>());
    // The runtime entry knows its file only by URL; the decoded site path leads back to the source
    // file that the patch is made against.
    const auto fresh = std::find_if(files.begin(), files.end(),
                                    [&](const ReleaseFile& file) { return sitePath && file.sitePath == *sitePath; });
    if (fresh == files.end()) continue;
    nlohmann::json offers = nlohmann::json::array();
    // Starting with the release's own digest rules out kept releases with the same archive. Each
    // older digest is added before it is tried, so an archive shared by several releases is
    // patched, or reported as failing, once.
    std::set<std::string> done{fresh->sha256};
    for (const std::string& text : kept) {
      const auto old = keptRuntime(text, platform);
      if (!old || !done.insert(old->sha256).second) continue;
      if (!posix::isRegularFile(siteFolder + "/" + old->sitePath)) {
        say("note: no runtime patch from " + old->sitePath + ": the site no longer holds it");
        continue;
      }
      ReleaseFile patch;
      if (Status found = patchFor(siteFolder, *old, *fresh, patches, patch, say); !found) {
        say("note: no runtime patch from " + old->sitePath + ": " + found.reason());
        continue;
      }
      offers.push_back({{manifest_key::kFrom, old->crc32},
                        {manifest_key::kUrl, publishedUrl(baseUrl, patch.sitePath)},
                        {manifest_key::kSha256, patch.sha256},
                        {manifest_key::kSize, static_cast<std::uint64_t>(patch.version.size)}});
      patches.files.push_back(patch);
    }
    // A runtime without offers gets no "patches" key at all, not an empty list.
    if (!offers.empty()) item[manifest_key::kPatches] = offers;
  }
}
