/*
 * Opens the byte channels as plain descriptors and replaces files as a whole. Each opener builds
 * its descriptor step by step, and when a step it checks fails, it closes what it had opened and
 * leaves a text in error. After such a failure the caller has nothing to close, even where a
 * reference parameter still holds the old number. PtyClientPresent works on the master from
 * OpenPty and AcceptClient on the listener from OpenListener.
 */
#include "sim/channel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pbxsim {

std::string ErrnoText(const char* what) {
  // Reads errno as it stands now, so callers build the text before close or remove, which could
  // change it.
  return std::string(what) + ": " + std::strerror(errno);
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

bool OpenPty(int& master, std::string& slave_path, std::string& error) {
  master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) return error = ErrnoText("posix_openpt"), false;
  if (grantpt(master) != 0 || unlockpt(master) != 0) {
    error = ErrnoText("grantpt/unlockpt");
    close(master);
    return false;
  }
  char name[128];
  if (ptsname_r(master, name, sizeof name) != 0) {
    error = ErrnoText("ptsname_r");
    close(master);
    return false;
  }
  slave_path = name;
  // The terminal settings live with the pair, so raw mode set now holds for
  // every later open of the slave.
  const int slave = open(name, O_RDWR | O_NOCTTY);
  if (slave < 0) {
    error = ErrnoText("open pty slave");
    close(master);
    return false;
  }
  termios raw{};
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  // CLOCAL ignores modem control lines and CREAD enables the receiver.
  raw.c_cflag |= CLOCAL | CREAD;
  cfsetispeed(&raw, B9600);
  cfsetospeed(&raw, B9600);
  tcsetattr(slave, TCSANOW, &raw);
  close(slave);
  SetNonBlocking(master);
  return true;
}

bool PtyClientPresent(int master) {
  pollfd p{master, POLLIN, 0};
  // The zero timeout makes this a look without waiting. POLLHUP is reported without being asked
  // for, and a failed poll counts as no client.
  return poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP);
}

bool OpenListener(int port, int& listener, int& bound_port, std::string& error) {
  listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return error = ErrnoText("socket"), false;
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 4) != 0) {
    error = ErrnoText("bind/listen on 127.0.0.1");
    close(listener);
    return false;
  }
  socklen_t length = sizeof address;
  // With port 0 the kernel picks the port during bind, so the number has to be read back from the
  // socket.
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  bound_port = ntohs(address.sin_port);
  SetNonBlocking(listener);
  return true;
}

int AcceptClient(int listener) {
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) {
    const int one = 1;  // each echo and answer goes out at once
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

int ConnectTo(const std::string& host, int port, int timeout_ms, std::string& error) {
  const std::string where = host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found)) {
    error = where + ": " + gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  // Stands if no socket can be created for any address. The text also remains after a success, so
  // only the returned descriptor tells the outcome.
  error = where + ": no address";
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int so_error = 0;
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      so_error = errno;
      pollfd p{fd, POLLOUT, 0};
      socklen_t length = sizeof so_error;
      if (so_error == EINPROGRESS) {
        // A writable socket only means that the attempt ended; SO_ERROR then holds 0 or the reason
        // it failed. No answer in time, or a failed poll, becomes ETIMEDOUT. The wait starts anew
        // for each address.
        so_error = poll(&p, 1, timeout_ms) == 1 &&
                           getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length) == 0
                       ? so_error
                       : ETIMEDOUT;
      }
    }
    if (so_error != 0) {
      error = where + ": " + std::strerror(so_error);
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd >= 0) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

bool WriteFileAtomically(const std::string& path, const std::string& text,
                         std::string& error) {
  // The temporary file is in the same directory, so the rename stays within one file system and
  // readers see the old or the new content, not a part.
  const std::string temporary = path + ".tmp";
  FILE* file = std::fopen(temporary.c_str(), "w");
  if (file == nullptr) return error = ErrnoText(temporary.c_str()), false;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // fclose comes first so that the file is closed even after a short write; it also flushes the
  // buffer, so its failure means lost bytes. The rename is reached only when everything was
  // written.
  if (std::fclose(file) != 0 || !written ||
      std::rename(temporary.c_str(), path.c_str()) != 0) {
    error = ErrnoText(path.c_str());
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace pbxsim
