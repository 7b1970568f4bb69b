#include "Deployment.h"

#include <cstdlib>

std::string manifestUrl() { return chooseManifestUrl(std::getenv("MORV_MANIFEST_URL")); }

std::string chooseManifestUrl(const char* environmentValue) {
  if (environmentValue && *environmentValue) return environmentValue;
  return MANIFEST_URL;
}

std::string failureHint() {
  return std::string("Check your internet connection and firewall settings, or try downloading the game again at ") +
         WEBSITE_URL;
}
