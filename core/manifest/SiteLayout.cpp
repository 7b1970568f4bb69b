/*
 * Builds the names and relative paths of an update site and takes some of them apart again. The
 * path builders only join text and touch no file. The parsers answer "" or 0 for a name of another
 * form, so callers must check for that. folderUrl decides where a site begins, and urlOf builds on
 * it.
 */
#include "SiteLayout.h"

#include "DataFolder.h"
#include "Sha256.h"
#include "Text.h"

#include <cstdio>

namespace site {

std::string immutablePath(const std::string& sha256, const std::string& sourcePath) {
  // Without a "/" find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is the base
  // name.
  const std::string baseName = sourcePath.substr(sourcePath.find_last_of('/') + 1);
  if (baseName.empty() || baseName == "." || baseName == "..") return "";
  return std::string(kFilesFolder) + "/" + sha256 + "/" + baseName;
}

std::string runtimePatchName(const std::string& fromSha256, const std::string& toSha256) {
  return "runtime-" + fromSha256.substr(0, 16) + "-" + toSha256.substr(0, 16) + ".patch";
}

std::string signaturePath(const std::string& manifestSha256) {
  return std::string(kSignaturesFolder) + "/" + manifestSha256 + kSignatureSuffix;
}

std::string keysDocumentPath(const std::string& sha256) {
  return std::string(kKeysFolder) + "/" + sha256 + kKeysSuffix;
}

std::string keysSignaturesPath(const std::string& sha256) {
  return std::string(kKeysFolder) + "/" + sha256 + kSignatureSuffix;
}

std::string keysNameDigest(const std::string& name) {
  for (const std::string suffix : {kKeysSuffix, kSignatureSuffix})
    if (name.size() == 64 + suffix.size() && endsWith(name, suffix) && isSha256Text(name.substr(0, 64)))
      return name.substr(0, 64);
  return "";
}

std::string recordName(unsigned long number) {
  char name[32];
  std::snprintf(name, sizeof name, "%08lu.php", number);
  return name;
}

unsigned long recordNumber(const std::string& fileName) {
  const std::string suffix = ".php";
  // Eight digits and ".php" make 12 characters at least, so "0000001.php" with its 11 gives 0.
  // Longer numbers pass, as recordName pads to eight digits but never cuts.
  if (fileName.size() < 8 + suffix.size() || !endsWith(fileName, suffix)) return 0;
  const auto number = parseDecimal(std::string_view(fileName).substr(0, fileName.size() - suffix.size()), 18);
  return number ? static_cast<unsigned long>(*number) : 0;
}

bool isTemporaryOf(const std::string& name, const std::string& finalName) {
  // The same temporary files as the launcher's (posix::writeFileAtomically).
  return name.size() == temporaryPattern(finalName).size() && temporaryBase(name) == finalName;
}

std::string folderUrl(const std::string& manifestUrl) {
  // The query goes first because it may hold a "/" of its own, which rfind below would take for
  // the path's last.
  const std::string withoutQuery = manifestUrl.substr(0, manifestUrl.find_first_of("?#"));
  const auto scheme = withoutQuery.find("://");
  const auto pathStart = withoutQuery.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (pathStart == std::string::npos) return withoutQuery + "/";
  return withoutQuery.substr(0, withoutQuery.rfind('/') + 1);
}

std::string urlOf(const std::string& manifestUrl, const std::string& path) { return folderUrl(manifestUrl) + path; }

std::string fixedSignatureUrl(const std::string& manifestUrl) { return manifestUrl + kSignatureSuffix; }

}  // namespace site
