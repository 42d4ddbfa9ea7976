/*
 * Reads the operating system's clocks and does the real waiting, keeping no state between calls.
 */
#include "host/system/clock.h"

#include <time.h>

#include <thread>

namespace pbxhost {

LocalTime SystemClock::Now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  LocalTime fields;
  fields.year = local.tm_year + 1900;
  fields.month = local.tm_mon + 1;
  fields.day = local.tm_mday;
  fields.hour = local.tm_hour;
  fields.minute = local.tm_min;
  fields.second = local.tm_sec > 59 ? 59 : local.tm_sec;  // a leap second
  // With its milliseconds, read to the nearest second like every date-time
  // value the host reads.
  Timestamp t = ToOleDate(fields);
  // Whole milliseconds become a fraction of a day, so 23:59:59.600 comes out of FromOleDate as
  // 00:00:00 of the next day.
  t.value += (now.tv_nsec / 1000000) / (1000.0 * 86400);
  return *FromOleDate(t);
}

Clock::SteadyTime SystemClock::Steady() { return std::chrono::steady_clock::now(); }

void SystemClock::Sleep(std::chrono::milliseconds duration) {
  if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

int SystemClock::Poll(pollfd* fds, std::size_t count, std::chrono::milliseconds timeout) {
  // A negative time-out would make poll wait without limit; as 0 it checks the descriptors and
  // returns at once.
  const long long ms = timeout.count() < 0 ? 0 : timeout.count();
  // Capped to fit poll's int, so a longer wait with no events returns 0 after about 24.8 days.
  return poll(fds, static_cast<nfds_t>(count), static_cast<int>(ms > 0x7fffffff ? 0x7fffffff : ms));
}

}  // namespace pbxhost
