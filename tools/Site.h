// Publishing a release into an update site (its layout: SiteLayout.h), and
// checking a published site the way launchers and caches meet it.
//
// A publish writes the site in an order that keeps it whole at every
// moment: the release's files under their immutable names first, then the
// record of the new manifest, the manifest's digest-named signature, the
// manifest, its signature under the fixed name, and only then the removal
// of what no kept release names. Each file appears whole (a temporary name
// in the same folder, synced, renamed, the folder synced). A publish killed
// at any moment leaves the previous release served whole (or the new one,
// once its manifest is in place), and running the same publish again
// completes it.
#pragma once

#include "KeysDocument.h"
#include "Minisign.h"
#include "Publishing.h"
#include "Status.h"

#include <ctime>
#include <functional>
#include <string>
#include <vector>

struct PublishSettings {
  std::string siteFolder;          // made when missing
  unsigned keep = 3;               // the newest published manifests whose files stay (at least 1)
  const SecretKey* key = nullptr;  // sign the manifest with it when given
  std::time_t now = 0;             // the time of the signature and of the check of the expiry
};

// Publishes `release` (its files named by digest, whatever its naming says)
// into settings.siteFolder, telling `say` one line per thing done (copied,
// present, written, removed). Before anything is written it refuses: with a
// key, what `sign` refuses (checkSignedContent), and a key that the site's
// keys document (when it has one, SiteKeys.h) does not name or that
// document's expiry passed; a serial lower than the one of
// the manifest the site serves (launchers that have seen it refuse lower
// ones); a site another publish is changing (its lock is held). A file
// already under its immutable name with the right size is not copied
// again: only a publish writes below files/, and it renames a copy into
// place only after checking it is of the bytes hashed (the source is still
// the settled version that was hashed, or the copy's own SHA-256 matches). A digest-named signature
// already present is kept when it is a good signature of the manifest by
// the key, and refused otherwise (a name once written keeps its bytes).
// Without a key, a manifest.php.minisig left by an earlier signed release
// is removed once the new manifest is in place.
//
// Throws std::invalid_argument for bad input (buildManifest's). A failure
// (Status) names its reason; the site then still serves the release it
// served before, or the new one when the failure came after its manifest
// was in place (removing old files), and publishing again completes it.
Status publishRelease(Release release, const PublishSettings& settings,
                      const std::function<void(const std::string& line)>& say);

// Checks the site at `siteFolder`, published at `baseUrl`: manifest.php as
// checkManifest checks it (each file present under the site with its
// CRC-32 and SHA-256), each file under its immutable name (files/<its
// sha256>/), and every file of the other kept releases of the record
// present. With `publicKeyText` (a public key file's text or its key line)
// also what a launcher with that key checks (checkSignedRelease) on the
// digest-named signature, and the signature under the fixed name. A site
// with a keys document (keys.json): checkSiteKeys with `roots` (the
// launchers' root keys, when given), and without `publicKeyText` the
// signatures as above with the document's release keys. Throws
// std::runtime_error when manifest.php cannot be read or is no manifest.
std::vector<Finding> checkSite(const std::string& siteFolder, const std::string& baseUrl,
                               const std::string& publicKeyText, std::time_t now, const RootSet* roots = nullptr);
