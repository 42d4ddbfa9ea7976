// The module's work behind the exported Run: the choice between the two
// modes, with the platform passed in (Run passes the system's).
#pragma once

#include "pbxdriver.h"
#include "platform/platform.h"

namespace pbx {

// Reads commandMode once: 0 runs the call-record loop, any other value the
// command loop. Returns 0 in every case.
int RunDriver(const DriverContext& context, Platform& platform);

}  // namespace pbx
