// launcher.log: what the last start did, for a player to send to support.
// Each start rotates the previous log to launcher.log.1 (replacing the one
// before) and writes its own: the steps with their times, every URL fetched
// with its status and size, and any failure's reason. It holds nothing that
// could be a secret: URLs of the update server, file names, reasons.
#pragma once

#include "EventLog.h"
#include "Posix.h"
#include "Status.h"

#include <chrono>
#include <mutex>
#include <string>

class LaunchLog : public EventLog {
 public:
  // Logs nothing until Open succeeds.
  LaunchLog();
  ~LaunchLog() override;
  LaunchLog(const LaunchLog&) = delete;
  LaunchLog& operator=(const LaunchLog&) = delete;

  // Makes the data folder when it is missing, renames launcher.log to
  // launcher.log.1 and starts a new launcher.log. A failure (a read-only or
  // damaged data folder) leaves the log closed; the start goes on without it.
  Status Open(const std::string& dataFolder);
  // For a process that is no start (the class cache's job after a game):
  // opens the data folder's launcher.log as it is, to add lines after the
  // last start's; rotates nothing and makes no log where there is none.
  Status OpenToAppend(const std::string& dataFolder);

  // Appends "<seconds since the start> <line>" and a line end, written at
  // once (a killed start keeps what it logged). Safe from any thread.
  void Record(const std::string& line) override;

 private:
  std::mutex mutex_;
  posix::UniqueFd fd_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};
