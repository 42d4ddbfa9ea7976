// The built module, loaded by path and driven through Run with the real
// platform: what a host compiled apart sees.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/system_platform.h"
#include "tests/module/module_loader.h"
#include "tests/support/fake_host.h"
#include "values/datetime.h"

#ifndef PBX_MODULE_PATH
#error "PBX_MODULE_PATH names the module under test"
#endif

namespace pbx::testing {
namespace {

using ::testing::ElementsAre;

std::string TraceFileOfToday() {
  SystemPlatform platform;
  char day[16];
  Format(platform.Now(), "%Y%m%d", day, sizeof day);
  return ProgramDirectory() + "/" + day + "-comm.trace";
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ModuleTest : public ::testing::Test {
 protected:
  DriverModule module{PBX_MODULE_PATH};
  void SetUp() override { ASSERT_TRUE(module.loaded()) << module.error(); }
};

TEST_F(ModuleTest, RunReturnsZeroInBothModesOnAnEarlyStop) {
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    FakeHost host;
    host.context().commandMode = mode;
    host.RaiseStop();
    EXPECT_EQ(module.Run(&host.context()), 0);
    EXPECT_EQ(host.reads(), 0);
  }
}

TEST_F(ModuleTest, CollectionLogsAndTracesEveryLine) {
  const std::string trace_path = TraceFileOfToday();
  std::remove(trace_path.c_str());
  FakeHost host;
  host.Feed("* HELLO\r\nSHORT LINE\r\n").Feed("PARTIAL").Read(PBX_READ_STOP);
  EXPECT_EQ(module.Run(&host.context()), 0);
  EXPECT_THAT(host.Logs(), ElementsAre("HELLO", "Primljeni su podaci premale du\x9Eine",
                                       "SHORT LINE", "Primljeni su podaci premale du\x9Eine",
                                       "Primljen je dio paketa podataka:", "PARTIAL"));
  const std::string trace = ReadAll(trace_path);
  // Three lines of "HH:MM:SS: " + bytes + CR LF.
  ASSERT_EQ(trace.size(), (10 + 5 + 2) + (10 + 10 + 2) + (10 + 7 + 2));
  EXPECT_EQ(trace.substr(10, 7), "HELLO\r\n");
  EXPECT_EQ(trace.substr(trace.size() - 9), "PARTIAL\r\n");
  std::remove(trace_path.c_str());
}

}  // namespace
}  // namespace pbx::testing
