#include "Deployment.h"

#include "Minisign.h"

#include <cstdlib>
#include <vector>

std::string manifestUrl() { return chooseManifestUrl(std::getenv("MORV_MANIFEST_URL")); }

std::string chooseManifestUrl(const char* environmentValue) {
  if (environmentValue && *environmentValue) return environmentValue;
  return MANIFEST_URL;
}

std::string failureHint() {
  return std::string("Check your internet connection and firewall settings, or try downloading the game again at ") +
         WEBSITE_URL;
}

namespace {

enum class Trust { Unsigned, Keys, Unreadable };

Trust readTrustedKeys(const std::string& publicKeys, std::string& text, std::size_t& count) {
  std::vector<PublicKey> keys;
  // Blanks alone are no key: the build joins the keys it was given, none
  // giving the empty text.
  if (publicKeys.find_first_not_of(" \t\r\n") == std::string::npos) {
    text = "no key";
    return Trust::Unsigned;
  }
  if (Status read = parsePublicKeys(publicKeys, keys); !read) {
    text = "keys that do not read (" + read.reason() + ")";
    return Trust::Unreadable;
  }
  count = keys.size();
  text = (count == 1 ? "key id " : "key ids ") + keyIdsText(keys);
  return Trust::Keys;
}

}  // namespace

std::string trustedKeysText(const std::string& publicKeys) {
  std::string text;
  std::size_t count = 0;
  readTrustedKeys(publicKeys, text, count);
  return text;
}

std::string manifestSourceText(const std::string& manifestUrl) {
  return "manifest " + manifestUrl + ", " + trustedKeysText();
}

std::string deploymentSummary() {
  std::string keys;
  std::size_t count = 0;
  switch (readTrustedKeys(MANIFEST_PUBLIC_KEY, keys, count)) {
    case Trust::Unsigned:
      keys += ": this launcher accepts unsigned manifests";
      break;
    case Trust::Keys:
      keys += count == 1 ? ": this launcher accepts only manifests signed with it"
                         : ": this launcher accepts only manifests signed with one of them";
      break;
    case Trust::Unreadable:
      keys += ": this launcher refuses every manifest";
      break;
  }
  return std::string("manifest: ") + MANIFEST_URL + "\nwebsite: " + WEBSITE_URL + "\nkeys: " + keys + "\n";
}
