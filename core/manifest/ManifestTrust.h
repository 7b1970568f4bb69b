// What a signed manifest must carry beyond its signature, so that an
// authentic but old manifest cannot be replayed and a file cannot be
// swapped behind a matching CRC-32:
//  - "meta" -> "serial": a whole number >= 1, raised with each release; the
//    launcher refuses one lower than the highest it accepted before, which
//    it keeps in the data folder's "manifest-serial" file
//    (ACCEPTED_SERIAL_FILE, DataFolder.h);
//  - "meta" -> "expires": a UTC time "YYYY-MM-DDTHH:MM:SSZ" after which the
//    manifest is refused (so that a frozen mirror cannot hold players on a
//    release forever);
//  - a "sha256" in every runtime and client entry.
// "meta" is read in both of its forms: an array whose first element is the
// meta object, or the object itself (the rule of readMetaString).
//
// The expiry is compared with the machine's clock: a clock set far behind
// accepts an expired manifest, one set ahead refuses a current one.
//
// No function here throws on any manifest; each may be called from any
// thread.
#pragma once

#include "DataFolder.h"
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

// Reads "serial" and "expires" from the manifest's meta. Missing, of the
// wrong type (a serial as a string, a fraction, 0 or below), or an expiry
// not of the form "2027-01-31T00:00:00Z" (a real date and time, UTC) are
// failures naming the field.
Status readFreshness(const nlohmann::json& manifest, ManifestFreshness& freshness);

// readFreshness, then: the serial is at least `lastAcceptedSerial` (equal is
// fine: the same release fetched again) and `now` is before the expiry.
Status checkFreshness(const nlohmann::json& manifest, std::uint64_t lastAcceptedSerial, std::time_t now);

// "2027-01-31T00:00:00Z" <-> seconds since the epoch. parseUtcTime is strict:
// exactly that form, a month of 1-12, a day that the month has, hours
// 00-23, minutes and seconds 00-59.
bool parseUtcTime(const std::string& text, std::time_t& time);
std::string utcTimeText(std::time_t time);

// Reads `dataFolder`/manifest-serial into `serial`. A missing file gives 0.
// A file whose content is not a serial (damaged: this launcher writes it
// atomically, so only a broken disk or a hand edit makes one) also gives 0,
// with `note` (when given) saying so for the log: refusing to start would
// protect nothing, since whoever can change the file can as well delete it,
// and would lock the player out until someone removes it by hand. A file
// that exists but cannot be read is a failure (the caller should refuse the
// manifest: a transient read error is no reason to forget the serial).
Status readAcceptedSerial(const std::string& dataFolder, std::uint64_t& serial, std::string* note = nullptr);

// Replaces `dataFolder`/manifest-serial with `serial`, atomically. Call it
// once a manifest has passed every check, and only when its serial is above
// the recorded one (an unchanged serial needs no write).
Status recordAcceptedSerial(const std::string& dataFolder, std::uint64_t serial);

// With a key set: every runtime and client entry (walked as the launcher
// walks them) carries "sha256", 64 lowercase hexadecimal digits. The first
// entry without one is the failure, named by its kind and name.
Status checkDigestsPresent(const nlohmann::json& manifest);
