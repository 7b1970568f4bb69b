// Debian's nginx (package nginx-light) serving a folder on a free loopback
// port, for tests and benchmarks that need the server publishers use: real
// range requests (206, multipart/byteranges for several ranges), ETag and
// Last-Modified validators and If-Range, and limit_rate as a slow link;
// the origin of a published update site under the sample configuration;
// and a caching proxy in front of another, as a CDN. The first two can
// serve HTTPS as a real site does (TLS 1.3, HTTP/2 offered by ALPN) with a
// certificate for 127.0.0.1 from a throw-away CA made for the fixture: a
// client trusts it only when told (caFile(); testsupport/with-trusted-ca
// for the launcher, whose libcurl reads only the system's bundle).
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

  // Plain HTTP/1.1, or HTTPS: TLS 1.3 only, HTTP/2 and HTTP/1.1 offered by
  // ALPN, a certificate for the IP address 127.0.0.1 (and "localhost")
  // issued by a CA made for this fixture alone (openssl; its secret key
  // stays in the fixture's folder and goes with it).
  enum class Protocol { Http, Https };

  // Starts nginx serving `rootFolder` (files by path, as is) and waits until
  // it accepts connections; `bytesPerSecond` > 0 paces every response
  // (limit_rate). Throws std::runtime_error when it does not start, with
  // its error log, or when the certificates cannot be made.
  explicit Nginx(const std::string& rootFolder, std::uint64_t bytesPerSecond = 0, Protocol protocol = Protocol::Http);

  // The origin of a published update site: the server block of
  // `configFile` (the sample docs/nginx/update-site.conf) with its
  // "listen 80;" line set to a loopback port and its "root ...;" line to
  // `siteFolder`. Throws std::runtime_error when the file lacks either line.
  struct SiteOrigin {
    std::string configFile;
    std::string siteFolder;
    Protocol protocol = Protocol::Http;
    // Directives added to the server block ("max_ranges 1;": a server that
    // answers one range per request, as S3 and some CDNs do).
    std::string directives;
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
  // "http://127.0.0.1:<port>" (or "https://...") followed by `path`.
  std::string url(const std::string& path) const;
  // The throw-away CA's certificate (PEM) that issued the server's, for
  // the clients that must trust it; "" when serving plain HTTP.
  const std::string& caFile() const { return caFile_; }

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

  // The same requests with what tells connections apart, for tests and
  // benchmarks that count connections and requests in a row.
  struct Request {
    double loggedAt = 0;            // $msec: when the answer was sent (s since the epoch)
    double seconds = 0;             // $request_time: from its first byte read to then
    std::uint64_t connection = 0;   // $connection: the connection's serial number
    std::uint64_t onConnection = 0; // $connection_requests: 1 for its first request
    std::string protocol;           // $server_protocol: "HTTP/1.1", "HTTP/2.0"
    std::string method;
    std::string uri;
    int status = 0;
    std::uint64_t bodyBytes = 0;
  };
  std::vector<Request> requests() const;
  // Its log's path: one request a line, the fields of Request in that order,
  // separated by spaces (for scripts).
  std::string requestLogFile() const { return folder_ / "requests.log"; }

 private:
  // Writes the configuration with `servers` (the server blocks, given the
  // port) into the http block and starts nginx on a free port.
  void start(const std::function<std::string(std::uint16_t port)>& servers, const std::string& httpLines = "");
  // The listen line for `port` (and for HTTPS the certificate's lines, made
  // on the first call).
  std::string listen(std::uint16_t port);

  TempDir folder_;
  Protocol protocol_ = Protocol::Http;
  std::string caFile_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
};

}  // namespace fixture
