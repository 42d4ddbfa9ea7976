#include "host/system/ole_time.h"

#include <cmath>
#include <cstdio>

namespace pbxhost {
namespace {

// Day numbers relative to 1 January 1970 in the proleptic Gregorian calendar
// (the well-known era-based conversion).
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

void CivilFromDays(long long z, int* year, int* month, int* day) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int>(static_cast<long long>(yoe) + era * 400 + (m <= 2));
  *month = static_cast<int>(m);
  *day = static_cast<int>(d);
}

constexpr long long kOleEpochDays = -25569;  // 30 December 1899, from 1970
constexpr double kOleMin = -657434.0;        // 1 January 100
constexpr double kOleMax = 2958466.0;        // 1 January 10000

}  // namespace

std::optional<LocalTime> FromOleDate(const Timestamp& t) {
  if (t.status != 0 || !std::isfinite(t.value) || t.value <= kOleMin || t.value >= kOleMax) {
    return std::nullopt;
  }
  const double whole = std::trunc(t.value);
  long long days = static_cast<long long>(whole) + kOleEpochDays;
  long long seconds = std::llround(std::fabs(t.value - whole) * 86400.0);
  if (seconds >= 86400) {  // a hair before midnight reads as the next day
    seconds -= 86400;
    days += 1;
  }
  LocalTime out;
  CivilFromDays(days, &out.year, &out.month, &out.day);
  out.hour = static_cast<int>(seconds / 3600);
  out.minute = static_cast<int>(seconds / 60 % 60);
  out.second = static_cast<int>(seconds % 60);
  return out;
}

Timestamp ToOleDate(const LocalTime& t) {
  const long long days =
      DaysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) -
      kOleEpochDays;
  const double fraction = (t.hour * 3600 + t.minute * 60 + t.second) / 86400.0;
  Timestamp out{};
  out.value = days >= 0 ? days + fraction : days - fraction;
  out.status = 0;
  return out;
}

namespace {

// `value` as `width` digits at `at`; false when it does not fit them (or
// is negative), so that the caller writes it as printf would.
bool PutDigits(char* at, int value, int width) {
  if (value < 0) return false;
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return value == 0;
}

// "YYYY-MM-DD" at `at` (10 characters); false when a field is out of range.
bool PutDate(char* at, const LocalTime& t) {
  at[4] = at[7] = '-';
  return PutDigits(at, t.year, 4) && PutDigits(at + 5, t.month, 2) && PutDigits(at + 8, t.day, 2);
}

// "HH:MM:SS" at `at` (8 characters); false when a field is out of range.
bool PutTime(char* at, const LocalTime& t) {
  at[2] = at[5] = ':';
  return PutDigits(at, t.hour, 2) && PutDigits(at + 3, t.minute, 2) &&
         PutDigits(at + 6, t.second, 2);
}

}  // namespace

// The stamps of every log line and stored row: digits put by hand, as
// snprintf would write them (it writes the odd value out of range).
std::string DateText(const LocalTime& t) {
  char text[32];
  if (PutDate(text, t)) return std::string(text, 10);
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", t.year, t.month, t.day);
  return text;
}

std::string TimeText(const LocalTime& t) {
  char text[32];
  if (PutTime(text, t)) return std::string(text, 8);
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", t.hour, t.minute, t.second);
  return text;
}

std::string DateTimeText(const LocalTime& t) {
  char text[19];
  text[10] = ' ';
  if (PutDate(text, t) && PutTime(text + 11, t)) return std::string(text, 19);
  return DateText(t) + " " + TimeText(t);
}

long long SpanSeconds(const TimeSpan& span) { return std::llround(span.value * 86400.0); }

}  // namespace pbxhost
