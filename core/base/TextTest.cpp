/*
 * Exercises the text helpers on their edges: blanks that are not trimmed, bytes outside ASCII,
 * affixes longer than the text, and numbers around the length limits.
 */
#include "Text.h"

#include <gtest/gtest.h>

#include <clocale>

namespace {

TEST(Text, TrimLowerAndCompareKnowAsciiOnly) {
  EXPECT_EQ(trimmed(" \t\r\n value \r\n"), "value");
  EXPECT_EQ(trimmed("inner  blanks stay"), "inner  blanks stay");
  EXPECT_EQ(trimmed(" \t\r\n"), "");
  EXPECT_EQ(trimmed("\v\fvalue"), "\v\fvalue");  // only space, tab, CR and LF are blanks
  // The same in any locale: a Turkish one must not make a dotless i of "I".
  const char* turkish = std::setlocale(LC_CTYPE, "tr_TR.UTF-8");
  // C3 89 is a capital E with acute accent in UTF-8 and must pass unchanged. If the Turkish locale
  // is not installed, setlocale returns null and this runs in the current one.
  EXPECT_EQ(asciiLowered("Content-Range LOW MEMORY \xC3\x89T\xC3\x89"), "content-range low memory \xC3\x89t\xC3\x89");
  if (turkish) std::setlocale(LC_CTYPE, "C");
  EXPECT_TRUE(startsWith("HTTP/1.1 206", "HTTP/"));
  EXPECT_FALSE(startsWith("HTTP", "HTTP/"));
  EXPECT_TRUE(endsWith("client.jar.part", ".jar.part"));
  // The ending is one byte longer than the text, where endsWith's subtraction would wrap without
  // its size check.
  EXPECT_FALSE(endsWith("part", ".part"));
}

TEST(Text, DecimalNumbersAreDigitsOnlyAndNeverOverflow) {
  // Nineteen nines exceed a signed 64-bit number but fit the unsigned result; the 20-digit row is
  // refused for its length, although 10^19 itself would fit.
  const struct {
    const char* text;
    std::size_t maxDigits;
    std::optional<std::uint64_t> value;
  } rows[] = {
      {"0", 19, 0},
      {"42", 19, 42},
      {"007", 19, 7},
      {"9223372036854775807", 19, 9223372036854775807ull},
      {"9999999999999999999", 19, 9999999999999999999ull},
      {"10000000000000000000", 19, std::nullopt},  // 20 digits
      {"123456", 6, 123456},
      {"1234567", 6, std::nullopt},
      {"", 19, std::nullopt},
      {"-1", 19, std::nullopt},
      {"+1", 19, std::nullopt},
      {" 1", 19, std::nullopt},
      {"1 ", 19, std::nullopt},
      {"1e3", 19, std::nullopt},
      {"0x10", 19, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parseDecimal(row.text, row.maxDigits), row.value);
  }
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hexText(bytes, sizeof bytes), "000fa5ff");
  EXPECT_EQ(hexText(bytes, sizeof bytes, true), "000FA5FF");
  EXPECT_EQ(hexText(bytes, 0), "");
}

}  // namespace
