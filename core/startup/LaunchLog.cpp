/*
 * Keeps one log file open behind a mutex. Both ways of opening prepare the descriptor first and
 * take the lock just to store it, and Record drops lines while there is none.
 */
#include "LaunchLog.h"

#include "DataFolder.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <utility>

LaunchLog::LaunchLog() = default;

LaunchLog::~LaunchLog() = default;

Status LaunchLog::Open(const std::string& dataFolder) {
  if (!posix::makeFolders(dataFolder)) return posix::failure(errno, "making the data folder " + dataFolder);
  const std::string path = pathIn(dataFolder, LOG_FILE);
  // The previous start's log stays readable beside the new one.
  if (Status kept = posix::renameFile(path, pathIn(dataFolder, PREVIOUS_LOG_FILE)); !kept && kept.error() != ENOENT)
    return posix::failure(kept.error(), "keeping " + path + " as " + PREVIOUS_LOG_FILE);
  // O_NOFOLLOW makes the open fail when launcher.log is a symbolic link, so the truncation cannot
  // hit the link's target.
  posix::UniqueFd fd = posix::openFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW, 0644);
  if (!fd) return posix::failure(errno, "opening " + path);
  std::lock_guard<std::mutex> lock(mutex_);
  fd_ = std::move(fd);
  return Status::Ok();
}

Status LaunchLog::OpenToAppend(const std::string& dataFolder) {
  const std::string path = dataFolder + "/launcher.log";
  // Without O_CREAT a missing log is a failure, not a new file.
  posix::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return posix::failure(errno, "opening " + path);
  std::lock_guard<std::mutex> lock(mutex_);
  fd_ = std::move(fd);
  return Status::Ok();
}

void LaunchLog::Record(const std::string& line) {
  char stamp[32];
  // Width 8 with three decimals lines the times up: 1.5 seconds becomes "   1.500 ".
  std::snprintf(stamp, sizeof stamp, "%8.3f ",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count());
  const std::string text = stamp + line + "\n";
  std::lock_guard<std::mutex> lock(mutex_);
  // A failed write is dropped, so logging cannot stop a start.
  if (fd_) (void)posix::writeAll(fd_.get(), text.data(), text.size());
}
