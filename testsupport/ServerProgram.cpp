/*
 * Sorts a server program's arguments into values, flags and a folder, prints where it serves, and
 * blocks the stop signals so that they can be waited for instead of ending the process.
 */
#include "ServerProgram.h"

#include <pthread.h>

#include <cstdlib>
#include <fstream>
#include <iostream>

namespace fixture {

// An option that was not given reads as "", which strtoull turns into 0; "12k" gives 12.
unsigned long long ServerCommandLine::number(const std::string& option) const {
  return std::strtoull(text(option).c_str(), nullptr, 10);
}

std::string ServerCommandLine::text(const std::string& option) const {
  const auto found = values.find(option);
  return found == values.end() ? "" : found->second;
}

bool readServerCommandLine(int argc, char** argv, const std::set<std::string>& valued,
                           const std::set<std::string>& flags, ServerCommandLine& line) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A valued option takes the next argument whatever it looks like. As the last argument it
    // falls through to `unexpected`.
    if (valued.count(arg) && i + 1 < argc) {
      line.values[arg] = argv[++i];
    } else if (flags.count(arg)) {
      line.flags.insert(arg);
    } else if (line.folder.empty() && !arg.empty() && arg[0] != '-') {
      line.folder = arg;
    } else {
      line.unexpected = arg;
      return false;
    }
  }
  return true;
}

StopSignals::StopSignals() {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
}

void StopSignals::wait() {
  int received = 0;
  sigwait(&signals_, &received);
}

void announceServer(const std::string& url, std::uint16_t port, const std::string& portFile) {
  // std::endl flushes, so a script reading through a pipe gets the line at once.
  std::cout << url << std::endl;
  if (!portFile.empty()) std::ofstream(portFile) << port << "\n";
}

}  // namespace fixture
