/*
 * Shows a transfer's progress and turns a pressed Cancel into a confirmed stop or a No, also
 * during the wait before a retry.
 */
#include "DownloadProgress.h"

#include "Download.h"
#include "Http.h"

#include <algorithm>

bool ProgressShown::show(int percent, bool pulse) {
  bool goOn = true;
  if (pulse) {
    goOn = progress_.Pulse();
  } else {
    shownPercent_ = percent;
    goOn = progress_.Update(percent, progressText(message_, percent));
  }
  shownAt_ = Clock::now();
  if (goOn) return true;
  if (confirmStop(progress_)) {
    cancelled_ = true;
    return false;
  }
  // Starts the interval again; otherwise the time spent on the question would count towards due().
  shownAt_ = Clock::now();
  return true;
}

bool waitBeforeRetry(std::chrono::milliseconds delay, ProgressShown& shown) {
  return waitUntil(ProgressShown::Clock::now() + delay, std::chrono::milliseconds(20),
                   [&] { return !shown.due() || shown.show(std::max(shown.shownPercent(), 0), false); });
}
