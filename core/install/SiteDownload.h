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
// file that `check` takes; each failure is noted in options.http.log. The
// base that worked is tried first from then on (SiteBases::worked).
// Without `sites`, or for a URL under no base of it: downloadFile and
// `check` once, exactly. On failure with one alternative its reason as is;
// with more, "<url>: <reason>; <url>: <reason>" in the order tried.
//
// Each base's download starts from the first byte: the resume record
// (Download.h) names the URL it was made for, so what one base sent is not
// continued from another. Continuing it needs Download.cpp to take a
// record whose URL names the same site path on another base (one of
// sites->alternativesOf(url)) as its own, with the validator check skipped
// for content-addressed names (the manifest's digests decide).
Status downloadFromSite(SiteBases* sites, const std::string& url, const std::string& path, const std::string& message,
                        ProgressSink& progress, const DownloadOptions& options, const std::function<Status()>& check);
