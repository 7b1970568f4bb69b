#include "DownloadProgress.h"

#include "Download.h"

#include <algorithm>
#include <thread>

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
  shownAt_ = Clock::now();
  return true;
}

bool waitBeforeRetry(std::chrono::milliseconds delay, ProgressShown& shown) {
  using Clock = ProgressShown::Clock;
  const auto until = Clock::now() + delay;
  while (Clock::now() < until) {
    if (shown.due() && !shown.show(std::max(shown.shownPercent(), 0), false)) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(20), until - Clock::now()));
  }
  return true;
}
