// The floors that the driver's interface sets, kept in a unit of their own
// so that the compiler cannot fold them into the benchmark loops.
#pragma once

#include <cstddef>

#include "pbxdriver.h"

namespace pbx::bench {

// Calls the context's ReadByte until it returns anything but a byte, and
// nothing else. Returns the number of bytes read.
long long ReadEveryByte(const DriverContext& context);

// One trace line appended in two writes, five system calls made directly:
// open (read and write, created if missing), seek to the end, write `line`,
// write CR LF, close. false when one of them failed.
bool AppendLineDirectly(const char* path, const char* line, std::size_t length);

// The three system calls that the trace makes for a line: open for
// appending (created if missing), one write of `line`, close.
bool AppendLineInOneWrite(const char* path, const char* line, std::size_t length);

}  // namespace pbx::bench
