// Applying a runtime patch (RuntimePatch.h) in place: the runtime unpacked
// below a folder becomes, entry by entry, what unpacking the patch's "to"
// archive over it gives (ZipExtract.h): the same bytes, modes and links,
// and files that archive no longer names left where they are.
//
// Every file is checked: one already there counts only when it has the
// entry's SHA-256, and a made one only when what was written has it. A
// file is never written in place: it is made in a staging file and renamed
// over the installed one once checked, so the installed file stays whole
// (the old version or the new) whenever the work stops, and a program
// running from the old one keeps it. So applying a patch again after a stop
// finds the files already made and makes only the rest.
//
// What cannot be made here (an installed file that a player changed or the
// disk damaged, data of the patch that does not decode to its SHA-256) is
// fetched from the "to" archive by range, as client patches fetch entries:
// the entry's compressed bytes, inflated and checked the same way.
#pragma once

#include "JarPatch.h"
#include "Progress.h"
#include "RuntimePatch.h"
#include "Status.h"

#include <cstdint>
#include <string>

struct RuntimePatchReport {
  std::size_t kept = 0;     // files already right (their mode set when it was not)
  std::size_t made = 0;     // files made from the patch
  std::size_t fetched = 0;  // files fetched by range
  std::uint64_t fetchedBytes = 0;  // their compressed bytes
};

// Fetching more than this share of the "to" archive by range is given up:
// the whole archive is cheaper then (one request, no range framing).
constexpr double kMaxRuntimeRepairShare = 0.9;

// Applies `patch`, read from the file open at `patchFd` (named `patchPath`),
// to the runtime below `unpackFolder`, in the patch's order:
//  - a folder and a link as unpacking makes them (a link that already has
//    its target is left as it is);
//  - a file: kept when the installed one has the entry's SHA-256 (and given
//    the mode unpacking gives, when it has another); else made from the
//    installed file and the patch's delta, or from the patch alone, in a
//    temporary file beside `staging` (posix::createTemporary: a path on the
//    file system of unpackFolder; removed unless renamed, and left behind
//    only when the process is killed), checked, and renamed into place;
//  - then every file that could not be made that way is fetched from the
//    "to" archive through `archive` (sorted, merged requests; progress as
//    `archive` shows it), inflated into such a file, checked, renamed.
// Progress: "Unpacking Java runtime... (N%)" over the patch's entries; a
// Cancel there stops at once (Status::Cancelled()).
// Ok only when every entry is in place and every file checked. A failure
// says why (a file that cannot be written, one that cannot be fetched, more
// to fetch than kMaxRuntimeRepairShare of the archive, an entry that
// unpacking would refuse); what was made before it stays, and applying the
// patch again goes on from there. `report` (when given) says what was done.
Status applyRuntimePatch(const RuntimePatch& patch, int patchFd, const std::string& patchPath,
                         const std::string& unpackFolder, const std::string& staging, RangeSource& archive,
                         ProgressSink& progress, RuntimePatchReport* report = nullptr);
