// The bases of one update site: the folders (site::folderUrl) of servers
// that each serve the same site, at the same paths. A second base adds
// availability, never trust: a manifest is judged the same way whichever
// base it came from, and every file is checked against the manifest's size
// and SHA-256 wherever it came from.
//
// Where bases come from at a start: the folders of MANIFEST_URL and of
// MANIFEST_MIRROR_URLS (Deployment.h), in that order, and, for the files
// of the start whose manifest was accepted, the manifest's own "mirrors".
// The base that last worked is tried first (the data folder's record
// "preferred-base", a hint: a damaged value or one naming no known base is
// ignored).
#pragma once

#include "Status.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

// The data folder's record of the base that last worked.
inline constexpr char kPreferredBaseRecord[] = "preferred-base";

// `text` as a base: an absolute http or https URL with a host and neither
// query nor fragment, a "/" added when its path does not end in one;
// "" for anything else ("ftp://h/", "http://h/a?x", "h/a", "").
std::string siteBaseOf(const std::string& text);

// The manifest's "mirrors" (manifest_key::kMirrors) as launchers read it:
// each element that siteBaseOf takes, in order, each once. A mistake there
// never stops a start: any other element, and a "mirrors" that is no list,
// are left out. Never throws.
std::vector<std::string> readManifestMirrors(const nlohmann::json& manifest);

// The base in the record below `dataFolder`, or "" when there is none or
// it is not a base (siteBaseOf) or larger than any base. Never fails.
std::string readPreferredBase(const std::string& dataFolder);

// `manifestUrls` (the first is the deployment's), the one whose folder is
// `preferredBase` moved first; the others keep their order.
std::vector<std::string> orderManifestUrls(std::vector<std::string> manifestUrls, const std::string& preferredBase);

class SiteBases {
 public:
  // No base: every URL is its own and only alternative.
  SiteBases() = default;
  // `bases` (each passed through siteBaseOf; those it refuses and repeats
  // are left out) in the order to try them. With `recordFolder`, worked()
  // keeps the base that worked in its record there.
  explicit SiteBases(const std::vector<std::string>& bases, std::string recordFolder = "");

  // Adds the bases not yet known, after the others.
  void add(const std::vector<std::string>& bases);

  // The bases, the one to try first first.
  const std::vector<std::string>& bases() const { return bases_; }

  // The known base that `url` lies under (the longest, when several are
  // prefixes of it), or "".
  std::string baseOf(const std::string& url) const;

  // The URLs at which the site's bases serve what `url` names, in the order
  // of bases(): for a URL under a known base, that URL's path below it on
  // every base; for any other URL, just `url`.
  std::vector<std::string> alternativesOf(const std::string& url) const;

  // `url` (under a known base) gave what was asked: its base is tried first
  // from now on and, when the site has more than one base and a record
  // folder was given, kept in the record (a hint the next start reads).
  // A record that cannot be written costs only the hint: the reason is
  // returned for the log. Ok, and nothing done, for a URL under no base.
  Status worked(const std::string& url);

 private:
  std::vector<std::string> bases_;
  std::string recordFolder_;
};

// The bases of a start's files: those of `manifestUrls` (the deployment's
// manifest URLs, MANIFEST_URL first) in order, then the accepted
// manifest's "mirrors", the one the record below `dataFolder` names moved
// first (after the manifest's fetch, the server it came from); kept in
// that record.
SiteBases startFileBases(const std::vector<std::string>& manifestUrls, const nlohmann::json& manifest,
                         const std::string& dataFolder);
