/*
 * Shows one window at a time for most of start-up: opening the progress dialog first removes the
 * splash, and asking for the sink opens that dialog if nothing has yet. The chooser then runs
 * modally with the dialog as its parent. A sink reference is valid only until CloseProgress.
 */
#include "WxStartupUi.h"

#include "morv_banner.xpm"

#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/choicdlg.h>
#include <wx/listbox.h>
#include <wx/progdlg.h>
#include <wx/sizer.h>
#include <wx/splash.h>

#include <algorithm>

namespace {

const char kTitle[] = "Morv Radiza Launcher";

// GTK gives the chooser's list room for about two rows; make it show up to
// ten names without scrolling.
void showAllChoices(wxSingleChoiceDialog& chooser, std::size_t count) {
  for (wxWindow* child : chooser.GetChildren()) {
    auto* list = dynamic_cast<wxListBox*>(child);
    if (!list) continue;
    const int rows = static_cast<int>(std::clamp<std::size_t>(count, 3, 10));
    // Multiplying before dividing keeps the 7/4 row height from truncating to 1: 5 names at a
    // character height of 16 give 5 * 16 * 7 / 4 = 140 pixels, plus the margin.
    list->SetMinSize(wxSize(chooser.FromDIP(260), rows * list->GetCharHeight() * 7 / 4 + chooser.FromDIP(8)));
    chooser.GetSizer()->SetSizeHints(&chooser);
    chooser.Centre();
  }
}

}  // namespace

// Keeps a reference to `icon`, so the bundle must outlive this object.
WxStartupUi::WxStartupUi(const wxIconBundle& icon) : icon_(icon) {
  splash_ = new wxSplashScreen(wxBitmap(morv_banner), wxSPLASH_CENTRE_ON_SCREEN | wxSPLASH_TIMEOUT, 6000, nullptr,
                               wxID_ANY, wxDefaultPosition, wxDefaultSize, wxSIMPLE_BORDER | wxSTAY_ON_TOP);
  if (!icon_.IsEmpty()) splash_->SetIcons(icon_);
  splash_->InitDialog();
  splash_->Show(true);
}

WxStartupUi::~WxStartupUi() {
  closeSplash();
  CloseProgress();
}

void WxStartupUi::closeSplash() {
  // Hidden at once: a window scheduled for deletion stays visible until the
  // toolkit's main loop runs.
  if (!splash_) return;
  splash_->Hide();
  splash_->Destroy();
  // Destroy may only schedule the deletion, which would leave the weak reference set; clearing it
  // makes a second call return early.
  splash_ = nullptr;
}

void WxStartupUi::KeepPainting() { wxYieldIfNeeded(); }

void WxStartupUi::ShowProgress() {
  closeSplash();
  dialog_ = new wxProgressDialog(kTitle, "Launching Morv Radiza...", 100, nullptr, wxPD_CAN_ABORT | wxPD_APP_MODAL);
  if (!icon_.IsEmpty()) dialog_->SetIcons(icon_);
  progress_ = std::make_unique<WxProgress>(dialog_);
}

ProgressSink& WxStartupUi::Progress() {
  // Also reopens the dialog after CloseProgress.
  if (!progress_) ShowProgress();
  return *progress_;
}

std::size_t WxStartupUi::AskForClient(const std::vector<std::string>& names) {
  wxArrayString choices;
  for (const auto& name : names) choices.Add(wxString::FromUTF8(name));
  wxSingleChoiceDialog chooser(dialog_, "Choose client type", kTitle, choices);
  showAllChoices(chooser, names.size());
  chooser.EnableCloseButton(false);
  chooser.SetFocus();
  chooser.Raise();
  const bool confirmed = chooser.ShowModal() == wxID_OK;
  // Cancelling picks index 0, the first name.
  const int picked = confirmed ? chooser.GetSelection() : 0;
  return picked >= 0 ? static_cast<std::size_t>(picked) : 0;
}

void WxStartupUi::CloseProgress() {
  // The sink holds a plain pointer to the dialog, so it goes first. Repeated calls do nothing, as
  // the destructor relies on.
  progress_.reset();
  delete dialog_;
  dialog_ = nullptr;
}
