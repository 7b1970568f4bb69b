/*
 * Reads, lists, locks and writes files of a site folder, with paths joined from the folder and a
 * name inside it. The two write functions first look at what the name already holds, and equal
 * bytes are reported as present and left untouched. Where the bytes differ, a fixed name is
 * overwritten while an immutable one is refused. Neither takes the lock itself, so a publish
 * acquires SiteLock first and keeps that object alive until its last change.
 */
#include "SiteFiles.h"

#include "Posix.h"
#include "Sha256.h"
#include "SiteLayout.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>

namespace sitefiles {

std::string join(const std::string& folder, const std::string& name) { return folder + "/" + name; }

bool isRegularFile(const std::string& path, struct stat* info) {
  struct stat own {};
  struct stat& status = info ? *info : own;
  return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

Status readFixedName(const std::string& siteFolder, const std::string& name, std::size_t maxBytes,
                     std::string& content) {
  content.clear();
  const std::string path = join(siteFolder, name);
  // A missing entry is success with empty content, so callers test for empty to learn that the
  // site has none; a file that is there but cannot be read is a failure.
  if (!exists(path)) return Status::Ok();
  return posix::readSmallFile(path, maxBytes, content);
}

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  posix::UniqueDir listing(::opendir(folder.c_str()));
  if (!listing) return names;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Status SiteLock::acquire(const std::string& siteFolder) {
  const std::string path = join(siteFolder, site::kLockFile);
  if (!posix::makeFolders(posix::folderOf(path), 0755)) return posix::failure(errno, "making the folder of " + path);
  file_ = posix::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!file_) return posix::failure(errno, "opening " + path);
  // LOCK_NB makes a second publish fail at once instead of waiting. The lock belongs to the
  // descriptor in file_, so it lasts until this object is destroyed.
  if (::flock(file_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return Status::Failure("another publish is changing " + siteFolder + " (it holds " + path + ")");
    return posix::failure(errno, "locking " + path);
  }
  return Status::Ok();
}

Status placeFixedName(const std::string& siteFolder, const std::string& name, const std::string& content,
                      const Say& say) {
  const std::string path = join(siteFolder, name);
  std::string present;
  if (isRegularFile(path) && posix::readSmallFile(path, kMaxFixedFileBytes, present) && present == content) {
    say("present " + name);
    return Status::Ok();
  }
  if (Status written = posix::writeFileAtomically(path, content, 0644); !written) return written;
  const bool entryPoint = name == site::kManifest || name == site::kKeysEntry;
  say("wrote " + name + (entryPoint ? " (sha256 " + sha256Hex(content) + ")" : ""));
  return Status::Ok();
}

Status placeImmutable(const std::string& siteFolder, const std::string& relative, const std::string& content,
                      const Say& say) {
  const std::string path = join(siteFolder, relative);
  if (exists(path)) {
    std::string present;
    // The limit is one byte above the expected size, enough to tell a longer file from an equal
    // one: for 100 bytes of content it is 101.
    if (isRegularFile(path) && posix::readSmallFile(path, content.size() + 1, present) && present == content) {
      say("present " + relative);
      return Status::Ok();
    }
    return Status::Failure(path + " holds other bytes; a published name keeps its bytes");
  }
  if (!posix::makeFolders(posix::folderOf(path), 0755)) return posix::failure(errno, "making the folder of " + path);
  if (Status written = posix::writeFileAtomically(path, content, 0644); !written) return written;
  say("wrote " + relative);
  return Status::Ok();
}

}  // namespace sitefiles
