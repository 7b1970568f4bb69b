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
  EXPECT_EQ(manifest.rfind("http://", 0), 0u) << manifest;
  EXPECT_EQ(manifest.substr(manifest.size() - 13), "/manifest.php") << manifest;
  const std::string website = WEBSITE_URL;
  EXPECT_EQ(website.rfind("https://", 0), 0u) << website;
  EXPECT_EQ(website.back(), '/') << website;
  EXPECT_NE(website.find(WEBSITE_HOST), std::string::npos) << "the two forms name one site";
}

}  // namespace
