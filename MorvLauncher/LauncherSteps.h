// The steps of the start-up sequence, each reporting success as a bool.
// They read and write the launcher state (LauncherState.h) and adapt the
// progress dialog to the testable cores; they show no message of their own
// beyond the progress dialog, the client chooser and the download's cancel
// confirmation.
#pragma once

#include <string>

class wxProgressDialog;
class wxString;
class wxWindow;

// Fetches the manifest from MANIFEST_URL (or MORV_MANIFEST_URL) into
// `manifest`. False when no usable response came; a body that is not JSON
// throws. Keeps the GUI painted while it waits.
bool updateManifest();
