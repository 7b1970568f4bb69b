/*
 * Judges a manifest in a chain that stops at the first failure: signature, JSON parsing, serial
 * and expiry, then digests. acceptSignedManifest drives the chain and is the one function here
 * that reads or writes the data folder; the others look only at a parsed JSON value and pass their
 * findings on in a ManifestFreshness. The signature comes first, so the parser sees no bytes that
 * a trusted key has not signed. The recorded serial is read before the content is judged, and
 * raised only after everything else has passed.
 */
#include "ManifestAcceptance.h"

#include "Manifest.h"
#include "Minisign.h"
#include "Posix.h"
#include "SerialRecord.h"
#include "Sha256.h"
#include "UtcTime.h"

#include <cerrno>

namespace {

// Labels an entry for a failure message: its quoted name when that is a string, otherwise its
// place counted from 1, so index 1 gives "#2".
std::string entryName(const nlohmann::json& item, std::size_t index) {
  const nlohmann::json& name = member(item, manifest_key::kName);
  return name.is_string() ? "'" + name.get<std::string>() + "'" : "#" + std::to_string(index + 1);
}

}  // namespace

Status readSerialAndExpiry(const nlohmann::json& holder, const std::string& subject, const std::string& where,
                           ManifestFreshness& freshness) {
  const nlohmann::json& serial = member(holder, manifest_key::kSerial);
  if (serial.is_null()) return Status::Failure(subject + " has no serial (" + where + "serial)");
  // At most 2^63 - 1, so that every serial accepted can be written and read back.
  const bool inRange = serial.is_number_unsigned()
                           ? serial.get<std::uint64_t>() >= 1 && serial.get<std::uint64_t>() <= INT64_MAX
                           : serial.is_number_integer() && serial.get<std::int64_t>() >= 1;
  // A number may be stored as unsigned or as signed, so each kind is compared in its own type.
  // 2^63 is unsigned and one above INT64_MAX, so it is refused; -3 fails in the signed branch; 5.5
  // and "5" are neither kind.
  if (!inRange)
    return Status::Failure(subject + "'s serial must be a whole number of at least 1, not " + serial.dump());

  const nlohmann::json& expires = member(holder, manifest_key::kExpires);
  if (expires.is_null()) return Status::Failure(subject + " has no expiry time (" + where + "expires)");
  std::time_t expiry = 0;
  // The type is tested first because get<std::string>() throws on anything but a string.
  if (!expires.is_string() || !parseUtcTime(expires.get<std::string>(), expiry))
    return Status::Failure(subject + "'s expiry " + expires.dump() +
                           " is not a UTC time written like 2027-01-31T00:00:00Z");
  // Filled in only once both fields have passed, so a failure leaves the caller's values alone. A
  // serial stored as signed converts unchanged, being at least 1 by now.
  freshness.serial = serial.get<std::uint64_t>();
  freshness.expires = expiry;
  freshness.expiresText = expires.get<std::string>();
  return Status::Ok();
}

Status readFreshness(const nlohmann::json& manifest, ManifestFreshness& freshness) {
  return readSerialAndExpiry(metaObject(manifest), "the manifest", "meta -> ", freshness);
}

Status checkFreshness(const nlohmann::json& manifest, std::uint64_t lastAcceptedSerial, std::time_t now) {
  ManifestFreshness freshness;
  if (Status read = readFreshness(manifest, freshness); !read) return read;
  if (freshness.serial < lastAcceptedSerial)
    return Status::Failure("the manifest's serial " + std::to_string(freshness.serial) + " is lower than " +
                           std::to_string(lastAcceptedSerial) +
                           ", the highest accepted before (an older release served again)");
  if (now >= freshness.expires)
    return Status::Failure("the manifest expired at " + freshness.expiresText + " (the time here is " +
                           utcTimeText(now) + ")");
  return Status::Ok();
}

Status checkDigestsPresent(const nlohmann::json& manifest) {
  // A missing list has nothing to walk and passes. A list given as an object has its values walked
  // like array elements.
  for (const auto& [listName, kind] : {std::pair{manifest_key::kRuntimes, "runtime"}, std::pair{manifest_key::kClients, "client"}}) {
    std::size_t index = 0;
    for (const auto& item : member(manifest, listName)) {
      const nlohmann::json& digest = member(item, manifest_key::kSha256);
      // The index moves on for each entry, named or not, so "#2" is the true position even after
      // entries that passed.
      const std::string what = std::string(kind) + " " + entryName(item, index++);
      if (digest.is_null()) return Status::Failure(what + " has no sha256");
      if (!digest.is_string() || !isSha256Text(digest.get<std::string>()))
        return Status::Failure(what + " has a malformed sha256 " + digest.dump() +
                               " (64 lowercase hexadecimal digits expected)");
    }
  }
  return Status::Ok();
}

Status checkSignedContent(const nlohmann::json& manifest, std::uint64_t lastAcceptedSerial, std::time_t now,
                          ManifestFreshness& freshness) {
  if (Status fresh = checkFreshness(manifest, lastAcceptedSerial, now); !fresh) return fresh;
  if (Status digests = checkDigestsPresent(manifest); !digests) return digests;
  // checkFreshness keeps what it read to itself, so the fields are read again here, after the
  // digests have passed; a failure before this point leaves `freshness` untouched.
  return readFreshness(manifest, freshness);  // checked above
}

Status acceptSignedManifest(const std::string& publicKeys, const std::string& manifestBytes,
                            const std::string& signatureBytes, const std::string& dataFolder, std::time_t now,
                            AcceptedManifest& accepted) {
  // Everything is gathered in a local value and moved out at the very end, so no early return can
  // leave `accepted` half filled.
  AcceptedManifest result;
  if (Status verified = verifySignature(publicKeys, signatureBytes, manifestBytes, &result.trustedComment); !verified)
    return verified;
  try {
    result.manifest = parseManifest(manifestBytes);
  } catch (const nlohmann::json::exception& error) {
    return Status::Failure(std::string("the signed manifest is not JSON: ") + error.what());
  }

  std::uint64_t lastAccepted = 0;
  if (Status read = readAcceptedSerial(dataFolder, lastAccepted, &result.serialNote); !read) return read;
  ManifestFreshness freshness;
  if (Status content = checkSignedContent(result.manifest, lastAccepted, now, freshness); !content) return content;
  result.serial = freshness.serial;
  // A damaged record is rewritten even for an equal serial.
  if (result.serial > lastAccepted || !result.serialNote.empty()) {
    // Reached only after every check, so a refused manifest does not create the folder.
    if (!posix::makeFolders(dataFolder)) return posix::failure(errno, "making the data folder " + dataFolder);
    if (Status recorded = recordAcceptedSerial(dataFolder, result.serial); !recorded) return recorded;
  }
  accepted = std::move(result);
  return Status::Ok();
}
