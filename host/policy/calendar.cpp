/*
 * Turns dates and times into plain counts of days and minutes from 1970-01-01 and back, so that
 * callers can step through weeks and months with ordinary arithmetic. Parsing checks a text down
 * to the length of its month before a count comes out; the way back rebuilds the date from the
 * count. Nothing here keeps state or reads a clock.
 */
#include "host/policy/calendar.h"

#include <cstdio>

namespace pbxhost::policy {
namespace {

// The length is checked before a character is read, and `out` is written only when the whole field
// is digits.
bool Digits(const std::string& s, size_t at, size_t n, int* out) {
  if (s.size() < at + n) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

// The civil calendar's days from a date and back (proleptic Gregorian).
long long DayNumber(int year, int month, int day) {
  // Years are counted from March, so the leap day falls at a year's end. 1970-01-01 becomes y
  // 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 gives day 0.
  const long long y = year - (month <= 2 ? 1 : 0);
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

LocalTime DateOfDay(long long z) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  LocalTime t;
  t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  t.year = static_cast<int>(yoe + era * 400 + (t.month <= 2 ? 1 : 0));
  return t;
}

int Weekday(long long day) {
  // 1970-01-01 was a Thursday (3).
  return static_cast<int>(((day % 7) + 7 + 3) % 7);
}

std::optional<long long> ParseDay(const std::string& text) {
  int y = 0, m = 0, d = 0;
  if (!Digits(text, 0, 4, &y) || text.size() < 10 || text[4] != '-' || !Digits(text, 5, 2, &m) ||
      text[7] != '-' || !Digits(text, 8, 2, &d)) {
    return std::nullopt;
  }
  if (m < 1 || m > 12 || d < 1 || d > DaysInMonth(y, m)) return std::nullopt;
  return DayNumber(y, m, d);
}

std::optional<long long> ParseMinute(const std::string& text) {
  const std::optional<long long> day = ParseDay(text);
  if (!day) return std::nullopt;
  if (text.size() == 10) return *day * 1440;
  int h = 0, mi = 0;
  if (text[10] != ' ' || !Digits(text, 11, 2, &h) || text.size() < 16 || text[13] != ':' ||
      !Digits(text, 14, 2, &mi) || h > 23 || mi > 59) {
    return std::nullopt;
  }
  // Seconds are checked but dropped: 12:30:59 gives the same minute as 12:30.
  if (text.size() != 16) {
    int s = 0;
    if (text.size() != 19 || text[16] != ':' || !Digits(text, 17, 2, &s) || s > 59) {
      return std::nullopt;
    }
  }
  return *day * 1440 + h * 60 + mi;
}

std::string DayText(long long day) { return DateText(DateOfDay(day)); }

std::string MinuteText(long long minute) {
  // Rounds down for times before 1970: minute -1 is day -1 with rest 1439, so 23:59.
  const long long day = minute >= 0 ? minute / 1440 : (minute - 1439) / 1440;
  const long long rest = minute - day * 1440;
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d", static_cast<int>(rest / 60),
                static_cast<int>(rest % 60));
  return DayText(day) + " " + text;
}

long long MinuteOf(const LocalTime& t) {
  return DayNumber(t.year, t.month, t.day) * 1440 + t.hour * 60 + t.minute;
}

}  // namespace pbxhost::policy
