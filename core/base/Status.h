// The result of an operation that can fail: success, or the reason why not,
// as one line of text that a player or a support person can read ("the
// server answered 404 for http://...", "No space left on device while
// writing ..."). Returned by every layer below the start-up steps so that
// the reason reaches standard error and launcher.log unchanged.
#pragma once

#include <string>
#include <utility>

class [[nodiscard]] Status {
 public:
  // Success.
  Status() = default;
  static Status Ok() { return Status(); }
  // A failure with its reason; an empty reason still counts as a failure.
  // `error` is the system's error number behind it (errno), 0 when there was
  // none (posix::failure gives both).
  static Status Failure(std::string reason, int error = 0) { return Status(std::move(reason), false, error); }
  // The player pressed Cancel and confirmed it: a failure whose reason says so.
  static Status Cancelled() { return Status("cancelled by the player", true); }

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  bool cancelled() const { return cancelled_; }
  // Empty on success.
  const std::string& reason() const { return reason_; }
  // The system's error number behind a failure (ENOENT, ENOSPC, ...), so
  // that a caller can tell "missing" from "unreadable" without asking the
  // system again; 0 on success and for failures of another kind.
  int error() const { return error_; }

 private:
  Status(std::string reason, bool cancelled, int error = 0)
      : ok_(false), cancelled_(cancelled), error_(error), reason_(std::move(reason)) {}

  bool ok_ = true;
  bool cancelled_ = false;
  int error_ = 0;
  std::string reason_;
};
