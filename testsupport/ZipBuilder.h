// Builds zip archives for tests from a list of entries, written in the
// order given and with the names exactly as given, hostile ones included
// ("../evil", "/abs", links that point anywhere), through libarchive's zip
// writer. Modes and link targets are recorded the way zip tools on Unix
// record them, so a reader tells files, folders and links apart.
#pragma once

#include <string>
#include <vector>

namespace fixture {

struct ZipItem {
  enum class Kind { File, Folder, Symlink };
  std::string name;
  Kind kind = Kind::File;
  int mode = 0644;      // permission bits, setuid and friends included
  std::string content;  // a file's data, or a link's target
};

ZipItem zipFile(const std::string& name, const std::string& content, int mode = 0644);
ZipItem zipFolder(const std::string& name, int mode = 0755);
ZipItem zipLink(const std::string& name, const std::string& target);

enum class ZipMethod { Deflate, Store };

// Writes the archive at `path`; throws std::runtime_error when it cannot.
void writeZip(const std::string& path, const std::vector<ZipItem>& items, ZipMethod method = ZipMethod::Deflate);

// A runtime archive that a linux64 launcher takes (RuntimeArchive.h): the
// folders runtime/, runtime/lib/ and runtime/lib/server/, and the JVM
// library runtime/lib/server/libjvm.so holding `library`, stored.
void writeRuntimeZip(const std::string& path, const std::string& library = "ELF");

// The entries of the zip archive at `path`, in archive order, as its central
// directory records them (kind, permission bits, a file's data, a link's
// target). Throws std::runtime_error when it cannot be read whole.
std::vector<ZipItem> readZip(const std::string& path);

}  // namespace fixture
