// The host's stop: raised by SIGINT or SIGTERM (or by the host itself), and
// reported from then on by StopRequested and as PBX_READ_STOP by ReadByte.
//
// Raising is async-signal-safe: it sets an atomic flag and writes one byte
// into a self-pipe, so a ReadByte blocked in poll() wakes at once instead of
// at the end of its read time-out.
#pragma once

#include <atomic>

namespace pbxhost {

class StopFlag {
 public:
  StopFlag();  // throws std::system_error when no pipe can be made
  ~StopFlag();
  StopFlag(const StopFlag&) = delete;
  StopFlag& operator=(const StopFlag&) = delete;

  // Safe in a signal handler and from any thread.
  void Raise();
  bool raised() const { return raised_.load(std::memory_order_relaxed); }

  // Becomes readable once the flag is raised; for poll().
  int wake_fd() const { return pipe_[0]; }

 private:
  std::atomic<bool> raised_{false};
  int pipe_[2] = {-1, -1};
};

// Makes SIGINT and SIGTERM raise `flag` (which must outlive the handlers:
// call UninstallStopSignals before it goes). Without SA_RESTART, so a
// blocking call returns EINTR.
void InstallStopSignals(StopFlag* flag);
void UninstallStopSignals();

}  // namespace pbxhost
