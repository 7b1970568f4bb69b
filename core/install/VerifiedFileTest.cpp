/*
 * Checks when a note of a passed checksum may replace reading the file again. One test makes a
 * note, changes the jar in some way and asks whether the note still stands; the other leaves the
 * jar alone and asks with a wrong path, a wrong checksum or no note.
 */
#include "VerifiedFile.h"

#include "Crc.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using fixture::TempDir;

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
         // The bytes are the same as the jar's, so a new checksum would pass; the note falls
         // because the file is another one.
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
         // Overwrites the first "t" with "T", so the size stays at 19 bytes and cannot give the
         // change away.
         ASSERT_EQ(pwrite(fd, "T", 1, 0), 1);
         // One second after the epoch, so the modification time differs from the noted one however
         // coarse the file system's clock is.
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
    const std::string crc = fileCRC(jar);
    std::optional<VerifiedFile> note;
    ASSERT_TRUE(verifyFileCRCNoting(jar, crc, note));
    ASSERT_TRUE(note);
    // A failed ASSERT inside the change only leaves that lambda; the check below still runs.
    row.change(jar, temp.path());
    EXPECT_EQ(stillVerified(note, jar, crc), row.stillVerified);
  }
}

TEST(VerifiedFileTest, ANoteAnswersOnlyForItsPathAndItsChecksum) {
  TempDir temp;
  const std::string jar = temp / "client_standard.jar";
  fixture::writeFile(jar, "the standard client");
  fixture::writeFile(temp / "client_other.jar", "the standard client");
  const std::string crc = fileCRC(jar);
  std::optional<VerifiedFile> note;
  ASSERT_TRUE(verifyFileCRCNoting(jar, crc, note));
  // The other jar has the same bytes and so the same checksum: the path alone decides.
  EXPECT_FALSE(stillVerified(note, temp / "client_other.jar", crc));
  EXPECT_FALSE(stillVerified(note, jar, "1"));
  EXPECT_FALSE(stillVerified(note, jar, ""));
  EXPECT_FALSE(stillVerified(std::nullopt, jar, crc));

  // A check that fails leaves no note, and says why as verifyFileCRC does.
  const Status failed = verifyFileCRCNoting(jar, "1", note);
  // `note` was filled by the check above, so finding it empty afterwards shows that the failure
  // cleared it.
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.reason(), verifyFileCRC(jar, "1").reason());
  EXPECT_FALSE(note);
  EXPECT_FALSE(verifyFileCRCNoting(temp / "missing.jar", crc, note));
  EXPECT_FALSE(note);
}

}  // namespace
