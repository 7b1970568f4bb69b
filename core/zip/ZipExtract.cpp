#include "ZipExtract.h"

#include "ArchiveLibrary.h"
#include "Posix.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// How much of the archive file libarchive reads at a time.
constexpr std::size_t kReadBlockSize = 64 * 1024;

using posix::UniqueFd;

struct ArchiveFree {
  void operator()(archive* a) const { libarchive().read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// libarchive converts entry names into the character set of the calling
// thread's locale. A program that never called setlocale runs in "C"
// (ASCII), where a name stored as UTF-8 cannot be converted and comes out as
// nothing at all. File names on disk are UTF-8, so libarchive's calls run
// with a UTF-8 character type; everything else keeps the caller's locale.
class Utf8Locale {
 public:
  Utf8Locale() {
    for (const char* name : {"C.UTF-8", "C.utf8", "UTF-8", "en_US.UTF-8"}) {
      locale_ = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0));
      if (locale_) break;
    }
  }
  ~Utf8Locale() {
    if (locale_) freelocale(locale_);
  }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;

  locale_t get() const { return locale_; }

 private:
  locale_t locale_ = static_cast<locale_t>(0);
};

// The calling thread uses `locale` (when there is one) while this lives.
class UseLocale {
 public:
  explicit UseLocale(locale_t locale) {
    if (locale) previous_ = uselocale(locale);
  }
  ~UseLocale() {
    if (previous_) uselocale(previous_);
  }
  UseLocale(const UseLocale&) = delete;
  UseLocale& operator=(const UseLocale&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(0);
};

struct Entry {
  std::string name;    // as the archive gives it, "/" between folders
  bool named = false;  // false when libarchive could not give the name
  mode_t type = 0;     // AE_IFDIR, AE_IFLNK, AE_IFREG, ...
  mode_t mode = 0;     // permission bits as recorded
  std::string linkTarget;
  bool linked = false;  // a link target was recorded
};

// UTF-8 when libarchive can give it so, else the bytes as stored (names of
// old archives in a legacy code page).
bool copyText(const char* utf8, const char* stored, std::string& out) {
  const char* text = utf8 ? utf8 : stored;
  if (!text) return false;
  out = text;
  return true;
}

int readHeader(archive* a, locale_t utf8, Entry& entry) {
  UseLocale names(utf8);
  archive_entry* header = nullptr;
  const int status = libarchive().read_next_header(a, &header);
  if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return status;
  entry.named = copyText(libarchive().entry_pathname_utf8(header), libarchive().entry_pathname(header), entry.name);
  entry.type = libarchive().entry_filetype(header);
  entry.mode = libarchive().entry_perm(header);
  entry.linked = copyText(libarchive().entry_symlink_utf8(header), libarchive().entry_symlink(header), entry.linkTarget);
  return status;
}

std::string joinParts(const std::vector<std::string>& parts, std::size_t count) {
  std::string path;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) path += '/';
    path += parts[i];
  }
  return path;
}

// rwx for user, group and other as recorded; never setuid, setgid or
// sticky. An entry that records none gets the usual default.
mode_t fileMode(mode_t recorded) {
  const mode_t mode = recorded & 0777;
  return mode != 0 ? mode : 0666;
}

mode_t folderMode(mode_t recorded) {
  const mode_t mode = recorded & 0777;
  return mode != 0 ? mode : 0777;
}

bool startsWith(const char (&head)[4], const char* signature) { return std::memcmp(head, signature, 4) == 0; }

// Errors that only say that something else has a name, or that a folder is
// missing: what the archive's entries meet on disk, not a failing system.
bool isShapeError(int error) { return error == ENOENT || error == EEXIST || error == ENOTDIR || error == EISDIR; }

// Removes the file or link named `leaf` in `folder`, so that a new one can
// be made: 0, or the error that left it there (ENOENT: nothing was there).
int removeLeaf(int folder, const char* leaf) {
  if (::unlinkat(folder, leaf, 0) == 0 || errno == ENOENT) return 0;
  return errno;
}

// The archive file as libarchive reads it. Read through these callbacks
// rather than archive_read_open_fd, so that a read the system fails (a disk
// error) is told apart from damaged data: its error number is kept, and the
// failure names it instead of what libarchive makes of the missing bytes.
struct ArchiveFile {
  int fd = -1;
  int readError = 0;  // errno of the first read that failed; 0: none
  std::vector<char> block = std::vector<char>(kReadBlockSize);
};

la_ssize_t readArchive(archive* reader, void* data, const void** block) {
  ArchiveFile& file = *static_cast<ArchiveFile*>(data);
  // A whole block, fewer bytes only at the archive's end.
  const ssize_t got = posix::readFully(file.fd, file.block.data(), file.block.size());
  if (got >= 0) {
    *block = file.block.data();
    return got;
  }
  const int error = errno;
  if (file.readError == 0) file.readError = error;
  libarchive().set_error(reader, error, "%s", posix::errorName(error).c_str());
  return ARCHIVE_FATAL;
}

la_int64_t seekArchive(archive* reader, void* data, la_int64_t offset, int whence) {
  const off_t at = ::lseek(static_cast<ArchiveFile*>(data)->fd, static_cast<off_t>(offset), whence);
  if (at >= 0) return at;
  const int error = errno;
  libarchive().set_error(reader, error, "%s", posix::errorName(error).c_str());
  return ARCHIVE_FATAL;
}

la_int64_t skipArchive(archive*, void* data, la_int64_t request) {
  // 0: not skipped, libarchive reads over the bytes instead.
  return ::lseek(static_cast<ArchiveFile*>(data)->fd, static_cast<off_t>(request), SEEK_CUR) >= 0 ? request : 0;
}

// The archive file as libarchive reads it, for the extraction and the
// listing alike: the file opened once, libarchive loaded, and each reader
// made over it reading from the archive's start.
class ZipReading {
 public:
  explicit ZipReading(const std::string& zipPath) : zipPath_(zipPath) {}
  ZipReading(const ZipReading&) = delete;
  ZipReading& operator=(const ZipReading&) = delete;

  // Opens the archive file and loads libarchive; false with the reason.
  bool open(std::string& error);
  // A new reader from the archive's start; null when libarchive cannot
  // open the archive (notReadable says what that means).
  ArchivePtr newReader();
  // Reads the next header with `reader` (ARCHIVE_OK, ARCHIVE_WARN, or
  // libarchive's failure or end status).
  int readHeader(archive* reader, Entry& entry) { return ::readHeader(reader, utf8_.get(), entry); }
  // Reads every header with `reader`, from where it stands to the end, in
  // archive order; false with the reason when one cannot be read. Folders
  // count; an entry without a name is named "#<its place>".
  bool readAllHeaders(archive* reader, std::vector<Entry>& entries, std::string& error);
  // For an archive newReader could not open: true when there is nothing to
  // read, either an archive without entries (`error` left empty) or a file
  // that is no zip archive at all (`error` says so); false with the reason
  // when the file could not be read or is a damaged archive.
  bool notReadable(std::string& error);
  // The reason for a read of the archive that failed: the system's, when a
  // read of the file failed, else `reason` (or "damaged").
  std::string cannotReadArchive(const char* reason) const {
    const std::string why = file_.readError ? posix::errorName(file_.readError) : reason ? reason : "damaged";
    return "Can not read zip file '" + zipPath_ + "': " + why + ".";
  }
  bool readFailed() const { return file_.readError != 0; }

 private:
  const std::string& zipPath_;
  Utf8Locale utf8_;
  UniqueFd zip_;
  ArchiveFile file_;  // zip_, as libarchive reads it
};

bool ZipReading::open(std::string& error) {
  if (Status opened = posix::openRegularFile(zipPath_, zip_); !opened) {
    // Not a regular file: no reason beyond that.
    if (opened.error() == 0)
      error = "Can not open file '" + zipPath_ + "'.";
    else
      error = "Can not open file '" + zipPath_ + "': " + posix::errorName(opened.error()) + ".";
    return false;
  }
  file_.fd = zip_.get();
  if (Status loaded = loadArchiveLibrary(); !loaded) {
    error = cannotReadArchive(loaded.reason().c_str());
    return false;
  }
  return true;
}

// Every entry is read as the archive holds it: the central directory gives
// the modes and tells links from files, which the local headers alone
// cannot. AppleDouble companions ("__MACOSX/...") stay entries of their own.
ArchivePtr ZipReading::newReader() {
  if (::lseek(zip_.get(), 0, SEEK_SET) != 0) return nullptr;
  ArchivePtr reader(libarchive().read_new());
  if (!reader) return nullptr;
  libarchive().read_support_format_zip_seekable(reader.get());
  libarchive().read_set_option(reader.get(), "zip", "mac-ext", nullptr);
  UseLocale names(utf8_.get());
  const ArchiveLibrary& library = libarchive();
  if (library.read_set_callback_data(reader.get(), &file_) != ARCHIVE_OK ||
      library.read_set_read_callback(reader.get(), readArchive) != ARCHIVE_OK ||
      library.read_set_seek_callback(reader.get(), seekArchive) != ARCHIVE_OK ||
      library.read_set_skip_callback(reader.get(), skipArchive) != ARCHIVE_OK ||
      library.read_open1(reader.get()) != ARCHIVE_OK)
    return nullptr;
  return reader;
}

// libarchive tells the entries only by reading them: one pass over the
// headers, which seeks past the data (a link's target, which is its data,
// comes with its header).
bool ZipReading::readAllHeaders(archive* reader, std::vector<Entry>& entries, std::string& error) {
  for (;;) {
    Entry entry;
    const int status = readHeader(reader, entry);
    if (status == ARCHIVE_EOF) return true;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
      error = cannotReadArchive(libarchive().error_string(reader));
      return false;
    }
    if (!entry.named) entry.name = "#" + std::to_string(entries.size() + 1);
    entries.push_back(std::move(entry));
  }
}

// The file has no usable central directory. An archive without entries is
// just its end record; a file that starts like a zip archive was cut short
// or damaged, and its rest must not count as unpacked. Anything else is no
// zip archive at all.
bool ZipReading::notReadable(std::string& error) {
  // A file that could not be read is no file without a zip archive in it.
  if (file_.readError) {
    error = cannotReadArchive(nullptr);
    return false;
  }
  char head[4] = {};
  const ssize_t got = posix::readFullyAt(zip_.get(), 0, head, sizeof head);
  if (got < 0) {
    error = cannotReadArchive(posix::errorName(errno).c_str());
    return false;
  }
  const bool read = got == static_cast<ssize_t>(sizeof head);
  if (read && startsWith(head, "PK\5\6")) return true;
  if (read && (startsWith(head, "PK\3\4") || startsWith(head, "PK\7\10") || startsWith(head, "PK00"))) {
    error = cannotReadArchive("no central directory");
    return false;
  }
  error = "'" + zipPath_ + "' is not a zip archive.";
  return true;
}

class Extraction {
 public:
  Extraction(const std::string& zipPath, const std::string& destDir, const std::string& title, ProgressSink& progress,
             std::string& error)
      : reading_(zipPath), destDir_(destDir), title_(title), progress_(progress), error_(error) {}

  bool run();

 private:
  enum class Walk { Done, Missing, ThroughLink, NotMade };

  bool unpackFolder(const Entry& entry, const std::vector<std::string>& parts);
  bool unpackFile(const Entry& entry, const std::vector<std::string>& parts);
  bool unpackLink(const Entry& entry, const std::vector<std::string>& parts);
  bool openDestination(bool create, mode_t mode);
  Walk openFolder(const std::vector<std::string>& parts, std::size_t count, bool create, mode_t mode, UniqueFd& folder,
                  std::string& where, int& error);
  bool openParent(const Entry& entry, const std::vector<std::string>& parts, UniqueFd& folder);
  bool reportProgress();
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }
  // A failed read of the archive file is the cause of whatever failed after it.
  bool cannotRead(const std::string& name) {
    if (reading_.readFailed()) return fail(reading_.cannotReadArchive(nullptr));
    return fail("Can not read zip entry '" + name + "'.");
  }
  // `error`: why the system did not make it, named unless it only says that
  // something else has the name or the folder is missing (isShapeError),
  // which the line says already; 0: no system call failed.
  bool cannotCreate(const std::string& name, int error = 0) {
    const std::string why = error != 0 && !isShapeError(error) ? ": " + posix::errorName(error) : "";
    return fail("Can not create file '" + target(name) + "'" + why + ".");
  }
  std::string target(const std::string& name) const { return destDir_ + "/" + name; }

  ZipReading reading_;
  const std::string& destDir_;
  const std::string& title_;
  ProgressSink& progress_;
  std::string& error_;

  ArchivePtr archive_;
  UniqueFd destination_;  // destDir, once it exists
  int total_ = 0;         // entries in the archive, folders included
  int filesDone_ = 0;     // file and link entries made so far
};

bool Extraction::run() {
  error_.clear();
  if (!reading_.open(error_)) return false;
  {
    // The progress counts against all entries: a first pass over the
    // headers, so that an archive whose headers are damaged fails before
    // anything is made.
    ArchivePtr counting = reading_.newReader();
    if (!counting) return reading_.notReadable(error_);
    std::vector<Entry> entries;
    if (!reading_.readAllHeaders(counting.get(), entries, error_)) return false;
    total_ = static_cast<int>(entries.size());
  }
  archive_ = reading_.newReader();
  if (!archive_) return fail(reading_.cannotReadArchive(nullptr));

  std::vector<std::string> parts;
  for (int index = 0;; ++index) {
    Entry entry;
    const int status = reading_.readHeader(archive_.get(), entry);
    if (status == ARCHIVE_EOF) return true;
    if (!entry.named) entry.name = "#" + std::to_string(index + 1);
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return cannotRead(entry.name);
    if (!entry.named) return cannotRead(entry.name);

    if (!zipEntryParts(entry.name, parts))
      return fail("Can not unpack zip entry '" + entry.name + "' outside '" + destDir_ + "'.");
    bool unpacked;
    if (entry.type == AE_IFDIR)
      unpacked = unpackFolder(entry, parts);
    else if (entry.type == AE_IFLNK)
      unpacked = unpackLink(entry, parts);
    else
      unpacked = unpackFile(entry, parts);
    if (!unpacked) return false;
  }
}

bool Extraction::openDestination(bool create, mode_t mode) {
  if (destination_) return true;
  if (create) posix::makeFolders(destDir_, mode);
  destination_ = posix::openFile(destDir_, O_RDONLY | O_DIRECTORY);
  return static_cast<bool>(destination_);
}

// Opens destDir/parts[0..count) one folder at a time, never following a
// symbolic link below destDir, making missing folders when `create` is set.
// On ThroughLink, `where` names the link in the way. On NotMade the system
// failed to make or open a folder for another reason than its name
// (isShapeError), and on Missing something else has a name or a folder is
// missing: `where` names the folder, `error` says why.
Extraction::Walk Extraction::openFolder(const std::vector<std::string>& parts, std::size_t count, bool create,
                                        mode_t mode, UniqueFd& folder, std::string& where, int& error) {
  folder = UniqueFd(::fcntl(destination_.get(), F_DUPFD_CLOEXEC, 0));
  if (!folder) {
    error = errno;
    where = destDir_;
    return Walk::NotMade;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const char* name = parts[i].c_str();
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd next(::openat(folder.get(), name, flags));
    if (!next && errno == ENOENT && create) {
      // Something else of that name (EEXIST) is for the entries in it to
      // meet; a folder the system does not make (a full or failing disk)
      // would leave the runtime without it.
      if (::mkdirat(folder.get(), name, mode) != 0 && errno != EEXIST) {
        error = errno;
        where = target(joinParts(parts, i + 1));
        return Walk::NotMade;
      }
      next = UniqueFd(::openat(folder.get(), name, flags));
    }
    if (!next) {
      error = errno;
      where = target(joinParts(parts, i + 1));
      struct stat info {};
      if (::fstatat(folder.get(), name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
        return Walk::ThroughLink;
      return isShapeError(error) ? Walk::Missing : Walk::NotMade;
    }
    folder = std::move(next);
  }
  return Walk::Done;
}

// The folder that a file or link entry goes into: it must exist already.
bool Extraction::openParent(const Entry& entry, const std::vector<std::string>& parts, UniqueFd& folder) {
  if (parts.empty()) return cannotCreate(entry.name);
  if (!openDestination(false, 0)) return cannotCreate(entry.name, errno);
  std::string link;
  int error = 0;
  switch (openFolder(parts, parts.size() - 1, false, 0, folder, link, error)) {
    case Walk::Done:
      return true;
    case Walk::ThroughLink:
      return fail("Can not unpack zip entry '" + entry.name + "' through the symbolic link '" + link + "'.");
    case Walk::Missing:
    case Walk::NotMade:
      break;
  }
  return cannotCreate(entry.name, error);
}

// A folder that something else is in the way of is no failure here: a file
// in it fails later.
bool Extraction::unpackFolder(const Entry& entry, const std::vector<std::string>& parts) {
  const mode_t mode = folderMode(entry.mode);
  if (!openDestination(true, mode)) return true;
  UniqueFd folder;
  std::string where;
  int error = 0;
  switch (openFolder(parts, parts.size(), true, mode, folder, where, error)) {
    case Walk::ThroughLink:
      return fail("Can not unpack zip entry '" + entry.name + "' through the symbolic link '" + where + "'.");
    case Walk::NotMade:
      return fail("Can not create folder '" + where + "': " + posix::errorName(error) + ".");
    case Walk::Done:
    case Walk::Missing:
      break;
  }
  return true;
}

bool Extraction::unpackFile(const Entry& entry, const std::vector<std::string>& parts) {
  // The first block is read before anything is made, so that data that
  // cannot be read at all (an unknown method, encryption) leaves no file.
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  int status = libarchive().read_data_block(archive_.get(), &block, &size, &offset);
  if (status != ARCHIVE_OK && status != ARCHIVE_EOF) return cannotRead(entry.name);

  UniqueFd folder;
  if (!openParent(entry, parts, folder)) return false;
  // A file of that name is replaced rather than opened: a read-only file of
  // an earlier copy can go, a link is never followed, and a program still
  // running from the old file keeps its copy.
  const char* leaf = parts.back().c_str();
  const int notRemoved = removeLeaf(folder.get(), leaf);
  UniqueFd out(
      ::openat(folder.get(), leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, fileMode(entry.mode)));
  if (!out) return cannotCreate(entry.name, errno == EEXIST && notRemoved ? notRemoved : errno);
  if (!reportProgress()) return false;

  la_int64_t written = 0;
  while (status == ARCHIVE_OK) {
    if (offset != written) return cannotRead(entry.name);  // zip data has no holes
    if (!posix::writeAll(out.get(), block, size))
      return fail("Can not write file '" + target(entry.name) + "': " + posix::errorName(errno) + ".");
    written += static_cast<la_int64_t>(size);
    status = libarchive().read_data_block(archive_.get(), &block, &size, &offset);
  }
  if (status != ARCHIVE_EOF) return cannotRead(entry.name);
  if (!out.close()) return fail("Can not write file '" + target(entry.name) + "': " + posix::errorName(errno) + ".");
  return true;
}

bool Extraction::unpackLink(const Entry& entry, const std::vector<std::string>& parts) {
  if (!entry.linked) return cannotRead(entry.name);
  if (parts.empty()) return cannotCreate(entry.name);
  if (!linkTargetStaysInside(parts.size() - 1, entry.linkTarget))
    return fail("Can not unpack zip entry '" + entry.name + "': its link target '" + entry.linkTarget +
                "' lies outside '" + destDir_ + "'.");
  UniqueFd folder;
  if (!openParent(entry, parts, folder)) return false;
  const char* leaf = parts.back().c_str();
  const int notRemoved = removeLeaf(folder.get(), leaf);
  if (::symlinkat(entry.linkTarget.c_str(), folder.get(), leaf) != 0)
    return cannotCreate(entry.name, errno == EEXIST && notRemoved ? notRemoved : errno);
  return reportProgress();
}

bool Extraction::reportProgress() {
  ++filesDone_;
  const int percent = unpackPercent(filesDone_, std::max(total_, filesDone_));
  return progress_.Update(percent, title_ + "... (" + std::to_string(percent) + "%)");
}

}  // namespace

bool zipEntryParts(const std::string& name, std::vector<std::string>& parts) {
  parts.clear();
  if (name.empty()) return true;
  if (name.front() == '/' || name.find('\0') != std::string::npos) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return true;
}

bool linkTargetStaysInside(std::size_t depth, const std::string& target) {
  if (target.empty() || target.front() == '/' || target.find('\0') != std::string::npos) return false;
  bool afterName = false;
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t end = target.find('/', start);
    if (end == std::string::npos) end = target.size();
    const std::string part = target.substr(start, end - start);
    if (part == "..") {
      if (afterName || depth == 0) return false;
      --depth;
    } else if (!part.empty() && part != ".") {
      afterName = true;
    }
    start = end + 1;
  }
  return true;
}

Status listZipEntries(const std::string& zipPath, std::vector<ZipListedEntry>& entries) {
  entries.clear();
  ZipReading reading(zipPath);
  std::string error;
  if (!reading.open(error)) return Status::Failure(error);
  std::vector<Entry> headers;
  if (ArchivePtr reader = reading.newReader(); !reader) {
    if (!reading.notReadable(error) || !error.empty()) return Status::Failure(error);
  } else if (!reading.readAllHeaders(reader.get(), headers, error)) {
    return Status::Failure(error);
  }
  for (Entry& header : headers) {
    if (!header.named || (header.type == AE_IFLNK && !header.linked))
      return Status::Failure("Can not read zip entry '" + header.name + "'.");
    ZipListedEntry& entry = entries.emplace_back();
    entry.name = std::move(header.name);
    entry.kind = header.type == AE_IFDIR   ? ZipListedEntry::Kind::Folder
                 : header.type == AE_IFLNK ? ZipListedEntry::Kind::Link
                                           : ZipListedEntry::Kind::File;
    entry.linkTarget = std::move(header.linkTarget);
  }
  return Status::Ok();
}

Status extractZipFile(const std::string& zipPath, const std::string& destDir, const std::string& title,
                      ProgressSink& progress) {
  std::string line;
  const bool unpacked = Extraction(zipPath, destDir, title, progress, line).run();
  if (!line.empty()) progress.LogError(line);
  if (unpacked) return Status::Ok();
  return line.empty() ? Status::Cancelled() : Status::Failure(line);
}

int unpackPercent(int done, int total) {
  const float share = static_cast<float>(done) / static_cast<float>(total);
  return static_cast<int>(static_cast<double>(share) * 100.0);
}
