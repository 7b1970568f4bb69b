/*
 * Runs the extraction on archives built in temporary folders and compares three things with what
 * is expected: the files on disk, the progress updates and the one logged line. Calls go through a
 * five-argument wrapper that catches the logged line, while a recording sink collects the updates
 * and can answer Cancel at a chosen one. Most tests are tables whose rows each get a folder of
 * their own, so that no row sees what another left behind. Cases that change limits or the user of
 * the whole process run in a child process and report through its exit code and stderr. The last
 * test unpacks a real Java runtime twice and starts it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "Process.h"
#include "TempDir.h"
#include "ZipBuilder.h"
#include "ZipExtract.h"

namespace {

using fixture::exists;
using fixture::readFile;
using fixture::writeFile;
using fixture::zipFile;
using fixture::zipFolder;
using fixture::ZipItem;
using fixture::zipLink;
using fixture::ZipMethod;

const std::string kTitle = "Unpacking Java runtime";

// Passes everything on to `inner` but the error line, which it keeps.
class LineKeeper : public ProgressSink {
 public:
  LineKeeper(ProgressSink& inner, std::string& line) : inner_(inner), line_(line) {}
  bool Update(int percent, const std::string& message) override { return inner_.Update(percent, message); }
  bool Pulse() override { return inner_.Pulse(); }
  bool ConfirmCancel() override { return inner_.ConfirmCancel(); }
  void Resume() override { inner_.Resume(); }
  void Disable() override { inner_.Disable(); }
  // Kept here and not passed to the inner sink. A second line would replace the first, but the
  // extraction logs at most one per call.
  void LogError(const std::string& line) override { line_ = line; }

 private:
  ProgressSink& inner_;
  std::string& line_;
};

// extractZipFile with the one line it logged in `error` (empty when none).
bool extractZipFile(const std::string& zip, const std::string& dest, const std::string& title,
                    ProgressSink& progress, std::string& error) {
  // Cleared first, so that a run that logs nothing leaves an empty string. Callers that preset
  // "(not set)" can thus tell a silent run from one that never happened.
  error.clear();
  LineKeeper keeper(progress, error);
  // The leading :: picks the four-argument function under test. ok() turns both a failure and a
  // cancel into false; the tests tell them apart by the line, which is empty after a cancel.
  return ::extractZipFile(zip, dest, title, keeper).ok();
}


// Records what the extraction shows; answers Cancel at the `cancelAt`-th
// update (counted from 1; 0: never).
class RecordingProgress : public ProgressSink {
 public:
  explicit RecordingProgress(int cancelAt = 0) : cancelAt_(cancelAt) {}
  bool Update(int percent, const std::string& message) override {
    percents.push_back(percent);
    messages.push_back(message);
    // The update is recorded before the answer is worked out, so the count is at least 1 here, a
    // cancelAt_ of 0 matches nothing, and the cancelled update itself is in the list.
    return static_cast<int>(percents.size()) != cancelAt_;
  }
  // The extraction only ever updates.
  bool Pulse() override {
    // Marks the test as failed but answers "go on", so the rest of the run can still be looked at.
    ADD_FAILURE() << "Pulse";
    return true;
  }
  bool ConfirmCancel() override {
    ADD_FAILURE() << "ConfirmCancel";
    return true;
  }
  void Resume() override { ADD_FAILURE() << "Resume"; }
  void Disable() override { ADD_FAILURE() << "Disable"; }
  void LogError(const std::string&) override {}

  std::vector<int> percents;
  std::vector<std::string> messages;

 private:
  int cancelAt_;
};

// When ok is false, info stays zeroed, so permissionsOf and sizeOf give 0 for a missing path.
// Where 0 is also the expected value, existence needs a check of its own.
struct Stat {
  bool ok = false;
  struct stat info {};
};

Stat lstatOf(const std::string& path) {
  Stat result;
  // lstat describes a symbolic link itself, so a link to a folder or file counts as neither in
  // isFolder and isFile.
  result.ok = ::lstat(path.c_str(), &result.info) == 0;
  return result;
}

bool isFolder(const std::string& path) {
  const Stat s = lstatOf(path);
  return s.ok && S_ISDIR(s.info.st_mode);
}

bool isFile(const std::string& path) {
  const Stat s = lstatOf(path);
  return s.ok && S_ISREG(s.info.st_mode);
}

mode_t permissionsOf(const std::string& path) { return lstatOf(path).info.st_mode & 07777; }

off_t sizeOf(const std::string& path) { return lstatOf(path).info.st_size; }

std::string linkTargetOf(const std::string& path) {
  std::error_code error;
  const auto target = std::filesystem::read_symlink(path, error);
  return error ? "(no link)" : target.string();
}

std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  std::error_code error;
  // With the error code passed in, a folder that cannot be read gives an empty set and no
  // exception. Only direct children are listed.
  for (const auto& item : std::filesystem::directory_iterator(folder, error))
    names.insert(item.path().filename().string());
  return names;
}

// Replaces every "$D" (the destination folder), "$T" (the test's temporary
// folder) and "$Z" (the archive) in `text`.
std::string expand(std::string text, const std::string& dest, const std::string& tmp, const std::string& zip) {
  const std::pair<const char*, const std::string*> keys[] = {{"$D", &dest}, {"$T", &tmp}, {"$Z", &zip}};
  // The search goes on behind the inserted value, so a path that happened to contain the same key
  // could not make the loop run forever. With the destination "/t/data", "$D/l" becomes
  // "/t/data/l" and the search resumes at "/l".
  for (const auto& [key, value] : keys)
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value->size()))
      text.replace(at, 2, *value);
  return text;
}

// Content that deflate cannot shrink much, so that damage in its middle
// hits the entry's data.
std::string noise(std::size_t size) {
  std::string text(size, '\0');
  std::uint32_t state = 12345;
  for (char& c : text) {
    // The product wraps at 32 bits, which unsigned arithmetic defines. The top byte is taken
    // because the low bits of such a generator repeat after few steps. From 12345 the first state
    // is 87628868, whose top byte is 5, so the text starts with byte 5 on every run.
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return text;
}

// A folder of its own for one table row: the archive and the destination.
struct Scratch {
  // Has to be declared before the two paths, which are built from it in declaration order. The
  // destination is only a name here; a test that needs the folder makes it.
  fixture::TempDir folder;
  const std::string zipPath = folder / "runtime.zip";
  const std::string destDir = folder / "data";
};

// GoogleTest makes one such object per test, not per table row, which is why the loops below use
// Scratch. tmp comes first because zip and dest are built from it.
class ZipExtractTest : public ::testing::Test {
 protected:
  // extractZipFile on `zip` into `dest`, keeping what it reported.
  bool unpack(int cancelAt = 0) {
    // A new recorder for each call, so updates of an earlier unpack in the same test do not add
    // up.
    progress = RecordingProgress(cancelAt);
    return extractZipFile(zip, dest, kTitle, progress, error);
  }
  bool unpack(const std::vector<ZipItem>& items, int cancelAt = 0) {
    fixture::writeZip(zip, items);
    return unpack(cancelAt);
  }

  fixture::TempDir tmp;
  const std::string zip = tmp / "runtime.zip";
  const std::string dest = tmp / "data";
  RecordingProgress progress;
  std::string error = "(not set)";
};

struct PercentRow {
  int done, total, percent;
};

TEST(UnpackPercent, TruncatesTheSinglePrecisionShare) {
  // 7/10 in single precision is 0.69999999, where double precision would
  // give 70; the progress shows what the single-precision share gives.
  const PercentRow rows[] = {{7, 10, 69}, {29, 100, 28}, {9, 10, 89}, {1, 25, 3}, {1, 3, 33},
                             {2, 3, 66},  {3, 3, 100},   {1, 1, 100}, {0, 5, 0}};
  // 1 of 25 shows the same effect as 7 of 10: 0.04 is stored as about 0.0399999991, so the result
  // is 3. 3 of 3 is exactly 1, so only a share without rounding loss reaches 100 here.
  for (const PercentRow& row : rows)
    EXPECT_EQ(unpackPercent(row.done, row.total), row.percent) << row.done << " of " << row.total;
}

struct UnpackRow {
  const char* name;
  std::vector<ZipItem> items;
  bool destExists;            // the destination folder is there before
  std::vector<int> percents;  // what the progress shows, in order
};

// Every entry ends up as what it is, and the progress counts files and
// links against all entries.
TEST_F(ZipExtractTest, UnpacksEveryEntryAndCountsFilesAgainstAllEntries) {
  // Percentages come from files and links over all entries. Three files among five entries give
  // 20, 40, 60; one file and three links among seven give 14, 28, 42, 57. Rows that start with a
  // file and have no folder entry need the destination to exist, since a file entry makes no
  // folder. The "e" after \xa9 is written as \x65 because it is a hex digit, and the escape before
  // it would swallow it.
  const UnpackRow rows[] = {
      {"folders only", {zipFolder("a/"), zipFolder("a/b/c/", 0700)}, false, {}},
      {"empty archive", {}, false, {}},
      {"three files without folder entries",
       {zipFile("a", "1"), zipFile("b", "22"), zipFile("c", "333")},
       true,
       {33, 66, 100}},
      {"folder entries keep the share below 100",
       {zipFolder("d/"), zipFile("d/x", "x"), zipFile("d/empty", ""), zipFolder("d/e/"), zipFile("d/e/y", "y")},
       false,
       {20, 40, 60}},
      {"UTF-8 names while the locale is C",
       {zipFolder("donn\xc3\xa9\x65s/"), zipFile("donn\xc3\xa9\x65s/\xc3\xa9t\xc3\xa9.txt", "u")},
       false,
       {50}},
      {"dot and empty parts", {zipFolder("./a/"), zipFile("a//b", "x"), zipFile("./a/./c", "y")}, false, {33, 66}},
      {"links that stay inside",
       {zipFolder("rt/"), zipFolder("rt/a/"), zipFile("rt/a/LICENSE", "text"), zipFolder("rt/b/"),
        zipLink("rt/b/LICENSE", "../a/LICENSE"), zipLink("rt/top", "b"), zipLink("rt/b/up", "..")},
       false,
       {14, 28, 42, 57}},
      {"large deflated file", {zipFile("big", noise(3 << 20) + std::string(3 << 20, 'z'))}, true, {100}},
  };
  for (const UnpackRow& row : rows) {
    SCOPED_TRACE(row.name);
    const Scratch fresh;
    const std::string &zipPath = fresh.zipPath, &destDir = fresh.destDir;
    if (row.destExists) fixture::makeFolders(destDir);
    fixture::writeZip(zipPath, row.items);
    RecordingProgress shown;
    std::string failure = "(not set)";

    ASSERT_TRUE(extractZipFile(zipPath, destDir, kTitle, shown, failure)) << failure;
    EXPECT_EQ(failure, "");
    EXPECT_EQ(shown.percents, row.percents);
    for (std::size_t i = 0; i < shown.messages.size() && i < shown.percents.size(); ++i)
      EXPECT_EQ(shown.messages[i], kTitle + "... (" + std::to_string(shown.percents[i]) + "%)");
    if (row.items.empty()) {
      EXPECT_FALSE(exists(destDir));
    }
    for (const ZipItem& item : row.items) {
      const std::string path = destDir + "/" + item.name;
      switch (item.kind) {
        case ZipItem::Kind::Folder:
          EXPECT_TRUE(isFolder(path)) << item.name;
          break;
        case ZipItem::Kind::File:
          EXPECT_TRUE(isFile(path)) << item.name;
          // Compared inside EXPECT_TRUE, so a mismatch prints the name and not up to 6 MiB of
          // content.
          EXPECT_TRUE(readFile(path) == item.content) << item.name;
          break;
        case ZipItem::Kind::Symlink:
          EXPECT_EQ(linkTargetOf(path), item.content) << item.name;
          // This exists follows the link, unlike the check above, so the target has to be there as
          // well.
          EXPECT_TRUE(std::filesystem::exists(path)) << item.name << " leads nowhere";
          break;
      }
    }
  }
}

struct RefusedRow {
  const char* name;
  std::vector<ZipItem> items;  // with $D, $T, $Z expanded
  const char* error;           // likewise
};

// Nothing is made outside the destination folder, and nothing is made
// through a symbolic link below it. Each test folder starts with the
// destination folder holding "pre", a link to the folder "outside" beside it
// that holds the file "victim".
TEST_F(ZipExtractTest, RefusesEntriesThatWouldLeaveTheFolder) {
  // A link's target is judged from the folder the link lies in: from "d", the first ".." of
  // "../../outside/victim" reaches the destination and the second leaves it. In "link out through
  // another link", "up/.." looks like "d" itself, but "up" leads to the destination, so the ".."
  // after it leads out. A ".." in an entry's name is refused even where the path would end inside,
  // as in "d/../x".
  const RefusedRow rows[] = {
      {"parent step", {zipFile("../evil", "x")}, "Can not unpack zip entry '../evil' outside '$D'."},
      {"parent steps below a folder",
       {zipFolder("d/"), zipFile("d/../../evil", "x")},
       "Can not unpack zip entry 'd/../../evil' outside '$D'."},
      {"parent step of a folder entry", {zipFolder("../evil/")}, "Can not unpack zip entry '../evil/' outside '$D'."},
      {"a parent step that would stay inside",
       {zipFile("d/../x", "x")},
       "Can not unpack zip entry 'd/../x' outside '$D'."},
      {"absolute file name", {zipFile("$T/evil", "x")}, "Can not unpack zip entry '$T/evil' outside '$D'."},
      {"absolute folder name", {zipFolder("$T/evil/")}, "Can not unpack zip entry '$T/evil/' outside '$D'."},
      {"link out by parent steps",
       {zipFolder("d/"), zipLink("d/evil", "../../outside/victim")},
       "Can not unpack zip entry 'd/evil': its link target '../../outside/victim' lies outside '$D'."},
      {"absolute link",
       {zipLink("evil", "$T/outside")},
       "Can not unpack zip entry 'evil': its link target '$T/outside' lies outside '$D'."},
      {"link out through another link",
       {zipFolder("d/"), zipLink("d/up", ".."), zipLink("d/evil", "up/..")},
       "Can not unpack zip entry 'd/evil': its link target 'up/..' lies outside '$D'."},
      {"file through a link of the archive",
       {zipFolder("sub/"), zipLink("l", "sub"), zipFile("l/evil", "x")},
       "Can not unpack zip entry 'l/evil' through the symbolic link '$D/l'."},
      {"folder through a link of the archive",
       {zipFolder("sub/"), zipLink("l", "sub"), zipFolder("l/evil/")},
       "Can not unpack zip entry 'l/evil/' through the symbolic link '$D/l'."},
      {"file through a link already there",
       {zipFile("pre/evil", "x")},
       "Can not unpack zip entry 'pre/evil' through the symbolic link '$D/pre'."},
      {"folder through a link already there",
       {zipFolder("pre/evil/")},
       "Can not unpack zip entry 'pre/evil/' through the symbolic link '$D/pre'."},
      {"link through a link already there",
       {zipLink("pre/evil", "victim")},
       "Can not unpack zip entry 'pre/evil' through the symbolic link '$D/pre'."},
      {"folders deeper through a link already there",
       {zipFolder("pre/a/"), zipFile("pre/a/evil", "x")},
       "Can not unpack zip entry 'pre/a/' through the symbolic link '$D/pre'."},
  };
  for (const RefusedRow& row : rows) {
    SCOPED_TRACE(row.name);
    const Scratch fresh;
    const std::string &zipPath = fresh.zipPath, &destDir = fresh.destDir;
    fixture::makeFolders(destDir);
    fixture::makeFolders(fresh.folder / "outside");
    writeFile(fresh.folder / "outside/victim", "original");
    // The link's text is resolved from the destination folder, so it leads to the "outside" folder
    // beside it.
    ASSERT_EQ(::symlink("../outside", (destDir + "/pre").c_str()), 0);
    // The row's items stay as they are; the copy gets the paths of this row's own folder, which
    // are known only now.
    std::vector<ZipItem> items = row.items;
    for (ZipItem& item : items) {
      item.name = expand(item.name, destDir, fresh.folder.path(), zipPath);
      item.content = expand(item.content, destDir, fresh.folder.path(), zipPath);
    }
    fixture::writeZip(zipPath, items);
    RecordingProgress shown;
    std::string failure;

    EXPECT_FALSE(extractZipFile(zipPath, destDir, kTitle, shown, failure));
    EXPECT_EQ(failure, expand(row.error, destDir, fresh.folder.path(), zipPath));
    EXPECT_EQ(namesIn(fresh.folder / "outside"), std::set<std::string>{"victim"});
    EXPECT_EQ(readFile(fresh.folder / "outside/victim"), "original");
    // Comparing the full list of names catches a stray file of any name beside the destination,
    // not just "evil".
    EXPECT_EQ(namesIn(fresh.folder.path()), (std::set<std::string>{"data", "outside", "runtime.zip"}));
    EXPECT_FALSE(exists(destDir + "/d/evil"));
    EXPECT_FALSE(exists(destDir + "/evil"));
  }
}

// libarchive ends a name at a NUL byte, so whatever follows the NUL never
// takes part in where the entry goes.
TEST_F(ZipExtractTest, NameWithNulStaysInside) {
  fixture::makeFolders(dest);
  fixture::writeZip(zip, {zipFile("okZ/../../evil", "x")}, ZipMethod::Store);
  std::string bytes = readFile(zip);
  const std::string name = "okZ/../../evil";
  std::string patched = name;
  // "Z" is swapped for a NUL of the same length, so the lengths and offsets recorded in the
  // archive still fit, and the CRC covers only the data. The loop below patches each copy of the
  // name, in the local header and in the central directory.
  patched[2] = '\0';
  for (std::size_t at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at + 1))
    bytes.replace(at, name.size(), patched);
  writeFile(zip, bytes);

  // The result is left out on purpose: the entry may be unpacked as "ok" or refused, and only the
  // place of what was made counts.
  unpack();
  EXPECT_FALSE(exists(tmp / "evil"));
  EXPECT_EQ(namesIn(tmp.path()), (std::set<std::string>{"data", "runtime.zip"}));
}

// A file or link whose name is taken by a link replaces the link: the place
// the link pointed to is left alone.
TEST_F(ZipExtractTest, ReplacesLinksInsteadOfFollowingThem) {
  fixture::makeFolders(dest);
  fixture::makeFolders(tmp / "outside");
  writeFile(tmp / "outside/victim", "original");
  ASSERT_EQ(::symlink("../outside/victim", (dest + "/file").c_str()), 0);
  ASSERT_EQ(::symlink("../outside/victim", (dest + "/link").c_str()), 0);
  // A dangling link tells replacing from following: a write through it would aim at the missing
  // path, not put a file here.
  ASSERT_EQ(::symlink("/nonexistent/dangling", (dest + "/dangling").c_str()), 0);

  ASSERT_TRUE(unpack({zipFile("file", "new"), zipLink("link", "file"), zipFile("dangling", "made")})) << error;
  EXPECT_TRUE(isFile(dest + "/file"));
  EXPECT_EQ(readFile(dest + "/file"), "new");
  EXPECT_EQ(linkTargetOf(dest + "/link"), "file");
  EXPECT_EQ(readFile(dest + "/dangling"), "made");
  EXPECT_EQ(readFile(tmp / "outside/victim"), "original");
  EXPECT_FALSE(exists("/nonexistent/dangling"));
}

struct FailureRow {
  const char* name;
  std::vector<ZipItem> items;
  bool destExists;
  const char* error;          // $D, $Z expanded
  std::vector<int> percents;  // shown before the failure
};

TEST_F(ZipExtractTest, StopsAtTheFirstEntryThatCannotBeMade) {
  // An update comes only after its file or link has been made, so the entry that fails adds none:
  // in the first row "a" is 1 of 3 and shows 33, then "nofolder/x" fails unseen. In the rows that
  // begin with a folder entry nothing is shown, as folders give no update.
  const FailureRow rows[] = {
      {"file whose folder is missing",
       {zipFile("a", "1"), zipFile("nofolder/x", "2"), zipFile("b", "3")},
       true,
       "Can not create file '$D/nofolder/x'.",
       {33}},
      {"file where a folder is", {zipFolder("d/"), zipFile("d", "x")}, false, "Can not create file '$D/d'.", {}},
      {"file before the destination folder exists", {zipFile("x", "1")}, false, "Can not create file '$D/x'.", {}},
      {"link where a folder is", {zipFolder("d/"), zipLink("d", "x")}, false, "Can not create file '$D/d'.", {}},
      {"file named like the folder itself", {zipFile(".", "x")}, true, "Can not create file '$D/.'.", {}},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.name);
    const Scratch fresh;
    const std::string &zipPath = fresh.zipPath, &destDir = fresh.destDir;
    if (row.destExists) fixture::makeFolders(destDir);
    fixture::writeZip(zipPath, row.items);
    RecordingProgress shown;
    std::string failure;

    EXPECT_FALSE(extractZipFile(zipPath, destDir, kTitle, shown, failure));
    EXPECT_EQ(failure, expand(row.error, destDir, fresh.folder.path(), zipPath));
    EXPECT_EQ(shown.percents, row.percents);
  }
}

TEST_F(ZipExtractTest, FilesBeforeAFailureStayAndLaterOnesAreNotMade) {
  fixture::makeFolders(dest);
  // The entries are made in archive order and the run ends at the first failure, so "a" is
  // complete and "b" is never reached.
  EXPECT_FALSE(unpack({zipFile("a", "1"), zipFile("nofolder/x", "2"), zipFile("b", "3")}));
  EXPECT_EQ(readFile(dest + "/a"), "1");
  EXPECT_FALSE(exists(dest + "/b"));
}

TEST_F(ZipExtractTest, MissingArchiveCannotBeOpened) {
  EXPECT_FALSE(unpack());
  EXPECT_EQ(error, "Can not open file '" + zip + "': No such file or directory.");
  EXPECT_FALSE(exists(dest));

  // A folder now lies at the archive's path. It is refused as well, this time with no system
  // reason in the line.
  fixture::makeFolders(zip);
  EXPECT_FALSE(unpack());
  EXPECT_EQ(error, "Can not open file '" + zip + "'.");
}

// What is not a zip archive holds nothing to unpack; that is no failure,
// but the log says why nothing came.
TEST_F(ZipExtractTest, FileThatIsNoZipArchiveUnpacksNothing) {
  for (const char* content : {"<html>Not found</html>\n", ""}) {
    SCOPED_TRACE(std::string("content: ") + content);
    writeFile(zip, content);
    // The one outcome here that is a success and still logs a line: the extraction logs whatever
    // text it was left with, whether it succeeded or not.
    EXPECT_TRUE(unpack());
    EXPECT_EQ(error, "'" + zip + "' is not a zip archive.");
    EXPECT_TRUE(progress.percents.empty());
    EXPECT_FALSE(exists(dest));
  }
}

struct DamageRow {
  const char* name;
  ZipMethod method;
  // Changes the archive's bytes.
  void (*damage)(std::string& bytes);
  const char* error;  // $Z expanded
};

// A runtime that was not unpacked whole must not count as unpacked.
TEST_F(ZipExtractTest, DamagedArchiveFails) {
  // The noise makes up nearly all of the archive, so the byte in the middle belongs to the data of
  // "big", and XOR with 0x55 changes any byte. Stored data then fails its CRC; deflated data fails
  // there or while inflating. An end record takes 22 bytes at least, so losing the last 5 makes it
  // unreadable.
  const DamageRow rows[] = {
      {"cut in half", ZipMethod::Deflate, [](std::string& b) { b.resize(b.size() / 2); },
       "Can not read zip file '$Z': no central directory."},
      {"end record cut short", ZipMethod::Store, [](std::string& b) { b.resize(b.size() - 5); },
       "Can not read zip file '$Z': no central directory."},
      {"stored data changed", ZipMethod::Store, [](std::string& b) { b[b.size() / 2] ^= 0x55; },
       "Can not read zip entry 'big'."},
      {"deflated data changed", ZipMethod::Deflate, [](std::string& b) { b[b.size() / 2] ^= 0x55; },
       "Can not read zip entry 'big'."},
  };
  for (const DamageRow& row : rows) {
    SCOPED_TRACE(row.name);
    const Scratch fresh;
    const std::string &zipPath = fresh.zipPath, &destDir = fresh.destDir;
    // The folder entry comes first because it also makes the destination; without it "big" would
    // fail for a missing folder and not for its damage.
    fixture::writeZip(zipPath, {zipFolder("runtime/"), zipFile("big", noise(1 << 20))}, row.method);
    std::string bytes = readFile(zipPath);
    row.damage(bytes);
    writeFile(zipPath, bytes);
    RecordingProgress shown;
    std::string failure;

    EXPECT_FALSE(extractZipFile(zipPath, destDir, kTitle, shown, failure));
    EXPECT_EQ(failure, expand(row.error, destDir, fresh.folder.path(), zipPath));
  }
}

// Unpacks with files limited to 256 KiB, prints the error line and ends the
// process: 0 after success, 3 after a failure.
[[noreturn]] void unpackWithSmallFileLimit(const std::string& zip, const std::string& dest) {
  ::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write past the limit returns an error and does not kill the process.
  // The limit holds for the whole process and its hard value is lowered too, so this may run only
  // in a child.
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = 256 * 1024;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  NullProgress quiet;
  std::string failure;
  const bool unpacked = extractZipFile(zip, dest, kTitle, quiet, failure);
  std::fprintf(stderr, "%s\n", failure.c_str());
  // Ends without running destructors or exit handlers, which in this copy of the test process
  // belong to the parent. The exit code and the line on stderr are all that the parent sees.
  std::_Exit(unpacked ? 0 : 3);
}

// A write that fails (here: beyond the file size limit) fails the
// extraction with the system's reason.
TEST_F(ZipExtractTest, FailedWriteFails) {
  fixture::writeZip(zip, {zipFolder("runtime/"), zipFile("runtime/big", noise(1 << 20))});
  // The statement runs in a child process, and the pattern is matched against its stderr. The 1
  // MiB file crosses the 256 KiB limit partway through its data.
  EXPECT_EXIT(unpackWithSmallFileLimit(zip, dest), ::testing::ExitedWithCode(3),
              "Can not write file '.*/data/runtime/big': File too large\\.");
}

struct CancelRow {
  int cancelAt;
  const char* x;  // what d/x holds afterwards
  bool yExists;
};

// Cancel stops at once: the file whose update was cancelled stays empty,
// and nothing is logged.
TEST_F(ZipExtractTest, CancelStopsAtTheFileBeingShown) {
  // A file is made, then shown, then filled. A cancel at update 1 therefore leaves "d/x" empty and
  // "d/y" unmade; at update 2 "d/x" is whole and "d/y" is there with length 0. "d/z" is reached in
  // neither case.
  const CancelRow rows[] = {{1, "", false}, {2, "payload", true}};
  for (const CancelRow& row : rows) {
    SCOPED_TRACE("cancel at update " + std::to_string(row.cancelAt));
    const Scratch fresh;
    const std::string &zipPath = fresh.zipPath, &destDir = fresh.destDir;
    fixture::writeZip(zipPath,
                      {zipFolder("d/"), zipFile("d/x", "payload"), zipFile("d/y", "more"), zipFile("d/z", "z")});
    RecordingProgress shown(row.cancelAt);
    std::string failure = "(not set)";

    EXPECT_FALSE(extractZipFile(zipPath, destDir, kTitle, shown, failure));
    EXPECT_EQ(failure, "");
    EXPECT_EQ(shown.percents.size(), static_cast<std::size_t>(row.cancelAt));
    EXPECT_TRUE(isFolder(destDir + "/d"));
    EXPECT_EQ(readFile(destDir + "/d/x"), row.x);
    EXPECT_TRUE(isFile(destDir + "/d/x"));
    EXPECT_EQ(exists(destDir + "/d/y"), row.yExists);
    if (row.yExists) {
      // Checked only where the file exists, since sizeOf gives 0 for a missing file too.
      EXPECT_EQ(sizeOf(destDir + "/d/y"), 0);
    }
    EXPECT_FALSE(exists(destDir + "/d/z"));
  }
}

class UmaskScope {
 public:
  // The umask belongs to the whole process. Setting it returns the old one, which the destructor
  // puts back even when a failed ASSERT leaves the test early.
  explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskScope() { ::umask(previous_); }

 private:
  mode_t previous_;
};

struct ModeRow {
  const char* name;
  int recorded;
  mode_t expected;  // under umask 027
};

// The runtime's programs must stay executable; setuid and the like are
// never taken from an archive.
TEST_F(ZipExtractTest, AppliesRecordedModesLessTheUmask) {
  // Only the rwx bits count, less 027: 04755 loses setuid to become 0755 and then 0750, and 0664
  // becomes 0640. A recorded mode of 0 does not make a file without permissions but gives 0640.
  // The folder "conf/" with 03777 follows the same rule and ends at 0750.
  const ModeRow rows[] = {
      {"bin/java", 0755, 0750},    {"bin/setuid", 04755, 0750},   {"bin/setgid", 02775, 0750},
      {"bin/sticky", 01777, 0750}, {"legal/LICENSE", 0444, 0440}, {"conf/private", 0600, 0600},
      {"conf/shared", 0664, 0640}, {"conf/none", 0, 0640},
  };
  std::vector<ZipItem> items = {zipFolder("bin/"), zipFolder("legal/"), zipFolder("conf/", 03777),
                                zipFolder("private/", 0700)};
  for (const ModeRow& row : rows) items.push_back(zipFile(row.name, row.name, row.recorded));
  UmaskScope mask(027);

  ASSERT_TRUE(unpack(items)) << error;
  for (const ModeRow& row : rows) EXPECT_EQ(permissionsOf(dest + "/" + row.name), row.expected) << row.name;
  EXPECT_EQ(permissionsOf(dest + "/conf"), 0750u);
  EXPECT_EQ(permissionsOf(dest + "/private"), 0700u);
}

// Whether every folder above `path` lets any user through.
bool everyoneCanReach(const std::string& path) {
  // Starts at the parent and stops before the root, so for "/tmp/x" only "/tmp" is looked at. The
  // last path component itself is not checked.
  for (auto folder = std::filesystem::path(path).parent_path(); folder != folder.root_path();
       folder = folder.parent_path()) {
    if ((lstatOf(folder.string()).info.st_mode & S_IXOTH) == 0) return false;
  }
  return true;
}

// Unpacks `first` and then `second` into `dest` as a user whom read-only
// files stop: run as root, it hands the test folder to "nobody" and becomes
// that user first. Prints the error line and ends the process: 0 when both
// unpacked, 3 when one failed.
[[noreturn]] void unpackTwiceAsUser(const std::string& folder, const std::string& first, const std::string& second,
                                    const std::string& dest) {
  // Root may write to read-only files, so run as root the test would show nothing about them. If
  // some folder above bars other users, the process stays root, as "nobody" could not reach the
  // archives.
  if (::geteuid() == 0 && everyoneCanReach(folder)) {
    const uid_t nobody = 65534;
    std::error_code ignored;
    // lchown changes a link itself and not what it points to. Exit code 4 marks a failed
    // preparation, apart from the 3 for a failed extraction.
    if (::lchown(folder.c_str(), nobody, nobody) != 0) std::_Exit(4);
    for (const auto& item : std::filesystem::recursive_directory_iterator(folder, ignored))
      if (::lchown(item.path().c_str(), nobody, nobody) != 0) std::_Exit(4);
    // The group has to go first: once the user is no longer root, changing it would be refused.
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) std::_Exit(4);
  }
  NullProgress quiet;
  std::string failure;
  const bool unpacked =
      extractZipFile(first, dest, kTitle, quiet, failure) && extractZipFile(second, dest, kTitle, quiet, failure);
  std::fprintf(stderr, "%s\n", failure.c_str());
  std::_Exit(unpacked ? 0 : 3);
}

// An update unpacks over the earlier runtime, whose read-only files and
// links are in the way; files only the earlier one had remain.
TEST_F(ZipExtractTest, UnpacksAgainOverAnEarlierCopy) {
  // Both versions have the same names and differ only in content, so each file and link of the
  // second finds its place taken. The files with mode 0444 could not be opened for writing by an
  // ordinary user.
  auto runtime = [](const std::string& version) {
    return std::vector<ZipItem>{zipFolder("runtime/"),
                                zipFolder("runtime/bin/"),
                                zipFile("runtime/bin/java", "java " + version, 0755),
                                zipFolder("runtime/legal/"),
                                zipFolder("runtime/legal/base/"),
                                zipFile("runtime/legal/base/LICENSE", "license " + version, 0444),
                                zipFolder("runtime/legal/other/"),
                                zipLink("runtime/legal/other/LICENSE", "../base/LICENSE"),
                                zipFile("runtime/lib-classes.jsa", "cds " + version, 0444)};
  };
  fixture::writeZip(tmp / "first.zip", runtime("1"));
  fixture::writeZip(tmp / "second.zip", runtime("2"));
  fixture::makeFolders(dest + "/runtime");
  writeFile(dest + "/runtime/only-in-old", "old");

  // A child process is needed because giving up root cannot be undone. What it unpacked stays on
  // disk, and the checks below read it from the parent.
  EXPECT_EXIT(unpackTwiceAsUser(tmp.path(), tmp / "first.zip", tmp / "second.zip", dest), ::testing::ExitedWithCode(0),
              "");
  EXPECT_EQ(readFile(dest + "/runtime/bin/java"), "java 2");
  EXPECT_EQ(readFile(dest + "/runtime/legal/other/LICENSE"), "license 2");
  EXPECT_EQ(readFile(dest + "/runtime/lib-classes.jsa"), "cds 2");
  EXPECT_EQ(permissionsOf(dest + "/runtime/lib-classes.jsa") & 0222, 0u);
  EXPECT_EQ(linkTargetOf(dest + "/runtime/legal/other/LICENSE"), "../base/LICENSE");
  EXPECT_EQ(readFile(dest + "/runtime/only-in-old"), "old");
}

// The runtime archive that the build makes from the JDK: unpacked, it runs;
// unpacked again over itself, it still runs.
TEST_F(ZipExtractTest, RealRuntimeUnpacksAndRuns) {
  const std::string runtime = dest + "/runtime";
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Called without unpack(), which would use the fixture's own archive path, so the recorder is
    // reset by hand; otherwise the second round would count the updates of both.
    progress = RecordingProgress();
    ASSERT_TRUE(extractZipFile(MORV_RUNTIME_ZIP, dest, kTitle, progress, error)) << error;
    EXPECT_EQ(error, "");

    EXPECT_TRUE(isFile(runtime + "/lib/server/libjvm.so"));
    EXPECT_NE(permissionsOf(runtime + "/bin/java") & S_IXUSR, 0u);
    // The JVM starts this helper when a Java program launches another process, which fails without
    // the execute bit.
    EXPECT_NE(permissionsOf(runtime + "/lib/jspawnhelper") & S_IXUSR, 0u);
    EXPECT_EQ(linkTargetOf(runtime + "/legal/java.management/LICENSE"), "../java.base/LICENSE");
    EXPECT_EQ(readFile(runtime + "/legal/java.management/LICENSE"), readFile(runtime + "/legal/java.base/LICENSE"));

    // One update per file or link, in order, never at 100: the archive
    // holds folder entries too.
    std::size_t filesAndLinks = 0;
    // is_directory follows links, so a link to a folder needs the second test to be counted. The
    // iterator does not descend into such links, so nothing is counted twice.
    for (const auto& item : std::filesystem::recursive_directory_iterator(dest))
      if (!item.is_directory() || item.is_symlink()) ++filesAndLinks;
    EXPECT_EQ(progress.percents.size(), filesAndLinks);
    EXPECT_TRUE(std::is_sorted(progress.percents.begin(), progress.percents.end()));
    ASSERT_FALSE(progress.percents.empty());
    EXPECT_LT(progress.percents.back(), 100);

    fixture::Process java({runtime + "/bin/java", "-version"});
    // "-version" prints to stderr, which is why the text is looked for there.
    EXPECT_EQ(java.wait(std::chrono::seconds(60)), 0) << java.err();
    EXPECT_NE(java.err().find("version"), std::string::npos) << java.err();
  }
}

}  // namespace
