// Writes the launcher package's README.Debian: what this build of the
// launcher fetches and trusts (Deployment.h's summary of the settings it was
// built with), for whoever installs the package and wants to know whom it
// trusts. script/package prints the same summary from the package it built.
//   morv-readme-debian OUTPUT
#include "Deployment.h"
#include "Posix.h"

#include <iostream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: morv-readme-debian OUTPUT\n";
    return 2;
  }
  // The summary's lines, indented: script/package prints the indented lines.
  std::string summary;
  std::istringstream lines(deploymentSummary());
  for (std::string line; std::getline(lines, line);) summary += "  " + line + "\n";
  const std::string text =
      "morv-radiza-launcher for Debian\n"
      "-------------------------------\n"
      "\n"
      "This launcher was built for one deployment of Morv Radiza. Where it\n"
      "fetches the update manifest from, and which keys the manifest must be\n"
      "signed with, were fixed when it was built:\n"
      "\n" +
      summary +
      "\n"
      "A start with MORV_MANIFEST_URL set in its environment fetches the manifest\n"
      "from that URL instead (a staging server), and MORV_MANIFEST_MIRROR_URLS\n"
      "replaces the mirrors tried after it; nothing at run time changes the\n"
      "keys. Each start names the manifest's URL and the keys in the first line\n"
      "of launcher.log, in the player's data folder (~/.local/share/Morv Radiza).\n";
  if (Status written = posix::writeFileAtomically(argv[1], text); !written) {
    std::cerr << "morv-readme-debian: " << written.reason() << "\n";
    return 1;
  }
  return 0;
}
