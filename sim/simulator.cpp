/*
 * Runs the exchange as one loop over a pseudo-terminal, a listening socket or an outgoing
 * connection. Each turn looks for the client, lets the command interface see the time, queues a
 * call record if one is due and writes what the pacer allows; then poll waits for input, a signal
 * or the next deadline. Answers and records share one queue, written strictly in order, with a
 * partly written front chunk resumed on a later turn. Losing the client empties the queue and
 * resets the interface, while the record counters run on.
 */
#include "sim/simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>

#include "common/text.h"
#include "sim/channel.h"
#include "sim/pacer.h"

namespace pbxsim {
namespace {

// Monotonic, so setting the wall clock does not move any deadline.
std::int64_t SteadyNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::string LocalClockText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// Closing the master throws away what the client has not read yet, so
// wait (5 s at most) until the slave's input queue is empty. The kernel moves
// bytes from the master to the slave's queue a little later than the write
// returns, so one empty reading is not enough: the queue must stay empty for
// 50 ms.
void WaitForPtyDrained(const std::string& slave_path) {
  // O_NOCTTY keeps the terminal from becoming this process's controlling terminal.
  const int slave = open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (slave < 0) return;
  int pending = 0;
  int quiet = 0;
  // Up to 500 rounds of 10 ms make the 5 s, and five empty readings in a row make the 50 ms. A
  // failing ioctl ends the wait early.
  for (int i = 0; i < 500 && quiet < 5 && ioctl(slave, FIONREAD, &pending) == 0; ++i) {
    quiet = pending > 0 ? 0 : quiet + 1;
    usleep(10'000);
  }
  close(slave);
}

// Notes may carry paths and hosts as they were given: always one line.
void Note(const std::string& text) {
  std::fprintf(stderr, "pbxsim: %s\n", pbxcommon::OneLine(text).c_str());
}

// Bytes on their way to the channel.
struct Chunk {
  std::string bytes;
  // Never earlier than the due time of the chunk ahead in the queue, so looking at the front is
  // enough.
  std::int64_t due_ns = 0;
  bool record = false;    // a record line: listed in the sent file once out
  std::string line;       // the record's 60 characters, without CR LF
  bool drop_after = false; // drop the connection once these bytes are out
};

class Simulator {
 public:
  Simulator(const SimulatorConfig& config, int signal_fd)
      : config_(config), signal_fd_(signal_fd), pacer_(config.baud),
        generator_(config.seed, config.duration_form),
        interface_(WithClock(config.commands), config.directories) {
    interface_.SetLineDown(config.line_down);
  }

  ~Simulator() { Cleanup(); }

  int Run();

 private:
  // Works on a copy, so the caller's configuration is left alone, and a clock that was already
  // given is kept.
  static InterfaceConfig WithClock(InterfaceConfig c) {
    if (!c.clock_text) c.clock_text = LocalClockText;
    return c;
  }

  bool OpenOutputFiles();  // the sent file and the category dump
  bool OpenChannel();
  bool Announce();
  void Cleanup();
  void Disconnect(const char* why);
  bool Connected() const { return connected_; }
  bool Socket() const { return config_.tcp || config_.connect; }
  int Fd() const { return Socket() ? client_ : master_; }

  void CheckClient(std::int64_t now);
  bool ReadInput(std::int64_t now);
  void WriteOutput(std::int64_t now);
  void ScheduleRecord(std::int64_t now);
  bool RecordsLeft() const;
  void Enqueue(std::vector<Output>& outputs, std::int64_t now);
  bool HandleSignals();
  void DumpCategories(bool to_stderr_without_file);
  std::int64_t NextWakeNs(std::int64_t now) const;

  // One turn of the loop: the client, the session time-out, the next record
  // and the output that is due.
  void Step(std::int64_t now);
  // With exit_when_done: the last record is written.
  bool AllRecordsOut() const;
  // Before the channel closes at the end: the client reads what was sent.
  void LetClientTakeLastBytes();
  // Waits for input, a signal or the next thing due, and takes the input.
  // The exit status when the run ends here: a signal to stop (0) or a
  // failed wait (1).
  std::optional<int> WaitAndRead(std::int64_t now);

  // A reference, not a copy: the configuration must outlive the simulator.
  const SimulatorConfig& config_;
  int signal_fd_;
  Pacer pacer_;
  RecordGenerator generator_;
  CommandInterface interface_;

  int master_ = -1, listener_ = -1, client_ = -1;
  std::string slave_path_;
  int port_ = 0;
  bool connected_ = false;
  std::int64_t connected_at_ns_ = 0;
  std::int64_t next_connect_ns_ = 0;  // client side: the next attempt
  std::string connect_error_;         // client side: the last failure, noted once
  long closed_at_once_ = 0;

  std::deque<Chunk> queue_;
  size_t written_ = 0;          // bytes of queue_.front() already out
  long records_out_ = 0;         // full record lines written
  // Also the index of the next replay line. It counts the cut record and is not turned back on a
  // disconnect, so a record lost with the queue is not queued again.
  long records_queued_ = 0;
  std::int64_t next_record_ns_ = 0;
  bool dropped_ = false;
  FILE* sent_ = nullptr;
  bool stop_ = false;
};

bool Simulator::OpenChannel() {
  std::string error;
  if (config_.connect) {
    // Nothing to open: the host may not be there yet, CheckClient retries.
  } else if (config_.tcp) {
    if (!OpenListener(config_.tcp_port, listener_, port_, error)) return Note(error), false;
  } else {
    if (!OpenPty(master_, slave_path_, error)) return Note(error), false;
  }
  return Announce();
}

// Tells the world where to connect: the link, the ready file, stdout.
bool Simulator::Announce() {
  const std::string where =
      config_.connect ? config_.connect_host + ":" + std::to_string(config_.connect_port)
      : config_.tcp   ? std::to_string(port_)
                      : slave_path_;
  std::string error;
  if (!config_.tcp && !config_.link.empty()) {
    // Made under a temporary name and renamed over the real one, so that a reader finds the old
    // link or the new one, never a gap between them.
    const std::string temporary = config_.link + ".tmp";
    std::remove(temporary.c_str());
    if (symlink(slave_path_.c_str(), temporary.c_str()) != 0 ||
        std::rename(temporary.c_str(), config_.link.c_str()) != 0)
      return Note(ErrnoText(config_.link.c_str())), false;
  }
  if (!config_.ready_file.empty() &&
      !WriteFileAtomically(config_.ready_file, where + "\n", error))
    return Note(error), false;
  // Last, so that whoever reads this line finds the files in place.
  std::printf(config_.connect ? "CONNECT %s\n" : config_.tcp ? "TCP 127.0.0.1 %s\n" : "PTY %s\n",
              where.c_str());
  // stdout is fully buffered when it is a pipe; without the flush a waiting parent process would
  // not see the line.
  std::fflush(stdout);
  return true;
}

// Called from the destructor, so it runs on every way out of Run. Descriptors go back to -1 and
// the file to null, so a second call would not close them twice.
void Simulator::Cleanup() {
  if (!config_.ready_file.empty()) std::remove(config_.ready_file.c_str());
  if (!config_.link.empty()) std::remove(config_.link.c_str());
  if (client_ >= 0) close(client_);
  if (listener_ >= 0) close(listener_);
  if (master_ >= 0) close(master_);
  if (sent_ != nullptr) std::fclose(sent_);
  client_ = listener_ = master_ = -1;
  sent_ = nullptr;
}

// Puts the state back to "no client": pending output, the position in the front chunk and the
// dialogue all go, so the next client does not get the tail of an old line. A pty master stays
// open here, ready for the slave to be opened again.
void Simulator::Disconnect(const char* why) {
  if (config_.verbose || dropped_) Note(std::string("client gone: ") + why);
  connected_ = false;
  queue_.clear();
  written_ = 0;
  interface_.Reset();
  if (Socket() && client_ >= 0) {
    close(client_);
    client_ = -1;
  }
  next_connect_ns_ = SteadyNs() + static_cast<std::int64_t>(config_.reconnect_ms) * 1'000'000;
}

// Brings connected_ in line with the channel. A socket client is present while its descriptor is
// open; its loss is noticed by a read or write. A pty has no descriptor per client, so the master
// is asked on each turn.
void Simulator::CheckClient(std::int64_t now) {
  bool present = connected_;
  if (config_.connect) {
    if (client_ < 0 && now >= next_connect_ns_) {
      std::string error;
      client_ = ConnectTo(config_.connect_host, config_.connect_port, 1000, error);
      if (client_ < 0) {
        // The same failure is noted once, until the error changes or a connection succeeds.
        if (error != connect_error_) Note(error + "; retrying");
        connect_error_ = error;
        // Reads the clock again instead of using now, so that time spent in the attempt does not
        // shorten the pause.
        next_connect_ns_ =
            SteadyNs() + static_cast<std::int64_t>(config_.reconnect_ms) * 1'000'000;
      } else {
        connect_error_.clear();
      }
    }
    present = client_ >= 0;
  } else if (config_.tcp) {
    // No further client is accepted while one is being served.
    if (client_ < 0) {
      client_ = AcceptClient(listener_);
      if (client_ >= 0 && config_.close_at_once) {
        close(client_);
        client_ = -1;
        Note("connection " + std::to_string(++closed_at_once_) + " closed at once");
      }
      present = client_ >= 0;
    }
  } else {
    present = PtyClientPresent(master_);
    if (!present && connected_) Disconnect("pty slave closed");
  }
  if (present && !connected_) {
    connected_ = true;
    connected_at_ns_ = now;
    // Set anew for each connection, so time without a client does not build up a backlog of
    // records.
    next_record_ns_ = now + static_cast<std::int64_t>(config_.start_delay_ms) * 1'000'000;
    if (config_.verbose) Note("client connected");
  }
}

bool Simulator::ReadInput(std::int64_t now) {
  unsigned char buffer[512];
  const ssize_t n = read(Fd(), buffer, sizeof buffer);
  // EAGAIN and EINTR are no loss of the client: n is then -1, the loop below does not run and the
  // connection stays.
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    Disconnect(n == 0 ? "end of stream" : "read error");
    return false;
  }
  std::vector<Output> outputs;
  for (ssize_t i = 0; i < n; ++i) {
    interface_.Receive(buffer[i], now / 1'000'000, outputs);
    Enqueue(outputs, now);
  }
  for (const std::string& event : interface_.TakeEvents())
    if (config_.verbose) Note(event);
  if (interface_.TakeChanged()) DumpCategories(false);
  return true;
}

// Takes over the outputs and leaves the vector empty for the next byte. A delayed answer holds
// back those behind it: with one due at 500 ms, an undelayed one made at 100 ms is also due at 500
// ms.
void Simulator::Enqueue(std::vector<Output>& outputs, std::int64_t now) {
  for (Output& output : outputs) {
    Chunk chunk;
    chunk.bytes = std::move(output.bytes);
    chunk.due_ns = std::max(now + output.delay_ms * 1'000'000,
                           queue_.empty() ? now : queue_.back().due_ns);
    queue_.push_back(std::move(chunk));
  }
  outputs.clear();
}

// A negative number stands for no limit. A count of 10 with 4 replay lines gives 4; a count of 0
// gives the whole file, or an endless stream when generating.
bool Simulator::RecordsLeft() const {
  const long available = config_.generate ? -1 : static_cast<long>(config_.replay_lines.size());
  long limit = config_.count > 0 ? config_.count : available;
  if (available >= 0 && limit > available) limit = available;
  return limit < 0 || records_queued_ < limit;
}

void Simulator::ScheduleRecord(std::int64_t now) {
  // A record is queued only into an empty queue and outside a dialogue, so it never lands among
  // the pieces of an answer, and at most one record waits at a time.
  if (!connected_ || interface_.LineDown() || interface_.InDialogue() || !queue_.empty())
    return;
  if (!config_.generate && config_.replay_lines.empty()) return;
  if (!RecordsLeft() || now < next_record_ns_) return;

  Chunk chunk;
  if (config_.generate) {
    const std::time_t wall = std::time(nullptr);
    std::tm local{};
    localtime_r(&wall, &local);
    chunk.line = FormatRecord(generator_.Next(local));
  } else {
    chunk.line = config_.replay_lines[static_cast<size_t>(records_queued_)];
  }
  chunk.bytes = chunk.line + "\r\n";
  chunk.record = true;
  chunk.due_ns = now;
  // With drop_after 3, records 0 to 2 go out whole and the fourth is cut. The cut one loses its
  // record mark, so it is neither counted as written nor listed in the sent file.
  if (!dropped_ && config_.drop_after >= 0 && records_queued_ == config_.drop_after) {
    chunk.bytes.resize(std::min<size_t>(chunk.bytes.size(),
                                        static_cast<size_t>(std::max(0, config_.drop_at_byte))));
    chunk.record = false;
    chunk.drop_after = true;
  }
  ++records_queued_;
  queue_.push_back(std::move(chunk));

  const std::int64_t period =
      config_.rate > 0 ? static_cast<std::int64_t>(1e9 / config_.rate) : 0;
  // Counts on from the planned time, not from now, so small delays do not lower the average rate.
  // The backlog is held to one second: at 4 records a second, after a 10 s dialogue, only about
  // the last second's records are made up. At rate 0 the period is 0 and the empty queue alone
  // sets the pace.
  next_record_ns_ = std::max(next_record_ns_ + period, now - 1'000'000'000);
}

void Simulator::WriteOutput(std::int64_t now) {
  // Stops at the first chunk that is not due, even if the pacer would allow more.
  while (connected_ && !queue_.empty() && queue_.front().due_ns <= now) {
    if (interface_.LineDown()) {
      queue_.clear();  // a dead line carries nothing
      written_ = 0;
      return;
    }
    Chunk& chunk = queue_.front();
    const size_t allowed = pacer_.Allowance(now);
    if (allowed == 0) return;
    const size_t length = std::min(chunk.bytes.size() - written_, allowed);
    // A line cut to 0 bytes has nothing to write, yet must go on to the drop below.
    const ssize_t n = length == 0 ? 0 : write(Fd(), chunk.bytes.data() + written_, length);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      Disconnect("write error");
      return;
    }
    // Charges what write took, which may be less than was offered; written_ marks where the next
    // call goes on.
    pacer_.Spend(static_cast<size_t>(n), now);
    written_ += static_cast<size_t>(n);
    if (written_ < chunk.bytes.size()) return;

    // Reached only when the whole line was accepted by write, so the sent file holds no partial
    // records. The flush lets another process follow it line by line.
    if (chunk.record) {
      ++records_out_;
      if (sent_ != nullptr) {
        std::fprintf(sent_, "%s\n", chunk.line.c_str());
        std::fflush(sent_);
      }
      if (config_.verbose) Note("record " + chunk.line);
    }
    // Copied first, because pop_front destroys the chunk that the reference names.
    const bool drop = chunk.drop_after;
    queue_.pop_front();
    written_ = 0;
    if (drop) {
      // Set before Disconnect, which prints its note for a drop even without verbose, and it keeps
      // the drop from happening again.
      dropped_ = true;
      Note("dropping the connection in the middle of a record line");
      Disconnect("dropped on purpose");
      // Disconnect closes only sockets. A pty is dropped by closing its master; a new pair is then
      // opened and announced again, since its path may differ. If that fails, stop_ makes Run end
      // with status 1.
      if (!Socket()) {
        close(master_);
        master_ = -1;
        std::string error;
        if (!OpenPty(master_, slave_path_, error) || !Announce()) {
          Note(error);
          stop_ = true;
        }
      }
      return;
    }
  }
}

// The flag matters only when no categories file is named: SIGUSR1 then prints the table on stderr,
// while the dumps at start and after a change stay silent.
void Simulator::DumpCategories(bool to_stderr_without_file) {
  const std::string dump = interface_.table().Dump();
  if (config_.categories_file.empty()) {
    if (to_stderr_without_file) std::fputs(dump.c_str(), stderr);
    return;
  }
  std::string error;
  if (!WriteFileAtomically(config_.categories_file, dump, error)) Note(error);
}

// Each byte in the pipe is a signal number, handled in order of arrival. More than 16 waiting
// bytes are left for the next turn. False asks the caller to end the run.
bool Simulator::HandleSignals() {
  unsigned char signals[16];
  const ssize_t n = read(signal_fd_, signals, sizeof signals);
  for (ssize_t i = 0; i < n; ++i) {
    switch (signals[i]) {
      case SIGUSR1: DumpCategories(true); break;
      case SIGUSR2:
        interface_.SetLineDown(!interface_.LineDown());
        Note(interface_.LineDown() ? "line down" : "line up");
        break;
      default: return false;  // SIGINT, SIGTERM
    }
  }
  return true;
}

std::int64_t Simulator::NextWakeNs(std::int64_t now) const {
  // The ceiling of 50 ms is needed because a pty client opening the slave and a session running
  // out wake no descriptor.
  std::int64_t wake = now + 50'000'000;  // client checks, session time-out
  if (connected_ && !queue_.empty())
    wake = std::min(wake, std::max(queue_.front().due_ns, now + pacer_.WaitNs(now)));
  if (connected_ && queue_.empty() && RecordsLeft() &&
      (config_.generate || !config_.replay_lines.empty()))
    wake = std::min(wake, std::max(next_record_ns_, now));
  return wake;
}

bool Simulator::OpenOutputFiles() {
  if (!config_.sent_file.empty()) {
    sent_ = std::fopen(config_.sent_file.c_str(), "w");
    if (sent_ == nullptr) return Note(ErrnoText(config_.sent_file.c_str())), false;
  }
  DumpCategories(false);
  return true;
}

// The order matters: the client is looked up first, so that a new one is served in the same turn,
// and a record is queued before the write, so that it can leave at once.
void Simulator::Step(std::int64_t now) {
  CheckClient(now);
  interface_.Tick(now / 1'000'000);
  for (const std::string& event : interface_.TakeEvents())
    if (config_.verbose) Note(event);
  ScheduleRecord(now);
  WriteOutput(now);
}

bool Simulator::AllRecordsOut() const {
  // The last condition keeps a run that has queued no record from ending at once.
  return config_.exit_when_done && !RecordsLeft() && queue_.empty() && records_queued_ > 0;
}

void Simulator::LetClientTakeLastBytes() {
  if (Socket()) {
    // Ends only the sending side, so the client reads the last bytes and then an end of stream;
    // the pause gives it time before Cleanup closes the socket.
    if (client_ >= 0) shutdown(client_, SHUT_WR);
    usleep(200'000);
  } else {
    WaitForPtyDrained(slave_path_);
  }
}

// The signal pipe is always entry 0 and a connected client always the last entry; the checks after
// poll rely on both places.
std::optional<int> Simulator::WaitAndRead(std::int64_t now) {
  pollfd fds[3];
  nfds_t count = 0;
  fds[count++] = {signal_fd_, POLLIN, 0};
  if (config_.tcp && client_ < 0) fds[count++] = {listener_, POLLIN, 0};
  if (connected_) {
    short events = POLLIN;
    // POLLOUT is asked for only when a byte could go now. An idle line is nearly always writable,
    // and poll would return at once each time.
    if (!queue_.empty() && queue_.front().due_ns <= now && pacer_.WaitNs(now) == 0)
      events |= POLLOUT;
    fds[count++] = {Fd(), events, 0};
  }
  now = SteadyNs();
  const std::int64_t wait_ns = std::max<std::int64_t>(0, NextWakeNs(now) - now);
  // Rounded up to whole milliseconds: 0.2 ms becomes 1. Rounded down it would be 0, and the loop
  // would spin until the deadline.
  const int timeout_ms = static_cast<int>((wait_ns + 999'999) / 1'000'000);
  // After EINTR the revents are still the zeros set above, so nothing is handled now and the
  // signal's byte is read on the next turn.
  if (poll(fds, count, timeout_ms) < 0 && errno != EINTR) return Note(ErrnoText("poll")), 1;

  if (fds[0].revents & POLLIN && !HandleSignals()) return 0;
  now = SteadyNs();
  if (connected_ && fds[count - 1].fd == Fd() && fds[count - 1].revents & (POLLIN | POLLHUP | POLLERR)) {
    // A hang-up with input still waiting goes to ReadInput first, so a client's last command is
    // not lost. For a socket, the read itself tells whether the stream ended or failed.
    if (!(fds[count - 1].revents & POLLIN) && !Socket()) {
      Disconnect("pty slave closed");
    } else {
      ReadInput(now);
    }
  }
  return std::nullopt;
}

// Returns 2 when an output file cannot be opened, 1 when the channel or the wait fails, and 0
// after the last record or a signal to stop.
int Simulator::Run() {
  // The output files are in place before the channel is announced.
  if (!OpenOutputFiles()) return 2;
  if (!OpenChannel()) return 1;
  while (!stop_) {
    const std::int64_t now = SteadyNs();
    Step(now);
    if (AllRecordsOut()) {
      LetClientTakeLastBytes();
      return 0;
    }
    if (const std::optional<int> status = WaitAndRead(now)) return *status;
  }
  return 1;
}

}  // namespace

// The simulator lives on the stack, so its destructor closes the descriptors and removes the ready
// file and the link before the status reaches the caller.
int RunSimulator(const SimulatorConfig& config, int signal_fd) {
  Simulator simulator(config, signal_fd);
  return simulator.Run();
}

}  // namespace pbxsim
