// The real clock against the system's own reading, and the tests' clock:
// what moves its time and what does not.
#include "host/system/clock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <vector>

#include "testkit/fake_clock.h"

namespace pbxhost {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeClock;

// A pipe whose read end a poll watches.
struct Pipe {
  Pipe() { EXPECT_EQ(pipe(fds), 0); }
  ~Pipe() {
    close(fds[0]);
    close(fds[1]);
  }
  // A fresh pollfd with revents cleared; it borrows the descriptor, so the Pipe must outlive its
  // use.
  pollfd Watch() const { return {fds[0], POLLIN, 0}; }
  int fds[2] = {-1, -1};
};

// The reading is bracketed by two calls of time(), so the test holds however slowly it runs.
TEST(SystemClockTest, ReadsTheLocalTimeAndWaitsForReal) {
  SystemClock clock;
  const std::time_t before = std::time(nullptr);
  const LocalTime now = clock.Now();
  const std::time_t after = std::time(nullptr);
  std::tm tm{};
  tm.tm_year = now.year - 1900;
  tm.tm_mon = now.month - 1;
  tm.tm_mday = now.day;
  tm.tm_hour = now.hour;
  tm.tm_min = now.minute;
  tm.tm_sec = now.second;
  // Lets mktime work out whether daylight saving time applies; a fixed 0 would shift the result by
  // an hour in summer.
  tm.tm_isdst = -1;
  const std::time_t read = std::mktime(&tm);
  EXPECT_GE(read, before);
  // Rounding may put the reading a second ahead: 12:00:00.7 reads as 12:00:01 while time() still
  // says 12:00:00.
  EXPECT_LE(read, after + 1) << "to the nearest second";

  const Clock::SteadyTime start = clock.Steady();
  clock.Sleep(milliseconds(20));
  EXPECT_GE(clock.Steady() - start, milliseconds(20));

  Pipe p;
  pollfd watch = p.Watch();
  EXPECT_EQ(clock.Poll(&watch, 1, milliseconds(10)), 0);
  // The byte is never read, so the pipe stays readable and the 10 s poll below returns at once.
  ASSERT_EQ(write(p.fds[1], "x", 1), 1);
  EXPECT_EQ(clock.Poll(&watch, 1, seconds(10)), 1);
  EXPECT_NE(watch.revents & POLLIN, 0);
}

TEST(FakeClockTest, SleepsAndTimeOutsMoveBothTimesAndNothingElseDoes) {
  FakeClock clock;
  EXPECT_EQ(DateTimeText(clock.Now()), "2026-03-20 12:00:00");
  const Clock::SteadyTime start = clock.Steady();
  clock.Sleep(milliseconds(1500));
  clock.Sleep(milliseconds(0));
  EXPECT_EQ(clock.Steady() - start, milliseconds(1500));
  EXPECT_EQ(DateTimeText(clock.Now()), "2026-03-20 12:00:02") << "12:00:01.5, to the nearest second";
  EXPECT_EQ(clock.sleeps(), (std::vector<milliseconds>{milliseconds(1500), milliseconds(0)}));

  Pipe p;
  pollfd watch = p.Watch();
  clock.poll_grace = milliseconds(0);
  EXPECT_EQ(clock.Poll(&watch, 1, seconds(30)), 0);
  // The 1500 ms slept plus the 30000 ms time-out.
  EXPECT_EQ(clock.elapsed(), milliseconds(31500)) << "nothing came: the whole time-out passed";
  ASSERT_EQ(write(p.fds[1], "x", 1), 1);
  EXPECT_EQ(clock.Poll(&watch, 1, seconds(30)), 1);
  EXPECT_EQ(clock.elapsed(), milliseconds(31500)) << "ready at once: no time passed";

  clock.Set({2024, 12, 31, 23, 59, 59});
  EXPECT_EQ(clock.elapsed(), milliseconds(31500)) << "setting the time is no step of the steady one";
  clock.Advance(seconds(1));
  // One second past 23:59:59 on 31 December carries through every field up to the year.
  EXPECT_EQ(DateTimeText(clock.Now()), "2025-01-01 00:00:00");
}

TEST(FakeClockTest, ActionsRunWhenTheirTimeComesAndWakeAPoll) {
  FakeClock clock;
  clock.poll_grace = milliseconds(0);
  Pipe p;
  std::vector<long long> ran;  // the times, in ms, at which the actions ran
  // Registered before the earlier action on purpose: `ran` must come out as 2000, 5000, by time
  // due and not by order of registration.
  clock.At(seconds(5), [&] { ran.push_back(clock.elapsed().count()); });
  clock.At(seconds(2), [&] {
    ran.push_back(clock.elapsed().count());
    // A failed ASSERT here returns from the lambda only; the test goes on and the poll below then
    // fails too.
    ASSERT_EQ(write(p.fds[1], "x", 1), 1);
  });
  pollfd watch = p.Watch();
  EXPECT_EQ(clock.Poll(&watch, 1, seconds(10)), 1) << "the byte written at 2 s ends the wait";
  EXPECT_EQ(clock.elapsed(), seconds(2));
  // From 2 s to exactly 5 s: an action due at the very end of a sleep still runs in it.
  clock.Sleep(seconds(3));
  EXPECT_EQ(ran, (std::vector<long long>{2000, 5000}));
  clock.Advance(seconds(60));
  EXPECT_EQ(ran.size(), 2u) << "each runs once";
}

}  // namespace
}  // namespace pbxhost
