#include "Download.h"

#include "ByteRanges.h"
#include "DownloadProgress.h"
#include "PiecewiseDownload.h"
#include "Posix.h"
#include "ResumeRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t UNKNOWN_SIZE = std::numeric_limits<std::uint64_t>::max();

// Empties the file open at `fd` and puts the offset back at its start, for a
// download that starts over.
bool startOver(int fd) { return posix::resize(fd, 0) && ::lseek(fd, 0, SEEK_SET) == 0; }

// The answer a resumed request hopes for: the rest of the file from
// `offset` on (206 with that Content-Range), or the whole file again (200).
struct Resumption {
  std::uint64_t offset = 0;  // 0: a plain request
  std::string validator;     // ETag, else Last-Modified, of the file's first answer
  // The bytes before `offset` came from another server of the same file
  // (DownloadOptions::sameFileAt): the request goes without If-Range, and
  // the answer's own validator is the one kept.
  bool otherServer = false;
};

// Takes one response's body into the target file.
class DownloadReceiver : public HttpReceiver {
 public:
  DownloadReceiver(posix::UniqueFd& target, const std::string& url, const std::string& path,
                   const Resumption& resumption, const std::optional<std::uint64_t>& expectedSize,
                   ProgressShown& shown, const std::function<void(const std::string&)>& onValidator)
      : target_(target),
        url_(url),
        path_(path),
        resumption_(resumption),
        expectedSize_(expectedSize),
        shown_(shown),
        onValidator_(onValidator) {}

  void OnHeaders(const HttpHeaders& headers) override {
    validator_ = fileValidator(headers);
    contentRange_ = headerValue(headers, "content-range");
  }

  bool OnResponse(long status, std::int64_t contentLength) override {
    responded_ = true;
    // Without a Content-Length the largest size is announced, which no
    // download reaches.
    std::uint64_t length = contentLength < 0 ? UNKNOWN_SIZE : static_cast<std::uint64_t>(contentLength);
    if (resumption_.offset > 0 && status == 206) {
      const auto range = parseContentRange(contentRange_);
      if (!range || range->range.begin != resumption_.offset || length == UNKNOWN_SIZE) {
        failure_ = "the server's answer to a resumed download of " + path_ + " does not continue it";
        return false;
      }
      start_ = resumption_.offset;
      if (resumption_.otherServer) {
        // Its own answers must agree: the manifest's size as the total.
        if (expectedSize_ && range->total && *range->total != *expectedSize_) {
          failure_ = "the server's answer to a resumed download of " + path_ + " does not continue it";
          return false;
        }
        // From now on this server's version of the file is the one resumed
        // (none named: the record goes).
        if (onValidator_) onValidator_(validator_);
      } else {
        validator_ = resumption_.validator;
      }
    } else {
      // A plain answer (also to a resumed request: the server ignored the
      // range, or the file changed): the whole file, from its first byte.
      if (resumption_.offset > 0 && !startOver(target_.get())) {
        failure_ = posix::errorText(errno, "truncating " + path_);
        return false;
      }
      if ((!validator_.empty() || resumption_.otherServer) && onValidator_) onValidator_(validator_);
    }
    announced_ = length == UNKNOWN_SIZE ? UNKNOWN_SIZE : start_ + length;
    received_ = start_;
    if (expectedSize_) {
      // The manifest's size is the file's: a server that announces another
      // sends another file, and none of it is written.
      if (announced_ != UNKNOWN_SIZE && announced_ != *expectedSize_) {
        failure_ = "the server announces " + std::to_string(announced_) + " bytes for " + url_ + ", the manifest gives " +
                   std::to_string(*expectedSize_);
        wrongSize_ = true;
        return false;
      }
      // Without a Content-Length the answer must end there: more is a bad file.
      endsWithTransfer_ = announced_ == UNKNOWN_SIZE;
      announced_ = *expectedSize_;
    }
    // A Content-Length of 0 delivers no data; pulse once as the data loop would.
    return announced_ != 0 || shown_.show(0, true);
  }

  bool OnData(const char* data, std::size_t size) override {
    if (expectedSize_ && size > *expectedSize_ - received_) {
      failure_ = "the server sent more than the " + std::to_string(*expectedSize_) + " bytes the manifest gives for " +
                 url_;
      wrongSize_ = true;
      return false;
    }
    if (!posix::writeAll(target_.get(), data, size)) {
      failure_ = posix::errorText(errno, "writing " + path_);
      return false;
    }
    received_ += size;
    if (announced_ != 0 && received_ >= announced_ && !endsWithTransfer_) return finish();
    if (announced_ == 0) return shown_.show(0, true);
    return shown_.refresh(percent());
  }

  // The transfer ended without error: a file of the manifest's size sent
  // without Content-Length is whole now.
  void OnTransferEnded() {
    if (endsWithTransfer_ && received_ == announced_ && failure_.empty()) (void)finish();
  }

  bool OnTick() override { return !shown_.due() || shown_.show(responded_ ? percent() : shownStart(), announced_ == 0 && responded_); }

  int percent() const {
    if (!responded_) return shownStart();
    return static_cast<int>(received_ / static_cast<double>(announced_) * 100.0);
  }
  bool complete() const { return complete_; }
  // An answer came (its status line and headers).
  bool responded() const { return responded_; }
  const std::string& failure() const { return failure_; }
  // The server's file is not of the manifest's size: what arrived is no part of it.
  bool wrongSize() const { return wrongSize_; }
  std::uint64_t received() const { return received_; }
  std::uint64_t announced() const { return announced_; }
  std::uint64_t arrived() const { return received_ - start_; }
  const std::string& validator() const { return validator_; }

 private:
  // Closes the whole file. The answer ends with its last byte (its length
  // says so), so the connection stays open for the start's next request;
  // false when the file cannot be closed, which ends the transfer.
  bool finish() {
    if (!target_.close()) {
      failure_ = posix::errorText(errno, "closing " + path_);
      return false;
    }
    complete_ = true;
    return true;
  }

  // Until an answer comes: the percentage shown last (0% at first).
  int shownStart() const { return std::max(shown_.shownPercent(), 0); }

  posix::UniqueFd& target_;
  const std::string& url_;
  const std::string& path_;
  const Resumption& resumption_;
  const std::optional<std::uint64_t>& expectedSize_;
  ProgressShown& shown_;
  const std::function<void(const std::string&)>& onValidator_;

  std::string validator_, contentRange_;
  bool responded_ = false;
  std::uint64_t start_ = 0;
  std::uint64_t announced_ = UNKNOWN_SIZE;
  std::uint64_t received_ = 0;
  bool complete_ = false;
  std::string failure_;  // a write or close that failed, or an answer that does not fit
  bool wrongSize_ = false;
  bool endsWithTransfer_ = false;  // the manifest's size, no Content-Length: whole when the answer ends there
};

std::uint64_t fileSize(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

}  // namespace

std::string progressText(const std::string& message, int percent) {
  return message + "... (" + std::to_string(percent) + "%)";
}

void forgetResumable(const std::string& path) { (void)posix::removeFile(resumeRecordPath(path)); }

namespace {

// The resume record beside `path`; a damaged one counts as none.
std::optional<ResumeRecord> recordBeside(const std::string& path) {
  std::string text;
  if (!posix::readSmallFile(resumeRecordPath(path), 1024 * 1024, text)) return std::nullopt;
  return parseResumeRecord(text);
}

// The resume record beside `path` when it is one for `url`, or, for a file
// of a known size, for another URL of it (options.sameFileAt); a damaged
// one counts as none.
std::optional<ResumeRecord> readResumeRecord(const std::string& path, const std::string& url,
                                             const DownloadOptions& options) {
  std::optional<ResumeRecord> record = recordBeside(path);
  if (!record) return std::nullopt;
  if (record->url == url) return record;
  const auto& others = options.sameFileAt;
  if (options.expectedSize && std::find(others.begin(), others.end(), record->url) != others.end()) return record;
  return std::nullopt;
}

// The bytes at the file's start that `record` says are whole.
std::uint64_t wholeStart(const ResumeRecord& record) {
  std::uint64_t pieces = 0;
  while (pieces < record.whole.size() && record.whole[pieces]) ++pieces;
  return std::min(record.fileSize, pieces * record.pieceSize);
}

// The download on one connection, resuming what `earlier` (the record of
// an earlier start for this URL, or none) says is whole at the file's start.
Status downloadOnOneConnection(const std::string& url, const std::string& path, const std::optional<ResumeRecord>& earlier,
                               ProgressShown& shown, const DownloadOptions& options) {
  // What an earlier start, or another server of the file, left of it: its
  // URL and validator.
  Resumption resumption;
  const std::string record = resumeRecordPath(path);
  resumption.otherServer = earlier && earlier->url != url;
  if (earlier && !resumption.otherServer) resumption.validator = earlier->validator;
  // Rewritten once this download's first answer names its validator;
  // another server's stays until then, for the next should this one fail.
  if (!resumption.otherServer) forgetResumable(path);

  // A file to resume is opened as it is; anything else from its first byte.
  struct stat existing {};
  if ((!resumption.validator.empty() || resumption.otherServer) && ::stat(path.c_str(), &existing) == 0 &&
      S_ISREG(existing.st_mode))
    resumption.offset = static_cast<std::uint64_t>(existing.st_size);
  // Of a file that came in pieces, the whole ones at its start.
  const bool cutToWholeStart = earlier && earlier->hasPieces();
  if (cutToWholeStart) {
    const bool sameFile = !options.expectedSize || earlier->fileSize == *options.expectedSize;
    resumption.offset = sameFile ? std::min(resumption.offset, wholeStart(*earlier)) : 0;
  }
  // What is not shorter than the file is not a part of it.
  if (options.expectedSize && resumption.offset >= *options.expectedSize) resumption.offset = 0;
  if (resumption.offset == 0) {
    if (resumption.otherServer) forgetResumable(path);
    resumption = Resumption{};
  }
  if (resumption.otherServer && options.http.log)
    options.http.log->Record("continuing " + path + " from byte " + std::to_string(resumption.offset) + " at " + url +
                             ", the rest of what " + earlier->url + " sent");
  posix::UniqueFd target = posix::openFile(path, O_WRONLY | O_CREAT | (resumption.offset ? O_APPEND : O_TRUNC), 0666);
  if (!target) return posix::failure(errno, "opening " + path);
  if (cutToWholeStart && resumption.offset > 0 && !posix::resize(target.get(), resumption.offset))
    return posix::failure(errno, "truncating " + path);
  // Another server's record says no more than the file now holds.
  if (cutToWholeStart && resumption.otherServer &&
      !posix::writeFileAtomically(record, formatResumeRecord(ResumeRecord{earlier->url, earlier->validator})))
    forgetResumable(path);

  // Kept beside the file so that a later start can resume it.
  const std::function<void(const std::string&)> keepValidator = [&](const std::string& validator) {
    if (!options.resumable) return;
    if (validator.empty()) forgetResumable(path);  // only after another server's bytes
    else (void)posix::writeFileAtomically(record, formatResumeRecord(ResumeRecord{url, validator}));
  };
  Status failure;
  for (int attempt = 1;; ++attempt) {
    std::vector<std::string> headers;
    if (resumption.offset > 0) headers = {"Range: bytes=" + std::to_string(resumption.offset) + "-"};
    if (resumption.offset > 0 && !resumption.otherServer) headers.push_back("If-Range: " + resumption.validator);
    DownloadReceiver receiver(target, url, path, resumption, options.expectedSize, shown, keepValidator);
    const HttpResult result = httpGet(url, receiver, options.http, headers);
    if (result.status) receiver.OnTransferEnded();
    if (receiver.complete()) {
      forgetResumable(path);
      return Status::Ok();
    }
    if (shown.cancelled()) return Status::Cancelled();
    if (!receiver.failure().empty()) {
      if (receiver.wrongSize()) forgetResumable(path);
      return Status::Failure(receiver.failure());
    }
    if (resumption.offset > 0 && result.httpStatus == 416) {
      // The rest the record promised is not there: the whole file again.
      failure = result.status;
    } else if (result.status.ok()) {
      // The server said it was done before the file was whole.
      if (receiver.announced() == 0) return Status::Failure("the server announced an empty file: " + url);
      failure = Status::Failure("the data of " + url + " ended after " + std::to_string(receiver.received()) +
                                " bytes" +
                                (receiver.announced() == UNKNOWN_SIZE
                                     ? std::string(" without a Content-Length")
                                     : " of " + std::to_string(receiver.announced())));
      if (receiver.announced() == UNKNOWN_SIZE) return failure;
    } else {
      failure = result.status;
      if (!result.transient) return failure;
    }
    if (attempt >= options.retry.attempts) return failure;

    // The next attempt asks only for the rest when the server named the
    // file's version; otherwise it starts over.
    if (resumption.offset > 0 && result.httpStatus == 416) {
      if (resumption.otherServer) forgetResumable(path);
      resumption = Resumption{};
      if (!startOver(target.get()))
        return posix::failure(errno, "truncating " + path);
    } else if (!receiver.responded()) {
      // No answer at all (refused, cut before its headers): the file is as
      // it was, and the next attempt asks for the same rest.
    } else if (receiver.arrived() > 0 || resumption.offset > 0) {
      const std::string validator = receiver.validator();
      const std::uint64_t have = fileSize(target.get());
      if (!validator.empty() && have > 0) {
        resumption.offset = have;
        resumption.validator = validator;
        resumption.otherServer = false;  // this server's bytes now, under its own validator
      } else {
        resumption = Resumption{};
        if (!startOver(target.get()))
          return posix::failure(errno, "truncating " + path);
      }
    }
    if (options.http.log)
      options.http.log->Record("retrying " + url + (resumption.offset ? " from byte " + std::to_string(resumption.offset) : "") +
                               " after: " + failure.reason());
    if (!waitBeforeRetry(retryDelay(options.retry, attempt, result.retryAfterSeconds), shown))
      return Status::Cancelled();
  }
}

}  // namespace

std::string resumableFrom(const std::string& path) {
  const std::optional<ResumeRecord> record = recordBeside(path);
  return record ? record->url : "";
}

Status downloadFile(const std::string& url, const std::string& path, const std::string& message,
                    ProgressSink& progress, const DownloadOptions& options) {
  if (!isSupportedUrl(url)) return Status::Failure("not an http or https URL: " + url);

  // Only the last level; when it cannot be made, opening the target fails.
  const std::string folder = posix::folderOf(path);
  if (!folder.empty()) (void)posix::makeFolder(folder);

  std::optional<ResumeRecord> earlier;
  if (options.resumable) earlier = readResumeRecord(path, url, options);
  ProgressShown shown(message, progress, options.http.tickInterval);
  if (fetchesInPieces(options)) {
    const PiecewiseOutcome pieces = downloadInPieces(url, path, earlier, shown, options);
    if (pieces.finished) {
      if (pieces.status.ok()) forgetResumable(path);
      return pieces.status;
    }
    if (options.http.log) options.http.log->Record("fetching " + url + " on one connection: " + pieces.why);
    earlier.reset();  // from the first byte
  }
  return downloadOnOneConnection(url, path, earlier, shown, options);
}
