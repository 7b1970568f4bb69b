// The POSIX calls the launcher's file work is made of, each written once:
// descriptors and folder streams that close themselves, writes that retry on
// EINTR, mkdir -p, durable removal and atomic replacement of small files, and
// the one place where errno becomes text.
//
// Failures come back as Status with a reason of the form
// "<strerror text> while <what was being done> <path>", for example
// "No space left on device while writing /home/p/.../runtime.zip".
#pragma once

#include "Status.h"

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

namespace posix {

// A file descriptor owned by this object: closed when it goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor to the caller, who closes it.
  int release();
  // Closes the descriptor (if any); errors are ignored. Use close() where
  // they matter.
  void reset();
  // Closes the descriptor and says whether the system stored the data; not
  // retried on EINTR (the descriptor is gone either way). errno is set on
  // false.
  bool close();

 private:
  int fd_ = -1;
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
// A folder listing, closed when it goes away.
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// "<strerror(error)> while <doing>", the one form of every system failure.
std::string errorText(int error, const std::string& doing);
// Status::Failure(errorText(error, doing)).
Status failure(int error, const std::string& doing);

// Writes all `size` bytes, retrying on EINTR and after short writes. False
// with errno set when the file takes them not all (ENOSPC when the system
// accepts no byte without saying why).
bool writeAll(int fd, const void* data, std::size_t size);

// The folder part of `path`: "a/b" for "a/b/c", "/" for "/c", "" for "c".
std::string folderOf(const std::string& path);

// mkdir -p: makes every missing folder of `path` with `mode` (less the
// umask). True when `path` is a folder afterwards.
bool makeFolders(const std::string& path, mode_t mode = 0777);

// Flushes a folder's entries to the disk, so that a rename or unlink in it
// survives a power cut. False with errno set when that cannot be done.
bool syncFolder(const std::string& folder);

// Removes the file (or empty folder) at `path` and makes the removal
// durable (its folder is synced). A missing file is success.
Status removeDurably(const std::string& path);

// Replaces the file at `path` with `content` (mode `mode` exactly) through a
// temporary file in the same folder (temporaryPattern, DataFolder.h), written, synced and
// renamed into place, then the folder synced: a reader sees the old content
// or the new, never a part. On failure the temporary file is removed and
// `path` keeps what it held.
Status writeFileAtomically(const std::string& path, const std::string& content, mode_t mode = 0644);

// Reads the regular file at `path` into `content` when it holds at most
// `maxBytes`. A missing file, a folder, anything that is not a regular file
// or is larger, and any read error, is a failure.
Status readSmallFile(const std::string& path, std::size_t maxBytes, std::string& content);

}  // namespace posix
