// The file-fault sweep: the trace file's open and its one write per line
// failing at their Nth call, once and from then on, over every
// collection scenario. The trace is a side record: whatever it suffers, every
// line still reaches the log and every call the billing store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/sweeps/rig.h"
#include "tests/sweeps/sweep_scenarios.h"

namespace pbx::sweeps {
namespace {

using testing::Scenario;

enum class Op { kOpen, kWrite, kShortWrite };

const struct {
  Op op;
  const char* name;
} kOps[] = {
    {Op::kOpen, "open"},
    {Op::kWrite, "write"},
    {Op::kShortWrite, "short write"},  // half the bytes stored, then failure
};

testing::Fault& FaultOf(WatchedPlatform& p, Op op) {
  switch (op) {
    case Op::kOpen: return p.open_fault;
    case Op::kWrite:
    case Op::kShortWrite: return p.write_fault;
  }
  return p.open_fault;
}

// The calls at which a fault falls: every call of a run with at most 40 of
// them (and one past the last); in a longer run (hundreds of alike lines) the
// first ten, the last four and five spread between them.
std::vector<int> CallsToSweep(int calls) {
  std::vector<int> ns;
  for (int n = 1; n <= calls + 1; ++n) {
    if (calls <= 40 || n <= 10 || n > calls - 3 || n % (calls / 5) == 0) ns.push_back(n);
  }
  return ns;
}

// One open and one write per append.
int CallsOf(Rig& base) {
  return static_cast<int>(base.platform().appends().size());
}

std::string Named(const ::testing::TestParamInfo<const Scenario*>& info) {
  return info.param->name;
}

class FileSweep : public ::testing::TestWithParam<const Scenario*> {};

TEST_P(FileSweep, EveryTraceFailurePoint) {
  const Scenario& s = *GetParam();
  Rig base(s);
  base.Run();
  ASSERT_EQ(base.Violations(), "");
  if (base.watch().framed().empty()) GTEST_SKIP() << "nothing is traced";

  for (const auto& op : kOps) {
    for (bool persistent : {false, true}) {
      for (int n : CallsToSweep(CallsOf(base))) {
        SCOPED_TRACE(std::string(op.name) + (persistent ? " failing from call " : " failing at call ") +
                     std::to_string(n));
        Rig rig(s);
        testing::Fault& fault = FaultOf(rig.platform(), op.op);
        fault.at = n;
        fault.persistent = persistent;
        rig.platform().short_writes = op.op == Op::kShortWrite;
        rig.Run();
        if (fault.calls < n) break;  // the Nth call never came

        EXPECT_EQ(rig.Violations(), "");
        // Nothing of the framing or the decoding depends on the trace.
        EXPECT_EQ(rig.LogsWithoutTraceFailures(), base.watch().logs());
        EXPECT_EQ(rig.Stored(), base.Stored());
        int failed = 0;
        for (const WatchedPlatform::TraceAppend& a : rig.platform().appends()) failed += a.failed;
        EXPECT_EQ(rig.watch().trace_failures_logged(), failed) << "one failure line per failed append";
        EXPECT_GE(failed, 1);
        if (persistent) {
          // From the first failure on every append fails, and each says so.
          bool seen = false;
          for (const WatchedPlatform::TraceAppend& a : rig.platform().appends()) {
            seen = seen || a.failed;
            if (seen) {
              EXPECT_TRUE(a.failed);
            }
          }
        }
        if (HasFailure()) return;
      }
    }
  }
}

// Once the faults stop, every later trace line stands on its own line: a
// line that lost its end (or half its bytes) to a failed write must not
// swallow the next one.
TEST_P(FileSweep, LinesAfterTheFaultsAreWhole) {
  const Scenario& s = *GetParam();
  Rig base(s);
  base.Run();
  ASSERT_EQ(base.Violations(), "");
  if (base.watch().framed().size() < 2) GTEST_SKIP() << "needs two traced lines";

  for (const auto& op : kOps) {
    for (int n : CallsToSweep(CallsOf(base))) {
      SCOPED_TRACE(std::string(op.name) + " failing at call " + std::to_string(n));
      Rig rig(s);
      testing::Fault& fault = FaultOf(rig.platform(), op.op);
      fault.at = n;
      rig.platform().short_writes = op.op == Op::kShortWrite;
      rig.Run();
      if (fault.calls < n) break;
      const auto& appends = rig.platform().appends();
      const auto& framed = rig.watch().framed();
      bool after = false;
      for (std::size_t i = 0; i < appends.size(); ++i) {
        if (appends[i].failed) {
          after = true;
          continue;
        }
        if (!after) continue;
        EXPECT_TRUE(appends[i].own_line())
            << "trace line " << i << " (" << framed[i].text << ") continues a damaged line";
      }
      // Reading the file back line by line finds every later line whole.
      if (!appends.back().failed) {
        const std::vector<std::string> lines = rig.TraceLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(WithoutStamp(lines.back()), framed.back().text);
      }
      if (HasFailure()) return;
    }
  }
}

std::vector<const Scenario*> Traced() { return ScenariosToSweep(0); }

INSTANTIATE_TEST_SUITE_P(Scenarios, FileSweep, ::testing::ValuesIn(Traced()), Named);

}  // namespace
}  // namespace pbx::sweeps
