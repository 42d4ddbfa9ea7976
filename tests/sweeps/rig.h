// One run of a module scenario inside the process: the scenario's host as a
// FakeHost (with the model exchange answering in command mode), a
// FakePlatform with a still clock that the driver's sleeps advance, and the
// watch and the watched platform between them and the driver.
//
//   Rig rig(scenario);
//   rig.watch().faults = {{k, PBX_READ_STOP}};
//   rig.Run();
//   EXPECT_EQ(rig.Violations(), "");
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/module/scenarios.h"
#include "tests/support/fake_host.h"
#include "tests/support/fake_platform.h"
#include "tests/sweeps/watch.h"
#include "tests/sweeps/watched_platform.h"

namespace pbx::sweeps {

class Rig {
 public:
  explicit Rig(const testing::Scenario& scenario);
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Milliseconds the host spends in every SetWaiting(1), so that a pending
  // request's response time-out (an hour, say) comes after a few thousand
  // steps of the loop rather than a hundred thousand.
  static constexpr int kPendingStepMs = 1000;

  testing::FakeHost& host() { return host_; }
  testing::FakePlatform& fake_platform() { return fake_; }
  WatchedPlatform& platform() { return *watched_; }
  Watch& watch() { return *watch_; }

  // Runs the driver once; returns RunDriver's result. Then checks what only
  // the whole run shows (see Violations).
  int Run();

  // The watch's findings, and the rig's own: the trace files hold exactly
  // the bytes the appends stored, the queue and the delivered requests add
  // up, Run returned 0. "" when all is well.
  std::string Violations() const;

  // The trace files' lines in order (files by name), each without its CR LF.
  std::vector<std::string> TraceLines() const;
  // The log without the trace failure lines.
  std::vector<std::string> LogsWithoutTraceFailures() const;
  // Every stored call rendered as the module tables render it.
  std::vector<std::string> Stored() const;

 private:
  void Answer(const std::string& written);

  const testing::Scenario& scenario_;
  testing::FakeHost host_;
  testing::FakePlatform fake_;
  std::unique_ptr<WatchedPlatform> watched_;
  std::unique_ptr<Watch> watch_;
  std::string exchange_line_;
  std::vector<std::string> own_;
  int result_ = -1;
  bool ran_ = false;
};

// The reads at which a sweep puts its stop or fault, given a run of the
// scenario without one: every read from 1 to one past the run's last. A run
// longer than kEveryReadLimit reads (hundreds of alike records) is swept at
// every one of its first `head` reads and its last `tail` ones, and in
// between at the three reads around the ends of `middle` lines spread over
// it: the framing keeps nothing from one line to the next, so the lines
// between repeat what those show.
constexpr int kEveryReadLimit = 1500;
struct SweepDensity {
  int head;
  int tail;
  int middle;
};
constexpr SweepDensity kStopDensity{300, 64, 10};
constexpr SweepDensity kFaultDensity{130, 8, 5};
std::vector<int> ReadsToSweep(Rig& base, const SweepDensity& density);

// The reads of the trace contents: `bytes` without "HH:MM:SS: " prefixes.
std::string WithoutStamp(const std::string& trace_line);

}  // namespace pbx::sweeps
