/*
 * Checks the naming rules on strings alone, without touching a disk. One test pins the runtime's
 * paths, one runs client names through clientJarName and then isSafeJarName, and one builds the
 * names of files that go beside another and takes such names apart. The last two work from tables,
 * where a new case is a new row and the traced name tells which row failed.
 */
#include "DataFolder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DataFolder, TheRuntimeLivesBelowTheDataFolder) {
  // The blank in the folder's name must come through unchanged; only client names have blanks
  // replaced.
  const RuntimeLayout layout = runtimeLayout("/d/Morv Radiza", "linux64");
  EXPECT_EQ(layout.archive, "/d/Morv Radiza/runtime.zip");
  EXPECT_EQ(layout.unpackFolder, "/d/Morv Radiza/linux64");
  EXPECT_EQ(layout.runtimeFolder, "/d/Morv Radiza/linux64/runtime");
  EXPECT_EQ(layout.hashFile, "/d/Morv Radiza/linux64/runtime/hash");
}

TEST(DataFolder, JarNamesFollowTheClientNames) {
  // Each blank becomes its own "_": the two leading ones in "  two  blanks" follow the prefix's
  // "_", which makes three in a row. Other white space, such as the tab, is kept.
  const struct {
    const char* name;
    const char* jar;
    bool safe;
  } cases[] = {
      {"Standard", "client_standard.jar", true},
      {"Low Memory", "client_low_memory.jar", true},
      {"Low Memory Client", "client_low_memory_client.jar", true},
      {"  two  blanks", "client___two__blanks.jar", true},
      {"Tab\there", "client_tab\there.jar", true},
      {"\xC3\x89T\xC3\x89", "client_\xC3\x89t\xC3\x89.jar", true},  // only ASCII capitals are lowered
      {"", "client_.jar", true},
      {"../../evil", "client_../../evil.jar", false},
      {"a/b", "client_a/b.jar", false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(clientJarName(row.name), row.jar);
    // The finished jar name is judged, so the row shows that "client_" in front of "../../evil"
    // does not hide its slashes.
    EXPECT_EQ(isSafeJarName(clientJarName(row.name)), row.safe);
  }
  // Outside the table because a const char* row would end at the NUL. The explicit length 8 keeps
  // the bytes after it.
  EXPECT_FALSE(isSafeJarName(clientJarName(std::string("nul\0byte", 8))));
}

// The files that go beside another, and the names they are told apart by.
TEST(DataFolder, FilesBesideAnotherCarryItsNameAndASuffix) {
  EXPECT_EQ(resumeRecordPath("/d/runtime.zip"), "/d/runtime.zip.resume");
  EXPECT_EQ(partialJarPath("/d/client_standard.jar"), "/d/client_standard.jar.part");
  EXPECT_EQ(digestRecordPath("/d/client_standard.jar"), "/d/client_standard.jar.sha256-record");
  EXPECT_EQ(temporaryPattern("/d/manifest-serial"), "/d/manifest-serial.XXXXXX");
  // An empty column means that the name is not of that kind. The near misses each fail another
  // test of temporaryBase: ".a1B2c3" leaves no base, "hash.a1B2c" has no dot seven from the end,
  // and "hash.a1-2c3" has a character that is neither letter nor digit.
  const struct {
    const char* name;
    const char* resumed;   // fileOfResumeRecord
    const char* recorded;  // fileOfDigestRecord
    const char* base;      // temporaryBase
  } rows[] = {
      // ".resume" has the form of mkstemp's suffix too: the clean-up tells a
      // record from a temporary by the file it belongs to.
      {"runtime.zip.resume", "runtime.zip", "", "runtime.zip"},
      {"client_a.jar.part.resume", "client_a.jar.part", "", "client_a.jar.part"},
      {"client_a.jar.sha256-record", "", "client_a.jar", ""},
      {"manifest-serial.a1B2c3", "", "", "manifest-serial"},
      {"client_a.jar.sha256-record.Zz09aA", "", "", "client_a.jar.sha256-record"},
      {"hash.a1B2c3", "", "", "hash"},
      {".a1B2c3", "", "", ""},
      {"hash.a1B2c", "", "", ""},
      {"hash.a1-2c3", "", "", ""},
      {"client_a.jar", "", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(fileOfResumeRecord(row.name), row.resumed);
    EXPECT_EQ(fileOfDigestRecord(row.name), row.recorded);
    EXPECT_EQ(temporaryBase(row.name), row.base);
  }
}

}  // namespace
