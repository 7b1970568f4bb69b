#include "Posix.h"

#include "DataFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

bool syncFolder(const std::string& folder) {
  UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && ::fsync(fd.get()) == 0;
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

Status writeFileAtomically(const std::string& path, const std::string& content, mode_t mode) {
  const std::string pattern = temporaryPattern(path);
  std::vector<char> temporary(pattern.begin(), pattern.end());
  temporary.push_back('\0');
  UniqueFd fd(::mkstemp(temporary.data()));
  if (!fd) return failure(errno, "creating a temporary file beside " + path);
  const std::string name = temporary.data();
  auto fail = [&name](int error, const std::string& doing) {
    ::unlink(name.c_str());
    return failure(error, doing);
  };
  if (::fchmod(fd.get(), mode) != 0) return fail(errno, "setting the mode of " + name);
  if (!writeAll(fd.get(), content.data(), content.size())) return fail(errno, "writing " + name);
  // Durable before it becomes visible: the file may claim more than itself
  // (a hash file claims the whole runtime).
  if (::fsync(fd.get()) != 0) return fail(errno, "syncing " + name);
  if (!fd.close()) return fail(errno, "closing " + name);
  if (::rename(name.c_str(), path.c_str()) != 0) return fail(errno, "renaming " + name + " to " + path);
  if (!syncFolder(folderOf(path))) return failure(errno, "syncing the folder of " + path);
  return Status::Ok();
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
