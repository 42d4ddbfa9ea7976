#include "records/framing.h"

#include <cstring>

#include "driver/driver.h"
#include "records/decode.h"
#include "records/trace.h"
#include "values/cp1250.h"

namespace pbx {
namespace {

constexpr auto kFullRecordHeader = Cp1250("Primljen je paket podataka:");
constexpr auto kShortLineMessage = Cp1250("Primljeni su podaci premale dužine");
constexpr auto kPartialLineHeader = Cp1250("Primljen je dio paketa podataka:");

constexpr unsigned char kCr = 0x0D;
constexpr unsigned char kLf = 0x0A;
constexpr unsigned char kSpace = 0x20;

}  // namespace

int ReadRecordLine(const DriverContext& context, Platform& platform, char* line) {
  const Timestamp stamp = platform.Now();
  std::memset(line, 0, kLineBufferSize);
  int held = 0;
  int result = 0;
  for (;;) {
    unsigned char byte = 0;
    result = context.ReadByte(context.host, &byte);
    if (result != PBX_READ_BYTE) break;
    if (byte == kCr || byte == kLf) {
      if (held > 0) break;
      continue;
    }
    if (byte < kSpace) continue;
    if (byte == kSpace && held <= 1) {
      // A line never starts with a space, nor with one character and a
      // space: the exchange's "* " style prefixes are given up whole.
      held = 0;
      line[0] = '\0';
      continue;
    }
    if (held < kRecordLength) line[held++] = static_cast<char>(byte);
  }
  // Positions from `held` on are still 0 from the clearing above, except
  // line[0] after a restart, which the restart cleared itself.

  if (result != PBX_READ_BYTE) {
    if (held > 0) {
      LogLine(context, stamp, kPartialLineHeader.c_str());
      LogLine(context, stamp, line);
      AppendTrace(context, platform, line, held);
    }
    return result == PBX_READ_STOP ? kStop : kNoRecord;
  }
  if (held == kRecordLength) {
    LogLine(context, stamp, kFullRecordHeader.c_str());
    LogLine(context, stamp, line);
    AppendTrace(context, platform, line, held);
    return kFullRecord;
  }
  LogLine(context, stamp, line);
  LogLine(context, stamp, kShortLineMessage.c_str());
  AppendTrace(context, platform, line, held);
  return kNoRecord;
}

int RunCallRecordLoop(const DriverContext& context, Platform& platform) {
  char line[kLineBufferSize] = {};
  if (context.StopRequested(context.host) != 0) return 0;
  for (;;) {
    const int result = ReadRecordLine(context, platform, line);
    if (result == kFullRecord) {
      DecodeCallRecord(context, platform, line);
    } else if (result != kNoRecord) {
      return 0;
    }
    if (context.StopRequested(context.host) != 0) return 0;
  }
}

}  // namespace pbx
