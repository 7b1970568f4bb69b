#include "Site.h"

#include "Manifest.h"
#include "ManifestAcceptance.h"
#include "Minisign.h"
#include "Posix.h"
#include "Sha256.h"
#include "SiteFiles.h"
#include "SiteKeys.h"
#include "SiteLayout.h"
#include "SitePatches.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <stdexcept>

namespace {

using sitefiles::exists;
using sitefiles::isRegularFile;
using sitefiles::join;
using sitefiles::namesIn;
using sitefiles::readFixedName;
using sitefiles::placeFixedName;
using sitefiles::Say;

// Far above any manifest; a record entry or manifest.php larger than this is
// not one.
constexpr std::size_t kMaxManifestBytes = sitefiles::kMaxFixedFileBytes;

// `item`[`key`] when it is a string; "" otherwise (the malformed entries are
// checkManifest's to report).
std::string textOf(const nlohmann::json& item, const char* key) {
  const nlohmann::json& value = member(item, key);
  return value.is_string() ? value.get<std::string>() : "";
}

std::string recordRelativePath(unsigned long number) {
  return std::string(site::kRecordFolder) + "/" + site::recordName(number);
}

// A published manifest: its exact bytes, and its number in the record.
struct RecordEntry {
  unsigned long number = 0;
  std::string text;
};

Status readRecord(const std::string& siteFolder, std::vector<RecordEntry>& record) {
  record.clear();
  const std::string folder = join(siteFolder, site::kRecordFolder);
  for (const std::string& name : namesIn(folder)) {
    RecordEntry entry;
    entry.number = site::recordNumber(name);
    if (entry.number == 0) continue;
    if (Status read = posix::readSmallFile(join(folder, name), kMaxManifestBytes, entry.text); !read) return read;
    record.push_back(std::move(entry));
  }
  std::sort(record.begin(), record.end(),
            [](const RecordEntry& a, const RecordEntry& b) { return a.number < b.number; });
  return Status::Ok();
}

// The bytes of the manifest the site serves now; empty when it has none.
Status readServedManifest(const std::string& siteFolder, std::string& text) {
  return readFixedName(siteFolder, site::kManifest, kMaxManifestBytes, text);
}

// The serial of the manifest whose bytes are `text`, or 0 when it has none
// (or is no manifest).
std::uint64_t serialOf(const std::string& text) {
  try {
    ManifestFreshness freshness;
    return readFreshness(parseManifest(text), freshness) ? freshness.serial : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

// Launchers that have seen the served manifest's serial refuse a lower one.
Status requireSerialNotLower(const nlohmann::json& manifest, const std::string& servedText) {
  ManifestFreshness freshness;
  if (!readFreshness(manifest, freshness)) return Status::Ok();
  const std::uint64_t served = serialOf(servedText);
  if (freshness.serial >= served) return Status::Ok();
  return Status::Failure("the site serves the serial " + std::to_string(served) + ", and launchers that saw it refuse " +
                         std::to_string(freshness.serial) + ": publish with --serial " + std::to_string(served) +
                         " or higher");
}

// Whether the file at `path` is still the version `file` was read as.
bool stillTheVersionRead(const ReleaseFile& file) {
  const std::optional<FileIdentity> now = identityAt(file.source);
  return now && *now == file.version;
}

// Puts the file under its immutable name, unless a file of its size is
// there already (see publishRelease for why the size suffices). The copy
// is of the bytes the manifest's digests are of: the file is the settled
// version that was hashed before and after the copy, or else the copy is
// hashed again and compared.
Status placeFile(const std::string& siteFolder, const ReleaseFile& file, const Say& say) {
  const std::string target = join(siteFolder, file.sitePath);
  struct stat present {};
  const bool there = exists(target);
  if (there && isRegularFile(target, &present) && present.st_size == file.version.size) {
    say("present " + file.sitePath);
    return Status::Ok();
  }
  if (!posix::makeFolders(posix::folderOf(target), 0755)) return posix::failure(errno, "making the folder of " + target);
  const bool sameVersion = file.settled && stillTheVersionRead(file);
  Sha256 copied;
  const Status status = posix::copyFileAtomically(
      file.source, target, 0644,
      [&](const void* data, std::size_t size) {
        if (!sameVersion) copied.update(data, size);
      },
      [&]() {
        const std::string digest = sameVersion ? (stillTheVersionRead(file) ? file.sha256 : "") : copied.hexDigest();
        if (digest == file.sha256) return Status::Ok();
        return Status::Failure(file.source + " changed while it was published" +
                               (digest.empty() ? "" : ": its SHA-256 was " + file.sha256 + " and is now " + digest) +
                               "; publish again");
      });
  if (!status) return status;
  say(std::string(there ? "replaced " : "copied ") + file.source + " to " + file.sitePath + " (" +
      std::to_string(file.version.size) + " bytes)");
  return Status::Ok();
}

// One past the served manifest's entry in the record; 0 when it is not in it.
std::size_t servedEntryEnd(const std::vector<RecordEntry>& record, const std::string& servedText) {
  for (std::size_t i = record.size(); i > 0 && !servedText.empty(); --i)
    if (record[i - 1].text == servedText) return i;
  return 0;
}

// Makes `text` the record's newest entry. Entries newer than the served
// manifest's own were never served (a publish stopped before its manifest
// was in place wrote them) and go first, so that they never count as kept
// releases. When the newest entry is `text` already (the same publish run
// again) the record stays as it is.
Status recordManifest(const std::string& siteFolder, std::vector<RecordEntry>& record, const std::string& servedText,
                      const std::string& text, const Say& say) {
  const std::size_t servedEnd = servedEntryEnd(record, servedText);
  while (servedEnd > 0 && record.size() > servedEnd) {
    const std::string relative = recordRelativePath(record.back().number);
    if (Status removed = posix::removeDurably(join(siteFolder, relative)); !removed) return removed;
    say("dropped " + relative + ", the record of a publish stopped before its manifest was served");
    record.pop_back();
  }
  if (!record.empty() && record.back().text == text) {
    say("present " + recordRelativePath(record.back().number));
    return Status::Ok();
  }
  const unsigned long number = record.empty() ? 1 : record.back().number + 1;
  const std::string relative = recordRelativePath(number);
  if (Status written = posix::writeFileAtomically(join(siteFolder, relative), text, 0644); !written) return written;
  record.push_back({number, text});
  say("recorded " + relative);
  return Status::Ok();
}

// The digest-named signature of the manifest `text`: kept when present and
// good, written when missing; `signature` receives its bytes.
Status placeSignature(const std::string& siteFolder, const std::string& text, const nlohmann::json& manifest,
                      const std::string& digest, const PublishSettings& settings, std::string& signature,
                      const Say& say) {
  const std::string relative = site::signaturePath(digest);
  const std::string path = join(siteFolder, relative);
  if (exists(path)) {
    std::string present;
    if (posix::readSmallFile(path, MAX_SIGNATURE_FILE_BYTES, present) &&
        verifySignature(publicKeyLine(*settings.key), present, text)) {
      signature = present;
      say("present " + relative);
      return Status::Ok();
    }
    return Status::Failure(path + " holds no good signature of this manifest by this key, and a published name keeps "
                                  "its bytes: publish with another serial or expiry, which gives the manifest another "
                                  "digest");
  }
  if (!posix::makeFolders(posix::folderOf(path), 0755)) return posix::failure(errno, "making the folder of " + path);
  signature = signManifest(*settings.key, text, manifest, site::kManifest, settings.now);
  if (Status written = posix::writeFileAtomically(path, signature, 0644); !written) return written;
  say("wrote " + relative);
  return Status::Ok();
}

// Adds the site paths of the files that the manifest `text` names under
// immutable names (files/<its sha256>/<name>: runtimes, their patches,
// clients) to `paths`. False when `text`
// is no manifest.
bool addImmutableFiles(const std::string& text, std::set<std::string>& paths) {
  nlohmann::json manifest;
  try {
    manifest = parseManifest(text);
  } catch (const std::exception&) {
    return false;
  }
  const auto add = [&](const nlohmann::json& file) {
    const std::string url = textOf(file, manifest_key::kUrl);
    const std::string sha256 = textOf(file, manifest_key::kSha256);
    if (!isSha256Text(sha256)) return;
    const auto at = url.find("/" + std::string(site::kFilesFolder) + "/" + sha256 + "/");
    if (at == std::string::npos) return;
    if (const auto path = publishedPath(url.substr(0, at + 1), url)) paths.insert(*path);
  };
  for (const char* kind : {manifest_key::kRuntimes, manifest_key::kClients}) {
    if (!manifest.contains(kind) || !manifest[kind].is_array()) continue;
    for (const auto& item : manifest[kind]) {
      add(item);
      if (const nlohmann::json& patches = member(item, manifest_key::kPatches); patches.is_array())
        for (const auto& patch : patches) add(patch);
    }
  }
  return true;
}

// Removes what none of the `keep` newest manifests of the record names: the
// older record entries, their signatures, their files, and the temporary
// files of publishes that were stopped. The record entries go first, so
// that a removal stopped half-way leaves only files that no entry names
// (the next publish removes them).
Status removeUnkept(const std::string& siteFolder, std::vector<RecordEntry>& record, unsigned keep,
                    const Say& say) {
  const std::size_t firstKept = record.size() > keep ? record.size() - keep : 0;
  std::set<std::string> keptFiles, keptSignatures;
  for (std::size_t i = firstKept; i < record.size(); ++i) {
    if (!addImmutableFiles(record[i].text, keptFiles)) {
      say("note: " + recordRelativePath(record[i].number) + " is no manifest, so nothing old is removed");
      return Status::Ok();
    }
    keptSignatures.insert(site::signaturePath(sha256Hex(record[i].text)));
  }
  const auto remove = [&](const std::string& relative, const std::string& why) {
    if (Status removed = posix::removeDurably(join(siteFolder, relative)); !removed) return removed;
    say("removed " + relative + why);
    return Status::Ok();
  };

  const std::string records = site::kRecordFolder;
  for (std::size_t i = 0; i < firstKept; ++i)
    if (Status removed = remove(recordRelativePath(record[i].number), " (beyond the kept releases)"); !removed)
      return removed;
  record.erase(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(firstKept));
  for (const std::string& name : namesIn(join(siteFolder, records))) {
    if (name.size() > 7 && site::recordNumber(name.substr(0, name.size() - 7)) > 0 &&
        site::isTemporaryOf(name, name.substr(0, name.size() - 7)))
      if (Status removed = remove(records + "/" + name, " (left by a stopped publish)"); !removed) return removed;
  }

  const std::string signatures = site::kSignaturesFolder;
  const std::string suffix = site::kSignatureSuffix;
  for (const std::string& name : namesIn(join(siteFolder, signatures))) {
    const std::string relative = signatures + "/" + name;
    const bool signatureName = name.size() == 64 + suffix.size() && isSha256Text(name.substr(0, 64)) &&
                               name.compare(64, suffix.size(), suffix) == 0;
    const bool temporary = name.size() == 64 + suffix.size() + 7 && isSha256Text(name.substr(0, 64)) &&
                           site::isTemporaryOf(name, name.substr(0, 64) + suffix);
    if (temporary || (signatureName && !keptSignatures.count(relative)))
      if (Status removed = remove(relative, temporary ? " (left by a stopped publish)" : " (of a release no longer kept)");
          !removed)
        return removed;
  }

  const std::string files = site::kFilesFolder;
  for (const std::string& digest : namesIn(join(siteFolder, files))) {
    if (!isSha256Text(digest)) continue;  // not of this layout: left alone
    const std::string folder = files + "/" + digest;
    for (const std::string& name : namesIn(join(siteFolder, folder))) {
      const std::string relative = folder + "/" + name;
      struct stat info {};
      if (keptFiles.count(relative) || ::lstat(join(siteFolder, relative).c_str(), &info) != 0 ||
          !(S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)))
        continue;
      if (Status removed = remove(relative, " (of a release no longer kept)"); !removed) return removed;
    }
    ::rmdir(join(siteFolder, folder).c_str());  // fails while a kept file is in it
  }
  if (!posix::syncFolder(join(siteFolder, files)) && errno != ENOENT)
    return posix::failure(errno, "syncing " + join(siteFolder, files));

  for (const std::string& name : namesIn(siteFolder)) {
    if (site::isTemporaryOf(name, site::kManifest) || site::isTemporaryOf(name, site::kFixedSignature))
      if (Status removed = remove(name, " (left by a stopped publish)"); !removed) return removed;
  }
  return Status::Ok();
}

}  // namespace

Status publishRelease(Release release, const PublishSettings& settings, const Say& say) {
  release.naming = FileNaming::ByDigest;
  const std::string& siteFolder = settings.siteFolder;
  if (settings.keep < 1) throw std::invalid_argument("a site keeps at least the release it serves (--keep 1)");

  // Everything that can refuse the release does so before the site changes.
  std::vector<ReleaseFile> files;
  nlohmann::json manifest = buildManifest(release, &files);
  if (settings.key) {
    ManifestFreshness freshness;
    if (Status signable = checkSignedContent(manifest, 0, settings.now, freshness); !signable)
      return Status::Failure("will not sign the manifest: " + signable.reason());
  }
  if (!posix::makeFolders(join(siteFolder, site::kRecordFolder), 0755))
    return posix::failure(errno, "making the folder " + join(siteFolder, site::kRecordFolder));
  sitefiles::SiteLock lock;
  if (Status locked = lock.acquire(siteFolder); !locked) return locked;
  if (settings.key) {
    if (Status named = requireNamedReleaseKey(siteFolder, publicKeyLine(*settings.key), settings.now); !named)
      return Status::Failure("will not sign the manifest: " + named.reason());
  }
  std::string servedText;
  if (Status read = readServedManifest(siteFolder, servedText); !read) return read;
  if (Status serial = requireSerialNotLower(manifest, servedText); !serial) return serial;
  std::vector<RecordEntry> record;
  if (Status read = readRecord(siteFolder, record); !read) return read;

  // Players still on a kept release's runtime get a patch instead of the
  // archive: the patches go below files/ with the release's files.
  ReleasePatches patches;
  // The record up to the served manifest: what comes after it was never
  // served, and goes.
  std::vector<std::string> published;
  const std::size_t served = servedEntryEnd(record, servedText);
  for (std::size_t i = 0; i < (served > 0 ? served : record.size()); ++i) published.push_back(record[i].text);
  addRuntimePatches(siteFolder, release.baseUrl, keptBeside(published, manifest, settings.keep), files, manifest,
                    patches, say);
  const std::string text = manifest.dump(2) + "\n";
  const std::string digest = sha256Hex(text);
  for (const std::vector<ReleaseFile>* placed : {&files, &patches.files})
    for (const ReleaseFile& file : *placed)
      if (Status copied = placeFile(siteFolder, file, say); !copied) return copied;
  if (Status recorded = recordManifest(siteFolder, record, servedText, text, say); !recorded) return recorded;
  std::string signature;
  if (settings.key) {
    if (Status placed = placeSignature(siteFolder, text, manifest, digest, settings, signature, say); !placed)
      return placed;
  }
  if (Status written = placeFixedName(siteFolder, site::kManifest, text, say); !written) return written;
  const std::string fixedSignature = join(siteFolder, site::kFixedSignature);
  if (settings.key) {
    if (Status written = placeFixedName(siteFolder, site::kFixedSignature, signature, say); !written) return written;
  } else if (exists(fixedSignature)) {
    if (Status removed = posix::removeDurably(fixedSignature); !removed) return removed;
    say("removed " + std::string(site::kFixedSignature) + " (of a signed release before this unsigned one)");
  }
  return removeUnkept(siteFolder, record, settings.keep, say);
}

namespace {

// Each runtime, runtime patch and client under its immutable name:
// files/<its sha256>/.
void checkImmutableNames(const nlohmann::json& manifest, const std::string& baseUrl, std::vector<Finding>& findings) {
  for (const auto& [kind, what] : {std::pair{manifest_key::kRuntimes, "runtime"}, std::pair{manifest_key::kClients, "client"}}) {
    if (!manifest.contains(kind) || !manifest[kind].is_array()) continue;
    for (const auto& item : manifest[kind]) {
      std::vector<std::pair<const nlohmann::json*, std::string>> named{{&item, ""}};
      if (const nlohmann::json& patches = member(item, manifest_key::kPatches); patches.is_array())
        for (const auto& patch : patches) named.push_back({&patch, "its patch "});
      for (const auto& [file, which] : named) {
        const std::string url = textOf(*file, manifest_key::kUrl);
        const std::string sha256 = textOf(*file, manifest_key::kSha256);
        const auto path = publishedPath(baseUrl, url);
        if (!path) continue;  // checkManifest reports it
        if (isSha256Text(sha256) && *path == site::immutablePath(sha256, *path)) continue;
        findings.push_back({true, std::string(what) + " '" + textOf(item, manifest_key::kName) + "': " + which + url +
                                      " is no immutable name (files/<its sha256>/<name>): a cache may pair this "
                                      "manifest with other bytes under it"});
      }
    }
  }
}

// The digest-named signature as a launcher with the key checks it, and the
// one under the fixed name for launchers that know only that.
void checkSignatures(const std::string& siteFolder, const std::string& text, const nlohmann::json& manifest,
                     const std::string& publicKeyText, std::time_t now, std::vector<Finding>& findings) {
  const std::string relative = site::signaturePath(sha256Hex(text));
  std::string signature;
  if (Status read = posix::readSmallFile(join(siteFolder, relative), MAX_SIGNATURE_FILE_BYTES, signature); !read) {
    findings.push_back({true, relative + " (the signature launchers fetch first): " + read.reason()});
  } else {
    for (Finding finding : checkSignedRelease(text, manifest, signature, publicKeyText, now)) {
      finding.message = relative + ": " + finding.message;
      findings.push_back(finding);
    }
  }
  std::string fixed;
  if (Status read = posix::readSmallFile(join(siteFolder, site::kFixedSignature), MAX_SIGNATURE_FILE_BYTES, fixed);
      !read) {
    findings.push_back({true, std::string(site::kFixedSignature) +
                                  " (for launchers that know only this name): " + read.reason()});
  } else if (Status verified = verifySignature(publicKeyText, fixed, text); !verified) {
    findings.push_back({true, std::string(site::kFixedSignature) + " (for launchers that know only this name): " +
                                  verified.reason()});
  } else {
    findings.push_back({false, std::string(site::kFixedSignature) + ": good"});
  }
}

// The other releases of the record: a cache that still serves one of their
// manifests needs their files (and signatures) present.
void checkKeptReleases(const std::string& siteFolder, const std::string& servedText, bool signedSite,
                       std::vector<Finding>& findings) {
  std::vector<RecordEntry> record;
  if (Status read = readRecord(siteFolder, record); !read) {
    findings.push_back({true, "the record: " + read.reason()});
    return;
  }
  bool servedSeen = false;
  for (const RecordEntry& entry : record) {
    const std::string name = recordRelativePath(entry.number);
    if (entry.text == servedText) {
      servedSeen = true;
      continue;
    }
    if (servedSeen) {
      // Recorded after the served manifest: a publish stopped before its
      // manifest was in place. Nobody was served it; the next publish
      // drops it.
      findings.push_back({false, name + ": recorded by a publish that stopped before its manifest was served "
                                        "(publishing again completes or replaces it)"});
      continue;
    }
    std::set<std::string> files;
    if (!addImmutableFiles(entry.text, files)) {
      findings.push_back({true, name + " is no manifest"});
      continue;
    }
    std::vector<std::string> missing;
    for (const std::string& file : files)
      if (!isRegularFile(join(siteFolder, file))) missing.push_back(file);
    const std::string signature = site::signaturePath(sha256Hex(entry.text));
    if (signedSite && !isRegularFile(join(siteFolder, signature))) missing.push_back(signature);
    const std::uint64_t serial = serialOf(entry.text);
    const std::string release = serial ? name + " (serial " + std::to_string(serial) + ")" : name;
    if (missing.empty()) {
      findings.push_back({false, release + ": its " + std::to_string(files.size()) + " files" +
                                     (signedSite ? " and its signature" : "") +
                                     " are present for caches that still serve it"});
    }
    for (const std::string& file : missing)
      findings.push_back({true, release + ": " + file + " is missing; a cache that still serves it fails"});
  }
}

}  // namespace

std::vector<Finding> checkSite(const std::string& siteFolder, const std::string& baseUrl,
                               const std::string& publicKeyText, std::time_t now, const RootSet* roots) {
  const std::string path = join(siteFolder, site::kManifest);
  std::string text;
  if (Status read = posix::readSmallFile(path, kMaxManifestBytes, text); !read)
    throw std::runtime_error("cannot read the manifest: " + read.reason());
  nlohmann::json manifest;
  try {
    manifest = parseManifest(text);
  } catch (const std::exception& error) {
    throw std::runtime_error(path + " is not a manifest: " + error.what());
  }
  // A site with a keys document: its release keys sign the manifest.
  std::string releaseKeys;
  std::vector<Finding> findings = checkSiteKeys(siteFolder, roots, now, &releaseKeys);
  const std::string keys = publicKeyText.empty() ? releaseKeys : publicKeyText;
  if (!keys.empty()) checkSignatures(siteFolder, text, manifest, keys, now, findings);
  for (const Finding& finding : checkManifest(manifest, baseUrl, siteFolder)) findings.push_back(finding);
  checkImmutableNames(manifest, baseUrl, findings);
  checkKeptReleases(siteFolder, text, !keys.empty(), findings);
  return findings;
}
