#include "Leftovers.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// What an interrupted start may leave, and what must stay: each name in a
// data folder that holds exactly the files the row lists.
TEST(Leftovers, OnlyWhatAnInterruptedStartLeftIsRemoved) {
  const struct {
    const char* name;
    const char* alsoThere;  // another file beside it, or ""
    bool leftover;
  } rows[] = {
      {"runtime.zip", "", true},
      {"runtime.zip", "runtime.zip.resume", false},  // a download to resume
      {"runtime.zip.resume", "", true},              // a record without its file
      {"client_standard.jar.part", "", true},
      {"client_standard.jar.part", "client_standard.jar.part.resume", false},
      {"client_standard.jar.part.resume", "", true},
      {"manifest-serial.a1B2c3", "", true},
      {"runtime.zip.resume.a1B2c3", "", true},
      {"client_standard.jar.part.resume.a1B2c3", "", true},
      {"client_standard.jar.sha256-record.a1B2c3", "", true},
      {"client_standard.jar", "", false},
      {"client_standard.jar.sha256-record", "", false},
      {"manifest-serial", "", false},
      {"launcher.log", "", false},
      {"launcher.lock", "", false},
      {"notes.a1B2c3", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fixture::TempDir data;
    fixture::writeFile(data / row.name, "x");
    if (*row.alsoThere) fixture::writeFile(data / row.alsoThere, "x");
    EXPECT_EQ(isLeftover(row.name, false, data.path()), row.leftover);
  }
  // In the runtime folder only the hash file's temporaries go.
  fixture::TempDir runtime;
  EXPECT_TRUE(isLeftover("hash.a1B2c3", true, runtime.path()));
  EXPECT_FALSE(isLeftover("hash", true, runtime.path()));
  EXPECT_FALSE(isLeftover("release", true, runtime.path()));
}

}  // namespace
