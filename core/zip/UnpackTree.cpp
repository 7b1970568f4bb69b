#include "UnpackTree.h"

#include "Platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using posix::UniqueFd;

std::string joinParts(const std::vector<std::string>& parts, std::size_t count) {
  std::string path;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) path += '/';
    path += parts[i];
  }
  return path;
}

mode_t folderMode(mode_t recorded) {
  const mode_t mode = recorded & 0777;
  return mode != 0 ? mode : 0777;
}

// Errors that only say that something else has a name, or that a folder is
// missing: what the archive's entries meet on disk, not a failing system.
bool isShapeError(int error) { return error == ENOENT || error == EEXIST || error == ENOTDIR || error == EISDIR; }

// Removes the file or link named `leaf` in `folder`, so that a new one can
// be made: 0, or the error that left it there (ENOENT: nothing was there).
int removeLeaf(int folder, const char* leaf) {
  if (::unlinkat(folder, leaf, 0) == 0 || errno == ENOENT) return 0;
  return errno;
}

Status outside(const std::string& name, const std::string& destDir) {
  return Status::Failure("Can not unpack zip entry '" + name + "' outside '" + destDir + "'.");
}

Status throughLink(const std::string& name, const std::string& link) {
  return Status::Failure("Can not unpack zip entry '" + name + "' through the symbolic link '" + link + "'.");
}

}  // namespace

bool zipEntryParts(const std::string& name, std::vector<std::string>& parts) {
  parts.clear();
  if (name.empty()) return true;
  if (name.front() == '/' || name.find('\0') != std::string::npos) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return true;
}

bool linkTargetStaysInside(std::size_t depth, const std::string& target) {
  if (target.empty() || target.front() == '/' || target.find('\0') != std::string::npos) return false;
  bool afterName = false;
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t end = target.find('/', start);
    if (end == std::string::npos) end = target.size();
    const std::string part = target.substr(start, end - start);
    if (part == "..") {
      if (afterName || depth == 0) return false;
      --depth;
    } else if (!part.empty() && part != ".") {
      afterName = true;
    }
    start = end + 1;
  }
  return true;
}

UnpackTree::UnpackTree(std::string destDir) : destDir_(std::move(destDir)) {}

Status UnpackTree::checkName(const std::string& name) const {
  std::vector<std::string> parts;
  return zipEntryParts(name, parts) ? Status::Ok() : outside(name, destDir_);
}

mode_t UnpackTree::fileMode(mode_t recordedMode) {
  const mode_t mode = recordedMode & 0777;
  return mode != 0 ? mode : 0666;
}

bool UnpackTree::openDestination(bool create, mode_t mode) {
  if (destination_) return true;
  if (create) posix::makeFolders(destDir_, mode);
  destination_ = posix::openFile(destDir_, O_RDONLY | O_DIRECTORY);
  return static_cast<bool>(destination_);
}

// Opens destDir/<the first `count` parts of name> one folder at a time,
// never following a symbolic link below destDir, making missing folders
// when `create` is set. On ThroughLink, `where` names the link in the way.
// On NotMade the system failed to make or open a folder for another reason
// than its name (isShapeError), and on Missing something else has a name or
// a folder is missing: `where` names the folder, `error` says why.
UnpackTree::Walk UnpackTree::openFolder(const std::string& name, std::size_t count, bool create, mode_t mode,
                                        UniqueFd& folder, std::string& where, int& error) {
  std::vector<std::string> parts;
  zipEntryParts(name, parts);
  folder = UniqueFd(::fcntl(destination_.get(), F_DUPFD_CLOEXEC, 0));
  if (!folder) {
    error = errno;
    where = destDir_;
    return Walk::NotMade;
  }
  for (std::size_t i = 0; i < count && i < parts.size(); ++i) {
    const char* part = parts[i].c_str();
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd next(::openat(folder.get(), part, flags));
    if (!next && errno == ENOENT && create) {
      // Something else of that name (EEXIST) is for the entries in it to
      // meet; a folder the system does not make (a full or failing disk)
      // would leave the runtime without it.
      if (::mkdirat(folder.get(), part, mode) != 0 && errno != EEXIST) {
        error = errno;
        where = target(joinParts(parts, i + 1));
        return Walk::NotMade;
      }
      next = UniqueFd(::openat(folder.get(), part, flags));
    }
    if (!next) {
      error = errno;
      where = target(joinParts(parts, i + 1));
      struct stat info {};
      if (::fstatat(folder.get(), part, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
        return Walk::ThroughLink;
      return isShapeError(error) ? Walk::Missing : Walk::NotMade;
    }
    folder = std::move(next);
  }
  return Walk::Done;
}

// The folder that a file or link entry goes into: it must exist already.
Status UnpackTree::openParent(const std::string& name, UniqueFd& folder, std::string& leaf) {
  std::vector<std::string> parts;
  if (!zipEntryParts(name, parts)) return outside(name, destDir_);
  if (parts.empty()) return cannotCreate(name);
  if (!openDestination(false, 0)) return cannotCreate(name, errno);
  std::string link;
  int error = 0;
  switch (openFolder(name, parts.size() - 1, false, 0, folder, link, error)) {
    case Walk::Done:
      leaf = parts.back();
      return Status::Ok();
    case Walk::ThroughLink:
      return throughLink(name, link);
    case Walk::Missing:
    case Walk::NotMade:
      break;
  }
  return cannotCreate(name, error);
}

Status UnpackTree::cannotCreate(const std::string& name, int error) const {
  const std::string why = error != 0 && !isShapeError(error) ? ": " + posix::errorName(error) : "";
  return Status::Failure("Can not create file '" + target(name) + "'" + why + ".", error);
}

Status UnpackTree::makeFolder(const std::string& name, mode_t recordedMode) {
  std::vector<std::string> parts;
  if (!zipEntryParts(name, parts)) return outside(name, destDir_);
  const mode_t mode = folderMode(recordedMode);
  // A destination that cannot be made is no failure here: a file in it fails.
  if (!openDestination(true, mode)) return Status::Ok();
  UniqueFd folder;
  std::string where;
  int error = 0;
  switch (openFolder(name, parts.size(), true, mode, folder, where, error)) {
    case Walk::ThroughLink:
      return throughLink(name, where);
    case Walk::NotMade:
      return Status::Failure("Can not create folder '" + where + "': " + posix::errorName(error) + ".", error);
    case Walk::Done:
    case Walk::Missing:
      break;
  }
  return Status::Ok();
}

Status UnpackTree::makeLink(const std::string& name, const std::string& linkTarget) {
  std::vector<std::string> parts;
  if (!zipEntryParts(name, parts)) return outside(name, destDir_);
  if (parts.empty()) return cannotCreate(name);
  if (!linkTargetStaysInside(parts.size() - 1, linkTarget))
    return Status::Failure("Can not unpack zip entry '" + name + "': its link target '" + linkTarget +
                           "' lies outside '" + destDir_ + "'.");
  UniqueFd folder;
  std::string leaf;
  if (Status opened = openParent(name, folder, leaf); !opened) return opened;
  const int notRemoved = removeLeaf(folder.get(), leaf.c_str());
  if (::symlinkat(linkTarget.c_str(), folder.get(), leaf.c_str()) != 0)
    return cannotCreate(name, errno == EEXIST && notRemoved ? notRemoved : errno);
  return Status::Ok();
}

Status UnpackTree::createFile(const std::string& name, mode_t recordedMode, UniqueFd& out) {
  UniqueFd folder;
  std::string leaf;
  if (Status opened = openParent(name, folder, leaf); !opened) return opened;
  // A file of that name is replaced rather than opened: a read-only file of
  // an earlier copy can go, a link is never followed, and a program still
  // running from the old file keeps its copy.
  const int notRemoved = removeLeaf(folder.get(), leaf.c_str());
  out = UniqueFd(::openat(folder.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          fileMode(recordedMode)));
  if (!out) return cannotCreate(name, errno == EEXIST && notRemoved ? notRemoved : errno);
  return Status::Ok();
}

Status UnpackTree::openExisting(const std::string& name, UniqueFd& in) {
  UniqueFd folder;
  std::string leaf;
  if (Status opened = openParent(name, folder, leaf); !opened) return opened;
  // Without blocking, so that a FIFO in its place never waits for a writer.
  in = UniqueFd(::openat(folder.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return posix::failure(errno, "opening " + target(name));
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) return posix::failure(errno, "reading " + target(name));
  if (!S_ISREG(info.st_mode)) return Status::Failure(target(name) + " is not a regular file");
  return Status::Ok();
}

Status UnpackTree::readLink(const std::string& name, std::string& linkTarget) {
  UniqueFd folder;
  std::string leaf;
  if (Status opened = openParent(name, folder, leaf); !opened) return opened;
  std::vector<char> text(PATH_MAX + 1);
  const ssize_t length = ::readlinkat(folder.get(), leaf.c_str(), text.data(), text.size());
  if (length < 0) return posix::failure(errno, "reading the link " + target(name));
  linkTarget.assign(text.data(), static_cast<std::size_t>(length));
  return Status::Ok();
}

mode_t UnpackTree::createdMode(mode_t recordedMode) {
  static const mode_t mask = platform::ProcessCreationMask();
  return fileMode(recordedMode) & ~mask;
}

Status UnpackTree::giveMode(const std::string& name, int fd, mode_t recordedMode) {
  const mode_t wanted = createdMode(recordedMode);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return posix::failure(errno, "reading " + target(name));
  if ((info.st_mode & 07777) == wanted) return Status::Ok();
  if (::fchmod(fd, wanted) != 0) return posix::failure(errno, "setting the mode of " + target(name));
  return Status::Ok();
}

Status UnpackTree::replaceWith(const std::string& name, const std::string& staged) {
  UniqueFd folder;
  std::string leaf;
  if (Status opened = openParent(name, folder, leaf); !opened) return opened;
  if (::renameat(AT_FDCWD, staged.c_str(), folder.get(), leaf.c_str()) != 0) return cannotCreate(name, errno);
  return Status::Ok();
}
