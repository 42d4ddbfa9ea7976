// The few calls through which both modes reach the host beyond their own
// callbacks: a log line, the stop poll and the read of one byte. Everything
// above the platform layer uses these; they add nothing but the `host`
// argument that every callback takes first.
#pragma once

#include "pbxdriver.h"

namespace pbx {

// One log line through the host.
inline void LogLine(const DriverContext& context, const Timestamp& time, const char* text) {
  context.Log(context.host, &time, text);
}

// Whether the host wants Run to return.
inline bool PollStop(const DriverContext& context) {
  return context.StopRequested(context.host) != 0;
}

// One byte from the exchange into *byte; the read result (PBX_READ_*, or
// any other value for a failed read).
inline int ReadOneByte(const DriverContext& context, unsigned char* byte) {
  return context.ReadByte(context.host, byte);
}

}  // namespace pbx
