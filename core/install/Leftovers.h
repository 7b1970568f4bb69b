// What an interrupted start can leave in the data folder, and the one place
// that decides what of it the next start removes: the runtime archive (up to
// hundreds of MB), a runtime patch and the file it was making, a client
// jar's partial download, the temporary files of atomic replacements
// (beside the runtime's hash file, the serial record, the keys document's
// record, the preferred server's record (SiteBases.h), a resume record or a
// jar's digest record), and the class cache's
// files (ClassCache.h) that no launch can use any more: those of a jar that
// is gone or changed, of another runtime, a cache its record does not vouch
// for, a job's temporary file older than ten minutes. A partial download
// together with its resume record (Download.h) is kept for the next start
// to resume, and so is a whole runtime patch while no runtime is recorded
// as installed (an update by patch stopped: the next start goes on applying
// it): that is decided in isLeftover, nowhere else. The names are the data
// folder's layout (DataFolder.h; the class cache's, ClassCache.h): a file
// named anew there is judged anew here.
#pragma once

#include "Status.h"

#include <string>
#include <vector>

// True when `name`, an entry of `folder` (the data folder, or the runtime
// folder when `inRuntimeFolder`), is a leftover to remove. `runtimeCrc32`:
// the installed runtime's hash text, for the class cache's files ("" when
// no runtime is known to be installed).
bool isLeftover(const std::string& name, bool inRuntimeFolder, const std::string& folder,
                const std::string& runtimeCrc32 = "");

// True for a class-cache file (by its name). Removing one touches nothing
// that a launch uses, so such a leftover never keeps a start from being
// warm: the sequence's step removes it all the same.
bool isClassCacheFile(const std::string& path);

// The leftovers' paths: entries of the data folder and of the runtime folder
// of the runtime named `runtimeName` (whose hash file, when readable, tells
// which runtime the class cache's files must be for). Only regular files and
// links count; a folder that cannot be listed has none.
std::vector<std::string> findLeftovers(const std::string& dataFolder, const std::string& runtimeName);

// Removes every leftover. Must run only while this start holds the data
// folder's lock (another start's download looks like a leftover). A file
// that cannot be removed is skipped; the reason of the first such failure
// is returned, for the log.
Status removeLeftovers(const std::string& dataFolder, const std::string& runtimeName);
