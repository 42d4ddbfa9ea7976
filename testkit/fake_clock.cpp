/*
 * Keeps a steady and a local time that StepTowards moves on together, one pending action at a
 * time. Advance repeats it until the target is reached, Sleep goes through Advance, and Poll
 * alternates it with real looks at the descriptors. One mutex guards the times, the actions and
 * the list of sleeps.
 */
#include "testkit/fake_clock.h"

#include <algorithm>

namespace pbxhost::testing {
namespace {

constexpr double kMsPerDay = 86400.0 * 1000.0;

}  // namespace

// Far from the steady clock's zero, so that a time minus a back-off is
// still a time.
FakeClock::FakeClock() : start_(SteadyTime{} + std::chrono::hours(1000)), steady_(start_) {
  Set({2026, 3, 20, 12, 0, 0});
}

// Actions fall due by the steady time, so a new local time neither fires nor delays them.
void FakeClock::Set(const LocalTime& now) {
  std::lock_guard<std::mutex> lock(mutex_);
  local_ = ToOleDate(now);
}

void FakeClock::Advance(Duration duration) {
  SteadyTime until;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    until = steady_ + std::max(duration, Duration(0));
  }
  // One action per round, so one that an action adds before `until` still gets its turn.
  while (StepTowards(until)) {
  }
}

bool FakeClock::StepTowards(SteadyTime until) {
  std::function<void()> run;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Of actions due at the same time min_element finds the first, so they run in the order they
    // were added.
    auto first = std::min_element(actions_.begin(), actions_.end(),
                                  [](const Action& a, const Action& b) { return a.due < b.due; });
    const bool action_due = first != actions_.end() && first->due <= until;
    const SteadyTime to = action_due ? std::max(first->due, steady_) : until;
    // Has to come before steady_ changes, or the step would be zero.
    local_.value += std::chrono::duration<double, std::milli>(to - steady_).count() / kMsPerDay;
    steady_ = to;
    if (!action_due) return false;
    run = std::move(first->run);
    actions_.erase(first);
  }
  // The mutex is not recursive: an action that calls At or Now would deadlock under the lock.
  run();
  return true;
}

void FakeClock::At(Duration after, std::function<void()> action) {
  std::lock_guard<std::mutex> lock(mutex_);
  actions_.push_back({steady_ + after, std::move(action)});
}

FakeClock::Duration FakeClock::elapsed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::chrono::duration_cast<Duration>(steady_ - start_);
}

std::vector<FakeClock::Duration> FakeClock::sleeps() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sleeps_;
}

LocalTime FakeClock::Now() {
  std::lock_guard<std::mutex> lock(mutex_);
  return *FromOleDate(local_);
}

Clock::SteadyTime FakeClock::Steady() {
  std::lock_guard<std::mutex> lock(mutex_);
  return steady_;
}

void FakeClock::Sleep(Duration duration) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sleeps_.push_back(duration);
  }
  Advance(duration);
}

int FakeClock::Poll(pollfd* fds, std::size_t count, Duration timeout) {
  const SteadyTime until = Steady() + std::max(timeout, Duration(0));
  for (;;) {
    const int ready = poll(fds, static_cast<nfds_t>(count), static_cast<int>(poll_grace.count()));
    // Also hands back poll's -1.
    if (ready != 0) return ready;
    if (!StepTowards(until)) return 0;
  }
}

}  // namespace pbxhost::testing
