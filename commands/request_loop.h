// The command mode: takes permit/bar requests from the host's queue, carries
// them out on the exchange, watches pending ones against responseTimeout and
// requeues or gives them up.
#pragma once

#include "driver/pbxdriver.h"
#include "platform/platform.h"

namespace pbx {

// Runs until a stop or a positive FetchRequest result. Returns 0.
int RunCommandLoop(const DriverContext& context, Platform& platform);

// One step of the loop: 0 to go on, -1 to end it.
int ProcessRequest(const DriverContext& context, Platform& platform, CommandRequest* request);

// Counts one failed attempt after a response time-out; requeues the request
// or gives it up with "0001".
void CountFailedAttempt(const DriverContext& context, Platform& platform,
                        CommandRequest* request);

}  // namespace pbx
