// The windows of the start-up sequence: the splash screen while the
// manifest is fetched, then the progress dialog, and the client chooser.
// All on the GUI thread.
#pragma once

#include "Startup.h"
#include "WxProgress.h"

#include <wx/iconbndl.h>
#include <wx/weakref.h>

#include <memory>

class wxProgressDialog;
class wxSplashScreen;

class WxStartupUi : public StartupUi {
 public:
  // Shows the splash screen at once, with `icon` when it has one.
  explicit WxStartupUi(const wxIconBundle& icon);
  // Closes whatever is still open.
  ~WxStartupUi() override;
  WxStartupUi(const WxStartupUi&) = delete;
  WxStartupUi& operator=(const WxStartupUi&) = delete;

  void KeepPainting() override;
  // Hides the splash (a window scheduled for deletion would stay visible
  // until the toolkit's main loop runs, after the whole update) and opens
  // the progress dialog.
  void ShowProgress() override;
  ProgressSink& Progress() override;
  // "Choose client type" over the progress dialog.
  std::size_t AskForClient(const std::vector<std::string>& names) override;

  // Closes the progress dialog at once (it runs its own event loop until the
  // toolkit's main loop starts and must go before that).
  void CloseProgress();

 private:
  void closeSplash();

  const wxIconBundle& icon_;
  // The splash closes itself after its time-out or a click; the weak
  // reference tells whether it is still there.
  wxWeakRef<wxSplashScreen> splash_;
  wxProgressDialog* dialog_ = nullptr;
  std::unique_ptr<WxProgress> progress_;
};
