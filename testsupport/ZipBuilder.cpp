#include "ZipBuilder.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <stdexcept>

namespace fixture {

namespace {

struct WriterFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

void check(archive* writer, int status, const std::string& what) {
  if (status < ARCHIVE_WARN)
    throw std::runtime_error("zip writer: " + what + ": " +
                             (archive_error_string(writer) ? archive_error_string(writer) : "?"));
}

}  // namespace

ZipItem zipFile(const std::string& name, const std::string& content, int mode) {
  return {name, ZipItem::Kind::File, mode, content};
}

ZipItem zipFolder(const std::string& name, int mode) { return {name, ZipItem::Kind::Folder, mode, ""}; }

ZipItem zipLink(const std::string& name, const std::string& target) {
  return {name, ZipItem::Kind::Symlink, 0777, target};
}

void writeZip(const std::string& path, const std::vector<ZipItem>& items, ZipMethod method) {
  std::unique_ptr<archive, WriterFree> writer(archive_write_new());
  check(writer.get(), archive_write_set_format_zip(writer.get()), "format");
  // Names are UTF-8 whatever the test's locale, and marked so in the archive.
  check(writer.get(), archive_write_set_options(writer.get(), "zip:hdrcharset=UTF-8"), "hdrcharset");
  check(writer.get(),
        archive_write_set_options(writer.get(),
                                  method == ZipMethod::Store ? "zip:compression=store" : "zip:compression=deflate"),
        "compression");
  check(writer.get(), archive_write_open_filename(writer.get(), path.c_str()), "open " + path);

  for (const ZipItem& item : items) {
    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    archive_entry_set_pathname_utf8(entry.get(), item.name.c_str());
    archive_entry_set_perm(entry.get(), static_cast<mode_t>(item.mode));
    archive_entry_set_mtime(entry.get(), 1700000000, 0);
    switch (item.kind) {
      case ZipItem::Kind::File:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(item.content.size()));
        break;
      case ZipItem::Kind::Folder:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case ZipItem::Kind::Symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink_utf8(entry.get(), item.content.c_str());
        break;
    }
    check(writer.get(), archive_write_header(writer.get(), entry.get()), "entry " + item.name);
    if (item.kind == ZipItem::Kind::File && !item.content.empty()) {
      const la_ssize_t written = archive_write_data(writer.get(), item.content.data(), item.content.size());
      if (written != static_cast<la_ssize_t>(item.content.size()))
        check(writer.get(), ARCHIVE_FATAL, "data of " + item.name);
    }
  }
  check(writer.get(), archive_write_close(writer.get()), "close " + path);
}

}  // namespace fixture
