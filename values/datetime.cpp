/*
 * Converts between calendar fields, OLE dates and a linear day count. MakeTimestamp checks the
 * fields, counts days from 1970, shifts them to the OLE epoch and encodes the sum; Fields goes
 * back through LinearSeconds and FieldsOfSeconds. Arithmetic decodes to the linear count first,
 * because OLE values before the epoch do not run in time order within a day.
 */
#include "values/datetime.h"

#include <cmath>
#include <cstdint>

namespace pbx {
namespace {

constexpr int kInvalid = 1;

// Days from 1970-01-01 to a civil date in the proleptic Gregorian calendar
// (the well-known era-based algorithm; exact for every int year we accept).
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // The year is counted from March, which puts the leap day last: 1 March has doy 0 and 29
  // February doy 365.
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted first to get the floor.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(std::int64_t z, int* year, int* month, int* day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // The corrections remove leap days before dividing by 365. For the era's last day, 146096, this
  // is (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would be 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
  *month = m;
  *day = d;
}

// 1899-12-30 counted from 1970-01-01.
constexpr std::int64_t kOleEpochFromUnix = -25569;

// An OLE date's day part is truncated toward zero and its time part is the
// magnitude of the fraction; the linear count is the plain number line.
double OleToLinear(double ole) {
  // For -1.25 the day is -1 and the time 0.25, giving -0.75.
  const double day = std::trunc(ole);
  const double time = std::fabs(ole - day);
  return day + time;
}

double LinearToOle(double linear) {
  // Floor keeps the time part non-negative: -0.75 splits into -1 and 0.25, which is written as
  // -1.25.
  const double day = std::floor(linear);
  const double time = linear - day;
  return day >= 0 ? day + time : day - time;
}

bool IsLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

}  // namespace

int DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // This also keeps the table index in range.
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

Timestamp MakeTimestamp(int year, int month, int day, int hour, int minute, int second) {
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour < 0 ||
      hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
    return Timestamp{0.0, kInvalid};
  }
  // Subtracting the negative offset adds 25569, so 1 January 2000 is 10957 + 25569 = 36526.
  const double days = static_cast<double>(DaysFromCivil(year, month, day) - kOleEpochFromUnix);
  const double time = (hour * 3600 + minute * 60 + second) / static_cast<double>(kSecondsPerDay);
  return Timestamp{LinearToOle(days + time), 0};
}

TimeSpan MakeTimeSpan(int days, int hours, int minutes, int seconds) {
  return TimeSpan{days + hours / 24.0 + minutes / 1440.0 + seconds / 86400.0, 0};
}

Timestamp Subtract(const Timestamp& t, const TimeSpan& span) {
  if (!IsValid(t) || !IsValid(span)) return Timestamp{0.0, kInvalid};
  // A span is a plain signed number of days, not an OLE date, so it is used without decoding.
  return Timestamp{LinearToOle(OleToLinear(t.value) - span.value), 0};
}

TimeSpan Subtract(const Timestamp& a, const Timestamp& b) {
  if (!IsValid(a) || !IsValid(b)) return TimeSpan{0.0, kInvalid};
  return TimeSpan{OleToLinear(a.value) - OleToLinear(b.value), 0};
}

std::int64_t LinearSeconds(const Timestamp& t) {
  // Rounding the whole value to seconds first is what makes 23:59:59.9996
  // read as the next day's 00:00:00.
  return std::llround(OleToLinear(t.value) * kSecondsPerDay) + kOleEpochFromUnix * kSecondsPerDay;
}

CivilTime FieldsOfSeconds(std::int64_t seconds) {
  CivilTime c;
  std::int64_t days = seconds / kSecondsPerDay;
  std::int64_t of_day = seconds % kSecondsPerDay;
  // For -1 the division gives day 0 and remainder -1; the adjustment makes it 23:59:59 of the day
  // before.
  if (of_day < 0) {
    of_day += kSecondsPerDay;
    --days;
  }
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(of_day / 3600);
  c.minute = static_cast<int>(of_day / 60 % 60);
  c.second = static_cast<int>(of_day % 60);
  return c;
}

CivilTime Fields(const Timestamp& t) {
  // llround has no specified result for an infinity or NaN, so these are stopped here.
  if (!IsValid(t) || !std::isfinite(t.value)) return CivilTime{};
  return FieldsOfSeconds(LinearSeconds(t));
}

}  // namespace pbx
