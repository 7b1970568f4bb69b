/*
 * Compares zlib's own crc32 of the forged string with the wanted value, for four texts, the empty
 * one included. The data must stay untouched as the prefix, with exactly four bytes added.
 */
#include "CrcForge.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

namespace {

std::uint32_t crcOf(const std::string& bytes) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

TEST(CrcForge, FourAppendedBytesGiveAnyWantedCrc) {
  // The fixed seed gives the same wanted values on every run, so a failure repeats.
  std::mt19937 generator(5);
  const std::string texts[] = {"", "abc", std::string(1000, 'x'), "a client jar's bytes, altered"};
  for (const std::string& data : texts) {
    for (std::uint32_t wanted : {0u, 0xffffffffu, 0xcbf43926u, static_cast<std::uint32_t>(generator()),
                                 crcOf("the original file")}) {
      SCOPED_TRACE(std::to_string(data.size()) + " bytes to " + std::to_string(wanted));
      const std::string forged = fixture::withForgedCrc(data, wanted);
      EXPECT_EQ(forged.size(), data.size() + 4);
      EXPECT_EQ(forged.compare(0, data.size(), data), 0);
      EXPECT_EQ(crcOf(forged), wanted);
    }
  }
}

}  // namespace
