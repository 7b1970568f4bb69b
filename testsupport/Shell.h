// A shell command that builds a test's fixture (zip, touch, cp) in a folder.
#pragma once

#include "Process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace fixture {

// Runs `sh -c command` in `folder` and waits for it, 2 minutes at most; its
// exit status. Any other status than 0 also fails the test, naming the
// command and what it wrote to standard error.
inline int sh(const std::string& command, const std::string& folder) {
  Process shell({"sh", "-c", command}, {}, folder);
  const int status = shell.wait(std::chrono::minutes(2));
  if (status != 0) ADD_FAILURE() << command << ": " << shell.err();
  return status;
}

}  // namespace fixture
