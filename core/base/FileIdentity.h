// What tells one version of a file from any other, and the one rule for
// when a judgement made from a file's bytes (its digests, a class cache made
// from it, the copy a publish made of it) may stand for that version. The
// launcher's digest notes and records, the class cache's records and the
// publisher's tool all use this one type, rule and text form.
//
// The identity: device, inode, size, and the modification and status-change
// times to the nanosecond. Any write, truncation, replacement, rename over
// the file or change of its mode moves its status-change time, which no
// program can set back.
//
// A judgement is kept only when the file's identity was the same before and
// after its bytes were read, and its last change lies at least the settle
// time (0.1 s) before the end of that read: file times come from a clock
// coarser than that, so a change in the same tick as the read could leave
// the identity as it was. It holds for as long as the identity stays.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  bool operator==(const FileIdentity& other) const;
  bool operator!=(const FileIdentity& other) const { return !(*this == other); }

  // The one text form: "<device>S<inode>S<size>S<s>.<ns>S<s>.<ns>"
  // (modification, then status change; nanoseconds without leading zeros)
  // with `separator` as S. Records that keep it as one word of a line of
  // words separate with ':' (the class cache's), records whose line is the
  // identity's fields with ' ' (the digest record).
  std::string text(char separator) const;
};

// The identity of a regular file from its status, of the file open at `fd`,
// or of the file at `path` (links followed); nullopt for anything but a
// regular file, or when its status cannot be read.
std::optional<FileIdentity> identityFrom(const struct stat& info);
std::optional<FileIdentity> identityOf(int fd);
std::optional<FileIdentity> identityAt(const std::string& path);

// Whether the version's last change lies at least the settle time before
// now (and not after it, as after the clock was set back).
bool hasSettled(const FileIdentity& identity);

// The rule above: true when a judgement made from the bytes read between
// `before` and `after` may be kept.
bool keepable(const FileIdentity& before, const FileIdentity& after);
