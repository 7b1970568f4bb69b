// One launcher updates a data folder at a time: an advisory lock (flock) on
// its lock file (LOCK_FILE, DataFolder.h). The kernel releases it when the
// holder's process ends, however it ends, so a killed launcher never blocks
// the next start.
#pragma once

#include "Posix.h"
#include "Progress.h"
#include "Status.h"

#include <string>

class FolderLock {
 public:
  FolderLock() = default;
  // Releases the lock when it is held.
  ~FolderLock() = default;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  enum class Attempt {
    Acquired,     // this object holds the lock now
    Busy,         // another process holds it
    Unavailable,  // the lock file cannot be made or opened (a read-only data folder)
  };
  // One try, without waiting. Makes the data folder when it is missing.
  // Unavailable keeps its reason (whyUnavailable).
  Attempt TryAcquire(const std::string& dataFolder);
  // Why the last attempt found no lock to be had: "<error> while opening
  // <lock file>" or "<error> while locking <lock file>"; "" after any other.
  const std::string& whyUnavailable() const { return whyUnavailable_; }

  // Lets the lock go (closing the lock file); the file itself stays.
  void Release() { file_.reset(); }
  bool held() const { return static_cast<bool>(file_); }

 private:
  posix::UniqueFd file_;
  std::string whyUnavailable_;
};

// The text the progress dialog shows while another start holds the lock.
inline constexpr char WAITING_FOR_ANOTHER_START[] = "Waiting for another start of the launcher to finish...";

// Takes the lock on `dataFolder`, waiting as long as another start holds it:
// meanwhile the progress shows WAITING_FOR_ANOTHER_START and Cancel works
// (after ConfirmCancel says stop: Status::Cancelled()). Where no lock can be
// had at all (Unavailable) the start goes on without one: Ok, not held, and
// lock.whyUnavailable() says why.
Status acquireFolderLock(FolderLock& lock, const std::string& dataFolder, ProgressSink& progress);
