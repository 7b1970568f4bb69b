#include "FileDigests.h"

#include "Crc.h"
#include "Posix.h"
#include "Sha256.h"

#include <cerrno>
#include <future>
#include <system_error>

namespace {

// The identity as the digest record's first words: "v1 " and the identity's
// text form with blanks.
std::string recordedIdentity(const FileIdentity& identity) { return "v1 " + identity.text(' '); }

Status compareSha256(const std::string& path, const std::string& actual, const std::string& expected) {
  if (actual == expected) return Status::Ok();
  return Status::Failure("SHA-256 of " + path + " is " + actual + ", the manifest says " + expected);
}

// The digest that the record of `file` keeps for `identity`, or "" when the
// record does not describe it.
std::string recordedDigest(const std::string& file, const FileIdentity& identity) {
  std::string record;
  if (!posix::readSmallFile(digestRecordPath(file), 512, record).ok()) return "";
  // "<identity> <sha256>\n"
  const std::string expected = recordedIdentity(identity);
  if (record.size() != expected.size() + 1 + 64 + 1 || record.compare(0, expected.size(), expected) != 0 ||
      record[expected.size()] != ' ' || record.back() != '\n')
    return "";
  const std::string digest = record.substr(expected.size() + 1, 64);
  return isSha256Text(digest) ? digest : "";
}

}  // namespace

Status verifyFileDigests(const std::string& path, const std::string& crc32, const std::string& sha256) {
  if (sha256.empty()) return verifyFileCRC(path, crc32);
  // Both digests at once, the SHA-256 on a thread of its own: a runtime
  // archive of tens of MB is checked in the time of the slower one, so
  // that a keyed build installs about as fast as one without a key.
  std::string actual;
  std::future<Status> hashing;
  try {
    hashing = std::async(std::launch::async, [&path, &actual] { return fileSHA256(path, actual); });
  } catch (const std::system_error&) {
    // No thread to be had: one after the other.
    if (Status crc = verifyFileCRC(path, crc32); !crc) return crc;
    if (Status hashed = fileSHA256(path, actual); !hashed) return hashed;
    return compareSha256(path, actual, sha256);
  }
  const Status crc = verifyFileCRC(path, crc32);
  const Status hashed = hashing.get();
  if (!crc) return crc;
  if (!hashed) return hashed;
  return compareSha256(path, actual, sha256);
}

Status verifyInstalledFileDigests(const std::string& path, const std::string& crc32, const std::string& sha256) {
  std::optional<VerifiedFile> unused;
  return verifyInstalledFileDigests(path, crc32, sha256, unused);
}

Status verifyInstalledFileDigests(const std::string& path, const std::string& crc32, const std::string& sha256,
                                  std::optional<VerifiedFile>& note) {
  if (Status crc = verifyFileCRCNoting(path, crc32, note); !crc) return crc;
  if (sha256.empty()) return Status::Ok();
  std::string actual;
  Status hashed = recordedFileSHA256(path, actual);
  if (hashed) hashed = compareSha256(path, actual, sha256);
  if (!hashed) note.reset();
  return hashed;
}

Status verifyFileCRCNoting(const std::string& path, const std::string& expected, std::optional<VerifiedFile>& note) {
  note.reset();
  const std::optional<FileIdentity> before = identityAt(path);
  Status verified = verifyFileCRC(path, expected);
  if (!verified || !before) return verified;
  const std::optional<FileIdentity> after = identityAt(path);
  if (after && keepable(*before, *after)) note = VerifiedFile{path, expected, *after};
  return verified;
}

bool stillVerified(const std::optional<VerifiedFile>& note, const std::string& path, const std::string& expected) {
  if (!note || note->path != path || expected.empty() || note->crc32 != expected) return false;
  const std::optional<FileIdentity> now = identityAt(path);
  return now && *now == note->identity;
}

Status recordedFileSHA256(const std::string& file, std::string& hex, bool* fromRecord) {
  hex.clear();
  if (fromRecord) *fromRecord = false;
  posix::UniqueFd fd;
  if (Status opened = posix::openRegularFile(file, fd); !opened) return opened;
  const std::optional<FileIdentity> before = identityOf(fd.get());
  if (!before) return posix::failure(errno, "reading " + file);

  if (std::string digest = recordedDigest(file, *before); !digest.empty()) {
    hex = digest;
    if (fromRecord) *fromRecord = true;
    return Status::Ok();
  }

  // Hashed through the descriptor already open, so that the identity read
  // above belongs to the bytes hashed.
  std::string digest;
  if (Status hashed = descriptorSHA256(fd.get(), file, digest); !hashed) return hashed;
  if (const std::optional<FileIdentity> after = identityOf(fd.get()); after && keepable(*before, *after))
    (void)posix::writeFileAtomically(digestRecordPath(file), recordedIdentity(*before) + " " + digest + "\n");
  hex = digest;
  return Status::Ok();
}
