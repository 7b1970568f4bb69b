/*
 * Checks both conversions on one known instant, then the strictness of the parser on a leap day
 * and on malformed or impossible times.
 */
#include "UtcTime.h"

#include <gtest/gtest.h>

namespace {

constexpr std::time_t kNow = 1800000000;  // 2027-01-15T08:00:00Z

TEST(UtcTime, StrictFormAndRealDates) {
  std::time_t time = 0;
  ASSERT_TRUE(parseUtcTime("2027-01-15T08:00:00Z", time));
  EXPECT_EQ(time, kNow);
  EXPECT_EQ(utcTimeText(kNow), "2027-01-15T08:00:00Z");
  EXPECT_TRUE(parseUtcTime("2028-02-29T23:59:59Z", time));
  // 1969-12-31T23:59:59Z is second -1, the value timegm also uses for an error, so the year check
  // has to turn it down.
  for (const char* bad : {"2027-02-29T00:00:00Z", "2027-13-01T00:00:00Z", "2027-01-32T00:00:00Z",
                          "2027-01-15T24:00:00Z", "2027-01-15T08:60:00Z", "2027-01-15 08:00:00Z",
                          "2027-01-15T08:00:00", "2027-01-15T08:00:00+00:00", "2027-1-15T08:00:00Z",
                          "1969-12-31T23:59:59Z", "2027-01-15T08:00:0xZ", ""})
    EXPECT_FALSE(parseUtcTime(bad, time)) << bad;
}

}  // namespace
