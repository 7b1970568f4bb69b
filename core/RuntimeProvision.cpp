/*
 * Keeps the Java runtime in the data folder in step with the manifest. installRuntime compares the
 * recorded hash text with the entry's CRC, and on a difference downloads, checks and unpacks the
 * archive. The hash file is written only after unpacking succeeded, so an update that breaks off
 * is repeated at the next start.
 */
#include "RuntimeProvision.h"

#include "Crc.h"
#include "Download.h"
#include "Manifest.h"
#include "ZipExtract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <vector>

RuntimeLayout runtimeLayout(const std::string& dataFolder, const std::string& name) {
  RuntimeLayout layout;
  layout.archive = dataFolder + "/runtime.zip";
  layout.unpackFolder = dataFolder + "/" + name;
  layout.runtimeFolder = layout.unpackFolder + "/runtime";
  layout.hashFile = layout.runtimeFolder + "/hash";
  return layout;
}

std::optional<RuntimeEntry> findRuntimeEntry(const nlohmann::json& manifest, const std::string& platformName) {
  for (const auto& item : member(manifest, "runtimes")) {
    RuntimeEntry entry{memberString(item, "name"), memberString(item, "url"), memberString(item, "crc32")};
    if (entry.name == platformName) return entry;
  }
  return std::nullopt;
}

bool runtimeIsCurrent(const RuntimeLayout& layout, const std::string& crc32) {
  std::ifstream in(layout.hashFile, std::ios::binary);
  // Takes the bytes as they are: a line end after the text would already make the runtime count as
  // outdated.
  const std::string recorded{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return recorded == crc32;
}

bool writeRuntimeHash(const RuntimeLayout& layout, const std::string& crc32) {
  std::string pattern = layout.hashFile + ".XXXXXX";
  // mkstemp writes the chosen name over the X's, so it needs a writable buffer ending in a null
  // byte.
  std::vector<char> temporary(pattern.begin(), pattern.end());
  temporary.push_back('\0');
  const int fd = mkstemp(temporary.data());
  if (fd < 0) return false;
  // mkstemp creates the file readable by its owner only.
  bool ok = fchmod(fd, 0644) == 0;
  // write may take less than asked: if 5 of 8 bytes go out, the next round sends the remaining 3.
  for (std::size_t written = 0; ok && written < crc32.size();) {
    const ssize_t n = write(fd, crc32.data() + written, crc32.size() - written);
    ok = n > 0;
    if (ok) written += static_cast<std::size_t>(n);
  }
  // Durable before it becomes visible: the hash file claims the whole runtime.
  ok = ok && fsync(fd) == 0;
  // close stands first so that it runs even when an earlier step failed.
  ok = (close(fd) == 0) && ok;
  ok = ok && rename(temporary.data(), layout.hashFile.c_str()) == 0;
  if (!ok) unlink(temporary.data());
  return ok;
}

bool installRuntime(const std::string& dataFolder, const RuntimeEntry& entry, ProgressSink& progress,
                    const ErrorLog& logError) {
  const RuntimeLayout layout = runtimeLayout(dataFolder, entry.name);
  if (runtimeIsCurrent(layout, entry.crc32)) return true;

  // An archive left by an update that failed is not trusted.
  unlink(layout.archive.c_str());
  if (!downloadFile(entry.url, layout.archive, "Downloading Java runtime", progress)) return false;
  // Checked before unpacking, so a damaged download never touches the installed runtime.
  if (fileCRC(layout.archive) != entry.crc32) return false;
  std::string unpackError;
  const bool unpacked =
      extractZipFile(layout.archive, layout.unpackFolder, "Unpacking Java runtime", progress, unpackError);
  // Also after success: an archive that is not a zip unpacks nothing, and says so.
  if (!unpackError.empty()) logError(unpackError);
  if (!unpacked) return false;
  // A hash file that cannot be written only makes the next start unpack again.
  writeRuntimeHash(layout, entry.crc32);
  unlink(layout.archive.c_str());
  return true;
}
