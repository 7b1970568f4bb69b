/*
 * Forks a child into a process group of its own, sends its output to two temporary files and
 * learns of its end by polling waitpid. `status_` ties the methods together: it is -2 until the
 * child has been reaped and holds the result from then on. Waiting and killing both check it
 * first, because a reaped pid may be given to another process.
 */
#include "Process.h"

#include "TempDir.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace fixture {
namespace {

// mkstemp writes the chosen name over the X's, so it needs a writable, null-terminated copy of the
// pattern. Only the name is kept; the child opens the file again by path.
std::string outputPath(const char* stream) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/morv-" + stream + "-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const int fd = mkstemp(buffer.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);
  return buffer.data();
}

// An exit code stays as it is, and a signal is added to 128: SIGKILL (9) gives 137.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                 const std::string& workingFolder)
    : outPath_(outputPath("out")), errPath_(outputPath("err")) {
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The group's id equals the child's pid, which lets kill() reach the programs that the child
    // starts as well.
    setpgid(0, 0);
    for (const auto& setting : environment) {
      if (!setting.empty() && setting[0] == '-') {
        unsetenv(setting.c_str() + 1);
      } else if (auto equals = setting.find('='); equals != std::string::npos) {
        // Split at the first '=', so "A=b=c" sets A to "b=c".
        setenv(setting.substr(0, equals).c_str(), setting.c_str() + equals + 1, 1);
      }
    }
    // _exit leaves out the exit handlers and the buffered output that the fork copied from the
    // test.
    if (!workingFolder.empty() && chdir(workingFolder.c_str()) != 0) _exit(126);
    const int out = open(outPath_.c_str(), O_WRONLY | O_TRUNC);
    const int err = open(errPath_.c_str(), O_WRONLY | O_TRUNC);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
    // Reached only when execvp fails, since on success it does not return.
    _exit(127);
  }
}

Process::~Process() {
  if (status_ == -2) {
    kill();
    wait(std::chrono::seconds(10));
  }
  unlink(outPath_.c_str());
  unlink(errPath_.c_str());
}

bool Process::running() {
  if (status_ != -2) return false;
  int status = 0;
  // With WNOHANG waitpid returns 0 while the child runs, and its pid once, when it reaps it.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = decodeStatus(status);
    return false;
  }
  return true;
}

int Process::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Short processes (the fault sweep starts thousands) are seen to end
  // within a millisecond; long ones are polled every 20 ms.
  auto pause = std::chrono::milliseconds(1);
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill();
      int status = 0;
      waitpid(pid_, &status, 0);
      status_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(pause);
    // The pauses are 1, 2, 4, 8, 16 and then 20 ms.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return status_;
}

void Process::kill() {
  if (status_ == -2) ::kill(-pid_, SIGKILL);
}

std::string Process::out() const { return readFile(outPath_); }
std::string Process::err() const { return readFile(errPath_); }


}  // namespace fixture
