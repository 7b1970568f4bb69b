/*
 * Writes and reads zip archives through libarchive, with ZipItem as the in-memory form on both
 * sides. Items made by the small factory functions go through writeZip into a file in their given
 * order, and readZip turns an archive back into items that a test can compare. Libarchive's
 * objects are held by unique_ptr, so a throw halfway still frees them. Failures reach the caller
 * as std::runtime_error with libarchive's own message where it has one.
 */
#include "ZipBuilder.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <stdexcept>

namespace fixture {

namespace {

// Writers and readers share the type `archive` but are freed by different functions, so each has
// its own deleter.
struct WriterFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct ReaderFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Libarchive's status codes grow more negative with severity: ARCHIVE_OK is 0, ARCHIVE_WARN -20,
// ARCHIVE_FAILED -25 and ARCHIVE_FATAL -30. Warnings therefore pass, and anything worse throws.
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
  // The format comes first because the "zip:" options below are addressed to it, and all of them
  // must be set before the archive is opened.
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
    // One constant time for all entries, so the recorded times do not depend on when a test runs.
    archive_entry_set_mtime(entry.get(), 1700000000, 0);
    switch (item.kind) {
      case ZipItem::Kind::File:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // The size belongs to the header, which is written before the data, so it must be set
        // here.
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
      // The result is a byte count or a negative code. A short count is no libarchive error by
      // itself, so ARCHIVE_FATAL is passed to make check throw for both cases.
      if (written != static_cast<la_ssize_t>(item.content.size()))
        check(writer.get(), ARCHIVE_FATAL, "data of " + item.name);
    }
  }
  // Closing writes the central directory, without which readers cannot list the entries. It is
  // done explicitly because the deleter would drop a failure's status.
  check(writer.get(), archive_write_close(writer.get()), "close " + path);
}

void writeRuntimeZip(const std::string& path, const std::string& library) {
  writeZip(path,
           {zipFolder("runtime/"), zipFolder("runtime/lib/"), zipFolder("runtime/lib/server/"),
            zipFile("runtime/lib/server/libjvm.so", library, 0755)},
           ZipMethod::Store);
}

std::vector<ZipItem> readZip(const std::string& path) {
  std::unique_ptr<archive, ReaderFree> reader(archive_read_new());
  // The central directory tells links from files and gives the modes.
  archive_read_support_format_zip_seekable(reader.get());
  // Builds the exception for the caller to throw; its text is the reader's latest error, so call
  // it right after the step that failed.
  auto fail = [&](const std::string& what) {
    const char* text = archive_error_string(reader.get());
    return std::runtime_error("zip reader: " + what + " of " + path + ": " + (text ? text : "?"));
  };
  if (archive_read_open_filename(reader.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) throw fail("open");
  std::vector<ZipItem> items;
  // The reader owns this entry and reuses it for the next header, so it gets no deleter and its
  // values are copied into the item.
  archive_entry* entry = nullptr;
  int status;
  while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK || status == ARCHIVE_WARN) {
    ZipItem item;
    const char* name = archive_entry_pathname_utf8(entry);
    // The UTF-8 form is null when the name cannot be converted; the name as libarchive otherwise
    // gives it is used then.
    item.name = name ? name : archive_entry_pathname(entry);
    item.mode = static_cast<int>(archive_entry_perm(entry));
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR:
        item.kind = ZipItem::Kind::Folder;
        break;
      case AE_IFLNK:
        item.kind = ZipItem::Kind::Symlink;
        item.content = archive_entry_symlink(entry);
        break;
      default: {
        item.kind = ZipItem::Kind::File;
        char buffer[64 * 1024];
        la_ssize_t got;
        // Reads pieces of at most 64 KiB until 0 marks the end of the entry. A negative count
        // throws, so a damaged entry is not returned as a shorter file.
        while ((got = archive_read_data(reader.get(), buffer, sizeof buffer)) > 0)
          item.content.append(buffer, static_cast<std::size_t>(got));
        if (got < 0) throw fail("data of " + item.name);
      }
    }
    items.push_back(std::move(item));
  }
  // The loop goes on past warnings and stops at any other status; only ARCHIVE_EOF means that the
  // entries were read to the end.
  if (status != ARCHIVE_EOF) throw fail("entries");
  return items;
}

}  // namespace fixture
