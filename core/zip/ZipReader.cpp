#include "ZipReader.h"

#include "ArchiveLibrary.h"

#include <locale.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// How much of the archive file libarchive reads at a time.
constexpr std::size_t kReadBlockSize = 64 * 1024;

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

// UTF-8 when libarchive can give it so, else the bytes as stored (names of
// old archives in a legacy code page).
bool copyText(const char* utf8, const char* stored, std::string& out) {
  const char* text = utf8 ? utf8 : stored;
  if (!text) return false;
  out = text;
  return true;
}

// The archive file as libarchive reads it. Read through these callbacks
// rather than archive_read_open_fd, so that a read the system fails is told
// apart from damaged data.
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

bool startsWith(const char (&head)[4], const char* signature) { return std::memcmp(head, signature, 4) == 0; }

}  // namespace

struct ZipReader::State {
  Utf8Locale utf8;
  ArchiveFile file;
  ArchivePtr archive;
};

ZipReader::ZipReader() : state_(std::make_unique<State>()) {}
ZipReader::~ZipReader() = default;

Status ZipReader::open(const std::string& zipPath) {
  path_ = zipPath;
  state_->archive.reset();
  state_->file.readError = 0;
  if (Status opened = posix::openRegularFile(zipPath, file_); !opened) {
    // Not a regular file: no reason beyond that.
    if (opened.error() == 0) return Status::Failure("Can not open file '" + zipPath + "'.");
    return Status::Failure("Can not open file '" + zipPath + "': " + posix::errorName(opened.error()) + ".",
                           opened.error());
  }
  state_->file.fd = file_.get();
  if (Status loaded = loadArchiveLibrary(); !loaded) return Status::Failure(cannotReadArchive(loaded.reason().c_str()));
  return Status::Ok();
}

std::string ZipReader::cannotReadArchive(const char* reason) const {
  const int error = readError();
  const std::string why = error ? posix::errorName(error) : reason ? reason : "damaged";
  return "Can not read zip file '" + path_ + "': " + why + ".";
}

// The file has no usable central directory. An archive without entries is
// just its end record; a file that starts like a zip archive was cut short
// or damaged, and its rest must not count as read. Anything else is no zip
// archive at all.
bool ZipReader::nothingToRead(std::string& why) const {
  why.clear();
  // A file that could not be read is no file without a zip archive in it.
  if (readError()) {
    why = cannotReadArchive();
    return false;
  }
  char head[4] = {};
  const ssize_t got = posix::readFullyAt(file_.get(), 0, head, sizeof head);
  if (got < 0) {
    why = cannotReadArchive(posix::errorName(errno).c_str());
    return false;
  }
  const bool read = got == static_cast<ssize_t>(sizeof head);
  if (read && startsWith(head, "PK\5\6")) return true;
  if (read && (startsWith(head, "PK\3\4") || startsWith(head, "PK\7\10") || startsWith(head, "PK00"))) {
    why = cannotReadArchive("no central directory");
    return false;
  }
  why = "'" + path_ + "' is not a zip archive.";
  return true;
}

// Every entry is read as the archive holds it: the central directory gives
// the modes and tells links from files, which the local headers alone
// cannot. AppleDouble companions ("__MACOSX/...") stay entries of their own.
bool ZipReader::start() {
  state_->archive.reset();
  if (::lseek(file_.get(), 0, SEEK_SET) != 0) return false;
  ArchivePtr reader(libarchive().read_new());
  if (!reader) return false;
  const ArchiveLibrary& library = libarchive();
  library.read_support_format_zip_seekable(reader.get());
  library.read_set_option(reader.get(), "zip", "mac-ext", nullptr);
  UseLocale names(state_->utf8.get());
  if (library.read_set_callback_data(reader.get(), &state_->file) != ARCHIVE_OK ||
      library.read_set_read_callback(reader.get(), readArchive) != ARCHIVE_OK ||
      library.read_set_seek_callback(reader.get(), seekArchive) != ARCHIVE_OK ||
      library.read_set_skip_callback(reader.get(), skipArchive) != ARCHIVE_OK ||
      library.read_open1(reader.get()) != ARCHIVE_OK)
    return false;
  state_->archive = std::move(reader);
  return true;
}

int ZipReader::next(ZipItemHeader& header) {
  header = ZipItemHeader();
  if (!state_->archive) return -1;
  const ArchiveLibrary& library = libarchive();
  UseLocale names(state_->utf8.get());
  archive_entry* entry = nullptr;
  const int status = library.read_next_header(state_->archive.get(), &entry);
  if (status == ARCHIVE_EOF) return 0;
  if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return -1;
  header.named = copyText(library.entry_pathname_utf8(entry), library.entry_pathname(entry), header.name);
  const mode_t type = library.entry_filetype(entry);
  header.kind = type == AE_IFDIR   ? ZipItemHeader::Kind::Folder
                : type == AE_IFLNK ? ZipItemHeader::Kind::Link
                                   : ZipItemHeader::Kind::File;
  header.mode = library.entry_perm(entry);
  header.linked = copyText(library.entry_symlink_utf8(entry), library.entry_symlink(entry), header.linkTarget);
  return 1;
}

int ZipReader::readBlock(const void*& data, std::size_t& size, std::int64_t& offset) {
  if (!state_->archive) return -1;
  la_int64_t at = 0;
  const int status = libarchive().read_data_block(state_->archive.get(), &data, &size, &at);
  offset = at;
  if (status == ARCHIVE_OK) return 1;
  return status == ARCHIVE_EOF ? 0 : -1;
}

std::string ZipReader::failureText() const {
  if (!state_->archive) return "";
  const char* text = libarchive().error_string(state_->archive.get());
  return text ? text : "";
}

int ZipReader::readError() const { return state_->file.readError; }

Status listZipEntries(const std::string& zipPath, std::vector<ZipItemHeader>& entries) {
  entries.clear();
  ZipReader reader;
  if (Status opened = reader.open(zipPath); !opened) return opened;
  if (!reader.start()) {
    std::string why;
    if (!reader.nothingToRead(why) || !why.empty()) return Status::Failure(why);
    return Status::Ok();
  }
  // libarchive tells the entries only by reading them: one pass over the
  // headers, which seeks past the data (a link's target, which is its data,
  // comes with its header).
  std::vector<ZipItemHeader> read;
  for (;;) {
    ZipItemHeader header;
    const int status = reader.next(header);
    if (status == 0) break;
    if (status < 0) {
      const std::string text = reader.failureText();
      return Status::Failure(reader.cannotReadArchive(text.empty() ? nullptr : text.c_str()));
    }
    if (!header.named) header.name = "#" + std::to_string(read.size() + 1);
    if (!header.named || (header.kind == ZipItemHeader::Kind::Link && !header.linked))
      return Status::Failure("Can not read zip entry '" + header.name + "'.");
    read.push_back(std::move(header));
  }
  entries = std::move(read);
  return Status::Ok();
}
