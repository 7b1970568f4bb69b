#include "SiteDownload.h"

#include <algorithm>
#include <vector>

namespace {

// Whether a download into `path` keeps bytes that an earlier download from
// one of `urls` left (its resume record names that one): another server's,
// or those of this server at an earlier start after another's.
bool keepsEarlierBytes(const std::string& path, const std::vector<std::string>& urls) {
  const std::string from = resumableFrom(path);
  return !from.empty() && std::find(urls.begin(), urls.end(), from) != urls.end();
}

}  // namespace

Status downloadFromSite(SiteBases* sites, const std::string& url, const std::string& path, const std::string& message,
                        ProgressSink& progress, const DownloadOptions& options, const std::function<Status()>& check) {
  const std::vector<std::string> urls = sites ? sites->alternativesOf(url) : std::vector<std::string>{url};
  DownloadOptions siteOptions = options;
  siteOptions.sameFileAt = urls;
  // Downloads from `from` and checks the file; `wrong` tells a whole file
  // that `check` refused.
  const auto fetch = [&](const std::string& from, bool& wrong) {
    wrong = false;
    Status got = downloadFile(from, path, message, progress, siteOptions);
    if (!got) return got;
    got = check();
    wrong = !got && !got.cancelled();
    // Wrong bytes are never continued, whichever server sent them.
    if (wrong) forgetResumable(path);
    return got;
  };
  std::string reasons;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    // A passing failure (a 503, a cut or stalled transfer) is tried again at
    // the next server at once, going on from what arrived; only the last
    // server gets the retry policy's attempts and waits. A stalled server
    // then costs one stall time-out, not one per attempt.
    siteOptions.retry.attempts = i + 1 < urls.size() ? 1 : options.retry.attempts;
    const bool continued = urls.size() > 1 && keepsEarlierBytes(path, urls);
    bool wrong = false;
    Status got = fetch(urls[i], wrong);
    if (!got.cancelled() && wrong && continued) {
      if (options.http.log)
        options.http.log->Record("the file " + path + " continued at " + urls[i] + " is wrong (" + got.reason() +
                                 "): fetching it from " + urls[i] + " again from its first byte");
      got = fetch(urls[i], wrong);
    }
    if (got.cancelled()) return got;
    if (got) {
      if (sites) {
        if (Status kept = sites->worked(urls[i]); !kept && options.http.log)
          options.http.log->Record("note: the server that worked is not kept for the next start: " + kept.reason());
      }
      return got;
    }
    if (urls.size() == 1) return got;
    reasons += (reasons.empty() ? "" : "; ") + urls[i] + ": " + got.reason();
    if (options.http.log)
      options.http.log->Record(i + 1 < urls.size() ? "not had from " + urls[i] + " (" + got.reason() + "): trying " +
                                                         urls[i + 1]
                                                   : "not had from " + urls[i] + " (" + got.reason() + ")");
  }
  return Status::Failure(reasons);
}
