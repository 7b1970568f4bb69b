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
  static Status Failure(std::string reason) { return Status(std::move(reason), false); }
  // The player pressed Cancel and confirmed it: a failure whose reason says so.
  static Status Cancelled() { return Status("cancelled by the player", true); }

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  bool cancelled() const { return cancelled_; }
  // Empty on success.
  const std::string& reason() const { return reason_; }

 private:
  Status(std::string reason, bool cancelled) : ok_(false), cancelled_(cancelled), reason_(std::move(reason)) {}

  bool ok_ = true;
  bool cancelled_ = false;
  std::string reason_;
};
