// Command mode, fuzzed through the driver's real entry (RunDriver) with a
// lean host and the fake platform: the input writes the host's settings, its
// requests (codes, directory numbers and categories of any bytes) and every
// answer of the exchange.
//
// Input:
//   byte 0   bit 0: echoMode; bits 1-2: maxRetries (-1, 0, 1, 3); bits 3-4:
//            responseTimeout (0, 1, 30, 3600 s); bits 5-6: FetchRequest's
//            answer once the queue is empty (1, 1000, -1, -1000); bit 7: the
//            clock starts ten seconds before midnight and jumps back two
//            hours at the first pending check
//   byte 1   bits 0-1: requests (0-3); bits 2-3: sign-on texts (none, the
//            first, the second, both); bits 4-5: how long a read time-out
//            takes the host (0, 100, 1000, 5000 ms)
//   per request: the code (0 "66", 1 "67", 2 "6", 3 "", else that many
//            bytes modulo 5 follow), the directory number (a length modulo
//            40, then its bytes), the category (a length modulo 12, then its
//            bytes), the attempts so far (a signed byte)
//   the rest: what the exchange sends, one read per byte; 0xFE starts an
//            escape: 0xFE 0xFE is the byte 0xFE, 0xFE s is the read result
//            ResultOf(s). After it the line stays silent (-3).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "driver/driver.h"
#include "fuzz/fuzz_host.h"
#include "tests/support/fake_platform.h"
#include "tests/sweeps/watch.h"
#include "tests/sweeps/watched_platform.h"

namespace pbx::fuzzing {
namespace {

constexpr std::uint8_t kEscape = 0xFE;
// See the command sweep: what one category change may spend on reads that
// bring no byte, besides one echo read per byte sent.
constexpr int kNonByteReadsPerDispatch = 3 * (1 + 10 + 3) + 2 * 3 + 1 + 1;
// The host gives up on a run that goes on this long.
constexpr int kPollBudget = 3000;

const char* const kSecret1 = "OPERATOR7";
const char* const kSecret2 = "Tajna#Lozinka9";

std::string Code(InputReader& in) {
  const std::uint8_t c = in.Byte();
  switch (c) {
    case 0: return "66";
    case 1: return "67";
    case 2: return "6";
    case 3: return "";
    default: return in.Bytes(c % 5);
  }
}

void RunOne(const std::uint8_t* data, std::size_t size) {
  InputReader in(data, size);
  const std::uint8_t settings = in.Byte();
  const std::uint8_t shape = in.Byte();

  FuzzHost host;
  testing::FakePlatform fake;
  sweeps::WatchedPlatform platform(fake);
  DriverContext& c = host.context();
  c.commandMode = 1;
  c.echoMode = settings & 1;
  static constexpr int kRetries[] = {-1, 0, 1, 3};
  static constexpr int kTimeouts[] = {0, 1, 30, 3600};
  static constexpr int kWhenEmpty[] = {1, 1000, -1, -1000};
  static constexpr int kReadTimeoutMs[] = {0, 100, 1000, 5000};
  c.maxRetries = kRetries[(settings >> 1) & 3];
  c.responseTimeout = kTimeouts[(settings >> 3) & 3];
  host.fetch_when_empty = kWhenEmpty[(settings >> 5) & 3];
  const bool jumps = (settings & 0x80) != 0;
  if ((shape >> 2) & 1) host.sign_on_text1 = kSecret1;
  if ((shape >> 3) & 1) host.sign_on_text2 = kSecret2;
  host.clock = &fake;
  host.timeout_read_ms = kReadTimeoutMs[(shape >> 4) & 3];
  host.pending_step_ms = 1000;
  host.after_script = PBX_READ_TIMEOUT;
  if (jumps) fake.SetNow(2026, 3, 20, 23, 59, 50);

  for (int i = 0, n = shape & 3; i < n; ++i) {
    Request r;
    r.code = Code(in);
    r.directory_number = in.Bytes(in.Byte() % 40);
    r.category = in.Bytes(in.Byte() % 12);
    r.attempts = static_cast<std::int8_t>(in.Byte());
    host.queue.push_back(r);
  }
  int escapes = 0;
  while (!in.empty()) {
    const std::uint8_t b = in.Byte();
    if (b != kEscape) {
      host.Byte(b);
      continue;
    }
    const std::uint8_t s = in.Byte();
    if (s == kEscape) {
      host.Byte(kEscape);
    } else {
      host.Result(ResultOf(s));
      ++escapes;
    }
  }

  sweeps::Watch watch(c);
  watch.Attach(&platform);
  watch.secrets = {kSecret1, kSecret2};
  watch.stop_at_poll = kPollBudget;
  bool jumped = false;
  watch.on_waiting = [&](int waiting) {
    if (waiting == 1 && jumps && !jumped) {
      jumped = true;
      fake.AdvanceMs(-2.0 * 3600 * 1000);
    }
  };

  const int result = RunDriver(watch.context(), platform);
  watch.Finish();
  std::string findings = watch.Report();
  if (result != 0) findings += "RunDriver returned " + std::to_string(result) + "\n";
  if (!fake.files.empty()) findings += "command mode wrote a trace file\n";
  const int echo_reads = c.echoMode != 0 ? watch.writes() : 0;
  const int non_byte = watch.reads() - watch.byte_reads();
  const int bound = (watch.dispatches() + 1) * kNonByteReadsPerDispatch + echo_reads + escapes + 1;
  if (non_byte > bound) {
    findings += std::to_string(non_byte) + " reads without a byte, bound " + std::to_string(bound) + "\n";
  }
  FailOn(findings);
}

}  // namespace
}  // namespace pbx::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pbx::fuzzing::RunOne(data, size);
  return 0;
}
