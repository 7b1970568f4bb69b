/*
 * Checks the CRC-32 text form and the file reader. The expected texts for large contents come from
 * one zlib call over the bytes in memory, so that the reader's buffered and split paths are held
 * against an undivided checksum.
 */
#include "Crc.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <optional>
#include <sstream>

#include "TempDir.h"

namespace {

using fixture::randomBytes;

// The text form computed independently: zlib's crc32, printed in hex.
std::string zlibText(const std::string& bytes) {
  const auto crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()),
                         static_cast<uInt>(bytes.size()));
  std::ostringstream text;
  text << std::hex << crc;
  return text.str();
}

TEST(CrcText, LowercaseHexWithoutLeadingZeros) {
  const struct {
    std::uint32_t crc;
    const char* text;
  } rows[] = {
      {0, "0"}, {0xa, "a"}, {0x06b9df6f, "6b9df6f"}, {0xcbf43926, "cbf43926"}, {0xffffffff, "ffffffff"},
  };
  for (const auto& row : rows) EXPECT_EQ(crcText(row.crc), row.text) << "crc " << row.crc;
}

TEST(FileCRC, TextFormOfTheFilesBytes) {
  // Sizes around the reader's buffer (256 KiB) and the size from which the
  // file is split among threads (16 MiB), with odd remainders.
  const std::string oneReadAndABit = randomBytes(3 * 256 * 1024 + 17, 1);
  // With four parts, 41955385 / 4 = 10488846 is rounded down to 40 buffers, 10485760 bytes; the
  // last part takes that and the odd 12345 bytes.
  const std::string splitFile = randomBytes(40 * 1024 * 1024 + 12345, 2);
  // Exactly the size at which splitting begins. Every part ends on a buffer boundary, so the last
  // reader meets the end of the file only through a further, empty read.
  const std::string justSplit = randomBytes(16 * 1024 * 1024, 3);
  const struct {
    const char* name;
    std::optional<std::string> content;  // nullopt: no such file
    std::string expected;
  } rows[] = {
      {"empty file", std::string(), "0"},
      {"the nine digits", std::string("123456789"), "cbf43926"},
      {"single byte c: seven digits", std::string("c"), "6b9df6f"},
      {"missing file", std::nullopt, ""},
      {"several reads", oneReadAndABit, zlibText(oneReadAndABit)},
      {"split among readers", splitFile, zlibText(splitFile)},
      {"split at the smallest size", justSplit, zlibText(justSplit)},
  };
  fixture::TempDir folder;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = folder / "file.bin";
    // All rows share one path; without the removal the missing-file row would read the content of
    // the row before it.
    std::remove(path.c_str());
    if (row.content) fixture::writeFile(path, *row.content);
    EXPECT_EQ(fileCRC(path), row.expected);
  }
}

TEST(FileCRC, EmptyTextForWhatIsNotAFile) {
  fixture::TempDir folder;
  EXPECT_EQ(fileCRC(folder.path()), "");
  EXPECT_EQ(fileCRC(""), "");
}

}  // namespace
