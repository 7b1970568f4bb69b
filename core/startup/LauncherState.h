// The launcher state: the one object through which the start-up steps hand
// their results on (Startup.h). Made by the application at start, handed to
// every step, read by the hand-off. Written on one thread at a time: the GUI
// thread, or the warm start's thread on a copy of its own.
#pragma once

#include "ClientProvision.h"
#include "CommandLine.h"
#include "RuntimeProvision.h"
#include "FileDigests.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

struct LauncherState {
  // Given at start.
  std::string OS_NAME;      // "linux64", "osx64": names the runtime entry and its folder
  std::string manifestUrl;  // MANIFEST_URL, or MORV_MANIFEST_URL
  std::string exePath;      // the data folder, without trailing "/"
  ClientRequest client;     // the command line's request; the chooser's pick lands in targetClient

  // Filled in by the steps, in this order.
  nlohmann::json manifest;     // the parsed update manifest
  FileEntry stateRuntime;      // the runtime entry named OS_NAME
  FileEntry stateClient;       // the chosen client's entry
  std::string jarFilename;     // the client jar to launch, a name directly in exePath
  // The client jar as the last CRC-32 check found it (the warm start's or
  // the sequence's own), so that the jar is read once per start.
  std::optional<VerifiedFile> verifiedJar;
};
