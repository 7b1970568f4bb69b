// Times as the manifest and launcher.log write them: UTC, to the second,
// "2027-01-31T00:00:00Z". The launcher checks a manifest's expiry with
// them; the publisher's tool writes the expiry and the trusted comment's
// time with them. Any thread.
#pragma once

#include <ctime>
#include <string>

// "2027-01-31T00:00:00Z" -> seconds since the epoch. Strict: exactly that
// form, a year from 1970, a month of 1-12, a day that the month has, hours
// 00-23, minutes and seconds 00-59. False (and `time` unspecified) for
// anything else.
bool parseUtcTime(const std::string& text, std::time_t& time);

// Seconds since the epoch -> "2027-01-31T00:00:00Z".
std::string utcTimeText(std::time_t time);
