// The module's one export. Loading and unloading need nothing of ours: the
// driver keeps no global state, so there is nothing to set up or tear down.
#include "driver/driver.h"
#include "platform/system_platform.h"

extern "C" PBX_EXPORT int PBX_ENTRY Run(DriverContext* context) {
  pbx::SystemPlatform platform;
  return pbx::RunDriver(*context, platform);
}
