// Findings of the sweeps and fuzzers that need a case of their own.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/fake_host.h"
#include "tests/support/fake_platform.h"
#include "records/trace.h"

namespace pbx::sweeps {
namespace {

// The trace writer writes a line, then its CR LF as a second write. When only
// that second write fails, the line stays without its end; the next append
// must not continue it, or a reader of the file sees one line made of two,
// with the second line's stamp in the middle of it.
TEST(TraceRegression, LineAfterALostLineEndStartsALineOfItsOwn) {
  testing::FakeHost host;
  testing::FakePlatform platform;
  platform.write_fault.at = 2;  // the first line's CR LF
  AppendTrace(host.context(), platform, "FIRST", 5);
  AppendTrace(host.context(), platform, "SECOND", 6);
  ASSERT_EQ(platform.files.size(), 1u);
  const std::string& trace = platform.files.begin()->second;
  EXPECT_NE(trace.find("\r\n12:00:00: SECOND\r\n"), std::string::npos) << trace;
}

}  // namespace
}  // namespace pbx::sweeps
