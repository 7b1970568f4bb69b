// Downloading one file over HTTP(S) straight into its target path, showing
// progress and honouring Cancel through a ProgressSink (the launcher's
// progress dialog, wrapped by WxProgress).
#pragma once

#include "Http.h"
#include "Progress.h"
#include "Status.h"

#include <string>

struct DownloadOptions {
  // Time-outs of the transfer (a silent server ends it after
  // http.stallTimeout). http.tickInterval is also how often the progress is
  // shown while nothing changes, so the dialog repaints and Cancel is seen
  // even when no data arrives.
  HttpOptions http;
};

// The progress text: `message` + "... (" + `percent` + "%)".
std::string progressText(const std::string& message, int percent);

// Fetches `url` with one GET and writes its body to `path`. Returns Ok
// exactly when the body reached the size that its Content-Length announced
// and the file was written and closed without error; no final 100% update is
// shown. Step by step:
//  - a URL that cannot be parsed or is not http(s): a failure, nothing on disk;
//  - the folder that is to hold `path` is created (0777 less the umask) when
//    it is missing; only that last level, and a failure is left to the next
//    step;
//  - `path` is opened, created or truncated, before any network traffic;
//    when it cannot be: a failure, nothing created but that folder;
//  - no response (no connection, a status of 400 or above): a failure, the
//    target is left empty;
//  - the bytes go straight into `path`, no temporary file. A response
//    without Content-Length can never complete, one with Content-Length 0
//    pulses the progress and ends in a failure; a transfer that breaks or stalls, or
//    a write or close of the target that fails, ends in a failure. What arrived
//    stays in the target.
// Progress: Update(percent, progressText(message, percent)) whenever the
// percentage changes and otherwise about every http.tickInterval, with
// percent = (int)(received / (double)announced * 100.0). When Update or Pulse
// returns false the user is asked (ConfirmCancel): yes -> Disable() and
// Status::Cancelled(), the partial file stays; no -> Resume() and the transfer goes on.
// Runs on the calling thread (the GUI thread in the launcher) and blocks it
// for the whole transfer; the sink is only called from this thread. A
// failure's reason names the URL or the file ("the server answered 404 for
// http://...", "No space left on device while writing ..."); a confirmed
// Cancel is Status::Cancelled().
Status downloadFile(const std::string& url, const std::string& path, const std::string& message,
                    ProgressSink& progress, const DownloadOptions& options = {});
