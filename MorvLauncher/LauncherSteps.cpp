/*
 * Carries the start-up from manifest to launch by moving values between the launcher state and the
 * functions that do the work. The manifest has to be fetched first, since the selections, the jar
 * clean-up and the launch arguments all read it. Each selection must then precede its update,
 * which takes the name, URL and checksum from the state.
 */
#include "LauncherSteps.h"

#include "ClientProvision.h"
#include "Deployment.h"
#include "EarlyLaunch.h"
#include "GameLaunch.h"
#include "LauncherState.h"
#include "Manifest.h"
#include "RuntimeProvision.h"
#include "WxProgress.h"

#include <wx/app.h>
#include <wx/choicdlg.h>
#include <wx/listbox.h>
#include <wx/sizer.h>
#include <wx/progdlg.h>

#include <algorithm>

bool updateManifest() {
  // Handles pending GUI events during the wait; the IfNeeded form returns quietly when a yield is
  // already running.
  const auto keepPainting = [] { wxYieldIfNeeded(); };
  // The fetch began when the splash screen came up (LauncherApp::OnInit).
  auto fetched = earlyLaunch ? earlyLaunch->TakeManifest(keepPainting) : fetchManifest(manifestUrl(), keepPainting);
  if (!fetched) return false;
  manifest = std::move(*fetched);
  return true;
}

bool selectRuntime() {
  const auto entry = findRuntimeEntry(manifest, OS_NAME);
  // Returning before the assignments keeps the earlier stateRuntime* values.
  if (!entry) return false;
  stateRuntimeName = entry->name;
  stateRuntimeURL = entry->url;
  stateRuntimeCRC = entry->crc32;
  return true;
}

bool updateRuntime(wxProgressDialog* progress) {
  WxProgress sink(progress);
  return installRuntime(exePath, {stateRuntimeName, stateRuntimeURL, stateRuntimeCRC}, sink, logErrorToToolkit);
}

namespace {

// GTK gives the chooser's list room for about two rows; make it show up to
// ten names without scrolling.
void showAllChoices(wxSingleChoiceDialog& chooser, std::size_t count) {
  for (wxWindow* child : chooser.GetChildren()) {
    auto* list = wxDynamicCast(child, wxListBox);
    if (!list) continue;
    const int rows = static_cast<int>(std::clamp<std::size_t>(count, 3, 10));
    // Multiplying before dividing keeps the integer rounding small: 5 rows of 16 pixels give 5 *
    // 16 * 7 / 4 = 140, plus the margin.
    list->SetMinSize(wxSize(chooser.FromDIP(260), rows * list->GetCharHeight() * 7 / 4 + chooser.FromDIP(8)));
    // The dialog was already laid out, so it must be refitted to the new minimum, then centred
    // again at its new size.
    chooser.GetSizer()->SetSizeHints(&chooser);
    chooser.Centre();
  }
}

// The client chooser: the player's pick, or the first name when the chooser
// is left any other way. An empty list leaves targetClient as it was.
void askForClient(wxWindow* parent) {
  const std::vector<std::string> names = clientNames(manifest);
  wxArrayString choices;
  for (const auto& name : names) choices.Add(wxString::FromUTF8(name));
  wxSingleChoiceDialog chooser(parent, "Choose client type", "Morv Radiza Launcher", choices);
  showAllChoices(chooser, names.size());
  chooser.EnableCloseButton(false);
  chooser.SetFocus();
  chooser.Raise();
  const bool confirmed = chooser.ShowModal() == wxID_OK;
  const int picked = confirmed ? chooser.GetSelection() : 0;
  // Picking by index keeps the manifest's own UTF-8 bytes. The bounds check rejects wxNOT_FOUND
  // (-1), and index 0 of an empty list.
  if (picked >= 0 && static_cast<std::size_t>(picked) < names.size()) targetClient = names[picked];
}

}  // namespace

bool selectClient(wxWindow* parent, bool automaticClientChoice) {
  if (!automaticClientChoice) askForClient(parent);
  // The state is overwritten even when nothing was found, so only the result tells whether it is
  // usable.
  const ClientChoice choice = chooseClient(manifest, targetClient, lowMemClient, testClient);
  stateClientName = choice.entry.name;
  stateClientURL = choice.entry.url;
  stateClientCRC = choice.entry.crc32;
  return choice.found;
}

bool updateClient(wxProgressDialog* progress) {
  jarFilename = clientJarName(stateClientName);
  // Must come before the name is joined to exePath; jarFilename stays set even on refusal.
  if (!isSafeJarName(jarFilename)) return false;
  WxProgress sink(progress);
  return installClient(exePath + "/" + jarFilename, stateClientURL, stateClientCRC, sink);
}

void deleteOldClients() { deleteUnlistedJars(exePath, manifest); }

std::string getJVMArgs() { return jvmArgsFor(manifest, stateClientName); }

std::string getHashArg() { return hashArgument(manifest); }
