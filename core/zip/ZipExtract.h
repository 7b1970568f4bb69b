// Unpacks a zip archive that lies on disk into a folder, showing progress
// once per file and stopping when the user cancels. The Java runtime arrives
// this way, so what counts is that a runtime unpacked here is whole and runs:
// file modes and symbolic links are kept, any damaged or unwritable data
// fails the extraction, and nothing is ever written outside the folder.
//
// Rules, entry by entry in archive order:
//  - a folder entry makes its folder with every missing parent (destDir
//    included) and the archive's permission bits; a folder whose name
//    something else has is passed over (a later file in it fails), one the
//    system fails to make or open for another reason fails ("Can not
//    create folder '...': <why>.");
//  - a file entry needs its folder to exist already; an existing file of
//    the same name is replaced (removed, then made anew), so read-only
//    files of an earlier copy and symbolic links in its place are no
//    obstacle; the new file gets the archive's rwx bits less the umask,
//    never setuid, setgid or sticky;
//  - a symbolic-link entry becomes a link when its target is relative and
//    stays inside destDir; it counts as a file for the progress;
//  - no entry is made below destDir through a symbolic link, and no entry
//    whose name has a ".." component or is absolute is made at all.
// Nothing already under destDir is deleted but what a same-named entry
// replaces.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "Progress.h"
#include "Status.h"

// Unpacks `zipPath` into `destDir` (a folder path without a trailing "/";
// each entry goes to destDir + "/" + its name). For every file or link
// entry, once it exists on disk and before its data is written, calls
// progress.Update(p, title + "... (" + p + "%)") with p = unpackPercent(
// entries of that kind so far, all entries of the archive).
//
// Returns Ok when every entry has been unpacked, and also for a file that
// is not a zip archive at all (nothing is unpacked then). A failure's reason
// is the one line that says what went wrong ("Can not write file '...':
// No space left on device.", "Can not create file '...': Input/output
// error."; the system's reason is left out where it only says that the name
// is taken or its folder missing). When the system fails a read of the
// archive file, that is the reason, whatever failed after it ("Can not read
// zip file '...': Input/output error."), and such a file never counts as no
// zip archive. A Cancel gives Status::Cancelled(). That line, and the note
// that the input is not a zip archive, also go to progress.LogError. What
// was unpacked before a failure or a cancel stays; a cancelled file stays
// with length 0. Runs on the calling thread, which it blocks until the end.
Status extractZipFile(const std::string& zipPath, const std::string& destDir, const std::string& title,
                      ProgressSink& progress);

// The progress percentage after `done` of `total` entries (total > 0):
// done / total in single precision, times 100, truncated; 7 of 10 gives 69.
int unpackPercent(int done, int total);

// One entry of an archive as the extraction meets it.
struct ZipListedEntry {
  enum class Kind { Folder, File, Link };
  std::string name;  // as the archive gives it, "/" between folders
  Kind kind = Kind::File;
  std::string linkTarget;  // a link's target
};

// The entries of the zip archive at `zipPath`, in archive order, read the
// way extractZipFile reads them (their headers, not the files' data), so
// that an archive can be judged by the extraction's rules before it is
// unpacked. An archive without entries gives none. A failure names what
// could not be read: the file ("Can not open file '...'", "Can not read
// zip file '...': ..."), a file that is no zip archive ("'...' is not a zip
// archive."), an entry whose name or link target libarchive cannot give;
// `entries` is then empty.
Status listZipEntries(const std::string& zipPath, std::vector<ZipListedEntry>& entries);

// The extraction's rules for what an entry may be, for those who judge an
// archive before it is unpacked (RuntimeArchive.h).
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
