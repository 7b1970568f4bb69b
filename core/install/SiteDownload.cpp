#include "SiteDownload.h"

#include <vector>

Status downloadFromSite(SiteBases* sites, const std::string& url, const std::string& path, const std::string& message,
                        ProgressSink& progress, const DownloadOptions& options, const std::function<Status()>& check) {
  const std::vector<std::string> urls = sites ? sites->alternativesOf(url) : std::vector<std::string>{url};
  std::string reasons;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    Status got = downloadFile(urls[i], path, message, progress, options);
    if (got.cancelled()) return got;
    if (got) got = check();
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
