#include "host/channels/channel.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/channels/channel_kinds.h"

namespace pbxhost {
namespace {

constexpr std::chrono::milliseconds kFirstBackoff{500};
constexpr std::chrono::milliseconds kLastBackoff{30000};
constexpr std::chrono::milliseconds kWriteTimeout{5000};
// A line that stays away is said again at most this often.
constexpr std::chrono::seconds kFailureNoteInterval{60};

}  // namespace

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

Channel::Channel(int read_timeout_ms, std::vector<const StopFlag*> stops, Note note,
                 Clock& clock)
    : read_timeout_ms_(read_timeout_ms),
      stops_(std::move(stops)),
      note_(std::move(note)),
      clock_(clock) {}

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
  // Its line is down until then.
  if (ArrivalFd() >= 0) {
    NoteDown();
    return true;
  }
  fd_ = Connect(error);
  if (fd_ >= 0) return true;
  NoteDown();
  next_attempt_ = clock_.Steady() + backoff_;
  // The caller says why; the next failure is said a minute on.
  last_failure_note_ = clock_.Steady();
  return false;
}

std::optional<LocalTime> Channel::down_since() const {
  std::lock_guard<std::mutex> lock(down_mutex_);
  return down_since_;
}

void Channel::NoteDown() {
  std::lock_guard<std::mutex> lock(down_mutex_);
  // A connection that carried nothing did not bring the line back.
  down_since_ = !carried_data_ && down_before_ ? down_before_ : clock_.Now();
  down_before_.reset();
}

void Channel::NoteUp() {
  carried_data_ = false;
  noted_dropped_write_ = false;
  last_failure_note_.reset();
  failures_unsaid_ = 0;
  std::lock_guard<std::mutex> lock(down_mutex_);
  down_before_ = down_since_;
  down_since_.reset();
}

void Channel::NoteReopenFailed(const std::string& error) {
  const TimePoint now = clock_.Steady();
  ++failures_unsaid_;
  if (last_failure_note_ && now - *last_failure_note_ < kFailureNoteInterval) return;
  const long long next_s = (backoff_.count() + 999) / 1000;
  const std::string attempts =
      failures_unsaid_ > 1
          ? "; " + std::to_string(failures_unsaid_) + " attempts failed since the last note"
          : "";
  note_("channel " + Describe() + " is still down: cannot reopen (" + error + ")" + attempts +
        "; next attempt in " + std::to_string(next_s) + " s");
  last_failure_note_ = now;
  failures_unsaid_ = 0;
}

int Channel::WaitFor(int fd, short events, TimePoint deadline) const {
  const Ready r = Wait(fd, events, -1, deadline);
  return r.stop ? -1 : r.fd;
}

Channel::Ready Channel::Wait(int fd, short events, int arrival, TimePoint deadline) const {
  std::vector<pollfd> fds;
  fds.push_back({fd, events, 0});  // poll skips a negative descriptor
  fds.push_back({arrival, POLLIN, 0});
  for (const StopFlag* s : stops_) fds.push_back({s->wake_fd(), POLLIN, 0});
  Ready r;
  for (;;) {
    if ((r.stop = stop_raised())) return r;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_.Steady()).count();
    if (left <= 0) return r;
    const std::chrono::milliseconds timeout(std::min<long long>(left, 60000));
    const int n = clock_.Poll(fds.data(), fds.size(), timeout);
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
  NoteDown();
  buffered_ = next_ = 0;
  awaiting_ = false;
  // Only a connection that carried data resets the back-off: a peer that
  // accepts and closes at once must not be redialled every 0.5 s.
  backoff_ = carried_data_ ? kFirstBackoff : std::min(backoff_ * 2, kLastBackoff);
  next_attempt_ = clock_.Steady() + backoff_;
}

bool Channel::TryReopen() {
  std::string error;
  fd_ = Connect(&error);
  if (fd_ >= 0) {
    if (ArrivalFd() < 0) note_("channel " + Describe() + " reopened");
    NoteUp();
    return true;
  }
  backoff_ = std::min(backoff_ * 2, kLastBackoff);
  next_attempt_ = clock_.Steady() + backoff_;
  NoteReopenFailed(error);
  return false;
}

void Channel::SetDialogueTiming(const DialogueTiming& timing) {
  dialogue_ = true;
  timing_ = timing;
}

void Channel::EndAnswer() { awaiting_ = false; }

Channel::TimePoint Channel::ReadDeadline(TimePoint now) {
  if (!dialogue_) return now + std::chrono::milliseconds(read_timeout_ms_);
  TimePoint deadline = now + std::chrono::milliseconds(timing_.quiet_ms);
  const TimePoint window_end = last_write_ + std::chrono::milliseconds(timing_.answer_ms);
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
           clock_.Steady() >= run_start_ + std::chrono::milliseconds(timing_.talk_limit_ms);
  };
  // Bytes may be waiting: the answer ends here all the same.
  const int result = run_over() ? PBX_READ_TIMEOUT : Read(byte, ReadDeadline(clock_.Steady()));
  if (result == PBX_READ_TIMEOUT && run_over()) {
    note_("channel " + Describe() + ": the exchange has sent for " +
          std::to_string(timing_.talk_limit_ms) + " ms without a pause; its answer ends here");
  }
  if (result == PBX_READ_BYTE) {
    heard_since_write_ = true;
    silent_ = false;
    if (!run_open_) run_start_ = clock_.Steady();
    run_open_ = true;
  } else {
    if (result == PBX_READ_TIMEOUT && awaiting_ && !heard_since_write_) silent_ = true;
    awaiting_ = false;
    run_open_ = false;
  }
  return result;
}

int Channel::Read(unsigned char* byte, TimePoint deadline) {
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
          if (fd_ >= 0) NoteUp();
          if (fd_ < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED &&
              errno != EINTR) {
            note_(error);
            return PBX_READ_TIMEOUT;  // a listener in trouble must not spin
          }
          continue;
        }
        return PBX_READ_TIMEOUT;
      }
      if (clock_.Steady() >= next_attempt_ && TryReopen()) continue;
      const int r = WaitFor(-1, 0, std::min(deadline, next_attempt_));
      if (r < 0) return PBX_READ_STOP;
      if (clock_.Steady() >= deadline) return PBX_READ_TIMEOUT;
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
  const TimePoint deadline = clock_.Steady() + kWriteTimeout;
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
    last_write_ = run_start_ = clock_.Steady();
    run_open_ = true;
    awaiting_ = true;
    heard_since_write_ = false;
  }
}

std::unique_ptr<Channel> MakeChannel(const ChannelSettings& s, int read_timeout_ms,
                                     std::vector<const StopFlag*> stops, Channel::Note note,
                                     Clock& clock) {
  switch (s.kind) {
    case ChannelKind::kTcp:
      return std::make_unique<TcpChannel>(s, read_timeout_ms, std::move(stops), std::move(note),
                                          clock);
    case ChannelKind::kPty:
      return std::make_unique<PtyChannel>(s, read_timeout_ms, std::move(stops), std::move(note),
                                          clock);
    case ChannelKind::kTcpListen:
      return std::make_unique<ListenChannel>(s, read_timeout_ms, std::move(stops),
                                             std::move(note), clock);
    case ChannelKind::kSerial:
      break;
  }
  return std::make_unique<SerialChannel>(s, read_timeout_ms, std::move(stops), std::move(note),
                                         clock);
}

}  // namespace pbxhost
