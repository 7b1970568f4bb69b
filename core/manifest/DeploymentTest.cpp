/*
 * Checks the choice of manifest URL, the form of the built-in settings and the wording about
 * trusted keys. Most key cases pass their keys as arguments, so they do not depend on how the
 * build was configured. The last checks use the build's own settings and compute the expected text
 * from the same constants, so they hold for different keys as long as those can be read.
 */
#include "Deployment.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Deployment, EnvironmentOverridesTheBuiltInManifestUrlOnlyWhenNotEmpty) {
  EXPECT_EQ(chooseManifestUrl(nullptr), MANIFEST_URL);
  EXPECT_EQ(chooseManifestUrl(""), MANIFEST_URL);
  EXPECT_EQ(chooseManifestUrl("http://127.0.0.1:8080/manifest.php"), "http://127.0.0.1:8080/manifest.php");
}

TEST(Deployment, BuiltInSettingsHaveTheirDocumentedForm) {
  const std::string manifest = MANIFEST_URL;
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(manifest.rfind("http://", 0), 0u) << manifest;
  // "/manifest.php" has 13 characters, so this compares the end of the URL.
  EXPECT_EQ(manifest.substr(manifest.size() - 13), "/manifest.php") << manifest;
  const std::string website = WEBSITE_URL;
  EXPECT_EQ(website.rfind("https://", 0), 0u) << website;
  EXPECT_EQ(website.back(), '/') << website;
  EXPECT_NE(website.find(WEBSITE_HOST), std::string::npos) << "the two forms name one site";
}

// What launcher.log's start line and the package's summary say a build
// trusts, for the keys it may be built with.
TEST(Deployment, NamesTheTrustedKeysByTheirIds) {
  const std::string a = "RWRZCfufVFWpMvgLt5Zr2Cfrgxm0YCTxZoWhqfCzzsP/DS+dVXLPb2eF";
  const std::string b = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";
  // Begins with the same characters as a, which cover the key id, and then differs: one id, two
  // different keys.
  const std::string aIdOtherKey = "RWRZCfufVFWpMgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  const struct {
    const char* row;
    std::string keys;
    std::string text;
  } rows[] = {
      {"none", "", "no key"},
      {"blanks", " \t", "no key"},
      {"one", a, "key id 32A955549FFB0959"},
      {"a rotation, in the order given", b + " " + a, "key ids E7620F1842B4E81F and 32A955549FFB0959"},
      {"one given twice", a + " " + a, "key id 32A955549FFB0959"},
      {"two keys of one id", a + " " + aIdOtherKey,
       "keys that do not read (two of the public keys have the key id 32A955549FFB0959)"},
  };
  for (const auto& row : rows) EXPECT_EQ(trustedKeysText(row.keys, "", 1), row.text) << row.row;

  // Root keys, which certify the release keys through the keys document.
  const std::string c = "RWSRtkngQUsyhPHHTtaYWkBIjVA3yC0qJ+OZxO7IswFX5AxTy/k+3euy";
  // "key id " is 7 characters long; cutting it off the single-key text leaves the bare id of c.
  EXPECT_EQ(trustedKeysText("", a + " " + b + " " + c, 2),
            "root key ids 32A955549FFB0959, E7620F1842B4E81F and " + trustedKeysText(c, "", 1).substr(7) +
                ", any 2 of them");
  EXPECT_EQ(trustedKeysText("", a, 1), "root key id 32A955549FFB0959");
  // The parser's failure is reported before the word "root" is added, so the text equals the one
  // for release keys.
  EXPECT_EQ(trustedKeysText("", a + " " + aIdOtherKey, 2),
            "keys that do not read (two of the public keys have the key id 32A955549FFB0959)");

  // This build's own.
  const std::string summary = deploymentSummary();
  const std::string mirrors = MANIFEST_MIRROR_URLS[0] == '\0' ? std::string()
                                                                : std::string("\nmirrors: ") + MANIFEST_MIRROR_URLS +
                                                                      " (tried in this order when the manifest URL fails)";
  // The prefix stops after "accepts ", where the sentences for unsigned, signed and root-key
  // builds are still alike; a build whose keys do not read says "refuses" and fails here.
  EXPECT_EQ(summary.rfind(std::string("manifest: ") + MANIFEST_URL + mirrors + "\nwebsite: " + WEBSITE_URL + "\nkeys: " +
                              trustedKeysText() + ": this launcher accepts ",
                          0),
            0u)
      << summary;
  EXPECT_EQ(manifestSourceText("http://127.0.0.1:8080/manifest.php"),
            "manifest http://127.0.0.1:8080/manifest.php, " + trustedKeysText());
}

}  // namespace
