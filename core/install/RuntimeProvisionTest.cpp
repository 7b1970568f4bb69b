/*
 * Exercises the path of a Java runtime from its manifest entry to an installed folder. The plain
 * tests call the manifest readers and the hash file functions directly. The RuntimeInstall tests
 * run the whole install against a local server and a temporary data folder: publish puts an
 * archive on the server and returns its entry, install runs it and keeps the failure text, and the
 * test then looks at the files, the messages and the log. The hash file links the two groups,
 * since its text decides whether a later install downloads again.
 */
#include "RuntimeProvision.h"

#include "Crc.h"
#include "FixtureServer.h"
#include "TempDir.h"
#include "ZipBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace {

using fixture::FixtureServer;
using fixture::TempDir;
using fixture::zipFile;
using fixture::zipFolder;
using nlohmann::json;

// Records what the install showed, and can press Cancel at a given message.
struct RecordingProgress : ProgressSink {
  std::vector<std::string> messages;
  // Stays in force for later installs until a test clears it.
  std::string cancelAt;  // Update with a message starting like this answers Cancel
  bool confirmed = false;
  // The message is recorded before the answer, so the one that cancels is in `messages` too. An
  // empty cancelAt has to be tested first, because an empty text is a prefix of every message and
  // would cancel at once.
  bool Update(int, const std::string& message) override {
    messages.push_back(message);
    return cancelAt.empty() || message.rfind(cancelAt, 0) != 0;
  }
  bool Pulse() override { return true; }
  // The assignment is also the answer: it says yes and leaves a trace that the question was asked.
  bool ConfirmCancel() override { return confirmed = true; }
  void Resume() override {}
  void Disable() override {}
  void LogError(const std::string& line) override { logged.push_back(line); }
  std::vector<std::string> logged;
};

// A data folder and an update server that publishes runtime archives.
class RuntimeInstall : public ::testing::Test {
 protected:
  // Publishes an archive of `items` and returns its manifest entry.
  FileEntry publish(const std::vector<fixture::ZipItem>& items) {
    // The count gives each archive its own file (runtime-1.zip, runtime-2.zip), while the URL
    // below stays the same. A second publish therefore changes what the server sends for
    // /runtime.zip, as a new release would.
    const std::string archive = serverFolder / ("runtime-" + std::to_string(++published) + ".zip");
    fixture::writeZip(archive, items);
    fixture::Response response;
    response.file = archive;
    server.set("/runtime.zip", response);
    // The checksum is taken from the archive as written, so the entry is right unless a test
    // alters it afterwards.
    return {"linux64", server.url("/runtime.zip"), fileCRC(archive), ""};
  }

  bool install(const FileEntry& entry) {
    // Only the error lines start afresh. `messages` and `log.lines` go on growing from one install
    // to the next, so a test that wants those of one install must clear them itself.
    progress.logged.clear();
    DownloadOptions options;
    options.http.log = &log;
    // A success is told by its empty reason, which is what the return value below tests.
    reason = installRuntime(data.path(), entry, progress, options).reason();
    return reason.empty();
  }

  // launcher.log's lines.
  struct Lines : EventLog {
    std::vector<std::string> lines;
    void Record(const std::string& line) override { lines.push_back(line); }
  } log;

  std::string file(const std::string& relative) const { return fixture::readFile(data / relative); }

  TempDir data, serverFolder;
  FixtureServer server;
  RecordingProgress progress;
  // Bound to the vector inside `progress`, so it must be declared after it, and the clear in
  // install empties this view as well.
  std::vector<std::string>& logged = progress.logged;  // the unpacking's error lines
  std::string reason;                                  // the last install's failure
  int published = 0;
};

TEST(RuntimeProvision, FindsTheFirstEntryNamedForThisPlatform) {
  // `url` is compared only in rows that find an entry. In the last row the 7 is no object and
  // would raise an error if it were read, so that row passes only when the search stops at the
  // match.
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
    // The assertion has to come before the entry is used, and it ends the test at the first wrong
    // row, which the trace names.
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
  // The matching entry itself is at fault here: its crc32 is the number 2, not the text "2".
  EXPECT_THROW(findRuntimeEntry(json::parse(R"({"runtimes": [{"name": "linux64", "url": "l", "crc32": 2}]})"),
                                "linux64"),
               json::type_error);
  // A "runtimes" of another type is an error, unlike a missing or null one, which counts as no
  // entry.
  EXPECT_THROW(findRuntimeEntry(json::parse(R"({"runtimes": "linux64"})"), "linux64"), json::type_error);
}

TEST(RuntimeProvision, PatchesOfAnotherFormAreLeftOutNeverAnError) {
  const std::string sha(64, 'a');
  // `from` and `size` go into the JSON as they are, so a row chooses their type: "\"1a\"" becomes
  // a text and "1" a number. The digest is put between quotes here, so rows can vary only its
  // characters.
  const auto patch = [&](const std::string& from, const std::string& size, const std::string& digest) {
    return R"({"from": )" + from + R"(, "url": "p", "sha256": ")" + digest + R"(", "size": )" + size + "}";
  };
  const struct {
    const char* row;
    std::string patches;  // the linux64 entry's "patches"
    std::size_t found;
  } cases[] = {
      {"two patches", "[" + patch("\"1a\"", "10", sha) + ", " + patch("\"2b\"", "20", sha) + "]", 2},
      {"no patches", "null", 0},
      {"not a list", patch("\"1a\"", "10", sha), 0},
      {"an element that is no object", "[7, " + patch("\"1a\"", "10", sha) + "]", 1},
      {"from is no text", "[" + patch("1", "10", sha) + "]", 0},
      {"a negative size", "[" + patch("\"1a\"", "-1", sha) + "]", 0},
      {"a size that is text", "[" + patch("\"1a\"", "\"10\"", sha) + "]", 0},
      {"a sha256 in capitals", "[" + patch("\"1a\"", "10", std::string(64, 'A')) + "]", 0},
      {"a sha256 too short", "[" + patch("\"1a\"", "10", "abc") + "]", 0},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.row);
    // The osx64 entry comes first and has a well-formed patch of its own, from "9". If patches of
    // another platform were taken, the count would be one too high and offers[0] would not be
    // "1a".
    const json manifest = json::parse(R"({"runtimes": [{"name": "osx64", "url": "m", "crc32": "1", "patches": [)" +
                                      patch("\"9\"", "1", sha) + R"(]}, {"name": "linux64", "url": "l", "crc32": "2", "patches": )" +
                                      row.patches + "}]}");
    const auto offers = findRuntimePatches(manifest, "linux64");
    ASSERT_EQ(offers.size(), row.found);
    // In each row that finds patches the first good one is from "1a" with size 10, also where a 7
    // stands before it and is skipped.
    if (!offers.empty()) {
      EXPECT_EQ(offers[0].from, "1a");
      EXPECT_EQ(offers[0].size, 10u);
      EXPECT_EQ(offers[0].sha256, sha);
    }
  }
  // The same manifest makes findRuntimeEntry throw. Patches are optional, so here it gives an
  // empty list, as does a manifest that is no object at all.
  EXPECT_TRUE(findRuntimePatches(json::parse(R"({"runtimes": "linux64"})"), "linux64").empty());
  EXPECT_TRUE(findRuntimePatches(json::parse("[]"), "linux64").empty());
}

TEST(RuntimeProvision, ASizeIsAWholeNumberOfBytesWhenGiven) {
  // The size is put into the JSON unquoted so that a case can have any type, and an empty text
  // leaves the key out altogether.
  const auto sizeIn = [](const std::string& size) {
    return findRuntimeEntry(
               json::parse(R"({"runtimes": [{"name": "linux64", "url": "l", "crc32": "2")" +
                           (size.empty() ? std::string() : ", \"size\": " + size) + "}]}"),
               "linux64")
        ->size;
  };
  EXPECT_EQ(sizeIn(""), std::nullopt);
  EXPECT_EQ(sizeIn("null"), std::nullopt);
  // Zero is a size that was given, and must not be confused with none.
  EXPECT_EQ(sizeIn("0"), 0u);
  // More than 32 bits can hold (4294967295 at most), so a narrower type on the way would change
  // the number.
  EXPECT_EQ(sizeIn("123456789012"), 123456789012u);
  // A wrong size in the entry is an error, whereas a wrong size in a patch only drops that patch.
  for (const char* wrong : {"\"12\"", "-1", "1.5", "true", "[12]"}) {
    SCOPED_TRACE(wrong);
    EXPECT_THROW(sizeIn(wrong), json::type_error);
  }
}

TEST(RuntimeProvision, HashFileDecidesWhetherTheRuntimeIsCurrent) {
  TempDir data;
  const RuntimeLayout layout = runtimeLayout(data.path(), "linux64");
  EXPECT_FALSE(runtimeIsCurrent(layout, "")) << "an empty text never matches, not even a missing hash file";
  EXPECT_FALSE(runtimeIsCurrent(layout, "1a2b"));

  EXPECT_FALSE(writeRuntimeHash(layout, "1a2b")) << "its folder does not exist yet";
  fixture::makeFolders(layout.runtimeFolder);
  ASSERT_TRUE(writeRuntimeHash(layout, "1a2b"));
  EXPECT_EQ(fixture::readFile(layout.hashFile), "1a2b") << "exactly the text, no line end";
  EXPECT_TRUE(runtimeIsCurrent(layout, "1a2b"));
  // The texts are compared exactly: neither another case nor a mere beginning of the stored text
  // will do.
  EXPECT_FALSE(runtimeIsCurrent(layout, "1A2B"));
  EXPECT_FALSE(runtimeIsCurrent(layout, "1a2"));

  fixture::writeFile(layout.hashFile, "1a2b\n");
  EXPECT_FALSE(runtimeIsCurrent(layout, "1a2b")) << "a line end makes it differ";
  ASSERT_TRUE(writeRuntimeHash(layout, "ffff"));
  EXPECT_EQ(fixture::readFile(layout.hashFile), "ffff");

  // Nothing but the hash file is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(layout.runtimeFolder),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(RuntimeInstall, InstallsOnceAndThenTrustsTheHashFile) {
  const FileEntry entry = publish({zipFolder("runtime/"), zipFolder("runtime/bin/"),
                                      zipFile("runtime/bin/java", "#!java", 0755), zipFile("runtime/release", "17")});
  ASSERT_TRUE(install(entry));
  EXPECT_EQ(file("linux64/runtime/bin/java"), "#!java");
  // The hash file holds the manifest's own checksum text, which the next install compares with its
  // entry.
  EXPECT_EQ(file("linux64/runtime/hash"), entry.crc32);
  EXPECT_FALSE(fixture::exists(data / "runtime.zip"));
  EXPECT_EQ(progress.messages.back().rfind("Unpacking Java runtime... (", 0), 0u) << progress.messages.back();

  // Current: nothing fetched, nothing shown, a damaged file goes unnoticed.
  progress.messages.clear();
  // Changes a file but not the hash file, the only thing looked at to decide whether the runtime
  // is current.
  fixture::writeFile(data / "linux64/runtime/release", "damaged");
  ASSERT_TRUE(install(entry));
  // The one request is that of the first install.
  EXPECT_EQ(server.requestCount("/runtime.zip"), 1);
  EXPECT_TRUE(progress.messages.empty());
  EXPECT_EQ(file("linux64/runtime/release"), "damaged");
}

TEST_F(RuntimeInstall, NewRuntimeUnpacksOverTheOldOneWithoutDeleting) {
  ASSERT_TRUE(install(publish({zipFolder("runtime/"), zipFile("runtime/old-only", "old"), zipFile("runtime/both", "1")})));
  // Puts foreign bytes where the archive is downloaded to. The install must replace them rather
  // than take them for the new archive.
  fixture::writeFile(data / "runtime.zip", "left by an update that failed");
  const FileEntry second = publish({zipFolder("runtime/"), zipFile("runtime/both", "2"), zipFile("runtime/new", "n")});
  ASSERT_TRUE(install(second));
  EXPECT_EQ(file("linux64/runtime/both"), "2");
  EXPECT_EQ(file("linux64/runtime/new"), "n");
  EXPECT_EQ(file("linux64/runtime/old-only"), "old") << "files only the old runtime had remain";
  EXPECT_EQ(file("linux64/runtime/hash"), second.crc32);
  EXPECT_FALSE(fixture::exists(data / "runtime.zip"));
}

// The hash file names a runtime only while that runtime is whole: failures
// before the unpacking keep it, failures during it leave none.
TEST_F(RuntimeInstall, FailuresNeverLeaveAHashFileThatLies) {
  const FileEntry good = publish({zipFolder("runtime/"), zipFile("runtime/a", "a"), zipFile("runtime/b", "b")});
  ASSERT_TRUE(install(good));

  {
    SCOPED_TRACE("checksum differs: the archive stays, nothing is unpacked");
    FileEntry wrong = publish({zipFolder("runtime/"), zipFile("runtime/a", "changed")});
    // Changed only after publish, so the archive on the server is sound and the checksum alone can
    // fail the install.
    wrong.crc32 = "deadbeef";
    EXPECT_FALSE(install(wrong));
    // The expected text computes the checksum of the archive left in the data folder, so it also
    // depends on the install keeping that file.
    EXPECT_NE(reason.find("CRC-32 of " + data / "runtime.zip" + " is " + fileCRC(data / "runtime.zip") +
                          ", the manifest says deadbeef"),
              std::string::npos)
        << reason;
    EXPECT_TRUE(fixture::exists(data / "runtime.zip"));
    EXPECT_EQ(file("linux64/runtime/a"), "a");
    EXPECT_EQ(file("linux64/runtime/hash"), good.crc32);
  }
  {
    SCOPED_TRACE("cancelled while unpacking");
    const FileEntry next = publish({zipFolder("runtime/"), zipFile("runtime/a", "new a"), zipFile("runtime/b", "new b")});
    // Matches the start of the unpacking messages only, so the download and its check are over
    // when the cancel comes.
    progress.cancelAt = "Unpacking Java runtime";
    EXPECT_FALSE(install(next));
    // Without this the installs further down would be cancelled as well.
    progress.cancelAt.clear();
    EXPECT_FALSE(progress.confirmed) << "unpacking stops without asking";
    EXPECT_FALSE(fixture::exists(data / "linux64/runtime/hash"))
        << "half the files are new: the next start installs again, whatever the manifest then names";
    EXPECT_TRUE(reason.find("cancelled") != std::string::npos) << reason;
    EXPECT_TRUE(logged.empty());
  }
  {
    SCOPED_TRACE("server gone");
    // The cancelled install left no hash file, so a good one is needed before the next failure can
    // show that it keeps it.
    const FileEntry installed = publish({zipFolder("runtime/"), zipFile("runtime/a", "a")});
    ASSERT_TRUE(install(installed)) << reason;
    server.setBody("/runtime.zip", "", 404);
    // "1234" differs from the installed hash. With the same checksum the runtime would be current
    // and the server would not be asked.
    EXPECT_FALSE(install({"linux64", server.url("/runtime.zip"), "1234", ""}));
    EXPECT_EQ(reason, "the server answered 404 for " + server.url("/runtime.zip"));
    EXPECT_EQ(file("linux64/runtime/hash"), installed.crc32);
  }
  {
    SCOPED_TRACE("a broken archive is logged and fails");
    const std::string broken = serverFolder / "broken.zip";
    // Stored without compression, the 100000 bytes remain that long in the archive, so cutting it
    // in half ends inside this file's data and also loses the zip directory at the end.
    fixture::writeZip(broken, {zipFolder("runtime/"), zipFile("runtime/big", std::string(100000, 'x'))},
                      fixture::ZipMethod::Store);
    const std::string bytes = fixture::readFile(broken);
    fixture::writeFile(broken, bytes.substr(0, bytes.size() / 2));
    fixture::Response response;
    response.file = broken;
    server.set("/broken.zip", response);
    // The checksum is that of the cut file, so the download passes its check and the failure must
    // come from the unpacking.
    EXPECT_FALSE(install({"linux64", server.url("/broken.zip"), fileCRC(broken), ""}));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(reason, logged[0]) << "the reason is the line the player saw";
    EXPECT_FALSE(fixture::exists(data / "linux64/runtime/hash"));
  }
}

TEST_F(RuntimeInstall, ArchiveWithoutARuntimeFolderInstallsButIsNeverCurrent) {
  const FileEntry entry = publish({zipFolder("jdk/"), zipFile("jdk/release", "no runtime folder")});
  EXPECT_TRUE(install(entry));
  EXPECT_EQ(file("linux64/jdk/release"), "no runtime folder");
  EXPECT_FALSE(fixture::exists(data / "linux64/runtime/hash")) << "its folder does not exist";
  // The whole line is compared, including the system's error text and the path, because it is the
  // only sign of the problem: the install itself succeeds.
  const std::string note = "note: the runtime's hash file could not be written (No such file or directory while "
                           "creating a temporary file beside " + data / "linux64/runtime/hash" +
                           "): the next start downloads and unpacks the runtime again";
  EXPECT_NE(std::find(log.lines.begin(), log.lines.end(), note), log.lines.end()) << "no line: " << note;
  EXPECT_TRUE(install(entry));
  // With no hash file the second install cannot find the runtime current, so it makes the second
  // request.
  EXPECT_EQ(server.requestCount("/runtime.zip"), 2) << "every start installs again, as the log said";
}

TEST_F(RuntimeInstall, NotAZipIsLoggedAndUnpacksNothing) {
  const std::string page = serverFolder / "page.zip";
  fixture::writeFile(page, "<html>maintenance</html>");
  fixture::Response response;
  response.file = page;
  server.set("/page.zip", response);
  // The checksum is that of the page itself, so it passes and the unpacking is what finds that
  // this is no zip. Unlike the cut archive above, this counts as a success with one logged line.
  EXPECT_TRUE(install({"linux64", server.url("/page.zip"), fileCRC(page), ""}));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("is not a zip archive"), std::string::npos) << logged[0];
  // Not even the platform's folder is made.
  EXPECT_FALSE(fixture::exists(data / "linux64"));
}

}  // namespace
