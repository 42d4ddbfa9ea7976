/*
 * Dials a terminal server. Connect resolves the host and tries its addresses in turn through
 * ConnectOne, which starts a non-blocking connect and waits in WaitFor, so a raised stop ends the
 * attempt early. The first socket to connect is tuned and returned.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/channels/channel_kinds.h"

namespace pbxhost {
namespace {

constexpr std::chrono::milliseconds kConnectTimeout{5000};

}  // namespace

void TuneTcp(int fd) {
  const int on = 1;
  // A silent peer is probed after 30 s, then every 10 s; three unanswered probes end the
  // connection, about 30 + 3 * 10 = 60 s after the last traffic.
  const int idle = 30, interval = 10, count = 3;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

int TcpChannel::Connect(std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(s_.port);
  const int rc = getaddrinfo(s_.host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    *error = s_.host + ": " + gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  *error = s_.host + ":" + port + ": no address";
  // If every address fails, error keeps the reason of the last one tried.
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ConnectOne(a, error);
  }
  freeaddrinfo(found);
  return fd;
}

int TcpChannel::ConnectOne(const addrinfo* a, std::string* error) {
  const std::string where = s_.host + ":" + std::to_string(s_.port);
  const int fd =
      socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
  if (fd < 0) {
    *error = ErrnoText(where);
    return -1;
  }
  if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect still under way; other errors are
    // final.
    if (errno != EINPROGRESS) {
      *error = ErrnoText(where);
      close(fd);
      return -1;
    }
    const int ready = WaitFor(fd, POLLOUT, clock().Steady() + kConnectTimeout);
    int so_error = 0;
    socklen_t len = sizeof so_error;
    // Writable only means the attempt has finished, and a refused connection is reported that way
    // too; SO_ERROR tells whether it succeeded.
    if (ready <= 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 ||
        so_error != 0) {
      *error = where + ": " + (ready == 0 ? "connection timed out"
                               : ready < 0 ? "stopped"
                                           : std::strerror(so_error));
      close(fd);
      return -1;
    }
  }
  TuneTcp(fd);
  return fd;
}

}  // namespace pbxhost
