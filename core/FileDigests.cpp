/*
 * Checks a file against the CRC-32 and SHA-256 texts of the manifest. The CRC comes first and a
 * mismatch ends the check; an empty SHA-256 text means the CRC alone decides. The two entry points
 * differ only in whether fileSHA256 or recordedFileSHA256 supplies the digest.
 */
#include "FileDigests.h"

#include "Crc.h"
#include "DigestRecord.h"
#include "Sha256.h"

namespace {

// Compares text exactly, so upper and lower case hex differ.
Status compareSha256(const std::string& path, const std::string& actual, const std::string& expected) {
  if (actual == expected) return Status::Ok();
  return Status::Failure("SHA-256 of " + path + " is " + actual + ", the manifest says " + expected);
}

}  // namespace

Status verifyFileDigests(const std::string& path, const std::string& crc32, const std::string& sha256) {
  if (Status crc = verifyFileCRC(path, crc32); !crc) return crc;
  if (sha256.empty()) return Status::Ok();
  std::string actual;
  if (Status hashed = fileSHA256(path, actual); !hashed) return hashed;
  return compareSha256(path, actual, sha256);
}

Status verifyInstalledFileDigests(const std::string& path, const std::string& crc32, const std::string& sha256) {
  if (Status crc = verifyFileCRC(path, crc32); !crc) return crc;
  if (sha256.empty()) return Status::Ok();
  std::string actual;
  if (Status hashed = recordedFileSHA256(path, actual); !hashed) return hashed;
  return compareSha256(path, actual, sha256);
}
