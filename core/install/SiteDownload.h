// A file of the update site fetched from whichever of the site's servers
// has it (SiteBases.h): the runtime archive, a runtime patch, the client
// jar. Files are content-addressed and checked against the manifest's size
// and digests, so any server that gives the right bytes will do.
#pragma once

#include "Download.h"
#include "Progress.h"
#include "SiteBases.h"
#include "Status.h"

#include <functional>
#include <string>

// Downloads `url` into `path` (downloadFile with `options`) and checks the
// result with `check`, which returns why the file is wrong and leaves it as
// it wants the next try to find it. When the download or the check fails
// (not for a Cancel, which ends at once), the same path on the site's next
// base (sites->alternativesOf) is fetched into `path`, until one gives a
// file that `check` takes; each failure is noted in options.http.log. Every
// base but the last gets one attempt (options.retry's attempts and waits
// are the last one's): the next base is the retry. The
// base that worked is tried first from then on (SiteBases::worked).
// Without `sites`, or for a URL under no base of it: downloadFile and
// `check` once. On failure with one alternative its reason as is;
// with more, "<url>: <reason>; <url>: <reason>" in the order tried.
//
// What a failing server costs: with options.resumable and
// options.expectedSize, what one base sent before its download failed
// (cut, gone, 5xx, silent) is kept, and the next base is asked only for the
// rest: from the offset reached, or the missing pieces (downloadFile with
// the alternatives as options.sameFileAt). No validator is compared across
// servers; the file's size and `check` (the manifest's digests) decide once
// it is whole. A whole file that `check` refuses is never continued: its
// resume record goes, and when it went on from bytes an earlier download
// left (another base's, or any, with more than one base) the same base
// fetches it once more from its first byte (which server sent the wrong
// bytes is not known) before the next base is tried; with one base the
// record still goes, and nothing else is tried.
Status downloadFromSite(SiteBases* sites, const std::string& url, const std::string& path, const std::string& message,
                        ProgressSink& progress, const DownloadOptions& options, const std::function<Status()>& check);
