// Making a runtime patch and applying it, as one table: each row an old and
// a new archive (and what a player's disk did to the old runtime), each
// checked against what unpacking the new archive over the old runtime
// gives: bytes, modes, links, files the new archive no longer names.
#include "Publishing.h"
#include "RuntimePatch.h"
#include "RuntimePatchApply.h"
#include "RuntimePatchMaker.h"

#include "JarPatch.h"
#include "Posix.h"
#include "TempDir.h"
#include "ZipBuilder.h"
#include "ZipExtract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
  for (ZipItem& item : items)
    if (item.name == name) change(item);
  return items;
}

std::vector<ZipItem> without(std::vector<ZipItem> items, const std::string& name) {
  items.erase(std::remove_if(items.begin(), items.end(), [&](const ZipItem& item) { return item.name == name; }),
              items.end());
  return items;
}

std::vector<ZipItem> plus(std::vector<ZipItem> items, const ZipItem& added) {
  items.push_back(added);
  return items;
}

// A few bytes of `content` changed, as a security update changes lib/modules.
std::string edited(std::string content) {
  for (std::size_t at = 1000; at < content.size(); at += 97000) content[at] = static_cast<char>(content[at] ^ 0x5a);
  return content;
}

struct Counts {
  std::size_t same, changed, added;
};

TEST(RuntimePatch, MakingAndApplyingGiveWhatUnpackingTheNewArchiveGives) {
  const std::vector<ZipItem> old = runtime();
  const struct {
    const char* row;
    std::vector<ZipItem> newer;
    Counts counts;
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
    for (const std::string& folder : {installed, expected}) ASSERT_TRUE(extractZipFile(oldZip, folder, "", quiet));
    ASSERT_TRUE(extractZipFile(newZip, expected, "", quiet));
    row.damage(installed);

    posix::UniqueFd fd;
    std::uint64_t size = 0;
    ASSERT_TRUE(posix::openRegularFile(patchPath, fd, &size));
    RuntimePatch patch;
    ASSERT_TRUE(readRuntimePatch(fd.get(), size, patchPath, patch));
    FileRangeSource archive(newZip);
    RuntimePatchReport report;
    const Status applied =
        applyRuntimePatch(patch, fd.get(), patchPath, installed, work / "runtime.entry", archive, quiet, &report);
    ASSERT_TRUE(applied) << applied.reason();
    EXPECT_EQ(runtimeTreeDifference(installed, expected), "");
    EXPECT_EQ(report.fetched, row.fetched);
    EXPECT_FALSE(fixture::exists(work / "runtime.entry"));

    // Applied again (a start that stopped after it, before the hash file):
    // every file is kept, nothing made or fetched.
    RuntimePatchReport again;
    ASSERT_TRUE(applyRuntimePatch(patch, fd.get(), patchPath, installed, work / "runtime.entry", archive, quiet, &again));
    EXPECT_EQ(again.made + again.fetched, 0u);
    EXPECT_EQ(runtimeTreeDifference(installed, expected), "");
  }
}

}  // namespace
