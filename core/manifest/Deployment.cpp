/*
 * Chooses the addresses a launcher reads its manifest from and puts the build's trusted keys into
 * words. A value from the environment wins over the built-in setting, and the choice is separate
 * from the environment lookup, so it can be made for any given text. The key texts come from one
 * reader, which classifies the key settings and writes their short form; trustedKeysText returns
 * that form alone, while deploymentSummary adds a sentence picked by the class.
 */
#include "Deployment.h"

#include "Minisign.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <vector>

std::string manifestUrl() { return chooseManifestUrl(std::getenv("MORV_MANIFEST_URL")); }

std::string chooseManifestUrl(const char* environmentValue) {
  // The null test must come first because the value is dereferenced next.
  if (environmentValue && *environmentValue) return environmentValue;
  return MANIFEST_URL;
}

std::vector<std::string> manifestMirrorUrls() {
  return chooseManifestMirrorUrls(std::getenv("MORV_MANIFEST_MIRROR_URLS"));
}

std::vector<std::string> chooseManifestMirrorUrls(const char* environmentValue, const char* builtIn) {
  const std::string text = environmentValue && *environmentValue ? environmentValue : builtIn;
  std::vector<std::string> urls;
  std::istringstream words(text);
  // The first place a word appears decides its order: "b a b" gives b, then a.
  for (std::string word; words >> word;)
    if (std::find(urls.begin(), urls.end(), word) == urls.end()) urls.push_back(word);
  return urls;
}

std::string failureHint() {
  return std::string("Check your internet connection and firewall settings, or try downloading the game again at ") +
         WEBSITE_URL;
}

namespace {

enum class Trust { Unsigned, Keys, RootKeys, Unreadable };

bool holdsNoKey(const std::string& keys) { return keys.find_first_not_of(" \t\r\n") == std::string::npos; }

// Reads the build's keys into their text (trustedKeysText's) and what they
// are. Blanks alone are no key: the build joins the keys it was given, none
// giving the empty text.
Trust readTrustedKeys(const std::string& publicKeys, const std::string& rootKeys, unsigned threshold,
                      std::string& text, std::size_t& count) {
  // Root keys take precedence: once one is given, the public keys are neither parsed nor
  // mentioned.
  const bool rooted = !holdsNoKey(rootKeys);
  if (!rooted && holdsNoKey(publicKeys)) {
    text = "no key";
    return Trust::Unsigned;
  }
  std::vector<PublicKey> keys;
  // This failure, like the unsigned case above, leaves count as the caller set it, so both callers
  // start it at 0.
  if (Status read = parsePublicKeys(rooted ? rootKeys : publicKeys, keys); !read) {
    text = "keys that do not read (" + read.reason() + ")";
    return Trust::Unreadable;
  }
  // Counted after parsing, so one key written twice gets the singular wording.
  count = keys.size();
  text = (count == 1 ? "key id " : "key ids ") + keyIdsText(keys);
  if (!rooted) return Trust::Keys;
  text = "root " + text + (count == 1 ? "" : ", any " + std::to_string(threshold) + " of them");
  return Trust::RootKeys;
}

}  // namespace

std::string trustedKeysText(const std::string& publicKeys, const std::string& rootKeys, unsigned threshold) {
  std::string text;
  std::size_t count = 0;
  readTrustedKeys(publicKeys, rootKeys, threshold, text, count);
  return text;
}

std::string manifestSourceText(const std::string& manifestUrl, const std::vector<std::string>& mirrorUrls) {
  std::string mirrors;
  // An empty text marks the first mirror, which opens the bracket; it is closed below only when
  // one was opened.
  for (const std::string& url : mirrorUrls) mirrors += (mirrors.empty() ? " (then " : ", ") + url;
  if (!mirrors.empty()) mirrors += ")";
  return "manifest " + manifestUrl + mirrors + ", " + trustedKeysText();
}

std::string deploymentSummary() {
  std::string keys;
  std::size_t count = 0;
  switch (readTrustedKeys(MANIFEST_PUBLIC_KEY, MANIFEST_ROOT_KEYS, MANIFEST_ROOT_THRESHOLD, keys, count)) {
    case Trust::Unsigned:
      keys += ": this launcher accepts unsigned manifests";
      break;
    case Trust::Keys:
      keys += count == 1 ? ": this launcher accepts only manifests signed with it"
                         : ": this launcher accepts only manifests signed with one of them";
      break;
    case Trust::RootKeys:
      keys += ": this launcher accepts only manifests signed with a release key that the update site's keys "
              "document names, and only keys documents that " +
              (count == 1 ? std::string("this root key") : std::to_string(MANIFEST_ROOT_THRESHOLD) + " of them") +
              " signed (a stolen release key is revoked by publishing a new keys document)";
      break;
    case Trust::Unreadable:
      keys += ": this launcher refuses every manifest";
      break;
  }
  // The built-in text is printed as written, repeated words included; the environment's override
  // plays no part in this summary.
  const std::string mirrors = MANIFEST_MIRROR_URLS[0] == '\0'
                                  ? std::string()
                                  : std::string("\nmirrors: ") + MANIFEST_MIRROR_URLS +
                                        " (tried in this order when the manifest URL fails)";
  return std::string("manifest: ") + MANIFEST_URL + mirrors + "\nwebsite: " + WEBSITE_URL + "\nkeys: " + keys + "\n";
}
