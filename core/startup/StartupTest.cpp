/*
 * Checks findWarmLaunch against an install that is complete at the start of each test. A test
 * changes the manifest, the client request or the files on disk, builds the state with fetched(),
 * and looks at whether a launch comes back. The table covers the manifest and the request, the two
 * tests after it the data folder. The steps of runStartup are not run here, so what is tested is
 * their isSatisfied side.
 */
#include "Startup.h"

#include "TempDir.h"
#include "WarmInstallFixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// The sequence's view of a good install.
class WarmInstall : public WarmInstallFixture {
 protected:
  // The state a start has once the manifest is fetched.
  LauncherState fetched(const json& manifest, const ClientRequest& client = {}) const {
    // Stands in for what the manifest's fetch leaves behind. The platform name has to match the
    // folder the runtime is installed in (/linux64/runtime) and exePath the data folder, or no row
    // could be warm.
    LauncherState state;
    state.OS_NAME = "linux64";
    state.exePath = data;
    state.client = client;
    state.manifest = manifest;
    return state;
  }
};

TEST_F(WarmInstall, AStartIsWarmOnlyWhenNoStepHasAnythingToDo) {
  const struct {
    const char* row;
    std::function<void(json&, ClientRequest&)> change;
    std::optional<LaunchSetup> expected;  // nullopt: not warm
  } cases[] = {
      {"everything current", [](json&, ClientRequest&) {}, standardLaunch()},
      {"meta as an array", [](json& m, ClientRequest&) { m["meta"] = json::array({m["meta"]}); }, standardLaunch()},
      {"the client's own VM options",
       [](json& m, ClientRequest&) { m["jvmArgs"].push_back({{"name", "Standard"}, {"args", "-Xmx2g"}}); },
       standardLaunch("-Xmx2g")},
      {"-client names the installed client",
       [](json& m, ClientRequest& c) {
         // The swap moves the installed client from index 0 to index 1, so the row is warm only if
         // the client is found by its name and not by its place in the list.
         std::swap(m["clients"][0], m["clients"][1]);
         c.targetClient = "Standard";
       },
       standardLaunch()},
      {"the class cache asked for", [](json& m, ClientRequest&) { m["meta"]["class-cache"] = true; },
       [this] {
         // Called at once while the table is built: the standard launch with a single field
         // changed.
         LaunchSetup launch = standardLaunch();
         launch.classCache = true;
         return launch;
       }()},
      {"the chooser is asked for", [](json&, ClientRequest& c) { c.automaticClientChoice = false; }, std::nullopt},
      {"the launcher is outdated", [](json& m, ClientRequest&) { m["meta"]["mac-version"] = "1.1"; }, std::nullopt},
      {"no runtime for this platform", [](json& m, ClientRequest&) { m["runtimes"][0]["name"] = "osx64"; },
       std::nullopt},
      {"a newer runtime", [](json& m, ClientRequest&) { m["runtimes"][0]["crc32"] = "abd"; }, std::nullopt},
      {"no client", [](json& m, ClientRequest&) { m["clients"] = json::array(); }, std::nullopt},
      {"a newer client", [](json& m, ClientRequest&) { m["clients"][0]["crc32"] = "0"; }, std::nullopt},
      {"-lowmem wants a client not installed", [](json&, ClientRequest& c) { c.lowMemClient = true; },
       std::nullopt},
      {"a jar name outside the data folder",
       [](json& m, ClientRequest&) { m["clients"][0]["name"] = "../Standard"; }, std::nullopt},
      // Values a later step reads: the sequence must meet their errors itself.
      {"a client without a name", [](json& m, ClientRequest&) { m["clients"][1].erase("name"); }, std::nullopt},
      {"VM options without args", [](json& m, ClientRequest&) { m["jvmArgs"][0].erase("args"); }, std::nullopt},
      {"no launch hash", [](json& m, ClientRequest&) { m["meta"].erase("launch-hash"); }, std::nullopt},
      {"no meta at all", [](json& m, ClientRequest&) { m.erase("meta"); }, std::nullopt},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.row);
    // Every row changes its own copy, so no row sees the changes of the one before.
    json changed = manifest;
    ClientRequest client;
    row.change(changed, client);
    const auto warm = findWarmLaunch(fetched(changed, client));
    // This has to be an ASSERT: the lines below read row.expected, which is empty for the cold
    // rows. A mismatch ends the whole test, so later rows are not run.
    ASSERT_EQ(warm.has_value(), row.expected.has_value());
    if (warm) {
      // The single fields come first so that a failure names the field; the last comparison covers
      // the whole setup, the class cache flag included.
      EXPECT_EQ(warm->runtimeFolder, row.expected->runtimeFolder);
      EXPECT_EQ(warm->jarName, row.expected->jarName);
      EXPECT_EQ(warm->jvmArgs, row.expected->jvmArgs);
      EXPECT_EQ(warm->arguments, row.expected->arguments);
      EXPECT_EQ(*warm, *row.expected);
    }
  }
}

// The class cache's leftovers are removed by the sequence's step all the
// same; nothing a launch uses depends on them, so the start stays warm.
// Any other leftover makes it cold.
TEST_F(WarmInstall, OnlyTheClassCachesLeftoversKeepAStartWarm) {
  fixture::writeFile(data + "/client_standard.jar.class-cache-other-1.state", "probed a b\n");
  EXPECT_TRUE(findWarmLaunch(fetched(manifest)));
  // The state file from above is still there, so the change from warm to cold is due to
  // runtime.zip alone.
  fixture::writeFile(data + "/runtime.zip", "partial");
  EXPECT_FALSE(findWarmLaunch(fetched(manifest)));
}

TEST_F(WarmInstall, MissingFilesMakeNoStartWarm) {
  for (const char* file : {"/linux64/runtime/hash", "/client_standard.jar"}) {
    SCOPED_TRACE(file);
    const std::string path = data + file;
    // Kept so that the file can be put back, which leaves one file missing at a time.
    const std::string content = fixture::readFile(path);
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_FALSE(findWarmLaunch(fetched(manifest)));
    fixture::writeFile(path, content);
  }
  // Shows that the files were restored, and so that each cold result above came from the missing
  // file.
  EXPECT_TRUE(findWarmLaunch(fetched(manifest)));
}

}  // namespace
