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
  if (file.readError == 0) file.readError = errno;
  libarchive().set_error(reader, errno, "%s", std::strerror(errno));
  return ARCHIVE_FATAL;
}

la_int64_t seekArchive(archive* reader, void* data, la_int64_t offset, int whence) {
  const off_t at = ::lseek(static_cast<ArchiveFile*>(data)->fd, static_cast<off_t>(offset), whence);
  if (at >= 0) return at;
  libarchive().set_error(reader, errno, "%s", std::strerror(errno));
  return ARCHIVE_FATAL;
}

la_int64_t skipArchive(archive*, void* data, la_int64_t request) {
  // 0: not skipped, libarchive reads over the bytes instead.
  return ::lseek(static_cast<ArchiveFile*>(data)->fd, static_cast<off_t>(request), SEEK_CUR) >= 0 ? request : 0;
}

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
  if (Status opened = posix::openRegularFile(zipPath, file_); !opened) return opened;
  state_->file.fd = file_.get();
  return loadArchiveLibrary();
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
