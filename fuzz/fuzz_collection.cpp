// Collection mode, fuzzed through the driver's real entry (RunDriver) with a
// lean host and the fake platform behind the watched one.
//
// Input: a prefix, then the channel.
//   byte 0   bits 0-2: number of channel faults (0-7)
//            bits 3-4: clock (0 still; 1 one millisecond per reading of the
//                      clock; 2 fifty milliseconds per read; 3 as 2, starting
//                      two seconds before midnight of a year's end)
//            bits 5-7: trace fault (1 open, 2 positioning, 3 write, 4 short
//                      write; anything else none)
//   byte 1   bits 0-3: the trace fault's call (1-16); bit 4: from then on;
//            bits 5-6: executable path (normal, no separator, empty, longer
//            than the path buffer)
//   then per fault three bytes: the read (little-endian 16 bits, counted from
//            1) and the result (bits 0-2: see ResultOf; bit 3: from then on)
//   the rest: the bytes the exchange sends, one read each; then a stop.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "fuzz/fuzz_host.h"
#include "tests/support/fake_platform.h"
#include "tests/sweeps/watch.h"
#include "tests/sweeps/watched_platform.h"

namespace pbx::fuzzing {
namespace {

void RunOne(const std::uint8_t* data, std::size_t size) {
  InputReader in(data, size);
  const std::uint8_t flags = in.Byte();
  const std::uint8_t trace = in.Byte();

  FuzzHost host;
  testing::FakePlatform fake;
  sweeps::WatchedPlatform platform(fake);
  platform.read_back = [&fake](const std::string& path) {
    const auto it = fake.files.find(path);
    return it == fake.files.end() ? std::string() : it->second;
  };

  const int clock = (flags >> 3) & 3;
  if (clock == 1) fake.now_step_ms = 1;
  if (clock == 3) fake.SetNow(2026, 12, 31, 23, 59, 58);
  switch ((trace >> 5) & 3) {
    case 1: fake.executable_path = "host"; break;
    case 2: fake.executable_path = ""; break;
    case 3: fake.executable_path = "/" + std::string(300, 'd') + "/host"; break;
    default: break;
  }
  testing::Fault* fault = nullptr;
  switch (flags >> 5) {
    case 1: fault = &platform.open_fault; break;
    case 2:
    case 3: fault = &platform.write_fault; break;
    case 4: fault = &platform.write_fault; platform.short_writes = true; break;
    default: break;
  }
  if (fault != nullptr) {
    fault->at = (trace & 15) + 1;
    fault->persistent = (trace & 16) != 0;
  }

  std::vector<sweeps::ReadFault> faults;
  for (int i = 0, n = flags & 7; i < n; ++i) {
    const int low = in.Byte();
    const int read = (low | (in.Byte() << 8)) + 1;
    const std::uint8_t result = in.Byte();
    faults.push_back({read, ResultOf(result & 7), (result & 8) != 0});
  }
  while (!in.empty()) host.Byte(in.Byte());

  sweeps::Watch watch(host.context());
  watch.Attach(&platform);
  watch.faults = faults;
  // A channel that never recovers: the host gives up after a few polls.
  watch.stop_polls_after_fault = 3;
  if (clock >= 2) watch.before_read = [&fake](int) { fake.AdvanceMs(50); };

  const int result = RunDriver(watch.context(), platform);
  watch.Finish();
  std::string findings = watch.Report();
  if (result != 0) findings += "RunDriver returned " + std::to_string(result) + "\n";
  if (fake.open_files() != 0) findings += "a trace file was left open\n";
  // Every read is a scripted step, a fault or the stop after the script.
  const int bound = static_cast<int>(host.script_size()) + static_cast<int>(faults.size()) + 4;
  if (watch.reads() > bound) {
    findings += std::to_string(watch.reads()) + " reads for " + std::to_string(bound) + "\n";
  }
  // The files hold exactly what the appends stored.
  std::map<std::string, std::string> stored;
  for (const auto& a : platform.appends()) stored[a.path] += a.stored;
  for (const auto& [path, content] : fake.files) {
    if (stored[path] != content) findings += "trace file " + path + " holds other bytes\n";
  }
  FailOn(findings);
}

}  // namespace
}  // namespace pbx::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pbx::fuzzing::RunOne(data, size);
  return 0;
}
