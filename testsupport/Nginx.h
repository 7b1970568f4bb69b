// Debian's nginx (package nginx-light) serving a folder on a free loopback
// port, for tests and benchmarks that need the server publishers use: real
// range requests (206, multipart/byteranges for several ranges), ETag and
// Last-Modified validators and If-Range, and limit_rate as a slow link;
// the origin of a published update site under the sample configuration;
// and a caching proxy in front of another, as a CDN.
//
// It runs as a child of the test in the foreground ("daemon off;
// master_process off;"), with its configuration, pid file, logs and temp
// folders in a temporary folder of its own: no root, nothing written
// elsewhere. The destructor stops it.
#pragma once

#include "Process.h"
#include "TempDir.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fixture {

class Nginx {
 public:
  // Whether the nginx program is installed (tests skip themselves without it).
  static bool available();

  // Starts nginx serving `rootFolder` (files by path, as is) and waits until
  // it accepts connections; `bytesPerSecond` > 0 paces every response
  // (limit_rate). Throws std::runtime_error when it does not start, with
  // its error log.
  explicit Nginx(const std::string& rootFolder, std::uint64_t bytesPerSecond = 0);

  // The origin of a published update site: the server block of
  // `configFile` (the sample docs/nginx/update-site.conf) with its
  // "listen 80;" line set to a loopback port and its "root ...;" line to
  // `siteFolder`. Throws std::runtime_error when the file lacks either line.
  struct SiteOrigin {
    std::string configFile;
    std::string siteFolder;
  };
  explicit Nginx(const SiteOrigin& origin);

  // A CDN in front of `upstream`: nginx's proxy_cache with the cache key
  // $uri (query strings and request headers play no part), the origin's
  // Cache-Control and Expires ignored, and for each rule (first match
  // wins) answers of 200 for paths that match the regular expression
  // `pathPattern` kept for `validity` (nginx's form: "2s", "1h", "365d");
  // other paths for `otherPaths`.
  struct CacheRule {
    std::string pathPattern;
    std::string validity;
  };
  struct CachingProxy {
    std::uint16_t upstreamPort = 0;
    std::vector<CacheRule> rules;
    std::string otherPaths = "1h";
  };
  explicit Nginx(const CachingProxy& proxy);

  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path) const;

  // A caching proxy only: fetches `path` from the upstream again and keeps
  // the answer, as when its copy expires (a request with the header
  // X-Refetch, which only this fixture's proxy heeds). Returns the
  // upstream's status.
  int refetch(const std::string& path) const;

  // The requests answered so far, one line each:
  //   METHOD URI STATUS "RANGE" "IF-RANGE" BODY-BYTES
  // e.g. GET /client.jar 206 "bytes=0-99,200-299" "-" 412; a caching proxy
  // adds how it answered (HIT, MISS, EXPIRED, BYPASS; "-" when not cached).
  std::vector<std::string> accessLog() const;

 private:
  // Writes the configuration with `servers` (the server blocks, given the
  // port) into the http block and starts nginx on a free port.
  void start(const std::function<std::string(std::uint16_t port)>& servers, const std::string& httpLines = "");

  TempDir folder_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
};

}  // namespace fixture
