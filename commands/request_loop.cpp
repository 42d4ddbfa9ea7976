#include "commands/request_loop.h"

namespace pbx {

// Placeholder until the command mode lands.
int RunCommandLoop(const DriverContext&, Platform&) { return 0; }
int ProcessRequest(const DriverContext&, Platform&, CommandRequest*) { return -1; }
void CountFailedAttempt(const DriverContext&, Platform&, CommandRequest*) {}

}  // namespace pbx
