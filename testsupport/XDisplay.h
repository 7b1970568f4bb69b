// Helpers for tests that drive real windows on the X display named by
// DISPLAY (Xvfb in script/test): find a process's windows, type keys into
// them. They shell out to xdotool and xprop. There is no window manager
// under plain Xvfb, so windows are found by process id and window type, and
// focused explicitly before typing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace fixture::x11 {

// True when DISPLAY is set and a display answers.
bool displayAvailable();

// Visible top-level windows of the process (X window ids in decimal).
std::vector<std::string> visibleWindows(pid_t pid);

// The window's _NET_WM_WINDOW_TYPE without its prefix: "DIALOG", "SPLASH",
// "NORMAL"; empty when the window has none.
std::string windowType(const std::string& window);

// The window's title (may be empty).
std::string windowTitle(const std::string& window);

// Waits for a visible window of the process with that type (and, when given,
// that title); nullopt after `timeout` or when the process ended.
std::optional<std::string> waitForWindow(pid_t pid, const std::string& type, std::chrono::milliseconds timeout,
                                         const std::string& title = "");

// The process's visible dialogs whose title is not `otherThan` (the
// launcher's message boxes beside its progress dialog). A window that
// vanishes while it is being read (a dialog being destroyed) is left out,
// never taken for one with an empty title.
std::vector<std::string> visibleDialogs(pid_t pid, const std::string& otherThan);

// Waits for one of those; nullopt after `timeout` or when the process ended.
std::optional<std::string> waitForDialog(pid_t pid, const std::string& otherThan, std::chrono::milliseconds timeout);

// Focuses the window and types the keys (xdotool key names: "Return",
// "Escape", "Tab", "alt+n", "Down").
void pressKeys(const std::string& window, const std::vector<std::string>& keys);

// Types `key` into the window until it is gone (or the process ended), at
// most `attempts` times, a second apart. A key typed while focus is still
// moving between a process's windows can be lost; a user would press again.
void dismissWindow(pid_t pid, const std::string& window, const std::string& key = "Return", int attempts = 10);

}  // namespace fixture::x11
