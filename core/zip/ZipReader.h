// Reading a zip archive on disk entry by entry, the way the runtime's
// unpacking reads it (libarchive, loaded on first use: ArchiveLibrary.h):
// names in UTF-8, kinds, recorded modes, link targets, and each entry's
// data in blocks. The unpacking (ZipExtract.h) and the maker of runtime
// patches read archives through here, so that a patch describes exactly
// the entries that unpacking the archive makes.
//
// A read the system fails (a disk error) is told apart from damaged data:
// its error number is kept (readError) and names the failure instead of
// what libarchive makes of the missing bytes.
#pragma once

#include "Posix.h"
#include "Status.h"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

struct ZipItemHeader {
  enum class Kind { Folder, File, Link };
  std::string name;    // as the archive gives it, "/" between folders
  bool named = false;  // false when libarchive could not give the name
  Kind kind = Kind::File;  // anything that is neither folder nor link counts as a file
  mode_t mode = 0;     // permission bits as recorded
  std::string linkTarget;
  bool linked = false;  // a link target was recorded
};

class ZipReader {
 public:
  ZipReader();
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // Opens the regular file at `zipPath` (posix::openRegularFile's failures)
  // and loads libarchive (a failure names what is missing).
  Status open(const std::string& zipPath);

  // Starts reading the archive's entries from the first one; may be called
  // again to read them once more. False when the file has no usable central
  // directory (see readError, and notAZip).
  bool start();

  // The next entry's header into `header`. 1: read; 0: no more entries; -1:
  // the archive is damaged here or could not be read (failureText says
  // what libarchive found; readError what the system did).
  int next(ZipItemHeader& header);

  // The next block of the current entry's data: 1 with `data`, `size` and
  // its `offset` in the entry; 0 at the entry's end; -1 when it cannot be
  // read (an unknown method, encryption, damage, a failed read).
  int readBlock(const void*& data, std::size_t& size, std::int64_t& offset);

  // libarchive's text for the last failure.
  std::string failureText() const;

  // errno of the first read of the archive file that failed; 0: none.
  int readError() const;
  // The archive file, open for reading (after open()).
  int fd() const { return file_.get(); }
  const std::string& path() const { return path_; }

 private:
  struct State;
  std::string path_;
  posix::UniqueFd file_;
  std::unique_ptr<State> state_;
};
