// What the server programs of the demo and the benchmarks (morv-serve,
// morv-nginx) share: reading their command line, announcing where they
// serve, and serving until they are stopped.
#pragma once

#include <signal.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace fixture {

// A server program's command line: the folder it serves (the one argument
// that is no option), options that take a value ("--rate 1000") and flags
// ("--log").
struct ServerCommandLine {
  std::string folder;
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  std::string unexpected;  // the first argument that is none of these

  // The option's value as a whole number; 0 when it was not given.
  unsigned long long number(const std::string& option) const;
  std::string text(const std::string& option) const;  // "" when not given
  bool has(const std::string& flag) const { return flags.count(flag) > 0; }
};

// Reads argv[1...], knowing the options `valued` and the flags `flags`.
// False, with `unexpected` set, for any other argument, an option without
// its value or a second folder.
bool readServerCommandLine(int argc, char** argv, const std::set<std::string>& valued,
                           const std::set<std::string>& flags, ServerCommandLine& line);

// The stop signals (SIGINT, SIGTERM): blocked from construction on, in this
// thread and every thread started after it, so that wait() takes them
// whichever thread they were sent to. Make it before the server's threads.
class StopSignals {
 public:
  StopSignals();
  // Blocks until one of them arrives.
  void wait();

 private:
  sigset_t signals_{};
};

// `url` as the first line of standard output, and `port` (with a line end)
// into `portFile` when that is named.
void announceServer(const std::string& url, std::uint16_t port, const std::string& portFile);

}  // namespace fixture
