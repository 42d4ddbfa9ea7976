// `pbxhost serve`: the web console on an address of the operator's choice
// (loopback unless told otherwise), until the stop flag is raised.
#pragma once

#include <cstdio>
#include <string>

#include "host/system/system.h"
#include "host/store/store.h"
#include "host/web/console.h"

namespace pbxhost::web {

struct ServeOptions {
  std::string listen = "127.0.0.1:8080";  // HOST:PORT; port 0 picks a free one
  ConsoleOptions console;
};

// Binds, prints one line "pbxhost serve: http://HOST:PORT/ ..." on `out`
// (flushed: a test reads the port from it), and a line on how to create
// the first account when there is none, or a warning when the address is
// not a loopback one; serves until `stop` is raised. Returns the exit
// status: 0 after a stop, 1 when the address cannot be bound (in use, by
// another server or program: the port is never shared), with the reason
// on standard error. Throws
// UserError for an accounts file that fails its checks.
int Serve(Store* store, const ServeOptions& options, StopFlag* stop, std::FILE* out);

}  // namespace pbxhost::web
