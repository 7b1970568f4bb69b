// For the tests of the start-up sequence and of the warm start: a data
// folder after a good install (the runtime "linux64" recorded with the hash
// text "abc", the jar of the client "Standard") and the manifest that finds
// both current.
#pragma once

#include "Crc.h"
#include "GameLaunch.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

class WarmInstallFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::makeFolders(data + "/linux64/runtime/lib/server");
    fixture::writeFile(data + "/linux64/runtime/hash", "abc");
    fixture::writeFile(data + "/client_standard.jar", "the standard client");
    manifest = {
        {"meta", {{"mac-version", "1.0"}, {"launch-hash", "h4sh"}}},
        {"runtimes", {{{"name", "linux64"}, {"url", "http://h/rt.zip"}, {"crc32", "abc"}}}},
        {"clients",
         {{{"name", "Standard"}, {"url", "http://h/s.jar"}, {"crc32", fileCRC(data + "/client_standard.jar")}},
          {{"name", "Low Memory"}, {"url", "http://h/l.jar"}, {"crc32", "1"}}}},
        {"jvmArgs", {{{"name", "Default"}, {"args", "-Xmx1g -Dmorv=1"}}}},
    };
  }

  // The launch this install and manifest give for the client "Standard".
  LaunchSetup standardLaunch(const std::string& jvmArgs = "-Xmx1g -Dmorv=1") const {
    return {data + "/linux64/runtime", data, "client_standard.jar", MAIN_CLASS, jvmArgs, {"hash=h4sh"},
            false, "abc", fileCRC(data + "/client_standard.jar")};
  }

  fixture::TempDir temp;
  const std::string data = temp / "Morv Radiza";  // the data folder below $XDG_DATA_HOME = temp
  nlohmann::json manifest;
};
