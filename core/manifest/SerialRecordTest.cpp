/*
 * Tests the serial record against real files in temporary folders: a missing file, a write read
 * back, contents that are not a serial, and a write that cannot succeed.
 */
#include "SerialRecord.h"

#include <gtest/gtest.h>

#include "TempDir.h"

#include <cstdint>

namespace {

TEST(SerialRecord, MissingCountsAsZeroAndARecordReadsBack) {
  fixture::TempDir data;
  // Not 0, so that the check below proves the call sets it even without a file.
  std::uint64_t serial = 99;
  std::string note;
  ASSERT_TRUE(readAcceptedSerial(data.path(), serial, &note).ok());
  EXPECT_EQ(serial, 0u);
  EXPECT_EQ(note, "");

  ASSERT_TRUE(recordAcceptedSerial(data.path(), 42).ok());
  EXPECT_EQ(fixture::readFile(data / "manifest-serial"), "42\n");
  ASSERT_TRUE(readAcceptedSerial(data.path(), serial, &note).ok());
  EXPECT_EQ(serial, 42u);
  // The upper end of the range: 19 digits must come back unchanged.
  ASSERT_TRUE(recordAcceptedSerial(data.path(), INT64_MAX).ok());
  ASSERT_TRUE(readAcceptedSerial(data.path(), serial).ok());
  EXPECT_EQ(serial, std::uint64_t{INT64_MAX});
}


TEST(SerialRecord, ADamagedFileCountsAsZeroWithANote) {
  // The explicit length in the last content keeps its zero byte, which a plain C string would
  // lose.
  for (const std::string& content : {std::string("abc"), std::string(""), std::string("12x\n"), std::string(" 7"),
                                    std::string(100, '9'), std::string("-1\n"), std::string("7\0", 2)}) {
    SCOPED_TRACE(content);
    fixture::TempDir data;
    fixture::writeFile(data / "manifest-serial", content);
    std::uint64_t serial = 99;
    std::string note;
    ASSERT_TRUE(readAcceptedSerial(data.path(), serial, &note).ok());
    EXPECT_EQ(serial, 0u);
    // The note must give the file's path, so that a log line tells which file was damaged.
    EXPECT_NE(note.find(data / "manifest-serial"), std::string::npos) << note;
  }
  // A folder in its place cannot be replaced by a record either: that write fails.
  fixture::TempDir data;
  fixture::makeFolders(data / "manifest-serial/x");
  EXPECT_FALSE(recordAcceptedSerial(data.path(), 3).ok());
}


}  // namespace
