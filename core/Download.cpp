#include "Download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

using Clock = std::chrono::steady_clock;

std::string systemError(const std::string& what, const std::string& path, int error) {
  return what + " " + path + ": " + std::strerror(error);
}

// The folder that is to hold `path`, or "" when `path` names no folder.
std::string folderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The target file, open for writing until close() or the end of the
// download.
class TargetFile {
 public:
  TargetFile() = default;
  ~TargetFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;

  // Creates or truncates `path`. False with errno set when it cannot.
  bool open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return fd_ >= 0;
  }
  // Writes all `size` bytes. False with errno set when the file takes them
  // not all (disk full, I/O error, file size limit).
  bool write(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t written = ::write(fd_, data, size);
      if (written < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      data += written;
      size -= static_cast<std::size_t>(written);
    }
    return true;
  }
  // Closes the file; false with errno set when the system reports that the
  // data could not be stored. Not retried on EINTR: the descriptor is gone.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return fd >= 0 && ::close(fd) == 0;
  }
  bool isOpen() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Takes the response body into the target file and keeps the progress
// display current. Any callback that returns false ends the transfer; the
// flags then tell why.
class DownloadReceiver : public HttpReceiver {
 public:
  DownloadReceiver(TargetFile& target, const std::string& path, const std::string& message, ProgressSink& progress,
                   Clock::duration interval)
      : target_(target), path_(path), message_(message), progress_(progress), interval_(interval) {}

  bool OnResponse(long, std::int64_t contentLength) override {
    responded_ = true;
    // Without a Content-Length the largest size is announced, which no
    // download reaches.
    announced_ = contentLength < 0 ? UNKNOWN_SIZE : static_cast<std::uint64_t>(contentLength);
    // A Content-Length of 0 delivers no data; pulse once as the data loop would.
    return announced_ != 0 || show();
  }

  bool OnData(const char* data, std::size_t size) override {
    if (!target_.write(data, size)) {
      failure_ = systemError("cannot write", path_, errno);
      return false;
    }
    received_ += size;
    if (announced_ != 0 && received_ >= announced_) {
      if (!target_.close()) {
        failure_ = systemError("cannot close", path_, errno);
        return false;
      }
      complete_ = true;
      return false;  // nothing more is wanted: the transfer ends here
    }
    if (announced_ == 0 || percent() != shownPercent_ || Clock::now() - shownAt_ >= interval_) return show();
    return true;
  }

  bool OnTick() override { return Clock::now() - shownAt_ < interval_ || show(); }

  bool complete() const { return complete_; }
  bool cancelled() const { return cancelled_; }
  const std::string& failure() const { return failure_; }
  std::uint64_t received() const { return received_; }
  std::uint64_t announced() const { return announced_; }

 private:
  static constexpr std::uint64_t UNKNOWN_SIZE = std::numeric_limits<std::uint64_t>::max();

  int percent() const { return static_cast<int>(received_ / static_cast<double>(announced_) * 100.0); }

  // Shows the current state: a pulse for an empty response, else the
  // percentage (0% until the response is known). False when the user
  // pressed Cancel and confirmed it.
  bool show() {
    bool goOn = true;
    if (responded_ && announced_ == 0) {
      goOn = progress_.Pulse();
    } else {
      shownPercent_ = percent();
      goOn = progress_.Update(shownPercent_, progressText(message_, shownPercent_));
    }
    shownAt_ = Clock::now();
    if (goOn) return true;
    if (progress_.ConfirmCancel()) {
      progress_.Disable();
      cancelled_ = true;
      return false;
    }
    progress_.Resume();
    shownAt_ = Clock::now();
    return true;
  }

  TargetFile& target_;
  const std::string& path_;
  const std::string& message_;
  ProgressSink& progress_;
  const Clock::duration interval_;

  bool responded_ = false;
  std::uint64_t announced_ = UNKNOWN_SIZE;
  std::uint64_t received_ = 0;
  int shownPercent_ = -1;
  Clock::time_point shownAt_ = Clock::now();
  bool complete_ = false;
  bool cancelled_ = false;
  std::string failure_;  // a write or close that failed
};

}  // namespace

std::string progressText(const std::string& message, int percent) {
  return message + "... (" + std::to_string(percent) + "%)";
}

bool downloadFile(const std::string& url, const std::string& path, const std::string& message,
                    ProgressSink& progress, const DownloadOptions& options, std::string* reason) {
  auto fail = [reason](std::string why) {
    if (reason) *reason = std::move(why);
    return false;
  };
  if (!isSupportedUrl(url)) return fail("not an http or https URL: " + url);

  // Only the last level; when it cannot be made, opening the target fails.
  const std::string folder = folderOf(path);
  if (!folder.empty()) mkdir(folder.c_str(), 0777);

  TargetFile target;
  if (!target.open(path)) return fail(systemError("cannot open", path, errno));

  DownloadReceiver receiver(target, path, message, progress, options.http.tickInterval);
  const HttpResult result = httpGet(url, receiver, options.http);
  if (receiver.complete()) return true;

  target.close();  // what arrived stays; the download has failed anyway
  if (!receiver.failure().empty()) return fail(receiver.failure());
  if (receiver.cancelled()) return fail("cancelled by the user");
  if (result.outcome != HttpOutcome::Complete) return fail(result.error);
  if (receiver.announced() == 0) return fail("the server announced an empty file: " + url);
  return fail("the data ended after " + std::to_string(receiver.received()) + " bytes" +
              (receiver.announced() == std::numeric_limits<std::uint64_t>::max()
                   ? std::string(" without a Content-Length")
                   : " of " + std::to_string(receiver.announced())));
}
