/*
 * Decides whether a report can be read from the stored totals, and cuts its period into key ranges
 * for that read. A caller asks TotalsCanAnswer first and then gives the same filter to
 * SplitPeriod, which yields whole months plus the days at either end. Keys are zero-padded text,
 * so comparing strings compares dates. The functions share no changing state, and the rest mask
 * numbers, fill the week's hours and name the months to rebuild.
 */
#include "host/store/call_totals.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace pbxhost {
namespace {

// Below and above every day and month key the store holds.
constexpr const char* kFirstKey = "";
constexpr const char* kLastDay = "9999-99-99";
constexpr const char* kLastMonth = "9999-99";

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysIn(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// "YYYY-MM" a number of months on (+1 or -1).
std::string MonthStep(const std::string& month, int step) {
  int year = std::stoi(month.substr(0, 4));
  int m = std::stoi(month.substr(5, 2)) + step;
  // Wraps once only, so a step must stay at one month: "2024-12" and +1 give "2025-01", "2024-01"
  // and -1 give "2023-12".
  if (m > 12) {
    m = 1;
    ++year;
  } else if (m < 1) {
    m = 12;
    --year;
  }
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d", year, m);
  return text;
}

std::string LastDayOf(const std::string& month) {
  char text[16];
  std::snprintf(text, sizeof text, "%s-%02d", month.c_str(),
                DaysIn(std::stoi(month.substr(0, 4)), std::stoi(month.substr(5, 2))));
  return text;
}

// The store's reads take the filter as given: a date that is no calendar
// date (the command line and the console refuse those) is read as days.
bool IsPlainDate(const std::string& d) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  // Digits are checked before std::stoi, which would throw on letters.
  for (const size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (d[i] < '0' || d[i] > '9') return false;
  }
  const int month = std::stoi(d.substr(5, 2));
  const int day = std::stoi(d.substr(8, 2));
  // The month is tested before DaysIn, which indexes its table by month - 1.
  return month >= 1 && month <= 12 && day >= 1 && day <= DaysIn(std::stoi(d.substr(0, 4)), month);
}

}  // namespace

bool TotalsCanAnswer(const ReportQuery& q) {
  return !q.from_rows && !q.filter.departments && q.filter.number_prefix.empty() &&
         q.filter.search.empty() && q.filter.min_duration <= 0 && q.group != ReportGroup::kNumberPrefix;
}

std::string DepartmentsText(const CallFilter& f) {
  if (!f.departments) return "";
  std::string text = "\x1f";
  for (const std::string& d : *f.departments) text += d + "\x1f";
  return text;
}

// Works from the end and counts digits only, so separators stay: "020-1234" with 3 hidden becomes
// "020-1***". Zero or less hides nothing.
std::string MaskedNumber(const std::string& number, int hidden_digits) {
  std::string masked = number;
  for (auto it = masked.rbegin(); it != masked.rend() && hidden_digits > 0; ++it) {
    if (*it >= '0' && *it <= '9') {
      *it = '*';
      --hidden_digits;
    }
  }
  return masked;
}

void AddWeekHour(WeekHours* week, const std::string& date, const std::string& hour,
                 long long calls) {
  if (!IsPlainDate(date) || hour.size() != 2 || hour[0] < '0' || hour[0] > '2' || hour[1] < '0' ||
      hour[1] > '9') {
    return;
  }
  const int h = (hour[0] - '0') * 10 + (hour[1] - '0');
  int y = std::stoi(date.substr(0, 4));
  const int m = std::stoi(date.substr(5, 2));
  const int d = std::stoi(date.substr(8, 2));
  // Hours "24" to "29" pass the character test above and stop here.
  if (h > 23 || m < 1 || m > 12 || d < 1 || d > DaysIn(y, m)) return;
  // Days from 0000-03-01 (a Wednesday), the year starting in March.
  if (m < 3) --y;
  // For 2024-02-29, y is 2023 and the sum is 738885 + 337 + 28 = 739250; (739250 + 2) % 7 is 3, a
  // Thursday, as row 0 is Monday.
  const long long days = 365LL * y + y / 4 - y / 100 + y / 400 + (153 * ((m + 9) % 12) + 2) / 5 + d - 1;
  week->calls[(days + 2) % 7][h] += calls;
}

// Those rows carry neither extension nor destination, so a filter or grouping on either needs
// other totals.
bool ExchangeTotalsAnswer(const ReportQuery& q) {
  return TotalsCanAnswer(q) && q.filter.extension.empty() &&
         (q.group == ReportGroup::kDay || q.group == ReportGroup::kMonth);
}

TotalsPeriod SplitPeriod(const CallFilter& f, ReportGroup group) {
  TotalsPeriod p;
  const std::string from = f.from.empty() ? kFirstKey : f.from;
  const std::string to = f.to.empty() ? kLastDay : f.to;
  const bool plain = (f.from.empty() || IsPlainDate(f.from)) && (f.to.empty() || IsPlainDate(f.to));
  if (group == ReportGroup::kDay || !plain) {
    // The months and trailing days keep KeyRange's defaults, which match no row.
    p.leading_days = {from, to};
    return p;
  }
  // The first and the last whole month of the period.
  std::string first = kFirstKey, last = kLastMonth;
  if (!f.from.empty()) {
    // A month begun after its first day is not whole. From 2024-01-15 to 2024-03-20, first and
    // last are both "2024-02", with 2024-01-15 to 2024-01-31 leading and 2024-03-01 to 2024-03-20
    // trailing.
    first = f.from.substr(8, 2) == "01" ? f.from.substr(0, 7) : MonthStep(f.from.substr(0, 7), 1);
  }
  if (!f.to.empty()) {
    last = f.to == LastDayOf(f.to.substr(0, 7)) ? f.to.substr(0, 7)
                                                 : MonthStep(f.to.substr(0, 7), -1);
  }
  // No whole month fits: 2024-01-15 to 2024-02-10 gives first "2024-02" and last "2024-01". One
  // range of days then covers it, so no day is counted twice.
  if (first > last) {
    p.leading_days = {from, to};
    return p;
  }
  p.months = {first, last};
  if (!f.from.empty() && f.from.substr(8, 2) != "01") {
    p.leading_days = {f.from, LastDayOf(f.from.substr(0, 7))};
  }
  if (!f.to.empty() && f.to.substr(0, 7) != last) {
    p.trailing_days = {f.to.substr(0, 7) + "-01", f.to};
  }
  return p;
}

std::vector<std::string> MonthsOf(const std::vector<std::string>& days) {
  // The set drops repeats, so Reprice rebuilds a month once however many of its days changed.
  std::set<std::string> months;
  for (const std::string& day : days) months.insert(day.substr(0, 7));
  return {months.begin(), months.end()};
}

std::string MonthStartKey(const std::string& month) { return month + "-00"; }
std::string MonthEndKey(const std::string& month) { return month + "-99"; }

}  // namespace pbxhost
