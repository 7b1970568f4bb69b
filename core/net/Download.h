// Downloading one file over HTTP(S) straight into its target path, showing
// progress and honouring Cancel through a ProgressSink (the launcher's
// progress dialog, wrapped by WxProgress).
#pragma once

#include "DataFolder.h"
#include "Http.h"
#include "Progress.h"
#include "Status.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The most connections one download uses at once (downloading in pieces,
// PiecewiseDownload.h): enough to fill a line on which loss caps each
// connection, few enough to be fair to the server and to the line's other
// users. At most kMaxHostConnections (HttpClient.h).
constexpr int kMaxDownloadConnections = 6;

struct DownloadOptions {
  // Time-outs of the transfer (a silent server ends it after
  // http.stallTimeout). http.tickInterval is also how often the progress is
  // shown while nothing changes, so the dialog repaints and Cancel is seen
  // even when no data arrives.
  HttpOptions http;
  RetryPolicy retry;
  // Keep what arrived, with a resume record beside it, so that a later start
  // asks only for the rest (see downloadFile).
  bool resumable = false;
  // The file's size as the manifest gives it (signed, in a keyed
  // deployment): the download stops there whatever the server sends or
  // announces, and never writes more (see downloadFile). None: the server's
  // Content-Length decides, as always.
  std::optional<std::uint64_t> expectedSize;
  // How many connections the download may use at once (1 to
  // kMaxDownloadConnections): with more than one, a file of expectedSize
  // large enough comes in pieces over connections added while they raise
  // the throughput (see downloadFile); 1 keeps every download on one
  // connection (the player's "-single-connection").
  int maxConnections = kMaxDownloadConnections;
  // Other URLs of this very file: the same path of the update site on its
  // other servers (SiteBases::alternativesOf). With `resumable` and
  // `expectedSize`, a resume record made for one of them is taken as the
  // URL's own (see downloadFile): the manifest's size and digests, not a
  // server's validator, decide whether the bytes are right. Empty: only a
  // record made for the URL itself is resumed.
  std::vector<std::string> sameFileAt;
};

// Removes the resume record of a download into `path` (a whole file that
// turned out wrong must not be resumed). The record lies beside the file,
// at resumeRecordPath(path) (DataFolder.h), and holds the URL and the
// validator (ETag, else Last-Modified) of the file's answer, and for a
// download in pieces which of them are whole (ResumeRecord.h).
void forgetResumable(const std::string& path);

// The URL that the resume record beside `path` was made for: whose bytes a
// resumable download into `path` keeps. "" when there is no record or it
// is damaged.
std::string resumableFrom(const std::string& path);

// The progress text: `message` + "... (" + `percent` + "%)".
std::string progressText(const std::string& message, int percent);

// Fetches `url` and writes its body to `path`. Returns Ok exactly when the
// body reached the size that its Content-Length announced and the file was
// written and closed without error; no final 100% update is shown.
//  - a URL that cannot be parsed or is not http(s): a failure, nothing on
//    disk;
//  - the folder that is to hold `path` is created (0777 less the umask) when
//    it is missing; only that last level, and a failure is left to the next
//    step;
//  - `path` is opened (created when missing) before any network traffic;
//    when it cannot be: a failure, nothing created but that folder;
//  - the first request is one GET with no header of the launcher's own; the
//    bytes go straight into `path` (truncated first);
//  - a transfer that fails for a passing reason (options.retry) is tried
//    again, up to options.retry.attempts in all, after a delay during which
//    the progress stays shown and Cancel works. When data had arrived and the
//    answer named the file's version (ETag, else Last-Modified), the next
//    attempt asks only for the rest ("Range: bytes=N-" with "If-Range: <the
//    validator>"): a 206 continuing at N is appended, a 200 starts over;
//    an attempt without an answer to take (refused, cut before its head,
//    an error status) changes nothing of that for the next. Other failures (a 4xx but 408 and 429, a write error) end at once;
//  - with options.resumable, the file's URL and validator are kept in its
//    resume record from the first answer on, and a download into the same
//    path and from the same URL at a later start resumes where the file
//    ends; the record goes once the file is whole. Without it, `path` is
//    always fetched from its first byte;
//  - with options.resumable and options.expectedSize, a record made for
//    one of options.sameFileAt (another server of the same file, which
//    failed) is resumed too: what it says is whole is kept and only the
//    rest is asked of `url`, without If-Range (the other server's validator
//    means nothing here). This server's answers must still agree among
//    themselves: a 206 continuing at the offset asked for, with the
//    manifest's size as its total, its own validator (If-Range) from then
//    on; a 200 starts over. The record then names `url` and its validator
//    (none named: it goes); until this server's first answer it stays as
//    the other server left it, so that a failure before that leaves the
//    other's bytes to the next.
//    Whether the bytes of two servers make the right file is the caller's
//    check of the whole file (downloadFromSite, SiteDownload.h);
//  - what arrived stays in `path` after a failure or a Cancel;
//  - in pieces (PiecewiseDownload.h): with options.expectedSize of at least
//    kMinPiecesForSeveralConnections pieces and options.maxConnections
//    above 1, the first request asks for the first pieces (Range), and
//    while the server answers 206 with the same validator and total the
//    file comes in pieces over up to options.maxConnections connections,
//    each piece written at its offset; the resume record names the whole
//    pieces, and a later start fetches only the others (or another server
//    of the file, options.sameFileAt, when its record has pieces: its
//    first request goes without If-Range and names this server's
//    validator, which the later ones carry). A server that
//    ignores ranges, names no validator, or whose file changes between
//    pieces: the file is fetched as above, on one connection from its first
//    byte. A resume record with pieces met by a download on one connection
//    keeps the whole pieces at the file's start.
// A response without Content-Length can never complete; one with
// Content-Length 0 pulses the progress and ends in a failure.
// With options.expectedSize the file is whole at exactly that size, which
// the server's answer must have: an announced size (Content-Length, or a
// resumed answer's range) of any other is a failure before any byte is
// written ("the server announces N bytes for URL, the manifest gives M"),
// a body that would go past it is a failure without its excess written
// ("the server sent more than the M bytes the manifest gives for URL"),
// and an answer without Content-Length completes when it ends there. The
// file never holds more than that size; a file left by an earlier start
// that is not shorter is fetched anew.
// Progress: Update(percent, progressText(message, percent)) whenever the
// percentage changes and otherwise about every http.tickInterval, with
// percent = (int)(received / (double)announced * 100.0), counting a resumed
// file's earlier bytes. When Update or Pulse returns false the user is asked
// (ConfirmCancel): yes -> Disable() and Status::Cancelled(); no -> Resume()
// and the transfer goes on.
// Runs on the calling thread (the GUI thread in the launcher) and blocks it
// for the whole transfer; the sink is only called from this thread. A
// failure's reason names the URL or the file ("the server answered 404 for
// http://...", "No space left on device while writing ...").
Status downloadFile(const std::string& url, const std::string& path, const std::string& message,
                    ProgressSink& progress, const DownloadOptions& options = {});
