// / and /api/home: the day and the month at a glance: today's calls and
// cost, this month's against the budgets, the five costliest extensions
// and destinations of the month, the open alerts, and whether the hosts
// are alive. A manager's of its departments alone.
#include <algorithm>
#include <map>
#include <set>

#include "host/billing/billing.h"
#include "host/web/pages/pages.h"
#include "host/web/query.h"

namespace pbxhost::web {
namespace {

// The sums of every row of a report: its calls, seconds and cost.
ReportRow Sum(const std::vector<ReportRow>& rows) {
  // The key is left unset, as the sum belongs to no single group. With no rows the starting row is
  // returned unchanged.
  ReportRow sum;
  for (const ReportRow& r : rows) {
    sum.calls += r.calls;
    sum.total_seconds += r.total_seconds;
    sum.pulses += r.pulses;
    sum.cost_cents += r.cost_cents;
    sum.unpriced += r.unpriced;
  }
  return sum;
}

// The budgets a manager may see: those of its departments, and of each
// extension of them; everyone else sees every budget.
std::vector<BudgetLine> BudgetsFor(Site& site, const Visitor& v, std::vector<BudgetLine> lines) {
  // No scope at all means no limit, so every line is returned. An empty scope is different: no
  // subject would match and every line would be dropped.
  const std::optional<std::vector<std::string>> scope = site.Scope(v);
  if (!scope) return lines;
  // Each extension's department: the exchange's own entry, else the shared one.
  std::map<std::string, std::string> department;
  const std::vector<DirectoryEntry> entries = ReadDirectory(site);
  for (const DirectoryEntry& e : entries) {
    // The shared entries go in first, in a pass of their own, so the result does not depend on the
    // order in which the directory lists them.
    if (e.exchange.empty()) department.emplace(e.extension, e.department);
  }
  for (const DirectoryEntry& e : entries) {
    // Assignment, not emplace, lets the exchange's own entry win. If 201 is shared under Sales but
    // this exchange has it under Support, it counts as Support, and a manager of Sales alone does
    // not see its budget. Entries of other exchanges are passed over.
    if (!e.exchange.empty() && e.exchange == site.options().exchange) department[e.extension] = e.department;
  }
  // One set holds department names and extension numbers together, since a budget's subject is
  // compared with both. A budget whose subject is neither is removed for a manager.
  std::set<std::string> subjects(scope->begin(), scope->end());
  for (const auto& [extension, d] : department) {
    if (std::find(scope->begin(), scope->end(), d) != scope->end()) subjects.insert(extension);
  }
  std::erase_if(lines, [&](const BudgetLine& l) { return subjects.count(l.subject) == 0; });
  return lines;
}

Html TotalsTable(const HomeData& d, const Tariff& tariff, Language l) {
  const auto row = [&](const std::string& what, const ReportRow& r) {
    std::vector<Html> cells = {Html::Text(what), Html::Text(std::to_string(r.calls)),
                               Html::Text(FormatDuration(r.total_seconds))};
    if (tariff.set) cells.push_back(Html::Text(CostShown(l, r)));
    return cells;
  };
  // The period's words wrap, so that on a phone its figures stay in view.
  std::vector<Column> columns = {{Tr(l, Text::kPeriod), false, true}, {Tr(l, Text::kCalls), true},
                                 {Tr(l, Text::kTotal), true}};
  if (tariff.set) columns.push_back({Tr(l, Text::kCost, {tariff.currency}), true});
  return Table(columns,
               {row(Tr(l, Text::kTodayOn, {DateShown(l, d.today)}), d.today_totals),
                row(Tr(l, Text::kThisMonthFromTo, {DateShown(l, d.month_from), DateShown(l, d.today)}),
                    d.month_totals)},
               {{"id", "totals"}});
}

// A budget's state as the page says it.
std::string BudgetStateShown(Language l, const std::string& state) {
  if (state == "ok") return Tr(l, Text::kBudgetOk);
  if (state == "warned") return Tr(l, Text::kBudgetWarned);
  if (state == "barred") return Tr(l, Text::kBudgetBarred);
  if (state == "exempt") return Tr(l, Text::kBudgetExempt);
  // A state not known here is shown as it came, so a new one appears untranslated instead of
  // vanishing.
  return state;
}

// A budget's amount as the page writes it: "12.40" as money in the
// language, "120 pulses" in its words; anything else as it is.
std::string AmountShown(Language l, const std::string& amount) {
  const auto digits = [](std::string_view t) {
    // Empty text is not digits, which keeps ".40" from being read as money.
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const size_t point = amount.find('.');
  const std::string_view text = amount;
  // "12.40" has its point at 2 and a size of 5, so 2 + 3 fits, and 12 * 100 + 40 gives 1240 cents.
  // The limit of 15 digits before the point keeps both stoll and the multiplication within a long
  // long. A minus sign is not a digit, so "-1.00" falls through and is shown as written.
  if (point != std::string::npos && point + 3 == amount.size() && digits(text.substr(0, point)) &&
      digits(text.substr(point + 1)) && point <= 15) {
    return MoneyShown(l, std::stoll(amount.substr(0, point)) * 100 + std::stoll(amount.substr(point + 1)));
  }
  const size_t space = amount.find(' ');
  // The rest of the text must be exactly " pulses": "120 pulses" gives the count 120, while any
  // other ending leaves the amount as it is.
  if (space != std::string::npos && text.substr(space) == " pulses" && digits(text.substr(0, space))) {
    return Tr(l, Text::kPulseCount, {amount.substr(0, space)});
  }
  return amount;
}

// "month 2026-12" in the page's language: "mjesec 12. 2026.".
std::string PeriodShown(Language l, const BudgetLine& line) {
  // The cuts below expect a full date such as 2026-12-01, ten characters long. Anything else falls
  // back to the period's own words, as English does.
  if (l == Language::kEnglish || line.period_first.size() != 10) return line.period;
  if (line.period_kind == "day") return Tr(l, Text::kBudgetPeriodDay, {DateShown(l, line.period_first)});
  if (line.period_kind == "week") return Tr(l, Text::kBudgetPeriodWeek, {DateShown(l, line.period_first)});
  if (line.period_kind == "month") {
    // The first seven characters of the date are its year and month: 2026-12-01 becomes 2026-12.
    return Tr(l, Text::kBudgetPeriodMonth, {MonthShown(l, line.period_first.substr(0, 7))});
  }
  return line.period;
}

Html BudgetsTable(const std::vector<BudgetLine>& lines, Language lang) {
  std::vector<std::vector<Html>> rows;
  for (const BudgetLine& l : lines) {
    // Only "barred" and "warned" get a colour class of their own; "ok", "exempt" and any unknown
    // state share "alive".
    const char* cls = l.state == "barred" ? "dead" : l.state == "warned" ? "warn" : "alive";
    rows.push_back({Html::Text(l.budget), Html::Text(l.subject), Html::Text(PeriodShown(lang, l)),
                    Html::Text(AmountShown(lang, l.spent)), Html::Text(AmountShown(lang, l.limit)),
                    Html::Text(std::to_string(l.percent) + " %"),
                    Element("span", {{"class", cls}}, Html::Text(BudgetStateShown(lang, l.state)))});
  }
  return Table({{Tr(lang, Text::kBudget)},
                {Tr(lang, Text::kCovers), false, true},
                {Tr(lang, Text::kPeriod)},
                {Tr(lang, Text::kSpent), true},
                {Tr(lang, Text::kLimit), true},
                {Tr(lang, Text::kUsed), true},
                {Tr(lang, Text::kState)}},
               rows, {{"id", "budgets"}});
}

// The costliest groups of the month, with a link to their calls.
Html TopTable(const std::string& id, const std::string& title, const std::vector<ReportRow>& rows,
              const HomeData& d, bool extension, const Tariff& tariff, Language l) {
  std::vector<std::vector<Html>> cells;
  for (const ReportRow& r : rows) {
    // The link carries the same dates as the report, from the first of the month to today, so the
    // calls it opens cover the same days as the row. Destinations stay plain text.
    const Html key = extension ? Link("/calls?" + QueryText({{"extension", r.key},
                                                              {"from", d.month_from},
                                                              {"to", d.today}}),
                                      r.key)
                               : Html::Text(r.key);
    std::vector<Html> row = {key, Html::Text(std::to_string(r.calls)),
                             Html::Text(FormatDuration(r.total_seconds))};
    if (tariff.set) row.push_back(Html::Text(CostShown(l, r)));
    cells.push_back(std::move(row));
  }
  std::vector<Column> columns = {{title}, {Tr(l, Text::kCalls), true}, {Tr(l, Text::kTotal), true}};
  // Pairs with the cost cell added to each row above; both depend on tariff.set.
  if (tariff.set) columns.push_back({Tr(l, Text::kCost, {tariff.currency}), true});
  return Table(columns, cells, {{"id", id}});
}

// The list and the paragraph shown in its place share the id "hosts", so the element can be found
// in either case.
Html HostsList(const StatusData& s, Language l) {
  if (s.hosts.empty()) return Element("p", {{"id", "hosts"}}, Html::Text(Tr(l, Text::kNoHostYet)));
  Html items;
  for (const HostView& h : s.hosts) {
    // A host is alive only if it runs and its line is up. A lost line is looked at before a
    // stopped host, so a host with both is shown as line down. HomeApi repeats the same rule for
    // its "alive".
    const bool alive = h.state.running && !h.state.line_down;
    const Text state = alive ? Text::kAlive : h.state.line_down ? Text::kLineDown : Text::kNotAlive;
    items += Element("li", Html::Text(h.host.exchange + " " + h.host.mode + " (" + h.host.host_name + "): ") +
                               Element("span", {{"class", alive ? "alive" : h.state.line_down ? "warn" : "dead"}},
                                       Html::Text(Tr(l, state))));
  }
  return Element("ul", {{"id", "hosts"}}, items);
}

// One row of the costliest lists. The cost goes out as whole cents and the time as seconds,
// leaving the formatting to the client.
json RowJson(const ReportRow& r) {
  return {{"key", r.key},       {"calls", r.calls},           {"total_seconds", r.total_seconds},
          {"pulses", r.pulses}, {"cost_cents", r.cost_cents}, {"unpriced", r.unpriced}};
}

}  // namespace

// Gathers everything for both the page and the API, so that they apply the same scope and the same
// dates. The visitor's rights are settled here and the callers only present the result.
HomeData ReadHome(Site& site, const Visitor& v) {
  HomeData d;
  d.today = site.Today();
  // The first eight characters of the date keep the year, the month and both dashes: 2026-12-09
  // gives 2026-12- and then 2026-12-01.
  d.month_from = d.today.substr(0, 8) + "01";
  d.show_alerts = site.MayUse(v, false, "/alerts");
  ReportQuery q;
  // The same query object serves all three reports below, so the scope set once here holds for
  // each of them.
  q.filter.departments = site.Scope(v);
  std::vector<BudgetLine> budgets;
  site.WithReader([&](Store& store) {
    // Both ends are set to today. Later only "from" moves back to the first of the month and "to"
    // stays, so the order of these steps matters.
    q.filter.from = q.filter.to = d.today;
    q.group = ReportGroup::kExtension;
    d.today_totals = Sum(store.Report(q));
    q.filter.from = d.month_from;
    // Kept in a variable because it is used twice: the month's totals add up every extension, and
    // only then are the five costliest picked. Summing the five would give too small a total.
    const std::vector<ReportRow> extensions = store.Report(q);
    d.month_totals = Sum(extensions);
    d.top_extensions = CostliestGroups(extensions, 5);
    // Only the grouping changes; the month's dates and the scope carry over from the report
    // before.
    q.group = ReportGroup::kDestination;
    d.top_destinations = CostliestGroups(store.Report(q), 5);
    // The budgets come from a function that the options may leave unset; then the list stays empty
    // and the page says there is no budget.
    if (site.options().budgets) budgets = site.options().budgets(store);
  });
  // BudgetsFor asks for a reader of its own through ReadDirectory, so it runs after the lambda
  // above has ended and not inside it.
  d.budgets = BudgetsFor(site, v, std::move(budgets));
  // A visitor without the right to /alerts costs no query here, and d.alerts stays empty. Readers
  // of HomeData must therefore look at show_alerts to tell "not allowed" from "none open".
  if (d.show_alerts) {
    d.alerts = site.WithStore([](Store& store) { return store.ListAlerts(true); });
  }
  d.status = ReadStatus(site, v);
  return d;
}

// Lays out what ReadHome gathered as sections, each labelled by the id of its own heading. A new
// section needs an id that no other uses.
void HomePage(Site& site, const HttpRequest&, HttpResponse& res, const Visitor& v) {
  const HomeData d = ReadHome(site, v);
  const Tariff& tariff = site.options().tariff;
  const Language l = v.language;
  Html content = Element("section", {{"aria-labelledby", "h-totals"}},
                         Element("h2", {{"id", "h-totals"}}, Html::Text(Tr(l, Text::kCallsAndCost))) +
                             TotalsTable(d, tariff, l));
  // As with the hosts, the "budgets" id is on the table or on the paragraph that replaces it.
  content += Element(
      "section", {{"aria-labelledby", "h-budgets"}},
      Element("h2", {{"id", "h-budgets"}}, Html::Text(Tr(l, Text::kBudgetsThisMonth))) +
          (d.budgets.empty() ? Element("p", {{"id", "budgets"}}, Html::Text(Tr(l, Text::kNoBudget)))
                             : BudgetsTable(d.budgets, l)));
  content += Element("section", {{"aria-labelledby", "h-top"}},
                     Element("h2", {{"id", "h-top"}}, Html::Text(Tr(l, Text::kCostliestThisMonth))) +
                         TopTable("top-extensions", Tr(l, Text::kExtension), d.top_extensions, d,
                                  true, tariff, l) +
                         TopTable("top-destinations", Tr(l, Text::kDestination), d.top_destinations,
                                  d, false, tariff, l));
  // Without the right the whole section is left out, heading included, so the page does not claim
  // that no alert is open.
  if (d.show_alerts) {
    Html alerts;
    // Walked from the back, so the last alert in the list is shown first.
    for (auto it = d.alerts.rbegin(); it != d.alerts.rend(); ++it) {
      alerts += Element("li", Html::Text(DateTimeShown(l, it->created_at) + " " + it->subject));
    }
    content += Element(
        "section", {{"aria-labelledby", "h-alerts"}},
        Element("h2", {{"id", "h-alerts"}}, Html::Text(Tr(l, Text::kOpenAlerts))) +
            (d.alerts.empty() ? Element("p", {{"id", "alerts"}}, Html::Text(Tr(l, Text::kNoOpenAlert)))
                              : Element("ul", {{"id", "alerts"}}, alerts) +
                                    Element("p", Link("/alerts", Tr(l, Text::kAllAlerts)))));
  }
  content += Element("section", {{"aria-labelledby", "h-hosts"}},
                     Element("h2", {{"id", "h-hosts"}}, Html::Text(Tr(l, Text::kHosts))) +
                         HostsList(d.status, l));
  SendPage(res, site.MakeFrame(Tr(l, Text::kMenuHome), "home", v), content);
}

// The same data as the page, but with dates, amounts and states as they are stored in HomeData,
// whatever the visitor's language.
void HomeApi(Site& site, const HttpRequest&, HttpResponse& res, const Visitor& v) {
  const HomeData d = ReadHome(site, v);
  // Each list starts as an array, so one without entries is sent as [] and not as null.
  json budgets = json::array();
  for (const BudgetLine& l : d.budgets) {
    budgets.push_back({{"budget", l.budget}, {"covers", l.subject}, {"period", l.period},
                       {"spent", l.spent}, {"limit", l.limit}, {"percent", l.percent},
                       {"state", l.state}});
  }
  json top_extensions = json::array(), top_destinations = json::array();
  for (const ReportRow& r : d.top_extensions) top_extensions.push_back(RowJson(r));
  for (const ReportRow& r : d.top_destinations) top_destinations.push_back(RowJson(r));
  json hosts = json::array();
  for (const HostView& h : d.status.hosts) {
    hosts.push_back({{"exchange", h.host.exchange},
                     {"mode", h.host.mode},
                     {"host_name", h.host.host_name},
                     {"alive", h.state.running && !h.state.line_down},
                     {"line_down", h.state.line_down}});
  }
  // The today and month objects are made here with their dates, and the loop below adds the
  // figures to them.
  json out = {{"today", {{"date", d.today}}},
              {"month", {{"from", d.month_from}, {"to", d.today}}},
              {"budgets", budgets},
              {"top_extensions", top_extensions},
              {"top_destinations", top_destinations},
              {"hosts", hosts}};
  // Pointers spare a copy of the two rows. The keys must be those of the objects built above,
  // since out[key] would quietly create a new object for a misspelt one.
  for (const auto& [key, r] : {std::pair{"today", &d.today_totals}, std::pair{"month", &d.month_totals}}) {
    out[key]["calls"] = r->calls;
    out[key]["total_seconds"] = r->total_seconds;
    out[key]["cost_cents"] = r->cost_cents;
    out[key]["unpriced"] = r->unpriced;
  }
  // The key is missing altogether for a visitor who may not see alerts, while an empty array means
  // that none is open.
  if (d.show_alerts) {
    json alerts = json::array();
    for (const Alert& a : d.alerts) {
      alerts.push_back({{"id", a.id}, {"created_at", a.created_at}, {"kind", a.kind},
                        {"subject", a.subject}});
    }
    out["open_alerts"] = alerts;
  }
  SendJson(res, out);
}

}  // namespace pbxhost::web
