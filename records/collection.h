// The call-record mode: read a byte, push it into the framer, and for every
// line the framer completes (or a read cuts off) log it, trace it and, for
// a full record, decode it.
#pragma once

#include "pbxdriver.h"
#include "platform/platform.h"
#include "records/trace.h"

namespace pbx {

// What ReadRecordLine framed.
enum class LineResult {
  kFullRecord,  // a full record of 60 characters is in the buffer
  kNoRecord,    // a short or partial line was reported, or nothing
  kStop,        // reading ended with a stop
};

// Frames one line into `line` (kLineBufferSize bytes): clears it, reads
// bytes until a line end or a nonzero read result, and reports what it
// framed through Log (two lines, stamped with the time the call was
// entered) and then the trace. On return every position after the line
// holds 0.
LineResult ReadRecordLine(const DriverContext& context, Platform& platform, TraceFile& trace,
                          char* line);

// Frames lines until StopRequested or a stop read, and decodes every full
// record. Returns 0.
int RunCallRecordLoop(const DriverContext& context, Platform& platform);

}  // namespace pbx
