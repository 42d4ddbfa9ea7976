// The daily trace file beside the host executable: every framed line,
// stamped with its time of day, appended to <dir>/<YYYYMMDD>-comm.trace.
#pragma once

#include "driver/pbxdriver.h"
#include "platform/platform.h"

namespace pbx {

// Appends the first `length` bytes of `bytes` as one trace line. Failures are
// logged ("Nije uspjelo zapisivanje u TRACE datoteku") and never reach the
// caller.
void AppendTrace(const DriverContext& context, Platform& platform, const char* bytes, int length);

}  // namespace pbx
