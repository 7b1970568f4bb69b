/*
 * File operations in layers: openFile, the loop template and syncFile retry interrupted calls, and
 * the functions that return Status turn errno into a message. Because errno carries the reason
 * from one layer to the next, it has to be read before another system call replaces it. Replacing
 * a file goes through TemporaryBeside: a temporary file is made, given its mode, filled, synced,
 * closed and renamed, and then the folder is synced. UniqueFd and MappedFile mark their empty
 * state with -1 and null, so an object that was moved from releases nothing.
 */
#include "Posix.h"

#include "DataFolder.h"
#include "Platform.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace posix {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor and leave the object empty.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool UniqueFd::close() {
  // Ownership is given up before the system call, so the destructor cannot close the same number
  // again after another open has reused it.
  const int fd = release();
  return fd >= 0 && ::close(fd) == 0;
}

std::string errorName(int error) { return std::strerror(error); }

std::string errorText(int error, const std::string& doing) { return errorName(error) + " while " + doing; }

Status failure(int error, const std::string& doing) { return Status::Failure(errorText(error, doing), error); }

UniqueFd openFile(const std::string& path, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    // A failed open yields a UniqueFd holding -1, which tests false, and errno is still the one
    // open set.
    if (fd >= 0 || errno != EINTR) return UniqueFd(fd);
  }
}

Status openRegularFile(const std::string& path, UniqueFd& fd, std::uint64_t* size) {
  UniqueFd opened = openFile(path, O_RDONLY | O_NONBLOCK);
  if (!opened) return failure(errno, "opening " + path);
  // The check looks at the open descriptor, not at the path again, so the file examined is the
  // file that will be read even if the name is replaced meanwhile.
  struct stat info {};
  if (::fstat(opened.get(), &info) != 0) return failure(errno, "reading " + path);
  if (!S_ISREG(info.st_mode)) return Status::Failure(path + " is not a regular file");
  if (size) *size = static_cast<std::uint64_t>(info.st_size);
  // The caller's descriptor is replaced only here, after every check; on an earlier return
  // `opened` closes itself and `fd` keeps what it held.
  fd = std::move(opened);
  return Status::Ok();
}

UniqueDir openFolder(const std::string& path) { return UniqueDir(::opendir(path.c_str())); }

bool isRegularFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

namespace {

// Calls `transfer(done)` (one read or write of what is left after `done`
// bytes) until `size` bytes are done, retrying on EINTR. Stops at a count
// of 0; the bytes done, or -1 with errno set.
template <typename Transfer>
ssize_t loop(std::size_t size, Transfer transfer) {
  std::size_t done = 0;
  while (done < size) {
    // `done` tells the callback where to resume: with 10 bytes wanted and 4 moved first, the
    // second call gets done = 4 and asks for the remaining 6. An interrupted call moved nothing,
    // so it is repeated with the same `done`.
    const ssize_t moved = transfer(done);
    if (moved < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (moved == 0) break;
    done += static_cast<std::size_t>(moved);
  }
  return static_cast<ssize_t>(done);
}

// A write loop's end: all bytes, or errno set (ENOSPC for a write that took
// nothing without saying why).
bool wroteAll(ssize_t done, std::size_t size) {
  if (done == static_cast<ssize_t>(size)) return true;
  // A count of 0 or more that is short means the loop stopped at a write that returned 0, which
  // sets no errno. With -1 the errno of the failed write is kept.
  if (done >= 0) errno = ENOSPC;
  return false;
}

}  // namespace

ssize_t readFully(int fd, void* into, std::size_t size) {
  char* bytes = static_cast<char*>(into);
  return loop(size, [&](std::size_t done) { return ::read(fd, bytes + done, size - done); });
}

ssize_t readFullyAt(int fd, std::uint64_t offset, void* into, std::size_t size) {
  char* bytes = static_cast<char*>(into);
  // pread leaves the descriptor's own file offset alone, so each round has to add `done` to the
  // starting offset itself.
  return loop(size,
              [&](std::size_t done) { return ::pread(fd, bytes + done, size - done, static_cast<off_t>(offset + done)); });
}

bool writeAll(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  return wroteAll(loop(size, [&](std::size_t done) { return ::write(fd, bytes + done, size - done); }), size);
}

bool writeAllAt(int fd, std::uint64_t offset, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  return wroteAll(loop(size,
                       [&](std::size_t done) {
                         return ::pwrite(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
                       }),
                  size);
}

bool resize(int fd, std::uint64_t size) {
  for (;;) {
    if (::ftruncate(fd, static_cast<off_t>(size)) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool syncFile(int fd) {
  // A flush that a signal interrupts is made again.
  while (platform::FlushToStableStorage(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

Status syncFileAt(const std::string& path) {
  UniqueFd fd = openFile(path, O_RDONLY);
  if (!fd || !syncFile(fd.get())) return failure(errno, "syncing " + path);
  return Status::Ok();
}

std::string folderOf(const std::string& path) {
  // Only the last slash counts, so a trailing one is cut off alone: "a/b/" gives "a/b".
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool makeFolder(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return true;
  // mkdir also fails when the name already exists, so the outcome is judged by what is there now:
  // a folder, or a link to one, passes and a regular file does not.
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool makeFolders(const std::string& path, mode_t mode) {
  // The search starts at 1 to skip a leading slash, which would give an empty name. For "/a/b/c"
  // the loop makes "/a" and "/a/b", and makeFolder makes the last. Results are ignored here
  // because existing parents fail too; a parent that is really missing makes the final call fail.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    ::mkdir(path.substr(0, slash).c_str(), mode);
  return makeFolder(path, mode);
}

bool syncFolder(const std::string& folder) {
  // folderOf returns "" for a bare file name, which means the current folder, and open would
  // reject an empty path.
  UniqueFd fd = openFile(folder.empty() ? "." : folder, O_RDONLY | O_DIRECTORY);
  return fd && syncFile(fd.get());
}

Status renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return failure(errno, "renaming " + from + " to " + to);
  return Status::Ok();
}

Status renameDurably(const std::string& from, const std::string& to) {
  if (Status renamed = renameFile(from, to); !renamed) return renamed;
  // The rename has already happened at this point, so a failure from here means the new name is in
  // place but may not survive a power cut.
  if (!syncFolder(folderOf(to))) return failure(errno, "syncing the folder of " + to);
  return Status::Ok();
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failure(errno, "removing " + path);
  return Status::Ok();
}

Status removeDurably(const std::string& path) {
  // An empty folder in the file's place (a damaged data folder) goes too.
  if (::unlink(path.c_str()) != 0 && !((errno == EISDIR || errno == EPERM) && ::rmdir(path.c_str()) == 0)) {
    // errno is from unlink, or from rmdir if that was tried, so a folder that still has entries is
    // reported with rmdir's reason. A name that was already missing returns without syncing the
    // folder.
    if (errno == ENOENT) return Status::Ok();
    return failure(errno, "removing " + path);
  }
  if (!syncFolder(folderOf(path))) return failure(errno, "syncing the folder of " + path);
  return Status::Ok();
}

TemporaryFile createTemporary(const std::string& path) {
  const std::string pattern = temporaryPattern(path);
  // mkostemp writes the chosen characters into its argument, so it needs a writable copy that ends
  // in a null byte.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  TemporaryFile made;
  made.fd = UniqueFd(::mkostemp(name.data(), O_CLOEXEC));
  if (made.fd) made.name = name.data();
  return made;
}

namespace {

// A temporary file beside `path` (temporaryPattern, DataFolder.h) that is removed again
// unless it was renamed into place.
class TemporaryBeside {
 public:
  explicit TemporaryBeside(const std::string& path) : path_(path) {
    TemporaryFile made = createTemporary(path);
    fd_ = std::move(made.fd);
    name_ = std::move(made.name);
  }
  ~TemporaryBeside() {
    fd_.reset();
    // A non-empty name_ means the temporary file still has to be removed. commit clears it after
    // the rename, and it is empty from the start if creation failed.
    if (!name_.empty()) ::unlink(name_.c_str());
  }
  TemporaryBeside(const TemporaryBeside&) = delete;
  TemporaryBeside& operator=(const TemporaryBeside&) = delete;

  // Whether the temporary file was made; errno tells why not.
  explicit operator bool() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }

  // Durable before it becomes visible (the file may claim more than itself:
  // a hash file claims the whole runtime, a manifest its files): synced,
  // closed, renamed over `path`, the folder synced.
  Status commit() {
    if (!syncFile(fd_.get())) return failure(errno, "syncing " + name_);
    // Closing can report a write error that came late, so it is checked before the rename. It also
    // empties fd_, leaving the destructor nothing to close.
    if (!fd_.close()) return failure(errno, "closing " + name_);
    if (Status renamed = renameFile(name_, path_); !renamed) return renamed;
    name_.clear();
    if (!syncFolder(folderOf(path_))) return failure(errno, "syncing the folder of " + path_);
    return Status::Ok();
  }

 private:
  std::string path_;
  std::string name_;
  UniqueFd fd_;
};

}  // namespace

Status writeFileAtomically(const std::string& path, const std::string& content, mode_t mode) {
  TemporaryBeside temporary(path);
  if (!temporary) return failure(errno, "creating a temporary file beside " + path);
  // mkostemp creates the file with mode 0600. fchmod is not reduced by the umask, so the file gets
  // exactly `mode`, and it has it before the file appears under its final name.
  if (::fchmod(temporary.fd(), mode) != 0) return failure(errno, "setting the mode of " + temporary.name());
  // The returned Status is built before `temporary` is destroyed, so the cleanup's own system
  // calls cannot change the reason reported.
  if (!writeAll(temporary.fd(), content.data(), content.size())) return failure(errno, "writing " + temporary.name());
  return temporary.commit();
}

Status copyFileAtomically(const std::string& source, const std::string& path, mode_t mode,
                          const std::function<void(const void* data, std::size_t size)>& observe,
                          const std::function<Status()>& approve) {
  UniqueFd in;
  // The source is opened first, so a missing or unsuitable one fails before a temporary file is
  // made.
  if (Status opened = openRegularFile(source, in); !opened) return opened;
  platform::AdviseSequentialRead(in.get());

  TemporaryBeside temporary(path);
  if (!temporary) return failure(errno, "creating a temporary file beside " + path);
  if (::fchmod(temporary.fd(), mode) != 0) return failure(errno, "setting the mode of " + temporary.name());
  // Blocks are 1 << 20 = 1,048,576 bytes. A file of 2,500,000 bytes passes as two full blocks and
  // one of 402,848, and the next read returns 0 and ends the loop.
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t got = readFully(in.get(), buffer.data(), buffer.size());
    if (got < 0) return failure(errno, "reading " + source);
    if (got == 0) break;
    // `observe` sees the very buffer that is written next, so what it computes covers the copied
    // bytes and not a second reading of the source.
    observe(buffer.data(), static_cast<std::size_t>(got));
    if (!writeAll(temporary.fd(), buffer.data(), static_cast<std::size_t>(got)))
      return failure(errno, "writing " + temporary.name());
  }
  if (!syncFile(temporary.fd())) return failure(errno, "syncing " + temporary.name());
  // A refusal leaves through the destructor, which removes the copy; `path` has not been touched
  // yet.
  if (Status approved = approve(); !approved) return approved;
  return temporary.commit();
}

Status readSmallFile(const std::string& path, std::size_t maxBytes, std::string& content) {
  UniqueFd fd;
  std::uint64_t size = 0;
  if (Status opened = openRegularFile(path, fd, &size); !opened) return opened;
  // The limit is checked before memory is set aside, so an oversized file costs no allocation.
  if (size > maxBytes) return Status::Failure(path + " is larger than " + std::to_string(maxBytes) + " bytes");
  content.assign(static_cast<std::size_t>(size), '\0');
  const ssize_t got = readFully(fd.get(), content.data(), content.size());
  if (got < 0) return failure(errno, "reading " + path);
  // If the file shrank after its size was taken, the unread zero bytes at the end are cut off. If
  // it grew, only the first `size` bytes are returned.
  content.resize(static_cast<std::size_t>(got));
  return Status::Ok();
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(data_, static_cast<std::size_t>(size_));
}

MappedFile::MappedFile(MappedFile&& other) noexcept : data_(other.data_), size_(other.size_) {
  // Clearing the source leaves one owner, so the range is unmapped once.
  other.data_ = nullptr;
  other.size_ = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (data_) ::munmap(data_, static_cast<std::size_t>(size_));
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

Status MappedFile::map(int fd, std::uint64_t size, const std::string& path, MappedFile& into) {
  // Any earlier mapping in `into` is released first, so after a failure it is empty and old data()
  // pointers are no longer valid.
  into = MappedFile();
  // mmap rejects a length of 0, so an empty file succeeds here with no mapping.
  if (size == 0) return Status::Ok();
  // Where size_t is narrower than 64 bits, the cast below would cut the size short and map too
  // little.
  if (size > SIZE_MAX) return failure(EFBIG, "mapping " + path);
  // The mapping stays valid after `fd` is closed, so the caller need not keep the descriptor open.
  void* address = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (address == MAP_FAILED) return failure(errno, "mapping " + path);
  into.data_ = static_cast<char*>(address);
  into.size_ = size;
  return Status::Ok();
}

void MappedFile::dropResidentPages() const {
  // The address range stays mapped, so pointers from data() remain usable.
  if (data_) platform::DropMappedPages(data_, static_cast<std::size_t>(size_));
}

}  // namespace posix
