// The channels room: the byte channel to the exchange, which is what the
// driver's ReadByte and WriteBytes reach. A channel is made from the settings
// by MakeChannel; the kinds are a serial line (serial_channel.cpp), a TCP
// connection to a terminal server (tcp_channel.cpp), a TCP port the exchange
// connects to (listen_channel.cpp) and a pseudo-terminal (pty_channel.cpp),
// declared in channel_kinds.h; what they share lives here, in Channel.
//
// What every channel promises:
//
// Time-outs. ReadByte waits at most the read time-out and answers, as the
// driver expects:
//   PBX_READ_BYTE     one byte delivered;
//   PBX_READ_TIMEOUT  nothing arrived in time, or the channel is down and
//                     being reopened;
//   kReadFailed       the channel broke just now (once per break);
//   PBX_READ_STOP     a stop was raised; from then on, every call.
// A write waits at most 5 s for a line that takes no more bytes (then the
// channel breaks), a connection to a terminal server at most 5 s.
//
// Break. A device that goes away, a connection closed or a hang-up is
// answered kReadFailed once and noted; bytes written while the channel is
// down are dropped (noted once).
//
// Stop. Every wait polls the stop flags' wake descriptors, so a raised stop
// ends a blocked read or write at once, not at the end of its time-out.
//
// Clock. Every time-out, window and back-off runs on the Clock the channel
// is handed (host/system/clock.h), and every wait is its Poll: on a test's
// FakeClock a 30 s back-off passes at once.
//
// Back-off. After a break the channel is reopened inside later ReadByte
// calls, with back-off from 0.5 s doubling to 30 s, so a lost
// terminal-server connection or a re-plugged adapter doesn't end the run.
// The back-off is reset only when the connection had carried data; a peer
// that accepts and closes at once doubles it every time. A reopen that
// fails is noted with its reason: the first after a break at once, later
// ones at most once a minute (with the number of attempts in between).
//
// Down since. The channel knows since when it has been down: the break, or
// the open that failed, or (listening) the start, until a connection is
// open again. A connection that breaks again without having carried a byte
// (a peer that accepts and closes at once) did not bring the line back: the
// time stays that of the first break.
//
// In command mode the read time-out follows the dialogue with the exchange
// (SetDialogueTiming); readTimeoutMs is then not used:
//   - after the host has written, a read waits for the answer until
//     answer_ms after the last write, so a slow exchange still gets its
//     verdict; the answer is over when the driver has its verdict (EndAnswer)
//     or when the window passes;
//   - otherwise a read waits quiet_ms: emptying a quiet line is quick;
//   - a line that let a whole answer window pass without a byte is waited
//     for only quiet_ms after a write until it sends something again;
//   - a run of reads that never times out (an exchange that keeps talking)
//     is cut after talk_limit_ms, counted from the write before it or else
//     from its first byte: the read answers PBX_READ_TIMEOUT though bytes
//     are waiting (noted).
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
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pbxdriver.h"
#include "host/settings/settings.h"
#include "host/system/system.h"

namespace pbxhost {

constexpr int kReadFailed = -1;

class Channel {
 public:
  using Note = std::function<void(const std::string&)>;

  // `stops` are polled by every read; `note` receives the channel's own
  // events (broken, reopened) for the log. Every time-out and back-off runs
  // on `clock`, which outlives the channel.
  Channel(int read_timeout_ms, std::vector<const StopFlag*> stops, Note note, Clock& clock);
  virtual ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // The first open. false with `error` set when it failed; ReadByte will
  // keep trying with back-off all the same. A listening channel is open once
  // it listens, with or without a peer.
  bool Open(std::string* error);

  int ReadByte(unsigned char* byte);
  // Whether ReadByte has a byte read already, so answers without waiting.
  bool has_buffered_input() const { return next_ < buffered_; }
  // All bytes in order, or none once the channel is down (noted).
  void WriteBytes(const unsigned char* bytes, int length);

  struct DialogueTiming {
    int quiet_ms = 100;
    int answer_ms = 10000;
    int talk_limit_ms = 30000;
  };
  void SetDialogueTiming(const DialogueTiming& timing);
  // The driver has read its verdict: reads wait quiet_ms again.
  void EndAnswer();

  bool stop_raised() const;
  bool is_open() const { return fd_ >= 0; }
  // The local time since when the channel has been down; none while it is
  // open. May be read from any thread (the status row's heartbeat).
  std::optional<LocalTime> down_since() const;
  virtual std::string Describe() const = 0;

 protected:
  using TimePoint = Clock::SteadyTime;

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
  int WaitFor(int fd, short events, TimePoint deadline) const;

  void NoteEvent(const std::string& text) const { note_(text); }
  Clock& clock() const { return clock_; }

 private:
  struct Ready {
    bool stop = false;
    short fd = 0;       // poll events of the descriptor waited on
    short arrival = 0;  // poll events of ArrivalFd()
  };
  Ready Wait(int fd, short events, int arrival, TimePoint deadline) const;
  int Read(unsigned char* byte, TimePoint deadline);
  TimePoint ReadDeadline(TimePoint now);
  void Break(const std::string& why);
  bool TryReopen();
  // A connection is open again (reopened, or a peer accepted).
  void NoteUp();
  void NoteDown();
  void NoteReopenFailed(const std::string& error);

  int read_timeout_ms_;
  std::vector<const StopFlag*> stops_;
  Note note_;
  Clock& clock_;
  int fd_ = -1;
  unsigned char buffer_[256];
  size_t buffered_ = 0;
  size_t next_ = 0;
  std::chrono::milliseconds backoff_{500};
  TimePoint next_attempt_{};
  bool noted_dropped_write_ = false;
  bool carried_data_ = false;  // the open connection has delivered a byte
  mutable std::mutex down_mutex_;  // guards down_since_, read by other threads
  std::optional<LocalTime> down_since_;
  std::optional<LocalTime> down_before_;  // of the down time the open connection ended
  std::optional<TimePoint> last_failure_note_;  // a failed reopen said
  int failures_unsaid_ = 0;                     // failed reopens since

  bool dialogue_ = false;
  DialogueTiming timing_;
  bool awaiting_ = false;            // a write awaits its answer
  bool heard_since_write_ = false;
  bool silent_ = false;              // a whole answer window passed without a byte
  TimePoint last_write_{};
  bool run_open_ = false;            // reads have delivered bytes since the last time-out
  TimePoint run_start_{};    // the run's first byte, or the write before it
};

// Makes the channel the settings name. Throws SettingsError for nothing:
// settings are validated before.
std::unique_ptr<Channel> MakeChannel(const ChannelSettings& settings, int read_timeout_ms,
                                     std::vector<const StopFlag*> stops, Channel::Note note,
                                     Clock& clock);

}  // namespace pbxhost
