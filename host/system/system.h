// The system room: the operating system as the rest of the host sees it.
// Nothing here knows the driver's callbacks, the store or the exchange.
//
// - clock.h: the one way the host reads the time or waits (Clock; the
//   SystemClock that each command makes and hands down; tests hand a
//   FakeClock, testkit/fake_clock.h). No other file of the host reads the
//   system's clock, sleeps or polls with a time-out.
// - ole_time.h: the driver's date-time values (OLE dates) and local times
//   as the ISO 8601 texts the store and the log keep.
// - stop.h: the stop flag, raised by SIGINT and SIGTERM or by the host,
//   async-signal-safe, with a descriptor a poll can wait on.
// - process.h: child processes (the demo's simulators, the tests' hosts).
//
// Every other room may include this header; it includes only the C++
// library, POSIX and the driver's public header.
#pragma once

#include "host/system/clock.h"
#include "host/system/ole_time.h"
#include "host/system/process.h"
#include "host/system/stop.h"
