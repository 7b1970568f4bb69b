#include "Posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace posix {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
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
  const int fd = release();
  return fd >= 0 && ::close(fd) == 0;
}

std::string errorText(int error, const std::string& doing) { return std::string(std::strerror(error)) + " while " + doing; }

Status failure(int error, const std::string& doing) { return Status::Failure(errorText(error, doing)); }

bool writeAll(int fd, const void* data, std::size_t size) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, next, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) {
      errno = ENOSPC;
      return false;
    }
    next += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

std::string folderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool makeFolders(const std::string& path, mode_t mode) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    ::mkdir(path.substr(0, slash).c_str(), mode);
  ::mkdir(path.c_str(), mode);
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool syncFile(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool syncFolder(const std::string& folder) {
  UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && syncFile(fd.get());
}

Status removeDurably(const std::string& path) {
  // An empty folder in the file's place (a damaged data folder) goes too.
  if (::unlink(path.c_str()) != 0 && !((errno == EISDIR || errno == EPERM) && ::rmdir(path.c_str()) == 0)) {
    if (errno == ENOENT) return Status::Ok();
    return failure(errno, "removing " + path);
  }
  if (!syncFolder(folderOf(path))) return failure(errno, "syncing the folder of " + path);
  return Status::Ok();
}

namespace {

// A temporary file beside `path` ("<path>.XXXXXX") that is removed again
// unless it was renamed into place.
class TemporaryBeside {
 public:
  explicit TemporaryBeside(const std::string& path) : path_(path) {
    std::string pattern = path + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd_ = UniqueFd(::mkstemp(name.data()));
    if (fd_) name_ = name.data();
  }
  ~TemporaryBeside() {
    fd_.reset();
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
    if (!fd_.close()) return failure(errno, "closing " + name_);
    if (::rename(name_.c_str(), path_.c_str()) != 0) return failure(errno, "renaming " + name_ + " to " + path_);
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
  if (::fchmod(temporary.fd(), mode) != 0) return failure(errno, "setting the mode of " + temporary.name());
  if (!writeAll(temporary.fd(), content.data(), content.size())) return failure(errno, "writing " + temporary.name());
  return temporary.commit();
}

Status copyFileAtomically(const std::string& source, const std::string& path, mode_t mode,
                          const std::function<void(const void* data, std::size_t size)>& observe,
                          const std::function<Status()>& approve) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in) return failure(errno, "opening " + source);
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) return failure(errno, "reading " + source);
  if (!S_ISREG(info.st_mode)) return Status::Failure(source + " is not a regular file");
  ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  TemporaryBeside temporary(path);
  if (!temporary) return failure(errno, "creating a temporary file beside " + path);
  if (::fchmod(temporary.fd(), mode) != 0) return failure(errno, "setting the mode of " + temporary.name());
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failure(errno, "reading " + source);
    if (got == 0) break;
    observe(buffer.data(), static_cast<std::size_t>(got));
    if (!writeAll(temporary.fd(), buffer.data(), static_cast<std::size_t>(got)))
      return failure(errno, "writing " + temporary.name());
  }
  if (!syncFile(temporary.fd())) return failure(errno, "syncing " + temporary.name());
  if (Status approved = approve(); !approved) return approved;
  return temporary.commit();
}

bool sameFileVersion(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool settledFor(const struct stat& info, long long nanoseconds) {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long long age = (static_cast<long long>(now.tv_sec) - info.st_ctim.tv_sec) * 1'000'000'000LL +
                        (now.tv_nsec - info.st_ctim.tv_nsec);
  return age >= nanoseconds;
}

Status readSmallFile(const std::string& path, std::size_t maxBytes, std::string& content) {
  // O_NONBLOCK: a FIFO in its place must not wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return failure(errno, "opening " + path);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return failure(errno, "reading " + path);
  if (!S_ISREG(info.st_mode)) return Status::Failure(path + " is not a regular file");
  if (static_cast<std::uint64_t>(info.st_size) > maxBytes)
    return Status::Failure(path + " is larger than " + std::to_string(maxBytes) + " bytes");
  content.assign(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t got = ::read(fd.get(), &content[done], content.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failure(errno, "reading " + path);
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  content.resize(done);
  return Status::Ok();
}

}  // namespace posix
