#include "driver/driver.h"

#include "commands/request_loop.h"
#include "records/collection.h"

namespace pbx {

int RunDriver(const DriverContext& context, Platform& platform) {
  // commandMode is read once, here; every other setting at its use.
  if (context.commandMode != 0) {
    RunCommandLoop(context, platform);
  } else {
    RunCallRecordLoop(context, platform);
  }
  return 0;
}

}  // namespace pbx
