// The one rule `pbxhost status` and the console read a host's status row
// by: running, its line down, and the words for both.
#include "host/store/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace pbxhost {
namespace {

using ::testing::StartsWith;

// Checks how a host's status row is judged at a given moment, from its heartbeat, its process and
// its line. Each row of the first test passes through StateOfHost and then StateText, so the flags
// and the words are held against the same case; the second test covers the ages and the time
// differences behind them. ThisMachine gives the name a row needs for its process to be looked
// for, and its zeroed buffer keeps a last byte that gethostname may not fill, so the name is
// always terminated.
std::string ThisMachine() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

TEST(HostStateTest, ARowIsReadAgainstTheMomentAndTheLineDownLimit) {
  const LocalTime now{2026, 12, 24, 15, 42, 32};
  const struct {
    // Against 15:42:32, a heartbeat 15 s old is fresh and one of 16 s is not. One 8 s ahead passes
    // as clock skew, one 28 s ahead does not.
    const char* heartbeat;
    const char* line_down_since;
    std::string host_name;
    long long pid;
    // Seconds a line may be down before it is reported; the limit itself still passes. With 60,
    // down since 15:41:32 is silent and 15:41:31, 61 s, is reported.
    long long limit;
    bool running, line_down;
    // Ages in the text are cut, not rounded: 3 days, 42 minutes and 32 seconds read as 3 days.
    const char* text;
  } kCases[] = {
      {"2026-12-24 15:42:30", "", "elsewhere", 7, 60, true, false, "running"},
      {"2026-12-24 15:42:17", "", "elsewhere", 7, 60, true, false, "running"},  // 15 s
      {"2026-12-24 15:42:16", "", "elsewhere", 7, 60, false, false, "not running"},
      {"2026-12-24 15:42:40", "", "elsewhere", 7, 60, true, false, "running"},  // skew
      {"2026-12-24 15:43:00", "", "elsewhere", 7, 60, false, false, "not running"},
      {"", "", "elsewhere", 7, 60, false, false, "not running"},
      {"yesterday", "", "elsewhere", 7, 60, false, false, "not running"},
      // Over midnight and a month's end.
      {"2026-11-30 23:59:59", "", "elsewhere", 7, 60, false, false, "not running"},
      {"2026-12-24 15:42:30", "2026-12-24 15:41:32", "elsewhere", 7, 60, true, false, "running"},
      {"2026-12-24 15:42:30", "2026-12-24 15:41:31", "elsewhere", 7, 60, true, true,
       "running, line down since 2026-12-24 15:41:31 (61 s)"},
      {"2026-12-24 15:42:30", "2026-12-24 15:42:00", "elsewhere", 7, 10, true, true,
       "running, line down since 2026-12-24 15:42:00 (32 s)"},
      {"2026-12-24 13:42:30", "2026-12-24 13:00:00", "elsewhere", 7, 60, false, false,
       "not running"},  // a line down is no news of a host that is gone
      {"2026-12-23 15:42:30", "2026-12-20 15:00:00", "elsewhere", 7, 60, false, false,
       "not running"},
      {"2026-12-24 15:42:30", "2026-12-21 15:00:00", "elsewhere", 7, 60, true, true,
       "running, line down since 2026-12-21 15:00:00 (3 days)"},
      // A host of this machine whose process is gone, fresh as its row looks.
      {"2026-12-24 15:42:30", "", ThisMachine(), 999999999, 60, false, false,
       "not running (its process is gone)"},
      {"2026-12-24 15:42:30", "", ThisMachine(), getpid(), 60, true, false, "running"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.heartbeat) + " / " + c.line_down_since);
    HostStatus row;
    row.heartbeat_at = c.heartbeat;
    row.line_down_since = c.line_down_since;
    row.host_name = c.host_name;
    row.pid = c.pid;
    const HostState state = StateOfHost(row, now, c.limit);
    EXPECT_EQ(state.running, c.running);
    EXPECT_EQ(state.line_down, c.line_down);
    EXPECT_EQ(StateText(row, state), c.text);
  }
}

TEST(HostStateTest, AgesAreNeverNegative) {
  const struct {
    // Each unit lasts until two of the next are full: 119 s, then 2 min; 7199 s is 119 min, and
    // 7200 s is 2 h.
    long long seconds;
    const char* text;
  } kCases[] = {
      {0, "0 s ago"},         {1, "1 s ago"},        {119, "119 s ago"},
      {120, "2 min ago"},     {7199, "119 min ago"}, {7200, "2 h ago"},
      {172800, "2 days ago"}, {-1, "in the future (clock skew?)"},
      {-86400, "in the future (clock skew?)"},
  };
  for (const auto& c : kCases) EXPECT_EQ(AgeText(c.seconds), c.text) << c.seconds;
  const LocalTime now{2026, 1, 1, 0, 0, 0};
  EXPECT_EQ(SecondsBetween("2025-12-31 23:59:59", now), 1);
  EXPECT_EQ(SecondsBetween("2026-01-01 00:00:05", now), -5);
  // A month 13 or a trailing space gives no value at all, so a malformed time cannot pass for an
  // age.
  EXPECT_EQ(SecondsBetween("2026-13-01 00:00:05", now), std::nullopt);
  EXPECT_EQ(SecondsBetween("2026-01-01 00:00:05 ", now), std::nullopt);
  EXPECT_THAT(AgeText(*SecondsBetween("2026-01-01 00:00:01", now)), StartsWith("in the future"));
}

}  // namespace
}  // namespace pbxhost
