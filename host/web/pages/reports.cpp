// /reports and /api/reports (also at /api/report; .csv of either): call
// totals per group for a period, each with a bar chart of the total
// duration on the page.
#include <chrono>
#include <cstdio>
#include <optional>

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
  // The arithmetic on title[0] moves a lowercase ASCII letter to its capital, so the key name must
  // not be empty and must start with such a letter: "cost_centre" gives 'c' - 'a' + 'A' = 'C', and
  // the loop then turns the underscore into a space.
  std::string title = ReportKeyName(group);
  title[0] = static_cast<char>(title[0] - 'a' + 'A');
  for (char& c : title) {
    if (c == '_') c = ' ';
  }
  return title;
}

// "extension", "number prefix", "cost centre".
std::string SectionTitleOf(ReportGroup group) {
  // Group names part their words with dashes where key names use underscores, hence the other
  // character replaced here. The dashed form is also what `by`, the element ids and the CSV file's
  // name carry, so the spaces go into a copy meant for display only.
  std::string title = ReportGroupName(group);
  for (char& c : title) {
    if (c == '-') c = ' ';
  }
  return title;
}

// A group's Croatian words: its column's title, and what "Po ..." (per)
// takes.
struct GroupWords {
  ReportGroup group;
  Text column;
  Text per;
};
// One row for each group of kEveryGroup. A group added there needs a row here as well: without
// one, WordsOf gives it the extension's words and the page mislabels it in every language but
// English.
constexpr GroupWords kGroupWords[] = {
    {ReportGroup::kExtension, Text::kExtension, Text::kGroupExtension},
    {ReportGroup::kPerson, Text::kColumnPerson, Text::kGroupPerson},
    {ReportGroup::kDepartment, Text::kDepartment, Text::kGroupDepartment},
    {ReportGroup::kCostCentre, Text::kColumnCostCentre, Text::kGroupCostCentre},
    {ReportGroup::kDay, Text::kColumnDay, Text::kGroupDay},
    {ReportGroup::kMonth, Text::kColumnMonth, Text::kGroupMonth},
    {ReportGroup::kNumberPrefix, Text::kColumnPrefix, Text::kGroupNumberPrefix},
    {ReportGroup::kDestination, Text::kDestination, Text::kGroupDestination},
};

const GroupWords& WordsOf(ReportGroup group) {
  for (const GroupWords& w : kGroupWords) {
    if (w.group == group) return w;
  }
  // A group without a row still gets a valid reference. Both returns point into the constant
  // table, so callers never own or free what they get.
  return kGroupWords[0];
}

// The group's column title in the page's language.
std::string GroupTitle(ReportGroup group, Language l) {
  // English is built from the report's own key name; the table is consulted for the other
  // languages alone.
  return l == Language::kEnglish ? GroupTitle(group) : Tr(l, WordsOf(group).column);
}

// "extension", "lokalu": the group as "per" takes it.
std::string SectionTitleOf(ReportGroup group, Language l) {
  return l == Language::kEnglish ? SectionTitleOf(group) : Tr(l, WordsOf(group).per);
}

// "Per extension", "Per number prefix".
std::string SectionTitle(ReportGroup group, Language l) {
  return Tr(l, Text::kPer, {SectionTitleOf(group, l)});
}

// A report's key as the page shows it: a day or a month as the language
// writes it.
std::string KeyShown(ReportGroup group, const std::string& key, Language l) {
  // The stored key goes through ReportKeyText first, and only its result is worded as a date or a
  // month. Keys of the other groups read the same in every language.
  const std::string text = ReportKeyText(group, key);
  if (group == ReportGroup::kDay) return DateShown(l, text);
  if (group == ReportGroup::kMonth) return MonthShown(l, text);
  return text;
}

constexpr ReportGroup kEveryGroup[] = {ReportGroup::kExtension,  ReportGroup::kPerson,
                                       ReportGroup::kDepartment, ReportGroup::kCostCentre,
                                       ReportGroup::kDay,        ReportGroup::kMonth,
                                       ReportGroup::kNumberPrefix, ReportGroup::kDestination};

// Links to the period's totals by each group.
Html GroupLinks(const ReportQuery& q, Language l) {
  Html links = Html::Text(Tr(l, Text::kTotalsPer));
  bool first = true;
  for (const ReportGroup g : kEveryGroup) {
    // The separator goes in front of each link but the first, so none is left hanging at the end.
    if (!first) links += Html::Text(" | ");
    first = false;
    links += Link("/reports?" + QueryText({{"by", ReportGroupName(g)}, {"from", q.filter.from},
                                          {"to", q.filter.to}}),
                  SectionTitleOf(g, l));
  }
  return Element("p", {{"id", "groups"}}, links);
}

// The query of one section's data, for its CSV and JSON links.
std::string SectionQuery(const ReportQuery& q, ReportGroup group) {
  // Names the one section's group even when the page shows several, so that ReadReports, given
  // `by`, returns just this section to the CSV and JSON handlers. Empty filter fields are left
  // out, and the prefix length travels only with the number prefix group. The parameters must
  // match those ReportFilterOf and ReadReports take, or a link would give other rows than the
  // table above it.
  QueryParams params = {{"by", ReportGroupName(group)}, {"from", q.filter.from}, {"to", q.filter.to}};
  if (!q.filter.extension.empty()) params.emplace("extension", q.filter.extension);
  if (!q.filter.number_prefix.empty()) params.emplace("number_prefix", q.filter.number_prefix);
  if (group == ReportGroup::kNumberPrefix) {
    params.emplace("prefix_length", std::to_string(q.prefix_length));
  }
  return QueryText(params);
}

Html SectionHtml(const ReportQuery& q, const ReportSection& s, const Tariff& tariff, Language l) {
  std::vector<Column> columns = {{GroupTitle(s.group, l)},
                                 {Tr(l, Text::kCalls), true},
                                 {Tr(l, Text::kTotal), true},
                                 {Tr(l, Text::kAverage), true},
                                 {Tr(l, Text::kPulses), true}};
  // The cost column depends on tariff.set here and again for each row below. The two conditions
  // must stay the same, or rows and headings would differ in length.
  if (tariff.set) columns.push_back({Tr(l, Text::kCost, {tariff.currency}), true});
  std::vector<std::vector<Html>> cells;
  std::vector<Bar> bars;
  for (const ReportRow& r : s.rows) {
    const std::string key = KeyShown(s.group, r.key, l);
    std::vector<Html> row = {Html::Text(key), Html::Text(std::to_string(r.calls)),
                             Html::Text(FormatDuration(r.total_seconds)),
                             Html::Text(FormatDuration(AverageSeconds(r))),
                             Html::Text(std::to_string(r.pulses))};
    if (tariff.set) row.push_back(Html::Text(CostShown(l, r)));
    cells.push_back(std::move(row));
    // The bar is measured by the raw seconds and labelled with the formatted duration; its name is
    // the key as the table shows it, so chart and table can be read side by side.
    bars.push_back({key, static_cast<double>(r.total_seconds), FormatDuration(r.total_seconds)});
  }
  // The group's untranslated name goes into the ids, which therefore stay the same in every
  // language: "chart-day" and "report-day" for the days.
  const std::string by = ReportGroupName(s.group);
  const std::string title = SectionTitle(s.group, l);
  const std::string query = SectionQuery(q, s.group);
  return Element("h2", title) +
         Element("div", {{"class", "chart"}, {"id", "chart-" + by}, {"tabindex", "0"}},
                 BarChart(Tr(l, Text::kTotalDuration, {title}), bars, l)) +
         Table(columns, cells, {{"id", "report-" + by}}) +
         Element("p", Link("/api/reports.csv?" + query, "CSV") + Html::Text(" ") +
                          Link("/api/reports?" + query, "JSON"));
}

// The weekdays' short names, Monday first.
constexpr Text kWeekdays[7] = {Text::kMonday, Text::kTuesday,  Text::kWednesday, Text::kThursday,
                               Text::kFriday, Text::kSaturday, Text::kSunday};

// "09" for the hour 9.
std::string HourText(int hour) { return (hour < 10 ? "0" : "") + std::to_string(hour); }

Html WeekHoursHtml(const WeekHours& week, Language l) {
  // Fills two views of the same counts in one pass: the grid for the heat map and the cells for
  // the table folded under it. Both have a row per weekday, Monday first; a table row has 25
  // cells, the weekday and 24 hours, to match its columns.
  Grid grid;
  for (int h = 0; h < 24; ++h) grid.columns.push_back(HourText(h));
  std::vector<Column> columns = {{Tr(l, Text::kColumnDay)}};
  for (const std::string& hour : grid.columns) columns.push_back({hour, true});
  std::vector<std::vector<Html>> cells;
  for (int d = 0; d < 7; ++d) {
    const std::string weekday = Tr(l, kWeekdays[d]);
    grid.rows.push_back(weekday);
    grid.values.emplace_back(std::begin(week.calls[d]), std::end(week.calls[d]));
    // The day's row of titles is opened here, before the hours are walked, because back() below
    // must mean this day's row in both cell_titles and cells.
    grid.cell_titles.emplace_back();
    cells.push_back({Html::Text(weekday)});
    for (int h = 0; h < 24; ++h) {
      const std::string n = std::to_string(week.calls[d][h]);
      // A cell's title spells out its hour as a span: h = 9 gives "09:00-10:00", and the last one,
      // h = 23, gives "23:00-24:00".
      grid.cell_titles.back().push_back(weekday + " " + HourText(h) + ":00-" + HourText(h + 1) +
                                        ":00: " + Tr(l, Text::kCallCount, {n}));
      cells.back().push_back(Html::Text(n));
    }
  }
  const std::string heading = Tr(l, Text::kWeekHeading);
  return Element("h2", heading) +
         Element("div", {{"class", "chart"}, {"id", "chart-week-hours"}, {"tabindex", "0"}},
                 HeatMap("week-hours", heading, Tr(l, Text::kWeekDescription), grid)) +
         Element("details", Element("summary", Tr(l, Text::kTheNumbers)) +
                                Table(columns, cells, {{"id", "report-week-hours"}}));
}

// The calls per weekday and hour are read from the calls themselves (no
// totals keep the hour): over a long period that is every call of it, so
// the page draws them for periods of up to kWeekHoursDays days, and
// offers the last ones of a longer period. /api/reports/week-hours
// answers for any period.
constexpr int kWeekHoursDays = 31;

std::optional<std::chrono::sys_days> DayOf(const std::string& date) {
  unsigned y = 0, m = 0, d = 0;
  char end = 0;
  // Both checks are needed. The length turns away "2024-5-7", which the pattern alone would take.
  // "2024-5-017" has ten characters, but the last field stops after "01" and %c picks up the "7",
  // so sscanf returns 4 instead of 3.
  if (date.size() != 10 || std::sscanf(date.c_str(), "%4u-%2u-%2u%c", &y, &m, &d, &end) != 3) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(y)), std::chrono::month(m),
                                        std::chrono::day(d)};
  // Three numbers need not make a day: "2024-02-30" is read without trouble and is refused here.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

std::string DateOf(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd(day);
  // "YYYY-MM-DD" takes 10 characters and the terminating zero, so 16 are enough for the four-digit
  // years DayOf reads.
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return text;
}

Html WeekHoursSection(Site& site, const CallFilter& f, const std::string& by, Language l) {
  const std::optional<std::chrono::sys_days> from = DayOf(f.from), to = DayOf(f.to);
  // The difference leaves out one end of the period, so "less than 31" admits 31 days counted with
  // both ends: 2024-03-01 to 2024-03-31 differ by 30 and are drawn, while up to 2024-04-01 they
  // differ by 31 and get the note. The calls are read only inside this branch, so a long period
  // costs no reading of them.
  if (from && to && (*to - *from).count() < kWeekHoursDays) {
    WeekHours week;
    site.WithReader([&](Store& store) { week = store.CallsByWeekHour(f); });
    return WeekHoursHtml(week, l);
  }
  const std::string days = std::to_string(kWeekHoursDays);
  Html note = Html::Text(Tr(l, Text::kWeekLongPeriod, {days}));
  // Without a readable end date there is no last day to count back from, and the note stands
  // without its link.
  if (to) {
    // Goes back 30 days, not 31, so the linked period just fits the test above: an end of
    // 2024-03-31 gives a start of 2024-03-01. f.to is put in unencoded because DayOf has read it
    // as a date; the free texts below are encoded.
    std::string href = "/reports?from=" + DateOf(*to - std::chrono::days(kWeekHoursDays - 1)) +
                       "&to=" + f.to;
    if (!f.extension.empty()) href += "&extension=" + EncodeQueryPart(f.extension);
    if (!f.number_prefix.empty()) href += "&number_prefix=" + EncodeQueryPart(f.number_prefix);
    if (!by.empty()) href += "&by=" + EncodeQueryPart(by);
    note += Html::Text(" ") + Element("a", {{"href", href}}, Html::Text(Tr(l, Text::kWeekLastDays, {days})));
  }
  return Element("h2", Tr(l, Text::kWeekHeading)) + Element("p", {{"id", "week-hours-note"}}, note);
}

// The filter of the reports' query: its period (this month when it names
// neither from nor to), extension and number prefix, the visitor's scope.
CallFilter ReportFilterOf(Site& site, const HttpRequest& req, const Visitor& v) {
  CallFilter f;
  // Either parameter alone is enough to drop the default month: the query then decides both ends,
  // and the one it does not name is not filled in with today's date or the first of the month.
  if (req.has_param("from") || req.has_param("to")) {
    f.from = Param(req, "from");
    f.to = Param(req, "to");
  } else {
    const std::string today = site.Today();
    // The first eight characters keep the year, the month and both dashes: "2024-05-17" gives
    // "2024-05-" and then "2024-05-01".
    f.from = today.substr(0, 8) + "01";
    f.to = today;
  }
  f.extension = Param(req, "extension");
  f.number_prefix = Param(req, "number_prefix");
  f.departments = site.Scope(v);
  // Whoever sees numbers masked has its prefixes looked for, and grouped
  // by, as it sees the numbers.
  if (site.Masked(v)) f.hidden_digits = site.options().mask_digits;
  // Comes last so that it checks the filter as the store will get it, scope and hidden digits
  // included. What it throws is left to the caller, before any call is read.
  CheckCallFilter(f);
  return f;
}

}  // namespace

ReportsData ReadReports(Site& site, const HttpRequest& req, const Visitor& v,
                        std::initializer_list<ReportGroup> unless_by) {
  // Settles the whole query first, then reads. A `by` in the request replaces the handler's own
  // groups with that single one; the filter and prefix length are shared by all sections.
  ReportsData d;
  ReportQuery& q = d.query;
  std::vector<ReportGroup> groups(unless_by);
  const std::string by = Param(req, "by");
  if (!by.empty()) {
    const std::optional<ReportGroup> group = ParseReportGroup(by);
    // An unknown group is refused, not ignored, and the answer lists the choices there are.
    if (!group) throw Refusal{400, Text::kByMustBe, {pbxcommon::Shown(by), ReportGroupChoices()}};
    groups = {*group};
  }
  q.filter = ReportFilterOf(site, req, v);
  const std::string length = Param(req, "prefix_length");
  // Accepts 1 to 16. Without the parameter, the ReportQuery's own default stays.
  if (!length.empty()) q.prefix_length = static_cast<int>(ParseNumber(length, 1, 16, "prefix length"));
  // All sections and the archived months are read within one WithReader call.
  site.WithReader([&](Store& store) {
    for (const ReportGroup group : groups) {
      // The query is reused from group to group, so after the loop d.query.group is only the last
      // one read. Each section keeps its own group for that reason, and whoever renders it must
      // use that one.
      q.group = group;
      d.sections.push_back({group, store.Report(q)});
    }
    d.archived = ArchivedInPeriod(store.ArchivedMonths(), q.filter.from, q.filter.to);
  });
  return d;
}

void ReportsPage(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v) {
  // Three sections unless the request names a group. An unknown `by` has already thrown here, so
  // the value read again below is either empty or a known group.
  const ReportsData d = ReadReports(
      site, req, v, {ReportGroup::kExtension, ReportGroup::kDay, ReportGroup::kDestination});
  // The group asked for stays when the period changes.
  const std::string by = Param(req, "by");
  const Language l = v.language;
  Html content = Element("form", {{"method", "get"}, {"action", "/reports"}, {"class", "filters"}},
                         (by.empty() ? Html() : Hidden("by", by)) +
                             Field(Tr(l, Text::kFrom), "from", d.query.filter.from, DateInput()) +
                             Field(Tr(l, Text::kTo), "to", d.query.filter.to, DateInput()) +
                             Button(Tr(l, Text::kShow))) +
                 GroupLinks(d.query, l) +
                 ArchivedNoteHtml(d.archived, Tr(l, Text::kArchivedInReports), l);
  for (const ReportSection& s : d.sections) {
    content += SectionHtml(d.query, s, site.options().tariff, l);
  }
  content += WeekHoursSection(site, d.query.filter, by, l);
  SendPage(res, site.MakeFrame(Tr(l, Text::kMenuReports), "reports", v), content);
}

void ReportsApi(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v) {
  const ReportsData d = ReadReports(site, req, v, {ReportGroup::kExtension});
  // There is exactly one section: the handler offers a single default group, and a `by` replaces
  // it with one. front() relies on this, so the list passed above must not become empty.
  const ReportSection& s = d.sections.front();  // `by`, else per extension
  SendJson(res, ReportJson(s.rows, s.group, site.options().tariff));
}

void ReportsCsvApi(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v) {
  const ReportsData d = ReadReports(site, req, v, {ReportGroup::kExtension});
  const ReportSection& s = d.sections.front();  // `by`, else per extension
  // The file is named after the group actually reported, such as "report-extension.csv" when the
  // query names none.
  SendFile(res, std::string("report-") + ReportGroupName(s.group) + ".csv",
           ReportCsv(s.rows, s.group, site.options().tariff), kCsv);
}

// The calls per weekday (Monday first) and hour of the reports' filter.
void WeekHoursApi(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v) {
  // Shares the page's filter, so the same query counts the same calls, but has no limit on the
  // length of the period.
  const CallFilter f = ReportFilterOf(site, req, v);
  WeekHours week;
  site.WithReader([&](Store& store) { week = store.CallsByWeekHour(f); });
  json calls = json::array();
  for (const auto& day : week.calls) {
    // Each day's fixed array is copied into a vector to become a JSON array, giving 7 arrays of 24
    // numbers in the order of "weekdays" below.
    calls.push_back(json(std::vector<long long>(std::begin(day), std::end(day))));
  }
  SendJson(res, {{"from", f.from},
                 {"to", f.to},
                 {"weekdays", {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"}},
                 {"calls", calls}});
}

}  // namespace pbxhost::web
