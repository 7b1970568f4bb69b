#include "LauncherSteps.h"

#include "Deployment.h"
#include "LauncherState.h"
#include "Manifest.h"

#include <wx/app.h>

bool updateManifest() {
  auto fetched = fetchManifest(manifestUrl(), [] { wxYieldIfNeeded(); });
  if (!fetched) return false;
  manifest = std::move(*fetched);
  return true;
}
