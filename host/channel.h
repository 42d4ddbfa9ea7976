// The byte channel to the exchange: a serial line, a TCP connection to a
// terminal server, a TCP port the exchange connects to, or a pseudo-terminal.
// It is what the driver's ReadByte and WriteBytes reach.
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
//
// A listening channel (tcp-listen) holds one connection at a time: while it
// has none, ReadByte waits for the next peer as it waits for bytes; when the
// connection closes it breaks as above and takes the next peer at once, no
// back-off; a peer that connects while another is connected replaces it
// (bytes the old one sent are read first), which ReadByte reports as a
// break. Both events are noted.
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
  // keep trying with back-off all the same. A listening channel is open once
  // it listens, with or without a peer.
  bool Open(std::string* error);

  int ReadByte(unsigned char* byte);
  // All bytes in order, or none once the channel is down (noted).
  void WriteBytes(const unsigned char* bytes, int length);

  bool stop_raised() const;
  bool is_open() const { return fd_ >= 0; }
  virtual std::string Describe() const = 0;

 protected:
  using Clock = std::chrono::steady_clock;

  // Made once, by Open, before the first Connect: false with `error` ends
  // the open for good (a port that cannot be listened on).
  virtual bool Prepare(std::string* error);
  // Opens the device or connection: a file descriptor for poll, read and
  // write (left non-blocking), or -1 with `error`.
  virtual int Connect(std::string* error) = 0;
  // A descriptor that turns readable when Connect may succeed (a listener),
  // or -1: then a channel that is down retries on a timer with back-off.
  virtual int ArrivalFd() const;
  // Releases what Connect made. The default closes the descriptor.
  virtual void Disconnect(int fd);
  // Disconnects an open channel. Every subclass calls it in its destructor,
  // while its own Disconnect can still run.
  void Close();

  // Waits until a descriptor in `fd` (if >= 0) or a stop is ready, or until
  // `deadline`. Returns the poll events of `fd`, 0 on time-out, -1 on stop.
  int WaitFor(int fd, short events, Clock::time_point deadline) const;

  void NoteEvent(const std::string& text) const { note_(text); }

 private:
  struct Ready {
    bool stop = false;
    short fd = 0;       // poll events of the descriptor waited on
    short arrival = 0;  // poll events of ArrivalFd()
  };
  Ready Wait(int fd, short events, int arrival, Clock::time_point deadline) const;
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
