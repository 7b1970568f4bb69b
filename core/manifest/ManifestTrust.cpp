/*
 * Judges a parsed manifest by its meta and by its entries' digests, and keeps the last accepted
 * serial in a file. checkFreshness runs readFreshness, which takes the expiry through
 * parseUtcTime; utcTimeText goes the other way, for messages. checkFreshness does not look up the
 * record itself: its caller passes in the number that readAcceptedSerial gave, and calls
 * recordAcceptedSerial once the manifest has passed. That file is the one state that outlives a
 * call.
 */
#include "ManifestTrust.h"

#include "Manifest.h"
#include "Posix.h"
#include "Sha256.h"
#include "Text.h"

#include <cerrno>
#include <cstdint>

namespace {

// The meta object in either form: the first element of an array, or the
// object itself; null when there is none.
const nlohmann::json& metaObject(const nlohmann::json& manifest) {
  // Static because the function returns a reference: the result points either here or into
  // `manifest`, so it is valid for as long as the manifest lives.
  static const nlohmann::json null;
  const nlohmann::json& meta = member(manifest, "meta");
  if (meta.is_array()) return !meta.empty() && meta[0].is_object() ? meta[0] : null;
  return meta.is_object() ? meta : null;
}

// Parses the `length` decimal digits at `text`[`at`]; false when any is not a digit.
bool digitsAt(const std::string& text, std::size_t at, std::size_t length, int& value) {
  // `at` must not lie beyond the end of the text, or substr throws; parseUtcTime makes sure by
  // testing the size first.
  const auto number = parseDecimal(std::string_view(text).substr(at, length), length);
  if (!number) return false;
  value = static_cast<int>(*number);
  return true;
}

// Names an entry for an error message: its quoted name, or its position counted from 1 when the
// name is no string (index 1 gives "#2").
std::string entryName(const nlohmann::json& item, std::size_t index) {
  const nlohmann::json& name = member(item, "name");
  return name.is_string() ? "'" + name.get<std::string>() + "'" : "#" + std::to_string(index + 1);
}

}  // namespace

bool parseUtcTime(const std::string& text, std::time_t& time) {
  // 2027-01-31T00:00:00Z
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z')
    return false;
  int year, month, day, hour, minute, second;
  if (!digitsAt(text, 0, 4, year) || !digitsAt(text, 5, 2, month) || !digitsAt(text, 8, 2, day) ||
      !digitsAt(text, 11, 2, hour) || !digitsAt(text, 14, 2, minute) || !digitsAt(text, 17, 2, second))
    return false;
  static const int daysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2028 divides by 4 and not by 100, so its February has 29 days; 2100 divides by 100 but not by
  // 400 and keeps 28.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month must be in range before it indexes daysIn below. Refusing years before 1970 also
  // keeps -1, a second before the epoch, free to mean that timegm failed.
  if (year < 1970 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return false;
  if (day > daysIn[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  std::tm fields{};
  // std::tm counts years from 1900 and months from 0, so January 2027 becomes 127 and 0.
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  // timegm reads the fields as UTC; mktime would apply the machine's time zone and shift the
  // expiry.
  time = ::timegm(&fields);
  return time != static_cast<std::time_t>(-1);
}

std::string utcTimeText(std::time_t time) {
  std::tm fields{};
  ::gmtime_r(&time, &fields);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &fields);
  return text;
}

Status readFreshness(const nlohmann::json& manifest, ManifestFreshness& freshness) {
  const nlohmann::json& meta = metaObject(manifest);
  const nlohmann::json& serial = member(meta, "serial");
  if (serial.is_null()) return Status::Failure("the manifest has no serial (meta -> serial)");
  // At most 2^63 - 1, so that every serial accepted can be written and read back.
  const bool inRange = serial.is_number_unsigned()
                           ? serial.get<std::uint64_t>() >= 1 && serial.get<std::uint64_t>() <= INT64_MAX
                           : serial.is_number_integer() && serial.get<std::int64_t>() >= 1;
  if (!inRange)
    return Status::Failure("the manifest's serial must be a whole number of at least 1, not " + serial.dump());

  const nlohmann::json& expires = member(meta, "expires");
  if (expires.is_null()) return Status::Failure("the manifest has no expiry time (meta -> expires)");
  std::time_t expiry = 0;
  if (!expires.is_string() || !parseUtcTime(expires.get<std::string>(), expiry))
    return Status::Failure("the manifest's expiry " + expires.dump() +
                           " is not a UTC time written like 2027-01-31T00:00:00Z");
  // Written only after both fields have passed, so a failure leaves `freshness` untouched.
  freshness.serial = serial.get<std::uint64_t>();
  freshness.expires = expiry;
  freshness.expiresText = expires.get<std::string>();
  return Status::Ok();
}

Status checkFreshness(const nlohmann::json& manifest, std::uint64_t lastAcceptedSerial, std::time_t now) {
  ManifestFreshness freshness;
  if (Status read = readFreshness(manifest, freshness); !read) return read;
  // The serial is judged before the expiry, so a manifest that is both older and expired is
  // reported as older.
  if (freshness.serial < lastAcceptedSerial)
    return Status::Failure("the manifest's serial " + std::to_string(freshness.serial) + " is lower than " +
                           std::to_string(lastAcceptedSerial) +
                           ", the highest accepted before (an older release served again)");
  // The expiry second itself already counts as expired.
  if (now >= freshness.expires)
    return Status::Failure("the manifest expired at " + freshness.expiresText + " (the time here is " +
                           utcTimeText(now) + ")");
  return Status::Ok();
}

Status readAcceptedSerial(const std::string& dataFolder, std::uint64_t& serial, std::string* note) {
  // Set first, so that every early return below leaves 0 and not the caller's old value.
  serial = 0;
  const std::string path = dataFolder + "/" + ACCEPTED_SERIAL_FILE;
  std::string content;
  // Larger than any serial: a damaged file, read no further.
  const Status read = posix::readSmallFile(path, 64, content);
  if (!read && read.error() == ENOENT) return Status::Ok();
  // A file the system cannot open or read (not one that is damaged).
  if (!read && read.error() != 0) return read;
  // Drops the one line end that recordAcceptedSerial writes: "42\n" becomes "42".
  if (!content.empty() && content.back() == '\n') content.pop_back();
  // A decimal serial of at most 19 digits (fits in 63 bits), nothing else.
  const auto parsed = read ? parseDecimal(content) : std::nullopt;
  // Also reached when the read failed without a system error. `note` is written only here, so a
  // caller that tests it must pass in an empty string.
  if (!parsed) {
    if (note) *note = path + " does not hold a serial; counting it as 0";
    return Status::Ok();
  }
  serial = *parsed;
  return Status::Ok();
}

Status recordAcceptedSerial(const std::string& dataFolder, std::uint64_t serial) {
  return posix::writeFileAtomically(dataFolder + "/" + ACCEPTED_SERIAL_FILE, std::to_string(serial) + "\n");
}

// A missing list has nothing to walk and passes. Runtimes come first, so a bad runtime is reported
// before a bad client.
Status checkDigestsPresent(const nlohmann::json& manifest) {
  for (const auto& [listName, kind] : {std::pair{"runtimes", "runtime"}, std::pair{"clients", "client"}}) {
    std::size_t index = 0;
    for (const auto& item : member(manifest, listName)) {
      const nlohmann::json& digest = member(item, "sha256");
      // The index advances for named entries too, so "#2" is the entry's place in the whole list.
      const std::string what = std::string(kind) + " " + entryName(item, index++);
      if (digest.is_null()) return Status::Failure(what + " has no sha256");
      // The type is tested first because get<std::string> throws on anything but a string.
      if (!digest.is_string() || !isSha256Text(digest.get<std::string>()))
        return Status::Failure(what + " has a malformed sha256 " + digest.dump() +
                               " (64 lowercase hexadecimal digits expected)");
    }
  }
  return Status::Ok();
}
