// Reading a zip archive on disk entry by entry, the way the runtime's
// unpacking reads it (libarchive, loaded on first use: ArchiveLibrary.h):
// names in UTF-8, kinds, recorded modes, link targets, and each entry's
// data in blocks. The one reader of runtime archives: the unpacking
// (ZipExtract.h), the check of an archive before it is published
// (RuntimeArchive.h, through listZipEntries) and the maker of runtime
// patches read archives through here, so that each judges and describes
// exactly the entries that unpacking the archive makes.
//
// A read the system fails (a disk error) is told apart from damaged data:
// its error number is kept (readError) and names the failure instead of
// what libarchive makes of the missing bytes. Failures are worded as the
// unpacking reports them ("Can not open file '...': ...", "Can not read zip
// file '...': ..."), whoever reads.
#pragma once

#include "Posix.h"
#include "Status.h"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

  // Opens the regular file at `zipPath` and loads libarchive. A failure:
  // "Can not open file '...': <why>." (no reason for something that is not
  // a regular file), or "Can not read zip file '...': <what is missing>."
  // when libarchive cannot be loaded; fd() tells the two apart.
  Status open(const std::string& zipPath);

  // Starts reading the archive's entries from the first one; may be called
  // again to read them once more. False when the file has no usable central
  // directory (nothingToRead says what that means).
  bool start();

  // For a file whose reading start() could not begin: true when there is
  // nothing to read, either an archive without entries (`why` left empty)
  // or a file that is no zip archive at all (`why`: "'...' is not a zip
  // archive."); false with `why` when the file could not be read or is a
  // damaged archive (a file that starts as one: "Can not read zip file
  // '...': no central directory."). A file whose read failed never counts
  // as no zip archive.
  bool nothingToRead(std::string& why) const;

  // "Can not read zip file '<path>': <why>.", <why> being the system's
  // reason when a read of the archive file failed (readError), else
  // `reason`, else "damaged".
  std::string cannotReadArchive(const char* reason = nullptr) const;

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

// The entries of the zip archive at `zipPath`, in archive order, read by
// their headers as the unpacking reads them (not the files' data), so that
// an archive can be judged by the unpacking's rules before it is unpacked
// (UnpackTree.h: zipEntryParts, linkTargetStaysInside). An archive without
// entries gives none. A failure names what could not be read: the file
// (ZipReader::open's failures, "Can not read zip file '...': ..."), a file
// that is no zip archive ("'...' is not a zip archive."), an entry whose
// name or link target libarchive cannot give ("Can not read zip entry
// '...'.", an entry without a name counted as "#<its place>"); `entries`
// is then empty.
Status listZipEntries(const std::string& zipPath, std::vector<ZipItemHeader>& entries);
