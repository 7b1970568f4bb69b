// The launcher's command-line options.
#pragma once

#include <string>
#include <vector>

struct CommandLine {
  bool automaticClientChoice = true;  // false after "-c" or "-C": show the client chooser
  std::string targetClient;           // "-client NAME"
  bool lowMemClient = false;          // "-lowmem"
  bool testClient = false;            // "-test"
};

// Reads the arguments that follow the program name, in order, comparing
// exactly. "-client" takes the next argument as the client name (the last
// "-client" with a name wins), and that argument is still read as an option
// of its own; "-client" as the last argument does nothing. Other arguments
// are ignored.
CommandLine parseCommandLine(const std::vector<std::string>& arguments);
