// The Linux port layer keeps the promises Platform.h makes, the ones the
// rest of the launcher leans on: the chooser's key read from a real X
// display, a mapping's pages really leaving the process, a range copy that
// moves no file offset, and the small calls each in their contract. (macOS's
// implementation is never built here.)
#include "Platform.h"

#include "Posix.h"
#include "Process.h"
#include "ScopedEnvironment.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <thread>

extern char** environ;

namespace {

using namespace std::chrono_literals;

std::string readAll(int fd, std::size_t size) {
  std::string text(size, '\0');
  const ssize_t got = posix::readFullyAt(fd, 0, text.data(), size);
  text.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return text;
}

// Kilobytes of the mapping that starts at `address` resident in this process,
// read from /proc/self/smaps: the mapping's own pages, not the process's (an
// instrumented build makes pages of its own resident when the mapping is read).
long residentKilobytesOfMapping(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto start = reinterpret_cast<std::uintptr_t>(address);
  bool inMapping = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " ", &from, &to) == 2) {
      inMapping = from == start;
      continue;
    }
    long kilobytes = 0;
    if (inMapping && std::sscanf(line.c_str(), "Rss: %ld kB", &kilobytes) == 1) return kilobytes;
  }
  return -1;
}

// An X server of the test's own (Xvfb), so that a held key reaches no other
// test; its display name, e.g. ":12".
class PrivateDisplay {
 public:
  PrivateDisplay() {
    // -noreset: a key held by xdotool outlives its connection.
    for (int i = 0; i < 200 && server_.running(); ++i) {
      name_ = server_.out();
      if (!name_.empty() && name_.back() == '\n') break;
      std::this_thread::sleep_for(50ms);
    }
    if (!name_.empty() && name_.back() == '\n') name_ = ":" + name_.substr(0, name_.size() - 1);
    else name_.clear();
  }
  const std::string& name() const { return name_; }
  std::string error() const { return server_.err(); }

 private:
  fixture::Process server_{{"Xvfb", "-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset"}};
  std::string name_;
};

TEST(Platform, TheChooserKeyIsReadFromTheXDisplayWhenGtkWouldReadItThere) {
  PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "no private X display: " << display.error();
  const struct {
    const char* row;
    bool controlHeld;
    std::optional<std::string> displayName, wayland, backend;
    std::optional<bool> expected;
  } rows[] = {
      {"nothing held", false, display.name(), std::nullopt, std::nullopt, false},
      {"Control held", true, display.name(), std::nullopt, std::nullopt, true},
      {"a Wayland session: GTK reads the key there", true, display.name(), "wayland-0", std::nullopt, std::nullopt},
      {"a Wayland session with GTK told to use X11", true, display.name(), "wayland-0", "x11", true},
      {"no display answers", false, ":9999", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.row);
    ScopedEnvironment displayVariable{"DISPLAY", row.displayName};
    ScopedEnvironment waylandVariable{"WAYLAND_DISPLAY", row.wayland};
    ScopedEnvironment backendVariable{"GDK_BACKEND", row.backend};
    if (row.controlHeld) {
      ASSERT_EQ(fixture::Process({"xdotool", "keydown", "ctrl"}).wait(20s), 0);
    }
    const std::optional<bool> held = platform::ChooserKeyHeldBeforeToolkit();
    if (row.controlHeld) {
      ASSERT_EQ(fixture::Process({"xdotool", "keyup", "ctrl"}).wait(20s), 0);
    }
    EXPECT_EQ(held, row.expected);
  }
}

// The patch decoder's memory bound: dropped pages leave the process at once.
TEST(Platform, DroppedPagesOfAFileMappingLeaveTheProcess) {
  fixture::TempDir folder;
  const std::string path = folder / "reference";
  const std::size_t size = 32 << 20;
  ASSERT_TRUE(posix::writeFileAtomically(path, std::string(size, 'x')));
  posix::UniqueFd fd = posix::openFile(path, O_RDONLY);
  posix::MappedFile mapping;
  ASSERT_TRUE(posix::MappedFile::map(fd.get(), size, path, mapping));
  const long kilobytes = static_cast<long>(size / 1024);

  volatile char sum = 0;
  for (std::size_t at = 0; at < size; at += 4096) sum = static_cast<char>(sum + mapping.data()[at]);
  const long touched = residentKilobytesOfMapping(mapping.data());
  platform::DropMappedPages(const_cast<char*>(mapping.data()), size);
  const long dropped = residentKilobytesOfMapping(mapping.data());

  EXPECT_GT(touched, kilobytes * 9 / 10) << "the mapping's pages were never resident";
  EXPECT_GE(dropped, 0) << "the mapping is missing from /proc/self/smaps";
  EXPECT_LT(dropped, kilobytes / 10) << "the pages stayed after they were dropped";
  EXPECT_EQ(mapping.data()[size - 1], 'x') << "a later read brings them back from the file";
}

TEST(Platform, ARangeCopyMovesTheBytesAndNoFileOffset) {
  fixture::TempDir folder;
  ASSERT_TRUE(posix::writeFileAtomically(folder / "from", "0123456789abcdef"));
  ASSERT_TRUE(posix::writeFileAtomically(folder / "to", "........"));
  posix::UniqueFd from = posix::openFile(folder / "from", O_RDONLY);
  posix::UniqueFd to = posix::openFile(folder / "to", O_RDWR);

  ASSERT_EQ(platform::CopyFileRange(from.get(), 4, to.get(), 2, 6), 6) << posix::errorName(errno);
  EXPECT_EQ(readAll(to.get(), 16), "..456789");
  EXPECT_EQ(::lseek(from.get(), 0, SEEK_CUR), 0);
  EXPECT_EQ(::lseek(to.get(), 0, SEEK_CUR), 0);
  // 0 where the source ends: how a jar that shrank is told apart.
  EXPECT_EQ(platform::CopyFileRange(from.get(), 16, to.get(), 0, 4), 0);
}

TEST(Platform, ThePipeAndTheCreationMaskAndTheFileTimesAreAsTheSystemHasThem) {
  int ends[2];
  ASSERT_EQ(platform::MakeCloseOnExecPipe(ends), 0);
  posix::UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
  EXPECT_TRUE(::fcntl(readEnd.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(writeEnd.get(), F_GETFD) & FD_CLOEXEC);

  const mode_t original = ::umask(022);
  for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{077}, mode_t{002}}) {
    ::umask(mask);
    EXPECT_EQ(platform::ProcessCreationMask(), mask) << std::oct << mask;
  }
  ::umask(original);

  fixture::TempDir folder;
  const std::string path = folder / "file";
  ASSERT_TRUE(posix::writeFileAtomically(path, "x"));
  const timespec times[2] = {{100, 200}, {123, 456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(platform::ModificationTime(info).tv_sec, 123);
  EXPECT_EQ(platform::ModificationTime(info).tv_nsec, 456789);
  // Setting the times changed the status now, long after 123 s past 1970.
  EXPECT_GT(platform::StatusChangeTime(info).tv_sec, 1'000'000'000);

  posix::UniqueFd file = posix::openFile(path, O_RDONLY);
  EXPECT_EQ(platform::FlushToStableStorage(file.get()), 0) << posix::errorName(errno);
  const int closed = file.release();
  ::close(closed);
  EXPECT_EQ(platform::FlushToStableStorage(closed), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(Platform, ADetachedChildLeadsASessionOfItsOwn) {
  posix_spawnattr_t attributes;
  ASSERT_EQ(posix_spawnattr_init(&attributes), 0);
  ASSERT_EQ(platform::DetachFromTerminal(attributes), 0);
  char sleep[] = "/bin/sleep", seconds[] = "30";
  char* argv[] = {sleep, seconds, nullptr};
  pid_t child = -1;
  const int error = posix_spawn(&child, argv[0], nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  ASSERT_EQ(error, 0) << posix::errorName(error);
  // The child may not have run its part of the spawn yet when the parent
  // returns; its session is set before it executes sleep.
  pid_t session = -1;
  for (int i = 0; i < 100 && (session = ::getsid(child)) != child; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(session, child);
  EXPECT_NE(session, ::getsid(0));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
