// The POSIX calls the launcher's file work is made of, each written once:
// descriptors and folder streams that close themselves, opening a regular
// file, read and write loops that retry on EINTR and after short counts,
// fsync, rename and unlink, mkdir -p, durable removal and atomic
// replacement of small files, read-only mappings, and the one place where
// errno becomes text.
// Every unit reads and writes files through here (the openat walk below the
// folder a runtime is unpacked or patched in aside, UnpackTree.h), so that
// whatever fails file calls in tests reaches all of them.
//
// Failures come back as Status with a reason of the form
// "<strerror text> while <what was being done> <path>", for example
// "No space left on device while writing /home/p/.../runtime.zip", and with
// the error number beside it (Status::error()).
#pragma once

#include "Status.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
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
// strerror(error) alone, for the few messages of another form.
std::string errorName(int error);
// Status::Failure(errorText(error, doing), error).
Status failure(int error, const std::string& doing);

// open(2) of `path` with `flags` | O_CLOEXEC (and `mode`, when it creates
// the file), retried on EINTR. An empty descriptor with errno set when it
// fails.
UniqueFd openFile(const std::string& path, int flags, mode_t mode = 0);

// Opens the regular file at `path` for reading into `fd`, and its size into
// `size` (when given). Opened without blocking, so that a FIFO in its place
// never waits for a writer: it is turned away like anything else that is not
// a regular file. Failures: "<error> while opening <path>", "<error> while
// reading <path>" (its status cannot be read), "<path> is not a regular file"
// (error number 0).
Status openRegularFile(const std::string& path, UniqueFd& fd, std::uint64_t* size = nullptr);

// A listing of the folder at `path`; empty with errno set when it cannot be
// opened.
UniqueDir openFolder(const std::string& path);

// True when `path` names a regular file (links followed).
bool isRegularFile(const std::string& path);

// Reads `size` bytes from the file's offset (readFully) or from `offset`
// (readFullyAt), retrying on EINTR and after short reads: fewer only when
// the file ends first. The count read, or -1 with errno set.
ssize_t readFully(int fd, void* into, std::size_t size);
ssize_t readFullyAt(int fd, std::uint64_t offset, void* into, std::size_t size);

// Writes all `size` bytes at the file's offset (writeAll) or at `offset`
// (writeAllAt), retrying on EINTR and after short writes. False with errno
// set when the file takes them not all (ENOSPC when the system accepts no
// byte without saying why).
bool writeAll(int fd, const void* data, std::size_t size);
bool writeAllAt(int fd, std::uint64_t offset, const void* data, std::size_t size);

// ftruncate(2) to `size`, retried on EINTR. False with errno set.
bool resize(int fd, std::uint64_t size);

// Flushes the file's data and metadata to the disk so that they survive a
// power cut (platform::FlushToStableStorage: fsync(2) on Linux, F_FULLFSYNC
// on macOS), made again when a signal interrupts it (EINTR). False with errno set when the system
// cannot say that the file's data is stored.
bool syncFile(int fd);
// The same for the file at `path` (opened for it): "<error> while syncing
// <path>".
Status syncFileAt(const std::string& path);

// The folder part of `path`: "a/b" for "a/b/c", "/" for "/c", "" for "c".
std::string folderOf(const std::string& path);

// mkdir(2) of the one folder `path`; true when it is a folder afterwards
// (made now or before).
bool makeFolder(const std::string& path, mode_t mode = 0777);
// mkdir -p: makes every missing folder of `path` with `mode` (less the
// umask). True when `path` is a folder afterwards.
bool makeFolders(const std::string& path, mode_t mode = 0777);

// Flushes a folder's entries to the disk, so that a rename or unlink in it
// survives a power cut. False with errno set when that cannot be done.
bool syncFolder(const std::string& folder);

// rename(2): "<error> while renaming <from> to <to>".
Status renameFile(const std::string& from, const std::string& to);
// The same, then the folder of `to` synced, so that the new name survives a
// power cut: "<error> while syncing the folder of <to>".
Status renameDurably(const std::string& from, const std::string& to);

// Removes the file at `path` (unlink(2); a folder stays). A missing file is
// success: "<error> while removing <path>".
Status removeFile(const std::string& path);
// Removes the file (or empty folder) at `path` and makes the removal
// durable (its folder is synced). A missing file is success.
Status removeDurably(const std::string& path);

// A new file beside `path`, under a name no other file has:
// temporaryPattern(path) (DataFolder.h) with its six characters filled in
// as mkstemp fills them (letters and digits), made with mode 0600 and open
// for reading and writing. The one way the launcher, the class cache and
// the publisher's tool make a temporary file. On failure `fd` is empty,
// `name` is "" and errno says why. Whoever made it removes it (or renames
// it into place).
struct TemporaryFile {
  UniqueFd fd;
  std::string name;
};
TemporaryFile createTemporary(const std::string& path);

// Replaces the file at `path` with `content` (mode `mode` exactly) through a
// temporary file in the same folder (temporaryPattern, DataFolder.h),
// written, synced and renamed into place, then the folder synced: a reader
// sees the old content or the new, never a part. On failure the temporary
// file is removed and `path` keeps what it held.
Status writeFileAtomically(const std::string& path, const std::string& content, mode_t mode = 0644);

// Copies the regular file at `source` to `path` (mode `mode` exactly) the
// way writeFileAtomically writes: into a temporary file beside `path`
// (temporaryPattern), synced, renamed into place, the folder synced. Every
// block copied is handed to `observe` (in order, before it is written), and
// `approve` is asked once the copy is synced, before the rename: a failure
// from it is returned as is. On any failure the temporary file is removed
// and `path` keeps what it held. Blocks while it copies.
Status copyFileAtomically(const std::string& source, const std::string& path, mode_t mode,
                          const std::function<void(const void* data, std::size_t size)>& observe,
                          const std::function<Status()>& approve);

// Reads the regular file at `path` into `content` when it holds at most
// `maxBytes` (openRegularFile's rules and failures). A file that is larger
// is a failure with error number 0, as is one that is not a regular file;
// a missing one fails with ENOENT.
Status readSmallFile(const std::string& path, std::size_t maxBytes, std::string& content);

// A regular file mapped for reading, unmapped when this goes away. Pages
// count toward the process's memory while they are resident; they are the
// file's own (read-only, shared with the page cache), so letting them go
// loses nothing: a later read brings them back from the file.
class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Maps the first `size` bytes of the file open at `fd` (size 0 maps
  // nothing, and data() is null): "<error> while mapping <path>".
  static Status map(int fd, std::uint64_t size, const std::string& path, MappedFile& into);

  const char* data() const { return data_; }
  std::uint64_t size() const { return size_; }
  // Lets every resident page go (platform::DropMappedPages).
  void dropResidentPages() const;

 private:
  char* data_ = nullptr;
  std::uint64_t size_ = 0;
};

}  // namespace posix
