// Accepting a manifest in a deployment built with the publisher's keys:
// the one place that says what a signed manifest must be. The launcher
// calls acceptSignedManifest once it has the manifest's bytes and its
// signature file (StartManifest.h fetches both); the publisher's tool
// refuses to sign, and its check reports, by the same rules.
//
// A manifest is accepted when, in this order:
//  - its signature file is a valid minisign signature of exactly its bytes
//    by one of the trusted keys (Minisign.h);
//  - the bytes are one JSON value;
//  - "meta" -> "serial" is a whole number >= 1 no lower than the highest
//    serial accepted before, whichever key signed that one (the data
//    folder's record, SerialRecord.h), so an authentic but older manifest
//    cannot be replayed;
//  - "meta" -> "expires", a UTC time "YYYY-MM-DDTHH:MM:SSZ", is still ahead
//    (so that a frozen mirror cannot hold players on a release forever);
//  - every runtime and client entry carries a "sha256" (so that a file
//    cannot be swapped behind a matching CRC-32).
// "meta" is read in both of its forms: an array whose first element is the
// meta object, or the object itself (the rule of readMetaString).
//
// The expiry is compared with the machine's clock: a clock set far behind
// accepts an expired manifest, one set ahead refuses a current one.
//
// No function here throws on any manifest; each may be called from any
// thread.
#pragma once

#include "Status.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <ctime>
#include <string>

struct ManifestFreshness {
  std::uint64_t serial = 0;
  std::time_t expires = 0;
  std::string expiresText;  // as written in the manifest
};

// The rule of "serial" and "expires" for every signed document: reads them
// from `holder` (the manifest's meta, a keys document), as below; the
// reasons name `subject` ("the manifest") and the members' place `where`
// ("meta -> ").
Status readSerialAndExpiry(const nlohmann::json& holder, const std::string& subject, const std::string& where,
                           ManifestFreshness& freshness);

// Reads "serial" and "expires" from the manifest's meta. Missing, of the
// wrong type (a serial as a string, a fraction, 0 or below), or an expiry
// not of the form "2027-01-31T00:00:00Z" (a real date and time, UTC) are
// failures naming the field.
Status readFreshness(const nlohmann::json& manifest, ManifestFreshness& freshness);

// readFreshness, then: the serial is at least `lastAcceptedSerial` (equal is
// fine: the same release fetched again) and `now` is before the expiry.
Status checkFreshness(const nlohmann::json& manifest, std::uint64_t lastAcceptedSerial, std::time_t now);

// Every runtime and client entry (walked as the launcher walks them)
// carries "sha256", 64 lowercase hexadecimal digits. The first entry
// without one is the failure, named by its kind and name.
Status checkDigestsPresent(const nlohmann::json& manifest);

// What a signed manifest must carry beside its signature, for a launcher
// whose record holds `lastAcceptedSerial` (0: a first start, as the
// publisher's tool judges): checkFreshness, then checkDigestsPresent. On
// success `freshness` holds the serial and expiry read.
Status checkSignedContent(const nlohmann::json& manifest, std::uint64_t lastAcceptedSerial, std::time_t now,
                          ManifestFreshness& freshness);

struct AcceptedManifest {
  nlohmann::json manifest;
  std::uint64_t serial = 0;
  std::string trustedComment;
  // Set when the data folder's manifest-serial was damaged and counted as 0
  // (a line for the log); empty otherwise.
  std::string serialNote;
};

// Checks the manifest's bytes and signature file against `publicKeys` (key
// lines separated by blanks, as MANIFEST_PUBLIC_KEY holds them), the
// record in `dataFolder` and `now`, in the order above; then raises the
// recorded serial when this manifest's is higher. On success `accepted`
// holds the parsed manifest, and manifest-serial in `dataFolder` (made when
// missing) holds the highest serial accepted. On failure `accepted` and the
// data folder are as they were, and the reason is one line naming what did
// not check out ("the manifest is signed with key id ..., the launcher
// trusts ...", "the manifest expired at ...", "client 'Standard' has no
// sha256", "the signed manifest is not JSON: ..."). A serial that cannot be
// recorded (the data folder not writable) is a failure too: a manifest
// accepted without its record would reopen the door to older ones. Blocks
// while it writes the record.
Status acceptSignedManifest(const std::string& publicKeys, const std::string& manifestBytes,
                            const std::string& signatureBytes, const std::string& dataFolder, std::time_t now,
                            AcceptedManifest& accepted);
