// A month's statement read from the store, and its CSV and HTML.
#include "host/billing/statement.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "host/billing/filter.h"

namespace pbxhost {
namespace {

// Works in one pass, so the ampersands it writes are not escaped again. Both kinds of quote are
// replaced too, which lets the result stand inside an attribute.
std::string Escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Takes raw text and escapes it here; text already escaped by the caller would show its entities.
// The class "n" is what StatementHtml's stylesheet aligns to the right.
std::string Cell(const std::string& text, bool number = false) {
  return std::string(number ? "<td class=\"n\">" : "<td>") + Escaped(text) + "</td>";
}

std::string RowCost(const Statement& s, const ReportRow& r) {
  return s.tariff.set ? FormatCost(r) : "";
}

std::string CsvLine(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    out += CsvField(SpreadsheetSafe(fields[i]));
  }
  return out + "\r\n";
}

}  // namespace

void CheckStatementQuery(const StatementQuery& query) {
  const std::string& m = query.month;
  // The length and digit tests stand before std::stoi, which would throw its own exception on
  // letters instead of a FilterError. "2026-13" passes them and fails the upper bound.
  const bool month_ok = m.size() == 7 && DigitsAt(m, 0, 4) && m[4] == '-' && DigitsAt(m, 5, 2) &&
                        std::stoi(m.substr(5)) >= 1 && std::stoi(m.substr(5)) <= 12;
  if (!month_ok) throw FilterError("--month " + m + " must be YYYY-MM", FilterCheck::kStatementMonth, {m});
  if (query.department.empty() == query.extension.empty()) {
    throw FilterError("give one of --department and --extension");
  }
  if (!query.extension.empty()) {
    CallFilter filter;
    filter.extension = query.extension;
    CheckCallFilter(filter);
  }
}

std::string FirstDayOf(const std::string& month) { return month + "-01"; }

// Reads fixed positions, so `month` must already have the YYYY-MM form that CheckStatementQuery
// enforces. The year is passed on for the sake of February.
std::string LastDayOf(const std::string& month) {
  char day[4];
  std::snprintf(day, sizeof day, "%02d",
                DaysInMonth(std::stoi(month.substr(0, 4)), std::stoi(month.substr(5, 2))));
  return month + "-" + day;
}

namespace {

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
long long DaysFromCivil(int y, int m, int d) {
  // January and February count as months of the year before, which puts the leap day at the end of
  // a year that starts in March.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  // The day within the March-based year. (153 * k + 2) / 5 is the number of days before month k,
  // March being 0: April gives 155 / 5 = 31, May 308 / 5 = 61.
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 is the day number of 1970-01-01 counted from
  // 0000-03-01. For that date era is 4 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

std::string CivilFromDays(long long z) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. On the last day of an era doe is 146096:
  // 146096 - 100 + 4 - 1 = 145999, which gives 399 and not 400.
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverse of the month formula in DaysFromCivil: day 30 gives 152 / 153 = 0, March, and day 31
  // gives 157 / 153 = 1, April.
  const long long mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const long long y = yoe + era * 400 + (m <= 2);
  char text[48];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02d", y, m, d);
  return text;
}

// Expects a full YYYY-MM-DD; std::stoi and substr throw on a text that is too short or has no
// digits in these places.
long long DayNumber(const std::string& date) {
  return DaysFromCivil(std::stoi(date.substr(0, 4)), std::stoi(date.substr(5, 2)),
                       std::stoi(date.substr(8, 2)));
}

}  // namespace

std::string AddDays(const std::string& date, int days) {
  return CivilFromDays(DayNumber(date) + days);
}

// The remainder is negative before 1970, and the added 7 lifts it: 1969-12-31 is day -1, and (-1 +
// 7 + 3) % 7 = 2, a Wednesday.
int Weekday(const std::string& date) {
  // 1970-01-01 was a Thursday (3).
  return static_cast<int>(((DayNumber(date) % 7) + 7 + 3) % 7);
}

std::vector<std::string> DaysOf(const std::string& from, const std::string& to) {
  std::vector<std::string> out;
  for (long long d = DayNumber(from), end = DayNumber(to); d <= end; ++d) {
    out.push_back(CivilFromDays(d));
  }
  return out;
}

std::string Statement::Period() const {
  return query.from.empty() ? query.month : from + " to " + to;
}

std::string Statement::Subject() const {
  return query.department.empty() ? "Extension " + query.extension
                                  : "Department " + query.department;
}

Statement BuildStatement(BillingReader& billing, Directory& directory, RequestQueue& requests,
                         const StatementQuery& query, const std::string& office,
                         const Tariff& tariff) {
  // Comes first because FirstDayOf, LastDayOf and the choice between department and extension
  // below rely on a checked query.
  CheckStatementQuery(query);
  Statement s;
  s.office = office;
  s.query = query;
  s.tariff = tariff;
  s.from = query.from.empty() ? FirstDayOf(query.month) : query.from;
  s.to = query.to.empty() ? LastDayOf(query.month) : query.to;

  // This one filter serves the list of calls and the reports, so the rows and the totals cover the
  // same calls.
  CallFilter filter;
  filter.exchange = query.exchange;
  filter.from = s.from;
  filter.to = s.to;
  if (query.department.empty()) {
    filter.extension = query.extension;
  } else {
    filter.departments = std::vector<std::string>{query.department};
  }
  s.calls = billing.ListCalls(filter);
  // The stable sort keeps ListCalls' order within an extension. StatementHtmlBody and the PDF
  // start a new table whenever the person or extension changes from one call to the next, so an
  // extension's calls have to stand together.
  std::stable_sort(s.calls.begin(), s.calls.end(), [](const CallRecord& a, const CallRecord& b) {
    return a.extension < b.extension;
  });

  ReportQuery q;
  q.filter = filter;
  q.group = ReportGroup::kExtension;
  s.by_extension = billing.Report(q);
  q.group = ReportGroup::kDestination;
  s.by_destination = billing.Report(q);
  q.group = ReportGroup::kDay;
  s.by_day = billing.Report(q);
  // Summing the month groups gives the total of the whole period: a week from 2026-03-30 to
  // 2026-04-05 may come as a March row and an April row.
  q.group = ReportGroup::kMonth;
  const std::vector<ReportRow> month = billing.Report(q);
  s.total = ReportRow{};
  for (const ReportRow& r : month) {  // a week may reach into two months
    s.total.calls += r.calls;
    s.total.total_seconds += r.total_seconds;
    s.total.pulses += r.pulses;
    s.total.cost_cents += r.cost_cents;
    s.total.unpriced += r.unpriced;
  }
  s.total.key = query.from.empty() ? query.month : s.from;

  std::set<std::string> extensions;
  if (query.department.empty()) {
    extensions.insert(query.extension);
  } else {
    for (const DirectoryEntry& e : directory.ListDirectory()) {
      if (e.department == query.department &&
          (query.exchange.empty() || e.exchange.empty() || e.exchange == query.exchange)) {
        extensions.insert(e.extension);
      }
    }
    // Adds extensions whose calls the report counted under the department although the directory
    // loop above did not find them there.
    for (const ReportRow& r : s.by_extension) extensions.insert(r.key);
  }
  s.extensions.assign(extensions.begin(), extensions.end());

  RequestFilter rf;
  rf.exchange = query.exchange;
  rf.from = s.from;
  rf.to = s.to;
  // The filter narrows by exchange and dates; origin and extension are tested here, so the set of
  // extensions must be complete before this loop.
  for (const Request& r : requests.FindRequests(rf)) {
    if (r.origin != RequestOrigin::kBudget && r.origin != RequestOrigin::kRule) continue;
    if (extensions.count(r.directory_number) == 0) continue;
    s.events.push_back(r);
  }
  std::sort(s.events.begin(), s.events.end(),
            [](const Request& a, const Request& b) { return a.id < b.id; });
  return s;
}

std::string StatementCsv(const Statement& s) {
  std::string out = CsvLine({"section", "key", "date", "time", "extension", "name",
                             "dialled_number", "duration_seconds", "pulses", "destination",
                             "cost", "currency"});
  const std::string currency = s.tariff.set ? s.tariff.currency : "";
  for (const CallRecord& c : s.calls) {
    out += CsvLine({"call", c.key, c.start_date, c.start_time, c.extension, CallPerson(c),
                    c.dialled_number, std::to_string(c.duration_seconds),
                    std::to_string(c.pulses), c.price.destination,
                    s.tariff.set && c.price.cost_cents ? FormatCents(*c.price.cost_cents) : "",
                    currency});
  }
  // The group rows reuse the call columns: the number of calls goes into dialled_number and the
  // total seconds into duration_seconds. The cost is the known cents, without the count of
  // unpriced calls.
  const auto totals = [&](const char* section, const std::vector<ReportRow>& rows) {
    for (const ReportRow& r : rows) {
      out += CsvLine({section, r.key, "", "", "", "", std::to_string(r.calls),
                      std::to_string(r.total_seconds), std::to_string(r.pulses), "",
                      s.tariff.set ? FormatCents(r.cost_cents) : "", currency});
    }
  };
  totals("destination", s.by_destination);
  totals("extension", s.by_extension);
  totals("day", s.by_day);
  totals("total", {s.total});
  for (const Request& r : s.events) {
    // Splits queued_at by position: ten characters of date, one separator, then the time. A value
    // of no more than 11 characters leaves the time empty.
    out += CsvLine({"event", std::to_string(r.id), r.queued_at.substr(0, 10),
                    r.queued_at.size() > 11 ? r.queued_at.substr(11) : "", r.directory_number,
                    RequestOriginName(r.origin), RequestWhatText(r), "", "",
                    RequestOutcomeText(r), "", ""});
  }
  return out;
}

namespace {

// Calls (or cost, with a tariff) per day of the month as SVG bars.
std::string ChartSvg(const Statement& s) {
  // Cost per day when the calls have a known cost, else calls, as the PDF.
  const bool cost = s.tariff.set && s.total.cost_cents != 0;
  const std::vector<std::string> dates = DaysOf(s.from, s.to);
  const int days = static_cast<int>(dates.size());
  std::map<std::string, long long> by_date;
  // Starts at 1 so that the division by top below is defined when no day has a value.
  long long top = 1;
  for (const ReportRow& r : s.by_day) {
    const long long v = cost ? r.cost_cents : r.calls;
    by_date[r.key] = v;
    top = std::max(top, v);
  }
  const int width = 24 + days * 16, height = 140;
  std::string out = "<svg class=\"chart\" role=\"img\" width=\"" + std::to_string(width) +
                    "\" height=\"" + std::to_string(height + 20) + "\" aria-label=\"" +
                    (cost ? "cost" : "calls") + " per day\">";
  for (int d = 1; d <= days; ++d) {
    const std::string& date = dates[d - 1];
    const long long v = by_date.count(date) ? by_date[date] : 0;
    const int day = std::stoi(date.substr(8));
    // The multiplication comes first because the division drops fractions: v 5 with top 10 gives 5
    // * 140 / 10 = 70, while 5 / 10 would give 0.
    const long long h = v * height / top;
    const int x = 24 + (d - 1) * 16;
    out += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(height - h) +
           "\" width=\"12\" height=\"" + std::to_string(h) + "\" fill=\"#3a6ea5\"><title>" +
           date + ": " + (cost ? FormatCents(v) : std::to_string(v)) +
           "</title></rect>";
    // d is the position in the period and day the day of the month: a month is labelled 1, 5, 10
    // and so on, a week on each bar.
    if (d == 1 || day % 5 == 0 || days <= 7) {
      out += "<text x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(height + 14) +
             "\" font-size=\"10\">" + std::to_string(day) + "</text>";
    }
  }
  return out + "</svg>";
}

std::string TotalsTable(const Statement& s, const char* key, const std::vector<ReportRow>& rows) {
  std::string out = "<table><thead><tr><th>" + std::string(key) +
                    "</th><th>calls</th><th>duration</th><th>pulses</th>" +
                    (s.tariff.set ? "<th>cost</th>" : "") + "</tr></thead><tbody>";
  for (const ReportRow& r : rows) {
    out += "<tr>" + Cell(r.key) + Cell(std::to_string(r.calls), true) +
           Cell(FormatDuration(r.total_seconds), true) + Cell(std::to_string(r.pulses), true) +
           (s.tariff.set ? Cell(RowCost(s, r), true) : "") + "</tr>";
  }
  return out + "</tbody></table>";
}

}  // namespace

// Strings from the statement go through Escaped or Cell once. ChartSvg and TotalsTable return
// finished markup and are appended as they are; escaping it again would show the tags as text.
std::string StatementHtmlBody(const Statement& s) {
  const std::string currency = s.tariff.set ? " " + s.tariff.currency : "";
  std::string out = "<section class=\"statement\"><h1>" + Escaped(s.office) + "</h1><h2>" +
                    Escaped(s.Subject()) + ", " + Escaped(s.Period()) + "</h2>";
  out += "<p class=\"total\">Total: " + std::to_string(s.total.calls) + " calls, " +
         FormatDuration(s.total.total_seconds) + ", " + std::to_string(s.total.pulses) +
         " pulses" + (s.tariff.set ? ", " + Escaped(FormatCost(s.total) + currency) : "") +
         "</p>";
  // The condition repeats the one in ChartSvg; the two have to change together, or heading and
  // bars disagree.
  out += "<h3>" + std::string(s.tariff.set && s.total.cost_cents != 0 ? "Cost" : "Calls") +
         " per day</h3>" + ChartSvg(s);
  if (!s.query.department.empty()) {
    out += "<p>Extensions: ";
    for (size_t i = 0; i < s.extensions.size(); ++i) {
      out += (i ? ", " : "") + Escaped(s.extensions[i]);
    }
    out += "</p>";
  }
  out += "<h3>By destination</h3>" + TotalsTable(s, "destination", s.by_destination);
  out += "<h3>By extension</h3>" + TotalsTable(s, "extension", s.by_extension);
  out += "<h3>Budget and bar events</h3>";
  if (s.events.empty()) {
    out += "<p>None this month.</p>";
  } else {
    out += "<table><thead><tr><th>#</th><th>queued</th><th>origin</th><th>what</th>"
           "<th>reason</th><th>outcome</th></tr></thead><tbody>";
    for (const Request& r : s.events) {
      out += "<tr>" + Cell(std::to_string(r.id), true) + Cell(r.queued_at) +
             Cell(RequestOriginName(r.origin)) + Cell(RequestWhatText(r)) + Cell(r.reason) +
             Cell(RequestOutcomeText(r)) + "</tr>";
    }
    out += "</tbody></table>";
  }
  out += "<h3>Calls</h3>";
  std::string person;
  bool open = false;
  for (const CallRecord& c : s.calls) {
    const std::string who = CallPerson(c) + " (" + c.extension + ")";
    // Compares name and extension together, so a change of either closes the running table and
    // opens the next. `open` is false until the first call, so no closing tag is written before a
    // table exists.
    if (!open || who != person) {
      if (open) out += "</tbody></table>";
      out += "<h4>" + Escaped(who) + "</h4><table><thead><tr><th>date</th><th>time</th>"
             "<th>number</th><th>duration</th><th>pulses</th>" +
             std::string(s.tariff.set ? "<th>destination</th><th>cost</th>" : "") +
             "</tr></thead><tbody>";
      person = who;
      open = true;
    }
    out += "<tr>" + Cell(c.start_date) + Cell(c.start_time) + Cell(c.dialled_number) +
           Cell(FormatDuration(c.duration_seconds), true) + Cell(std::to_string(c.pulses), true) +
           (s.tariff.set ? Cell(c.price.destination) + Cell(FormatCost(c.price.cost_cents), true)
                         : "") +
           "</tr>";
  }
  if (open) out += "</tbody></table>";
  if (s.calls.empty()) out += "<p>No calls this month.</p>";
  return out + "</section>";
}

std::string StatementHtml(const Statement& s) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
         Escaped(s.office + " - " + s.Subject() + " " + s.Period()) +
         "</title><style>body{font-family:sans-serif;margin:2em}table{border-collapse:collapse;"
         "margin-bottom:1em}td,th{border:1px solid #ccc;padding:2px 6px}td.n{text-align:right}"
         "</style></head><body>" +
         StatementHtmlBody(s) + "</body></html>\n";
}

}  // namespace pbxhost
