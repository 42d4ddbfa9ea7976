// pbxhost demo: the whole road on one machine, with no exchange and no
// configuration. Starts the simulator (../sim/pbxsim beside this
// executable) on a pseudo-terminal, collects its call records for a few
// seconds, then carries out a permit and a bar request against a second
// simulator, and prints a summary: records stored, requests done, and where
// the trace file, the log and the database are.
#pragma once

#include <string>

#include "host/settings/settings.h"

namespace pbxhost {

struct DemoOptions {
  std::string directory;  // empty: a new /tmp/pbxhost-demo-XXXXXX
  int records = 12;
};

// The process's exit status: 0 when every step worked. Throws
// SettingsError for options it cannot take: a record count out of 1..1000,
// or a directory that already holds an earlier demo's files (its database
// would add the earlier calls to this demo's).
int RunDemo(const DemoOptions& options);

}  // namespace pbxhost
