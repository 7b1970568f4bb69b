#include "FileDigests.h"

#include "Crc.h"
#include "Sha256.h"
#include "TempDir.h"

#include <gtest/gtest.h>

namespace {

TEST(FileDigests, TheCrcIsCheckedFirstThenTheSha256WhenGiven) {
  fixture::TempDir folder;
  const std::string file = folder / "client.jar";
  fixture::writeFile(file, "jar bytes");
  const std::string crc = fileCRC(file), sha = sha256Hex("jar bytes"), other = sha256Hex("other bytes");
  EXPECT_TRUE(verifyFileDigests(file, crc, ""));
  EXPECT_TRUE(verifyFileDigests(file, crc, sha));
  EXPECT_TRUE(verifyInstalledFileDigests(file, crc, sha));
  EXPECT_EQ(verifyFileDigests(file, crc, other).reason(),
            "SHA-256 of " + file + " is " + sha + ", the manifest says " + other);
  EXPECT_EQ(verifyInstalledFileDigests(file, crc, other).reason(),
            "SHA-256 of " + file + " is " + sha + ", the manifest says " + other);
  EXPECT_EQ(verifyFileDigests(file, "deadbeef", sha).reason(), verifyFileCRC(file, "deadbeef").reason());
}

}  // namespace
