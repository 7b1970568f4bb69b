/*
 * Scans the arguments once per question: one pass fills the client request, a separate one looks
 * for the connection option, so neither result depends on the other.
 */
#include "CommandLine.h"

ClientRequest parseCommandLine(const std::vector<std::string>& arguments) {
  ClientRequest options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "-c" || argument == "-C") {
      options.automaticClientChoice = false;
    } else if (argument == "-client") {
      // The index stays put: {"-client", "-lowmem"} stores "-lowmem" here and sets lowMemClient on
      // the next turn.
      if (i + 1 < arguments.size()) options.targetClient = arguments[i + 1];
    } else if (argument == "-lowmem") {
      options.lowMemClient = true;
    } else if (argument == "-test") {
      options.testClient = true;
    }
  }
  return options;
}

bool asksForSingleConnection(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments)
    if (argument == "-single-connection") return true;
  return false;
}
