// Making a runtime patch and applying it, as one table: each row an old and
// a new archive (and what a player's disk did to the old runtime), each
// checked against what unpacking the new archive over the old runtime
// gives: bytes, modes, links, files the new archive no longer names.
#include "PatchCost.h"
#include "Publishing.h"
#include "RuntimePatch.h"
#include "RuntimePatchApply.h"
#include "RuntimePatchMaker.h"

#include "Crc.h"
#include "JarPatch.h"
#include "Nginx.h"
#include "Posix.h"
#include "RuntimeProvision.h"
#include "Sha256.h"
#include "TempDir.h"
#include "ZipBuilder.h"
#include "ZipExtract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

namespace {

using fixture::TempDir;
using fixture::ZipItem;
using fixture::zipFile;
using fixture::zipFolder;
using fixture::zipLink;

// A runtime like a small Java runtime: folders, an executable, a large file
// (a few blocks of zstd's and the copy buffers), a link, a read-only file.
std::vector<ZipItem> runtime() {
  // The table's expected counts build on this set of four files, three folders and one link: an
  // untouched runtime gives 4 files the same. Another file here would raise that count in each
  // row. The differing modes, 0755 and 0444 among them, make a lost mode visible in the comparison
  // of the trees.
  return {
      zipFolder("runtime/"),
      zipFolder("runtime/bin/"),
      zipFile("runtime/bin/java", "#!/bin/sh\necho java\n", 0755),
      zipFolder("runtime/lib/"),
      zipFile("runtime/lib/modules", fixture::randomBytes(400000, 1)),
      zipFile("runtime/lib/libjvm.so", fixture::randomBytes(50000, 2), 0755),
      zipLink("runtime/lib/libjli.so", "libjvm.so"),
      zipFile("runtime/release", "JAVA_VERSION=\"17.0.19\"\n", 0444),
  };
}

// `items` with the entry named `name` changed by `change`.
std::vector<ZipItem> with(std::vector<ZipItem> items, const std::string& name,
                          const std::function<void(ZipItem&)>& change) {
  // A name that matches nothing returns the list unchanged and without a failure, so the name has
  // to be spelled as in runtime().
  for (ZipItem& item : items)
    if (item.name == name) change(item);
  return items;
}

std::vector<ZipItem> without(std::vector<ZipItem> items, const std::string& name) {
  // The remaining entries keep their order, since remove_if moves them forward and erase cuts off
  // the tail.
  items.erase(std::remove_if(items.begin(), items.end(), [&](const ZipItem& item) { return item.name == name; }),
              items.end());
  return items;
}

std::vector<ZipItem> plus(std::vector<ZipItem> items, const ZipItem& added) {
  // The addition comes last in the archive. Together with without() this turns a file into a link:
  // the name then occurs once, at the end, with the new kind.
  items.push_back(added);
  return items;
}

// A few bytes of `content` changed, as a security update changes lib/modules.
std::string edited(std::string content) {
  // For 400000 bytes this alters five of them, at 1000, 98000, 195000, 292000 and 389000. An
  // exclusive or with a value other than zero is sure to change the byte. The length stays the
  // same, and content of 1000 bytes or fewer comes back as it was, so this suits only the large
  // files.
  for (std::size_t at = 1000; at < content.size(); at += 97000) content[at] = static_cast<char>(content[at] ^ 0x5a);
  return content;
}

// The files a patch makes beside `folder`/runtime.entry and left there:
// "runtime.entry.XXXXXX".
std::vector<std::string> stagedFilesIn(const std::string& folder) {
  std::vector<std::string> found;
  // Finding the prefix at position 0 is a test for "starts with". Only the folder itself is
  // searched, not the folders in it.
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename().string().rfind("runtime.entry", 0) == 0) found.push_back(entry.path().string());
  return found;
}

// What the summary should count for a row, in files; folders and links are not part of it.
struct Counts {
  std::size_t same, changed, added;
};

TEST(RuntimePatch, MakingAndApplyingGiveWhatUnpackingTheNewArchiveGives) {
  const std::vector<ZipItem> old = runtime();
  const struct {
    const char* row;
    std::vector<ZipItem> newer;
    Counts counts;
    // Rows that stop after the counts take the defaults from here on: an undamaged installation,
    // nothing fetched and deflated archives.
    std::function<void(const std::string& installed)> damage = [](const std::string&) {};
    std::size_t fetched = 0;  // files fetched from the new archive by range
    fixture::ZipMethod method = fixture::ZipMethod::Deflate;
  } rows[] = {
      {"unchanged files are kept", old, {4, 0, 0}},
      {"a changed file gets a delta",
       with(old, "runtime/lib/modules", [](ZipItem& item) { item.content = edited(item.content); }), {3, 1, 0}},
      {"a new file comes from the patch", plus(old, zipFile("runtime/lib/ct.sym", fixture::randomBytes(20000, 3))),
       {4, 0, 1}},
      {"a file the new archive no longer names stays", without(old, "runtime/lib/libjvm.so"), {3, 0, 0}},
      {"a mode change of unchanged bytes",
       with(old, "runtime/bin/java", [](ZipItem& item) { item.mode = 0700; }), {4, 0, 0}},
      {"a link pointing elsewhere", with(old, "runtime/lib/libjli.so", [](ZipItem& item) { item.content = "modules"; }),
       {4, 0, 0}},
      {"empty files, new and emptied",
       plus(with(old, "runtime/release", [](ZipItem& item) { item.content = ""; }), zipFile("runtime/empty", "")),
       {3, 1, 1}},
      {"a file that becomes a link",
       plus(without(old, "runtime/release"), zipLink("runtime/release", "bin/java")), {3, 0, 0}},
      {"identical archives", old, {4, 0, 0}},
      {"an installed file a player changed is fetched from the archive", old, {4, 0, 0},
       [](const std::string& installed) { fixture::writeFile(installed + "/runtime/bin/java", "changed"); }, 1},
      {"an installed file a delta needs, damaged, is fetched",
       with(old, "runtime/lib/modules", [](ZipItem& item) { item.content = edited(item.content); }), {3, 1, 0},
       [](const std::string& installed) {
         // The same length as the original but other bytes, so the size alone does not give the
         // damage away. The delta has lost its base and one file has to be fetched, yet the
         // summary still counts 1 changed, because the maker sees only the two archives.
         fixture::writeFile(installed + "/runtime/lib/modules", fixture::randomBytes(400000, 9));
       },
       1},
      {"a missing installed file is fetched from a stored archive", old, {4, 0, 0},
       [](const std::string& installed) { ::unlink((installed + "/runtime/lib/libjvm.so").c_str()); }, 1,
       fixture::ZipMethod::Store},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    TempDir work;
    const std::string oldZip = work / "old.zip", newZip = work / "new.zip", patchPath = work / "runtime.patch";
    fixture::writeZip(oldZip, old, row.method);
    // A hard link makes both names the very same file, so the two archive ids are certain to be
    // equal.
    if (std::string(row.row) == "identical archives")
      ASSERT_EQ(::link(oldZip.c_str(), newZip.c_str()), 0);
    else
      fixture::writeZip(newZip, row.newer, row.method);

    RuntimePatchSummary summary;
    ASSERT_TRUE(makeRuntimePatch(oldZip, newZip, patchPath, &summary));
    EXPECT_EQ(summary.same, row.counts.same);
    EXPECT_EQ(summary.changed, row.counts.changed);
    EXPECT_EQ(summary.added, row.counts.added);

    // What a player has, and what unpacking the new archive over it gives.
    NullProgress quiet;
    const std::string installed = work / "installed", expected = work / "expected";
    // Both trees start from the old archive, so a file that the new one no longer names is present
    // in both and has to survive the patch.
    for (const std::string& folder : {installed, expected}) ASSERT_TRUE(extractZipFile(oldZip, folder, "", quiet));
    ASSERT_TRUE(extractZipFile(newZip, expected, "", quiet));
    // Comes after `expected` is complete and touches only the installed tree, so the comparison
    // shows whether the damage was repaired.
    row.damage(installed);

    posix::UniqueFd fd;
    std::uint64_t size = 0;
    ASSERT_TRUE(posix::openRegularFile(patchPath, fd, &size));
    RuntimePatch patch;
    ASSERT_TRUE(readRuntimePatch(fd.get(), size, patchPath, patch));
    // Ranges of the new archive come from the local file here, so this test needs no server.
    FileRangeSource archive(newZip);
    RuntimePatchReport report;
    const Status applied =
        applyRuntimePatch(patch, fd.get(), patchPath, installed, work / "runtime.entry", archive, quiet, &report);
    ASSERT_TRUE(applied) << applied.reason();
    EXPECT_EQ(runtimeTreeDifference(installed, expected), "");
    // The trees would also be equal if more files than necessary were fetched; this count shows
    // that the patch and the installed files were used wherever they could be.
    EXPECT_EQ(report.fetched, row.fetched);
    EXPECT_TRUE(stagedFilesIn(work.path()).empty());

    // Applied again (a start that stopped after it, before the hash file):
    // every file is kept, nothing made or fetched.
    RuntimePatchReport again;
    ASSERT_TRUE(applyRuntimePatch(patch, fd.get(), patchPath, installed, work / "runtime.entry", archive, quiet, &again));
    EXPECT_EQ(again.made + again.fetched, 0u);
    EXPECT_EQ(runtimeTreeDifference(installed, expected), "");
  }
}

// A player's data folder holding runtime A, and an update server (nginx:
// range requests) that publishes runtime B and the patch from A to B.
class RuntimeUpdateByPatch : public ::testing::Test {
 public:
  void SetUp() override {
    // A skip returns from SetUp and keeps the test body from running, so `server` may stay null.
    if (!fixture::Nginx::available()) GTEST_SKIP() << "needs nginx (script/bootstrap installs nginx-light)";
    fixture::writeZip(served / "a.zip", old);
    fixture::writeZip(served / "b.zip", newer);
    RuntimePatchSummary summary;
    // Made before any call of offer(), which hashes and measures this patch on disk.
    ASSERT_TRUE(makeRuntimePatch(served / "a.zip", served / "b.zip", served / "a-b.patch", &summary));
    // Has to run before the first entry() or offer(), since both ask it for a URL.
    server = std::make_unique<fixture::Nginx>(served.path());
    ASSERT_TRUE(installRuntime(data.path(), entry("a.zip"), quiet)) << "runtime A";
    NullProgress none;
    // Unpacked in this order, the second over the first, as an update leaves the files on disk.
    for (const char* zip : {"a.zip", "b.zip"}) ASSERT_TRUE(extractZipFile(served / zip, expected.path(), "", none));
    // An install also leaves the archive's CRC in runtime/hash. Without the same file here the
    // trees would differ after a correct update.
    fixture::writeFile(expected / "runtime/hash", fileCRC(served / "b.zip"));
    // Kept ready because entry() reads the archive to hash it, and one test deletes b.zip before
    // it updates.
    runtimeB = entry("b.zip");
  }

  FileEntry entry(const std::string& zip) const {
    std::string sha256;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so works only in a
    // void function; offer() does the same.
    EXPECT_TRUE(fileSHA256(served / zip, sha256));
    return {"linux64", server->url("/" + zip), fileCRC(served / zip), sha256};
  }

  // Describes the patch as it lies on disk at this moment, with its true digest and size. Tests
  // then change single fields to get an offer that is wrong in one respect only.
  RuntimePatchOffer offer(const std::string& patch = "a-b.patch") const {
    RuntimePatchOffer offer{fileCRC(served / "a.zip"), server->url("/" + patch), "", 0};
    EXPECT_TRUE(fileSHA256(served / patch, offer.sha256));
    offer.size = fixture::readFile(served / patch).size();
    return offer;
  }

  Status update(const RuntimePatchOffer& patch, ProgressSink& progress) {
    DownloadOptions options;
    // Only the address is handed over. The log is a member of the fixture and so outlives the
    // install.
    options.http.log = &log;
    return installRuntime(data.path(), runtimeB, progress, options, {patch});
  }

  // Whether the access log shows a request for `path`.
  bool fetched(const std::string& path) const {
    for (const std::string& line : server->accessLog())
      if (line.rfind("GET " + path + " ", 0) == 0) return true;
    return false;
  }

  bool logged(const std::string& start) const {
    for (const std::string& line : log.lines)
      if (line.rfind(start, 0) == 0) return true;
    return false;
  }

  // Checks the end state whichever way it was reached, by patch or by archive, so a test must show
  // the way itself. The downloads and staged files must be gone as well as the tree being right.
  void expectRuntimeB() const {
    EXPECT_EQ(runtimeTreeDifference(data / "linux64", expected.path()), "");
    for (const char* name : {"runtime.patch", "runtime.patch.resume", "runtime.zip"})
      EXPECT_FALSE(fixture::exists(data / name)) << name;
    EXPECT_TRUE(stagedFilesIn(data.path()).empty());
  }

  const std::vector<ZipItem> old = runtime();
  // Built from `old`, so it must stay declared after it: members are initialized in the order of
  // their declaration. One file is changed and one added, so the patch holds both a delta and a
  // file of its own.
  const std::vector<ZipItem> newer =
      plus(with(old, "runtime/lib/modules", [](ZipItem& item) { item.content = edited(item.content); }),
           zipFile("runtime/lib/ct.sym", fixture::randomBytes(20000, 3)));
  TempDir served, data, expected;  // expected: A unpacked, then B over it, and B's hash file
  FileEntry runtimeB;
  std::unique_ptr<fixture::Nginx> server;
  NullProgress quiet;
  struct Lines : EventLog {
    std::vector<std::string> lines;
    void Record(const std::string& line) override { lines.push_back(line); }
  } log;
};

// Shows what the install shows; answers Cancel at the first message that
// starts with `cancelAt`.
struct ShownProgress : NullProgress {
  std::vector<std::string> messages;
  std::string cancelAt;
  bool Update(int, const std::string& message) override {
    messages.push_back(message);
    // Every message that starts with `cancelAt` is answered with false. The test for empty comes
    // first because an empty prefix matches any message and would cancel at once.
    return cancelAt.empty() || message.rfind(cancelAt, 0) != 0;
  }
  bool ConfirmCancel() override { return true; }
  bool showed(const std::string& start) const {
    return std::any_of(messages.begin(), messages.end(), [&](const std::string& m) { return m.rfind(start, 0) == 0; });
  }
};

TEST_F(RuntimeUpdateByPatch, FetchesThePatchNotTheArchive) {
  ShownProgress progress;
  const Status updated = update(offer(), progress);
  ASSERT_TRUE(updated) << updated.reason();
  expectRuntimeB();
  EXPECT_TRUE(fetched("/a-b.patch"));
  // This is what rules out the whole archive, because expectRuntimeB would pass after either
  // download.
  EXPECT_FALSE(fetched("/b.zip"));
  // Compared only up to the colon; what the line says after it is left open.
  EXPECT_TRUE(logged("patched the runtime linux64 from " + fileCRC(served / "a.zip") + " to " +
                     fileCRC(served / "b.zip") + ": ")) << ::testing::PrintToString(log.lines);
  EXPECT_TRUE(progress.showed("Downloading Java runtime... (")) << "while the patch downloads";
  EXPECT_TRUE(progress.showed("Unpacking Java runtime... (")) << "while it is applied";
}

// Each row spoils the offer in a different way, and each must still end with runtime B installed,
// from the whole archive, with the reason logged. An unusable patch is thus never a failed update.
TEST_F(RuntimeUpdateByPatch, APatchThatCannotBeUsedGivesWayToTheArchive) {
  const struct {
    const char* row;
    // Receives the fixture as an argument, so the table's functions need no captures and run only
    // when their row's turn comes.
    std::function<RuntimePatchOffer(RuntimeUpdateByPatch&)> offered;
    const char* why = "";  // a part of the log's reason
  } rows[] = {
      {"garbage served under the patch's name",
       [](RuntimeUpdateByPatch& t) {
         const RuntimePatchOffer real = t.offer();
         // As long as the genuine patch and offered with its digest, so the length cannot give it
         // away and only the hash can.
         fixture::writeFile(t.served / "garbage.patch", fixture::randomBytes(real.size, 5));
         RuntimePatchOffer garbage = real;
         garbage.url = t.server->url("/garbage.patch");
         return garbage;
       }},
      {"more bytes served than the patch's signed size",
       [](RuntimeUpdateByPatch& t) {
         const RuntimePatchOffer real = t.offer();
         // The genuine patch comes first, so reading just the offered size would give the right
         // digest. The row expects the excess itself to be noticed and named in the log.
         fixture::writeFile(t.served / "long.patch", fixture::readFile(t.served / "a-b.patch") + "trailing bytes");
         RuntimePatchOffer longer = real;
         longer.url = t.server->url("/long.patch");
         return longer;
       },
       "the manifest gives"},
      {"a SHA-256 that does not match",
       [](RuntimeUpdateByPatch& t) {
         RuntimePatchOffer wrong = t.offer();
         // Has the length and the characters of a real digest, so it is refused for not matching
         // and not for its form.
         wrong.sha256 = std::string(64, 'a');
         return wrong;
       }},
      {"no patch on the server", [](RuntimeUpdateByPatch& t) {
         RuntimePatchOffer missing = t.offer();
         missing.url = t.server->url("/missing.patch");
         return missing;
       }},
      {"bytes that are no patch, with their own digest",
       [](RuntimeUpdateByPatch& t) {
         fixture::writeFile(t.served / "noise.patch", fixture::randomBytes(5000, 6));
         // The digest and size are taken from the noise itself, so the download passes both and
         // the refusal has to come from reading the patch.
         return t.offer("noise.patch");
       }},
      {"a patch to another archive",
       [](RuntimeUpdateByPatch& t) {
         // This patch is well formed, starts from runtime A and matches its digest; only the
         // archive it leads to is not b.zip.
         fixture::writeZip(t.served / "c.zip", plus(t.old, zipFile("runtime/c", "c")));
         EXPECT_TRUE(makeRuntimePatch(t.served / "a.zip", t.served / "c.zip", t.served / "a-c.patch"));
         return t.offer("a-c.patch");
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    // Otherwise a line from an earlier row could satisfy the checks on the log below.
    log.lines.clear();
    // The row before left runtime B installed, and the offers start from A.
    ASSERT_TRUE(installRuntime(data.path(), entry("a.zip"), quiet)) << "back to runtime A";
    const Status updated = update(row.offered(*this), quiet);
    ASSERT_TRUE(updated) << updated.reason();
    expectRuntimeB();
    EXPECT_TRUE(fetched("/b.zip"));
    EXPECT_TRUE(logged("no patch for the runtime linux64 (")) << ::testing::PrintToString(log.lines);
    EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(),
                            [&](const std::string& line) { return line.find(row.why) != std::string::npos; }))
        << ::testing::PrintToString(log.lines);
  }
}

// A start that stopped while it applied the patch leaves the whole patch
// and no hash file: the next start goes on applying it, fetching nothing.
TEST_F(RuntimeUpdateByPatch, AStoppedUpdateGoesOnFromThePatchOnDisk) {
  ShownProgress cancelling;
  // This message comes once the download is over, so the cancel finds the whole patch on disk.
  cancelling.cancelAt = "Unpacking Java runtime";
  EXPECT_TRUE(update(offer(), cancelling).cancelled());
  // The missing hash file is what marks the runtime as unfinished for the next start.
  EXPECT_FALSE(fixture::exists(data / "linux64/runtime/hash"));
  EXPECT_TRUE(fixture::exists(data / "runtime.patch"));

  // Taken before the files are deleted, because offer() reads the patch to hash and measure it.
  const RuntimePatchOffer patch = offer();
  // Counted after the cancelled update, whose own download of the patch is already in the log.
  const std::size_t requests = server->accessLog().size();
  // With both files gone a download could not succeed, so a finished update must have used the
  // patch on disk.
  for (const char* gone : {"a-b.patch", "b.zip"}) ASSERT_EQ(::unlink((served / gone).c_str()), 0);
  const Status updated = update(patch, quiet);
  ASSERT_TRUE(updated) << updated.reason();
  expectRuntimeB();
  // Catches failed attempts too: a request for a deleted file would add a line to the access log.
  EXPECT_EQ(server->accessLog().size(), requests) << "fetched nothing";
}

}  // namespace
