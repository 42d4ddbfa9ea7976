// One run of the driver with validated settings, in steps: loads the
// module; opens the store and the spool, the channel, the log; takes the
// exchange's command lease (command mode); calls Run, again after each end
// of its own, until a stop (or, with until_idle in command mode, until the
// queue is empty); and stops: the last status row, the lease given back.
#pragma once

#include <string>
#include <vector>

#include "host/settings/settings.h"
#include "host/system/system.h"

namespace pbxhost {

struct RunOptions {
  bool log_to_stdout = true;
  // Stops besides the signal one (the demo ends its collection with one).
  std::vector<const StopFlag*> stops;
};

struct RunResult {
  int exit_code = 0;  // 0; 2 for a bad setting; 1 when something could not be opened
  std::string error;  // the one line to print for a failure
  long long calls_stored = 0;
  long long requests_finished = 0;
};

// Every time and wait of the run (the log's and the store's stamps, the
// channel's time-outs, the heartbeat, the restart delay) is `clock`'s.
RunResult RunHost(const Settings& settings, const RunOptions& options, Clock& clock);

}  // namespace pbxhost
