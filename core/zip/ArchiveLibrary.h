// libarchive, loaded when a runtime is first unpacked (base/SharedLibrary.h
// says why: a warm start never needs it): the functions that ZipExtract.cpp
// uses, with libarchive's own prototypes. Only the zip layer's own files
// include this.
#pragma once

#include "SharedLibrary.h"
#include "Status.h"

#include <archive.h>
#include <archive_entry.h>

// Every function ZipExtract.cpp uses, named once.
#define MORV_ARCHIVE_FUNCTIONS(FUNCTION)                                                                      \
  FUNCTION(read_new) FUNCTION(read_free) FUNCTION(read_support_format_zip_seekable) FUNCTION(read_set_option) \
  FUNCTION(read_set_callback_data) FUNCTION(read_set_read_callback) FUNCTION(read_set_seek_callback)          \
  FUNCTION(read_set_skip_callback) FUNCTION(read_open1) FUNCTION(set_error) FUNCTION(read_next_header)         \
  FUNCTION(read_data_block) FUNCTION(error_string) FUNCTION(entry_pathname_utf8) FUNCTION(entry_pathname)      \
  FUNCTION(entry_filetype) FUNCTION(entry_perm) FUNCTION(entry_symlink_utf8) FUNCTION(entry_symlink)

#define MORV_LIBRARY_PREFIX archive_
struct ArchiveLibrary {
  MORV_LIBRARY_TABLE(MORV_ARCHIVE_FUNCTIONS)
};
#undef MORV_LIBRARY_PREFIX

// Loads libarchive once per process, on the first call from any thread;
// later calls return at once. A failure is kept and returned by every call,
// naming what is missing.
Status loadArchiveLibrary();

// The loaded library. Only after loadArchiveLibrary() returned Ok.
const ArchiveLibrary& libarchive();
