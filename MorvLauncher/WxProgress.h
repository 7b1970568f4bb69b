// The launcher's progress dialog seen as a ProgressSink: how the downloads
// and the unpacking show their progress and learn about Cancel.
#pragma once

#include "Progress.h"

class wxProgressDialog;

class WxProgress : public ProgressSink {
 public:
  explicit WxProgress(wxProgressDialog* dialog) : dialog_(dialog) {}

  // The dialog has no auto-hide: at its maximum it would show "Done." and
  // wait for the user to close it in the middle of the install. The bar
  // therefore stops one short of the maximum; the text keeps the true percent.
  bool Update(int percent, const std::string& message) override;
  bool Pulse() override;
  // "Cancel installation?" (caption "Confirm", Yes/No/Cancel) over the dialog.
  bool ConfirmCancel() override;
  void Resume() override;
  void Disable() override;
  // The toolkit's log at error level, "%" kept literally.
  void LogError(const std::string& line) override;

 private:
  wxProgressDialog* dialog_;
};

