/*
 * Relays bytes between clients on a loopback port and a target server from one background thread.
 * That thread owns the connection pairs until the destructor has joined it. Hold, Release and the
 * destructor set an atomic flag and then write to a pipe, so the poll, which has no time-out,
 * returns and the loop reads the flags again. While held, the sockets stay open but are not
 * polled.
 */
#include "testkit/tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace pbxhost::testing {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

}  // namespace

TcpProxy::TcpProxy(int target_port) : target_port_(target_port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel pick a free port; getsockname then writes the choice back into `a`.
  sockaddr_in a = Loopback(0);
  socklen_t length = sizeof a;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0 ||
      pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error("cannot set up the TCP proxy");
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Loop(); });
}

TcpProxy::~TcpProxy() {
  // The flag has to be set before the wake: in the other order the thread could drain the byte,
  // still see false and poll forever.
  stop_ = true;
  Wake();
  thread_.join();
  for (const auto& [client, server] : pairs_) {
    close(client);
    close(server);
  }
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
}

void TcpProxy::Hold() {
  held_ = true;
  Wake();
}

void TcpProxy::Release() {
  held_ = false;
  Wake();
}

void TcpProxy::Wake() {
  const char byte = 0;
  // The result may be dropped: if the pipe is full, the bytes already in it wake the poll.
  const ssize_t n = write(wake_[1], &byte, 1);
  static_cast<void>(n);
}

bool TcpProxy::Forward(int from, int to) {
  char buffer[65536];
  const ssize_t n = read(from, buffer, sizeof buffer);
  if (n <= 0) return false;
  for (ssize_t sent = 0; sent < n;) {
    const ssize_t w = write(to, buffer + sent, static_cast<size_t>(n - sent));
    if (w <= 0) return false;
    sent += w;
  }
  return true;
}

void TcpProxy::Loop() {
  while (!stop_) {
    // Entry 0 is the pipe, 1 the listener, and pair i has 2 + 2i (client) and 3 + 2i (server).
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
    if (!held_) {
      fds.push_back({listen_fd_, POLLIN, 0});
      for (const auto& [client, server] : pairs_) {
        fds.push_back({client, POLLIN, 0});
        fds.push_back({server, POLLIN, 0});
      }
    }
    if (poll(fds.data(), fds.size(), -1) <= 0) continue;
    if (fds[0].revents != 0) {
      char buffer[64];
      // Ends because the pipe is non-blocking: once empty, read gives -1.
      while (read(wake_[0], buffer, sizeof buffer) > 0) {
      }
      continue;  // held or released meanwhile: look again
    }
    if (fds[1].revents != 0) {
      const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in a = Loopback(target_port_);
      if (client >= 0 && server >= 0 &&
          connect(server, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
        pairs_.emplace_back(client, server);
      } else {
        if (client >= 0) close(client);
        if (server >= 0) close(server);
      }
      // The new pair has no entries in fds, so the indexes below would run past its end.
      continue;
    }
    std::vector<std::pair<int, int>> open;
    for (size_t i = 0; i < pairs_.size(); ++i) {
      const auto [client, server] = pairs_[i];
      bool alive = true;
      if (fds[2 + 2 * i].revents != 0) alive = Forward(client, server);
      if (alive && fds[3 + 2 * i].revents != 0) alive = Forward(server, client);
      if (alive) {
        open.emplace_back(client, server);
      } else {
        close(client);
        close(server);
      }
    }
    pairs_ = std::move(open);
  }
}

}  // namespace pbxhost::testing
