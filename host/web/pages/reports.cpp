// /reports and /api/reports (also at /api/report; .csv of either): call
// totals per group for a period, each with a bar chart of the total
// duration on the page.
#include "common/text.h"
#include "host/billing/billing.h"
#include "host/web/chart.h"
#include "host/web/pages/pages.h"
#include "host/web/query.h"

namespace pbxhost::web {
namespace {

// A report group's name as a column title: "Extension", "Prefix", "Cost
// centre".
std::string GroupTitle(ReportGroup group) {
  std::string title = ReportKeyName(group);
  title[0] = static_cast<char>(title[0] - 'a' + 'A');
  for (char& c : title) {
    if (c == '_') c = ' ';
  }
  return title;
}

// "extension", "number prefix", "cost centre".
std::string SectionTitleOf(ReportGroup group) {
  std::string title = ReportGroupName(group);
  for (char& c : title) {
    if (c == '-') c = ' ';
  }
  return title;
}

// "Per extension", "Per number prefix".
std::string SectionTitle(ReportGroup group) { return "Per " + SectionTitleOf(group); }

constexpr ReportGroup kEveryGroup[] = {ReportGroup::kExtension,  ReportGroup::kPerson,
                                       ReportGroup::kDepartment, ReportGroup::kCostCentre,
                                       ReportGroup::kDay,        ReportGroup::kMonth,
                                       ReportGroup::kNumberPrefix, ReportGroup::kDestination};

// Links to the period's totals by each group.
Html GroupLinks(const ReportQuery& q) {
  Html links = Html::Text("Totals per ");
  bool first = true;
  for (const ReportGroup g : kEveryGroup) {
    if (!first) links += Html::Text(" | ");
    first = false;
    links += Link("/reports?" + QueryText({{"by", ReportGroupName(g)}, {"from", q.filter.from},
                                          {"to", q.filter.to}}),
                  SectionTitleOf(g));
  }
  return Element("p", {{"id", "groups"}}, links);
}

// The query of one section's data, for its CSV and JSON links.
std::string SectionQuery(const ReportQuery& q, ReportGroup group) {
  QueryParams params = {{"by", ReportGroupName(group)}, {"from", q.filter.from}, {"to", q.filter.to}};
  if (!q.filter.extension.empty()) params.emplace("extension", q.filter.extension);
  if (!q.filter.number_prefix.empty()) params.emplace("number_prefix", q.filter.number_prefix);
  if (group == ReportGroup::kNumberPrefix) {
    params.emplace("prefix_length", std::to_string(q.prefix_length));
  }
  return QueryText(params);
}

Html SectionHtml(const ReportQuery& q, const ReportSection& s, const Tariff& tariff) {
  std::vector<Column> columns = {
      {GroupTitle(s.group)}, {"Calls", true}, {"Total", true}, {"Average", true}, {"Pulses", true}};
  if (tariff.set) columns.push_back({"Cost " + tariff.currency, true});
  std::vector<std::vector<Html>> cells;
  std::vector<Bar> bars;
  for (const ReportRow& r : s.rows) {
    const std::string key = ReportKeyText(s.group, r.key);
    std::vector<Html> row = {Html::Text(key), Html::Text(std::to_string(r.calls)),
                             Html::Text(FormatDuration(r.total_seconds)),
                             Html::Text(FormatDuration(AverageSeconds(r))),
                             Html::Text(std::to_string(r.pulses))};
    if (tariff.set) row.push_back(Html::Text(FormatCost(r)));
    cells.push_back(std::move(row));
    bars.push_back({key, static_cast<double>(r.total_seconds), FormatDuration(r.total_seconds)});
  }
  const std::string by = ReportGroupName(s.group);
  const std::string title = SectionTitle(s.group);
  const std::string query = SectionQuery(q, s.group);
  return Element("h2", title) +
         Element("div", {{"class", "chart"}, {"id", "chart-" + by}, {"tabindex", "0"}},
                 BarChart(title + ": total duration", bars)) +
         Table(columns, cells, {{"id", "report-" + by}}) +
         Element("p", Link("/api/reports.csv?" + query, "CSV") + Html::Text(" ") +
                          Link("/api/reports?" + query, "JSON"));
}

// The page's texts of its calls per weekday and hour.
constexpr struct {
  const char* heading = "Calls per weekday and hour";
  const char* description =
      "Each cell is the number of calls started in that hour on that weekday within the period, "
      "by the exchange's time; the darker the cell, the more calls.";
  const char* numbers = "The numbers";
  const char* day = "Day";
  const char* calls = "calls";
  const char* weekdays[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
} kWeekText;

// "09" for the hour 9.
std::string HourText(int hour) { return (hour < 10 ? "0" : "") + std::to_string(hour); }

Html WeekHoursHtml(const WeekHours& week) {
  Grid grid;
  for (int h = 0; h < 24; ++h) grid.columns.push_back(HourText(h));
  std::vector<Column> columns = {{kWeekText.day}};
  for (const std::string& hour : grid.columns) columns.push_back({hour, true});
  std::vector<std::vector<Html>> cells;
  for (int d = 0; d < 7; ++d) {
    grid.rows.push_back(kWeekText.weekdays[d]);
    grid.values.emplace_back(std::begin(week.calls[d]), std::end(week.calls[d]));
    grid.cell_titles.emplace_back();
    cells.push_back({Html::Text(kWeekText.weekdays[d])});
    for (int h = 0; h < 24; ++h) {
      const std::string n = std::to_string(week.calls[d][h]);
      grid.cell_titles.back().push_back(std::string(kWeekText.weekdays[d]) + " " + HourText(h) +
                                        ":00-" + HourText(h + 1) + ":00: " + n + " " +
                                        kWeekText.calls);
      cells.back().push_back(Html::Text(n));
    }
  }
  return Element("h2", kWeekText.heading) +
         Element("div", {{"class", "chart"}, {"id", "chart-week-hours"}, {"tabindex", "0"}},
                 HeatMap("week-hours", kWeekText.heading, kWeekText.description, grid)) +
         Element("details", Element("summary", kWeekText.numbers) +
                                Table(columns, cells, {{"id", "report-week-hours"}}));
}

// The filter of the reports' query: its period (this month when it names
// neither from nor to), extension and number prefix, the visitor's scope.
CallFilter ReportFilterOf(Site& site, const HttpRequest& req, const Visitor& v) {
  CallFilter f;
  if (req.has_param("from") || req.has_param("to")) {
    f.from = Param(req, "from");
    f.to = Param(req, "to");
  } else {
    const std::string today = site.Today();
    f.from = today.substr(0, 8) + "01";
    f.to = today;
  }
  f.extension = Param(req, "extension");
  f.number_prefix = Param(req, "number_prefix");
  f.departments = site.Scope(v);
  // Whoever sees numbers masked has its prefixes looked for, and grouped
  // by, as it sees the numbers.
  if (site.Masked(v)) f.hidden_digits = site.options().mask_digits;
  CheckCallFilter(f);
  return f;
}

}  // namespace

ReportsData ReadReports(Site& site, const HttpRequest& req, const Visitor& v,
                        std::initializer_list<ReportGroup> unless_by) {
  ReportsData d;
  ReportQuery& q = d.query;
  std::vector<ReportGroup> groups(unless_by);
  const std::string by = Param(req, "by");
  if (!by.empty()) {
    const std::optional<ReportGroup> group = ParseReportGroup(by);
    if (!group) throw Refusal{400, "by " + pbxcommon::Shown(by) + " must be " + ReportGroupChoices()};
    groups = {*group};
  }
  q.filter = ReportFilterOf(site, req, v);
  const std::string length = Param(req, "prefix_length");
  if (!length.empty()) q.prefix_length = static_cast<int>(ParseNumber(length, 1, 16, "prefix length"));
  site.WithReader([&](Store& store) {
    for (const ReportGroup group : groups) {
      q.group = group;
      d.sections.push_back({group, store.Report(q)});
    }
    d.archived = ArchivedInPeriod(store.ArchivedMonths(), q.filter.from, q.filter.to);
  });
  return d;
}

void ReportsPage(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v) {
  const ReportsData d = ReadReports(
      site, req, v, {ReportGroup::kExtension, ReportGroup::kDay, ReportGroup::kDestination});
  // The group asked for stays when the period changes.
  const std::string by = Param(req, "by");
  Html content = Element("form", {{"method", "get"}, {"action", "/reports"}, {"class", "filters"}},
                         (by.empty() ? Html() : Hidden("by", by)) +
                             Field("From", "from", d.query.filter.from, DateInput()) +
                             Field("To", "to", d.query.filter.to, DateInput()) + Button("Show")) +
                 GroupLinks(d.query) +
                 ArchivedNoteHtml(d.archived,
                                  "the reports by extension, day, month and destination count "
                                  "them from the totals kept, the others leave them out.");
  for (const ReportSection& s : d.sections) content += SectionHtml(d.query, s, site.options().tariff);
  WeekHours week;
  site.WithReader([&](Store& store) { week = store.CallsByWeekHour(d.query.filter); });
  content += WeekHoursHtml(week);
  SendPage(res, site.MakeFrame("Reports", "reports", v), content);
}

void ReportsApi(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v) {
  const ReportsData d = ReadReports(site, req, v, {ReportGroup::kExtension});
  const ReportSection& s = d.sections.front();  // `by`, else per extension
  SendJson(res, ReportJson(s.rows, s.group, site.options().tariff));
}

void ReportsCsvApi(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v) {
  const ReportsData d = ReadReports(site, req, v, {ReportGroup::kExtension});
  const ReportSection& s = d.sections.front();  // `by`, else per extension
  SendFile(res, std::string("report-") + ReportGroupName(s.group) + ".csv",
           ReportCsv(s.rows, s.group, site.options().tariff), kCsv);
}

// The calls per weekday (Monday first) and hour of the reports' filter.
void WeekHoursApi(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v) {
  const CallFilter f = ReportFilterOf(site, req, v);
  WeekHours week;
  site.WithReader([&](Store& store) { week = store.CallsByWeekHour(f); });
  json calls = json::array();
  for (const auto& day : week.calls) {
    calls.push_back(json(std::vector<long long>(std::begin(day), std::end(day))));
  }
  SendJson(res, {{"from", f.from},
                 {"to", f.to},
                 {"weekdays", {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"}},
                 {"calls", calls}});
}

}  // namespace pbxhost::web
