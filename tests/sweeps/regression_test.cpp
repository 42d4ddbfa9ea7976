// Findings of the sweeps and fuzzers that need a case of their own.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/fake_host.h"
#include "tests/support/fake_platform.h"
#include "records/trace.h"

namespace pbx::sweeps {
namespace {

// A write that failed after storing part of its line (a full disk) leaves
// that part without its end; the next append must not continue it, or a
// reader of the file sees one line made of two, with the second line's
// stamp in the middle of it.
TEST(TraceRegression, LineAfterALostLineEndStartsALineOfItsOwn) {
  testing::FakeHost host;
  testing::FakePlatform platform;
  platform.files["/opt/pbx/20260320-comm.trace"] = "12:00:00: FIR";  // what the short write left
  platform.write_fault.at = 1;
  TraceFile trace(host.context(), platform);
  trace.Append("FIRST", 5);   // fails: the run must look at the tail again
  trace.Append("SECOND", 6);
  ASSERT_EQ(platform.files.size(), 1u);
  const std::string& file = platform.files.begin()->second;
  EXPECT_EQ(file, "12:00:00: FIR\r\n12:00:00: SECOND\r\n");
}

}  // namespace
}  // namespace pbx::sweeps
