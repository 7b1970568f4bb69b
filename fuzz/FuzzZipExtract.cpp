// Arbitrary bytes as a runtime archive, unpacked into a fresh folder deep
// inside a scratch tree. Whatever the bytes, afterwards:
//  - nothing has appeared in the scratch tree outside the destination
//    (an entry escaping by up to four ".." levels would show there);
//  - every symbolic link under the destination resolves inside it;
//  - nothing under it is other than a file, a folder or a link, and no
//    file or folder has the setuid, setgid or sticky bit.
// A violation ends the run (abort), as a sanitizer report does.
#include "Progress.h"
#include "ZipExtract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

// The one call into the extractor, so that a change of its signature is
// adapted here only.
void extractArchive(const std::string& zipPath, const std::string& destDir) {
  NullProgress progress;
  (void)extractZipFile(zipPath, destDir, "Unpacking", progress);
}

void violation(const std::string& what, const fs::path& path) {
  std::fprintf(stderr, "fuzz-zip-extract: %s: %s\n", what.c_str(), path.c_str());
  std::abort();
}

bool isInside(const fs::path& path, const fs::path& folder) {
  const auto [folderEnd, pathAt] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return folderEnd == folder.end();
}

// A scratch folder for the whole run, emptied after each input.
const fs::path& scratchRoot() {
  static const fs::path root = [] {
    const char* folder = std::getenv("TMPDIR");
    std::string name = std::string(folder && *folder ? folder : "/tmp") + "/morv-fuzz-zip-XXXXXX";
    if (!mkdtemp(name.data())) std::abort();
    return fs::canonical(name);
  }();
  return root;
}

struct RemoveScratchAtExit {
  ~RemoveScratchAtExit() {
    std::error_code ignored;
    fs::remove_all(scratchRoot(), ignored);
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static RemoveScratchAtExit removeAtExit;  // made after the root, so it goes first
  scratchRoot();
  (void)removeAtExit;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path root = scratchRoot() / "input";
  const fs::path archive = root / "runtime.zip";
  const fs::path levels = root / "a" / "b" / "c";
  const fs::path dest = levels / "unpacked";
  std::error_code error;
  fs::remove_all(root, error);
  fs::create_directories(dest, error);
  if (error) violation("cannot make the scratch folder", dest);
  {
    const int fd = open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) violation("cannot write", archive);
    close(fd);
  }

  extractArchive(archive, dest);

  // The scratch tree holds the archive, the chain of folders and what lies below dest, nothing else.
  for (auto entry = fs::recursive_directory_iterator(root, error); !error && entry != fs::recursive_directory_iterator();
       entry.increment(error)) {
    const fs::path& path = entry->path();
    if (path == archive || path == root / "a" || path == root / "a" / "b" || path == levels || path == dest)
      continue;
    if (!isInside(path, dest)) violation("entry outside the destination", path);
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) violation("cannot lstat", path);
    if (S_ISLNK(info.st_mode)) {
      // Follows every link on the way; what does not exist yet is taken as written.
      const fs::path resolved = fs::weakly_canonical(path, error);
      if (error) {
        error.clear();  // a loop of links: resolves nowhere
      } else if (!isInside(resolved, dest)) {
        violation("link resolving outside the destination to " + resolved.string(), path);
      }
    } else if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
      violation("neither file, folder nor link", path);
    } else if (info.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) {
      violation("setuid, setgid or sticky bit", path);
    }
    // Folders made without search permission would stop the walk; open them for it.
    if (S_ISDIR(info.st_mode) && (info.st_mode & 0700) != 0700) chmod(path.c_str(), info.st_mode | 0700);
  }
  if (error) violation("cannot walk the scratch tree: " + error.message(), root);
  fs::remove_all(root, error);
  return 0;
}
