#include "ClientProvision.h"

#include "Crc.h"
#include "Download.h"
#include "FileDigests.h"
#include "Manifest.h"

#include "HttpRangeSource.h"
#include "JarPatch.h"
#include "ZipDirectory.h"
#include "Posix.h"
#include "SiteDownload.h"
#include "Text.h"

#include <cerrno>
#include <memory>
#include <set>

std::vector<std::string> clientNames(const nlohmann::json& manifest) {
  std::vector<std::string> names;
  for (const auto& item : member(manifest, manifest_key::kClients)) names.push_back(memberString(item, manifest_key::kName));
  return names;
}

ClientChoice chooseClient(const nlohmann::json& manifest, const std::string& targetClient, bool lowMemClient,
                          bool testClient) {
  // With no client named, "-lowmem" wins over "-test".
  const char* wanted = lowMemClient ? "low memory" : testClient ? "test" : nullptr;
  ClientChoice choice;
  for (const auto& item : member(manifest, manifest_key::kClients)) {
    FileEntry entry = readFileEntry(item);
    if (choice.entry.name.empty()) {
      choice.entry = entry;
      choice.found = true;
    }
    if (entry.name == targetClient) {
      choice.entry = std::move(entry);
      choice.found = true;
    } else if (targetClient.empty() && wanted && asciiLowered(entry.name).find(wanted) != std::string::npos) {
      choice.entry = std::move(entry);
      choice.found = true;
      break;
    }
  }
  return choice;
}

namespace {

// Whether the old jar can serve as a patch's source at all: a zip whose
// directory reads. Asked before anything is fetched.
bool canPatchFrom(const std::string& jarPath) {
  ZipDirectory old;
  return readZipDirectory(jarPath, old).ok();
}

void note(const DownloadOptions& options, const std::string& line) {
  if (options.http.log) options.http.log->Record(line);
}

// Moves the checked partial file over the jar: synced first, so that the
// jar's name never stands for bytes that are not on the disk.
Status commitJar(const std::string& partial, const std::string& jarPath) {
  if (Status synced = posix::syncFileAt(partial); !synced) return synced;
  return posix::renameDurably(partial, jarPath);
}

// The server's new jar, for a patch, when the manifest gives its size: a
// jar of another size (its tail's range says so) is another file, and no
// byte of it is assembled.
class SizedRangeSource : public RangeSource {
 public:
  SizedRangeSource(RangeSource& source, const std::string& url, std::uint64_t size)
      : source_(source), url_(url), size_(size) {}
  Status fetchTail(std::uint64_t bytes, std::string& tail, std::uint64_t& totalSize) override {
    if (Status fetched = source_.fetchTail(bytes, tail, totalSize); !fetched) return fetched;
    if (totalSize == size_) return Status::Ok();
    return Status::Failure("the server's " + url_ + " is " + std::to_string(totalSize) + " bytes, the manifest gives " +
                           std::to_string(size_));
  }
  Status fetch(const std::vector<ByteRange>& ranges, RangeSink& sink) override { return source_.fetch(ranges, sink); }
  void willFetch(std::uint64_t rangeBytes) override { source_.willFetch(rangeBytes); }

 private:
  RangeSource& source_;
  const std::string& url_;
  const std::uint64_t size_;
};

// Builds the new jar in `partial` from the old jar at `jarPath` and the
// ranges that changed. Ok only when the result has the manifest's digests;
// otherwise nothing is left at `partial` (a Cancel is passed on).
Status patchClient(const std::string& jarPath, const std::string& partial, const std::string& url,
                   const std::string& crc32, const std::string& sha256, ProgressSink& progress,
                   const DownloadOptions& options) {
  HttpRangeSource source(url, "Downloading client", progress, options.http);
  SizedRangeSource sized(source, url, options.expectedSize.value_or(0));
  RangeSource& checked = options.expectedSize ? static_cast<RangeSource&>(sized) : source;
  PatchReport report;
  Status patched = patchJar(jarPath, checked, partial, &report);
  if (source.cancelled()) patched = Status::Cancelled();
  if (patched) patched = verifyFileDigests(partial, crc32, sha256);
  if (!patched) {
    (void)posix::removeFile(partial);
    return patched;
  }
  note(options, "patched " + jarPath + ": fetched " + std::to_string(source.fetchedBytes()) + " of " +
                    std::to_string(report.plan.newSize) + " bytes in " + std::to_string(report.requests()) +
                    " requests; entries " + std::to_string(report.plan.changed) + " changed, " +
                    std::to_string(report.plan.added) + " added, " + std::to_string(report.plan.removed) +
                    " removed, " + std::to_string(report.plan.unchanged) + " unchanged");
  return Status::Ok();
}

}  // namespace

Status installClient(const std::string& jarPath, const std::string& url, const std::string& crc32,
                     ProgressSink& progress, const DownloadOptions& options, const std::string& sha256,
                     SiteBases* sites) {
  if (verifyInstalledFileDigests(jarPath, crc32, sha256)) return Status::Ok();
  // The jar is never written in place: a running game maps it, and a failed
  // download must not cost the player the jar that works.
  const std::string partial = partialJarPath(jarPath);

  // With the previous jar on disk, only what changed is fetched; a download
  // an earlier start left to resume goes on instead.
  if (posix::isRegularFile(jarPath) && !posix::isRegularFile(resumeRecordPath(partial)) && isSupportedUrl(url) &&
      canPatchFrom(jarPath)) {
    const std::string from = sites ? sites->alternativesOf(url).front() : url;
    const Status patched = patchClient(jarPath, partial, from, crc32, sha256, progress, options);
    if (patched) return commitJar(partial, jarPath);
    if (patched.cancelled()) return patched;
    note(options, "no patch for " + jarPath + " (" + patched.reason() + "): the whole jar is downloaded");
  }

  DownloadOptions resumable = options;
  resumable.resumable = true;
  const auto check = [&] {
    Status checked = verifyFileDigests(partial, crc32, sha256);
    if (!checked) (void)posix::removeFile(partial);
    return checked;
  };
  if (Status fetched = downloadFromSite(sites, url, partial, "Downloading client", progress, resumable, check);
      !fetched) {
    // What arrived stays for the next start when the server named its
    // version (a resume record); otherwise it is of no use.
    if (!posix::isRegularFile(resumeRecordPath(partial))) (void)posix::removeFile(partial);
    return fetched;
  }
  if (Status committed = commitJar(partial, jarPath); !committed) {
    (void)posix::removeFile(partial);
    return committed;
  }
  return Status::Ok();
}

std::vector<std::string> deleteUnlistedJars(const std::string& dataFolder, const nlohmann::json& manifest) {
  std::vector<std::string> failures;
  posix::UniqueDir dir = posix::openFolder(dataFolder);
  if (!dir) {
    // A missing folder holds no jar to remove.
    if (errno != ENOENT) failures.push_back(posix::errorText(errno, "listing " + dataFolder));
    return failures;
  }
  std::unique_ptr<std::set<std::string>> listed;  // made when the first jar is met
  // A jar's digest record (FileDigests.h) goes with it, and so does one
  // whose jar is already gone.
  while (const dirent* item = readdir(dir.get())) {
    const std::string name = item->d_name;
    const std::string recorded = fileOfDigestRecord(name);
    const bool isRecord = isJarName(recorded);
    if (name == "." || name == ".." || (!isJarName(name) && !isRecord)) continue;
    if (!listed) {
      listed = std::make_unique<std::set<std::string>>();
      for (const auto& clientName : clientNames(manifest)) listed->insert(clientJarName(clientName));
    }
    // unlink, not remove: a folder named like a jar stays.
    const std::string jar = isRecord ? recorded : name;
    if (listed->count(jar)) continue;
    if (Status removed = posix::removeFile(pathIn(dataFolder, name)); !removed) failures.push_back(removed.reason());
  }
  return failures;
}
