#include "DigestRecord.h"

#include "Sha256.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "TempDir.h"

namespace {

// A file changed less than 0.1 s ago is hashed but not recorded yet.
void letItSettle() { std::this_thread::sleep_for(std::chrono::milliseconds(120)); }

TEST(DigestRecord, AnUnchangedFileIsHashedOnceAnyChangeIsHashedAgain) {
  fixture::TempDir folder;
  const std::string jar = folder / "client_standard.jar";
  const std::string original(300000, 'o');

  // Changes that keep the size (and, where they can, the modification time),
  // as someone hiding a change would.
  auto sameSizeSameTime = [&] {
    struct stat info {};
    ASSERT_EQ(::stat(jar.c_str(), &info), 0);
    std::string changed = original;
    changed[1000] = 'X';
    fixture::writeFile(jar, changed);
    const timespec times[2] = {info.st_atim, info.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, jar.c_str(), times, 0), 0);
  };
  auto replacedByRename = [&] {
    std::string changed = original;
    changed[5] = 'Y';
    fixture::writeFile(jar + ".new", changed);
    ASSERT_EQ(std::rename((jar + ".new").c_str(), jar.c_str()), 0);
  };
  auto damagedRecord = [&] { fixture::writeFile(digestRecordPath(jar), "v1 1 2 3 garbage\n"); };
  auto modeChanged = [&] { ASSERT_EQ(::chmod(jar.c_str(), 0600), 0); };

  const struct {
    const char* name;
    std::function<void()> change;
  } rows[] = {
      {"changed in place, size and time kept", sameSizeSameTime},
      {"replaced by a rename", replacedByRename},
      {"damaged record", damagedRecord},
      {"mode changed", modeChanged},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fixture::writeFile(jar, original);
    const auto written = std::chrono::steady_clock::now();
    std::remove(digestRecordPath(jar).c_str());
    std::string hex;
    bool fromRecord = true;
    ASSERT_TRUE(recordedFileSHA256(jar, hex, &fromRecord).ok());
    EXPECT_FALSE(fromRecord);
    EXPECT_EQ(hex, sha256Hex(original));
    // Too fresh to be recorded; a machine slow enough to take the settling
    // time over the hash has nothing to show here.
    if (std::chrono::steady_clock::now() - written < std::chrono::milliseconds(50)) {
      EXPECT_FALSE(fixture::exists(digestRecordPath(jar)));
    }
    letItSettle();
    ASSERT_TRUE(recordedFileSHA256(jar, hex, &fromRecord).ok());
    EXPECT_FALSE(fromRecord);
    ASSERT_TRUE(recordedFileSHA256(jar, hex, &fromRecord).ok());
    EXPECT_TRUE(fromRecord);
    EXPECT_EQ(hex, sha256Hex(original));

    // Changed soon after it was recorded.
    row.change();
    ASSERT_TRUE(recordedFileSHA256(jar, hex, &fromRecord).ok());
    EXPECT_FALSE(fromRecord);
    EXPECT_EQ(hex, sha256Hex(fixture::readFile(jar)));
    // ... and recorded anew once settled.
    letItSettle();
    ASSERT_TRUE(recordedFileSHA256(jar, hex, &fromRecord).ok());
    ASSERT_TRUE(recordedFileSHA256(jar, hex, &fromRecord).ok());
    EXPECT_TRUE(fromRecord);
  }
}

TEST(DigestRecord, UnreadableFilesAreFailuresNamingThem) {
  fixture::TempDir folder;
  fixture::makeFolders(folder / "a folder");
  for (const char* name : {"missing.jar", "a folder"}) {
    SCOPED_TRACE(name);
    std::string hex = "stale";
    const Status status = recordedFileSHA256(folder / name, hex);
    EXPECT_FALSE(status.ok());
    EXPECT_NE(status.reason().find(folder / name), std::string::npos) << status.reason();
    EXPECT_EQ(hex, "");
    EXPECT_FALSE(fixture::exists(digestRecordPath(folder / name)));
  }
}

}  // namespace
