// /status and /api/status: every host's status row, the request counts, the
// database; and the status line at the top of every page.
#include <algorithm>

#include "host/web/pages/pages.h"

namespace pbxhost::web {
namespace {

// The clock is read once, before the loop, so each row's state is judged at the same moment and
// two rows can be compared. Views keep the order of `hosts`.
std::vector<HostView> HostViews(Site& site, const std::vector<HostStatus>& hosts) {
  const LocalTime now = site.Now();
  std::vector<HostView> views;
  for (const HostStatus& h : hosts) {
    views.push_back({h, StateOfHost(h, now, site.options().line_down_seconds)});
  }
  return views;
}

// The class of a host's state on the page: green, amber or red.
const char* StateClass(const HostState& s) {
  // A down line is tested before running: a host with both flags set is "warn", not "alive".
  return s.line_down ? "warn" : s.running ? "alive" : "dead";
}

// "12 s ago", "prije 12 s": AgeText in the page's language.
std::string AgeShown(Language l, long long seconds) {
  // English goes to AgeText whole; other languages are put together below from translated parts,
  // because word order differs ("12 s ago", "prije 12 s").
  if (l == Language::kEnglish) return AgeText(seconds);
  // A negative age means the heartbeat is stamped later than the console's own clock.
  if (seconds < 0) return Tr(l, Text::kInTheFuture);
  // Below two days (172800 s) the age is a duration; from there on it is whole days, rounded down:
  // 200000 / 86400 gives 2.
  const std::string duration = seconds < 172800 ? DurationText(seconds)
                                                : Tr(l, Text::kDays, {std::to_string(seconds / 86400)});
  return Tr(l, Text::kAgo, {duration});
}

// StateText in the page's language.
std::string StateShown(Language l, const HostStatus& h, const HostState& s) {
  // A down line is looked at before running, in the same order as StateClass, so that the words
  // and the colour agree.
  if (l == Language::kEnglish) return StateText(h, s);
  if (s.line_down) {
    // `line_down_for` is read without a test, so a state with `line_down` set must carry it too. A
    // negative time counts as 0, and the two-day limit is the one in AgeShown.
    const long long down = std::max(0LL, *s.line_down_for);
    return Tr(l, Text::kRunningLineDown,
              {DateTimeShown(l, h.line_down_since),
               down < 172800 ? DurationText(down) : Tr(l, Text::kDays, {std::to_string(down / 86400)})});
  }
  if (s.running) return Tr(l, Text::kRunning);
  return Tr(l, s.process_gone ? Text::kNotRunningGone : Text::kNotRunning);
}

// The settings' exchange's collector: the collect-mode host heard from last.
Liveness Collector(const ConsoleOptions& options, const std::vector<HostView>& hosts,
                   Language lang = Language::kEnglish) {
  // `best` points into `hosts`, which must stay unchanged until the text below is built.
  const HostView* best = nullptr;
  for (const HostView& v : hosts) {
    if (v.host.mode != "collect") continue;
    // With no exchange in the settings, collectors of every exchange compete.
    if (!options.exchange.empty() && v.host.exchange != options.exchange) continue;
    // The comparison is strict, so of two collectors with equal heartbeats the earlier one in
    // `hosts` stays.
    if (best == nullptr || v.host.heartbeat_at > best->host.heartbeat_at) best = &v;
  }
  Liveness l;
  if (best == nullptr) {
    // Without a collector just the text is filled in; `alive` and `state` keep the defaults of
    // Liveness.
    l.text = Tr(lang, Text::kNoCollector);
    return l;
  }
  const HostStatus& h = best->host;
  const HostState& s = best->state;
  // Stricter than a host's own running flag: a collector that runs with its line down is not alive
  // here.
  l.alive = s.running && !s.line_down;
  // These words stay English whatever `lang` is: StatusLine compares them to choose its colour and
  // label, and StatusApi sends them on. Translating them would break the "line down" case.
  l.state = l.alive ? "alive" : s.line_down ? "line down" : "not alive";
  l.text = Tr(lang, Text::kCollectorText,
              {StateShown(lang, h, s), h.channel,
               Tr(lang, h.connected ? Text::kConnected : Text::kNotConnected),
               s.heartbeat_age ? AgeShown(lang, *s.heartbeat_age) : DateTimeShown(lang, h.heartbeat_at)});
  // A collector that has no call yet gets no last-call part, rather than an empty date.
  if (!h.last_call_at.empty()) l.text += Tr(lang, Text::kLastCallAt, {DateTimeShown(lang, h.last_call_at)});
  return l;
}

// Builds one row per host. The state cell joins up to three parts: running or not, in the colour
// of StateClass; then connected, line down since, or not connected; then the store's error when it
// cannot write.
Html HostsTable(const std::vector<HostView>& hosts, Language l) {
  std::vector<std::vector<Html>> rows;
  for (const HostView& v : hosts) {
    const HostStatus& h = v.host;
    // Says nothing of the line: a running host with its line down reads as running, in amber, and
    // the text after the comma tells of the line.
    const bool running = v.state.running;
    // The cells stand in the order of the headings given to Table below; a new column needs its
    // place in both. The last-heard cell shows the age and keeps the exact time in its title.
    rows.push_back({Html::Text(h.exchange), Html::Text(h.mode),
                    Element("span", {{"class", StateClass(v.state)}},
                            Html::Text(Tr(l, running ? Text::kRunning : Text::kNotRunning))) +
                        Html::Text(", " + (h.connected ? Tr(l, Text::kConnected)
                                           : v.state.line_down
                                               ? Tr(l, Text::kLineDownSince,
                                                    {DateTimeShown(l, h.line_down_since)})
                                               : Tr(l, Text::kNotConnected))) +
                        Html::Text(h.store_state == "cannot write"
                                       ? ", " + Tr(l, Text::kStoreCannotWrite, {h.store_error})
                                       : ""),
                    Html::Text(h.channel),
                    Html::Text(Tr(l, Text::kHostSince, {h.host_name, std::to_string(h.pid),
                                                        DateTimeShown(l, h.started_at)})),
                    Element("span", {{"title", DateTimeShown(l, h.heartbeat_at)}},
                            Html::Text(v.state.heartbeat_age ? AgeShown(l, *v.state.heartbeat_age)
                                                             : DateTimeShown(l, h.heartbeat_at))),
                    Html::Text(DateTimeShown(l, h.last_line_at)),
                    Html::Text(DateTimeShown(l, h.last_call_at)),
                    Html::Text(std::to_string(h.spool_held))});
  }
  return Table({{Tr(l, Text::kExchange)},
                {Tr(l, Text::kMode)},
                {Tr(l, Text::kState)},
                {Tr(l, Text::kChannel)},
                {Tr(l, Text::kHost), false, true},
                {Tr(l, Text::kLastHeard)},
                {Tr(l, Text::kLastLine), false, true},
                {Tr(l, Text::kLastCall), false, true},
                {Tr(l, Text::kSpooled), true}},
               rows, {{"id", "hosts"}});
}

Html FactsTable(const StatusData& d, Language l) {
  // Puts a label and its value into escaped text cells, so each fact below stays one line.
  const auto row = [](const std::string& what, const std::string& value) {
    return std::vector<Html>{Html::Text(what), Html::Text(value)};
  };
  return Table({{Tr(l, Text::kWhat)}, {Tr(l, Text::kValue), true}},
               {row(Tr(l, Text::kCallsToday, {DateShown(l, d.today)}), std::to_string(d.today_calls)),
                row(Tr(l, Text::kRequestsQueued), std::to_string(d.counts.queued)),
                row(Tr(l, Text::kRequestsInHand), std::to_string(d.counts.in_hand)),
                row(Tr(l, Text::kRequestsFinishedToday), std::to_string(d.counts.finished_today)),
                row(Tr(l, Text::kDatabase), d.database),
                row(Tr(l, Text::kSchemaVersion), std::to_string(d.schema))},
               {{"id", "facts"}});
}

// Times go out as they are stored and states as plain flags, with no translation. "alive" is the
// running flag alone, so a host with its line down has both "alive" and "line_down" true, while
// StatusApi's "collector_alive" is false for it.
json HostJson(const HostView& v) {
  const HostStatus& h = v.host;
  return {{"exchange", h.exchange},         {"mode", h.mode},
          {"alive", v.state.running},       {"channel", h.channel},
          {"connected", h.connected},       {"host_name", h.host_name},
          {"pid", h.pid},                   {"started_at", h.started_at},
          {"heartbeat_at", h.heartbeat_at}, {"last_line_at", h.last_line_at},
          {"last_call_at", h.last_call_at}, {"spool_held", h.spool_held},
          {"line_down_since", h.line_down_since}, {"line_down", v.state.line_down},
          {"store_state", h.store_state},   {"store_error", h.store_error}};
}

}  // namespace

// Gathers what both StatusPage and StatusApi show, so that the page and the JSON agree.
StatusData ReadStatus(Site& site, const Visitor& v) {
  StatusData d;
  d.today = site.Today();
  CallFilter today;
  // The same day at both ends makes a range of one day.
  today.from = today.to = d.today;
  // The visitor's scope narrows the call count; the hosts and the request counts are read without
  // it.
  today.departments = site.Scope(v);
  std::vector<HostStatus> hosts;
  // The store is used just inside this callback; states and texts are worked out after it, from
  // the copied rows.
  site.WithReader([&](Store& store) {
    hosts = store.ReadHostStatus();
    d.counts = store.CountRequests(site.options().exchange, d.today);
    d.today_calls = store.CountCalls(today);
    d.database = store.Describe();
    d.schema = store.SchemaVersion();
  });
  d.hosts = HostViews(site, hosts);
  // No language is passed, so this text is English for every visitor; StatusApi sends it as
  // "collector".
  d.collector = Collector(site.options(), d.hosts);
  return d;
}

// Does its own smaller read instead of calling ReadStatus: it needs the hosts and the call count,
// not the request counts or the schema, and it needs the collector's text in the visitor's
// language.
Html StatusLine(Site& site, const Visitor& v) {
  CallFilter today;
  today.from = today.to = site.Today();
  today.departments = site.Scope(v);
  std::vector<HostStatus> hosts;
  long long calls = 0;
  site.WithReader([&](Store& store) {
    hosts = store.ReadHostStatus();
    calls = store.CountCalls(today);
  });
  const Language lang = v.language;
  const Liveness l = Collector(site.options(), HostViews(site, hosts), lang);
  // Label and class are chosen by the same tests, alive first, then line down, and anything else
  // counts as not alive.
  const Text state = l.alive ? Text::kAlive : l.state == "line down" ? Text::kLineDown : Text::kNotAlive;
  return Html::Text(Tr(lang, Text::kCollector)) +
         Element("span",
                 {{"class", l.alive ? "alive" : l.state == "line down" ? "warn" : "dead"},
                  {"id", "collector"}},
                 Html::Text(Tr(lang, state))) +
         Html::Text(" - " + l.text + ". " + Tr(lang, Text::kTodayCalls, {DateShown(lang, today.from)})) +
         Element("a", {{"href", "/calls"}, {"id", "today-calls"}},
                 Html::Text(Tr(lang, Text::kCallCount, {std::to_string(calls)})));
}

void StatusPage(Site& site, const HttpRequest&, HttpResponse& res, const Visitor& v) {
  const StatusData d = ReadStatus(site, v);
  const Language l = v.language;
  // With no host recorded a sentence takes the place of the table; the facts are shown either way.
  const Html content =
      Element("h2", Tr(l, Text::kHosts)) +
      (d.hosts.empty() ? Element("p", Tr(l, Text::kNoHostYet)) : HostsTable(d.hosts, l)) +
      Element("h2", Tr(l, Text::kDatabaseAndQueue)) + FactsTable(d, l);
  SendPage(res, site.MakeFrame(Tr(l, Text::kMenuStatus), "status", v), content);
}

void StatusApi(Site& site, const HttpRequest&, HttpResponse& res, const Visitor& v) {
  const StatusData d = ReadStatus(site, v);
  // Made an array from the start, so that with no hosts the reply holds [] and not null.
  json hosts = json::array();
  for (const HostView& h : d.hosts) hosts.push_back(HostJson(h));
  SendJson(res, {{"collector_alive", d.collector.alive},
                 {"collector_state", d.collector.state},
                 {"collector", d.collector.text},
                 {"today", {{"date", d.today}, {"calls", d.today_calls}}},
                 {"requests",
                  {{"queued", d.counts.queued},
                   {"in_hand", d.counts.in_hand},
                   {"finished_today", d.counts.finished_today}}},
                 {"hosts", hosts},
                 {"database", d.database},
                 {"schema_version", d.schema}});
}

}  // namespace pbxhost::web
