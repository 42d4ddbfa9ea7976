/*
 * Blocking TCP and hand-written HTTP over plain sockets, for tests that need control of the bytes
 * and of the client address. Ask chains the pieces: ConnectFrom opens the socket, SendAll writes
 * the request, ReadUntilClosed collects the answer, then the socket is closed. ReadUntilClosed and
 * ReadAnswer share one poll loop, ReadWhile, and differ in the test that says when the text is
 * whole. A descriptor from ConnectFrom belongs to the caller, who has to close it.
 */
#include "host/web/tests/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace pbxhost::web::raw {
namespace {

using Steady = std::chrono::steady_clock;

sockaddr_in Address(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// Bytes until `done` says the text is whole, the peer closes, or the time
// is up.
template <typename Done>
std::string ReadWhile(int fd, std::chrono::milliseconds timeout, Done done, std::string text = "") {
  // The end is fixed once, so a peer that trickles bytes cannot stretch the wait.
  const Steady::time_point end = Steady::now() + timeout;
  while (!done(text)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Steady::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the time left decides whether
    // to stop.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char bytes[4096];
    const ssize_t n = recv(fd, bytes, sizeof bytes, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(bytes, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

int ConnectFrom(const std::string& from, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in local = Address(from, 0);
  const sockaddr_in remote = Address("127.0.0.1", port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would end
    // the test process.
    const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string ReadUntilClosed(int fd, std::chrono::milliseconds timeout) {
  return ReadWhile(fd, timeout, [](const std::string&) { return false; });
}

std::string ReadAnswer(int fd, std::chrono::milliseconds timeout, std::string* rest) {
  size_t end = std::string::npos;
  // Reading starts from what `rest` already holds, so an answer that came along with the last one
  // needs no new bytes. With the blank line at 40 and a length of 5, `end` is 49.
  std::string text = ReadWhile(
      fd, timeout,
      [&](const std::string& text) {
        const size_t head = text.find("\r\n\r\n");
        if (head == std::string::npos) return false;
        size_t length = 0;
        const size_t field = text.find("Content-Length: ");
        if (field != std::string::npos && field < head) {
          length = std::strtoul(text.c_str() + field + 16, nullptr, 10);
        }
        end = head + 4 + length;
        return text.size() >= end;
      },
      std::move(*rest));
  rest->clear();
  if (end != std::string::npos && text.size() > end) {
    *rest = text.substr(end);
    text.resize(end);
  }
  return text;
}

int StatusOf(const std::string& answer) {
  // In "HTTP/1.1 200" the status starts at index 9 and ends at the twelfth character.
  if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return 0;
  return std::atoi(answer.c_str() + 9);
}

Exchange Ask(const std::string& from, int port, const std::string& request,
             std::chrono::milliseconds timeout) {
  Exchange e;
  const Steady::time_point start = Steady::now();
  const int fd = ConnectFrom(from, port);
  if (fd < 0) return e;
  if (SendAll(fd, request)) e.answer = ReadUntilClosed(fd, timeout);
  close(fd);
  e.took = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start);
  return e;
}

}  // namespace pbxhost::web::raw
