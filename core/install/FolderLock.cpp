/*
 * Polls with a non-blocking lock instead of sleeping in the kernel, so progress keeps moving and
 * Cancel is answered between tries.
 */
#include "FolderLock.h"

#include "DataFolder.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <thread>

FolderLock::Attempt FolderLock::TryAcquire(const std::string& dataFolder) {
  whyUnavailable_.clear();
  // flock treats a second open of the same file as a rival even within one process, so without
  // this return a holder would get Busy.
  if (file_) return Attempt::Acquired;
  posix::makeFolders(dataFolder);
  const std::string path = pathIn(dataFolder, LOCK_FILE);
  posix::UniqueFd file = posix::openFile(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0644);
  if (!file) {
    whyUnavailable_ = posix::errorText(errno, "opening " + path);
    return Attempt::Unavailable;
  }
  while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Attempt::Busy;
    whyUnavailable_ = posix::errorText(errno, "locking " + path);
    return Attempt::Unavailable;
  }
  // Only a locked descriptor gets this far, so held() means locked.
  file_ = std::move(file);
  return Attempt::Acquired;
}

Status acquireFolderLock(FolderLock& lock, const std::string& dataFolder, ProgressSink& progress) {
  bool shown = false;
  for (;;) {
    switch (lock.TryAcquire(dataFolder)) {
      case FolderLock::Attempt::Acquired:
      case FolderLock::Attempt::Unavailable:
        return Status::Ok();
      case FolderLock::Attempt::Busy:
        break;
    }
    const bool goOn = shown ? progress.Pulse() : progress.Update(0, WAITING_FOR_ANOTHER_START);
    shown = true;
    // Without a confirmed stop the wait goes on with another try.
    if (!goOn && confirmStop(progress)) return Status::Cancelled();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}
