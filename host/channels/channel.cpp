#include "host/channels/channel.h"

#include <fcntl.h>
#include <libserialport.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pbxhost {
namespace {

constexpr std::chrono::milliseconds kFirstBackoff{500};
constexpr std::chrono::milliseconds kLastBackoff{30000};
constexpr std::chrono::milliseconds kConnectTimeout{5000};
constexpr std::chrono::milliseconds kWriteTimeout{5000};

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// libserialport's own reason for a device it cannot use is often a stale
// errno ("No such file or directory" for /dev/null, "Success" for a pty):
// the device itself is asked what it is.
std::string WhyNotASerialPort(const std::string& device, const std::string& library_reason) {
  const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Errno(device);
  std::string why;
  struct termios t {};
  struct stat st {};
  // Pseudo-terminal slaves have majors 136 to 143; the multiplexer is 5:2.
  const bool pty = fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) &&
                   ((major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143) ||
                    (major(st.st_rdev) == 5 && minor(st.st_rdev) == 2));
  if (isatty(fd) == 0 || tcgetattr(fd, &t) != 0) {
    why = device + ": not a serial device";
  } else if (pty) {
    why = device + ": a pseudo-terminal, not a serial port (use pty:" + device + ")";
  } else {
    why = device + ": " + library_reason;
  }
  close(fd);
  return why;
}

bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// No delay for small writes, and keep-alive probes that find a peer that
// vanished without closing (a powered-off terminal server or exchange).
void TuneTcp(int fd) {
  const int on = 1;
  const int idle = 30, interval = 10, count = 3;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

std::string PeerName(const sockaddr_storage& peer) {
  char host[NI_MAXHOST] = "?", port[NI_MAXSERV] = "?";
  getnameinfo(reinterpret_cast<const sockaddr*>(&peer), sizeof peer, host, sizeof host, port,
              sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
  return std::string(host) + ":" + port;
}

// A serial line through libserialport, which knows each platform's way of
// setting speed, framing and flow control. Reading and writing go through its
// descriptor so that a stop can wake a waiting read.
class SerialChannel final : public Channel {
 public:
  SerialChannel(const ChannelSettings& s, int timeout, std::vector<const StopFlag*> stops,
                Note note)
      : Channel(timeout, std::move(stops), std::move(note)), s_(s) {}
  ~SerialChannel() override {
    Close();
    Release();
  }

  std::string Describe() const override { return DescribeChannel(s_); }

 protected:
  int Connect(std::string* error) override {
    Release();
    if (sp_get_port_by_name(s_.device.c_str(), &port_) != SP_OK) {
      *error = WhyNotASerialPort(s_.device, SpError());
      return -1;
    }
    if (sp_open(port_, SP_MODE_READ_WRITE) != SP_OK) {
      *error = WhyNotASerialPort(s_.device, SpError());
      Release();
      return -1;
    }
    const sp_parity parity = s_.parity == "odd"    ? SP_PARITY_ODD
                             : s_.parity == "even" ? SP_PARITY_EVEN
                             : s_.parity == "mark" ? SP_PARITY_MARK
                             : s_.parity == "space" ? SP_PARITY_SPACE
                                                   : SP_PARITY_NONE;
    const sp_flowcontrol flow = s_.flow_control == "xonxoff"  ? SP_FLOWCONTROL_XONXOFF
                                : s_.flow_control == "rtscts" ? SP_FLOWCONTROL_RTSCTS
                                : s_.flow_control == "dtrdsr" ? SP_FLOWCONTROL_DTRDSR
                                                              : SP_FLOWCONTROL_NONE;
    int fd = -1;
    if (sp_set_baudrate(port_, s_.baud) != SP_OK || sp_set_bits(port_, s_.data_bits) != SP_OK ||
        sp_set_parity(port_, parity) != SP_OK || sp_set_stopbits(port_, s_.stop_bits) != SP_OK ||
        sp_set_flowcontrol(port_, flow) != SP_OK || sp_get_port_handle(port_, &fd) != SP_OK ||
        !SetNonBlocking(fd)) {
      *error = s_.device + ": cannot set the line up: " + SpError();
      Release();
      return -1;
    }
    return fd;
  }

  void Disconnect(int) override { Release(); }

 private:
  static std::string SpError() {
    char* message = sp_last_error_message();
    std::string text = message != nullptr ? message : "unknown error";
    sp_free_error_message(message);
    return text;
  }

  void Release() {
    if (port_ == nullptr) return;
    sp_close(port_);
    sp_free_port(port_);
    port_ = nullptr;
  }

  ChannelSettings s_;
  sp_port* port_ = nullptr;
};

// A terminal device that is not a serial port (libserialport only knows
// those): the slave side of a pseudo-terminal, set raw so that the line
// discipline neither echoes nor edits.
class PtyChannel final : public Channel {
 public:
  PtyChannel(const ChannelSettings& s, int timeout, std::vector<const StopFlag*> stops,
             Note note)
      : Channel(timeout, std::move(stops), std::move(note)), s_(s) {}
  ~PtyChannel() override { Close(); }

  std::string Describe() const override { return DescribeChannel(s_); }

 protected:
  int Connect(std::string* error) override {
    const int fd = open(s_.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      *error = Errno(s_.device);
      return -1;
    }
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
      *error = Errno(s_.device + " is not a terminal");
      close(fd);
      return -1;
    }
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
    return fd;
  }

 private:
  ChannelSettings s_;
};

// A raw TCP connection to a terminal server's port. Keep-alive probes find a
// peer that vanished without closing.
class TcpChannel final : public Channel {
 public:
  TcpChannel(const ChannelSettings& s, int timeout, std::vector<const StopFlag*> stops,
             Note note)
      : Channel(timeout, std::move(stops), std::move(note)), s_(s) {}
  ~TcpChannel() override { Close(); }

  std::string Describe() const override { return DescribeChannel(s_); }

 protected:
  int Connect(std::string* error) override {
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
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
      fd = ConnectOne(a, error);
    }
    freeaddrinfo(found);
    return fd;
  }

 private:
  int ConnectOne(const addrinfo* a, std::string* error) {
    const std::string where = s_.host + ":" + std::to_string(s_.port);
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          a->ai_protocol);
    if (fd < 0) {
      *error = Errno(where);
      return -1;
    }
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        *error = Errno(where);
        close(fd);
        return -1;
      }
      const int ready = WaitFor(fd, POLLOUT, Clock::now() + kConnectTimeout);
      int so_error = 0;
      socklen_t len = sizeof so_error;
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

  ChannelSettings s_;
};

// A TCP port that the exchange connects to, to push its records. The
// listener lives as long as the channel; each connection is one "open".
class ListenChannel final : public Channel {
 public:
  ListenChannel(const ChannelSettings& s, int timeout, std::vector<const StopFlag*> stops,
                Note note)
      : Channel(timeout, std::move(stops), std::move(note)), s_(s) {}
  ~ListenChannel() override {
    Close();
    if (listener_ >= 0) close(listener_);
  }

  std::string Describe() const override { return DescribeChannel(s_); }

 protected:
  bool Prepare(std::string* error) override {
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
      const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                            a->ai_protocol);
      const int on = 1;
      if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (fd < 0 || bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 4) != 0) {
        *error = Errno(where);
        if (fd >= 0) close(fd);
        continue;
      }
      listener_ = fd;
    }
    freeaddrinfo(found);
    return listener_ >= 0;
  }

  int Connect(std::string* error) override {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      *error = Errno(Describe() + ": accept");
      return -1;
    }
    TuneTcp(fd);
    peer_ = PeerName(peer);
    NoteEvent("channel " + Describe() + ": connection from " + peer_ + " accepted");
    return fd;
  }

  int ArrivalFd() const override { return listener_; }

 private:
  ChannelSettings s_;
  int listener_ = -1;
  std::string peer_;
};

}  // namespace

Channel::Channel(int read_timeout_ms, std::vector<const StopFlag*> stops, Note note)
    : read_timeout_ms_(read_timeout_ms), stops_(std::move(stops)), note_(std::move(note)) {}

Channel::~Channel() = default;

void Channel::Close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  fd_ = -1;
  Disconnect(fd);
}

void Channel::Disconnect(int fd) { close(fd); }

bool Channel::Prepare(std::string*) { return true; }

int Channel::ArrivalFd() const { return -1; }

bool Channel::stop_raised() const {
  return std::any_of(stops_.begin(), stops_.end(), [](const StopFlag* s) { return s->raised(); });
}

bool Channel::Open(std::string* error) {
  if (!Prepare(error)) return false;
  // A listener with no peer yet is open: the peer comes when it comes.
  if (ArrivalFd() >= 0) return true;
  fd_ = Connect(error);
  if (fd_ >= 0) return true;
  next_attempt_ = Clock::now() + backoff_;
  return false;
}

int Channel::WaitFor(int fd, short events, Clock::time_point deadline) const {
  const Ready r = Wait(fd, events, -1, deadline);
  return r.stop ? -1 : r.fd;
}

Channel::Ready Channel::Wait(int fd, short events, int arrival,
                             Clock::time_point deadline) const {
  std::vector<pollfd> fds;
  fds.push_back({fd, events, 0});  // poll skips a negative descriptor
  fds.push_back({arrival, POLLIN, 0});
  for (const StopFlag* s : stops_) fds.push_back({s->wake_fd(), POLLIN, 0});
  Ready r;
  for (;;) {
    if ((r.stop = stop_raised())) return r;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return r;
    const int n = poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 60000)));
    if (n < 0 && errno != EINTR) return r;
    if ((r.stop = stop_raised())) return r;
    r.fd = fds[0].revents;
    r.arrival = fds[1].revents;
    if (r.fd != 0 || r.arrival != 0) return r;
  }
}

void Channel::Break(const std::string& why) {
  note_("channel " + Describe() + " broke (" + why + "); " +
        (ArrivalFd() >= 0 ? "waiting for the next connection" : "reopening"));
  Close();
  buffered_ = next_ = 0;
  awaiting_ = false;
  // Only a connection that carried data resets the back-off: a peer that
  // accepts and closes at once must not be redialled every 0.5 s.
  backoff_ = carried_data_ ? kFirstBackoff : std::min(backoff_ * 2, kLastBackoff);
  next_attempt_ = Clock::now() + backoff_;
}

bool Channel::TryReopen() {
  std::string error;
  fd_ = Connect(&error);
  if (fd_ >= 0) {
    if (ArrivalFd() < 0) note_("channel " + Describe() + " reopened");
    carried_data_ = false;
    noted_dropped_write_ = false;
    return true;
  }
  backoff_ = std::min(backoff_ * 2, kLastBackoff);
  next_attempt_ = Clock::now() + backoff_;
  return false;
}

void Channel::SetDialogueTiming(const DialogueTiming& timing) {
  dialogue_ = true;
  timing_ = timing;
}

void Channel::EndAnswer() { awaiting_ = false; }

Channel::Clock::time_point Channel::ReadDeadline(Clock::time_point now) {
  if (!dialogue_) return now + std::chrono::milliseconds(read_timeout_ms_);
  Clock::time_point deadline = now + std::chrono::milliseconds(timing_.quiet_ms);
  const Clock::time_point window_end = last_write_ + std::chrono::milliseconds(timing_.answer_ms);
  if (awaiting_ && window_end <= now) awaiting_ = false;
  // A line that let a whole answer window pass in silence is not waited
  // for again until it has said something: a dead line costs the driver's
  // ten probes one window, not ten.
  if (awaiting_ && !silent_) deadline = window_end;
  if (!run_open_) return deadline;
  return std::min(deadline, run_start_ + std::chrono::milliseconds(timing_.talk_limit_ms));
}

int Channel::ReadByte(unsigned char* byte) {
  if (stop_raised()) return PBX_READ_STOP;
  const auto run_over = [this] {
    return dialogue_ && run_open_ &&
           Clock::now() >= run_start_ + std::chrono::milliseconds(timing_.talk_limit_ms);
  };
  // Bytes may be waiting: the answer ends here all the same.
  const int result = run_over() ? PBX_READ_TIMEOUT : Read(byte, ReadDeadline(Clock::now()));
  if (result == PBX_READ_TIMEOUT && run_over()) {
    note_("channel " + Describe() + ": the exchange has sent for " +
          std::to_string(timing_.talk_limit_ms) + " ms without a pause; its answer ends here");
  }
  if (result == PBX_READ_BYTE) {
    heard_since_write_ = true;
    silent_ = false;
    if (!run_open_) run_start_ = Clock::now();
    run_open_ = true;
  } else {
    if (result == PBX_READ_TIMEOUT && awaiting_ && !heard_since_write_) silent_ = true;
    awaiting_ = false;
    run_open_ = false;
  }
  return result;
}

int Channel::Read(unsigned char* byte, Clock::time_point deadline) {
  if (next_ < buffered_) {
    *byte = buffer_[next_++];
    return PBX_READ_BYTE;
  }
  for (;;) {
    const int arrival = ArrivalFd();
    if (fd_ < 0) {
      if (arrival >= 0) {
        // Listening: the next peer is taken as soon as it connects.
        const Ready r = Wait(-1, 0, arrival, deadline);
        if (r.stop) return PBX_READ_STOP;
        if (r.arrival != 0) {
          std::string error;
          fd_ = Connect(&error);
          if (fd_ >= 0) noted_dropped_write_ = false;
          if (fd_ < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED &&
              errno != EINTR) {
            note_(error);
            return PBX_READ_TIMEOUT;  // a listener in trouble must not spin
          }
          continue;
        }
        return PBX_READ_TIMEOUT;
      }
      if (Clock::now() >= next_attempt_ && TryReopen()) continue;
      const int r = WaitFor(-1, 0, std::min(deadline, next_attempt_));
      if (r < 0) return PBX_READ_STOP;
      if (Clock::now() >= deadline) return PBX_READ_TIMEOUT;
      continue;
    }
    const Ready r = Wait(fd_, POLLIN, arrival, deadline);
    if (r.stop) return PBX_READ_STOP;
    if (r.fd == 0 && r.arrival != 0) {
      // A new peer while this one is quiet: the exchange reconnected (a
      // restart leaves the old connection half-open), so the new one wins.
      Break("a new connection replaces it");
      return kReadFailed;
    }
    if (r.fd == 0) return PBX_READ_TIMEOUT;
    const ssize_t n = read(fd_, buffer_, sizeof buffer_);
    if (n > 0) {
      carried_data_ = true;
      buffered_ = static_cast<size_t>(n);
      next_ = 1;
      *byte = buffer_[0];
      return PBX_READ_BYTE;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    Break(n == 0 ? "closed by the other side" : std::strerror(errno));
    return kReadFailed;
  }
}

void Channel::WriteBytes(const unsigned char* bytes, int length) {
  if (fd_ < 0) {
    if (!noted_dropped_write_) note_("channel " + Describe() + " is down; bytes not sent");
    noted_dropped_write_ = true;
    return;
  }
  const Clock::time_point deadline = Clock::now() + kWriteTimeout;
  size_t sent = 0;
  while (sent < static_cast<size_t>(length)) {
    const ssize_t n = write(fd_, bytes + sent, static_cast<size_t>(length) - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      const int events = WaitFor(fd_, POLLOUT, deadline);
      if (events < 0) return;  // stopped: the driver will see it at its next read
      if (events == 0) {
        Break("write timed out");
        return;
      }
      continue;
    }
    Break(std::strerror(errno));
    return;
  }
  if (dialogue_) {
    // Whatever the exchange sends from now on is its answer to this.
    last_write_ = run_start_ = Clock::now();
    run_open_ = true;
    awaiting_ = true;
    heard_since_write_ = false;
  }
}

std::unique_ptr<Channel> MakeChannel(const ChannelSettings& s, int read_timeout_ms,
                                     std::vector<const StopFlag*> stops, Channel::Note note) {
  switch (s.kind) {
    case ChannelKind::kTcp:
      return std::make_unique<TcpChannel>(s, read_timeout_ms, std::move(stops), std::move(note));
    case ChannelKind::kPty:
      return std::make_unique<PtyChannel>(s, read_timeout_ms, std::move(stops), std::move(note));
    case ChannelKind::kTcpListen:
      return std::make_unique<ListenChannel>(s, read_timeout_ms, std::move(stops),
                                             std::move(note));
    case ChannelKind::kSerial:
      break;
  }
  return std::make_unique<SerialChannel>(s, read_timeout_ms, std::move(stops), std::move(note));
}

}  // namespace pbxhost
