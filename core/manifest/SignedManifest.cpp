/*
 * Takes a manifest from raw bytes to an accepted result in one pass, where the first failing step
 * returns its own reason. The signature comes first, so bytes that fail it never reach the JSON
 * parser, and the record is written last, so a refused manifest cannot raise the serial.
 */
#include "SignedManifest.h"

#include "Manifest.h"
#include "ManifestTrust.h"
#include "Posix.h"
#include "Signature.h"

#include <cerrno>

Status acceptSignedManifest(const std::string& publicKey, const std::string& manifestBytes,
                            const std::string& signatureBytes, const std::string& dataFolder, std::time_t now,
                            AcceptedManifest& accepted) {
  // Filled step by step and moved to the caller only at the end, so a failure leaves `accepted` as
  // it was.
  AcceptedManifest result;
  if (Status verified = verifySignature(publicKey, signatureBytes, manifestBytes, &result.trustedComment); !verified)
    return verified;
  try {
    result.manifest = parseManifest(manifestBytes);
  } catch (const nlohmann::json::exception& error) {
    return Status::Failure(std::string("the signed manifest is not JSON: ") + error.what());
  }

  std::uint64_t lastAccepted = 0;
  if (Status read = readAcceptedSerial(dataFolder, lastAccepted, &result.serialNote); !read) return read;
  if (Status fresh = checkFreshness(result.manifest, lastAccepted, now); !fresh) return fresh;
  if (Status digests = checkDigestsPresent(result.manifest); !digests) return digests;

  ManifestFreshness freshness;
  (void)readFreshness(result.manifest, freshness);  // checked above
  result.serial = freshness.serial;
  // A damaged record is rewritten even for an equal serial.
  if (result.serial > lastAccepted || !result.serialNote.empty()) {
    // The folder may not exist yet on a first start.
    if (!posix::makeFolders(dataFolder)) return posix::failure(errno, "making the data folder " + dataFolder);
    if (Status recorded = recordAcceptedSerial(dataFolder, result.serial); !recorded) return recorded;
  }
  accepted = std::move(result);
  return Status::Ok();
}
