// The byte channel to the exchange: a serial line, a TCP connection to a
// terminal server, or a pseudo-terminal. It is what the driver's ReadByte and
// WriteBytes reach.
//
// ReadByte waits at most the read time-out and answers, as the driver
// expects:
//   PBX_READ_BYTE     one byte delivered;
//   PBX_READ_TIMEOUT  nothing arrived in time, or the channel is down and
//                     being reopened;
//   kReadFailed       the channel broke just now (once per break);
//   PBX_READ_STOP     a stop was raised; from then on, every call.
// After a break the channel is reopened with back-off (0.5 s doubling to
// 30 s) inside later ReadByte calls, so a lost terminal-server connection or
// a re-plugged adapter doesn't end the run.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pbxdriver.h"
#include "host/settings.h"
#include "host/stop.h"

struct sp_port;

namespace pbxhost {

constexpr int kReadFailed = -1;

class Channel {
 public:
  using Note = std::function<void(const std::string&)>;

  // `stops` are polled by every read; `note` receives the channel's own
  // events (broken, reopened) for the log.
  Channel(int read_timeout_ms, std::vector<const StopFlag*> stops, Note note);
  virtual ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // The first open. false with `error` set when it failed; ReadByte will
  // keep trying with back-off all the same.
  bool Open(std::string* error);

  int ReadByte(unsigned char* byte);
  // All bytes in order, or none once the channel is down (noted).
  void WriteBytes(const unsigned char* bytes, int length);

  bool stop_raised() const;
  bool is_open() const { return fd_ >= 0; }
  virtual std::string Describe() const = 0;

 protected:
  using Clock = std::chrono::steady_clock;

  // Opens the device or connection: a file descriptor for poll, read and
  // write (left non-blocking), or -1 with `error`.
  virtual int Connect(std::string* error) = 0;
  // Releases what Connect made. The default closes the descriptor.
  virtual void Disconnect(int fd);
  // Disconnects an open channel. Every subclass calls it in its destructor,
  // while its own Disconnect can still run.
  void Close();

  // Waits until a descriptor in `fd` (if >= 0) or a stop is ready, or until
  // `deadline`. Returns the poll events of `fd`, 0 on time-out, -1 on stop.
  int WaitFor(int fd, short events, Clock::time_point deadline) const;

 private:
  void Break(const std::string& why);
  bool TryReopen();

  int read_timeout_ms_;
  std::vector<const StopFlag*> stops_;
  Note note_;
  int fd_ = -1;
  unsigned char buffer_[256];
  size_t buffered_ = 0;
  size_t next_ = 0;
  std::chrono::milliseconds backoff_{500};
  Clock::time_point next_attempt_{};
  bool noted_dropped_write_ = false;
};

// Makes the channel the settings name. Throws SettingsError for nothing:
// settings are validated before.
std::unique_ptr<Channel> MakeChannel(const ChannelSettings& settings, int read_timeout_ms,
                                     std::vector<const StopFlag*> stops, Channel::Note note);

}  // namespace pbxhost
