/*
 * Builds and takes apart the names that files get inside a site, by string work alone and without
 * looking at the disk. A digest in a path ties the path to its bytes, so changed content gets a
 * new path and the old one stays valid.
 */
#include "SiteLayout.h"

#include "DataFolder.h"
#include "Text.h"

#include <cstdio>

namespace site {

std::string immutablePath(const std::string& sha256, const std::string& sourcePath) {
  const std::string baseName = sourcePath.substr(sourcePath.find_last_of('/') + 1);
  // A path that ends in a slash or a dot folder has no file name to publish; the empty result
  // tells the caller so.
  if (baseName.empty() || baseName == "." || baseName == "..") return "";
  return std::string(kFilesFolder) + "/" + sha256 + "/" + baseName;
}

std::string runtimePatchName(const std::string& fromSha256, const std::string& toSha256) {
  return "runtime-" + fromSha256.substr(0, 16) + "-" + toSha256.substr(0, 16) + ".patch";
}

std::string signaturePath(const std::string& manifestSha256) {
  return std::string(kSignaturesFolder) + "/" + manifestSha256 + ".minisig";
}

// Zero padding makes names sort in number order up to 99999999: 12 becomes 00000012.php.
std::string recordName(unsigned long number) {
  char name[32];
  std::snprintf(name, sizeof name, "%08lu.php", number);
  return name;
}

// Reverses recordName: 00000012.php gives 12, while 0 stands for a name that is no record's.
unsigned long recordNumber(const std::string& fileName) {
  const std::string suffix = ".php";
  if (fileName.size() < 8 + suffix.size() || !endsWith(fileName, suffix)) return 0;
  const auto number = parseDecimal(std::string_view(fileName).substr(0, fileName.size() - suffix.size()), 18);
  return number ? static_cast<unsigned long>(*number) : 0;
}

bool isTemporaryOf(const std::string& name, const std::string& finalName) {
  // The same temporary files as the launcher's (posix::writeFileAtomically).
  return name.size() == temporaryPattern(finalName).size() && temporaryBase(name) == finalName;
}

}  // namespace site
