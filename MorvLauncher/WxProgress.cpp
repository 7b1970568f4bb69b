#include "WxProgress.h"

#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/progdlg.h>

#include <algorithm>

bool WxProgress::Update(int percent, const std::string& message) {
  const int value = std::clamp(percent, 0, dialog_->GetRange() - 1);
  return dialog_->Update(value, wxString::FromUTF8(message));
}

bool WxProgress::Pulse() { return dialog_->Pulse(); }

bool WxProgress::ConfirmCancel() {
  return wxMessageBox("Cancel installation?", "Confirm", wxYES_NO | wxCANCEL, dialog_) == wxYES;
}

void WxProgress::Resume() {
  dialog_->Resume();
  // The Cancel button lost the keyboard focus when it was disabled; give it
  // back so that Escape and Return cancel again.
  if (wxWindow* cancel = dialog_->FindWindow(wxID_CANCEL)) cancel->SetFocus();
}

void WxProgress::Disable() { dialog_->Disable(); }

void WxProgress::LogError(const std::string& line) { wxLogError("%s", wxString::FromUTF8(line)); }
