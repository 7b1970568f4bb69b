/*
 * Measures the cost of an update by carrying it out on local files in a temporary place. For a
 * jar, the new one is assembled from the old one and compared with the original; for a runtime, a
 * patch is made, applied to one unpacked copy of the old archive, and the result compared with a
 * second copy that had the new archive unpacked over it. A patch that cannot be applied is a
 * result, kept in the cost structure, while a failed Status means the measurement could not be
 * finished. The describe functions turn a filled structure into text.
 */
#include "PatchCost.h"

#include "Crc.h"
#include "Posix.h"
#include "RuntimePatch.h"
#include "Sha256.h"
#include "ZipDirectory.h"
#include "ZipExtract.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

Status measurePatchCost(const std::string& oldJar, const std::string& newJar, PatchCost& cost) {
  // Cleared first, so a structure used for an earlier measurement carries nothing over.
  cost = PatchCost();
  ZipDirectory newDirectory;
  if (Status status = readZipDirectory(newJar, newDirectory); !status.ok()) return status;
  // Set before patching is tried, because describePatchCost needs the size for a jar that cannot
  // be patched too.
  cost.newSize = newDirectory.archiveSize;

  const char* tmp = std::getenv("TMPDIR");
  // An unset TMPDIR and an empty one both lead to /tmp.
  const std::string folder = tmp && *tmp ? tmp : "/tmp";
  // Kept open while the patch writes the file by its name.
  const posix::TemporaryFile made = posix::createTemporary(folder + "/morv-delta");
  if (!made.fd) return posix::failure(errno, "creating a temporary file in " + folder);
  const std::string& scratch = made.name;
  FileRangeSource source(newJar);
  const Status patched = patchJar(oldJar, source, scratch, &cost.report);
  if (!patched.ok()) {
    (void)posix::removeFile(scratch);
    // The new jar was readable: the old one is what stands in the way.
    cost.whyNot = patched.reason();
    // Ok on purpose: patchable stays false and whyNot says why, which is the answer the caller
    // asked for.
    return Status::Ok();
  }
  cost.patchable = true;
  struct stat assembled {};
  // Judged by size and then CRC-32; the order of the && means both jars are read in full only once
  // the sizes agree.
  cost.assembledMatches = ::stat(scratch.c_str(), &assembled) == 0 &&
                          static_cast<std::uint64_t>(assembled.st_size) == cost.newSize &&
                          fileCRC(scratch) == fileCRC(newJar);
  (void)posix::removeFile(scratch);
  return Status::Ok();
}

std::string describePatchCost(const PatchCost& cost) {
  std::ostringstream line;
  if (!cost.patchable) {
    line << "fetch " << cost.newSize << " of " << cost.newSize << " bytes (100.0 %) in 1 request, the whole jar: "
         << cost.whyNot;
    return line.str();
  }
  const PatchReport& report = cost.report;
  // The test for 0 keeps the division defined. For example, 5242880 fetched of 20971520 bytes
  // gives 25.0.
  const double percent = cost.newSize ? 100.0 * static_cast<double>(report.fetchedBytes()) / cost.newSize : 0.0;
  char share[32];
  std::snprintf(share, sizeof share, "%.1f", percent);
  const auto plural = [](std::size_t n) { return n == 1 ? " request" : " requests"; };
  line << "fetch " << report.fetchedBytes() << " of " << cost.newSize << " bytes (" << share << " %) in "
       << report.requests() << plural(report.requests()) << " (" << report.singleRangeRequests()
       << " without multi-range); entries: " << report.plan.changed << " changed, " << report.plan.added
       << " added, " << report.plan.removed << " removed, " << report.plan.unchanged << " unchanged";
  return line.str();
}

namespace {

// A folder for the cost's work, removed with this.
class ScratchFolder {
 public:
  ScratchFolder() {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the six X in place, so the pattern has to be a writable string. On failure
    // path_ stays empty, which the user of the class must test before working in the folder.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/morv-runtime-delta-XXXXXX";
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  // The error_code form of remove_all reports failure without a filesystem_error, which must not
  // escape a destructor.
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  // Not copyable, since two owners would each remove the same folder, the first while the other
  // still works in it.
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Every entry below `folder`, by its path: its type, mode, and a file's
// SHA-256 or a link's target.
std::map<std::string, std::string> treeOf(const std::string& folder) {
  std::map<std::string, std::string> tree;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    const std::string path = it->path().string();
    struct stat info {};
    // lstat describes a link itself, where stat would describe what it points to.
    if (::lstat(path.c_str(), &info) != 0) continue;
    char mode[16];
    // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type:
    // a regular file of mode 100644 prints as "0644".
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    std::string description;
    if (S_ISLNK(info.st_mode)) {
      description = "link to " + std::filesystem::read_symlink(it->path(), error).string();
    } else if (S_ISDIR(info.st_mode)) {
      description = std::string("folder ") + mode;
    } else {
      std::string digest;
      (void)fileSHA256(path, digest);
      description = std::string("file ") + mode + " " + digest;
    }
    // Cutting off the folder makes the keys of two trees comparable: "/tmp/x/patched/bin/java"
    // below "/tmp/x/patched" becomes "/bin/java".
    tree[path.substr(folder.size())] = description;
  }
  return tree;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::string runtimeTreeDifference(const std::string& a, const std::string& b) {
  // The wording is tied to the order of the arguments: `a` is reported as patched and `b` as
  // unpacked.
  const auto left = treeOf(a), right = treeOf(b);
  std::string text;
  int shown = 0;
  const auto add = [&](const std::string& line) {
    // shown counts every difference, but the eleventh finds it at 10 and adds no text.
    if (shown++ < 10) text += (text.empty() ? "" : "\n") + line;
  };
  for (const auto& [path, what] : left) {
    const auto other = right.find(path);
    if (other == right.end()) add(path + ": patched only (" + what + ")");
    else if (other->second != what) add(path + ": patched " + what + ", unpacked " + other->second);
  }
  // The first pass handled paths in both trees, so only those missing on the left remain; they
  // come last and are the first to fall to the limit of ten.
  for (const auto& [path, what] : right)
    if (!left.count(path)) add(path + ": unpacked only (" + what + ")");
  return text;
}

Status measureRuntimePatchCost(const std::string& oldZip, const std::string& newZip, RuntimePatchCost& cost) {
  cost = RuntimePatchCost();
  ScratchFolder scratch;
  if (scratch.path().empty()) return posix::failure(errno, "making a temporary folder");
  const std::string patchPath = scratch.path() + "/runtime.patch", patched = scratch.path() + "/patched",
                    unpacked = scratch.path() + "/unpacked";
  auto started = std::chrono::steady_clock::now();
  if (Status made = makeRuntimePatch(oldZip, newZip, patchPath, &cost.summary); !made) return made;
  cost.makeSeconds = secondsSince(started);

  NullProgress quiet;
  // Both folders start from the old archive; the new one is then unpacked over `unpacked` only,
  // giving the state the patched folder has to match.
  for (const std::string& folder : {patched, unpacked})
    if (Status old = extractZipFile(oldZip, folder, "Unpacking", quiet); !old) return old;
  if (Status fresh = extractZipFile(newZip, unpacked, "Unpacking", quiet); !fresh) return fresh;
  posix::UniqueFd fd;
  std::uint64_t size = 0;
  if (Status opened = posix::openRegularFile(patchPath, fd, &size); !opened) return opened;
  RuntimePatch patch;
  if (Status read = readRuntimePatch(fd.get(), size, patchPath, patch); !read) return read;
  FileRangeSource archive(newZip);
  // Restarted after the unpacking and the reading of the patch, so applySeconds covers the
  // applying alone.
  started = std::chrono::steady_clock::now();
  const Status applied = applyRuntimePatch(patch, fd.get(), patchPath, patched, scratch.path() + "/runtime.entry",
                                           archive, quiet, &cost.applied);
  cost.applySeconds = secondsSince(started);
  // A failed application is stored as a difference, so an empty text means that the patch was
  // applied and no difference was found.
  cost.difference = applied ? runtimeTreeDifference(patched, unpacked) : "the patch could not be applied: " + applied.reason();
  return Status::Ok();
}

std::string describeRuntimePatchCost(const RuntimePatchCost& cost) {
  char times[160];
  std::snprintf(times, sizeof times, "made in %.1f s, applied in %.1f s", cost.makeSeconds, cost.applySeconds);
  std::string text = describeRuntimePatch(cost.summary) + "\n" + times;
  if (cost.applied.fetched > 0)
    text += "; " + std::to_string(cost.applied.fetched) + " files had to be fetched from the archive (" +
            std::to_string(cost.applied.fetchedBytes) + " bytes)";
  return text;
}
