// A download in pieces over several connections at once: on a long path a
// lossy line caps what one TCP connection carries well below what the line
// can, and a few connections together fill it. Called by downloadFile
// (Download.h), whose contract it keeps: the same progress, Cancel, retry
// policy, expected size, resume record and failures; only the way the bytes
// come differs.
//
// How it goes:
//  - The file (of a size known from the manifest) is cut into pieces of
//    kDownloadPieceSize bytes. The first request asks for the first pieces
//    still missing (Range); its answer tells whether the server takes
//    ranges (a 206 with Content-Range) and names the file's version (ETag,
//    else Last-Modified). Every later request carries that validator
//    (If-Range), and every answer's total must equal the manifest's size.
//  - The requests go out in rounds through the start's HttpClient
//    (HttpClient::getAll): each round asks for one run of missing pieces
//    per connection, sized to last about kRoundTarget at the rate measured
//    last. The first round measures one connection, the second
//    kSecondRoundConnections; from then on a connection is added each round
//    while the aggregate rate rises by kRaiseMargin over the round before.
//    The first round that does not is undone (back to the count before,
//    one when the second round's did not pay) and the count stays. Never
//    more than DownloadOptions::maxConnections (at most
//    kMaxDownloadConnections).
//  - Each piece is taken into memory as it arrives and written at its
//    offset (one pwrite) once whole; then it counts as whole. A request cut
//    off loses only its piece in progress, asked for again in the next
//    round.
//  - A 200 to a request for a piece, a validator or a total that changed,
//    or an answer that does not fit the request: the pieces stop and the
//    caller fetches the file as before, on one connection from its first
//    byte (the outcome's `finished` is false).
#pragma once

#include "Download.h"
#include "DownloadProgress.h"
#include "ResumeRecord.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// 1 MiB: large enough that a piece's request, write and place in the
// record cost little beside its bytes (a request asks for a run of pieces,
// so the piece is no round trip), small enough that a kill loses little and
// a piece in memory per connection costs little.
constexpr std::uint64_t kDownloadPieceSize = std::uint64_t(1) << 20;
// A file of fewer pieces comes over one connection: there is not enough of
// it for a second connection to pay its handshake and slow start.
constexpr std::uint64_t kMinPiecesForSeveralConnections = 4;
// How long a round of requests should last at the rate measured last: long
// enough that the measurement is more than noise and a round's request and
// its slowest connection's tail cost little, short enough that the ramp
// reaches its count within the first seconds.
constexpr std::chrono::seconds kRoundTarget{2};
// The second round's connections: on a line whose connections are capped
// one at a time would take most of the file to reach the count that fills
// it (a round each), and a line that one connection fills shows it as
// well with this many as with two.
constexpr std::uint64_t kSecondRoundConnections = 4;
// A connection stays only when the rate with it beats the rate without it
// by this factor: a line one connection fills stays at one.
constexpr double kRaiseMargin = 1.15;

// Whether downloadFile with `options` fetches in pieces: a size known from
// the manifest of at least kMinPiecesForSeveralConnections pieces, and more
// than one connection allowed.
bool fetchesInPieces(const DownloadOptions& options);

struct PiecewiseOutcome {
  // True: `status` is the download's result (Ok: the file is whole and
  // closed; its resume record is the caller's to remove). False: the
  // server or the file does not allow pieces (`why`); the caller fetches the
  // file on one connection from its first byte.
  bool finished = true;
  Status status;
  std::string why;
};

// Downloads `url` into `path` in pieces; needs fetchesInPieces(options).
// `earlier` is the resume record an earlier start left for this URL (read
// by the caller, nullopt when none or without options.resumable): its whole
// pieces are kept when it fits the file (its size is the manifest's and the
// file holds every piece it lists), else it is removed and the file
// fetched anew. A record written before pieces existed (no pieces line)
// keeps the pieces the file's length covers.
// With options.resumable the record is rewritten, through a temporary file,
// once the first answer names the validator and then every few pieces (see
// the source); it is kept after a failure or Cancel and left to the caller
// when the file is whole. What a failure leaves: the pieces written so far
// in `path` at their offsets (the rest of it holes or old bytes), and the
// record naming those made durable.
// Blocks the calling thread; the sink is called from it only.
PiecewiseOutcome downloadInPieces(const std::string& url, const std::string& path,
                                  const std::optional<ResumeRecord>& earlier, ProgressShown& shown,
                                  const DownloadOptions& options);
