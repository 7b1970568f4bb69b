/*
 * Both accessors read one function-local static, so whichever runs first loads libarchive and its
 * result stays.
 */
#include "ArchiveLibrary.h"

namespace {

const LoadedLibrary<ArchiveLibrary>& loaded() {
  static const LoadedLibrary<ArchiveLibrary> once = loadLibrary<ArchiveLibrary>(MORV_LIBARCHIVE_SONAME);
  return once;
}

}  // namespace

Status loadArchiveLibrary() { return loaded().status; }

const ArchiveLibrary& libarchive() { return loaded().functions; }
