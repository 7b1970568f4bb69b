#include "EarlyKeyState.h"

#if defined(__linux__)

#include <X11/Xlib.h>

#include <cstdlib>
#include <cstring>

std::optional<bool> controlHeldBeforeToolkit() {
  // GTK takes Wayland first when the session offers it (unless told
  // otherwise), and then reads keys there, not from X.
  const char* backend = std::getenv("GDK_BACKEND");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const bool x11Forced = backend && std::strncmp(backend, "x11", 3) == 0;
  if (wayland && *wayland && !x11Forced) return std::nullopt;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::nullopt;
  Window root, child;
  int rootX, rootY, x, y;
  unsigned int mask = 0;
  const bool onScreen =
      XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &x, &y, &mask);
  XCloseDisplay(display);
  if (!onScreen) return std::nullopt;
  return (mask & ControlMask) != 0;
}

#else

std::optional<bool> controlHeldBeforeToolkit() { return std::nullopt; }

#endif
