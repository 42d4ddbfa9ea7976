// The daily trace file beside the host executable: every framed line,
// stamped with its time of day, appended to <dir>/<YYYYMMDD>-comm.trace.
#pragma once

#include "pbxdriver.h"
#include "platform/platform.h"

namespace pbx {

// Appends the first `length` bytes of `bytes` as one trace line: the time
// of day, ": " and the bytes in one write, CR LF in a second. Failures are
// logged ("Nije uspjelo zapisivanje u TRACE datoteku") and never reach the
// caller. A line that a failed write left without its CR LF keeps what it
// got, and the next append ends it before its own line, so every line that
// is appended whole stands on a line of its own.
void AppendTrace(const DriverContext& context, Platform& platform, const char* bytes, int length);

}  // namespace pbx
