// The built module, loaded by path and driven through Run with the real
// platform: what a host compiled apart sees. The same program is built
// natively (libpbxdriver.so) and for 32-bit Windows (pbxdriver.dll, run
// under Wine).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/module/module_loader.h"
#include "tests/module/scenario_runner.h"
#include "tests/module/scenarios.h"
#include "tests/support/fake_host.h"

#ifndef PBX_MODULE_PATH
#error "PBX_MODULE_PATH names the module under test"
#endif

namespace pbx::testing {

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of
// Scenario, outside the unnamed one.
void PrintTo(const Scenario& scenario, std::ostream* os) { *os << scenario.name; }

namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

std::vector<std::string> WithCurrentYear(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  // The qualified name is needed: inside this function the plain name finds only the vector
  // overload, which hides the one for a single text.
  for (const std::string& t : texts) out.push_back(pbx::testing::WithCurrentYear(t));
  return out;
}

class ModuleTest : public ::testing::Test {
 protected:
  LoadedModule module{PBX_MODULE_PATH};
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test calls Run through a
  // null pointer.
  void SetUp() override { ASSERT_TRUE(module.loaded()) << module.error(); }
};

TEST_F(ModuleTest, RunReturnsZeroInBothModesOnAnEarlyStop) {
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    FakeHost host;
    host.context().commandMode = mode;
    // The stop is raised before Run starts, so the expected outcome is a result of 0 without a
    // single ReadByte.
    host.RaiseStop();
    EXPECT_EQ(module.Run(&host.context()), 0);
    EXPECT_EQ(host.reads(), 0);
  }
}

class ScenarioTest : public ModuleTest, public ::testing::WithParamInterface<Scenario> {
 protected:
  // Plays the row once and compares the outcome with it. The checks are EXPECTs, so one mismatch
  // still lets the later ones report.
  void Play() {
    const Scenario& s = GetParam();
    const ScenarioOutcome o = PlayScenario(module, s);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.stack_drift, 0) << "the stack pointer moved across Run";
    EXPECT_THAT(o.faults, IsEmpty());
    EXPECT_THAT(o.logs, ElementsAreArray(WithCurrentYear(s.logs)));
    EXPECT_THAT(o.stored, ElementsAreArray(WithCurrentYear(s.stored)));
    EXPECT_EQ(o.written, s.written);
    // Request events are compared only for rows that run in a command mode.
    if (s.command_mode != 0) {
      EXPECT_THAT(o.request_events, ElementsAreArray(s.request_events));
    }
    // The trace is not read when the day changed, so an empty o.trace would say nothing.
    if (!o.day_changed) {
      EXPECT_THAT(o.trace, ElementsAreArray(s.trace));
    }
  }
};

std::string NameOf(const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; }

class CollectionScenario : public ScenarioTest {};
TEST_P(CollectionScenario, HostSeesWhatTheRowSays) { Play(); }
INSTANTIATE_TEST_SUITE_P(Module, CollectionScenario, ::testing::ValuesIn(CollectionScenarios()),
                         NameOf);

class EnduranceScenario : public ScenarioTest {};
TEST_P(EnduranceScenario, HostSeesWhatTheRowSays) { Play(); }
INSTANTIATE_TEST_SUITE_P(Module, EnduranceScenario, ::testing::ValuesIn(EnduranceScenarios()),
                         NameOf);

class CommandScenario : public ScenarioTest {};
TEST_P(CommandScenario, HostSeesWhatTheRowSays) { Play(); }
INSTANTIATE_TEST_SUITE_P(Module, CommandScenario, ::testing::ValuesIn(CommandScenarios()), NameOf);

}  // namespace
}  // namespace pbx::testing
