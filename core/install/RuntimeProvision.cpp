#include "RuntimeProvision.h"

#include "Crc.h"
#include "Download.h"
#include "FileDigests.h"
#include "HttpRangeSource.h"
#include "Manifest.h"
#include "Posix.h"
#include "RuntimePatch.h"
#include "RuntimePatchApply.h"
#include "Sha256.h"
#include "SiteDownload.h"
#include "ZipExtract.h"

#include <fcntl.h>


namespace {

// Far above any CRC text ("ffffffff"); a larger file is no hash file.
constexpr std::size_t kMaxHashBytes = 64;

void note(const DownloadOptions& options, const std::string& line) {
  if (options.http.log) options.http.log->Record(line);
}

// The patch file is whole when no resume record says that its download
// goes on.
bool patchIsWhole(const RuntimeLayout& layout) {
  return posix::isRegularFile(layout.patch) && !posix::isRegularFile(resumeRecordPath(layout.patch));
}

// The patch to update by: the one whose whole file lies in the data folder
// already (an update by patch that stopped, whichever runtime it started
// from), else the one from the runtime the hash file names.
std::optional<RuntimePatchOffer> choosePatch(const RuntimeLayout& layout, const std::vector<RuntimePatchOffer>& patches) {
  if (patches.empty()) return std::nullopt;
  if (std::string digest; patchIsWhole(layout) && fileSHA256(layout.patch, digest)) {
    for (const RuntimePatchOffer& offer : patches)
      if (offer.sha256 == digest) return offer;
  }
  std::string installed;
  if (!posix::readSmallFile(layout.hashFile, kMaxHashBytes, installed) || installed.empty()) return std::nullopt;
  for (const RuntimePatchOffer& offer : patches)
    if (offer.from == installed) return offer;
  return std::nullopt;
}

// Downloads the patch unless it is whole already, and checks it.
Status fetchPatch(const RuntimeLayout& layout, const RuntimePatchOffer& offer, ProgressSink& progress,
                  const DownloadOptions& options, SiteBases* sites) {
  std::string digest;
  if (patchIsWhole(layout) && fileSHA256(layout.patch, digest) && digest == offer.sha256) return Status::Ok();
  // The patch's size is signed with the manifest like its digest: the
  // download stops there, whatever the server sends, and is whole only at
  // exactly that size.
  DownloadOptions resumable = options;
  resumable.resumable = true;
  resumable.expectedSize = offer.size;
  return downloadFromSite(sites, offer.url, layout.patch, "Downloading Java runtime", progress, resumable, [&] {
    posix::UniqueFd fd;
    Status checked = posix::openRegularFile(layout.patch, fd);
    if (checked) checked = descriptorSHA256(fd.get(), layout.patch, digest);
    if (checked && digest != offer.sha256)
      checked = Status::Failure("SHA-256 of " + layout.patch + " is " + digest + ", the manifest says " + offer.sha256);
    if (!checked) (void)posix::removeFile(layout.patch);
    return checked;
  });
}

// Updates the installed runtime by `offer`. Ok when every entry is in place
// and checked; the hash file is the caller's to write.
Status updateByPatch(const RuntimeLayout& layout, const FileEntry& entry, const RuntimePatchOffer& offer,
                     ProgressSink& progress, const DownloadOptions& options, SiteBases* sites) {
  if (Status fetched = fetchPatch(layout, offer, progress, options, sites); !fetched) return fetched;
  posix::UniqueFd fd;
  std::uint64_t size = 0;
  if (Status opened = posix::openRegularFile(layout.patch, fd, &size); !opened) return opened;
  RuntimePatch patch;
  Status read = readRuntimePatch(fd.get(), size, layout.patch, patch);
  if (read && (patch.to.crc32 != entry.crc32 || (!entry.sha256.empty() && patch.to.sha256 != entry.sha256) ||
               (entry.size && patch.to.size != *entry.size)))
    read = Status::Failure(layout.patch + " leads to the archive with the CRC-32 " + patch.to.crc32 +
                           ", not to the manifest's " + entry.crc32);
  if (!read) {
    // The publisher's mistake, which downloading it again does not mend.
    (void)posix::removeFile(layout.patch);
    return read;
  }
  // From the first file replaced, the installed runtime is no longer the
  // one its hash file names.
  if (Status forgotten = posix::removeDurably(layout.hashFile); !forgotten) return forgotten;
  const std::string archiveUrl = sites ? sites->alternativesOf(entry.url).front() : entry.url;
  HttpRangeSource archive(archiveUrl, "Downloading Java runtime", progress, options.http);
  RuntimePatchReport report;
  Status applied = applyRuntimePatch(patch, fd.get(), layout.patch, layout.unpackFolder, layout.patchStaging, archive,
                                     progress, &report);
  if (archive.cancelled()) applied = Status::Cancelled();
  if (!applied) return applied;
  note(options, "patched the runtime " + entry.name + " from " + patch.from.crc32 + " to " + patch.to.crc32 +
                    ": downloaded " + std::to_string(offer.size) + " bytes of patch for an archive of " +
                    std::to_string(patch.to.size) + "; files " + std::to_string(report.kept) + " kept, " +
                    std::to_string(report.made) + " made, " + std::to_string(report.fetched) +
                    " fetched from the archive (" + std::to_string(report.fetchedBytes) + " bytes)");
  return Status::Ok();
}

// The whole archive, downloaded, checked and unpacked over the runtime.
Status updateFromArchive(const RuntimeLayout& layout, const FileEntry& entry, ProgressSink& progress,
                         const DownloadOptions& options, SiteBases* sites) {
  // What an earlier start left of this archive is resumed when its resume
  // record names the same URL; anything else there is fetched anew.
  DownloadOptions resumable = options;
  resumable.resumable = true;
  resumable.expectedSize = entry.size;
  if (Status fetched = downloadFromSite(sites, entry.url, layout.archive, "Downloading Java runtime", progress,
                                        resumable,
                                        [&] { return verifyFileDigests(layout.archive, entry.crc32, entry.sha256); });
      !fetched)
    return fetched;
  // From the first byte unpacked over it, the installed runtime is no longer
  // the one its hash file names: the record goes first, for good, so that a
  // start killed mid-way finds no record and installs again.
  if (Status forgotten = posix::removeDurably(layout.hashFile); !forgotten) return forgotten;
  return extractZipFile(layout.archive, layout.unpackFolder, "Unpacking Java runtime", progress);
}

}  // namespace

std::optional<RuntimePatchOffer> readRuntimePatchOffer(const nlohmann::json& item) {
  if (!item.is_object()) return std::nullopt;
  RuntimePatchOffer offer;
  for (auto [key, into] : {std::pair{manifest_key::kFrom, &offer.from}, std::pair{manifest_key::kUrl, &offer.url},
                           std::pair{manifest_key::kSha256, &offer.sha256}}) {
    const nlohmann::json& value = member(item, key);
    if (!value.is_string()) return std::nullopt;
    *into = value.get<std::string>();
  }
  const nlohmann::json& size = member(item, manifest_key::kSize);
  if (!size.is_number_unsigned() || !isSha256Text(offer.sha256)) return std::nullopt;
  offer.size = size.get<std::uint64_t>();
  return offer;
}

std::vector<RuntimePatchOffer> findRuntimePatches(const nlohmann::json& manifest, const std::string& platformName) {
  std::vector<RuntimePatchOffer> offers;
  const nlohmann::json& runtimes = member(manifest, manifest_key::kRuntimes);
  if (!runtimes.is_array()) return offers;
  for (const auto& item : runtimes) {
    const nlohmann::json& name = member(item, manifest_key::kName);
    if (!name.is_string() || name.get<std::string>() != platformName) continue;
    const nlohmann::json& patches = member(item, manifest_key::kPatches);
    if (patches.is_array())
      for (const auto& patch : patches)
        if (auto offer = readRuntimePatchOffer(patch)) offers.push_back(std::move(*offer));
    break;
  }
  return offers;
}

std::optional<FileEntry> findRuntimeEntry(const nlohmann::json& manifest, const std::string& platformName) {
  for (const auto& item : member(manifest, manifest_key::kRuntimes)) {
    FileEntry entry = readFileEntry(item);
    if (entry.name == platformName) return entry;
  }
  return std::nullopt;
}

bool runtimeIsCurrent(const RuntimeLayout& layout, const std::string& crc32) {
  // A hash file that cannot be read (missing, a folder, damaged beyond any
  // CRC text's size) records no runtime; an empty text records none either.
  std::string recorded;
  if (!posix::readSmallFile(layout.hashFile, kMaxHashBytes, recorded)) return false;
  return !crc32.empty() && recorded == crc32;
}

Status writeRuntimeHash(const RuntimeLayout& layout, const std::string& crc32) {
  return posix::writeFileAtomically(layout.hashFile, crc32, 0644);
}

Status installRuntime(const std::string& dataFolder, const FileEntry& entry, ProgressSink& progress,
                      const DownloadOptions& options, const std::vector<RuntimePatchOffer>& patches,
                      SiteBases* sites) {
  const RuntimeLayout layout = runtimeLayout(dataFolder, entry.name);
  if (runtimeIsCurrent(layout, entry.crc32)) return Status::Ok();

  bool patched = false;
  if (const auto offer = choosePatch(layout, patches)) {
    const Status updated = updateByPatch(layout, entry, *offer, progress, options, sites);
    if (updated.cancelled()) return updated;
    patched = updated.ok();
    if (!patched)
      note(options, "no patch for the runtime " + entry.name + " (" + updated.reason() +
                        "): the whole archive is downloaded");
  }
  if (!patched) {
    if (Status updated = updateFromArchive(layout, entry, progress, options, sites); !updated) return updated;
  }
  // The runtime is whole. Without its record the next start takes it for
  // stale: after a patch it applies the patch again, which finds every file
  // made and only writes the record (so the patch stays until then); after
  // the archive it downloads and unpacks the archive again.
  const Status recorded = writeRuntimeHash(layout, entry.crc32);
  if (!recorded)
    note(options, "note: the runtime's hash file could not be written (" + recorded.reason() + "): the next start " +
                      (patched ? "applies the patch again" : "downloads and unpacks the runtime again"));
  if (recorded || !patched) {
    forgetResumable(layout.patch);
    (void)posix::removeFile(layout.patch);
  }
  forgetResumable(layout.archive);
  (void)posix::removeFile(layout.archive);
  return Status::Ok();
}
