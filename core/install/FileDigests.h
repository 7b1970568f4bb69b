// Judging a file by its digests: the one place that says whether a file (a
// downloaded archive, a client jar on disk) is the one a manifest entry
// names, and for how long such a judgement is kept. Why a jar is read or
// fetched again is decided here.
//
// An entry gives the file's CRC-32 text always, and its SHA-256 text when it
// has one (every entry does in a deployment built with a key;
// ManifestAcceptance.h refuses one that does not). A CRC-32 can be forged by
// appending four bytes; a SHA-256 cannot.
//
// Reading a whole jar at every start costs time, so a judgement is kept
// while the file stays the same:
//  - for the rest of the start, as a note (VerifiedFile): the warm start's
//    check of the jar serves the sequence too;
//  - for later starts, the SHA-256 in the file's digest record beside it
//    (digestRecordPath, DataFolder.h: one line "<identity text> <sha256>\n").
// Both rest on the one file identity and its rule of when a judgement may
// be kept (FileIdentity.h); the record writes the identity as
// "v1 <device> <inode> <size> <s>.<ns> <s>.<ns>".
// A missing, damaged or stale note or record only costs time: the file is
// read again.
#pragma once

#include "DataFolder.h"
#include "FileIdentity.h"
#include "Status.h"

#include <optional>
#include <string>

// A note that a file was read and found to have a CRC-32.
struct VerifiedFile {
  std::string path;
  std::string crc32;  // the CRC-32 text it was found to have
  FileIdentity identity;
};

// Ok when the file at `path` has the CRC-32 text `crc32` and, when `sha256`
// is not empty, the SHA-256 text `sha256`. The CRC is checked first (its
// failure reason as verifyFileCRC gives it); a SHA-256 mismatch reads
// "SHA-256 of <path> is X, the manifest says Y". Reads the whole file,
// twice when both are checked (the SHA-256 on a second thread, meanwhile).
// Keeps nothing. Any thread.
Status verifyFileDigests(const std::string& path, const std::string& crc32, const std::string& sha256);

// The same for a file installed earlier (a client jar): the SHA-256 may come
// from its digest record, and is recorded when computed (recordedFileSHA256).
Status verifyInstalledFileDigests(const std::string& path, const std::string& crc32, const std::string& sha256);

// The same, noting the file as verifyFileCRCNoting does: on Ok `note` holds
// the file's identity; on any failure it is emptied.
Status verifyInstalledFileDigests(const std::string& path, const std::string& crc32, const std::string& sha256,
                                  std::optional<VerifiedFile>& note);

// verifyFileCRC(path, expected), noting the result: on Ok, `note` holds the
// file's identity when the staleness rule lets the judgement be kept (else
// it stays empty); on a failure `note` is emptied.
Status verifyFileCRCNoting(const std::string& path, const std::string& expected, std::optional<VerifiedFile>& note);

// True when `note` says that the file at `path` has the CRC-32 text
// `expected` and the file there now has the identity it had when it was
// read. Reads the file's metadata only.
bool stillVerified(const std::optional<VerifiedFile>& note, const std::string& path, const std::string& expected);

// The SHA-256 text of `file` into `hex`: the recorded one when the record
// still describes the file, otherwise computed from its bytes and then
// recorded when the staleness rule lets it be kept (best effort: a record
// that cannot be written only costs time later). A file that cannot be read
// is a failure naming it, with `hex` empty. `fromRecord` (when given) tells
// which way it went. Any thread; blocks while it reads.
Status recordedFileSHA256(const std::string& file, std::string& hex, bool* fromRecord = nullptr);
