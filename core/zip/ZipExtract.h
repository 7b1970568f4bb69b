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
//
// The archive is read through ZipReader.h and the entries are made through
// UnpackTree.h, which hold these rules for everyone who reads a runtime
// archive or makes its entries: the check of an archive before it is
// published (RuntimeArchive.h) and a runtime patch (RuntimePatchApply.h).
#pragma once

#include <string>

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
