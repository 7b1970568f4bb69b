// How long-running steps (downloads, unpacking) show their progress and
// learn that the user wants to stop. The launcher's progress dialog is one
// implementation (WxProgress); tests and tools bring their own.
#pragma once

#include <string>

class ProgressSink {
 public:
  virtual ~ProgressSink() = default;

  // Shows `percent` (0 to 100) with `message` and lets the window system
  // process pending events. Returns false when the user has pressed Cancel.
  virtual bool Update(int percent, const std::string& message) = 0;

  // Shows activity of unknown extent, keeping the message. False on Cancel.
  virtual bool Pulse() = 0;

  // After a Cancel: asks the user whether to stop ("Cancel installation?").
  // True means stop.
  virtual bool ConfirmCancel() = 0;

  // The user chose to go on: Cancel works again from now on.
  virtual void Resume() = 0;

  // The user chose to stop: the progress display no longer takes input.
  virtual void Disable() = 0;

  // Shows one error line where the player can read it while the work goes
  // on (the launcher: the toolkit's log window). Unpacking reports this way.
  virtual void LogError(const std::string& line) = 0;
};

// After Update or Pulse returned false: asks the user, then either disables
// the display (true: stop) or lets Cancel work again (false: go on).
inline bool confirmStop(ProgressSink& progress) {
  if (progress.ConfirmCancel()) {
    progress.Disable();
    return true;
  }
  progress.Resume();
  return false;
}

// Shows nothing and never cancels: for tools and benchmarks.
class NullProgress : public ProgressSink {
 public:
  bool Update(int, const std::string&) override { return true; }
  bool Pulse() override { return true; }
  bool ConfirmCancel() override { return false; }
  void Resume() override {}
  void Disable() override {}
  void LogError(const std::string&) override {}
};
