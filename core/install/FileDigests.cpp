#include "FileDigests.h"

#include "Crc.h"
#include "DigestRecord.h"
#include "Sha256.h"

#include <future>
#include <system_error>

namespace {

Status compareSha256(const std::string& path, const std::string& actual, const std::string& expected) {
  if (actual == expected) return Status::Ok();
  return Status::Failure("SHA-256 of " + path + " is " + actual + ", the manifest says " + expected);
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
