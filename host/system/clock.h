// The host's clock: the only way the host reads the time or waits.
//
// A Clock gives the local date and time (for the stamps in the store and
// the log, and "today"), a steady time that only moves forward (for
// time-outs, back-offs, retry windows and heartbeats), and the waits: a
// plain sleep and a poll(2) whose time-out runs on the clock. Whoever needs
// one is handed one, explicitly: `main` and each command make a SystemClock
// and pass it down; tests pass a FakeClock (testkit/fake_clock.h) whose
// sleeps and time-outs only move its time on, so a test of a minute's
// patience runs at once. Nothing here is global.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>

#include "host/system/ole_time.h"

namespace pbxhost {

class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // The local date and time now, to the second (the system's time of day
  // read to the nearest second, as every stamp of the host has been).
  virtual LocalTime Now() = 0;
  // A time that never goes back, on no particular scale: only differences
  // between two readings mean anything.
  virtual SteadyTime Steady() = 0;
  // Blocks the calling thread for `duration` (0 or less: returns at once).
  virtual void Sleep(std::chrono::milliseconds duration) = 0;
  // poll(2) over `fds` with its time-out on this clock: the number of
  // descriptors with events (in their revents), 0 when `timeout` passed
  // first, -1 on an error (errno). The host's interruptible waits are this
  // one, with a stop flag's wake descriptor among `fds`.
  virtual int Poll(pollfd* fds, std::size_t count, std::chrono::milliseconds timeout) = 0;
};

// The operating system's clock: CLOCK_REALTIME in the local time zone,
// std::chrono::steady_clock, and real sleeps and polls.
class SystemClock final : public Clock {
 public:
  LocalTime Now() override;
  SteadyTime Steady() override;
  void Sleep(std::chrono::milliseconds duration) override;
  int Poll(pollfd* fds, std::size_t count, std::chrono::milliseconds timeout) override;
};

}  // namespace pbxhost
