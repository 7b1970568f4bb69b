/*
 * Runs a real nginx on a loopback port out of a folder of its own and reads its logs back. Each
 * constructor describes a different server (a plain folder, a sample site configuration, a caching
 * proxy) as a function from port to configuration text, because the port is only known once
 * start() has picked one. start() wraps that text in the common http settings, launches the
 * process and returns when the port accepts connections. The configuration, certificates, cache
 * and logs all lie under folder_, which is where accessLog() and requests() look.
 */
#include "Nginx.h"

#include "Process.h"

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
  // The port stays zero here, which asks bind() for any free one. Zero can then also mean failure
  // below, as the kernel never hands it out.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  // Closed before the number is returned, since nginx could not bind the port while this socket
  // held it.
  if (fd >= 0) ::close(fd);
  if (port == 0) throw std::runtime_error("no free loopback port for nginx");
  return port;
}

// A bare connect and close without a request. It still takes one of nginx's connection numbers, so
// those in requests() tell connections apart but need not begin at 1.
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

// The whole configuration: the fixture's http settings, then `servers`.
std::string configuration(const std::string& prefix, const std::string& httpLines, const std::string& servers) {
  std::ostringstream conf;
  // With no daemon and no master, nginx stays the very process that start() launched, so its
  // running state and its end are those of the server itself.
  conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
       << "pid " << prefix << "/nginx.pid;\n"
       << "error_log " << prefix << "/error.log warn;\n"
       << "events { worker_connections 256; }\n"
       << "http {\n";
  // nginx creates these folders when it starts, but not their parent, so start() has to make temp
  // first.
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf << "  " << temp << "_temp_path " << prefix << "/temp/" << temp << ";\n";
  }
  // The access_log here and the one each constructor puts before its server block stand at the
  // same level, so nginx writes both. A server block with an access_log of its own would inherit
  // neither. The field order of morv_requests is the order in which requests() reads them.
  conf << "  types { application/java-archive jar; application/zip zip; application/json json; }\n"
       << "  default_type application/octet-stream;\n"
       << "  sendfile on;\n"
       << "  log_format morv '$request_method $uri $status \"$http_range\" \"$http_if_range\" $body_bytes_sent';\n"
       << "  log_format morv_cache '$request_method $uri $status \"$http_range\" \"$http_if_range\" "
          "$body_bytes_sent $upstream_cache_status';\n"
       << "  log_format morv_requests '$msec $request_time $connection $connection_requests $server_protocol "
          "$request_method $uri $status $body_bytes_sent';\n"
       << "  access_log " << prefix << "/requests.log morv_requests;\n"
       << httpLines << servers << "}\n";
  return conf.str();
}

// `text` with its one line that is `line` (leading blanks aside) replaced by
// `replacement`; throws when it has no such line.
std::string replaceLine(const std::string& text, const std::string& line, const std::string& replacement,
                        const std::string& file) {
  std::istringstream lines(text);
  std::ostringstream result;
  bool found = false;
  for (std::string current; std::getline(lines, current);) {
    const auto start = current.find_first_not_of(" \t");
    // Compares everything from the first non-blank to the end of the line: "    listen 80;"
    // matches "listen 80;" and keeps its four blanks, while "listen 80 default_server;" or a
    // trailing blank does not match.
    if (start != std::string::npos && current.compare(start, std::string::npos, line) == 0) {
      result << current.substr(0, start) << replacement << "\n";
      found = true;
    } else {
      result << current << "\n";
    }
  }
  if (!found) throw std::runtime_error(file + " has no line '" + line + "'");
  return result.str();
}

// The server block's root line in the sample, and the root it names.
std::string rootLineOf(const std::string& text, const std::string& file) {
  std::istringstream lines(text);
  for (std::string current; std::getline(lines, current);) {
    const auto start = current.find_first_not_of(" \t");
    // The first root line wins, so the server's own must come before that of any location. It is
    // returned without its indentation but with its whole tail, the form replaceLine() compares.
    if (start != std::string::npos && current.compare(start, 5, "root ") == 0) return current.substr(start);
  }
  throw std::runtime_error(file + " has no root line");
}

// A CA made for this fixture alone and the server's certificate for
// 127.0.0.1 it issued, in `folder`: ca.pem, server.pem, server.key (the
// CA's key beside them). Elliptic-curve keys: quick to make. Throws
// std::runtime_error with openssl's complaint when a step fails.
void makeThrowAwayCertificates(const std::string& folder) {
  const auto in = [&](const char* name) { return folder + "/" + name; };
  // Signing a request does not carry extensions over by default, so they come from this file.
  // Clients check the address against subjectAltName.
  writeFile(in("server.ext"),
            "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
            "basicConstraints=critical,CA:FALSE\n"
            "keyUsage=critical,digitalSignature\n"
            "extendedKeyUsage=serverAuth\n");
  // The order matters: the third step signs the second's request with the first's key and
  // certificate. With -nodes the keys have no passphrase, so neither openssl nor nginx stops to
  // ask for one.
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       in("ca.key"), "-out", in("ca.pem"), "-days", "30", "-subj", "/CN=Morv Radiza throw-away test CA",
       "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
      {"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       in("server.key"), "-out", in("server.csr"), "-subj", "/CN=127.0.0.1"},
      {"openssl", "x509", "-req", "-in", in("server.csr"), "-CA", in("ca.pem"), "-CAkey", in("ca.key"),
       "-CAcreateserial", "-days", "30", "-extfile", in("server.ext"), "-out", in("server.pem")},
  };
  for (const std::vector<std::string>& step : steps) {
    Process openssl(step);
    if (openssl.wait(std::chrono::seconds(30)) != 0) {
      throw std::runtime_error("openssl " + step[1] + " failed: " + openssl.err());
    }
  }
}

}  // namespace

bool Nginx::available() { return ::access(kNginx, X_OK) == 0; }

void Nginx::start(const std::function<std::string(std::uint16_t port)>& servers, const std::string& httpLines) {
  makeFolders(folder_ / "temp");
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = freePort();
    // Written anew on each attempt, as the port is part of the text.
    writeFile(folder_ / "nginx.conf", configuration(folder_.path(), httpLines, servers(port_)));
    process_ = std::make_unique<Process>(
        std::vector<std::string>{kNginx, "-p", folder_.path(), "-c", folder_ / "nginx.conf"});
    for (int wait = 0; wait < 250 && process_->running(); ++wait) {  // up to 5 s
      if (accepts(port_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Leaves process_ empty before the next attempt or the throw. When a constructor throws,
    // ~Nginx() does not run, so it cannot end a process left here.
    process_.reset();  // it exited (the port was taken) or never answered
  }
  // nginx appends to its error log, so the message may hold the complaints of several attempts.
  throw std::runtime_error("nginx did not start: " + readFile(folder_ / "error.log"));
}

std::string Nginx::listen(std::uint16_t port) {
  const std::string plain = "listen 127.0.0.1:" + std::to_string(port);
  if (protocol_ == Protocol::Http) return plain + ";";
  // start() may call this once per attempt. The path is set only after the certificates were made,
  // and they name the address and not the port, so later attempts reuse them.
  if (caFile_.empty()) {
    makeFolders(folder_ / "tls");
    makeThrowAwayCertificates(folder_ / "tls");
    caFile_ = folder_ / "tls/ca.pem";
  }
  return plain + " ssl http2; ssl_certificate " + folder_ / "tls/server.pem" + "; ssl_certificate_key " +
         folder_ / "tls/server.key" + "; ssl_protocols TLSv1.3;";
}

Nginx::Nginx(const std::string& rootFolder, std::uint64_t bytesPerSecond, Protocol protocol) : protocol_(protocol) {
  // nginx reads a relative root against its prefix, not our working folder.
  const std::string root = std::filesystem::absolute(rootFolder).string();
  const std::string log = folder_ / "access.log";
  // limit_rate counts per request: at 1000000, two downloads at once may together get 2000000
  // bytes per second. Zero means no limit.
  start([&](std::uint16_t port) {
    std::ostringstream server;
    server << "  access_log " << log << " morv;\n"
           << "  server {\n"
           << "    " << listen(port) << "\n"
           << "    root \"" << root << "\";\n"
           << "    limit_rate " << bytesPerSecond << ";\n"
           << "  }\n";
    return server.str();
  });
}

Nginx::Nginx(const SiteOrigin& origin) : protocol_(origin.protocol) {
  // The sample lands inside the http block, so it must hold server blocks and no http block of its
  // own. An empty file is treated like an unreadable one.
  const std::string sample = readFile(origin.configFile);
  if (sample.empty()) throw std::runtime_error("cannot read " + origin.configFile);
  const std::string root = std::filesystem::absolute(origin.siteFolder).string();
  const std::string withRoot = replaceLine(sample, rootLineOf(sample, origin.configFile), "root \"" + root + "\";",
                                           origin.configFile);
  const std::string log = folder_ / "access.log";
  // The root was replaced once above; only the listen line depends on the attempt. The origin's
  // directives follow it on the same line and so belong to that server block.
  start([&](std::uint16_t port) {
    return "  access_log " + log + " morv;\n" +
           replaceLine(withRoot, "listen 80;", listen(port) + " " + origin.directives, origin.configFile);
  });
}

Nginx::Nginx(const CachingProxy& proxy) {
  makeFolders(folder_ / "cache");
  const std::string upstream = "http://127.0.0.1:" + std::to_string(proxy.upstreamPort);
  // nginx tries pattern locations in the order written and takes the first that matches, so an
  // earlier rule beats a later one; "/" serves what no rule matches. Only 200 answers are given a
  // validity.
  const auto location = [&](const std::string& match, const std::string& validity) {
    return "    location " + match + " {\n      proxy_pass " + upstream + ";\n      proxy_cache_valid 200 " + validity +
           ";\n    }\n";
  };
  const std::string log = folder_ / "access.log";
  const std::string cache = folder_ / "cache";
  start(
      [&](std::uint16_t port) {
        // The key leaves out the query, so /a?x=1 and /a?x=2 share one entry. The upstream's
        // Cache-Control and Expires are ignored in favour of the rules' validity. A request with
        // X-Refetch skips the lookup, yet its answer is stored and replaces the old entry;
        // refetch() relies on this.
        std::ostringstream server;
        server << "  access_log " << log << " morv_cache;\n"
               << "  server {\n"
               << "    listen 127.0.0.1:" << port << ";\n"
               << "    proxy_cache cdn;\n"
               << "    proxy_cache_key $uri;\n"
               << "    proxy_ignore_headers Cache-Control Expires;\n"
               << "    proxy_cache_bypass $http_x_refetch;\n";
        for (const CacheRule& rule : proxy.rules) server << location("~ \"" + rule.pathPattern + "\"", rule.validity);
        server << location("/", proxy.otherPaths) << "  }\n";
        return server.str();
      },
      "  proxy_cache_path " + cache + " levels=1:2 keys_zone=cdn:4m max_size=4g inactive=30d use_temp_path=off;\n");
}

// Members are destroyed after this body, so nginx is killed and waited for while folder_ still
// exists.
Nginx::~Nginx() {
  if (process_) {
    process_->kill();
    process_->wait(std::chrono::seconds(5));
  }
}

// Nothing is put between port and path, so the path must begin with a slash.
std::string Nginx::url(const std::string& path) const {
  return (protocol_ == Protocol::Https ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_) + path;
}

int Nginx::refetch(const std::string& path) const {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port_);
  std::string answer;
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // HTTP/1.0 without keep-alive makes nginx close after the answer, which is what ends the
    // receive loop. The request goes out in plain text, without TLS.
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nX-Refetch: 1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[65536];
      for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
    }
  }
  if (fd >= 0) ::close(fd);
  // "HTTP/1.1 200 OK"
  if (answer.size() < 12 || answer.compare(0, 5, "HTTP/") != 0) throw std::runtime_error("no answer to " + url(path));
  // "HTTP/1.1" fills positions 0 to 7 and a blank 8, so the status is at 9 to 11, hence the
  // minimum of 12 characters above.
  return std::stoi(answer.substr(9, 3));
}

// nginx logs a request when it has finished with it, so a client can hold the full answer shortly
// before its line appears here.
std::vector<std::string> Nginx::accessLog() const {
  std::vector<std::string> lines;
  std::ifstream log(folder_ / "access.log");
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  return lines;
}

std::vector<Nginx::Request> Nginx::requests() const {
  std::vector<Request> requests;
  std::ifstream log(requestLogFile());
  for (std::string line; std::getline(log, line);) {
    std::istringstream fields(line);
    Request request;
    if (fields >> request.loggedAt >> request.seconds >> request.connection >> request.onConnection >>
        request.protocol >> request.method >> request.uri >> request.status >> request.bodyBytes) {
      // A line with a missing or unreadable field leaves the stream failed and is dropped whole.
      requests.push_back(request);
    }
  }
  return requests;
}

}  // namespace fixture
