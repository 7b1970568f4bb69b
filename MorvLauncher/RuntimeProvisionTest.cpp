/*
 * Checks how a runtime is picked from a parsed manifest, where its files belong on disk and how a
 * stored hash tells whether the installed copy is current. Two tests pass JSON text to
 * findRuntimeEntry, one for its results and one for its type errors. Another fixes the paths that
 * runtimeLayout builds, and the last uses such a layout in a temporary folder, writing the hash
 * file and comparing it in steps that build on each other.
 */
#include "RuntimeProvision.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using fixture::TempDir;
using nlohmann::json;

// Names compare exactly, so a different case or a trailing blank is no match. An absent or null
// "runtimes" gives an empty result, not an exception.
TEST(RuntimeProvision, FindsTheFirstEntryNamedForThisPlatform) {
  const struct {
    const char* row;
    const char* manifest;
    bool found;
    const char* url;
  } cases[] = {
      {"only other platforms", R"({"runtimes": [{"name": "osx64", "url": "m", "crc32": "1"}]})", false, ""},
      {"match", R"({"runtimes": [{"name": "osx64", "url": "m", "crc32": "1"},
                                 {"name": "linux64", "url": "l", "crc32": "2"}]})", true, "l"},
      {"first of two matches", R"({"runtimes": [{"name": "linux64", "url": "first", "crc32": "1"},
                                                {"name": "linux64", "url": "second", "crc32": "2"}]})", true, "first"},
      {"case differs", R"({"runtimes": [{"name": "Linux64", "url": "x", "crc32": "1"}]})", false, ""},
      {"trailing blank", R"({"runtimes": [{"name": "linux64 ", "url": "x", "crc32": "1"}]})", false, ""},
      {"no runtimes", R"({"meta": {"mac-version": "1.0"}})", false, ""},
      {"null runtimes", R"({"runtimes": null})", false, ""},
      {"entries after the match are not read", R"({"runtimes": [{"name": "linux64", "url": "l", "crc32": "2"}, 7]})",
       true, "l"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.row);
    const auto entry = findRuntimeEntry(json::parse(row.manifest), "linux64");
    // Stops the test on a mismatch, so the rows after it are not run.
    ASSERT_EQ(entry.has_value(), row.found);
    if (entry) {
      EXPECT_EQ(entry->name, "linux64");
      EXPECT_EQ(entry->url, row.url);
    }
  }
}

TEST(RuntimeProvision, EntriesUpToTheMatchMustBeWhole) {
  // An earlier entry without "url" raises the type error although the match is complete.
  EXPECT_THROW(findRuntimeEntry(json::parse(R"({"runtimes": [{"name": "osx64", "crc32": "1"},
                                                      {"name": "linux64", "url": "l", "crc32": "2"}]})"),
                                "linux64"),
               json::type_error);
  // A number is not turned into text: crc32 has to be a JSON string even in the entry that
  // matches.
  EXPECT_THROW(findRuntimeEntry(json::parse(R"({"runtimes": [{"name": "linux64", "url": "l", "crc32": 2}]})"),
                                "linux64"),
               json::type_error);
  // Only null or absence counts as "no runtimes"; a value of another type throws.
  EXPECT_THROW(findRuntimeEntry(json::parse(R"({"runtimes": "linux64"})"), "linux64"), json::type_error);
}

TEST(RuntimeProvision, LayoutLivesBelowTheDataFolder) {
  const RuntimeLayout layout = runtimeLayout("/d/Morv Radiza", "linux64");
  EXPECT_EQ(layout.archive, "/d/Morv Radiza/runtime.zip");
  EXPECT_EQ(layout.unpackFolder, "/d/Morv Radiza/linux64");
  EXPECT_EQ(layout.runtimeFolder, "/d/Morv Radiza/linux64/runtime");
  EXPECT_EQ(layout.hashFile, "/d/Morv Radiza/linux64/runtime/hash");
}

TEST(RuntimeProvision, HashFileDecidesWhetherTheRuntimeIsCurrent) {
  TempDir data;
  const RuntimeLayout layout = runtimeLayout(data.path(), "linux64");
  EXPECT_TRUE(runtimeIsCurrent(layout, "")) << "no hash file holds the empty text";
  EXPECT_FALSE(runtimeIsCurrent(layout, "1a2b"));

  // Has to come before makeFolders: it shows that writing reports failure and does not create the
  // folder itself.
  EXPECT_FALSE(writeRuntimeHash(layout, "1a2b")) << "its folder does not exist yet";
  fixture::makeFolders(layout.runtimeFolder);
  ASSERT_TRUE(writeRuntimeHash(layout, "1a2b"));
  EXPECT_EQ(fixture::readFile(layout.hashFile), "1a2b") << "exactly the text, no line end";
  EXPECT_TRUE(runtimeIsCurrent(layout, "1a2b"));
  // The texts compare byte by byte, so neither another case nor a mere prefix counts as current.
  EXPECT_FALSE(runtimeIsCurrent(layout, "1A2B"));
  EXPECT_FALSE(runtimeIsCurrent(layout, "1a2"));

  fixture::writeFile(layout.hashFile, "1a2b\n");
  EXPECT_FALSE(runtimeIsCurrent(layout, "1a2b")) << "a line end makes it differ";
  // The file holds five bytes here and gets four. Reading back exactly "ffff" shows that the old
  // content is replaced, with no byte left over.
  ASSERT_TRUE(writeRuntimeHash(layout, "ffff"));
  EXPECT_EQ(fixture::readFile(layout.hashFile), "ffff");

  // Nothing but the hash file is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(layout.runtimeFolder),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
