// Runs a program as a child process for end-to-end tests: its standard
// output and error go to files that the test can read while it runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace fixture {

class Process {
 public:
  // Starts argv[0] (searched in PATH) with the current environment plus
  // `environment` ("NAME=value" entries; "NAME=" sets it empty, "-NAME"
  // removes it), in `workingFolder` when it is not empty.
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {},
          const std::string& workingFolder = "");
  // Kills the process (and its process group) when it still runs.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the end; kills the process group after `timeout`. Returns the
  // exit status (0..255), 128 + signal after a signal, or -1 after a time-out.
  int wait(std::chrono::milliseconds timeout);
  void kill();

  std::string out() const;  // standard output so far
  std::string err() const;  // standard error so far


 private:
  pid_t pid_ = -1;
  int status_ = -2;  // -2: still running
  std::string outPath_, errPath_;
};

// The environment entries (as Process takes them) that preload `library`
// into a child: LD_PRELOAD, and ASAN_OPTIONS with the options inherited
// plus verify_asan_link_order=0, since in the sanitizer build the runtime
// wants to come first and the test's libraries pass every call on to it.
std::vector<std::string> preloading(const std::string& library);

}  // namespace fixture
