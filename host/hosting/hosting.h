// The hosting room: what it takes to host the driver module.
//
// RunHost (run.h) is the room's one entry: it loads the module
// (driver_module.h), opens the store, the spool, the channel and the log
// (log.h), takes the exchange's command lease in command mode, and calls
// the driver's Run with a DriverContext (host_context.h) whose callbacks
// reach the channel, the log, a CallCollector (record lines and calls, into
// the spool) and a RequestHandler (the request in hand, from the queue).
// The driver's log texts the host reads meaning into come from the public
// pbxdriver_texts.h (driver_texts.h), declared once.
//
// It stands on channels, spool, store, requests, settings and system; the
// command line is the only room above it.
#pragma once

#include "host/hosting/driver_module.h"
#include "host/hosting/log.h"
#include "host/hosting/call_pricing.h"
#include "host/hosting/run.h"
