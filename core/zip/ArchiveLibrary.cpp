#include "ArchiveLibrary.h"

#include "SharedLibrary.h"

namespace {

struct Loaded {
  ArchiveLibrary functions;
  Status status;
};

Status resolveAll(const SharedLibrary& library, ArchiveLibrary& f) {
  for (Status found : {library.Resolve("archive_read_new", f.read_new),
                       library.Resolve("archive_read_free", f.read_free),
                       library.Resolve("archive_read_support_format_zip_seekable", f.read_support_format_zip_seekable),
                       library.Resolve("archive_read_set_option", f.read_set_option),
                       library.Resolve("archive_read_open_fd", f.read_open_fd),
                       library.Resolve("archive_read_next_header", f.read_next_header),
                       library.Resolve("archive_read_data_block", f.read_data_block),
                       library.Resolve("archive_error_string", f.error_string),
                       library.Resolve("archive_entry_pathname_utf8", f.entry_pathname_utf8),
                       library.Resolve("archive_entry_pathname", f.entry_pathname),
                       library.Resolve("archive_entry_filetype", f.entry_filetype),
                       library.Resolve("archive_entry_perm", f.entry_perm),
                       library.Resolve("archive_entry_symlink_utf8", f.entry_symlink_utf8),
                       library.Resolve("archive_entry_symlink", f.entry_symlink)}) {
    if (!found) return found;
  }
  return Status::Ok();
}

const Loaded& loaded() {
  // Made once, by the first caller; others wait for it.
  static const Loaded once = [] {
    Loaded result;
    SharedLibrary library;
    result.status = SharedLibrary::Open(MORV_LIBARCHIVE_SONAME, library);
    if (result.status) result.status = resolveAll(library, result.functions);
    return result;
  }();
  return once;
}

}  // namespace

Status loadArchiveLibrary() { return loaded().status; }

const ArchiveLibrary& libarchive() { return loaded().functions; }
