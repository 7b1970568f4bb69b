/*
 * Converts between the fixed 20-character UTC form and seconds since the epoch. parseUtcTime
 * checks the separators, then the digits, then the ranges, and leaves the arithmetic to timegm;
 * utcTimeText goes the other way through gmtime_r.
 */
#include "UtcTime.h"

#include "Text.h"

namespace {

// Parses the `length` decimal digits at `text`[`at`]; false when any is not a digit.
bool digitsAt(const std::string& text, std::size_t at, std::size_t length, int& value) {
  const auto number = parseDecimal(std::string_view(text).substr(at, length), length);
  if (!number) return false;
  value = static_cast<int>(*number);
  return true;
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
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month must be proven to be 1 to 12 before the next line uses it as an index into daysIn.
  if (year < 1970 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return false;
  // February 2028 allows 28 + 1 = 29 days; February 2027 only 28.
  if (day > daysIn[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  std::tm fields{};
  // std::tm counts years from 1900 and months from 0, so January 2027 becomes 127 and 0.
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  // timegm reads the fields as UTC; mktime would apply the machine's time zone.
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
