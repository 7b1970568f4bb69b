// A note that a file was read and found to have a CRC-32, with what tells
// that version of the file from any other: device, inode, size, the
// modification and the change times. A later step that needs the same
// check on the same file takes the note instead of reading it again, when
// the file is still the one that was read; any write, rename over it,
// truncation or change of mode changes its change time, and then the file
// is read again.
#pragma once

#include "Status.h"

#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>

struct VerifiedFile {
  std::string path;
  std::string crc32;  // the CRC-32 text it was found to have
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
};

// verifyFileCRC(path, expected), noting the result: on Ok, `note` holds the
// file's identity as it was both before and after the read (a file that
// changed while it was read leaves no note); on a failure `note` is emptied.
Status verifyFileCRCNoting(const std::string& path, const std::string& expected, std::optional<VerifiedFile>& note);

// True when `note` says that the file at `path` has the CRC-32 text
// `expected` and the file there now is still the one that was read. Reads
// the file's metadata only.
bool stillVerified(const std::optional<VerifiedFile>& note, const std::string& path, const std::string& expected);
