// The sweeps against the built module, loaded by path and driven through Run
// with the real platform: natively, and for 32-bit Windows under Wine, where
// the Win32 file layer's failure paths run for real.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/system_platform.h"
#include "tests/module/module_loader.h"
#include "tests/module/scenario_runner.h"
#include "tests/module/scenarios.h"
#include "tests/support/fake_host.h"
#include "tests/sweeps/sweep_scenarios.h"
#include "tests/support/value_helpers.h"
#include "values/cp1250.h"
#include "values/datetime.h"

#ifndef PBX_MODULE_PATH
#error "PBX_MODULE_PATH names the module under test"
#endif

namespace pbx::sweeps {
namespace {

using testing::HostCall;
using testing::PlayOptions;
using testing::Scenario;
using testing::ScenarioOutcome;

constexpr int kCollectionResults[] = {PBX_READ_STOP, PBX_READ_TIMEOUT, 1, INT_MIN};
constexpr auto kTraceFailed = Cp1250("Nije uspjelo zapisivanje u TRACE datoteku");

std::string TraceFileOfToday() {
  SystemPlatform platform;
  char day[16];
  Format(platform.Now(), "%Y%m%d", day, sizeof day);
  return testing::ProgramDirectory() + testing::PathSeparator() + day + "-comm.trace";
}

[[maybe_unused]] std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int Reads(const ScenarioOutcome& out) {
  int n = 0;
  for (const HostCall& c : out.calls) n += c.kind == HostCall::kRead;
  return n;
}

// The lines the framing rules make of the reads of a run.
std::vector<std::string> FramedTexts(const ScenarioOutcome& out) {
  std::vector<std::string> lines;
  std::string held;
  for (const HostCall& c : out.calls) {
    if (c.kind != HostCall::kRead) continue;
    if (c.value != PBX_READ_BYTE) {
      if (!held.empty()) lines.push_back(held);
      held.clear();
      continue;
    }
    const unsigned char b = static_cast<unsigned char>(c.text[0]);
    if (b == '\r' || b == '\n') {
      if (!held.empty()) lines.push_back(held);
      held.clear();
    } else if (b == ' ' && held.size() <= 1) {
      held.clear();
    } else if (b >= 0x20 && held.size() < 60) {
      held += static_cast<char>(b);
    }
  }
  return lines;
}

// No request left in hand: every delivery is followed by a requeue or a
// finish of the same number.
std::string RequestInHand(const ScenarioOutcome& out) {
  std::string in_hand;
  for (const HostCall& c : out.calls) {
    if (c.kind == HostCall::kFetch && c.value == 0) in_hand = c.text.empty() ? "?" : c.text;
    if (c.kind == HostCall::kRequeue || c.kind == HostCall::kFinish) in_hand.clear();
  }
  return in_hand;
}

class ModuleSweep : public ::testing::Test {
 protected:
  testing::LoadedModule module{PBX_MODULE_PATH};
  void SetUp() override {
    ASSERT_TRUE(module.loaded()) << module.error();
    std::remove(TraceFileOfToday().c_str());
  }
  void TearDown() override { std::remove(TraceFileOfToday().c_str()); }
};

// Collection mode has no sleeps: every read of every scenario, with a stop
// and with a time-out and failure codes, once.
TEST_F(ModuleSweep, CollectionScenariosAtEveryRead) {
  for (const Scenario& s : testing::CollectionScenarios()) {
    SCOPED_TRACE(s.name);
    const ScenarioOutcome base = testing::PlayScenario(module, s);
    ASSERT_TRUE(base.faults.empty()) << base.faults[0];
    const int n = Reads(base);
    const int step = n > 400 ? n / 100 : 1;  // a run of hundreds of records: a hundred points
    for (int k = 1; k <= n + 1; k += (k < 130 ? 1 : step)) {
      for (int result : kCollectionResults) {
        SCOPED_TRACE("result " + std::to_string(result) + " at read " + std::to_string(k));
        std::remove(TraceFileOfToday().c_str());
        const ScenarioOutcome out = testing::PlayScenario(module, s, PlayOptions{k, result, false});
        EXPECT_EQ(out.result, 0);
        EXPECT_TRUE(out.faults.empty()) << (out.faults.empty() ? "" : out.faults[0]);
        if (result == PBX_READ_STOP && k <= n) {
          EXPECT_EQ(Reads(out), k) << "no read after the stop";
        }
        if (!out.day_changed) {
          EXPECT_EQ(out.trace, FramedTexts(out));
        }
        if (HasFailure()) return;
      }
    }
  }
}

// Command mode sleeps for real (a second before the first fetch): three
// faults per scenario.
TEST_F(ModuleSweep, CommandScenariosAtChosenReads) {
  for (const Scenario& s : testing::CommandScenarios()) {
    SCOPED_TRACE(s.name);
    const ScenarioOutcome base = testing::PlayScenario(module, s);
    ASSERT_TRUE(base.faults.empty()) << base.faults[0];
    const int n = Reads(base);
    if (n == 0) continue;
    // A stop in the middle and at the last read, a failure at the first.
    const struct {
      int at;
      int result;
    } kFaults[] = {{(n + 1) / 2, PBX_READ_STOP}, {n, PBX_READ_STOP}, {1, INT_MIN}};
    for (const auto& [k, result] : kFaults) {
      {
        SCOPED_TRACE("result " + std::to_string(result) + " at read " + std::to_string(k));
        const ScenarioOutcome out = testing::PlayScenario(module, s, PlayOptions{k, result, false});
        EXPECT_EQ(out.result, 0);
        EXPECT_TRUE(out.faults.empty()) << (out.faults.empty() ? "" : out.faults[0]);
        EXPECT_EQ(RequestInHand(out), "") << "a delivered request was neither finished nor requeued";
        if (result == PBX_READ_STOP) {
          EXPECT_LE(Reads(out), k + 1);
        }
        if (HasFailure()) return;
      }
    }
  }
}

// Two records and a short line against a trace file that cannot be opened:
// each line is logged as always, then one failure line; the calls are stored.
void ExpectEveryLineFailsToTrace(const testing::LoadedModule& module) {
  testing::FakeHost host;
  const std::string record = Record("01151435", "00230", "  12", 'M', "123", "201");
  host.Feed(record + "\r\n" + record + "\r\nSHORT\r\n");
  EXPECT_EQ(module.Run(&host.context()), 0);
  const std::vector<std::string> logs = host.Logs();
  int failures = 0;
  for (const std::string& line : logs) failures += line == kTraceFailed.c_str();
  EXPECT_EQ(failures, 3);
  ASSERT_GE(logs.size(), 3u);
  EXPECT_EQ(logs[2], kTraceFailed.c_str()) << "the failure follows the line's two log lines";
  EXPECT_EQ(host.stored.size(), 2u);
}

TEST_F(ModuleSweep, TraceDirectoryNotWritable) {
  // A directory where the day's file should be: neither open nor create can
  // succeed, for any user (root included, which a read-only mode would not
  // stop).
  const std::string path = TraceFileOfToday();
#if defined(_WIN32)
  ASSERT_TRUE(CreateDirectoryA(path.c_str(), nullptr));
#else
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
#endif
  ExpectEveryLineFailsToTrace(module);
#if defined(_WIN32)
  RemoveDirectoryA(path.c_str());
#else
  rmdir(path.c_str());
#endif
}

TEST_F(ModuleSweep, TraceFileHeldWithoutSharing) {
#if defined(_WIN32)
  const std::string path = TraceFileOfToday();
  HANDLE held = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  ExpectEveryLineFailsToTrace(module);
  CloseHandle(held);
  // Released, the file takes the next lines whole.
  testing::FakeHost host;
  host.Feed("FIRST LINE\r\nSECOND LINE\r\n");
  EXPECT_EQ(module.Run(&host.context()), 0);
  const std::string trace = ReadAll(path);
  ASSERT_EQ(trace.size(), 2u * 10 + 10 + 11 + 2 * 2);
  EXPECT_EQ(trace.substr(10, 12), "FIRST LINE\r\n");
  EXPECT_EQ(trace.substr(trace.size() - 13), "SECOND LINE\r\n");
#else
  GTEST_SKIP() << "POSIX files have no share modes";
#endif
}

}  // namespace
}  // namespace pbx::sweeps
