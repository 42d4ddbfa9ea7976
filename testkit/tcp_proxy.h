// A TCP forwarder on 127.0.0.1 in front of a server of the tests' own: a
// link that can go silent (it stops forwarding either way and closes
// nothing, as a partition that drops packets) and come back.
#pragma once

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

namespace pbxhost::testing {

class TcpProxy {
 public:
  // Forwards what reaches port() to 127.0.0.1:target_port. Throws
  // std::runtime_error.
  explicit TcpProxy(int target_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }
  // Stops forwarding (and taking new connections) until Release.
  void Hold();
  void Release();

 private:
  void Loop();
  void Wake();
  // Moves what `from` has to `to`; false when either end is gone.
  static bool Forward(int from, int to);

  int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> held_{false};
  std::atomic<bool> stop_{false};
  std::vector<std::pair<int, int>> pairs_;  // client, server
  std::thread thread_;
};

}  // namespace pbxhost::testing
