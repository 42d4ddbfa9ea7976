// What a host's status row says of it at a given moment: the one rule that
// `pbxhost status` (its lines and its exit status) and the console (its
// status line and its status page) both read a row by.
//
// A host runs when its heartbeat (renewed every 2 s) is at most
// kHeartbeatFreshSeconds old, and, when it ran on this machine, its process
// is still there. A host that runs has its line down when its channel has
// been down for longer than the setting lineDownSeconds: it runs, but
// collects nothing (or carries out no request).
//
// A heartbeat ahead of the reader's clock (the host's clock runs ahead of
// this one, another machine on a shared database) is "in the future
// (clock skew?)", never a negative age; within kHeartbeatFreshSeconds
// ahead it still counts as fresh.
#pragma once

#include <optional>
#include <string>

#include "host/store/store.h"
#include "host/system/ole_time.h"

namespace pbxhost {

inline constexpr long long kHeartbeatFreshSeconds = 15;

struct HostState {
  // Seconds from the heartbeat to now; negative when it lies ahead; none
  // when the row has no readable heartbeat.
  std::optional<long long> heartbeat_age;
  bool process_gone = false;  // it ran on this machine, and its process has ended
  bool running = false;
  // Seconds since the row's line_down_since, when it has one.
  std::optional<long long> line_down_for;
  // Running, with its line down for longer than the limit.
  bool line_down = false;
};

// The state of the host of `row` at `now`, its line taken for down when it
// has been down for more than `line_down_seconds`.
HostState StateOfHost(const HostStatus& row, const LocalTime& now, long long line_down_seconds);

// Seconds from a local "YYYY-MM-DD HH:MM:SS" to `now` (negative when it lies
// ahead); none when `stamp` is not such a text.
std::optional<long long> SecondsBetween(const std::string& stamp, const LocalTime& now);

// How long ago something of that age was: "5 s ago", "3 min ago", "2 h ago",
// "4 days ago"; a negative age "in the future (clock skew?)".
std::string AgeText(long long seconds);
// A duration of whole seconds: "45 s", "3 min", "2 h", "4 days".
std::string DurationText(long long seconds);

// The host's state in a few words: "running", "running, line down since
// 2026-12-24 15:40:00 (3 min)", "not running (its process is gone)", "not
// running".
std::string StateText(const HostStatus& row, const HostState& state);

}  // namespace pbxhost
