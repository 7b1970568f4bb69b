// The steps of the start-up sequence, each reporting success as a bool.
// They read and write the launcher state (LauncherState.h), adapt the
// progress dialog to the testable cores, and show no message of their own
// beyond the progress dialog, the client chooser and the download's cancel
// confirmation. All run on the GUI thread.
#pragma once

#include <string>

class wxProgressDialog;
class wxWindow;

// Fetches the manifest from MANIFEST_URL (or MORV_MANIFEST_URL) into
// `manifest`: takes the fetch that earlyLaunch began, when there is one. False
// when no usable response came; a body that is not JSON throws. Keeps the
// splash painted while it waits.
bool updateManifest();

// Records the runtime entry named OS_NAME in stateRuntime*. False when the
// manifest has none; an incomplete entry throws.
bool selectRuntime();

// Makes sure the chosen runtime is unpacked in the data folder, downloading
// and unpacking it only when its hash file differs from the manifest.
bool updateRuntime(wxProgressDialog* progress);

// Picks the client (the chooser over `parent` unless the choice is
// automatic) and records it in stateClient*. False when the manifest lists
// no client.
bool selectClient(wxWindow* parent, bool automaticClientChoice);

// Sets jarFilename and makes sure that jar has the manifest's checksum,
// downloading it when it does not. False for a client whose name would make
// a jar name outside the data folder.
bool updateClient(wxProgressDialog* progress);

// Removes the jars of the data folder that no listed client uses.
void deleteOldClients();

// The manifest's VM options for the chosen client (stateClientName).
std::string getJVMArgs();

// "hash=" followed by the manifest's launch hash.
std::string getHashArg();
