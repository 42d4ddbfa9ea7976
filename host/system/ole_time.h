// The driver's date-time values as the host reads them.
//
// A Timestamp is an OLE Automation date: days since midnight of
// 30 December 1899, local time, the fraction being the time of day (for
// values before that midnight the whole part is the day and the magnitude of
// the fraction the time). Fields are read to the nearest second. A TimeSpan is
// a number of days.
#pragma once

#include <optional>
#include <string>

#include "pbxdriver.h"

namespace pbxhost {

struct LocalTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// nullopt for an invalid value (nonzero status, not finite, or beyond the
// years 100 to 9999 that OLE dates cover).
std::optional<LocalTime> FromOleDate(const Timestamp& t);

// The inverse, for tests and for stamping the host's own lines.
Timestamp ToOleDate(const LocalTime& t);

// "YYYY-MM-DD", "HH:MM:SS" and "YYYY-MM-DD HH:MM:SS".
std::string DateText(const LocalTime& t);
std::string TimeText(const LocalTime& t);
std::string DateTimeText(const LocalTime& t);

// The current local time is the clock's (clock.h).

// A span in whole seconds, rounded to the nearest.
long long SpanSeconds(const TimeSpan& span);

}  // namespace pbxhost
