#include "FolderLock.h"

#include "DataFolder.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace {

// A data folder whose lock file cannot be had: the start goes on without
// the lock, and the reason is kept for launcher.log.
TEST(FolderLock, ALockThatCannotBeHadSaysWhy) {
  const struct {
    const char* row;
    std::function<void(const std::string& lockFile)> make;
    std::string why;  // what precedes " while opening <lock file>"
  } rows[] = {
      {"a link in its place", [](const std::string& f) { ASSERT_EQ(::symlink("elsewhere", f.c_str()), 0); },
       "Too many levels of symbolic links"},
      {"a folder in its place", [](const std::string& f) { ASSERT_EQ(::mkdir(f.c_str(), 0755), 0); },
       "Is a directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    fixture::TempDir data;
    const std::string lockFile = pathIn(data.path(), LOCK_FILE);
    row.make(lockFile);
    FolderLock lock;
    NullProgress progress;
    EXPECT_TRUE(acquireFolderLock(lock, data.path(), progress).ok());
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(lock.whyUnavailable(), row.why + " while opening " + lockFile);
  }
  // A lock that is taken leaves no reason behind.
  fixture::TempDir data;
  FolderLock lock;
  EXPECT_EQ(lock.TryAcquire(data.path()), FolderLock::Attempt::Acquired);
  EXPECT_EQ(lock.whyUnavailable(), "");
}

}  // namespace
