#include "Leftovers.h"

#include "ClassCache.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <string>

namespace {

// What an interrupted start may leave, and what must stay: each name in a
// data folder that holds exactly the files the row lists.
TEST(Leftovers, OnlyWhatAnInterruptedStartLeftIsRemoved) {
  const struct {
    const char* name;
    const char* alsoThere;  // another file beside it, or ""
    bool leftover;
    const char* installed = "3a94c1f";  // the runtime's hash text; "": no runtime recorded
  } rows[] = {
      {"runtime.zip", "", true},
      {"runtime.zip", "runtime.zip.resume", false},  // a download to resume
      {"runtime.zip.resume", "", true},              // a record without its file
      {"runtime.patch", "", true},                       // whole, and the runtime recorded: of no use
      {"runtime.patch", "", false, ""},                  // whole, no runtime recorded: an update by patch stopped
      {"runtime.patch", "runtime.patch.resume", false},  // a download to resume
      {"runtime.patch.resume", "", true},
      {"runtime.patch.resume.a1B2c3", "", true},
      {"runtime.entry.a1B2c3", "", true, ""},            // a file a patch was making
      {"runtime.entry", "", false, ""},                  // no name the launcher makes
      {"client_standard.jar.part", "", true},
      {"client_standard.jar.part", "client_standard.jar.part.resume", false},
      {"client_standard.jar.part.resume", "", true},
      {"manifest-serial.a1B2c3", "", true},
      {"keys-document.Z9y8X7", "", true},
      {"preferred-base.q1W2e3", "", true},
      {"runtime.zip.resume.a1B2c3", "", true},
      {"client_standard.jar.part.resume.a1B2c3", "", true},
      {"client_standard.jar.sha256-record.a1B2c3", "", true},
      {"client_standard.jar", "", false},
      {"client_standard.jar.sha256-record", "", false},
      {"manifest-serial", "", false},
      {"keys-document", "", false},
      {"preferred-base", "", false},
      {"launcher.log", "", false},
      {"launcher.lock", "", false},
      {"notes.a1B2c3", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fixture::TempDir data;
    fixture::writeFile(data / row.name, "x");
    if (*row.alsoThere) fixture::writeFile(data / row.alsoThere, "x");
    EXPECT_EQ(isLeftover(row.name, false, data.path(), row.installed), row.leftover);
  }
  // In the runtime folder only the hash file's temporaries go.
  fixture::TempDir runtime;
  EXPECT_TRUE(isLeftover("hash.a1B2c3", true, runtime.path()));
  EXPECT_FALSE(isLeftover("hash", true, runtime.path()));
  EXPECT_FALSE(isLeftover("release", true, runtime.path()));
}

// The class cache's files go when no launch can use them: those of a jar
// that is gone or changed, of another runtime, a cache its record does not
// vouch for; a job's temporary file only once it is old, since a job may
// still be writing it.
TEST(Leftovers, ClassCacheFilesGoWhenNoLaunchCanUseThem) {
  const std::string runtime = "3a94c1f";
  struct Folder {
    fixture::TempDir data;
    ClassCacheGroup group;
    std::string jar() const { return data / "client_standard.jar"; }
    void record(ClassCacheRecord::Stage stage, const std::string& cacheIdentity = "") const {
      ClassCacheRecord record;
      record.stage = stage;
      record.optionsDigest = "0123456789abcdef";
      record.jarIdentity = fileIdentityText(jar());
      record.cacheIdentity = cacheIdentity;
      fixture::writeFile(group.record(), formatClassCacheRecord(record));
    }
    void readyCache() const {
      fixture::writeFile(group.cache(ClassCacheKind::AotCache), "cache");
      record(ClassCacheRecord::Stage::Ready, fileIdentityText(group.cache(ClassCacheKind::AotCache)));
    }
    void age(const std::string& path) const {
      const timespec times[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
  };
  const struct {
    const char* row;
    std::function<std::string(const Folder&)> make;  // makes the folder, gives the file asked about
    bool leftover;
  } rows[] = {
      {"a ready cache and its record",
       [](const Folder& f) {
         f.readyCache();
         return f.group.cache(ClassCacheKind::AotCache);
       },
       false},
      {"the record of a ready cache",
       [](const Folder& f) {
         f.readyCache();
         return f.group.record();
       },
       false},
      {"a record of a probe",
       [](const Folder& f) {
         f.record(ClassCacheRecord::Stage::Probed);
         return f.group.record();
       },
       false},
      {"a record of a failure",
       [](const Folder& f) {
         f.record(ClassCacheRecord::Stage::Failed);
         return f.group.record();
       },
       false},
      {"a cache written to after its check",
       [](const Folder& f) {
         f.readyCache();
         usleep(20000);
         fixture::writeFile(f.group.cache(ClassCacheKind::AotCache), "damaged");
         return f.group.cache(ClassCacheKind::AotCache);
       },
       true},
      {"a cache without a record",
       [](const Folder& f) {
         fixture::writeFile(f.group.cache(ClassCacheKind::DynamicArchive), "x");
         return f.group.cache(ClassCacheKind::DynamicArchive);
       },
       true},
      {"a cache whose record is only a probe's",
       [](const Folder& f) {
         fixture::writeFile(f.group.cache(ClassCacheKind::AotCache), "x");
         f.record(ClassCacheRecord::Stage::Probed);
         return f.group.cache(ClassCacheKind::AotCache);
       },
       true},
      {"a damaged record",
       [](const Folder& f) {
         fixture::writeFile(f.group.record(), "ready\n");
         return f.group.record();
       },
       true},
      {"the files of a jar that changed",
       [](const Folder& f) {
         f.readyCache();
         usleep(20000);
         fixture::writeFile(f.jar(), "a new jar");
         return f.group.record();
       },
       true},
      {"the files of a jar that is gone",
       [](const Folder& f) {
         f.readyCache();
         ::unlink(f.jar().c_str());
         return f.group.record();
       },
       true},
      {"the files of another runtime",
       [](const Folder& f) {
         const ClassCacheGroup other = *classCacheGroup(f.data.path(), "client_standard.jar", "77", "d2c0e5a1");
         fixture::writeFile(other.record(), "x");
         return other.record();
       },
       true},
      {"a young training record",
       [](const Folder& f) {
         f.record(ClassCacheRecord::Stage::Probed);
         const std::string recording = f.group.temporary("recording").name;
         fixture::writeFile(recording, "x");
         return recording;
       },
       false},
      {"an old training record",
       [](const Folder& f) {
         f.record(ClassCacheRecord::Stage::Probed);
         const std::string building = f.group.temporary("building").name;
         fixture::writeFile(building, "x");
         f.age(building);
         return building;
       },
       true},
      {"a young file of a jar that is gone",
       [](const Folder& f) {
         const std::string recording = f.group.temporary("recording").name;
         fixture::writeFile(recording, "x");
         ::unlink(f.jar().c_str());
         return recording;
       },
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    Folder folder;
    folder.group = *classCacheGroup(folder.data.path(), "client_standard.jar", runtime, "d2c0e5a1");
    fixture::writeFile(folder.jar(), "jar");
    const std::string path = row.make(folder);
    const std::string name = path.substr(folder.data.path().size() + 1);
    EXPECT_EQ(isLeftover(name, false, folder.data.path(), runtime), row.leftover);
    EXPECT_TRUE(isClassCacheFile(path));
  }
  EXPECT_FALSE(isClassCacheFile("/data/client_standard.jar"));
}

}  // namespace
