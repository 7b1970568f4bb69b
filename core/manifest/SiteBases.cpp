/*
 * Normalises base URLs, keeps them as an ordered list without repeats, and maps a URL under one
 * base to the same path under the others. Bases enter the list through siteBaseOf, so each ends in
 * "/" and a plain prefix test tells which one a URL lies under. The front of the list is tried
 * first: worked() rotates a base there and may write it to the record, which readPreferredBase
 * reads back at a later start.
 */
#include "SiteBases.h"

#include "Http.h"
#include "Manifest.h"
#include "Posix.h"
#include "SiteLayout.h"
#include "Text.h"

#include <algorithm>

namespace {

// Far above any base URL; a larger record is no record.
constexpr std::size_t kMaxRecordBytes = 2048;

std::string recordPath(const std::string& folder) { return folder + "/" + kPreferredBaseRecord; }

}  // namespace

std::string siteBaseOf(const std::string& text) {
  if (text.empty() || text.find_first_of("?# \t\r\n") != std::string::npos || !isSupportedUrl(text)) return "";
  if (!startsWith(text, "http://") && !startsWith(text, "https://")) return "";
  const auto hostStart = text.find("://") + 3;
  const auto pathStart = text.find('/', hostStart);
  if (pathStart == std::string::npos) return text + "/";
  return text.back() == '/' ? text : text + "/";
}

std::vector<std::string> readManifestMirrors(const nlohmann::json& manifest) {
  std::vector<std::string> bases;
  const nlohmann::json& mirrors = member(manifest, manifest_key::kMirrors);
  if (!mirrors.is_array()) return bases;
  for (const auto& item : mirrors) {
    if (!item.is_string()) continue;
    const std::string base = siteBaseOf(item.get<std::string>());
    if (!base.empty() && std::find(bases.begin(), bases.end(), base) == bases.end()) bases.push_back(base);
  }
  return bases;
}

std::string readPreferredBase(const std::string& dataFolder) {
  std::string text;
  if (!posix::readSmallFile(recordPath(dataFolder), kMaxRecordBytes, text)) return "";
  if (!text.empty() && text.back() == '\n') text.pop_back();
  const std::string base = siteBaseOf(text);
  return base == text ? base : "";
}

std::vector<std::string> orderManifestUrls(std::vector<std::string> manifestUrls, const std::string& preferredBase) {
  if (preferredBase.empty()) return manifestUrls;
  const auto preferred = std::find_if(manifestUrls.begin(), manifestUrls.end(), [&](const std::string& url) {
    return site::folderUrl(url) == preferredBase;
  });
  // Rotating up to one past the match shifts the earlier URLs back by one: a, b, c with c
  // preferred becomes c, a, b.
  if (preferred != manifestUrls.end()) std::rotate(manifestUrls.begin(), preferred, preferred + 1);
  return manifestUrls;
}

SiteBases::SiteBases(const std::vector<std::string>& bases, std::string recordFolder)
    : recordFolder_(std::move(recordFolder)) {
  add(bases);
}

void SiteBases::add(const std::vector<std::string>& bases) {
  for (const std::string& text : bases) {
    const std::string base = siteBaseOf(text);
    if (!base.empty() && std::find(bases_.begin(), bases_.end(), base) == bases_.end()) bases_.push_back(base);
  }
}

std::string SiteBases::baseOf(const std::string& url) const {
  std::string found;
  for (const std::string& base : bases_)
    if (base.size() > found.size() && startsWith(url, base)) found = base;
  return found;
}

std::vector<std::string> SiteBases::alternativesOf(const std::string& url) const {
  const std::string base = baseOf(url);
  if (base.empty()) return {url};
  const std::string path = url.substr(base.size());
  std::vector<std::string> urls;
  for (const std::string& other : bases_) urls.push_back(other + path);
  return urls;
}

Status SiteBases::worked(const std::string& url) {
  const std::string base = baseOf(url);
  if (base.empty()) return Status::Ok();
  // baseOf returned an element of bases_, so `at` is never the end and `at + 1` is valid. The new
  // order holds in memory even when the write below fails.
  const auto at = std::find(bases_.begin(), bases_.end(), base);
  std::rotate(bases_.begin(), at, at + 1);
  if (bases_.size() < 2 || recordFolder_.empty() || readPreferredBase(recordFolder_) == base) return Status::Ok();
  return posix::writeFileAtomically(recordPath(recordFolder_), base + "\n", 0644);
}

SiteBases startFileBases(const std::vector<std::string>& manifestUrls, const nlohmann::json& manifest,
                         const std::string& dataFolder) {
  std::vector<std::string> bases;
  for (const std::string& url : manifestUrls) bases.push_back(site::folderUrl(url));
  for (const std::string& mirror : readManifestMirrors(manifest)) bases.push_back(mirror);
  const std::string preferred = readPreferredBase(dataFolder);
  // Without a usable record `preferred` is empty and matches nothing, as no entry here is empty.
  // The rotation comes before the constructor drops repeats, which keeps the first of each, so the
  // preferred base stays in front.
  const auto at = std::find(bases.begin(), bases.end(), preferred);
  if (at != bases.end()) std::rotate(bases.begin(), at, at + 1);
  return SiteBases(bases, dataFolder);
}
