// Judging a file against its manifest entry: the CRC-32 text always, and
// the SHA-256 text when the entry gives one (every entry does in a
// deployment built with a key; SignedManifest.h refuses one that does not).
// A CRC-32 can be forged by appending four bytes; a SHA-256 cannot.
#pragma once

#include "Status.h"
#include "VerifiedFile.h"

#include <optional>
#include <string>

// Ok when the file at `path` has the CRC-32 text `crc32` and, when `sha256`
// is not empty, the SHA-256 text `sha256`. The CRC is checked first (its
// failure reason as verifyFileCRC gives it); a SHA-256 mismatch reads
// "SHA-256 of <path> is X, the manifest says Y". Reads the whole file,
// twice when both are checked (the SHA-256 on a second thread, meanwhile).
// Any thread.
Status verifyFileDigests(const std::string& path, const std::string& crc32, const std::string& sha256);

// The same for a file installed earlier (a client jar): the SHA-256 may
// come from the record beside it (DigestRecord.h) while the file is
// unchanged since it was hashed, and is recorded when computed.
Status verifyInstalledFileDigests(const std::string& path, const std::string& crc32, const std::string& sha256);

// The same, noting the file as verifyFileCRCNoting does (VerifiedFile.h):
// on Ok `note` holds the file's identity; on any failure it is emptied.
Status verifyInstalledFileDigests(const std::string& path, const std::string& crc32, const std::string& sha256,
                                  std::optional<VerifiedFile>& note);
