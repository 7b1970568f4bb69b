#include "PiecewiseDownload.h"

#include "ByteRanges.h"
#include "HttpClient.h"
#include "Posix.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

static_assert(kMaxDownloadConnections <= kMaxHostConnections,
              "the client opens no more connections to a server than kMaxHostConnections");

namespace {

using Clock = std::chrono::steady_clock;

// Pieces [first, first + count) of the file: one request of a round.
struct Lane {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
};

// One file's download in pieces: the file, which pieces are whole, the
// record that says so, and why the pieces stopped. Shared by the requests of
// a round, whose callbacks all run on the calling thread.
class PieceFile {
 public:
  PieceFile(const std::string& url, const std::string& path, ProgressShown& shown, const DownloadOptions& options)
      : url_(url), path_(path), recordPath_(resumeRecordPath(path)), shown_(shown), options_(options) {}

  // Opens the file, keeping the pieces of `earlier` when it fits.
  Status open(const std::optional<ResumeRecord>& earlier);
  PiecewiseOutcome run();

  // ---- for the requests' receivers ----
  bool stopping() const { return ending_ != Ending::None; }
  // The head of an answer to a request for `asked`; false stops it.
  bool accept(long status, std::int64_t contentLength, const HttpHeaders& headers, const ByteRange& asked);
  // Piece `piece` has arrived whole: written at its offset, then counted.
  bool arrived(std::uint64_t piece, const std::string& bytes);
  // The answer does not fit its request: the pieces stop.
  void refuse(const std::string& why) { oneConnection(why); }
  // Bytes of pieces in progress, for the percentage.
  void inFlight(std::int64_t change) { inFlight_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(inFlight_) + change); }
  bool refresh() {
    if (stopping()) return false;
    if (shown_.refresh(percent())) return true;
    ending_ = Ending::Cancelled;
    return false;
  }
  std::uint64_t pieceBegin(std::uint64_t piece) const { return piece * record_.pieceSize; }
  std::uint64_t pieceEnd(std::uint64_t piece) const {
    return std::min(record_.fileSize, (piece + 1) * record_.pieceSize);
  }

 private:
  enum class Ending { None, Cancelled, Failed, OneConnection };

  int percent() const {
    return static_cast<int>((wholeBytes_ + inFlight_) / static_cast<double>(record_.fileSize) * 100.0);
  }
  std::uint64_t pieces() const { return record_.whole.size(); }
  std::vector<Lane> plan(std::uint64_t connections, std::uint64_t lanePieces) const;
  void fail(const std::string& reason, bool wrongFile = false) {
    ending_ = Ending::Failed;
    failure_ = Status::Failure(reason);
    wrongFile_ = wrongFile;
  }
  void oneConnection(const std::string& why) {
    ending_ = Ending::OneConnection;
    why_ = why;
  }
  // Makes the pieces written so far durable, then names them in the record.
  bool keepRecord();
  void note(const std::string& line) const {
    if (options_.http.log) options_.http.log->Record(line);
  }

  const std::string& url_;
  const std::string& path_;
  const std::string recordPath_;
  ProgressShown& shown_;
  const DownloadOptions& options_;

  posix::UniqueFd fd_;
  ResumeRecord record_;
  bool validatorKnown_ = false;
  bool answered_ = false;  // an answer of this download has been accepted
  std::uint64_t wholeCount_ = 0, wholeBytes_ = 0, inFlight_ = 0;
  // The record is rewritten after every recordEvery_ pieces made whole: a
  // count, not a clock, so that the file calls of a download come in the
  // same order at every run (the fault sweep fails the Nth).
  std::uint64_t recordEvery_ = 1;
  std::uint64_t unrecorded_ = 0;  // pieces whole since the record was written

  Ending ending_ = Ending::None;
  Status failure_;
  bool wrongFile_ = false;
  std::string why_;
};

// Takes the answer to one request for a run of pieces, a piece at a time.
class PieceReceiver : public HttpReceiver {
 public:
  PieceReceiver(PieceFile& file, const Lane& lane)
      : file_(file), lane_(lane), asked_{file.pieceBegin(lane.first), file.pieceEnd(lane.first + lane.count - 1)} {
    piece_.reserve(static_cast<std::size_t>(file.pieceEnd(lane.first) - file.pieceBegin(lane.first)));
  }
  ~PieceReceiver() override { file_.inFlight(-static_cast<std::int64_t>(piece_.size())); }
  PieceReceiver(const PieceReceiver&) = delete;
  PieceReceiver& operator=(const PieceReceiver&) = delete;

  const ByteRange& asked() const { return asked_; }

  void OnHeaders(const HttpHeaders& headers) override { headers_ = headers; }
  bool OnResponse(long status, std::int64_t contentLength) override {
    return !file_.stopping() && file_.accept(status, contentLength, headers_, asked_);
  }
  bool OnData(const char* data, std::size_t size) override {
    while (size > 0) {
      if (file_.stopping()) return false;
      const std::uint64_t piece = lane_.first + done_;
      if (done_ == lane_.count) {  // an answer without Content-Length that goes on
        file_.refuse("an answer longer than the range asked for");
        return false;
      }
      const std::uint64_t want = file_.pieceEnd(piece) - file_.pieceBegin(piece) - piece_.size();
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(want, size));
      piece_.append(data, take);
      file_.inFlight(static_cast<std::int64_t>(take));
      data += take;
      size -= take;
      if (take == want) {
        if (!file_.arrived(piece, piece_)) return false;
        file_.inFlight(-static_cast<std::int64_t>(piece_.size()));
        piece_.clear();
        ++done_;
      }
    }
    return file_.refresh();
  }
  bool OnTick() override { return file_.refresh(); }
  // Every piece asked for has been written.
  bool whole() const { return done_ == lane_.count; }

 private:
  PieceFile& file_;
  const Lane lane_;
  const ByteRange asked_;
  HttpHeaders headers_;
  std::string piece_;       // the bytes of the piece in progress
  std::uint64_t done_ = 0;  // pieces of the lane written
};

bool PieceFile::accept(long status, std::int64_t contentLength, const HttpHeaders& headers, const ByteRange& asked) {
  const std::string statusText = std::to_string(status);
  if (status != 206) {
    oneConnection("the server answered " + statusText + " to a request for a piece");
    return false;
  }
  const auto range = parseContentRange(headerValue(headers, "content-range"));
  if (!range || !range->total) {
    oneConnection("a 206 without a usable Content-Range");
    return false;
  }
  if (*range->total != record_.fileSize) {
    // The first answer speaks for the file, as a plain answer does; later
    // ones disagreeing with it say that the file changed at the server.
    if (!answered_) {
      fail("the server announces " + std::to_string(*range->total) + " bytes for " + url_ + ", the manifest gives " +
               std::to_string(record_.fileSize),
           true);
    } else {
      oneConnection("the server announces " + std::to_string(*range->total) + " bytes now");
    }
    return false;
  }
  if (!(range->range == asked) || (contentLength >= 0 && static_cast<std::uint64_t>(contentLength) != asked.size())) {
    oneConnection("an answer that is not the range asked for");
    return false;
  }
  const std::string validator = fileValidator(headers);
  if (validator.empty()) {
    oneConnection("the server names no version of the file (no ETag, no Last-Modified)");
    return false;
  }
  if (validatorKnown_ && validator != record_.validator) {
    oneConnection("the file changed at the server");
    return false;
  }
  answered_ = true;
  if (!validatorKnown_) {
    validatorKnown_ = true;
    record_.validator = validator;
    // From now on a later start can take what arrives; no piece is claimed yet.
    if (options_.resumable) (void)posix::writeFileAtomically(recordPath_, formatResumeRecord(record_));
  }
  return true;
}

bool PieceFile::arrived(std::uint64_t piece, const std::string& bytes) {
  if (!posix::writeAllAt(fd_.get(), pieceBegin(piece), bytes.data(), bytes.size())) {
    fail(posix::errorText(errno, "writing " + path_));
    return false;
  }
  record_.whole[piece] = true;
  ++wholeCount_;
  wholeBytes_ += bytes.size();
  ++unrecorded_;
  // The last piece makes the file whole: the caller removes the record.
  if (unrecorded_ >= recordEvery_ && wholeCount_ < pieces()) return keepRecord();
  return true;
}

// The pieces are synced before the record names them: a power cut then
// costs the pieces made whole since the record was written last (at most
// recordEvery_, and those in progress), never a piece the record claims
// but the disk lost (a file that would fail its digest check and be fetched
// anew whole).
bool PieceFile::keepRecord() {
  if (!options_.resumable || unrecorded_ == 0) return true;
  if (!posix::syncFile(fd_.get())) {
    fail(posix::errorText(errno, "syncing " + path_));
    return false;
  }
  // A record that cannot be written leaves the one before it, which names
  // fewer pieces: a later start fetches them again, nothing worse.
  (void)posix::writeFileAtomically(recordPath_, formatResumeRecord(record_));
  unrecorded_ = 0;
  return true;
}

Status PieceFile::open(const std::optional<ResumeRecord>& earlier) {
  record_ = ResumeRecord{url_, "", kDownloadPieceSize, *options_.expectedSize, {}};
  record_.whole.assign(pieceCount(record_.fileSize, record_.pieceSize), false);
  struct stat existing {};
  const bool fileThere = ::stat(path_.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  const std::uint64_t length = fileThere ? static_cast<std::uint64_t>(existing.st_size) : 0;
  bool resumed = false;
  // Pieces another server of the file sent (DownloadOptions::sameFileAt):
  // kept, but this server's first answer names the validator, and the
  // record goes on naming them until then. A record of another server
  // without pieces is not taken: it would claim the holes before the first
  // piece written past the file's end should its rewrite fail.
  const bool otherServer = earlier && earlier->url != url_;
  if (earlier && fileThere && length <= record_.fileSize && (!otherServer || earlier->hasPieces())) {
    if (earlier->hasPieces()) {
      // Every piece the record names must lie within the file.
      resumed = earlier->fileSize == record_.fileSize && earlier->pieceSize >= 4096 &&
                pieceCount(record_.fileSize, earlier->pieceSize) <= kMaxRecordPieces;
      if (resumed) {
        record_.pieceSize = earlier->pieceSize;
        record_.whole = earlier->whole;
        for (std::uint64_t piece = 0; resumed && piece < pieces(); ++piece)
          resumed = !record_.whole[piece] || pieceEnd(piece) <= length;
      }
    } else if (length < record_.fileSize) {
      // A record from before the pieces: the file's length is whole.
      resumed = true;
      for (std::uint64_t piece = 0; piece < pieces(); ++piece) record_.whole[piece] = pieceEnd(piece) <= length;
    }
  }
  if (resumed && otherServer) {
    note("continuing " + path_ + " at " + url_ + ": the pieces " + earlier->url + " sent are kept");
  } else if (resumed) {
    record_.validator = earlier->validator;
    validatorKnown_ = true;
    // A record without a pieces line must not outlive the first piece
    // written past the file's end: it would claim the holes before it.
    if (!earlier->hasPieces()) {
      if (Status kept = posix::writeFileAtomically(recordPath_, formatResumeRecord(record_)); !kept) resumed = false;
    }
  }
  if (!resumed) {
    record_.validator.clear();
    validatorKnown_ = false;
    record_.whole.assign(pieceCount(record_.fileSize, kDownloadPieceSize), false);
    record_.pieceSize = kDownloadPieceSize;
    // No record may name this file's pieces once it is emptied.
    if (Status removed = posix::removeFile(recordPath_); !removed) return removed;
  }
  fd_ = posix::openFile(path_, O_WRONLY | O_CREAT | (resumed ? 0 : O_TRUNC), 0666);
  if (!fd_) return posix::failure(errno, "opening " + path_);
  for (std::uint64_t piece = 0; piece < pieces(); ++piece) {
    if (!record_.whole[piece]) continue;
    ++wholeCount_;
    wholeBytes_ += pieceEnd(piece) - pieceBegin(piece);
  }
  recordEvery_ = std::clamp<std::uint64_t>(pieces() / 8, 1, 16);
  note("fetching " + url_ + " in pieces of " + std::to_string(record_.pieceSize) + " bytes, " +
       std::to_string(wholeCount_) + " of " + std::to_string(pieces()) + " whole already");
  return Status::Ok();
}

// Up to `connections` runs of missing pieces, in the file's order, each of
// at most `lanePieces`, shared evenly when fewer remain.
std::vector<Lane> PieceFile::plan(std::uint64_t connections, std::uint64_t lanePieces) const {
  const std::uint64_t missing = pieces() - wholeCount_;
  lanePieces = std::max<std::uint64_t>(1, std::min(lanePieces, (missing + connections - 1) / connections));
  std::vector<Lane> lanes;
  for (std::uint64_t piece = 0; piece < pieces(); ++piece) {
    if (record_.whole[piece]) continue;
    if (!lanes.empty() && lanes.back().first + lanes.back().count == piece && lanes.back().count < lanePieces)
      ++lanes.back().count;
    else if (lanes.size() < connections)
      lanes.push_back(Lane{piece, 1});
    else
      break;
  }
  return lanes;
}

PiecewiseOutcome PieceFile::run() {
  const std::shared_ptr<HttpClient> client =
      options_.http.client ? options_.http.client : std::make_shared<HttpClient>();
  const std::uint64_t bound =
      static_cast<std::uint64_t>(std::clamp(options_.maxConnections, 1, kMaxDownloadConnections));
  std::uint64_t connections = 1;   // this round's
  std::uint64_t countBefore = 1;   // the round's before the last raise
  std::uint64_t lanePieces = 2;    // the first answer comes soon, and measures one connection
  double rateBefore = 0;           // bytes per second of the last round that counted
  bool settled = bound == 1;
  int failedAttempts = 0;

  const auto finish = [&](Status status) {
    PiecewiseOutcome outcome;
    outcome.status = std::move(status);
    return outcome;
  };
  while (wholeCount_ < pieces()) {
    const std::vector<Lane> lanes = plan(connections, lanePieces);
    std::vector<std::unique_ptr<PieceReceiver>> receivers;
    std::vector<HttpRequest> requests;
    for (const Lane& lane : lanes) {
      receivers.push_back(std::make_unique<PieceReceiver>(*this, lane));
      HttpRequest request{url_, {"Range: " + rangeHeaderValue({receivers.back()->asked()})}, receivers.back().get()};
      request.ownConnection = true;
      if (validatorKnown_) request.headers.push_back("If-Range: " + record_.validator);
      requests.push_back(std::move(request));
    }
    const std::uint64_t wholeBefore = wholeCount_;
    const auto started = Clock::now();
    const std::vector<HttpResult> results = client->getAll(requests, options_.http);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // An answer that ended, without error, before its last piece (no
    // Content-Length) is a failure that may pass, as a cut connection is.
    std::vector<HttpResult> checked = results;
    for (std::size_t i = 0; i < checked.size(); ++i) {
      if (!checked[i].status || receivers[i]->whole()) continue;
      checked[i].status = Status::Failure("the data of " + url_ + " ended before byte " +
                                          std::to_string(receivers[i]->asked().end));
      checked[i].transient = true;
    }
    receivers.clear();  // the pieces in progress are lost

    switch (ending_) {
      case Ending::None: break;
      case Ending::Cancelled:
        (void)keepRecord();
        return finish(Status::Cancelled());
      case Ending::Failed:
        if (wrongFile_) (void)posix::removeFile(recordPath_);  // what arrived is no part of the manifest's file
        else (void)keepRecord();
        return finish(failure_);
      case Ending::OneConnection: {
        PiecewiseOutcome outcome;
        outcome.finished = false;
        outcome.why = why_;
        return outcome;
      }
    }
    Status failure;
    int retryAfter = 0;
    std::uint64_t delivered = 0;
    for (const HttpResult& result : checked) {
      delivered += result.bodyBytes;
      if (result.status) continue;
      if (!result.transient) {
        (void)keepRecord();
        return finish(result.status);
      }
      failure = result.status;
      retryAfter = std::max(retryAfter, result.retryAfterSeconds);
    }
    if (!failure.ok()) {
      // A round that made no piece whole is one attempt of the retry
      // policy; one that did goes on at once, asking again for the pieces
      // its failed requests missed.
      const bool progressed = wholeCount_ > wholeBefore;
      if (!progressed && ++failedAttempts >= options_.retry.attempts) {
        (void)keepRecord();
        return finish(failure);
      }
      note("asking again for pieces of " + url_ + " after: " + failure.reason());
      if (!progressed && !waitBeforeRetry(retryDelay(options_.retry, failedAttempts, retryAfter), shown_)) {
        (void)keepRecord();
        return finish(Status::Cancelled());
      }
      continue;
    }
    if (lanes.size() < connections || seconds <= 0) continue;  // the file's tail measures nothing
    const double rate = static_cast<double>(delivered) / seconds;
    if (!settled) {
      const std::uint64_t before = connections;
      if (rateBefore == 0 || rate >= rateBefore * kRaiseMargin) {
        rateBefore = rate;
        if (connections < bound) {
          countBefore = connections;
          connections = std::min(bound, connections == 1 ? kSecondRoundConnections : connections + 1);
        } else {
          settled = true;
        }
      } else {
        // The connections added last did not pay: back to the count before.
        connections = countBefore;
        settled = true;
      }
      if (connections != before)
        note("pieces of " + url_ + ": " + std::to_string(connections) + " connections from now on (" +
             std::to_string(static_cast<std::uint64_t>(rate)) + " bytes/s with " + std::to_string(before) + ")");
    }
    const double perConnection = rate / static_cast<double>(lanes.size());
    const double target = perConnection * std::chrono::duration<double>(kRoundTarget).count();
    lanePieces = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(target / static_cast<double>(record_.pieceSize)));
  }
  if (!fd_.close()) return finish(posix::failure(errno, "closing " + path_));
  return finish(Status::Ok());
}

}  // namespace

bool fetchesInPieces(const DownloadOptions& options) {
  return options.expectedSize && options.maxConnections > 1 &&
         *options.expectedSize >= kMinPiecesForSeveralConnections * kDownloadPieceSize;
}

PiecewiseOutcome downloadInPieces(const std::string& url, const std::string& path,
                                  const std::optional<ResumeRecord>& earlier, ProgressShown& shown,
                                  const DownloadOptions& options) {
  PieceFile file(url, path, shown, options);
  if (Status opened = file.open(earlier); !opened) {
    PiecewiseOutcome outcome;
    outcome.status = opened;
    return outcome;
  }
  return file.run();
}
