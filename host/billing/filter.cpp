/*
 * Checks and converts the texts that select calls and group a report, before other code acts on
 * them. CheckCallFilter is the entry for a whole filter and throws FilterError at the first bad
 * field, while the Is and Parse helpers answer with a bool or nullopt and leave the wording to
 * their caller. Date checks build on each other: DigitsAt proves the digits, IsDate then converts
 * them and asks DaysInMonth, and MonthRange reuses IsDate. No state is kept between calls.
 */
#include "host/billing/filter.h"

#include <cstdio>

#include "common/text.h"

namespace pbxhost {

bool DigitsAt(const std::string& text, size_t from, size_t count) {
  for (size_t i = from; i < from + count; ++i) {
    // The bound is tested before the character is read, so a text that ends early gives false. A
    // count of 0 gives true.
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

int DaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month indexes the table directly, so callers must have checked it is 1 to 12. February
  // 2000 has 29 days, as 400 divides the year; February 1900 has 28.
  return month == 2 && leap ? 29 : kDays[month - 1];
}

namespace {

void CheckDialString(const std::string& text, const char* what) {
  // An empty field means no filter on it, so it passes here although IsDialString refuses it.
  if (text.empty()) return;
  if (!IsDialString(text)) {
    throw FilterError(std::string(what) + " " + pbxcommon::Shown(text) + " must be 1 to 16 digits, '*' or '#'",
                      FilterCheck::kDialString, {what, pbxcommon::Shown(text)});
  }
}

}  // namespace

bool IsDialString(const std::string& text) {
  bool ok = !text.empty() && text.size() <= 16;
  for (const char c : text) ok = ok && ((c >= '0' && c <= '9') || c == '*' || c == '#');
  return ok;
}

bool IsDate(const std::string& text) {
  // The length comes first because the dashes are read by index, and the digit tests come before
  // std::stoi, which would throw on other text.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !DigitsAt(text, 0, 4) ||
      !DigitsAt(text, 5, 2) || !DigitsAt(text, 8, 2)) {
    return false;
  }
  const int year = std::stoi(text.substr(0, 4));
  const int month = std::stoi(text.substr(5, 2));
  const int day = std::stoi(text.substr(8, 2));
  // The month's range must stay left of DaysInMonth: the short circuit keeps month 00 or 13 from
  // indexing outside its table.
  return year >= 1900 && month >= 1 && month <= 12 && day >= 1 && day <= DaysInMonth(year, month);
}

std::optional<std::pair<std::string, std::string>> MonthRange(const std::string& month) {
  // Adding a first day lets IsDate check the shape, year and month at once, so the conversions
  // below cannot throw. "2024-02" gives "2024-02-01" and "2024-02-29".
  if (month.size() != 7 || !IsDate(month + "-01")) return std::nullopt;
  char last[16];
  std::snprintf(last, sizeof last, "%s-%02d", month.c_str(),
                DaysInMonth(std::stoi(month.substr(0, 4)), std::stoi(month.substr(5, 2))));
  return std::make_pair(month + "-01", std::string(last));
}

void CheckCallFilter(const CallFilter& f) {
  for (const auto& [value, name] : {std::pair{&f.from, "from"}, std::pair{&f.to, "to"}}) {
    if (!value->empty() && !IsDate(*value)) {
      throw FilterError(std::string(name) + " date " + pbxcommon::Shown(*value) + " must be YYYY-MM-DD",
                        FilterCheck::kDate, {name, pbxcommon::Shown(*value)});
    }
  }
  // Comparing as text orders dates correctly only because both passed IsDate above and so have
  // fixed width, largest unit first. Equal dates pass and mean a single day.
  if (!f.from.empty() && !f.to.empty() && f.from > f.to) {
    throw FilterError("from date " + f.from + " is after to date " + f.to, FilterCheck::kFromAfterTo,
                      {f.from, f.to});
  }
  CheckDialString(f.extension, "extension");
  CheckDialString(f.number_prefix, "number prefix");
  if (f.min_duration < 0) {
    throw FilterError("the minimum duration must not be negative", FilterCheck::kNegativeDuration);
  }
}

// Matches exact, lower-case spellings. ReportGroupName returns the same words and
// ReportGroupChoices lists them by hand, so a new group must be added to all three.
std::optional<ReportGroup> ParseReportGroup(const std::string& text) {
  if (text == "extension") return ReportGroup::kExtension;
  if (text == "day") return ReportGroup::kDay;
  if (text == "month") return ReportGroup::kMonth;
  if (text == "number-prefix") return ReportGroup::kNumberPrefix;
  if (text == "person") return ReportGroup::kPerson;
  if (text == "department") return ReportGroup::kDepartment;
  if (text == "cost-centre") return ReportGroup::kCostCentre;
  if (text == "destination") return ReportGroup::kDestination;
  return std::nullopt;
}

const char* ReportGroupChoices() {
  return "extension, person, department, cost-centre, destination, day, month or number-prefix";
}

const char* ReportGroupName(ReportGroup group) {
  switch (group) {
    case ReportGroup::kExtension:
      return "extension";
    case ReportGroup::kDay:
      return "day";
    case ReportGroup::kMonth:
      return "month";
    case ReportGroup::kDestination:
      return "destination";
    case ReportGroup::kNumberPrefix:
      return "number-prefix";
    case ReportGroup::kPerson:
      return "person";
    case ReportGroup::kDepartment:
      return "department";
    case ReportGroup::kCostCentre:
      break;
  }
  return "cost-centre";
}

long long ParseNumber(const std::string& text, long long low, long long high,
                      const std::string& what) {
  // Eighteen digits always fit a long long, so std::stoll cannot overflow. A sign or a space is
  // refused, and leading zeros count towards the length.
  const bool digits = !text.empty() && text.size() <= 18 &&
                      text.find_first_not_of("0123456789") == std::string::npos;
  const long long value = digits ? std::stoll(text) : -1;
  if (!digits || value < low || value > high) {
    throw FilterError(what + " " + pbxcommon::Shown(text) + " must be a whole number from " +
                          std::to_string(low) + " to " + std::to_string(high),
                      FilterCheck::kNumber,
                      {what, pbxcommon::Shown(text), std::to_string(low), std::to_string(high)});
  }
  return value;
}

}  // namespace pbxhost
