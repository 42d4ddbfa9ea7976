/*
 * Turns the host's bytes into reported lines and full lines into decoded calls. RunCallRecordLoop
 * owns the line buffer, the trace and the month cache for a whole run. ReadRecordLine fills and
 * reports the buffer before DecodeCallRecord cuts it up in place, so the log and trace get the
 * uncut text.
 */
#include "records/collection.h"

#include "pbxdriver_texts.h"
#include "platform/host_calls.h"
#include "records/decode.h"
#include "records/framer.h"
#include "records/record_line.h"
#include "values/cp1250.h"

namespace pbx {
namespace {

constexpr auto kFullRecordHeader = Cp1250Bytes(PBX_TEXT_FULL_RECORD);
constexpr auto kShortLineMessage = Cp1250Bytes(PBX_TEXT_SHORT_LINE);
constexpr auto kPartialLineHeader = Cp1250Bytes(PBX_TEXT_PARTIAL_LINE);

}  // namespace

LineResult ReadRecordLine(const DriverContext& context, Platform& platform, TraceFile& trace,
                          char* line) {
  const Timestamp stamp = platform.Now();
  LineFramer framer(line);
  framer.Start();
  // The byte loop is the hottest code of the mode: the callback and its
  // argument are taken out of the context once per line, not per byte.
  const ReadByteFn read = context.ReadByte;
  void* const host = context.host;
  int result = PBX_READ_BYTE;
  unsigned char byte = 0;  // looked at only after a read that stored it
  for (;;) {
    result = read(host, &byte);
    if (result != PBX_READ_BYTE) break;
    if (framer.Push(byte) == FramerStep::kLineEnded) break;
  }
  const int length = framer.length();

  // The next call clears the buffer, so characters held at a read without a byte are reported now
  // or lost; they are never joined to later ones.
  if (result != PBX_READ_BYTE) {
    if (length > 0) {
      LogLine(context, stamp, kPartialLineHeader.c_str());
      LogLine(context, stamp, line);
      trace.Append(line, length);
    }
    return result == PBX_READ_STOP ? LineResult::kStop : LineResult::kNoRecord;
  }
  // The framer drops characters past the 60th, so a line of 70 arrives as 60 and counts as full.
  if (length == kRecordLength) {
    LogLine(context, stamp, kFullRecordHeader.c_str());
    LogLine(context, stamp, line);
    trace.Append(line, length);
    return LineResult::kFullRecord;
  }
  // Here 1 to 59 characters are held: a line end with none held does not leave the loop.
  LogLine(context, stamp, line);
  LogLine(context, stamp, kShortLineMessage.c_str());
  trace.Append(line, length);
  return LineResult::kNoRecord;
}

int RunCallRecordLoop(const DriverContext& context, Platform& platform) {
  char line[kLineBufferSize] = {};
  if (PollStop(context)) return 0;
  TraceFile trace(context, platform);
  ClockMonthCache clock_month;
  for (;;) {
    const LineResult result = ReadRecordLine(context, platform, trace, line);
    if (result == LineResult::kFullRecord) {
      DecodeCallRecord(context, platform, line, clock_month);
    } else if (result == LineResult::kStop) {
      return 0;
    }
    // Reads that gave no byte come through here too, and simply lead to another try.
    if (PollStop(context)) return 0;
  }
}

}  // namespace pbx
