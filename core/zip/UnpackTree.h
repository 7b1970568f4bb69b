// The folder that a runtime archive's entries are made in, entry by entry,
// by its unpacking (ZipExtract.h) and by a runtime patch (RuntimePatch.h):
// the one place that turns an entry's name into a place below the folder.
// Every name is checked before anything is made (no absolute name, no ".."
// component, no NUL), every folder below the destination is opened one level
// at a time without following a symbolic link (openat with O_NOFOLLOW), and a
// link's target must stay inside. So nothing is ever made outside the
// folder, whatever the entries' names.
//
// The rules are the unpacking's (ZipExtract.h): a folder entry makes every
// missing folder with the recorded mode, and something else in its way is
// no failure (a file in it fails later); a file or link entry needs its
// folder to exist already and replaces a file or link of the same name,
// never writing through it; a new file gets the recorded rwx bits (0666
// when none are recorded) less the umask, never setuid, setgid or sticky.
//
// Failures are one line that says what went wrong, as the unpacking reports
// it: "Can not create file '...': Input/output error.", "Can not unpack zip
// entry '...' through the symbolic link '...'.", "Can not create folder
// '...': No space left on device."; the system's reason is left out where
// it only says that the name is taken or its folder missing. The error
// number stays beside it (Status::error()).
#pragma once

#include "Posix.h"
#include "Status.h"

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

// The rules for an entry's name and a link's target, for UnpackTree and for
// those who judge an archive before it is unpacked (RuntimeArchive.h).
//
// The parts of an entry name below the destination folder, "" and "."
// left out. False for a name that could reach outside the folder: an
// absolute one, one with a ".." component, one holding a NUL.
bool zipEntryParts(const std::string& name, std::vector<std::string>& parts);

// Whether a link made `depth` folders below a folder and pointing to
// `target` leads to a place inside that folder. Only leading ".." steps
// are taken: a ".." after a name climbs out of whatever that name is, which
// may itself be a link, and only the file system could tell where that ends.
bool linkTargetStaysInside(std::size_t depth, const std::string& target);

class UnpackTree {
 public:
  // `destDir`: the folder, without a trailing "/"; each entry goes to
  // destDir + "/" + its name. Nothing is made until an entry asks for it.
  explicit UnpackTree(std::string destDir);

  // Ok when `name` names a place inside destDir; else the failure every
  // other call would give it ("Can not unpack zip entry '...' outside '...'.").
  Status checkName(const std::string& name) const;

  // A folder entry: makes destDir and every missing folder of `name` with
  // the recorded mode (0777 when none) less the umask. Folders that exist
  // keep their mode.
  Status makeFolder(const std::string& name, mode_t recordedMode);

  // A link entry: a symbolic link `name` to `target` (relative, and
  // leading inside destDir) in place of the file or link there.
  Status makeLink(const std::string& name, const std::string& target);

  // A file entry: a new empty file `name` in place of the file or link
  // there, open for writing in `out`. Nothing is made when it fails.
  Status createFile(const std::string& name, mode_t recordedMode, posix::UniqueFd& out);

  // What a runtime patch needs of the files already there. The regular
  // file `name` open for reading (a link or anything else in its place is
  // a failure); the target of the link `name`.
  Status openExisting(const std::string& name, posix::UniqueFd& in);
  Status readLink(const std::string& name, std::string& target);
  // Gives the file `name`, open at `fd`, the mode unpacking gives a new file
  // of `recordedMode` (fileMode less the process's umask) when it has another.
  Status giveMode(const std::string& name, int fd, mode_t recordedMode);

  // Renames the file at `staged` (on the same file system) into the place of
  // `name`, replacing the file or link there in one step: a reader sees the
  // old file or the new one, and a program that has the old one open keeps
  // it. The new file is what `staged` was made as (its mode included).
  Status replaceWith(const std::string& name, const std::string& staged);

  // destDir + "/" + name.
  std::string target(const std::string& name) const { return destDir_ + "/" + name; }

  // The rwx bits that a file of `recordedMode` gets (before the umask).
  static mode_t fileMode(mode_t recordedMode);
  // The mode a file of `recordedMode` is made with: fileMode less the
  // process's umask.
  static mode_t createdMode(mode_t recordedMode);

 private:
  enum class Walk { Done, Missing, ThroughLink, NotMade };
  bool openDestination(bool create, mode_t mode);
  Walk openFolder(const std::string& name, std::size_t count, bool create, mode_t mode, posix::UniqueFd& folder,
                  std::string& where, int& error);
  Status openParent(const std::string& name, posix::UniqueFd& folder, std::string& leaf);
  // "Can not create file '...'" with the system's reason when it says more
  // than that the name is taken or its folder missing.
  Status cannotCreate(const std::string& name, int error = 0) const;

  std::string destDir_;
  posix::UniqueFd destination_;  // destDir, once it exists
};
