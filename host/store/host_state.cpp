/*
 * Judges from a host's status row whether the host runs and whether its line is down. StateOfHost
 * turns the row's time stamps into ages with SecondsBetween, checks the process when the row is
 * from this machine, and fills a HostState that StateText puts into words. Nothing is kept between
 * calls: the caller passes in the current time.
 */
#include "host/store/store.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace pbxhost {
namespace {

// This machine's name as a host writes it in its row: as the system gives
// it, or made into an exchange name's letters (the settings' HostName).
bool OfThisMachine(const std::string& host_name) {
  char name[256] = {};
  // Without a name to compare, the row counts as another machine's and its heartbeat alone
  // decides.
  if (gethostname(name, sizeof name - 1) != 0) return false;
  std::string tamed(name, strnlen(name, 64));
  for (char& c : tamed) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') c = '_';
  }
  return host_name == name || host_name == tamed;
}

// A row of this machine whose process is gone ended a moment ago, fresh as
// its heartbeat may look.
bool ProcessGone(const HostStatus& s) {
  // kill takes zero or a negative pid as a process group, so such values must not reach it.
  if (s.pid <= 0 || !OfThisMachine(s.host_name)) return false;
  // Signal 0 only tests for the process. Any error but ESRCH, such as EPERM for another user's
  // process, leaves it counted as there.
  return kill(static_cast<pid_t>(s.pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

std::optional<long long> SecondsBetween(const std::string& stamp, const LocalTime& now) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char end = 0;
  // The final %c must find nothing: a seventh match means text is left over after the seconds.
  if (stamp.size() != 19 || std::sscanf(stamp.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d,
                                        &h, &mi, &s, &end) != 6) {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return std::nullopt;
  const LocalTime then{y, mo, d, h, mi, s};
  // The difference is a fraction of a day, so it is rounded: truncating could turn 15 s into 14.
  return std::llround((ToOleDate(now).value - ToOleDate(then).value) * 86400);
}

LocalTime SecondsLater(const LocalTime& t, long long seconds) {
  Timestamp ole = ToOleDate(t);
  ole.value += static_cast<double>(seconds) / 86400;
  return FromOleDate(ole).value_or(t);
}

// Each unit starts at two of it, and division rounds down: 119 gives "119 s", 120 "2 min", 7199
// "119 min".
std::string DurationText(long long seconds) {
  if (seconds < 120) return std::to_string(seconds) + " s";
  if (seconds < 7200) return std::to_string(seconds / 60) + " min";
  if (seconds < 172800) return std::to_string(seconds / 3600) + " h";
  return std::to_string(seconds / 86400) + " days";
}

std::string AgeText(long long seconds) {
  if (seconds < 0) return "in the future (clock skew?)";
  return DurationText(seconds) + " ago";
}

HostState StateOfHost(const HostStatus& row, const LocalTime& now, long long line_down_seconds) {
  HostState state;
  state.heartbeat_age = SecondsBetween(row.heartbeat_at, now);
  state.process_gone = ProcessGone(row);
  const std::optional<long long>& age = state.heartbeat_age;
  state.running = age.has_value() && *age <= kHeartbeatFreshSeconds &&
                  *age >= -kHeartbeatFreshSeconds && !state.process_gone;
  if (!row.line_down_since.empty()) {
    state.line_down_for = SecondsBetween(row.line_down_since, now);
  }
  // A host that is not running never has line_down set, though line_down_for may hold a value. The
  // limit itself is still allowed: at 60, only 61 s counts.
  state.line_down = state.running && state.line_down_for.has_value() &&
                    *state.line_down_for > line_down_seconds;
  return state;
}

std::string StateText(const HostStatus& row, const HostState& state) {
  if (state.line_down) {
    return "running, line down since " + row.line_down_since + " (" +
           DurationText(std::max(0LL, *state.line_down_for)) + ")";
  }
  if (state.running) return "running";
  return state.process_gone ? "not running (its process is gone)" : "not running";
}

}  // namespace pbxhost
