/*
 * Fetches a site's files from each given server and compares them with the site folder. For each
 * base the small files come first, held in memory and compared byte for byte; the files named by
 * the manifest then stream through a digest, so large archives need little memory. A failure
 * becomes a finding and the run goes on, so one report covers all the bases.
 */
#include "SiteServed.h"

#include "HttpClient.h"
#include "Manifest.h"
#include "Posix.h"
#include "Sha256.h"
#include "SiteLayout.h"

#include <memory>

namespace {

// Far above any manifest, signature or keys document.
constexpr std::size_t kMaxSmallFile = 64u << 20;

// Takes a body as it comes: its size and SHA-256, nothing kept.
class DigestReceiver : public HttpReceiver {
 public:
  // Neither argument is used: checkServedSite judges the request by its result and counts the
  // bytes itself.
  bool OnResponse(long, std::int64_t) override { return true; }
  bool OnData(const char* data, std::size_t size) override {
    digest_.update(data, size);
    bytes_ += size;
    return true;
  }
  std::uint64_t bytes() const { return bytes_; }
  std::string hex() const { return digest_.hexDigest(); }

 private:
  Sha256 digest_;
  std::uint64_t bytes_ = 0;
};

// The site's small files that every server must hold as the folder does.
std::vector<std::string> smallFilesOf(const std::string& siteFolder) {
  // The manifest is listed without looking for it in the folder, because its expected bytes come
  // from the caller.
  std::vector<std::string> names{site::kManifest};
  for (const char* name : {site::kFixedSignature, site::kKeysEntry})
    if (posix::isRegularFile(siteFolder + "/" + name)) names.push_back(name);
  return names;
}

// The paths below `baseUrl` of the files the manifest names, as they stand
// in its URLs (percent-encoded), and their decoded paths in the folder.
struct NamedFile {
  std::string what;
  // Stays encoded for the request, as in low%20memory.jar, while folderPath has the blank that the
  // name on disk has.
  std::string urlPath;
  std::string folderPath;
};

std::vector<NamedFile> filesOf(const nlohmann::json& manifest, const std::string& baseUrl) {
  std::vector<NamedFile> files;
  const auto take = [&](const nlohmann::json& item, const std::string& what) {
    const nlohmann::json& url = member(item, manifest_key::kUrl);
    if (!url.is_string()) return;
    const std::string text = url.get<std::string>();
    const auto path = publishedPath(baseUrl, text);
    if (!path) return;  // checkManifest reports it
    // Cutting by length relies on publishedPath having accepted the URL as one below baseUrl.
    files.push_back({what, text.substr(baseUrl.size()), *path});
  };
  for (const auto& [kind, what] :
       {std::pair{manifest_key::kRuntimes, "runtime"}, std::pair{manifest_key::kClients, "client"}}) {
    const nlohmann::json& list = member(manifest, kind);
    if (!list.is_array()) continue;
    for (const auto& item : list) {
      const nlohmann::json& name = member(item, manifest_key::kName);
      const std::string label = std::string(what) + " '" + (name.is_string() ? name.get<std::string>() : "?") + "'";
      take(item, label);
      // Runs for clients as well as runtimes; an entry without a patch list adds nothing.
      if (const nlohmann::json& patches = member(item, manifest_key::kPatches); patches.is_array())
        for (const auto& patch : patches) take(patch, label + "'s patch");
    }
  }
  return files;
}

}  // namespace

std::vector<Finding> checkServedSite(const std::string& siteFolder, const std::string& manifestText,
                                     const nlohmann::json& manifest, const std::string& baseUrl,
                                     const std::vector<std::string>& bases, const HttpOptions& options) {
  std::vector<Finding> findings;
  HttpOptions http = options;
  // Created once, so that the requests to all bases go through the same client.
  if (!http.client) http.client = std::make_shared<HttpClient>();
  const std::vector<NamedFile> files = filesOf(manifest, baseUrl);
  // Names are appended directly, so a base has to end in a slash.
  for (const std::string& base : bases) {
    for (const std::string& name : smallFilesOf(siteFolder)) {
      std::string expected;
      // The manifest is compared with the text the caller parsed, so both halves of the check
      // refer to the same release even if the folder changes meanwhile.
      if (name == site::kManifest) {
        expected = manifestText;
      } else if (Status read = posix::readSmallFile(siteFolder + "/" + name, kMaxSmallFile, expected); !read) {
        findings.push_back({true, name + ": " + read.reason()});
        continue;
      }
      // The same limit holds for the local and the served copy.
      BodyCollector body(kMaxSmallFile, {});
      const HttpResult got = httpGet(base + name, body, http);
      if (!got.status)
        findings.push_back({true, base + name + ": " + got.status.reason()});
      else if (body.body() != expected)
        findings.push_back({true, base + name + " is not the site's " + name + " (" +
                                      std::to_string(body.body().size()) + " bytes, the site's " +
                                      std::to_string(expected.size()) + "): upload it, or wait for its cache"});
      else
        findings.push_back({false, base + name + " matches"});
    }
    for (const NamedFile& file : files) {
      const std::string url = base + file.urlPath;
      std::string sha256;
      std::uint64_t size = 0;
      const std::string local = siteFolder + "/" + file.folderPath;
      posix::UniqueFd fd;
      // Opening the file first makes sure it is a regular one and gives its size; the digest is
      // then computed by name. When either step fails there is nothing to compare with, so the
      // download is skipped.
      Status read = posix::openRegularFile(local, fd, &size);
      if (read) read = fileSHA256(local, sha256);
      if (!read) {
        findings.push_back({true, file.what + ": " + read.reason()});
        continue;
      }
      DigestReceiver receiver;
      const HttpResult got = httpGet(url, receiver, http);
      // The size is compared along with the digest, and a mismatch reports both, so that a cut-off
      // upload can be told from a stale file of another length.
      if (!got.status)
        findings.push_back({true, file.what + ": " + got.status.reason()});
      else if (receiver.bytes() != size || receiver.hex() != sha256)
        findings.push_back({true, file.what + ": " + url + " is " + std::to_string(receiver.bytes()) +
                                      " bytes with the SHA-256 " + receiver.hex() + ", the site's " +
                                      std::to_string(size) + " bytes with " + sha256});
      else
        findings.push_back({false, file.what + ": " + url + " matches"});
    }
  }
  return findings;
}
