// The toolkit's share of a warm start, for bench/warmstart.sh: the least a
// wxWidgets program does to show the launcher's splash (the same 320x160
// banner, the same window styles) before it ends. Its time, start to exit,
// is one of the two floors a warm start is measured against.
#include "morv_banner.xpm"

#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/splash.h>

class SplashOnly : public wxApp {
 public:
  bool OnInit() override {
    auto* splash = new wxSplashScreen(wxBitmap(morv_banner), wxSPLASH_CENTRE_ON_SCREEN | wxSPLASH_TIMEOUT, 6000,
                                      nullptr, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                      wxSIMPLE_BORDER | wxSTAY_ON_TOP);
    splash->Show(true);
    wxYield();  // the splash is mapped and painted
    splash->Destroy();
    return true;
  }
  // No event loop: the program ends, status 0, once the splash has been shown.
  int OnRun() override { return 0; }
};

wxIMPLEMENT_APP(SplashOnly);
