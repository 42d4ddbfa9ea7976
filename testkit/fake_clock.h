// A clock for tests (host/system/clock.h): its time moves only when it is
// told to or when the code under test sleeps or waits on it, so a test of a
// back-off, a retry window or an expiry takes no real time.
//
// Sleep moves both the local and the steady time on by the duration. Poll
// gives the descriptors a moment of real time (poll_grace, for bytes on
// their way through the kernel or from a peer thread of the test): one that
// turns ready answers at once, the clock's time unmoved; otherwise the time
// moves on by the whole time-out and the poll answers 0, as if nothing had
// come meanwhile. A test makes things happen in the middle of such waits
// with At: the action runs once the clock reaches its time, and a poll that
// passes that time looks at its descriptors again right after.
//
// Safe to use from several threads; actions run on the thread that moved
// the time, outside the clock's lock.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "host/system/system.h"

namespace pbxhost::testing {

class FakeClock final : public Clock {
 public:
  using Duration = std::chrono::milliseconds;

  // 2026-03-20 12:00:00, local.
  FakeClock();

  // The local time from now on, to the millisecond; the steady time is
  // left where it is (a clock set by the operator).
  void Set(const LocalTime& now);
  // Both times on by `duration`, running the actions that fall due, in
  // their order.
  void Advance(Duration duration);
  // Runs `action` once the time has moved `after` on from now.
  void At(Duration after, std::function<void()> action);

  // The real time a poll gives its descriptors before the clock moves on.
  Duration poll_grace{5};

  // The steady time that passed since the clock was made.
  Duration elapsed() const;
  // Every Sleep's duration, in order.
  std::vector<Duration> sleeps() const;

  LocalTime Now() override;
  SteadyTime Steady() override;
  void Sleep(Duration duration) override;
  int Poll(pollfd* fds, std::size_t count, Duration timeout) override;

 private:
  struct Action {
    SteadyTime due;
    std::function<void()> run;
  };
  // Moves the time to `until`, or to the first action due before it (then
  // run); false once `until` is reached.
  bool StepTowards(SteadyTime until);

  mutable std::mutex mutex_;
  SteadyTime start_;
  SteadyTime steady_;
  Timestamp local_{};  // at steady_
  std::vector<Action> actions_;
  std::vector<Duration> sleeps_;
};

}  // namespace pbxhost::testing
