#include "sim/channel.h"

#include <arpa/inet.h>
#include <fcntl.h>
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
  return std::string(what) + ": " + std::strerror(errno);
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

bool OpenPty(int& master, std::string& slavePath, std::string& error) {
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
  slavePath = name;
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
  return poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP);
}

bool OpenListener(int port, int& listener, int& boundPort, std::string& error) {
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
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  boundPort = ntohs(address.sin_port);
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

bool WriteFileAtomically(const std::string& path, const std::string& text,
                         std::string& error) {
  const std::string temporary = path + ".tmp";
  FILE* file = std::fopen(temporary.c_str(), "w");
  if (file == nullptr) return error = ErrnoText(temporary.c_str()), false;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  if (std::fclose(file) != 0 || !written ||
      std::rename(temporary.c_str(), path.c_str()) != 0) {
    error = ErrnoText(path.c_str());
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace pbxsim
