// What a transfer shows while it runs, shared by the download on one
// connection, the download in pieces and the range requests of a patch or
// repair (Download.cpp, PiecewiseDownload.cpp, HttpRangeSource.cpp): the
// percentage, the pulse of an empty answer, and
// the "Cancel installation?" question after the player pressed Cancel.
// Internal to the net layer.
#pragma once

#include "Progress.h"

#include <chrono>
#include <string>

class ProgressShown {
 public:
  using Clock = std::chrono::steady_clock;

  ProgressShown(const std::string& message, ProgressSink& progress, Clock::duration interval)
      : message_(message), progress_(progress), interval_(interval) {}

  // Shows `percent` (or a pulse); false once the player confirmed Cancel.
  // The question blocks the calling thread until it is answered.
  bool show(int percent, bool pulse);
  // Shows `percent` when it changed or the interval has passed; false once
  // the player confirmed Cancel.
  bool refresh(int percent) { return !cancelled_ && ((percent == shownPercent_ && !due()) || show(percent, false)); }
  bool due() const { return Clock::now() - shownAt_ >= interval_; }
  int shownPercent() const { return shownPercent_; }
  bool cancelled() const { return cancelled_; }

 private:
  const std::string& message_;
  ProgressSink& progress_;
  const Clock::duration interval_;
  int shownPercent_ = -1;
  Clock::time_point shownAt_ = Clock::now();
  bool cancelled_ = false;
};

// Waits `delay` before the next attempt (waitUntil), keeping the progress
// shown and Cancel working. False after a confirmed Cancel.
bool waitBeforeRetry(std::chrono::milliseconds delay, ProgressShown& shown);
