// Clock faults: the clock set back or forward by hours while a request is
// pending, and midnight passing in the middle of a record line.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/sweeps/rig.h"
#include "tests/sweeps/sweep_scenarios.h"
#include "values/cp1250.h"
#include "values/datetime.h"

namespace pbx::sweeps {
namespace {

using testing::QueuedRequest;
using testing::Scenario;

constexpr auto kTimedOut = Cp1250("Istek vremena za odgovor: Telefonska Centrala se ne odaziva");
constexpr int kPauseBeforeTimeCheckMs = 10;
// What the host spends between two steps of a pending request, so that
// hours of clock go by in a few thousand steps.
constexpr int kHostBusyMsPerCheck = 1000;

// The whole seconds a request has waited, as the loop counts them.
double Elapsed(const Timestamp& now, const Timestamp& since) {
  return std::trunc(Subtract(now, since).value * kSecondsPerDay + 1.0 / 172800.0);
}

// A pending request with the clock moved by `jump_hours` at its first check.
// Every check is compared with the formula: the time-out comes at the first
// check whose elapsed seconds reach responseTimeout, never earlier or later.
TEST(ClockFaults, PendingRequestWhenTheClockJumps) {
  const struct {
    const char* name;
    double jump_hours;
    int start_hour, start_minute, start_second;
  } kCases[] = {
      {"set back two hours", -2, 12, 0, 0},
      {"set forward three hours", 3, 12, 0, 0},
      {"set back across midnight", -1, 0, 30, 0},
      {"midnight passing while pending", 0, 23, 59, 50},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Scenario s{"ClockJump"};
    s.command_mode = 1;
    s.after_input = PBX_READ_TIMEOUT;
    s.exchange.silent = true;
    s.max_retries = 0;
    s.response_timeout = 30;
    s.requests = {QueuedRequest{"66", "201", "1", 0}};
    Rig rig(s);
    testing::FakePlatform& clock = rig.fake_platform();
    clock.SetNow(2026, 3, 20, c.start_hour, c.start_minute, c.start_second);

    int checks = 0;
    int due_at_check = 0;  // the check at which the formula says time is out
    int timed_out_at_check = 0;
    rig.watch().on_waiting = [&](int waiting) {
      if (waiting != 1) return;
      ++checks;
      if (checks == 1 && c.jump_hours != 0) clock.AdvanceMs(c.jump_hours * 3600 * 1000);
      if (checks > 1) clock.AdvanceMs(kHostBusyMsPerCheck);
      // The loop pauses, then reads the clock.
      Timestamp at_check = clock.now;
      at_check = Subtract(at_check, TimeSpan{-kPauseBeforeTimeCheckMs / 86400000.0, 0});
      const CommandRequest* r = rig.watch().record();
      if (due_at_check == 0 && r != nullptr &&
          Elapsed(at_check, r->lastSent) >= s.response_timeout) {
        due_at_check = checks;
      }
    };
    rig.watch().on_log = [&](const std::string& text) {
      if (text == kTimedOut.c_str() && timed_out_at_check == 0) timed_out_at_check = checks;
    };
    rig.Run();
    EXPECT_EQ(rig.Violations(), "");
    ASSERT_NE(due_at_check, 0);
    EXPECT_EQ(timed_out_at_check, due_at_check);
    // The loop slept at every check: no check without its pause.
    int pauses = 0;
    for (int ms : clock.sleeps) pauses += ms == kPauseBeforeTimeCheckMs;
    EXPECT_GE(pauses, 2 * checks);
    ASSERT_EQ(rig.watch().requests().size(), 1u);
    EXPECT_EQ(rig.watch().requests()[0].kind, RequestOutcome::kGivenUp);
  }
}

// A line whose first byte came before midnight and whose end came after it:
// the log lines carry the line's stamp of the old day, the trace line goes
// to the new day's file with the new day's time.
TEST(ClockFaults, MidnightInTheMiddleOfALine) {
  Scenario s{"Midnight"};
  s.input = {testing::Chunk{Record("03201435", "00230", "  12", 'M', "123", "201") + "\r\n"}};
  Rig rig(s);
  testing::FakePlatform& clock = rig.fake_platform();
  clock.SetNow(2026, 3, 20, 23, 59, 59);
  rig.watch().before_read = [&](int) { clock.AdvanceMs(50); };  // 62 reads: 3.1 s
  rig.Run();
  EXPECT_EQ(rig.Violations(), "");
  ASSERT_EQ(rig.platform().appends().size(), 1u);
  const WatchedPlatform::TraceAppend& a = rig.platform().appends()[0];
  EXPECT_NE(a.path.find("20260321-comm.trace"), std::string::npos) << a.path;
  ASSERT_EQ(rig.TraceLines().size(), 1u);
  EXPECT_EQ(rig.TraceLines()[0].substr(0, 10), "00:00:02: ");
  // The header and the line carry the stamp the line began with.
  ASSERT_GE(rig.host().calls.size(), 1u);
  for (const testing::HostCall& call : rig.host().calls) {
    if (call.kind != testing::HostCall::kLog) continue;
    EXPECT_EQ(Fields(call.time).day, 20);
    break;
  }
}

}  // namespace
}  // namespace pbx::sweeps
