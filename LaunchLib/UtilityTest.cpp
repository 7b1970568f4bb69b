/*
 * Runs the file search against a real folder tree and the data-folder lookup against changed
 * environment variables. The search tests share a fixture that builds the tree anew for each test,
 * so one test may add or lock folders without disturbing the next. Pattern rules are checked as a
 * table of rows with the order ignored; listing order has a test of its own. Printed messages are
 * captured in the process, except for the unreadable folder, where a child process sends them to
 * standard error to be matched there.
 */
#include "Utility.h"

#include "ScopedEnvironment.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

namespace {

using fixture::TempDir;
using Paths = std::vector<std::string>;

// A data folder as the searches meet it:
//   a.jar b.txt bcd client.jar.old libjvm.so mylib noext
//   lib/        c.jar libjvm.so
//   folder.jar/ inside.txt         (a folder with a jar's name)
//   link.jar -> lib                (a link to a folder)
class FindFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"a.jar", "b.txt", "bcd", "client.jar.old", "libjvm.so", "mylib", "noext"})
      fixture::writeFile(root / name, "x");
    fixture::makeFolders(root / "lib");
    fixture::writeFile(root / "lib/c.jar", "x");
    fixture::writeFile(root / "lib/libjvm.so", "x");
    fixture::makeFolders(root / "folder.jar");
    fixture::writeFile(root / "folder.jar/inside.txt", "x");
    // The target is resolved from the link's own folder, so plain "lib" leads to the lib folder
    // beside it.
    ASSERT_EQ(symlink("lib", (root / "link.jar").c_str()), 0);
  }

  // Relative names become root + "/" + name; absolute ones stay.
  Paths full(const Paths& names) const {
    Paths paths;
    for (const auto& name : names) paths.push_back(name[0] == '/' ? name : root / name);
    return paths;
  }

  TempDir root;
};

// Sorting keeps duplicates, so a path appended twice still differs from one appended once.
Paths sorted(Paths paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

struct MatchCase {
  const char* name;
  std::string pattern;
  bool exact;
  bool recursive;
  Paths expected;  // in any order
};

// Some rows traced: "abc" loses its first letter, and "bc" is found in "bcd". With "/opt/x.jar"
// and recursion three folders are listed, the root, lib and folder.jar, so the pattern comes three
// times; link.jar is not entered and adds none.
TEST_F(FindFilesTest, MatchesNamesByTheLaunchersRules) {
  // Holds link.jar, since a link counts as an entry, but not lib and folder.jar, which are real
  // folders.
  const Paths everyFile = {"a.jar", "b.txt", "bcd", "client.jar.old", "libjvm.so", "link.jar", "mylib", "noext"};
  const MatchCase cases[] = {
      {"star-dot-jar also matches inside the name", "*.jar", false, false, {"a.jar", "client.jar.old", "link.jar"}},
      {"recursion adds the subfolder's jars only", "*.jar", false, true,
       {"a.jar", "client.jar.old", "link.jar", "lib/c.jar"}},
      {"recursion enters a folder named like a jar", "*.txt", false, true, {"b.txt", "folder.jar/inside.txt"}},
      {"star-dot-star matches names without a dot", "*.*", false, false, everyFile},
      {"a lone star matches everything", "*", false, false, everyFile},
      {"star-text-star needs no literal star", "*lib*", false, false, {"libjvm.so", "mylib"}},
      {"first character is dropped", "abc", false, false, {"bcd"}},
      {"case matters", "*.TXT", false, true, {}},
      {"empty pattern matches nothing", "", false, true, {}},
      {"empty exact pattern matches nothing", "", true, true, {}},
      {"exact, recursive, depth first", "libjvm.so", true, true, {"libjvm.so", "lib/libjvm.so"}},
      {"exact, this folder only", "libjvm.so", true, false, {"libjvm.so"}},
      {"exact is case sensitive", "B.txt", true, false, {}},
      {"a folder never matches", "lib", true, true, {}},
      {"a folder named like a jar never matches", "folder.jar", true, true, {}},
      {"a link matches and is not followed", "c.jar", true, true, {"lib/c.jar"}},
      {"a link to a folder is an entry", "link.jar", true, true, {"link.jar"}},
      {"absolute pattern appended once", "/opt/x.jar", false, false, {"/opt/x.jar"}},
      {"absolute pattern appended per folder listed", "/opt/x.jar", true, true,
       {"/opt/x.jar", "/opt/x.jar", "/opt/x.jar"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // New for each row, because FindFiles only appends.
    Paths results;
    Utility::FindFiles(root.path(), row.pattern, results, row.exact, row.recursive);
    EXPECT_EQ(sorted(results), sorted(full(row.expected)));
  }
}

// The order is the file system's listing order, each subfolder's matches
// standing where the subfolder stands.
TEST_F(FindFilesTest, SearchesDepthFirstInListingOrder) {
  namespace fs = std::filesystem;
  // The first element stands for earlier results, which must stay in front.
  Paths expected = {"kept"};
  // The expected order is read from the folder itself, because listing order differs between file
  // systems.
  for (const auto& entry : fs::directory_iterator(root.path())) {
    // is_directory() follows links, so without the second test link.jar would be taken for a
    // folder, which the search does not do.
    if (entry.is_directory() && !entry.is_symlink()) {
      // One inner level is enough, as the fixture's subfolders hold only files.
      for (const auto& inner : fs::directory_iterator(entry.path())) expected.push_back(inner.path().string());
    } else {
      expected.push_back(entry.path().string());
    }
  }

  Paths results = {"kept"};
  Utility::FindFiles(root.path(), "*.*", results, false, true);
  EXPECT_EQ(results, expected);
}

TEST_F(FindFilesTest, AddsTheSeparatorEvenAfterATrailingSlash) {
  Paths results;
  // The search joins with "/" whatever the folder ends in, so the doubled slash belongs to the
  // expected text.
  Utility::FindFiles(root.path() + "/", "a.jar", results, true, false);
  EXPECT_EQ(results, Paths{root.path() + "//a.jar"});
}

TEST_F(FindFilesTest, AMissingFolderIsReportedAndAddsNothing) {
  const std::string missing = root / "missing";
  Paths results = {"kept"};
  testing::internal::CaptureStdout();
  // A pattern starting with "/" is appended after a folder is listed; the early return on a failed
  // open must skip that too.
  Utility::FindFiles(missing, "/opt/x.jar", results, false, true);
  // Error 2 is ENOENT.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error(2) opening " + missing + "\n");
  EXPECT_EQ(results, Paths{"kept"});
}

// A subfolder that cannot be opened is reported and skipped; the search goes
// on. Root opens any folder, so the search runs in a child process that gives
// up root first.
TEST_F(FindFilesTest, AnUnreadableSubfolderIsReportedAndSkipped) {
  fixture::makeFolders(root / "locked");
  // This name matches "*.jar", so its absence from the found lines shows that the folder was not
  // read.
  fixture::writeFile(root / "locked/hidden.jar", "x");
  ASSERT_EQ(chmod((root / "locked").c_str(), 0), 0);
  // Once the child has given up root, it runs as user 65534 and needs the read and search rights
  // for others to list the root.
  ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);

  // The text becomes part of a regular expression, hence the escaped parentheses; 13 is EACCES.
  const std::string lockedLine = "Error\\(13\\) opening " + root.path() + "/locked\n";
  // The block runs in a child process, so the dropped user and the redirected output do not reach
  // other tests. The group is changed first, because after setuid the process may no longer do so;
  // exit code 10 marks a failed change. The macro matches standard error only, which is why
  // standard output is sent there. Sorting fixes the order of the found lines: "lib/c.jar" comes
  // before "link.jar" because 'b' is less than 'n'. The closing $ refuses further lines.
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
        Paths results;
        dup2(2, 1);  // the report and the results on one stream
        Utility::FindFiles(root.path(), "*.jar", results, false, true);
        std::sort(results.begin(), results.end());
        for (const auto& path : results) std::fprintf(stderr, "found %s\n", path.c_str());
        std::fflush(nullptr);
        _exit(0);
      },
      ::testing::ExitedWithCode(0),
      lockedLine + ".*found " + root.path() + "/a.jar\nfound " + root.path() + "/client.jar.old\nfound " +
          root.path() + "/lib/c.jar\nfound " + root.path() + "/link.jar\n$");
}

// Both branches return the empty text, so only the printed message tells them apart.
TEST(UtilityTest, GetJVMDllPathNeverAcceptsAPath) {
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {"/opt/java", "Unable to find jvm.dll at specified location.\n"},
      {"", "A path must be specified to override the default java path\n"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE("path \"" + row.path + "\"");
    testing::internal::CaptureStdout();
    EXPECT_EQ(Utility::GetJVMDllPath(row.path), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), row.message);
  }
}

TEST(UtilityTest, ExePathIsMorvRadizaInTheUsersDataFolder) {
  TempDir temp;
  const std::string home = temp / "home";
  const std::string homeData = home + "/.local/share";
  const struct {
    const char* name;
    // No value stands for an unset variable, as distinct from one set to empty text; both must
    // lead to the home folder.
    std::optional<std::string> xdgDataHome;
    std::string dataFolder;  // expected, and created by the call
  } cases[] = {
      {"XDG_DATA_HOME names a missing folder", temp / "xdg/data", temp / "xdg/data"},
      {"trailing slashes are dropped", temp / "other//", temp / "other"},
      {"XDG_DATA_HOME unset", std::nullopt, homeData},
      {"XDG_DATA_HOME empty", std::string(), homeData},
      {"a relative XDG_DATA_HOME is ignored", std::string("relative/data"), homeData},
  };
  // Points HOME into the temporary folder before any row runs, so that the fallback rows create
  // .local/share there and not in the real home.
  ScopedEnvironment homeVariable("HOME", home);
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    ScopedEnvironment xdg("XDG_DATA_HOME", row.xdgDataHome);
    EXPECT_EQ(Utility::ExePath(), row.dataFolder + "/Morv Radiza");
    // The last three rows share homeData, so only the first of them finds the folder missing.
    EXPECT_TRUE(std::filesystem::is_directory(row.dataFolder));
    EXPECT_FALSE(fixture::exists(row.dataFolder + "/Morv Radiza"));
  }
}

TEST(UtilityTest, ConvertToCharPtrGivesTheCallerACopy) {
  // The length is given because a literal alone would end at its first NUL.
  std::string text("a\0b", 3);
  // The array form frees with delete[], as memory from new char[] requires.
  std::unique_ptr<char[]> copy(Utility::ConvertToCharPtr(text));
  ASSERT_NE(copy.get(), text.data());
  // Four bytes are three of text plus the terminator; memcmp, unlike strcmp, goes on past the NUL
  // in the middle.
  EXPECT_EQ(std::memcmp(copy.get(), "a\0b", 4), 0);
  copy[0] = 'z';
  EXPECT_EQ(text, std::string("a\0b", 3));
}

}  // namespace
