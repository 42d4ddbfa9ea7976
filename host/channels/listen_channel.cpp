/*
 * Takes connections from the exchange on a listening port. Prepare binds the listener once and
 * keeps it in listener_; each Connect then accepts one waiting peer from it and returns the
 * connected descriptor. Because the listener is also the ArrivalFd, its turning readable means
 * that Connect may succeed.
 */
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/channels/channel_kinds.h"

namespace pbxhost {
namespace {

std::string PeerName(const sockaddr_storage& peer) {
  char host[NI_MAXHOST] = "?", port[NI_MAXSERV] = "?";
  // Numeric form avoids a reverse name lookup that could stall the channel; if the call fails, the
  // "?" placeholders stand.
  getnameinfo(reinterpret_cast<const sockaddr*>(&peer), sizeof peer, host, sizeof host, port,
              sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
  return std::string(host) + ":" + port;
}

}  // namespace

ListenChannel::~ListenChannel() {
  Close();
  // Close gives up only the connection; the listener is a separate descriptor.
  if (listener_ >= 0) close(listener_);
}

bool ListenChannel::Prepare(std::string* error) {
  const std::string where = "listen:" + s_.listen_host + ":" + std::to_string(s_.listen_port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(s_.listen_port);
  const int rc = getaddrinfo(s_.listen_host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    *error = where + ": " + gai_strerror(rc);
    return false;
  }
  *error = where + ": no address";
  for (addrinfo* a = found; a != nullptr && listener_ < 0; a = a->ai_next) {
    const int fd =
        socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    const int on = 1;
    // Lets a restarted host bind while connections of the previous run linger in TIME_WAIT.
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (fd < 0 || bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 4) != 0) {
      *error = ErrnoText(where);
      if (fd >= 0) close(fd);
      continue;
    }
    listener_ = fd;
  }
  freeaddrinfo(found);
  return listener_ >= 0;
}

int ListenChannel::Connect(std::string* error) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  // On Linux an accepted socket does not inherit the listener's flags, so both are asked for
  // again.
  const int fd =
      accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    *error = ErrnoText(Describe() + ": accept");
    return -1;
  }
  TuneTcp(fd);
  peer_ = PeerName(peer);
  NoteEvent("channel " + Describe() + ": connection from " + peer_ + " accepted");
  return fd;
}

}  // namespace pbxhost
