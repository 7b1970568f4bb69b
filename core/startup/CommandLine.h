// The launcher's command-line options.
#pragma once

#include <string>
#include <vector>

// The client the player asks for: the launcher's one client request, read
// from the command line (and the key held at start), and completed by the
// client chooser.
struct ClientRequest {
  bool automaticClientChoice = true;  // false after "-c" or "-C" (or the key): show the client chooser
  std::string targetClient;           // "-client NAME", or the chooser's pick
  bool lowMemClient = false;          // "-lowmem"
  bool testClient = false;            // "-test"
};

// Reads the arguments that follow the program name, in order, comparing
// exactly. "-client" takes the next argument as the client name (the last
// "-client" with a name wins), and that argument is still read as an option
// of its own; "-client" as the last argument does nothing. Other arguments
// are ignored.
ClientRequest parseCommandLine(const std::vector<std::string>& arguments);

// True when the arguments hold "-single-connection" (compared exactly): the
// player on a weak line asks that every download keep to one connection,
// never coming in pieces over several (DownloadOptions::maxConnections).
bool asksForSingleConnection(const std::vector<std::string>& arguments);
