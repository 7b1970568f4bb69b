/*
 * Finds, reads and types into a process's X windows by running xdotool, xprop and xdpyinfo through
 * the shell and parsing what they print. Each query runs a new command and nothing is cached, so a
 * window listed by one call can be gone by the next. The two wait functions repeat these queries
 * with pauses of 100 ms until something matches, the deadline passes or the process has ended.
 */
#include "XDisplay.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace fixture::x11 {
namespace {

// Runs a shell command; its standard output, or nullopt when it failed.
std::optional<std::string> captureIfOk(const std::string& command) {
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string output;
  char buffer[4096];
  while (size_t got = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
  // A non-zero status discards what was already read, so a caller gets the output of a successful
  // command or nullopt, never part of a failed one's.
  if (pclose(pipe) != 0) return std::nullopt;
  return output;
}

// The same, empty when the command failed (xdotool's search also fails
// when it finds nothing).
std::string capture(const std::string& command) { return captureIfOk(command).value_or(""); }

// True while the process runs (an ended child stays a zombie until its
// parent collects it, so kill(pid, 0) alone would still say yes).
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name stands in parentheses and may itself hold spaces or ')', so the search runs
  // from the end. In "42 (a) b) S 1" the last ')' is followed by a space and then the state
  // letter, hence the + 2.
  const auto nameEnd = line.rfind(')');
  return nameEnd != std::string::npos && nameEnd + 2 < line.size() && line[nameEnd + 2] != 'Z';
}

// The window's title; nullopt when the window is gone.
std::optional<std::string> titleIfShown(const std::string& window) {
  std::optional<std::string> title = captureIfOk("xdotool getwindowname " + window);
  while (title && !title->empty() && title->back() == '\n') title->pop_back();
  return title;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

bool displayAvailable() {
  const char* display = std::getenv("DISPLAY");
  return display && *display && std::system("xdpyinfo >/dev/null 2>&1") == 0;
}

std::vector<std::string> visibleWindows(pid_t pid) {
  std::istringstream lines(capture("xdotool search --onlyvisible --pid " + std::to_string(pid)));
  std::vector<std::string> windows;
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) windows.push_back(line);
  return windows;
}

std::string windowType(const std::string& window) {
  const std::string line = capture("xprop -id " + window + " _NET_WM_WINDOW_TYPE");
  const std::string prefix = "_NET_WM_WINDOW_TYPE_";
  // Starts at '=' to skip the property's own name. From "_NET_WM_WINDOW_TYPE(ATOM) =
  // _NET_WM_WINDOW_TYPE_DIALOG, _NET_WM_WINDOW_TYPE_NORMAL" the result is "DIALOG", the first type
  // listed. Without an '=' the search starts at npos and finds nothing, which gives "".
  const auto at = line.find(prefix, line.find('='));
  if (at == std::string::npos) return "";
  return trimmed(line.substr(at + prefix.size(), line.find_first_of(",\n", at) - at - prefix.size()));
}

std::string windowTitle(const std::string& window) { return titleIfShown(window).value_or(""); }

std::optional<std::string> waitForWindow(pid_t pid, const std::string& type, std::chrono::milliseconds timeout,
                                         const std::string& title) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The deadline is tested only between rounds, so slow commands can stretch the wait beyond
  // `timeout`, and a timeout of zero returns without looking.
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& window : visibleWindows(pid)) {
      if (windowType(window) == type && (title.empty() || windowTitle(window) == title)) return window;
    }
    // Tested after the search, so windows are looked at once even if the process has just ended.
    if (!alive(pid)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

std::vector<std::string> visibleDialogs(pid_t pid, const std::string& otherThan) {
  std::vector<std::string> dialogs;
  for (const auto& window : visibleWindows(pid)) {
    if (windowType(window) != "DIALOG") continue;
    // windowTitle would not do here: it gives "" for a window that is gone, which differs from a
    // non-empty `otherThan` and would be listed as a dialog.
    const auto title = titleIfShown(window);
    if (title && *title != otherThan) dialogs.push_back(window);
  }
  return dialogs;
}

std::optional<std::string> waitForDialog(pid_t pid, const std::string& otherThan, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline && alive(pid)) {
    const auto dialogs = visibleDialogs(pid, otherThan);
    if (!dialogs.empty()) return dialogs.front();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

void pressKeys(const std::string& window, const std::vector<std::string>& keys) {
  // Synthetic events sent to a window (key --window) are ignored by GTK:
  // focus the window, then type into the focus.
  std::string command = "xdotool windowfocus --sync " + window;
  // The keys are chained onto the focus command and typed in order: {"Tab", "Return"} adds " key
  // --delay 50 Tab key --delay 50 Return".
  for (const auto& key : keys) command += " key --delay 50 " + key;
  std::system((command + " >/dev/null 2>&1").c_str());
}

void dismissWindow(pid_t pid, const std::string& window, const std::string& key, int attempts) {
  const auto shown = [&] {
    const auto windows = visibleWindows(pid);
    return std::find(windows.begin(), windows.end(), window) != windows.end();
  };
  for (int attempt = 0; attempt < attempts && shown(); ++attempt) {
    pressKeys(window, {key});
    // Up to ten polls of 100 ms follow each key, so the next key goes out only if the window is
    // still listed after about a second. An ended process lists no windows, which stops both
    // loops. Running out of attempts is not reported to the caller.
    for (int poll = 0; poll < 10 && shown(); ++poll) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace fixture::x11
