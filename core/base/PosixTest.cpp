#include "Posix.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace {

using fixture::TempDir;

// Whatever stands at the path, opening it as a regular file answers at once
// (a FIFO never waits for a writer), and a failure keeps its error number.
TEST(Posix, OpeningARegularFileTellsWhatStandsInItsPlace) {
  TempDir folder;
  fixture::writeFile(folder / "file", "bytes");
  fixture::makeFolders(folder / "folder");
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("file", (folder / "link").c_str()), 0);
  const struct {
    const char* name;
    bool opens;
    int error;           // Status::error() when it does not
    const char* reason;  // part of the reason
  } rows[] = {
      {"file", true, 0, ""},
      {"link", true, 0, ""},
      {"missing", false, ENOENT, "No such file or directory while opening "},
      {"file/below", false, ENOTDIR, "Not a directory while opening "},
      {"folder", false, 0, " is not a regular file"},
      {"fifo", false, 0, " is not a regular file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    posix::UniqueFd fd;
    std::uint64_t size = 0;
    const Status opened = posix::openRegularFile(folder / row.name, fd, &size);
    EXPECT_EQ(opened.ok(), row.opens) << opened.reason();
    EXPECT_EQ(static_cast<bool>(fd), row.opens);
    if (row.opens) {
      EXPECT_EQ(size, 5u);
      continue;
    }
    EXPECT_EQ(opened.error(), row.error);
    EXPECT_NE(opened.reason().find(row.reason), std::string::npos) << opened.reason();
    EXPECT_NE(opened.reason().find(folder / row.name), std::string::npos) << opened.reason();
    std::string content;
    EXPECT_EQ(posix::readSmallFile(folder / row.name, 64, content).error(), row.error);
  }
  std::string content;
  const Status large = posix::readSmallFile(folder / "file", 4, content);
  EXPECT_EQ(large.reason(), folder / "file" + " is larger than 4 bytes");
  EXPECT_EQ(large.error(), 0);
}

void ignore(int) {}

// A signal that interrupts a blocked read or write, and a pipe that moves a
// few bytes at a time: the loops carry on until every byte is through.
TEST(Posix, ReadAndWriteLoopsSurviveSignalsAndShortCounts) {
  struct sigaction action {};
  action.sa_handler = ignore;  // no SA_RESTART: a blocked call ends with EINTR
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  posix::UniqueFd reading(pipeEnds[0]), writing(pipeEnds[1]);

  // The reader blocks on an empty pipe; a timer interrupts it several times
  // before the writer's first bytes arrive, and the pipe (64 KiB) takes the
  // 1 MiB written only as the reader empties it.
  const std::string sent = fixture::randomBytes(1 << 20, 7);
  itimerval every10ms{{0, 10000}, {0, 10000}};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every10ms, nullptr), 0);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(posix::writeAll(writing.get(), sent.data(), sent.size())) << errno;
    writing.reset();
  });
  std::string received(sent.size() + 10, '\0');
  const ssize_t got = posix::readFully(reading.get(), received.data(), received.size());
  writer.join();
  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &previous, nullptr);
  ASSERT_EQ(got, static_cast<ssize_t>(sent.size()));  // fewer only at the end
  received.resize(static_cast<std::size_t>(got));
  EXPECT_TRUE(received == sent);

  // The positioned loops on a file, short at its end.
  TempDir folder;
  posix::UniqueFd file = posix::openFile(folder / "f", O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(file);
  ASSERT_TRUE(posix::writeAllAt(file.get(), 3, "abc", 3));
  char back[8] = {};
  EXPECT_EQ(posix::readFullyAt(file.get(), 2, back, sizeof back), 4);
  EXPECT_EQ(std::string(back, 4), std::string("\0abc", 4));
}

}  // namespace
