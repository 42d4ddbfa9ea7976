// Plays one scenario against the loaded module, through Run, with the real
// platform, as a host compiled apart would, and reports what happened.
//
// The runner stands between the driver and a FakeHost and checks the
// interface itself while the scenario runs:
//   - the DriverContext handed to Run lies inside a larger host record; every
//     host-owned byte of it and of the CommandRequest carries a canary
//     pattern, and the whole context must come back unchanged;
//   - every callback has a slot of its own and must receive the runner's
//     host value first;
//   - the strings the driver creates must live on the process heap, and the
//     host releases them there; the strings the host assigns must be released
//     by the driver, so none is still allocated after Run;
//   - the stack pointer must be unchanged across Run (32-bit Windows);
//   - log times lie within the run; nothing but the day's trace file
//     appears beside the program or the module.
// Every broken rule becomes one line of `faults`.
#pragma once

#include <string>
#include <vector>

#include "tests/module/module_loader.h"
#include "tests/module/scenarios.h"
#include "tests/support/fake_host.h"

namespace pbx::testing {

struct PlayOptions {
  // Read number `inject_at_read` (1-based, over every ReadByte; 0: none)
  // answers `injected_result` instead of the channel; with `persistent`
  // every read from there on does. A stop (-99) injected this way is
  // reported by every later poll and read, as a real host does.
  int inject_at_read = 0;
  int injected_result = PBX_READ_STOP;
  bool persistent = false;
};

struct ScenarioOutcome {
  int result = -1;
  long stack_drift = 0;
  std::vector<HostCall> calls;
  std::vector<std::string> logs;
  std::vector<std::string> stored;          // RenderStoredCall
  std::vector<std::string> request_events;  // RenderRequestEvent, non-empty ones
  std::string written;
  std::vector<std::string> trace;  // lines appended to the trace file, stamps removed
  bool day_changed = false;        // the date changed during the run: trace not read
  std::vector<std::string> faults;
};

ScenarioOutcome PlayScenario(const LoadedModule& module, const Scenario& scenario,
                             const PlayOptions& options = {});

// `text` with every "{Y}" replaced by the current year.
std::string WithCurrentYear(const std::string& text);

}  // namespace pbx::testing
