/*
 * Checks the class cache in two parts. The plain tests compare versions, file names, records, VM
 * options and job arguments with expected values, mostly from tables. The tests on
 * ClassCacheJobTest run real jobs with the JDK at MORV_TEST_JAVA_HOME: the fixture makes a jar in
 * a temporary folder and fills in a job for it, the test picks the step, and the outcome is read
 * from the exit code, the record on disk and the log. A second run in the same test starts from
 * what the first one left, so the order of the runs counts.
 */
#include "ClassCache.h"

#include "ClassCacheJob.h"
#include "EventLog.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

using fixture::TempDir;
using Texts = std::vector<std::string>;

// The rows cover the forms of the version text: "1.8.0_402" has the old leading 1, so the second
// number counts, and "26-ea" ends its number at the dash. An empty value, one without quotes, or
// another key such as JAVA_RUNTIME_VERSION gives no version.
TEST(ClassCache, TheRuntimesReleaseFileGivesTheJavaVersion) {
  const struct {
    const char* release;
    std::optional<int> version;
  } rows[] = {
      {"JAVA_VERSION=\"17.0.15\"\n", 17},
      {"IMPLEMENTOR=\"Eclipse Adoptium\"\nJAVA_VERSION=\"25.0.3\"\nJAVA_VERSION_DATE=\"2026-04-21\"\n", 25},
      {"JAVA_VERSION=\"25\"\n", 25},
      {"JAVA_VERSION=\"26-ea\"\n", 26},
      {"JAVA_VERSION=\"1.8.0_402\"\n", 8},
      {"JAVA_VERSION=\"\"\n", std::nullopt},
      {"JAVA_VERSION=none\n", std::nullopt},
      {"JAVA_RUNTIME_VERSION=\"17.0.15+6\"\n", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.release);
    // A new folder for each row, so that no row can read another's release file.
    TempDir home;
    fixture::writeFile(home / "release", row.release);
    EXPECT_EQ(runtimeJavaVersion(home.path()), row.version);
  }
  TempDir none;
  EXPECT_EQ(runtimeJavaVersion(none.path()), std::nullopt);

  // Both sides of each border: 12 and 13 for the first cache at all, 23 and 24 for the change of
  // kind.
  EXPECT_EQ(classCacheKindFor(12), std::nullopt);
  EXPECT_EQ(classCacheKindFor(13), ClassCacheKind::DynamicArchive);
  EXPECT_EQ(classCacheKindFor(23), ClassCacheKind::DynamicArchive);
  EXPECT_EQ(classCacheKindFor(24), ClassCacheKind::AotCache);
}

TEST(ClassCache, TheJavaHomeIsTheFolderAboveTheLibraryWithAReleaseFile) {
  TempDir runtime;
  fixture::makeFolders(runtime / "lib/server");
  fixture::writeFile(runtime / "release", "JAVA_VERSION=\"17\"\n");
  EXPECT_EQ(javaHomeOf(runtime / "lib/server/libjvm.so"), runtime.path());
  TempDir bare;
  // Five folders deep, so that a walk of at most four levels ends inside this temporary folder and
  // cannot meet a release file somewhere above it.
  fixture::makeFolders(bare / "a/b/c/d/e");
  EXPECT_EQ(javaHomeOf(bare / "a/b/c/d/e/libjvm.so"), "");
}

TEST(ClassCache, FileNamesNameTheJarTheRuntimeAndTheJarsCrc) {
  const auto group = classCacheGroup("/data", "client_standard.jar", "3a94c1f", "d2c0e5a1");
  ASSERT_TRUE(group);
  EXPECT_EQ(group->record(), "/data/client_standard.jar.class-cache-3a94c1f-d2c0e5a1.state");
  EXPECT_EQ(group->cache(ClassCacheKind::AotCache), "/data/client_standard.jar.class-cache-3a94c1f-d2c0e5a1.aot");
  EXPECT_EQ(group->cache(ClassCacheKind::DynamicArchive), "/data/client_standard.jar.class-cache-3a94c1f-d2c0e5a1.jsa");
  // Temporary files are made, each under a name of its own.
  fixture::TempDir folder;
  const auto made = classCacheGroup(folder.path(), "client_standard.jar", "3a94c1f", "d2c0e5a1");
  const std::string temporary = made->temporary("recording").name;
  // rfind with position 0 can match at the start only, which makes this a prefix check.
  EXPECT_EQ(temporary.rfind(made->base() + ".recording.", 0), 0u) << temporary;
  // 17 is the 11 characters of ".recording." and a unique ending of 6, as in "Ab12Cd".
  EXPECT_EQ(temporary.size(), made->base().size() + 17);
  EXPECT_NE(made->temporary("recording").name, temporary);

  // CRC texts become part of a file name: letters and digits only.
  for (const char* bad : {"", "../x", "a/b", "a.b", "0123456789abcdef0"})
    EXPECT_FALSE(classCacheGroup("/data", "client_standard.jar", bad, "1")) << bad;

  // A group's file name needs a jar name, the marker, two CRC texts and a suffix; the rows that do
  // not parse each lack at least one of these. Temporary names keep their whole ending in the
  // suffix, so ".state.Ab12Cd" stays distinct from the record's ".state".
  const struct {
    const char* name;
    bool parsed;
    const char* jar;
    const char* suffix;
  } rows[] = {
      {"client_standard.jar.class-cache-3a94c1f-d2c0e5a1.state", true, "client_standard.jar", ".state"},
      {"client_low_memory.jar.class-cache-1-2.aot", true, "client_low_memory.jar", ".aot"},
      {"client_standard.jar.class-cache-1-2.recording.Ab12Cd", true, "client_standard.jar", ".recording.Ab12Cd"},
      {"client_standard.jar.class-cache-1-2.state.Ab12Cd", true, "client_standard.jar", ".state.Ab12Cd"},
      {"client_standard.jar", false, "", ""},
      {"client_standard.jar.sha256-record", false, "", ""},
      {"client_standard.jar.class-cache-1.state", false, "", ""},
      {"client_standard.jar.class-cache-1-2", false, "", ""},
      {".class-cache-1-2.state", false, "", ""},
      {"launcher.log", false, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto file = parseClassCacheFileName(row.name);
    // Fatal on a mismatch, because the checks below read through the optional.
    ASSERT_EQ(file.has_value(), row.parsed);
    if (!file) continue;
    EXPECT_EQ(file->jarName, row.jar);
    EXPECT_EQ(file->suffix, row.suffix);
  }
}

TEST(ClassCache, RecordsReadBackAsWrittenAndAnythingElseIsNoRecord) {
  ClassCacheRecord ready;
  ready.stage = ClassCacheRecord::Stage::Ready;
  ready.optionsDigest = "0123456789abcdef";
  ready.jarIdentity = "1:2:3:4.5:6.7";
  ready.cacheIdentity = "1:9:10:11.12:13.14";
  // Copied from the ready record, then stripped of what its stage does not write: a cache identity
  // left here would not be in the line, and the comparison after reading back would fail.
  ClassCacheRecord failed = ready;
  failed.stage = ClassCacheRecord::Stage::Failed;
  failed.cacheIdentity.clear();
  failed.reason = "java exited with status 1: Error occurred / DynamicDumpSharedSpaces is unsupported";
  ClassCacheRecord probed = failed;
  probed.stage = ClassCacheRecord::Stage::Probed;
  probed.reason.clear();
  for (const ClassCacheRecord& record : {ready, failed, probed}) {
    const std::string text = formatClassCacheRecord(record);
    SCOPED_TRACE(text);
    const auto read = parseClassCacheRecord(text);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->stage, record.stage);
    EXPECT_EQ(read->optionsDigest, record.optionsDigest);
    EXPECT_EQ(read->jarIdentity, record.jarIdentity);
    EXPECT_EQ(read->cacheIdentity, record.cacheIdentity);
    EXPECT_EQ(read->reason, record.reason);
  }
  failed.reason = "two\nlines";
  // A newline inside the reason would break the one-line form, so the formatter turns it into a
  // blank and the record still parses.
  EXPECT_EQ(parseClassCacheRecord(formatClassCacheRecord(failed))->reason, "two lines");

  // Each text breaks one rule of the form: a ready record with no cache identity, no final
  // newline, a word too many, no jar identity, a cache identity on a probed record, an unknown
  // stage, two lines.
  for (const char* damaged : {"", "ready a b\n", "ready a b c", "ready a b c d\n", "probed a\n", "probed a b c\n",
                              "done a b\n", "probed a b\nprobed a b\n"})
    EXPECT_FALSE(parseClassCacheRecord(damaged)) << damaged;
}

TEST(ClassCache, ThePublishersOwnSharingOptionsTurnTheCacheOff) {
  const struct {
    const char* option;
    bool own;
  } rows[] = {
      {"-Xshare:off", true},
      {"-Xshare:auto", true},
      {"-XX:SharedArchiveFile=/x.jsa", true},
      {"-XX:ArchiveClassesAtExit=/x.jsa", true},
      {"-XX:+AutoCreateSharedArchive", true},
      {"-XX:AOTCache=/x.aot", true},
      {"-XX:AOTMode=off", true},
      {"-XX:SharedClassListFile=/x", true},
      {"-XX:DumpLoadedClassList=/x", true},
      {"-Xmx2g", false},
      {"-Dshared=-Xshare:off", false},
      {"-XX:+UseG1GC", false},
      {"-Xlog:class+load=info", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.option);
    // The option under test comes second, so the whole list has to be searched.
    // "-Dshared=-Xshare:off" holds the text of a sharing option but does not start with it, and
    // must not count.
    EXPECT_EQ(hasOwnSharingOptions({"-Dworkdir=/d", row.option}), row.own);
  }
}

TEST(ClassCache, JobArgumentsReadBackAndNothingElseIsAJob) {
  ClassCacheJob job;
  job.step = ClassCacheJob::Step::Build;
  job.kind = ClassCacheKind::AotCache;
  job.javaVersion = 25;
  job.java = "/data/linux64/runtime/bin/java";
  job.group = *classCacheGroup("/data with blanks", "client_standard.jar", "1a", "2b");
  // The test makes no such file: the parser has just the name to go by, and it must be a recording
  // of the job's own group.
  job.recording = job.group.base() + ".recording.Ab12Cd";
  job.jarIdentity = "1:2:3:4.5:6.7";
  // These options test the argument list itself: a blank must not split an option, a "--" after
  // the separator is an option like the others, and an empty option must not be lost.
  job.vmOptions = {"-Dworkdir=/data with blanks", "--", "-Xmx1g", ""};
  const auto read = parseClassCacheJobArguments(classCacheJobArguments(job));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->step, job.step);
  EXPECT_EQ(read->kind, job.kind);
  EXPECT_EQ(read->javaVersion, 25);
  EXPECT_EQ(read->java, job.java);
  EXPECT_EQ(read->group.base(), job.group.base());
  EXPECT_EQ(read->recording, job.recording);
  EXPECT_EQ(read->jarIdentity, job.jarIdentity);
  EXPECT_EQ(read->vmOptions, job.vmOptions);

  const Texts good = classCacheJobArguments(job);
  // Copies the good arguments and changes one of them, so that each row built with it is refused
  // for that single reason. The indexes follow the order of classCacheJobArguments: 0 is the step,
  // 1 the kind, 2 the version, 5 the jar name, 6 the group name, 7 the recording and 9 the
  // separator. A change of that order must be followed here.
  auto with = [&good](std::size_t index, const std::string& value) {
    Texts changed = good;
    changed[index] = value;
    return changed;
  };
  const struct {
    const char* row;
    Texts arguments;
  } bad[] = {
      {"nothing", {}},
      {"an unknown step", with(0, "delete")},
      {"an unknown kind", with(1, "jit")},
      {"no version", with(2, "x")},
      {"a group of another jar", with(5, "client_other.jar")},
      {"a group name that is none", with(6, "client_standard.jar")},
      {"a build reading a file outside its group", with(7, "/etc/passwd")},
      {"a build reading the group's cache", with(7, job.group.cache(ClassCacheKind::AotCache))},
      {"no separator", with(9, "-Xmx1g")},
  };
  // In the last row the separator at index 9 is gone, but the "--" among the VM options is still
  // there at index 11. The parser must therefore demand the separator at its place; a search for
  // the first "--" would accept this row.
  for (const auto& row : bad) {
    SCOPED_TRACE(row.row);
    EXPECT_FALSE(parseClassCacheJobArguments(row.arguments));
  }
}

// Whole lists are compared, so the order counts too. Each log selector comes twice because -Xlog
// without an output sets standard output only; standard error needs its own.
// -XX:+UnlockDiagnosticVMOptions has to stand before -XX:-DisplayVMOutput, a diagnostic flag that
// the VM refuses while it is locked.
TEST(ClassCache, TheUsingAndRecordingOptionsKeepTheVmQuiet) {
  EXPECT_EQ(classCacheUsingOptions(ClassCacheKind::DynamicArchive, 17, "/d/c.jsa"),
            (Texts{"-XX:SharedArchiveFile=/d/c.jsa", "-Xlog:cds*=off", "-Xlog:cds*=off:stderr"}));
  EXPECT_EQ(classCacheRecordingOptions(ClassCacheKind::DynamicArchive, 17, "/d/r"),
            (Texts{"-XX:ArchiveClassesAtExit=/d/r", "-Xlog:cds*=off", "-Xlog:cds*=off:stderr"}));
  EXPECT_EQ(classCacheUsingOptions(ClassCacheKind::AotCache, 24, "/d/c.aot"),
            (Texts{"-XX:AOTCache=/d/c.aot", "-Xlog:cds*=off", "-Xlog:cds*=off:stderr"}))
      << "Java 24 has no aot log tag";
  EXPECT_EQ(classCacheRecordingOptions(ClassCacheKind::AotCache, 25, "/d/r"),
            (Texts{"-XX:AOTMode=record", "-XX:AOTConfiguration=/d/r", "-XX:+UnlockDiagnosticVMOptions",
                   "-XX:-DisplayVMOutput", "-Xlog:cds*=off", "-Xlog:cds*=off:stderr", "-Xlog:aot*=off",
                   "-Xlog:aot*=off:stderr"}));
}

// The job with the JDK the build uses (Java 17: a dynamic archive).
class ClassCacheJobTest : public ::testing::Test {
 protected:
  // Keeps the job's log lines for the checks and the failure messages. The lock covers Record
  // alone; the tests read the text without it, once the job has returned.
  struct Lines : EventLog {
    void Record(const std::string& line) override {
      std::lock_guard<std::mutex> lock(mutex);
      text += line + "\n";
    }
    std::mutex mutex;
    std::string text;
  };

  void SetUp() override {
    // A jar with nothing but its manifest: a class path entry as good as any.
    TempDir empty;
    // The single quotes keep a path with blanks in one piece for the shell. When the jar tool
    // fails, the fatal check ends SetUp and the test body does not run.
    ASSERT_EQ(std::system(("'" + std::string(MORV_TEST_JAVA_HOME) + "/bin/jar' cf '" + data.path() +
                           "/client_standard.jar' -C '" + empty.path() + "' .")
                              .c_str()),
              0);
    job.kind = ClassCacheKind::DynamicArchive;
    job.javaVersion = 17;
    job.java = std::string(MORV_TEST_JAVA_HOME) + "/bin/java";
    job.group = *classCacheGroup(data.path(), "client_standard.jar", "1a", "2b");
    // Taken after the jar is written: before that there is no file, and the identity would be
    // empty.
    job.jarIdentity = fileIdentityText(data / "client_standard.jar");
    // The class path stays first, since the build test takes it as vmOptions[0].
    job.vmOptions = {"-Djava.class.path=" + data.path() + "/client_standard.jar", "-Xmx256m"};
  }

  // Reads the file anew at each call, so a check after a second run sees what that run wrote.
  std::optional<ClassCacheRecord> record() const { return readClassCacheRecord(job.group); }

  TempDir data;
  ClassCacheJob job;
  Lines log;
};

TEST_F(ClassCacheJobTest, AProbeThatTheVmAcceptsOrRefusesIsRecordedEitherWay) {
  job.step = ClassCacheJob::Step::Probe;
  EXPECT_EQ(runClassCacheJob(job, log), 0) << log.text;
  ASSERT_TRUE(record());
  EXPECT_EQ(record()->stage, ClassCacheRecord::Stage::Probed);
  EXPECT_EQ(record()->optionsDigest, classCacheOptionsDigest(job.vmOptions));

  // An option the game's VM starts with, but not together with the
  // recording: the probe's VM stops, the game's never sees it.
  job.vmOptions.push_back("--patch-module=java.base=" + data.path());
  // The same group again: the failed record replaces the probed one of the first run, and the job
  // reports the failure by its exit code as well.
  EXPECT_EQ(runClassCacheJob(job, log), 1);
  ASSERT_TRUE(record());
  EXPECT_EQ(record()->stage, ClassCacheRecord::Stage::Failed);
  EXPECT_NE(record()->reason.find("exited with status 1"), std::string::npos) << record()->reason;
  EXPECT_NE(log.text.find("class cache: given up for " + job.group.name), std::string::npos) << log.text;
  // Nothing but the record stays.
  for (const char* leftover : {".recording.", ".building."})
    EXPECT_EQ(std::system(("ls '" + data.path() + "' | grep -q '" + leftover + "'").c_str()) == 0, false);
}

TEST_F(ClassCacheJobTest, ABuildKeepsOnlyACacheThatTheRuntimeMaps) {
  job.step = ClassCacheJob::Step::Build;
  // A training record as the game's VM writes it at its end.
  job.recording = job.group.temporary("recording").name;
  std::string output;
  // Stands in for the game: a short "-version" run that writes its archive as it exits. It needs
  // the job's class path, because the VM checks an archive's class path against its own when it
  // maps it.
  ASSERT_TRUE(runJavaForClassCache(job.java, {job.vmOptions[0], "-XX:ArchiveClassesAtExit=" + job.recording,
                                              "-Xlog:cds*=off", "-version"},
                                   std::chrono::seconds(120), output))
      << output;
  EXPECT_EQ(runClassCacheJob(job, log), 0) << log.text;
  const std::string cache = job.group.cache(job.kind);
  ASSERT_TRUE(record());
  EXPECT_EQ(record()->stage, ClassCacheRecord::Stage::Ready);
  // The record must name the file at its final place, so the identity is taken from the cache and
  // not from the recording.
  EXPECT_EQ(record()->cacheIdentity, fileIdentityText(cache));
  EXPECT_FALSE(fixture::exists(job.recording)) << "renamed into place";
  EXPECT_NE(log.text.find("class cache: made " + cache), std::string::npos) << log.text;

  // A training record cut short (the game's VM killed while it wrote):
  // never kept, never named.
  const std::string whole = fixture::readFile(cache);
  // A new name is needed, since the first recording was moved away to become the cache.
  job.recording = job.group.temporary("recording").name;
  // Half of a good archive begins like a whole one, so it takes the check with the runtime to find
  // the damage.
  fixture::writeFile(job.recording, whole.substr(0, whole.size() / 2));
  EXPECT_EQ(runClassCacheJob(job, log), 1);
  EXPECT_EQ(record()->stage, ClassCacheRecord::Stage::Failed);
  EXPECT_NE(record()->reason.find("checking the cache: "), std::string::npos) << record()->reason;
  EXPECT_FALSE(fixture::exists(job.recording));
  EXPECT_FALSE(fixture::exists(cache)) << "the group's older cache goes with its record";
}

}  // namespace
