// Arbitrary bytes as a runtime patch file: its head read, and when it is
// accepted, the frames of its first few entries decoded (a delta against a
// fixed installed file, which the seeds' deltas were made from). Whatever the
// bytes, an accepted head places every frame inside the file and every
// range of the "to" archive inside that archive, and a frame that decodes
// made exactly its entry's size. A violation ends the run (abort), as a
// sanitizer report does.
//
// Bounds that keep each input quick, not the reader's own: only entries of
// at most 1 MiB are decoded, at most four of them.
#include "Posix.h"
#include "RuntimePatch.h"
#include "ZstdDelta.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr std::uint64_t kMaxDecodedSize = 1 << 20;
constexpr int kMaxDecodedEntries = 4;

void violation(const std::string& what) {
  std::fprintf(stderr, "fuzz-runtime-patch: %s\n", what.c_str());
  std::abort();
}

// The installed file the seeds' deltas were made from: this text 128 times
// (fuzz/README.md says how the seeds were made).
std::string installedBytes() {
  std::string bytes;
  for (int i = 0; i < 128; ++i) bytes += "an installed file of the Java runtime, line " + std::to_string(i) + "\n";
  return bytes;
}

struct Scratch {
  std::string folder;
  std::string patchPath;
  posix::UniqueFd installedFd;
  posix::MappedFile installed;

  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/morv-fuzz-patch-XXXXXX";
    if (!mkdtemp(folder.data())) violation("cannot make a scratch folder");
    patchPath = folder + "/runtime.patch";
    const std::string installedPath = folder + "/installed";
    const std::string bytes = installedBytes();
    {
      posix::UniqueFd out = posix::openFile(installedPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (!out || !posix::writeAll(out.get(), bytes.data(), bytes.size())) violation("cannot write the installed file");
    }
    installedFd = posix::openFile(installedPath, O_RDONLY | O_CLOEXEC);
    if (!installedFd || !posix::MappedFile::map(installedFd.get(), bytes.size(), installedPath, installed))
      violation("cannot map the installed file");
  }
  ~Scratch() {
    ::unlink(patchPath.c_str());
    ::unlink((folder + "/installed").c_str());
    ::rmdir(folder.c_str());
  }
};

Scratch& scratch() {
  static Scratch made;
  return made;
}

void checkPlaces(const RuntimePatch& patch, std::uint64_t fileSize) {
  if (patch.dataStart > fileSize) violation("the data section starts past the file's end");
  for (const RuntimePatchEntry& entry : patch.entries) {
    if (entry.kind != RuntimePatchEntry::Kind::File || entry.how == RuntimePatchEntry::How::Same) continue;
    const std::uint64_t room = fileSize - patch.dataStart;
    if (entry.dataOffset > room || entry.dataLength > room - entry.dataOffset)
      violation("a frame outside the file accepted: " + entry.name);
    if (entry.archiveMethod >= 0 &&
        (entry.archiveOffset > patch.to.size || entry.archiveLength > patch.to.size - entry.archiveOffset))
      violation("archive data outside the archive accepted: " + entry.name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  scratch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Scratch& here = scratch();
  posix::UniqueFd fd = posix::openFile(here.patchPath, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (!fd || !posix::writeAll(fd.get(), data, size)) violation("cannot write the input");

  RuntimePatch patch;
  if (!readRuntimePatch(fd.get(), size, here.patchPath, patch)) return 0;
  checkPlaces(patch, size);

  int decoded = 0;
  for (const RuntimePatchEntry& entry : patch.entries) {
    if (decoded == kMaxDecodedEntries) break;
    if (entry.kind != RuntimePatchEntry::Kind::File || entry.how == RuntimePatchEntry::How::Same ||
        entry.size > kMaxDecodedSize)
      continue;
    ++decoded;
    const posix::MappedFile* reference = entry.how == RuntimePatchEntry::How::Delta ? &here.installed : nullptr;
    std::uint64_t made = 0;
    const Status status = decodeZstdFrame(fd.get(), here.patchPath, patch.dataStart + entry.dataOffset,
                                          entry.dataLength, reference, entry.size,
                                          [&](const char*, std::size_t count) {
                                            made += count;
                                            return Status::Ok();
                                          });
    if (status && made != entry.size)
      violation("a frame decoded to " + std::to_string(made) + " bytes for an entry of " + std::to_string(entry.size));
  }
  return 0;
}
