// The exchange's call-record line, built for tests from its fields.
#pragma once

#include <string>

namespace pbx::testing {

// A call-record line of exactly 60 columns: `when` MMDDHHMM (8), a space,
// `duration` HMMSS (5, column 13 may be a space), a space, `pulses` (4), a
// space, the call type, 17 spaces, `dialled` padded to 16, a space,
// `extension` right-aligned in 5.
std::string RecordLine(const char* when, const char* duration, const char* pulses, char type,
                       const char* dialled, const char* extension);

}  // namespace pbx::testing
