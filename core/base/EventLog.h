// Where the core records what it did, for the log a player can send to
// support (launcher.log): one line per event, no secret ever.
#pragma once

#include <string>

class EventLog {
 public:
  virtual ~EventLog() = default;
  // Records one line (no line end). May be called from any thread.
  virtual void Record(const std::string& line) = 0;
};
