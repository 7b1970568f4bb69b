// Debian's nginx (package nginx-light) serving a folder on a free loopback
// port, for tests and benchmarks that need the server publishers use: real
// range requests (206, multipart/byteranges for several ranges), ETag and
// Last-Modified validators and If-Range, and limit_rate as a slow link.
//
// It runs as a child of the test in the foreground ("daemon off;
// master_process off;"), with its configuration, pid file, logs and temp
// folders in a temporary folder of its own: no root, nothing written
// elsewhere. The destructor stops it.
#pragma once

#include "Process.h"
#include "TempDir.h"

#include <cstdint>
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
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path) const;

  // The requests answered so far, one line each:
  //   METHOD URI STATUS "RANGE" "IF-RANGE" BODY-BYTES
  // e.g. GET /client.jar 206 "bytes=0-99,200-299" "-" 412
  std::vector<std::string> accessLog() const;

 private:
  TempDir folder_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
};

}  // namespace fixture
