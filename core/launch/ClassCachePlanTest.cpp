/*
 * Runs planClassCache on real files in two temporary folders, one for the data and one for the
 * Java home. The first test changes one thing per row and expects a plan that leaves the VM alone,
 * with the exact note. The second walks one group's record through its stages for Java 17 and 25;
 * its steps build on each other, since each starts from the files the previous one left, so their
 * order matters.
 */
#include "ClassCachePlan.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using fixture::TempDir;
using Texts = std::vector<std::string>;

// A data folder with a client jar and a runtime's Java home whose release
// file names `version`; the launch of that jar with the class cache asked for.
class ClassCachePlanTest : public ::testing::Test {
 public:  // the table rows below act on it
  // Writes no release file, so a test has to call release before it plans; otherwise the plan ends
  // at the version gate.
  void SetUp() override {
    fixture::writeFile(data / "client_standard.jar", "PK jar");
    fixture::makeFolders(home / "bin");
    setup.dataFolder = data.path();
    setup.jarName = "client_standard.jar";
    setup.classCache = true;
    // Both texts go into the group's name as they stand, the seven-digit one without padding:
    // client_standard.jar.class-cache-3a94c1f-d2c0e5a1.
    setup.runtimeCrc32 = "3a94c1f";
    setup.jarCrc32 = "d2c0e5a1";
  }

  // Overwrites the file: release(17) writes 17.0.1, from which the plan must take 17.
  void release(int version) {
    fixture::writeFile(home / "release", "JAVA_VERSION=\"" + std::to_string(version) + ".0.1\"\n");
  }

  // Built from SetUp's literals instead of from setup, so a row that alters setup still finds and
  // removes the same record. The result is dereferenced unchecked, so the literals must stay
  // usable in a file name.
  ClassCacheGroup group() const { return *classCacheGroup(data.path(), "client_standard.jar", "3a94c1f", "d2c0e5a1"); }

  // Empty options stand for the fixture's current vmOptions. The jar's identity is read at the
  // time of the call, so the record matches until the jar is written again.
  void writeRecord(ClassCacheRecord::Stage stage, const std::string& cacheIdentity = "", const Texts& options = {}) {
    ClassCacheRecord record;
    record.stage = stage;
    record.optionsDigest = classCacheOptionsDigest(options.empty() ? vmOptions : options);
    record.jarIdentity = fileIdentityText(data / "client_standard.jar");
    record.cacheIdentity = cacheIdentity;
    record.reason = "the probe failed";
    fixture::writeFile(group().record(), formatClassCacheRecord(record));
  }

  ClassCachePlan plan() const { return planClassCache(setup, vmOptions, home.path()); }

  TempDir data;
  TempDir home;
  LaunchSetup setup;
  // Uses data.path(), so data must stay declared above: members are initialised in the order of
  // their declaration.
  Texts vmOptions = {"-Dworkdir=" + data.path(), "-Djava.class.path=" + data.path() + "/client_standard.jar",
                     "-Djava.library.path=" + data.path(), "-Djava.awt.headless=false", "-Xmx1g"};
};

TEST_F(ClassCachePlanTest, NothingChangesWhenTheCacheIsOffOrCannotBe) {
  release(17);
  const struct {
    const char* row;
    std::function<void(ClassCachePlanTest&)> change;
    const char* note;
  } rows[] = {
      {"the manifest does not ask for it", [](ClassCachePlanTest& t) { t.setup.classCache = false; }, ""},
      {"Java 11", [](ClassCachePlanTest& t) { t.release(11); }, "class cache: off: Java 11 has no class cache"},
      {"no release file", [](ClassCachePlanTest& t) { ::unlink((t.home / "release").c_str()); },
       "class cache: off: the runtime's release file names no Java version"},
      {"the publisher's own sharing", [](ClassCachePlanTest& t) { t.vmOptions.push_back("-Xshare:off"); },
       "class cache: off: the VM options set class sharing themselves"},
      {"a ':' in the data folder", [](ClassCachePlanTest& t) { t.setup.dataFolder += ":x"; },
       "class cache: off: the data folder's path holds ':'"},
      {"a CRC text that names no file", [](ClassCachePlanTest& t) { t.setup.jarCrc32 = "../x"; },
       "class cache: off: the runtime's or the jar's CRC-32 text cannot name a file"},
      {"given up before",
       [](ClassCachePlanTest& t) { t.writeRecord(ClassCacheRecord::Stage::Failed); },
       "class cache: given up for client_standard.jar.class-cache-3a94c1f-d2c0e5a1: the probe failed"},
  };
  // Action None looks the same for each row, so the note is what shows where the plan stopped. The
  // folder ending in ":x" does not exist, which does no harm because the colon is tested before
  // the jar is looked up.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    ClassCachePlanTest& t = *this;
    const LaunchSetup setupBefore = t.setup;
    const Texts optionsBefore = t.vmOptions;
    row.change(t);
    const ClassCachePlan planned = plan();
    EXPECT_EQ(planned.action, ClassCachePlan::Action::None);
    EXPECT_TRUE(planned.vmOptions.empty());
    EXPECT_FALSE(planned.afterGame);
    EXPECT_EQ(planned.note, row.note);
    // Undoes whatever the row touched. Without release(17), for example, the row after "no release
    // file" would stop at the version gate and never reach the sharing options.
    t.setup = setupBefore;
    t.vmOptions = optionsBefore;
    release(17);
    ::unlink(group().record().c_str());
  }
}

TEST_F(ClassCachePlanTest, EachRecordLeadsToItsStep) {
  for (const int version : {17, 25}) {
    SCOPED_TRACE(version);
    release(version);
    // 17 and 25 lie on either side of 24, so both kinds are covered. The group's name holds no
    // Java version, so the record left by the first round would be found in the second if it were
    // not removed.
    const ClassCacheKind kind = version >= 24 ? ClassCacheKind::AotCache : ClassCacheKind::DynamicArchive;
    ::unlink(group().record().c_str());

    // No record: the probe after the game, nothing for the VM.
    ClassCachePlan planned = plan();
    EXPECT_EQ(planned.action, ClassCachePlan::Action::Probe);
    EXPECT_TRUE(planned.vmOptions.empty());
    ASSERT_TRUE(planned.afterGame);
    EXPECT_EQ(planned.afterGame->step, ClassCacheJob::Step::Probe);
    // SetUp makes only the bin folder, so this also shows that planning does not need the java
    // program to exist.
    EXPECT_EQ(planned.afterGame->java, home / "bin/java");
    EXPECT_EQ(planned.afterGame->vmOptions, vmOptions);
    EXPECT_EQ(planned.afterGame->jarIdentity, fileIdentityText(data / "client_standard.jar"));

    // Probed: the start records into a temporary of its group.
    writeRecord(ClassCacheRecord::Stage::Probed);
    planned = plan();
    EXPECT_EQ(planned.action, ClassCachePlan::Action::Record);
    ASSERT_TRUE(planned.afterGame);
    EXPECT_EQ(planned.afterGame->step, ClassCacheJob::Step::Build);
    // Only the start of the temporary's name is known here; rfind from position 0 returns 0 just
    // when the name begins with that text.
    EXPECT_EQ(planned.afterGame->recording.rfind(group().base() + ".recording.", 0), 0u);
    EXPECT_EQ(planned.vmOptions, classCacheRecordingOptions(kind, version, planned.afterGame->recording));

    // Ready and the file the record names: used, nothing after the game.
    const std::string cache = group().cache(kind);
    // The file has to be there before the record is written, because its identity goes into the
    // record.
    fixture::writeFile(cache, "cache");
    writeRecord(ClassCacheRecord::Stage::Ready, fileIdentityText(cache));
    planned = plan();
    EXPECT_EQ(planned.action, ClassCachePlan::Action::Use);
    EXPECT_EQ(planned.vmOptions, classCacheUsingOptions(kind, version, cache));
    EXPECT_EQ(planned.cache, cache);
    EXPECT_FALSE(planned.afterGame);
    EXPECT_EQ(planned.note, "class cache: using " + cache);

    // The cache written to since its check: never given to the VM; recorded again.
    usleep(20000);
    fixture::writeFile(cache, "cache, damaged");
    planned = plan();
    EXPECT_EQ(planned.action, ClassCachePlan::Action::Record);
    ::unlink(cache.c_str());
    // The record still says Ready; only the file is missing, and that alone must lead back to
    // recording.
    EXPECT_EQ(plan().action, ClassCachePlan::Action::Record) << "a cache that is gone";

    // A record for other VM options or another version of the jar is no record.
    writeRecord(ClassCacheRecord::Stage::Failed, "", {"-Xmx2g"});
    // A Failed record that counted would give None, so Probe shows that the options are compared
    // before the stage.
    EXPECT_EQ(plan().action, ClassCachePlan::Action::Probe);
    writeRecord(ClassCacheRecord::Stage::Failed);
    // The pause gives the new jar a later time as well as a new length, 10 bytes after 6.
    usleep(20000);
    fixture::writeFile(data / "client_standard.jar", "PK new jar");
    EXPECT_EQ(plan().action, ClassCachePlan::Action::Probe);
    // Puts the jar's first content back for the next version's round.
    fixture::writeFile(data / "client_standard.jar", "PK jar");
  }
}

}  // namespace
