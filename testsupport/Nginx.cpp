#include "Nginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fixture {

namespace {

const char kNginx[] = "/usr/sbin/nginx";

// A port that nothing listens on now (the kernel's choice). Another
// program may take it before nginx does; the caller then tries again.
std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  if (port == 0) throw std::runtime_error("no free loopback port for nginx");
  return port;
}

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

std::string configuration(const std::string& prefix, const std::string& root, std::uint16_t port,
                          std::uint64_t bytesPerSecond) {
  std::ostringstream conf;
  conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
       << "pid " << prefix << "/nginx.pid;\n"
       << "error_log " << prefix << "/error.log warn;\n"
       << "events { worker_connections 256; }\n"
       << "http {\n";
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf << "  " << temp << "_temp_path " << prefix << "/temp/" << temp << ";\n";
  }
  conf << "  types { application/java-archive jar; application/zip zip; application/json json; }\n"
       << "  default_type application/octet-stream;\n"
       << "  sendfile on;\n"
       << "  log_format morv '$request_method $uri $status \"$http_range\" \"$http_if_range\" $body_bytes_sent';\n"
       << "  access_log " << prefix << "/access.log morv;\n"
       << "  server {\n"
       << "    listen 127.0.0.1:" << port << ";\n"
       << "    root \"" << root << "\";\n"
       << "    limit_rate " << bytesPerSecond << ";\n"
       << "  }\n"
       << "}\n";
  return conf.str();
}

}  // namespace

bool Nginx::available() { return ::access(kNginx, X_OK) == 0; }

Nginx::Nginx(const std::string& rootFolder, std::uint64_t bytesPerSecond) {
  makeFolders(folder_ / "temp");
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = freePort();
    // nginx reads a relative root against its prefix, not our working folder.
    writeFile(folder_ / "nginx.conf",
              configuration(folder_.path(), std::filesystem::absolute(rootFolder).string(), port_, bytesPerSecond));
    process_ = std::make_unique<Process>(
        std::vector<std::string>{kNginx, "-p", folder_.path(), "-c", folder_ / "nginx.conf"});
    for (int wait = 0; wait < 250 && process_->running(); ++wait) {  // up to 5 s
      if (accepts(port_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    process_.reset();  // it exited (the port was taken) or never answered
  }
  throw std::runtime_error("nginx did not start: " + readFile(folder_ / "error.log"));
}

Nginx::~Nginx() {
  if (process_) {
    process_->kill();
    process_->wait(std::chrono::seconds(5));
  }
}

std::string Nginx::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

std::vector<std::string> Nginx::accessLog() const {
  std::vector<std::string> lines;
  std::ifstream log(folder_ / "access.log");
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  return lines;
}

}  // namespace fixture
