// libarchive, loaded when a runtime is first unpacked (base/SharedLibrary.h
// says why: a warm start never needs it): the functions that ZipExtract.cpp
// uses, with libarchive's own prototypes. Only the zip layer's own files
// include this.
#pragma once

#include "Status.h"

#include <archive.h>
#include <archive_entry.h>

struct ArchiveLibrary {
  decltype(&::archive_read_new) read_new = nullptr;
  decltype(&::archive_read_free) read_free = nullptr;
  decltype(&::archive_read_support_format_zip_seekable) read_support_format_zip_seekable = nullptr;
  decltype(&::archive_read_set_option) read_set_option = nullptr;
  decltype(&::archive_read_open_fd) read_open_fd = nullptr;
  decltype(&::archive_read_next_header) read_next_header = nullptr;
  decltype(&::archive_read_data_block) read_data_block = nullptr;
  decltype(&::archive_error_string) error_string = nullptr;
  decltype(&::archive_entry_pathname_utf8) entry_pathname_utf8 = nullptr;
  decltype(&::archive_entry_pathname) entry_pathname = nullptr;
  decltype(&::archive_entry_filetype) entry_filetype = nullptr;
  decltype(&::archive_entry_perm) entry_perm = nullptr;
  decltype(&::archive_entry_symlink_utf8) entry_symlink_utf8 = nullptr;
  decltype(&::archive_entry_symlink) entry_symlink = nullptr;
};

// Loads libarchive once per process, on the first call from any thread;
// later calls return at once. A failure is kept and returned by every call,
// naming what is missing.
Status loadArchiveLibrary();

// The loaded library. Only after loadArchiveLibrary() returned Ok.
const ArchiveLibrary& libarchive();
