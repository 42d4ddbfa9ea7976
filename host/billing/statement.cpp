// A month's statement read from the store, and its CSV and HTML.
#include "host/billing/statement.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "host/billing/filter.h"

namespace pbxhost {
namespace {

bool Digits(const std::string& text, size_t from, size_t count) {
  for (size_t i = from; i < from + count; ++i) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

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
  const bool month_ok = m.size() == 7 && Digits(m, 0, 4) && m[4] == '-' && Digits(m, 5, 2) &&
                        std::stoi(m.substr(5)) >= 1 && std::stoi(m.substr(5)) <= 12;
  if (!month_ok) throw FilterError("--month " + m + " must be YYYY-MM");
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

std::string LastDayOf(const std::string& month) {
  char day[4];
  std::snprintf(day, sizeof day, "%02d",
                DaysIn(std::stoi(month.substr(0, 4)), std::stoi(month.substr(5, 2))));
  return month + "-" + day;
}

std::string Statement::Subject() const {
  return query.department.empty() ? "Extension " + query.extension
                                  : "Department " + query.department;
}

Statement BuildStatement(BillingReader& billing, Directory& directory, RequestQueue& requests,
                         const StatementQuery& query, const std::string& office,
                         const Tariff& tariff) {
  CheckStatementQuery(query);
  Statement s;
  s.office = office;
  s.query = query;
  s.tariff = tariff;
  s.from = FirstDayOf(query.month);
  s.to = LastDayOf(query.month);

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
  q.group = ReportGroup::kMonth;
  const std::vector<ReportRow> month = billing.Report(q);
  s.total = month.empty() ? ReportRow{.key = query.month} : month.front();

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
    for (const ReportRow& r : s.by_extension) extensions.insert(r.key);
  }
  s.extensions.assign(extensions.begin(), extensions.end());

  RequestFilter rf;
  rf.exchange = query.exchange;
  rf.from = s.from;
  rf.to = s.to;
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
  const int days = std::stoi(s.to.substr(8));
  std::map<int, long long> value;
  long long top = 1;
  for (const ReportRow& r : s.by_day) {
    const long long v = s.tariff.set ? r.cost_cents : r.calls;
    value[std::stoi(r.key.substr(8))] = v;
    top = std::max(top, v);
  }
  const int width = 24 + days * 16, height = 140;
  std::string out = "<svg class=\"chart\" role=\"img\" width=\"" + std::to_string(width) +
                    "\" height=\"" + std::to_string(height + 20) + "\" aria-label=\"" +
                    (s.tariff.set ? "cost" : "calls") + " per day\">";
  for (int d = 1; d <= days; ++d) {
    const long long v = value.count(d) ? value[d] : 0;
    const long long h = v * height / top;
    const int x = 24 + (d - 1) * 16;
    out += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(height - h) +
           "\" width=\"12\" height=\"" + std::to_string(h) + "\" fill=\"#3a6ea5\"><title>" +
           std::to_string(d) + ": " + (s.tariff.set ? FormatCents(v) : std::to_string(v)) +
           "</title></rect>";
    if (d == 1 || d % 5 == 0) {
      out += "<text x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(height + 14) +
             "\" font-size=\"10\">" + std::to_string(d) + "</text>";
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

std::string StatementHtmlBody(const Statement& s) {
  const std::string currency = s.tariff.set ? " " + s.tariff.currency : "";
  std::string out = "<section class=\"statement\"><h1>" + Escaped(s.office) + "</h1><h2>" +
                    Escaped(s.Subject()) + ", " + Escaped(s.query.month) + "</h2>";
  out += "<p class=\"total\">Total: " + std::to_string(s.total.calls) + " calls, " +
         FormatDuration(s.total.total_seconds) + ", " + std::to_string(s.total.pulses) +
         " pulses" + (s.tariff.set ? ", " + Escaped(FormatCost(s.total) + currency) : "") +
         "</p>";
  out += "<h3>" + std::string(s.tariff.set ? "Cost" : "Calls") + " per day</h3>" + ChartSvg(s);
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
         Escaped(s.office + " - " + s.Subject() + " " + s.query.month) +
         "</title><style>body{font-family:sans-serif;margin:2em}table{border-collapse:collapse;"
         "margin-bottom:1em}td,th{border:1px solid #ccc;padding:2px 6px}td.n{text-align:right}"
         "</style></head><body>" +
         StatementHtmlBody(s) + "</body></html>\n";
}

}  // namespace pbxhost
