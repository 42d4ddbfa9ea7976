// How both engines answer a report from the totals they keep per day and
// per month (store.h, BillingReader::Report), and which days and months a
// re-rate rebuilds: the parts of a period, as ranges of the totals' keys.
#pragma once

#include <string>
#include <vector>

#include "host/store/store.h"

namespace pbxhost {

// A range of day ("YYYY-MM-DD") or month ("YYYY-MM") keys, both ends
// inclusive; `from` above `to` holds none.
struct KeyRange {
  std::string from = "1";
  std::string to = "0";
};

// A period's parts: the whole months in it, read from the month totals,
// and the days before and after them, read from the day totals.
struct TotalsPeriod {
  KeyRange months;
  KeyRange leading_days;
  KeyRange trailing_days;
};

// Whether the totals can answer `query`: not from_rows, no number prefix,
// no minimum duration, no departments (a manager's view reads the calls of
// its departments), not grouped by number prefix. By person,
// department or cost centre the totals of each extension are named at
// the time of the query, by the entries the directory holds then (the
// totals keep no names: an entry may change any time).
bool TotalsCanAnswer(const ReportQuery& query);
// Whether the totals of each exchange's days alone answer it (a report
// the totals can answer, per day or per month, of every extension): a
// month is some thirty of their rows, where the day totals have one per
// extension and destination too.
bool ExchangeTotalsAnswer(const ReportQuery& query);

// The filter's departments as one text both engines bind: "" for none
// (every call), else each department between two unit separators (0x1F,
// which no directory field holds): "\x1fSales\x1fSupport\x1f"; a list of
// none is "\x1f", which no department matches. A call is in when
// "\x1f" + its department + "\x1f" is part of the text.
std::string DepartmentsText(const CallFilter& filter);

// Adds `calls` started on `date` ("YYYY-MM-DD") in `hour` ("HH", 00 to
// 23) to their weekday's and hour's cell; a date or hour of another form
// counts nowhere.
void AddWeekHour(WeekHours* week, const std::string& date, const std::string& hour,
                 long long calls);

// The parts of the filter's period ("" ends: open). Grouped by day, the
// whole period is days.
TotalsPeriod SplitPeriod(const CallFilter& filter, ReportGroup group);

// The distinct days and months `days` ("YYYY-MM-DD") fall in, sorted.
std::vector<std::string> MonthsOf(const std::vector<std::string>& days);

// A month's first and last possible day keys: "2024-02" -> "2024-02-00",
// "2024-02-99", so that every day of it sorts between them.
std::string MonthStartKey(const std::string& month);
std::string MonthEndKey(const std::string& month);

}  // namespace pbxhost
