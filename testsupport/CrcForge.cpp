#include "CrcForge.h"

#include <zlib.h>

#include <array>

namespace fixture {
namespace {

constexpr std::uint32_t kPolynomial = 0xEDB88320;  // reflected IEEE 802.3

struct Tables {
  std::array<std::uint32_t, 256> forward{};
  // The table index whose entry has a given top byte: the top bytes of the
  // 256 entries are all different, which is what makes the forging work.
  std::array<std::uint8_t, 256> byTopByte{};
  Tables() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ kPolynomial : c >> 1;
      forward[i] = c;
      byTopByte[c >> 24] = static_cast<std::uint8_t>(i);
    }
  }
};

const Tables& tables() {
  static const Tables instance;
  return instance;
}

}  // namespace

std::string crcForgingSuffix(std::uint32_t crcOfData, std::uint32_t wanted) {
  const Tables& t = tables();
  // One step of the register: r' = (r >> 8) ^ T[(r ^ byte) & 0xff]. The top
  // byte of r' is the top byte of that table entry, so walking back from
  // the wanted register fixes the four table indices one after the other
  // (each step back shifts in one byte that is still unknown, but the top
  // byte needed next is already known).
  std::uint8_t index[4];
  std::uint32_t r = ~wanted;
  for (int step = 3; step >= 0; --step) {
    index[step] = t.byTopByte[r >> 24];
    r = (r ^ t.forward[index[step]]) << 8;
  }
  // Forward again from the data's register, choosing each byte so that the
  // step takes that index.
  std::string suffix;
  r = ~crcOfData;
  for (int step = 0; step < 4; ++step) {
    suffix += static_cast<char>((r ^ index[step]) & 0xff);
    r = (r >> 8) ^ t.forward[index[step]];
  }
  return suffix;
}

std::string withForgedCrc(const std::string& data, std::uint32_t wanted) {
  const auto crc = static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  return data + crcForgingSuffix(crc, wanted);
}

}  // namespace fixture
