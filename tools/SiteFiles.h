// The file work of writing an update site (SiteLayout.h), shared by the
// publish of a release (Site.h) and of a keys document (SiteKeys.h): the
// site's lock, listing a folder, and a file put in place whole under a
// fixed or an immutable name.
#pragma once

#include "Posix.h"
#include "Status.h"

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace sitefiles {

using Say = std::function<void(const std::string&)>;

// Far above any manifest or keys document; a fixed-name file larger than
// this is not one.
inline constexpr std::size_t kMaxFixedFileBytes = 16 << 20;

// `folder` + "/" + `name`.
std::string join(const std::string& folder, const std::string& name);

// Whether `path` is a regular file (not followed through a link), its
// status into `info` when given; and whether anything is there.
bool isRegularFile(const std::string& path, struct stat* info = nullptr);
bool exists(const std::string& path);

// The bytes of the site's fixed entry `name` into `content` (readSmallFile's
// rules, at most `maxBytes`); empty when the site has none yet.
Status readFixedName(const std::string& siteFolder, const std::string& name, std::size_t maxBytes,
                     std::string& content);

// The entries of `folder` but "." and "..", sorted; none when it cannot be
// listed (a missing folder).
std::vector<std::string> namesIn(const std::string& folder);

// Held while a publish changes the site (site::kLockFile). The kernel lets
// it go when the process ends, however it ends, so a killed publish never
// blocks the next.
class SiteLock {
 public:
  // Fails when another publish holds it ("another publish is changing
  // SITE"), or the lock file cannot be opened.
  Status acquire(const std::string& siteFolder);

 private:
  posix::UniqueFd file_;
};

// Writes `content` under the fixed name `name` (through a temporary file,
// synced, renamed) unless it holds exactly that already (the same publish
// run again): a rewrite would only make caches fetch the same bytes again.
// Tells `say` "present NAME" or "wrote NAME" (with the SHA-256 of an entry
// point: manifest.php, keys.json).
Status placeFixedName(const std::string& siteFolder, const std::string& name, const std::string& content,
                      const Say& say);

// Writes `content` under the immutable name `relative` (its folder made
// when missing): kept when the name holds exactly those bytes, refused when
// it holds others (a published name keeps its bytes: "SITE/keys/... holds
// other bytes; a published name keeps its bytes"), written whole otherwise.
Status placeImmutable(const std::string& siteFolder, const std::string& relative, const std::string& content,
                      const Say& say);

}  // namespace sitefiles
