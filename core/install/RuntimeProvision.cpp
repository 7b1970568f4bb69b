#include "RuntimeProvision.h"

#include "Crc.h"
#include "Download.h"
#include "FileDigests.h"
#include "Manifest.h"
#include "Posix.h"
#include "ZipExtract.h"


namespace {

// Far above any CRC text ("ffffffff"); a larger file is no hash file.
constexpr std::size_t kMaxHashBytes = 64;

}  // namespace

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
                      const DownloadOptions& options) {
  const RuntimeLayout layout = runtimeLayout(dataFolder, entry.name);
  if (runtimeIsCurrent(layout, entry.crc32)) return Status::Ok();

  // What an earlier start left of this archive is resumed when its resume
  // record names the same URL; anything else there is fetched anew.
  DownloadOptions resumable = options;
  resumable.resumable = true;
  resumable.expectedSize = entry.size;
  if (Status fetched = downloadFile(entry.url, layout.archive, "Downloading Java runtime", progress, resumable);
      !fetched)
    return fetched;
  if (Status checked = verifyFileDigests(layout.archive, entry.crc32, entry.sha256); !checked) {
    forgetResumable(layout.archive);  // whole, and wrong: never to be resumed
    return checked;
  }
  // From the first byte unpacked over it, the installed runtime is no longer
  // the one its hash file names: the record goes first, for good, so that a
  // start killed mid-way finds no record and installs again.
  if (Status forgotten = posix::removeDurably(layout.hashFile); !forgotten) return forgotten;
  if (Status unpacked = extractZipFile(layout.archive, layout.unpackFolder, "Unpacking Java runtime", progress);
      !unpacked)
    return unpacked;
  // A hash file that cannot be written only makes the next start unpack again.
  (void)writeRuntimeHash(layout, entry.crc32);
  (void)posix::removeFile(layout.archive);
  return Status::Ok();
}
