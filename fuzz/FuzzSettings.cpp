// Arbitrary bytes as the settings file. LoadIni either refuses the file
// (false, record unchanged) or reads it; no exception may leave it.
#include "LauncherSettings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// One scratch file for the whole run, rewritten for each input and removed
// when the run ends.
class ScratchFile {
 public:
  ScratchFile() {
    const char* folder = std::getenv("TMPDIR");
    path_ = std::string(folder && *folder ? folder : "/tmp") + "/morv-fuzz-settings-XXXXXX";
    const int fd = mkstemp(path_.data());
    if (fd < 0) std::abort();
    close(fd);
  }
  ~ScratchFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const std::string& scratchFile() {
  static const ScratchFile file;
  return file.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = open(scratchFile().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  close(fd);

  LauncherSettings settings;
  settings.AddJVMArgs("-Dkept=1");
  const std::string heapBefore = settings.initialHeap;
  if (!settings.LoadIni(scratchFile())) {
    // Refused: the record is as it was.
    if (settings.jvmParams.size() != 1 || settings.initialHeap != heapBefore) std::abort();
  } else if (settings.jvmParams.empty() || settings.jvmParams.front() != "-Dkept=1") {
    std::abort();  // loading only ever appends VM options
  }
  return 0;
}
