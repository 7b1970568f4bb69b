// Applying a runtime patch against names that a server may send: the
// patch's reader takes names as the archive gives them, so this is where
// they are refused.
#include "RuntimePatchApply.h"

#include "JarPatch.h"
#include "Posix.h"
#include "Progress.h"
#include "RuntimePatch.h"
#include "Sha256.h"
#include "TempDir.h"
#include "ZstdDelta.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

using fixture::TempDir;

std::string frameOf(const std::string& reference, const std::string& content) {
  std::string frame;
  EXPECT_TRUE(encodeZstdFrame(reference, content, 3, frame));
  return frame;
}

// The reader takes names as the archive gives them; applying the patch
// makes them through UnpackTree, which refuses every name that leads
// outside the runtime's folder: the patch fails there, and nothing is made
// outside.
TEST(RuntimePatchApplication, ANameThatLeadsOutsideIsRefusedAndNothingIsMadeThere) {
  const std::string content = "escaped\n";
  const std::string frame = frameOf("", content);
  const auto newFile = [&](const std::string& name) {
    RuntimePatchEntry entry;
    entry.name = name;
    entry.mode = 0644;
    entry.how = RuntimePatchEntry::How::New;
    entry.size = content.size();
    entry.sha256 = sha256Hex(content);
    entry.dataLength = frame.size();
    return entry;
  };
  const auto link = [](const std::string& name, const std::string& target) {
    RuntimePatchEntry entry;
    entry.name = name;
    entry.kind = RuntimePatchEntry::Kind::Link;
    entry.linkTarget = target;
    return entry;
  };
  const auto folder = [](const std::string& name) {
    RuntimePatchEntry entry;
    entry.name = name;
    entry.kind = RuntimePatchEntry::Kind::Folder;
    entry.mode = 0755;
    return entry;
  };
  TempDir work;
  const std::string installed = work / "installed", outside = work / "outside";
  fixture::makeFolders(installed + "/runtime");
  fixture::makeFolders(outside);
  // An installed link that points out (a player's, or an older launcher's).
  ASSERT_EQ(::symlink(outside.c_str(), (installed + "/runtime/out").c_str()), 0);
  const struct {
    const char* row;
    RuntimePatchEntry entry;
    const char* reason;
  } rows[] = {
      {"a file a level up", newFile("../evil"), "outside"},
      {"a file two levels up, after a name", newFile("runtime/../../evil"), "outside"},
      {"an absolute file", newFile(outside + "/evil"), "outside"},
      {"a file with a NUL in its name", newFile(std::string("runtime/evil\0/../../../evil", 27)), "outside"},
      {"a folder a level up", folder("../evil/"), "outside"},
      {"a link that points out", link("runtime/evil", "../../outside"), "outside"},
      {"an absolute link", link("runtime/evil", outside), "outside"},
      {"a file through an installed link that points out", newFile("runtime/out/evil"), "through the symbolic link"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    RuntimePatch patch;
    patch.from = {"1a2b3c4d", sha256Hex("from"), 4000};
    patch.to = {"5e6f7a8b", sha256Hex("to"), 5000};
    patch.entries = {row.entry};
    const std::string path = work / "runtime.patch";
    const std::string head = runtimePatchHead(patch);
    fixture::writeFile(path, head + frame);
    posix::UniqueFd fd;
    std::uint64_t size = 0;
    ASSERT_TRUE(posix::openRegularFile(path, fd, &size));
    RuntimePatch read;
    const Status accepted = readRuntimePatch(fd.get(), size, path, read);
    ASSERT_TRUE(accepted) << accepted.reason();
    FileRangeSource archive(work / "no-archive.zip");
    NullProgress quiet;
    const Status applied =
        applyRuntimePatch(read, fd.get(), path, installed, work / "runtime.entry", archive, quiet);
    ASSERT_FALSE(applied);
    EXPECT_NE(applied.reason().find(row.reason), std::string::npos) << applied.reason();
    for (const char* escaped : {"evil", "installed/runtime/evil"}) EXPECT_FALSE(fixture::exists(work / escaped));
    EXPECT_TRUE(std::filesystem::is_empty(outside));
  }
}

}  // namespace
