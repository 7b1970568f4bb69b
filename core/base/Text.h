// Small text helpers, each written once. They work on bytes and know ASCII
// only, so that their result never depends on the process's locale (names
// and header fields are UTF-8 or ASCII, and a Turkish locale must not turn
// "I" into a dotless i).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// `text` without the blanks (space, tab, carriage return, line feed) at
// either end. The view points into `text`.
std::string_view trimmed(std::string_view text);

// `text` with A-Z lowered to a-z; every other byte as it is.
std::string asciiLowered(std::string_view text);

bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view ending);

// The whole of `text` as a decimal number: 1 to `maxDigits` digits 0-9 and
// nothing else (no sign, no blank). nullopt otherwise. `maxDigits` is at most
// 19, so that every value fits.
std::optional<std::uint64_t> parseDecimal(std::string_view text, std::size_t maxDigits = 19);

// The bytes as hexadecimal digits, two per byte in order: lowercase, or
// uppercase when `uppercase`.
std::string hexText(const void* data, std::size_t size, bool uppercase = false);
