#include "Download.h"

#include "Posix.h"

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

// Takes the response body into the target file and keeps the progress
// display current. Any callback that returns false ends the transfer; the
// flags then tell why.
class DownloadReceiver : public HttpReceiver {
 public:
  DownloadReceiver(posix::UniqueFd& target, const std::string& path, const std::string& message, ProgressSink& progress,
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
    if (!posix::writeAll(target_.get(), data, size)) {
      failure_ = posix::errorText(errno, "writing " + path_);
      return false;
    }
    received_ += size;
    if (announced_ != 0 && received_ >= announced_) {
      if (!target_.close()) {
        failure_ = posix::errorText(errno, "closing " + path_);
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

  posix::UniqueFd& target_;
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

Status downloadFile(const std::string& url, const std::string& path, const std::string& message,
                    ProgressSink& progress, const DownloadOptions& options) {
  if (!isSupportedUrl(url)) return Status::Failure("not an http or https URL: " + url);

  // Only the last level; when it cannot be made, opening the target fails.
  const std::string folder = posix::folderOf(path);
  if (!folder.empty()) mkdir(folder.c_str(), 0777);

  posix::UniqueFd target(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!target) return posix::failure(errno, "opening " + path);

  DownloadReceiver receiver(target, path, message, progress, options.http.tickInterval);
  const HttpResult result = httpGet(url, receiver, options.http);
  if (receiver.complete()) return Status::Ok();

  target.reset();  // what arrived stays; the download has failed anyway
  if (!receiver.failure().empty()) return Status::Failure(receiver.failure());
  if (receiver.cancelled()) return Status::Cancelled();
  if (!result.status) return result.status;
  if (receiver.announced() == 0) return Status::Failure("the server announced an empty file: " + url);
  return Status::Failure("the data of " + url + " ended after " + std::to_string(receiver.received()) + " bytes" +
                         (receiver.announced() == std::numeric_limits<std::uint64_t>::max()
                              ? std::string(" without a Content-Length")
                              : " of " + std::to_string(receiver.announced())));
}
