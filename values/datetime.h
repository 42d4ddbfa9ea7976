// Date-time and span values shared with the host, as OLE Automation dates.
//
// A Timestamp's value counts days since midnight of 30 December 1899; its
// whole part is the day and the magnitude of its fraction the time of day,
// so values before that midnight carry a negative day and a positive time
// (-1.25 is 29 December 1899, 06:00). Arithmetic converts to a linear day
// count first, so spans across that point come out right.
//
// An operation on an invalid operand gives an invalid result. Nothing here
// allocates or touches global state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pbxdriver.h"

namespace pbx {

constexpr int kSecondsPerDay = 86400;

// Invalid (status nonzero) unless month is 1-12, day 1 to the month's length
// (Gregorian leap years), hour 0-23, minute 0-59 and second 0-59.
Timestamp MakeTimestamp(int year, int month, int day, int hour, int minute, int second);

// days + hours/24 + minutes/1440 + seconds/86400; any signs and magnitudes.
TimeSpan MakeTimeSpan(int days, int hours, int minutes, int seconds);

// The length of a month in the Gregorian calendar (0 for a month outside
// 1-12).
int DaysInMonth(int year, int month);

// The Timestamp `span` earlier than `t`.
Timestamp Subtract(const Timestamp& t, const TimeSpan& span);
// The span from `b` to `a`, in days (positive when a is later).
TimeSpan Subtract(const Timestamp& a, const Timestamp& b);

inline bool IsValid(const Timestamp& t) { return t.status == 0; }
inline bool IsValid(const TimeSpan& s) { return s.status == 0; }

// Calendar fields of a valid Timestamp, read to the nearest second: a value a
// hair below a minute boundary reads as the next minute. All fields are 0 for
// an invalid value.
struct CivilTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};
CivilTime Fields(const Timestamp& t);

// The same reading in two halves, for a caller that needs the time of day
// often and the date seldom: the whole seconds of a valid Timestamp on one
// linear count (0 is 1 January 1970, 00:00), read to the nearest second as
// Fields reads them, and the fields of such a count.
std::int64_t LinearSeconds(const Timestamp& t);
CivilTime FieldsOfSeconds(std::int64_t seconds);

}  // namespace pbx
