// The keys document of an update site, the publisher's side (what it is and
// when launchers take it: KeysDocument.h): made after the one published
// before, signed by each root holder in turn, published into the site the
// way a release is (its immutable copies first, keys.json last, the old
// ones kept for caches that still serve them), and checked as launchers
// check it.
#pragma once

#include "KeysDocument.h"
#include "Minisign.h"
#include "Publishing.h"
#include "SiteFiles.h"
#include "Status.h"

#include <ctime>
#include <string>
#include <vector>

// The site's keys document (keys.json): its bytes, empty when the site has
// none. Fails when it is there and cannot be read.
Status readSiteKeysDocument(const std::string& siteFolder, std::string& bytes);

// The "roots-from" of a document that follows the one whose bytes are
// `previous`: the previous one's SHA-256 when it names next-roots (the
// roots that sign its successors), else its own roots-from. "" for no
// previous document. Throws std::invalid_argument when `previous` is no
// keys document.
std::string rootsFromAfter(const std::string& previous);

// The signature set `signatures` (Minisign.h; empty: none yet) with a
// signature of `document` by `key` added, one made by that key before
// replaced: what each root holder adds in turn. Its trusted comment names
// the time, the document's serial and `fileName`. Throws
// std::invalid_argument for a document that does not read, or a set that
// does not.
std::string addRootSignature(const std::string& signatures, const SecretKey& key, const std::string& document,
                             const std::string& fileName, std::time_t now);

struct KeysPublishSettings {
  std::string siteFolder;  // made when missing
  RootSet roots;           // the roots the launchers are built with
  unsigned keep = 3;       // the newest keys documents kept for caches (at least 1)
  std::time_t now = 0;
};

// Publishes `document` with its `signatures` into settings.siteFolder:
// keys/<H>.json and keys/<H>.minisig (H its SHA-256), then keys.json, then
// the removal of the documents that are neither among the `keep` newest nor
// name next-roots (every rotation stays: launchers follow them) and of the
// temporary files of a stopped publish. Before anything is written it
// refuses what launchers built with settings.roots would refuse (a
// launcher that has seen no keys document: checkKeysDocument, the
// documents of its rotations read from the site), a serial not above the
// site's document (the same document again completes its publish), and a
// site another publish is changing. A publish stopped at any moment leaves
// the site serving the document before or the new one, and running it
// again completes it.
Status publishKeysDocument(const std::string& document, const std::string& signatures,
                           const KeysPublishSettings& settings, const sitefiles::Say& say);

// What a launcher built with `roots` and no keys document seen checks of
// `document` and `signatures`: its form, its expiry at `now`, and its
// signatures (the documents of its rotations read from `siteFolder`), one
// finding each.
std::vector<Finding> checkKeysDocument(const std::string& document, const std::string& signatures,
                                       const std::string& siteFolder, const RootSet& roots, std::time_t now);

// The site's keys document as launchers meet it through a cache: present
// under its immutable names (keys/<H>.json with the same bytes, its
// signatures), and with `roots` given, checkKeysDocument on it. Nothing
// when the site has no keys.json. `releaseKeys` (when given) receives the
// document's release keys (key lines joined by blanks; empty when none).
std::vector<Finding> checkSiteKeys(const std::string& siteFolder, const RootSet* roots, std::time_t now,
                                   std::string* releaseKeys = nullptr);

// For `publish --secret-key`: the site's keys document, when it has one,
// names the key whose public key line is `publicKeyLine` and has not
// expired at `now`; otherwise launchers built with root keys refuse what
// the key signs ("the site's keys document (serial 4) does not name the key
// id X: ...").
Status requireNamedReleaseKey(const std::string& siteFolder, const std::string& publicKeyLine, std::time_t now);
