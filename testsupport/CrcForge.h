// Forging a CRC-32: the four bytes that, appended to some data, give the
// whole any CRC-32 wanted. It shows why a CRC-32 proves nothing against a
// deliberate change, and lets tests make a file whose CRC-32 matches a
// manifest entry while its content (and SHA-256) differs.
#pragma once

#include <cstdint>
#include <string>

namespace fixture {

// The four bytes to append to data whose CRC-32 (zlib's) is `crcOfData`
// so that the CRC-32 of data + bytes is `wanted`.
std::string crcForgingSuffix(std::uint32_t crcOfData, std::uint32_t wanted);

// `data` + crcForgingSuffix(crc32(data), wanted).
std::string withForgedCrc(const std::string& data, std::uint32_t wanted);

}  // namespace fixture
