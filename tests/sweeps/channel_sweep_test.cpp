// The stop and channel-fault sweeps: every scenario run again with a stop,
// a read time-out or a failure code at read k, for every k up to the first
// that the scenario completes without reaching.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "tests/sweeps/rig.h"
#include "tests/sweeps/sweep_scenarios.h"

namespace pbx::sweeps {
namespace {

using testing::Scenario;

// Reads that are neither a byte nor the scenario's own: what one category
// change may spend on time-outs and failures (three wake-up attempts of a
// line check with ten probes and a prompt wait of three misses, two sign-on
// prompts, the verdict and the emptying after it), besides one echo read per
// byte sent.
constexpr int kNonByteReadsPerDispatch = 3 * (1 + 10 + 3) + 2 * 3 + 1 + 1;
// Polls after which a run whose channel never recovers is stopped, as its
// host would.
constexpr int kPollsBeforeHostGivesUp = 3;
// How long a long run goes on after a transient fault.
constexpr int kReadsAfterFault = 200;
// A read time-out and failure codes, the extremes included.
constexpr int kFailureResults[] = {PBX_READ_TIMEOUT, 1, -1, -2, INT_MIN};

std::string Named(const ::testing::TestParamInfo<const Scenario*>& info) {
  return info.param->name;
}

// How often a scenario may carry out a request: every request may be sent
// once more than maxRetries allows it to fail.
int DispatchBound(const Scenario& s) {
  const int per_request = std::max(s.max_retries, 0) + 1;
  return static_cast<int>(s.requests.size()) * per_request;
}

// Every line the driver framed is in the trace, once, in order.
void ExpectTraceHoldsFramedLines(Rig& rig) {
  std::vector<std::string> trace;
  for (const std::string& line : rig.TraceLines()) trace.push_back(WithoutStamp(line));
  std::vector<std::string> framed;
  for (const FramedLine& line : rig.watch().framed()) framed.push_back(line.text);
  EXPECT_EQ(trace, framed);
}

class CollectionSweep : public ::testing::TestWithParam<const Scenario*> {};
class CommandSweep : public ::testing::TestWithParam<const Scenario*> {};

TEST_P(CollectionSweep, StopAtEveryRead) {
  const Scenario& s = *GetParam();
  Rig base(s);
  base.Run();
  ASSERT_EQ(base.Violations(), "");
  for (int k : ReadsToSweep(base, kStopDensity)) {
    SCOPED_TRACE("stop at read " + std::to_string(k));
    Rig rig(s);
    rig.watch().faults = {{k, PBX_READ_STOP, false}};
    rig.Run();
    if (rig.watch().reads() < k) break;
    EXPECT_EQ(rig.Violations(), "");
    EXPECT_EQ(rig.watch().stop_read(), k);
    EXPECT_EQ(rig.watch().reads(), k) << "no read after the stop";
    // What was framed before the stop is what the run without it framed.
    const auto& got = rig.watch().framed();
    const auto& all = base.watch().framed();
    std::size_t whole = got.size();
    if (whole > 0 && got.back().kind == FramedLine::kPartial &&
        (whole > all.size() || all[whole - 1].text != got.back().text ||
         all[whole - 1].kind != FramedLine::kPartial)) {
      --whole;  // the line the stop cut off
    }
    ASSERT_LE(whole, all.size());
    for (std::size_t i = 0; i < whole; ++i) EXPECT_EQ(got[i].text, all[i].text) << i;
    ExpectTraceHoldsFramedLines(rig);
    if (HasFailure()) break;
  }
}

TEST_P(CollectionSweep, FaultAtEveryRead) {
  const Scenario& s = *GetParam();
  Rig base(s);
  base.Run();
  ASSERT_EQ(base.Violations(), "");
  for (int code : kFailureResults) {
    for (bool persistent : {false, true}) {
      for (int k : ReadsToSweep(base, kFaultDensity)) {
        SCOPED_TRACE("result " + std::to_string(code) + (persistent ? " from" : " at") +
                     " read " + std::to_string(k));
        Rig rig(s);
        rig.watch().faults = {{k, code, persistent}};
        rig.watch().stop_polls_after_fault = kPollsBeforeHostGivesUp;
        // In a long run what a transient fault does shows within the next
        // lines; the host stops it a few lines later.
        const bool cut = !persistent && base.watch().reads() > kEveryReadLimit;
        if (cut) rig.watch().stop_at_read = k + kReadsAfterFault;
        rig.Run();
        if (rig.watch().reads() < k) break;
        EXPECT_EQ(rig.Violations(), "");
        if (cut) {
          EXPECT_LE(rig.watch().reads(), k + kReadsAfterFault);
        } else if (persistent) {
          // One failed read, one poll: the loop never reads on unpolled.
          EXPECT_LE(rig.watch().reads(), k + kPollsBeforeHostGivesUp);
        } else {
          // The fault took no byte: everything else was read as before.
          EXPECT_EQ(rig.watch().reads(), base.watch().reads() + 1);
          EXPECT_EQ(rig.watch().byte_reads(), base.watch().byte_reads());
        }
        ExpectTraceHoldsFramedLines(rig);
        if (HasFailure()) return;
      }
    }
  }
}

TEST_P(CommandSweep, StopAtEveryRead) {
  const Scenario& s = *GetParam();
  Rig base(s);
  base.Run();
  ASSERT_EQ(base.Violations(), "");
  for (int k : ReadsToSweep(base, kStopDensity)) {
    SCOPED_TRACE("stop at read " + std::to_string(k));
    Rig rig(s);
    rig.watch().faults = {{k, PBX_READ_STOP, false}};
    rig.Run();
    if (rig.watch().reads() < k) break;
    EXPECT_EQ(rig.Violations(), "");
    EXPECT_EQ(rig.watch().stop_read(), k);
    EXPECT_LE(rig.watch().reads(), k + rig.watch().reads_allowed_after_stop());
    EXPECT_TRUE(rig.fake_platform().files.empty()) << "command mode writes no trace";
    // Every request in hand went back with the attempts it came with.
    for (const RequestOutcome& r : rig.watch().requests()) EXPECT_NE(r.kind, RequestOutcome::kInHand);
    if (HasFailure()) break;
  }
}

TEST_P(CommandSweep, FaultAtEveryRead) {
  const Scenario& s = *GetParam();
  Rig base(s);
  base.Run();
  ASSERT_EQ(base.Violations(), "");
  for (int code : kFailureResults) {
    for (bool persistent : {false, true}) {
      for (int k : ReadsToSweep(base, kFaultDensity)) {
        SCOPED_TRACE("result " + std::to_string(code) + (persistent ? " from" : " at") +
                     " read " + std::to_string(k));
        Rig rig(s);
        rig.watch().faults = {{k, code, persistent}};
        // A scenario that ends only by its own stop needs one here too.
        rig.watch().stop_at_poll = 20 * base.watch().polls() + 20000;
        rig.Run();
        if (rig.watch().reads() < k) break;
        EXPECT_EQ(rig.Violations(), "");
        const int dispatch_bound = DispatchBound(s) + (s.stop_at_poll > 0 ? 1 : 0);
        EXPECT_LE(rig.watch().dispatches(), std::max(dispatch_bound, base.watch().dispatches()));
        const int echo_reads = s.echo_mode != 0 ? rig.watch().writes() : 0;
        EXPECT_LE(rig.watch().reads() - rig.watch().byte_reads(),
                  std::max(rig.watch().dispatches(), 1) * kNonByteReadsPerDispatch + echo_reads +
                      (base.watch().reads() - base.watch().byte_reads()) + 1);
        for (const RequestOutcome& r : rig.watch().requests()) {
          EXPECT_NE(r.kind, RequestOutcome::kInHand) << r.directory_number;
        }
        if (HasFailure()) return;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, CollectionSweep, ::testing::ValuesIn(ScenariosToSweep(0)),
                         Named);
INSTANTIATE_TEST_SUITE_P(Scenarios, CommandSweep, ::testing::ValuesIn(ScenariosToSweep(1)), Named);

}  // namespace
}  // namespace pbx::sweeps
