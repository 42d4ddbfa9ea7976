// /status and /api/status: every host's status row, the request counts, the
// database; and the status line at the top of every page.
#include "host/web/pages/pages.h"

namespace pbxhost::web {
namespace {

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
  return s.line_down ? "warn" : s.running ? "alive" : "dead";
}

// The settings' exchange's collector: the collect-mode host heard from last.
Liveness Collector(const ConsoleOptions& options, const std::vector<HostView>& hosts) {
  const HostView* best = nullptr;
  for (const HostView& v : hosts) {
    if (v.host.mode != "collect") continue;
    if (!options.exchange.empty() && v.host.exchange != options.exchange) continue;
    if (best == nullptr || v.host.heartbeat_at > best->host.heartbeat_at) best = &v;
  }
  Liveness l;
  if (best == nullptr) {
    l.text = "no collector has run on this database";
    return l;
  }
  const HostStatus& h = best->host;
  const HostState& s = best->state;
  l.alive = s.running && !s.line_down;
  l.state = l.alive ? "alive" : s.line_down ? "line down" : "not alive";
  l.text = StateText(h, s) + " on " + h.channel + " (" +
           (h.connected ? "connected" : "not connected") + ", last heard " +
           (s.heartbeat_age ? AgeText(*s.heartbeat_age) : h.heartbeat_at) + ")";
  if (!h.last_call_at.empty()) l.text += ", last call " + h.last_call_at;
  return l;
}

Html HostsTable(const std::vector<HostView>& hosts) {
  std::vector<std::vector<Html>> rows;
  for (const HostView& v : hosts) {
    const HostStatus& h = v.host;
    const bool running = v.state.running;
    rows.push_back({Html::Text(h.exchange), Html::Text(h.mode),
                    Element("span", {{"class", StateClass(v.state)}},
                            Html::Text(running ? "running" : "not running")) +
                        Html::Text(h.connected ? ", connected"
                                   : v.state.line_down
                                       ? ", line down since " + h.line_down_since
                                       : ", not connected") +
                        Html::Text(h.store_state == "cannot write"
                                       ? ", billing store cannot write (" + h.store_error + ")"
                                       : ""),
                    Html::Text(h.channel),
                    Html::Text(h.host_name + " pid " + std::to_string(h.pid) + ", since " + h.started_at),
                    Element("span", {{"title", h.heartbeat_at}},
                            Html::Text(v.state.heartbeat_age ? AgeText(*v.state.heartbeat_age)
                                                             : h.heartbeat_at)),
                    Html::Text(h.last_line_at), Html::Text(h.last_call_at),
                    Html::Text(std::to_string(h.spool_held))});
  }
  return Table({{"Exchange"},
                {"Mode"},
                {"State"},
                {"Channel"},
                {"Host", false, true},
                {"Last heard"},
                {"Last line", false, true},
                {"Last call", false, true},
                {"Spooled", true}},
               rows, {{"id", "hosts"}});
}

Html FactsTable(const StatusData& d) {
  const auto row = [](const std::string& what, const std::string& value) {
    return std::vector<Html>{Html::Text(what), Html::Text(value)};
  };
  return Table({{"What"}, {"Value", true}},
               {row("calls today (" + d.today + ")", std::to_string(d.today_calls)),
                row("requests queued", std::to_string(d.counts.queued)),
                row("requests in hand", std::to_string(d.counts.in_hand)),
                row("requests finished today", std::to_string(d.counts.finished_today)),
                row("database", d.database), row("schema version", std::to_string(d.schema))},
               {{"id", "facts"}});
}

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

StatusData ReadStatus(Site& site, const Visitor& v) {
  StatusData d;
  d.today = site.Today();
  CallFilter today;
  today.from = today.to = d.today;
  today.departments = site.Scope(v);
  std::vector<HostStatus> hosts;
  site.WithReader([&](Store& store) {
    hosts = store.ReadHostStatus();
    d.counts = store.CountRequests(site.options().exchange, d.today);
    d.today_calls = store.CountCalls(today);
    d.database = store.Describe();
    d.schema = store.SchemaVersion();
  });
  d.hosts = HostViews(site, hosts);
  d.collector = Collector(site.options(), d.hosts);
  return d;
}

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
  const Liveness l = Collector(site.options(), HostViews(site, hosts));
  return Html::Text("Collector: ") +
         Element("span",
                 {{"class", l.alive ? "alive" : l.state == "line down" ? "warn" : "dead"},
                  {"id", "collector"}},
                 Html::Text(l.state)) +
         Html::Text(" - " + l.text + ". Today (" + today.from + "): ") +
         Element("a", {{"href", "/calls"}, {"id", "today-calls"}},
                 Html::Text(std::to_string(calls) + " calls"));
}

void StatusPage(Site& site, const HttpRequest&, HttpResponse& res, const Visitor& v) {
  const StatusData d = ReadStatus(site, v);
  const Html content =
      Element("h2", "Hosts") +
      (d.hosts.empty() ? Element("p", "No host has run on this database yet.") : HostsTable(d.hosts)) +
      Element("h2", "Database and queue") + FactsTable(d);
  SendPage(res, site.MakeFrame("Status", "status", v), content);
}

void StatusApi(Site& site, const HttpRequest&, HttpResponse& res, const Visitor& v) {
  const StatusData d = ReadStatus(site, v);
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
