#include "FileDigests.h"

#include "Crc.h"
#include "Sha256.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using fixture::TempDir;

// A file changed less than 0.1 s ago is read, but its judgement is not kept.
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
    // Taken before the write: a pause between the write and this clock
    // reading would otherwise make a settled file look fresh.
    const auto written = std::chrono::steady_clock::now();
    fixture::writeFile(jar, original);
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

// The records players have, in the form earlier launchers wrote them, stay
// good: "v1 <device> <inode> <size> <modified s.ns> <changed s.ns> <sha256>".
TEST(DigestRecord, ARecordOfTheKnownFormIsTakenAsItStands) {
  fixture::TempDir folder;
  const std::string jar = folder / "client_standard.jar";
  fixture::writeFile(jar, "jar bytes");
  struct stat info {};
  ASSERT_EQ(::stat(jar.c_str(), &info), 0);
  const std::string recorded(64, 'a');  // not the file's digest: only a record can give it
  fixture::writeFile(jar + ".sha256-record",
                     "v1 " + std::to_string(info.st_dev) + " " + std::to_string(info.st_ino) + " " +
                         std::to_string(info.st_size) + " " + std::to_string(info.st_mtim.tv_sec) + "." +
                         std::to_string(info.st_mtim.tv_nsec) + " " + std::to_string(info.st_ctim.tv_sec) + "." +
                         std::to_string(info.st_ctim.tv_nsec) + " " + recorded + "\n");
  std::string hex;
  bool fromRecord = false;
  ASSERT_TRUE(recordedFileSHA256(jar, hex, &fromRecord).ok());
  EXPECT_TRUE(fromRecord);
  EXPECT_EQ(hex, recorded);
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

// A jar checked once; then something happens to it, and the note either
// still stands for it or not.
TEST(VerifiedFileTest, ANoteStandsOnlyForTheFileThatWasRead) {
  struct Case {
    const char* what;
    std::function<void(const std::string& jar, const std::string& folder)> change;
    bool stillVerified;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](const std::string&, const std::string&) {}, true},
      {"replaced by a copy (another inode)",
       [](const std::string& jar, const std::string& folder) {
         fixture::writeFile(folder + "/new.jar", "the standard client");
         ASSERT_EQ(std::rename((folder + "/new.jar").c_str(), jar.c_str()), 0);
       },
       false},
      {"appended to", [](const std::string& jar, const std::string&) { fixture::writeFile(jar, "the standard client!"); },
       false},
      {"rewritten in place with as many bytes, another time",
       [](const std::string& jar, const std::string&) {
         const int fd = open(jar.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(pwrite(fd, "T", 1, 0), 1);
         const timespec times[2] = {{1, 0}, {1, 0}};
         ASSERT_EQ(futimens(fd, times), 0);
         close(fd);
       },
       false},
      {"removed", [](const std::string& jar, const std::string&) { ASSERT_EQ(unlink(jar.c_str()), 0); }, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.what);
    TempDir temp;
    const std::string jar = temp / "client_standard.jar";
    fixture::writeFile(jar, "the standard client");
    letItSettle();
    const std::string crc = fileCRC(jar);
    std::optional<VerifiedFile> note;
    ASSERT_TRUE(verifyFileCRCNoting(jar, crc, note));
    ASSERT_TRUE(note);
    row.change(jar, temp.path());
    EXPECT_EQ(stillVerified(note, jar, crc), row.stillVerified);
  }
}

TEST(VerifiedFileTest, ANoteAnswersOnlyForItsPathAndItsChecksum) {
  TempDir temp;
  const std::string jar = temp / "client_standard.jar";
  fixture::writeFile(jar, "the standard client");
  fixture::writeFile(temp / "client_other.jar", "the standard client");
  letItSettle();
  const std::string crc = fileCRC(jar);
  std::optional<VerifiedFile> note;
  ASSERT_TRUE(verifyFileCRCNoting(jar, crc, note));
  ASSERT_TRUE(note);
  EXPECT_FALSE(stillVerified(note, temp / "client_other.jar", crc));
  EXPECT_FALSE(stillVerified(note, jar, "1"));
  EXPECT_FALSE(stillVerified(note, jar, ""));
  EXPECT_FALSE(stillVerified(std::nullopt, jar, crc));

  // A check that fails leaves no note, and says why as verifyFileCRC does.
  const Status failed = verifyFileCRCNoting(jar, "1", note);
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.reason(), verifyFileCRC(jar, "1").reason());
  EXPECT_FALSE(note);
  EXPECT_FALSE(verifyFileCRCNoting(temp / "missing.jar", crc, note));
  EXPECT_FALSE(note);
}

// The note follows the record's rule: a file changed a moment ago (in the
// same tick of the file clock, a change after the read could keep its
// identity) is checked, but nothing is kept of it.
TEST(VerifiedFileTest, AFileChangedAMomentAgoIsCheckedButNotNoted) {
  TempDir temp;
  const std::string jar = temp / "client_standard.jar";
  fixture::writeFile(jar, "the standard client");
  const auto written = std::chrono::steady_clock::now();
  std::optional<VerifiedFile> note;
  ASSERT_TRUE(verifyFileCRCNoting(jar, fileCRC(jar), note));
  if (std::chrono::steady_clock::now() - written < std::chrono::milliseconds(50)) {
    EXPECT_FALSE(note);
  }
}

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
