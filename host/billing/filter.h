// The filters and groupings that `pbxhost calls`, `pbxhost report` and the
// web console accept, checked the same way for all three, so that a value
// the command line refuses is refused by the console with the same words.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "host/store/store.h"

namespace pbxhost {

// Which check refused a filter's value, for a reader that words it in
// another language; the values are what the message names, in order: the
// field ("extension", "number prefix"; "from", "to" for a date; the
// number's name) and the value as shown, then a number's least and
// greatest; the two dates of kFromAfterTo.
// kStatementMonth: a statement's month, the value as given.
enum class FilterCheck {
  kOther, kDialString, kDate, kFromAfterTo, kNegativeDuration, kNumber, kStatementMonth
};

class FilterError : public std::runtime_error {
 public:
  explicit FilterError(const std::string& message, FilterCheck check = FilterCheck::kOther,
                       std::vector<std::string> values = {})
      : std::runtime_error(message), check_(check), values_(std::move(values)) {}
  FilterCheck check() const { return check_; }
  const std::vector<std::string>& values() const { return values_; }

 private:
  FilterCheck check_;
  std::vector<std::string> values_;
};

// An extension or a number as the exchange dials it: 1 to 16 digits, '*'
// or '#'.
bool IsDialString(const std::string& text);
// Whether text[from, from + count) are all digits (and there).
bool DigitsAt(const std::string& text, size_t from, size_t count);
// The days of `month` (1 to 12) of `year`, leap years counted.
int DaysInMonth(int year, int month);
// A calendar date "YYYY-MM-DD" (years 1900 to 9999).
bool IsDate(const std::string& text);
// "YYYY-MM" into the first and last day of that month.
std::optional<std::pair<std::string, std::string>> MonthRange(const std::string& month);

// Throws FilterError for the first field that is wrong: dates not
// YYYY-MM-DD or --from after --to, an extension or a number prefix that is
// not 1 to 16 digits, '*' or '#', a negative minimum duration.
void CheckCallFilter(const CallFilter& filter);

// "extension", "day", "month", "number-prefix", "person", "department",
// "cost-centre", "destination".
std::optional<ReportGroup> ParseReportGroup(const std::string& text);
const char* ReportGroupName(ReportGroup group);
// The names ParseReportGroup takes, for a message: "extension, person,
// ..., day, month or number-prefix".
const char* ReportGroupChoices();

// A whole number in [low, high] from a text; FilterError naming `what`.
long long ParseNumber(const std::string& text, long long low, long long high,
                      const std::string& what);

}  // namespace pbxhost
