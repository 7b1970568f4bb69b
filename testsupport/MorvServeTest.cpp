// morv-serve as the demo and the benchmarks run it: a real process serving a
// folder, met by clients that do not always read to the end.
#include "Process.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using fixture::Process;
using fixture::TempDir;

// A connected socket to 127.0.0.1:port that has sent "GET path"; -1 on failure.
int requestFrom(int port, const std::string& path) {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return -1;
  timeval timeout{10, 0};
  setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      send(socket, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    close(socket);
    return -1;
  }
  return socket;
}

// The whole answer to "GET path" (the server closes after each answer).
std::string fetch(int port, const std::string& path) {
  const int socket = requestFrom(port, path);
  std::string answer;
  char buffer[65536];
  for (ssize_t got; socket >= 0 && (got = recv(socket, buffer, sizeof buffer, 0)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(got));
  if (socket >= 0) close(socket);
  return answer;
}

int waitForPort(const std::string& portFile) {
  for (int tick = 0; tick < 1000; ++tick) {
    const std::string text = fixture::readFile(portFile);
    if (!text.empty() && text.back() == '\n') return std::atoi(text.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

TEST(MorvServe, KeepsServingAfterAClientAbortsAPacedDownload) {
  TempDir folder;
  fixture::writeFile(folder / "big.zip", std::string(8u << 20, 'z'));
  fixture::writeFile(folder / "manifest.json", "{\"clients\": []}\n");
  Process server({MORV_SERVE_BINARY, folder.path(), "--rate", "1000000", "--port-file", folder / "port"});
  const int port = waitForPort(folder / "port");
  ASSERT_GT(port, 0) << server.err();

  // Two aborted downloads: a reset once the body has begun (the server's
  // next write meets a dead connection), and a plain close.
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    const int socket = requestFrom(port, "/big.zip");
    ASSERT_GE(socket, 0);
    char buffer[4096];
    ASSERT_GT(recv(socket, buffer, sizeof buffer, 0), 0);
    if (reset) {
      const linger abortive{1, 0};
      setsockopt(socket, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
    close(socket);
    // The server writes a slice every 50 ms; give it a few into the dead socket.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_TRUE(server.running()) << "exit status " << server.wait(std::chrono::milliseconds(0)) << "\n"
                                  << server.err();
  }

  const std::string answer = fetch(port, "/manifest.json");
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;
  EXPECT_EQ(answer.substr(answer.size() - 16), "{\"clients\": []}\n") << answer;
  EXPECT_TRUE(server.running());
}

}  // namespace
