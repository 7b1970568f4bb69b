/*
 * Ties a passed checksum to one exact state of a file, so that a later check can compare metadata
 * instead of reading the bytes again. The identity is taken before and after the read, and a note
 * is made only when both agree; stillVerified takes it once more and compares.
 */
#include "VerifiedFile.h"

#include "Crc.h"

#include <sys/stat.h>

namespace {

std::optional<VerifiedFile> identify(const std::string& path) {
  struct stat info {};
  // stat follows symbolic links, so the identity is that of the target.
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  VerifiedFile file;
  file.path = path;
  file.device = info.st_dev;
  file.inode = info.st_ino;
  file.size = info.st_size;
  file.modified = info.st_mtim;
  file.changed = info.st_ctim;
  return file;
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Leaves out crc32, which a fresh identity does not have.
bool sameVersion(const VerifiedFile& a, const VerifiedFile& b) {
  return a.path == b.path && a.device == b.device && a.inode == b.inode && a.size == b.size &&
         sameTime(a.modified, b.modified) && sameTime(a.changed, b.changed);
}

}  // namespace

Status verifyFileCRCNoting(const std::string& path, const std::string& expected, std::optional<VerifiedFile>& note) {
  // Emptied first, so no return below can leave an older note standing.
  note.reset();
  const std::optional<VerifiedFile> before = identify(path);
  Status verified = verifyFileCRC(path, expected);
  if (!verified || !before) return verified;
  const std::optional<VerifiedFile> after = identify(path);
  if (after && sameVersion(*before, *after)) {
    note = *after;
    note->crc32 = expected;
  }
  return verified;
}

bool stillVerified(const std::optional<VerifiedFile>& note, const std::string& path, const std::string& expected) {
  if (!note || note->path != path || expected.empty() || note->crc32 != expected) return false;
  const std::optional<VerifiedFile> now = identify(path);
  return now && sameVersion(*note, *now);
}
