#include "host/web/console.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "host/billing/filter.h"
#include "host/requests/requests.h"
#include "host/settings/settings.h"
#include "host/web/chart.h"
#include "host/web/html.h"
#include "host/web/users.h"

namespace pbxhost::web {
namespace {

using HttpRequest = httplib::Request;
using HttpResponse = httplib::Response;
using json = nlohmann::ordered_json;

constexpr const char* kSessionCookie = "pbx_session";
constexpr const char* kLoginCookie = "pbx_login";
constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kJson = "application/json; charset=utf-8";
constexpr long long kApiPageMax = 1000;

// An answer that stops a handler: status and a message, shown as a page or
// as {"error": ...} depending on where it was asked.
struct Refusal {
  int status;
  std::string message;
};

std::string Param(const HttpRequest& req, const char* name) {
  return req.has_param(name) ? req.get_param_value(name) : "";
}

std::string Cookie(const HttpRequest& req, const std::string& name) {
  const std::string header = req.get_header_value("Cookie");
  size_t start = 0;
  while (start < header.size()) {
    size_t end = header.find(';', start);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(start, end - start);
    start = end + 1;
    const size_t first = part.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    part = part.substr(first);
    const size_t eq = part.find('=');
    if (eq != std::string::npos && part.substr(0, eq) == name) return part.substr(eq + 1);
  }
  return "";
}

std::string CookieHeader(const std::string& name, const std::string& value, const std::string& path,
                         bool clear = false) {
  return name + "=" + value + "; Path=" + path + "; HttpOnly; SameSite=Strict" +
         (clear ? "; Max-Age=0" : "");
}

bool IsApi(const HttpRequest& req) { return req.path.rfind("/api/", 0) == 0; }

// Seconds from `earlier` to `later`, both "YYYY-MM-DD HH:MM:SS" local;
// nullopt when one is not such a text.
std::optional<long long> SecondsBetween(const std::string& earlier, const LocalTime& later) {
  int y, mo, d, h, mi, s;
  if (earlier.size() != 19 ||
      std::sscanf(earlier.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) != 6) {
    return std::nullopt;
  }
  const double a = ToOleDate(LocalTime{y, mo, d, h, mi, s}).value;
  const double b = ToOleDate(later).value;
  return std::llround((b - a) * 86400);
}

// Text, not the browser's date picker, which shows the date in the
// browser's own format: here dates are YYYY-MM-DD everywhere.
Attributes DateInput() {
  return {{"size", "10"}, {"placeholder", "YYYY-MM-DD"}, {"pattern", "[0-9]{4}-[0-9]{2}-[0-9]{2}"}};
}

// The filter's "suspect calls too" switch.
Html SuspectBox(bool checked) {
  Attributes a = {{"type", "checkbox"}, {"name", "suspect"}, {"value", "1"}};
  if (checked) a.push_back({"checked", ""});
  return Void("input", a);
}

// A report group's name as a column title.
std::string GroupTitle(ReportGroup group) {
  std::string title = ReportKeyName(group);
  title[0] = static_cast<char>(title[0] - 'a' + 'A');
  return title;
}

std::string AgeText(long long seconds) {
  if (seconds < 0) return "just now";
  if (seconds < 120) return std::to_string(seconds) + " s ago";
  if (seconds < 7200) return std::to_string(seconds / 60) + " min ago";
  if (seconds < 172800) return std::to_string(seconds / 3600) + " h ago";
  return std::to_string(seconds / 86400) + " days ago";
}

std::string OutcomeText(const Request& r) {
  if (r.outcome == Outcome::kNone) return "";
  std::string text = OutcomeName(r.outcome);
  for (char& c : text) {
    if (c == '-') c = ' ';
  }
  return text;
}

// The query string of a filter, for links that keep it (pager, CSV).
std::string FilterQuery(const CallFilter& f) {
  httplib::Params params;
  params.emplace("from", f.from);
  params.emplace("to", f.to);
  if (!f.extension.empty()) params.emplace("extension", f.extension);
  if (!f.number_prefix.empty()) params.emplace("number_prefix", f.number_prefix);
  if (f.min_duration > 0) params.emplace("min_duration", std::to_string(f.min_duration));
  if (f.include_suspect) params.emplace("suspect", "1");
  return httplib::detail::params_to_query_str(params);
}

}  // namespace

struct Console::Visitor {
  bool accounts = false;  // the accounts file holds at least one
  std::optional<Session> session;
  std::string token;
};

class Console::Handlers {
 public:
  Handlers(Store* store, ConsoleOptions options)
      : store_(store),
        options_(std::move(options)),
        clock_(options_.clock != nullptr ? *options_.clock : system_clock_),
        sessions_(clock_, options_.session_seconds) {}

  void Mount(httplib::Server* server) {
    server->set_payload_max_length(64 * 1024);
    server->set_pre_routing_handler([this](const HttpRequest& req, HttpResponse& res) {
      // Pages hold nothing from elsewhere and run no script; nothing may
      // frame them, and nothing is cached (billing data and tokens).
      res.set_header("Content-Security-Policy",
                     "default-src 'none'; style-src 'unsafe-inline'; img-src 'self'; "
                     "form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_header("X-Frame-Options", "DENY");
      res.set_header("Referrer-Policy", "same-origin");
      res.set_header("Cache-Control", "no-store");
      if (options_.loopback_hosts_only &&
          !IsLoopback(HostHeaderName(req.get_header_value("Host")))) {
        res.status = 421;
        res.set_content("this console answers only to a loopback name (localhost, 127.0.0.1, [::1])\n",
                        "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server->set_exception_handler([this](const HttpRequest& req, HttpResponse& res, std::exception_ptr ep) {
      std::string message = "internal error";
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        message = e.what();
      } catch (...) {
      }
      Refuse(req, res, Refusal{500, message});
    });
    server->set_error_handler([this](const HttpRequest& req, HttpResponse& res) {
      if (res.status == 404 && res.body.empty()) Refuse(req, res, Refusal{404, "no such page"});
    });

    server->Get("/", [](const HttpRequest&, HttpResponse& res) { res.set_redirect("/calls", 303); });
    server->Get("/login", [this](const HttpRequest& req, HttpResponse& res) { LoginPage(req, res, ""); });
    server->Post("/login", [this](const HttpRequest& req, HttpResponse& res) { LoginForm(req, res); });
    server->Post("/logout", [this](const HttpRequest& req, HttpResponse& res) { LogoutForm(req, res); });
    Read(server, "/calls", &Handlers::CallsPage);
    Read(server, "/reports", &Handlers::ReportsPage);
    Read(server, "/requests", &Handlers::RequestsPage);
    Read(server, "/status", &Handlers::StatusPage);
    server->Post("/requests", [this](const HttpRequest& req, HttpResponse& res) { RequestForm(req, res); });

    Read(server, "/api/calls", &Handlers::ApiCalls);
    Read(server, "/api/calls.csv", &Handlers::ApiCallsCsv);
    Read(server, "/api/report", &Handlers::ApiReport);
    Read(server, "/api/report.csv", &Handlers::ApiReportCsv);
    Read(server, "/api/requests", &Handlers::ApiRequests);
    Read(server, "/api/status", &Handlers::ApiStatus);
    server->Post("/api/login", [this](const HttpRequest& req, HttpResponse& res) { ApiLogin(req, res); });
    server->Post("/api/logout", [this](const HttpRequest& req, HttpResponse& res) { ApiLogout(req, res); });
    server->Post("/api/requests",
                 [this](const HttpRequest& req, HttpResponse& res) { ApiQueue(req, res); });
  }

 private:
  using ReadHandler = void (Handlers::*)(const HttpRequest&, HttpResponse&, const Visitor&);

  // A GET route behind the read gate; a Refusal thrown inside becomes the
  // answer.
  void Read(httplib::Server* server, const char* path, ReadHandler handler) {
    server->Get(path, [this, handler](const HttpRequest& req, HttpResponse& res) {
      try {
        const Visitor v = Visit(req);
        // Without any account nothing is open, not even for reading: the
        // operator has not set the console up yet.
        if (!v.session && (!options_.open_reading || !v.accounts)) {
          if (!IsApi(req)) return LoginPage(req, res, "", 401);
          throw Refusal{401, v.accounts ? "log in first" : NoAccountText()};
        }
        (this->*handler)(req, res, v);
      } catch (const Refusal& r) {
        Refuse(req, res, r);
      } catch (const FilterError& e) {
        Refuse(req, res, Refusal{400, e.what()});
      }
    });
  }

  std::string NoAccountText() const {
    return "no account yet: create one with  pbxhost user add NAME";
  }

  Visitor Visit(const HttpRequest& req) {
    Visitor v;
    const std::vector<Account> accounts = LoadAccounts(options_.users_file);
    v.accounts = !accounts.empty();
    v.token = Cookie(req, kSessionCookie);
    if (!v.token.empty()) {
      v.session = sessions_.Find(v.token);
      // An account removed since the login takes its sessions with it.
      if (v.session && FindAccount(accounts, v.session->user) == nullptr) {
        sessions_.RemoveUser(v.session->user);
        v.session.reset();
      }
    }
    return v;
  }

  // A write: a session and its CSRF token, from the form or the header.
  Visitor CheckWrite(const HttpRequest& req) {
    Visitor v = Visit(req);
    if (!v.accounts) throw Refusal{401, NoAccountText()};
    if (!v.session) throw Refusal{401, "log in first"};
    const std::string token =
        req.has_header("X-CSRF-Token") ? req.get_header_value("X-CSRF-Token") : Param(req, "csrf");
    if (!SameSecret(token, v.session->csrf)) {
      throw Refusal{403, "the form is out of date or not from this console (no valid CSRF token)"};
    }
    return v;
  }

  void Refuse(const HttpRequest& req, HttpResponse& res, const Refusal& r) {
    res.status = r.status;
    if (IsApi(req)) {
      res.set_content(json{{"error", r.message}}.dump(), kJson);
      return;
    }
    Frame frame;
    frame.title = r.status == 404 ? "Not found" : "Refused";
    frame.message = Element("p", {{"class", "error"}}, Html::Text(r.message));
    Html content = Element("p", Link("/calls", "Calls") + Html::Text(" | ") + Link("/login", "Log in"));
    res.set_content(Page(frame, content), kHtml);
  }

  // --- status, shown on every page --------------------------------------

  struct Liveness {
    bool alive = false;
    std::string text;
  };

  Liveness Collector(const std::vector<HostStatus>& hosts) {
    const LocalTime now = clock_.Now();
    const HostStatus* best = nullptr;
    for (const HostStatus& h : hosts) {
      if (h.mode != "collect") continue;
      if (!options_.exchange.empty() && h.exchange != options_.exchange) continue;
      if (best == nullptr || h.heartbeat_at > best->heartbeat_at) best = &h;
    }
    Liveness l;
    if (best == nullptr) {
      l.text = "no collector has run on this database";
      return l;
    }
    const std::optional<long long> age = SecondsBetween(best->heartbeat_at, now);
    l.alive = age && *age <= options_.alive_seconds;
    l.text = std::string(l.alive ? "running" : "not running") + " on " + best->channel + " (" +
             (best->connected ? "connected" : "not connected") + ", last heard " +
             (age ? AgeText(*age) : best->heartbeat_at) + ")";
    if (!best->last_call_at.empty()) l.text += ", last call " + best->last_call_at;
    return l;
  }

  Html StatusLine() {
    std::vector<HostStatus> hosts;
    CallFilter today;
    today.from = today.to = DateText(clock_.Now());
    long long calls = 0;
    {
      std::lock_guard<std::mutex> lock(store_mutex_);
      hosts = store_->ReadHostStatus();
      calls = store_->CountCalls(today);
    }
    const Liveness l = Collector(hosts);
    return Html::Text("Collector: ") +
           Element("span", {{"class", l.alive ? "alive" : "dead"}, {"id", "collector"}},
                   Html::Text(l.alive ? "alive" : "not alive")) +
           Html::Text(" - " + l.text + ". Today (" + today.from + "): ") +
           Element("a", {{"href", "/calls"}, {"id", "today-calls"}},
                   Html::Text(std::to_string(calls) + " calls"));
  }

  Frame MakeFrame(const std::string& title, const std::string& active, const Visitor& v) {
    Frame f;
    f.title = title;
    f.active = active;
    if (v.session) {
      f.user = v.session->user;
      f.csrf = v.session->csrf;
    }
    f.status = StatusLine();
    return f;
  }

  // --- login ----------------------------------------------------------

  void LoginPage(const HttpRequest& req, HttpResponse& res, const std::string& error, int status = 200) {
    const bool accounts = !LoadAccounts(options_.users_file).empty();
    // The login form's own CSRF token, matched against a cookie, so a
    // page elsewhere cannot log a browser in to an account of its choosing.
    const std::string token = RandomToken();
    res.set_header("Set-Cookie", CookieHeader(kLoginCookie, token, "/login"));
    Frame frame;
    frame.title = "Log in";
    if (!error.empty()) frame.message = Element("p", {{"class", "error"}}, Html::Text(error));
    Html content;
    if (!accounts) {
      content += Element("p", {{"class", "error"}, {"id", "no-account"}},
                         Html::Text(NoAccountText() + " (then reload this page)"));
    }
    std::string next = req.path == "/login" ? Param(req, "next") : req.path;
    if (req.path != "/login" && !req.params.empty()) {
      next += "?" + httplib::detail::params_to_query_str(req.params);
    }
    content += Element("form", {{"method", "post"}, {"action", "/login"}, {"class", "filters"}},
                       Hidden("csrf", token) + Hidden("next", next) +
                           Field("User", "user", "", {{"autocomplete", "username"}}) +
                           Field("Password", "password", "",
                                 {{"type", "password"}, {"autocomplete", "current-password"}}) +
                           Button("Log in"));
    res.status = status;
    res.set_content(Page(frame, content), kHtml);
  }

  // Whether `name` and `password` open an account. Hashing is slow on
  // purpose; one check at a time keeps a flood of logins from eating the
  // memory each check needs.
  bool CheckPassword(const std::string& name, const std::string& password) {
    const std::vector<Account> accounts = LoadAccounts(options_.users_file);
    const Account* a = FindAccount(accounts, name);
    std::lock_guard<std::mutex> lock(login_mutex_);
    if (dummy_hash_.empty()) dummy_hash_ = HashPassword(RandomToken());
    // An unknown name costs the same as a wrong password.
    const bool ok = VerifyPassword(a != nullptr ? a->hash : dummy_hash_, password);
    return ok && a != nullptr;
  }

  void LoginForm(const HttpRequest& req, HttpResponse& res) {
    const std::string cookie = Cookie(req, kLoginCookie);
    if (!SameSecret(Param(req, "csrf"), cookie)) {
      return LoginPage(req, res, "the login form is out of date: log in again", 403);
    }
    if (LoadAccounts(options_.users_file).empty()) return LoginPage(req, res, "", 401);
    const std::string user = Param(req, "user");
    if (!CheckPassword(user, Param(req, "password"))) {
      return LoginPage(req, res, "wrong user name or password", 401);
    }
    const std::string token = sessions_.Create(user);
    res.set_header("Set-Cookie", CookieHeader(kSessionCookie, token, "/"));
    std::string next = Param(req, "next");
    // Only a path of this console: never "//elsewhere" or "http:...", and
    // nothing that could end the Location header's line.
    const bool control = std::any_of(next.begin(), next.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    if (next.empty() || next[0] != '/' || control ||
        (next.size() > 1 && (next[1] == '/' || next[1] == '\\'))) {
      next = "/calls";
    }
    res.set_redirect(next, 303);
  }

  void LogoutForm(const HttpRequest& req, HttpResponse& res) {
    try {
      const Visitor v = CheckWrite(req);
      sessions_.Remove(v.token);
      res.set_header("Set-Cookie", CookieHeader(kSessionCookie, "", "/", true));
      res.set_redirect("/login", 303);
    } catch (const Refusal& r) {
      Refuse(req, res, r);
    }
  }

  // --- calls ------------------------------------------------------------

  // The filter of a page or API call; today when the query names no date.
  CallFilter FilterFrom(const HttpRequest& req) {
    CallFilter f;
    if (req.has_param("from") || req.has_param("to")) {
      f.from = Param(req, "from");
      f.to = Param(req, "to");
    } else {
      f.from = f.to = DateText(clock_.Now());
    }
    f.extension = Param(req, "extension");
    f.number_prefix = Param(req, "number_prefix");
    const std::string min = Param(req, "min_duration");
    if (!min.empty()) f.min_duration = ParseNumber(min, 0, 100000000, "minimum duration");
    f.include_suspect = Param(req, "suspect") == "1";
    CheckCallFilter(f);
    return f;
  }

  void CallsPage(const HttpRequest& req, HttpResponse& res, const Visitor& v) {
    CallFilter f = FilterFrom(req);
    const std::string page_text = Param(req, "page");
    const long long page = page_text.empty() ? 1 : ParseNumber(page_text, 1, 100000000, "page");
    f.limit = options_.page_size;
    f.offset = (page - 1) * options_.page_size;
    std::vector<CallRecord> calls;
    long long total = 0;
    {
      std::lock_guard<std::mutex> lock(store_mutex_);
      total = store_->CountCalls(f);
      calls = store_->ListCalls(f);
    }
    Frame frame = MakeFrame("Calls", "calls", v);
    Html form = Element(
        "form", {{"method", "get"}, {"action", "/calls"}, {"class", "filters"}, {"id", "filters"}},
        Field("From", "from", f.from, DateInput()) +
            Field("To", "to", f.to, DateInput()) +
            Field("Extension", "extension", f.extension, {{"size", "8"}}) +
            Field("Number starts with", "number_prefix", f.number_prefix, {{"size", "10"}}) +
            Field("Min. duration (s)", "min_duration",
                  f.min_duration > 0 ? std::to_string(f.min_duration) : "",
                  {{"size", "6"}, {"inputmode", "numeric"}}) +
            Element("label", Html::Text("With line noise") + SuspectBox(f.include_suspect)) +
            Button("Show"));
    std::vector<Column> columns = {{"Date"},           {"Time"},  {"Duration", true},
                                   {"Extension"},      {"Number"}, {"Pulses", true}};
    if (options_.tariff.set) columns.push_back({"Cost " + options_.tariff.currency, true});
    columns.push_back({"Exchange"});
    std::vector<std::vector<Html>> rows;
    for (const CallRecord& c : calls) {
      std::vector<Html> row = {Html::Text(c.start_date),      Html::Text(c.start_time),
                               Html::Text(FormatDuration(c.duration_seconds)),
                               Html::Text(c.extension),       Html::Text(c.dialled_number),
                               Html::Text(std::to_string(c.pulses))};
      if (options_.tariff.set) {
        row.push_back(Html::Text(FormatMoney(options_.tariff.CostMicros(c.pulses))));
      }
      row.push_back(Html::Text(c.exchange));
      rows.push_back(std::move(row));
    }
    const std::string query = FilterQuery(f);
    const long long first = total == 0 ? 0 : f.offset + 1;
    const long long last = f.offset + static_cast<long long>(calls.size());
    Html pager = Html::Text(std::to_string(first) + "-" + std::to_string(last) + " of " +
                            std::to_string(total) + " calls ");
    if (page > 1) pager += Link("/calls?" + query + "&page=" + std::to_string(page - 1), "previous");
    if (last < total) pager += Link("/calls?" + query + "&page=" + std::to_string(page + 1), "next");
    pager += Element("a", {{"href", "/api/calls.csv?" + query}, {"id", "csv"}, {"download", ""}},
                     Html::Text("CSV of all " + std::to_string(total))) +
             Link("/api/calls?" + query + "&offset=" + std::to_string(f.offset) + "&limit=" +
                      std::to_string(f.limit),
                  "JSON");
    Html content = form + Element("div", {{"class", "pager"}, {"id", "pager"}}, pager) +
                   Table(columns, rows, {{"id", "calls"}});
    res.set_content(Page(frame, content), kHtml);
  }

  void ApiCalls(const HttpRequest& req, HttpResponse& res, const Visitor&) {
    CallFilter f = FilterFrom(req);
    const std::string limit = Param(req, "limit");
    const std::string offset = Param(req, "offset");
    f.limit = limit.empty() ? 100 : ParseNumber(limit, 1, kApiPageMax, "limit");
    f.offset = offset.empty() ? 0 : ParseNumber(offset, 0, 1000000000000LL, "offset");
    json out;
    {
      std::lock_guard<std::mutex> lock(store_mutex_);
      out["total"] = store_->CountCalls(f);
      out["calls"] = CallsJson(store_->ListCalls(f), options_.tariff);
    }
    out["offset"] = f.offset;
    out["limit"] = f.limit;
    res.set_content(out.dump(), kJson);
  }

  void ApiCallsCsv(const HttpRequest& req, HttpResponse& res, const Visitor&) {
    const CallFilter f = FilterFrom(req);
    std::vector<CallRecord> calls;
    {
      std::lock_guard<std::mutex> lock(store_mutex_);
      calls = store_->ListCalls(f);
    }
    const std::string name = "calls" + (f.from.empty() ? "" : "-" + f.from) +
                             (f.to.empty() ? "" : "-" + f.to) + ".csv";
    res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    res.set_content(CallsCsv(calls, options_.tariff), "text/csv; charset=utf-8; header=present");
  }

  // --- reports ----------------------------------------------------------

  ReportQuery ReportFrom(const HttpRequest& req, ReportGroup group) {
    ReportQuery q;
    q.group = group;
    if (req.has_param("from") || req.has_param("to")) {
      q.filter.from = Param(req, "from");
      q.filter.to = Param(req, "to");
    } else {
      const std::string today = DateText(clock_.Now());
      q.filter.from = today.substr(0, 8) + "01";
      q.filter.to = today;
    }
    q.filter.extension = Param(req, "extension");
    q.filter.number_prefix = Param(req, "number_prefix");
    const std::string length = Param(req, "prefix_length");
    if (!length.empty()) q.prefix_length = static_cast<int>(ParseNumber(length, 1, 16, "prefix length"));
    CheckCallFilter(q.filter);
    return q;
  }

  ReportGroup GroupFrom(const HttpRequest& req) {
    const std::string by = Param(req, "by");
    if (by.empty()) return ReportGroup::kExtension;
    const std::optional<ReportGroup> group = ParseReportGroup(by);
    if (!group) {
      throw Refusal{400, "by \"" + by + "\" must be extension, day, month or number-prefix"};
    }
    return *group;
  }

  std::vector<ReportRow> RunReport(const ReportQuery& q) {
    std::lock_guard<std::mutex> lock(store_mutex_);
    return store_->Report(q);
  }

  Html ReportSection(const std::string& title, const ReportQuery& q) {
    const std::vector<ReportRow> rows = RunReport(q);
    std::vector<Column> columns = {
        {GroupTitle(q.group)}, {"Calls", true}, {"Total", true}, {"Average", true}, {"Pulses", true}};
    if (options_.tariff.set) columns.push_back({"Cost " + options_.tariff.currency, true});
    std::vector<std::vector<Html>> cells;
    std::vector<Bar> bars;
    for (const ReportRow& r : rows) {
      std::vector<Html> row = {Html::Text(r.key), Html::Text(std::to_string(r.calls)),
                               Html::Text(FormatDuration(r.total_seconds)),
                               Html::Text(FormatDuration(AverageSeconds(r))),
                               Html::Text(std::to_string(r.pulses))};
      if (options_.tariff.set) {
        row.push_back(Html::Text(FormatMoney(options_.tariff.CostMicros(r.pulses))));
      }
      cells.push_back(std::move(row));
      bars.push_back({r.key, static_cast<double>(r.total_seconds), FormatDuration(r.total_seconds)});
    }
    const std::string by = ReportGroupName(q.group);
    httplib::Params params = {{"by", by}, {"from", q.filter.from}, {"to", q.filter.to}};
    const std::string query = httplib::detail::params_to_query_str(params);
    return Element("h2", title) +
           Element("div", {{"class", "chart"}, {"id", "chart-" + by}},
                   BarChart(title + ": total duration", bars)) +
           Table(columns, cells, {{"id", "report-" + by}}) +
           Element("p", Link("/api/report.csv?" + query, "CSV") + Html::Text(" ") +
                            Link("/api/report?" + query, "JSON"));
  }

  void ReportsPage(const HttpRequest& req, HttpResponse& res, const Visitor& v) {
    ReportQuery q = ReportFrom(req, ReportGroup::kExtension);
    Frame frame = MakeFrame("Reports", "reports", v);
    Html form = Element("form", {{"method", "get"}, {"action", "/reports"}, {"class", "filters"}},
                        Field("From", "from", q.filter.from, DateInput()) +
                            Field("To", "to", q.filter.to, DateInput()) + Button("Show"));
    Html content = form + ReportSection("Per extension", q);
    q.group = ReportGroup::kDay;
    content += ReportSection("Per day", q);
    res.set_content(Page(frame, content), kHtml);
  }

  void ApiReport(const HttpRequest& req, HttpResponse& res, const Visitor&) {
    const ReportQuery q = ReportFrom(req, GroupFrom(req));
    res.set_content(ReportJson(RunReport(q), q.group, options_.tariff).dump(), kJson);
  }

  void ApiReportCsv(const HttpRequest& req, HttpResponse& res, const Visitor&) {
    const ReportQuery q = ReportFrom(req, GroupFrom(req));
    res.set_header("Content-Disposition",
                   std::string("attachment; filename=\"report-") + ReportGroupName(q.group) + ".csv\"");
    res.set_content(ReportCsv(RunReport(q), q.group, options_.tariff),
                    "text/csv; charset=utf-8; header=present");
  }

  // --- requests ---------------------------------------------------------

  std::vector<Request> AllRequests() {
    std::lock_guard<std::mutex> lock(store_mutex_);
    return store_->ListRequests("");
  }

  void RequestsPage(const HttpRequest& req, HttpResponse& res, const Visitor& v) {
    RenderRequests(req, res, v, Html(), 200);
  }

  void RenderRequests(const HttpRequest& req, HttpResponse& res, const Visitor& v, Html message, int status,
                      const std::string& action = "permit", const std::string& number = "",
                      const std::string& category = "") {
    std::vector<Request> requests = AllRequests();
    const std::string queued = Param(req, "queued");
    if (message.str().empty() && !queued.empty()) {
      for (const Request& r : requests) {
        if (std::to_string(r.id) == queued) {
          message = Element("p", {{"class", "notice"}, {"id", "message"}}, Html::Text(QueuedText(r)));
        }
      }
    }
    Frame frame = MakeFrame("Requests", "requests", v);
    frame.message = message;
    Html form;
    if (v.session) {
      Html select;
      for (const char* a : {"permit", "bar"}) {
        Attributes attributes = {{"value", a}};
        if (action == a) attributes.push_back({"selected", ""});
        select += Element("option", attributes, Html::Text(a));
      }
      form = Element("form", {{"method", "post"}, {"action", "/requests"}, {"class", "filters"},
                              {"id", "queue"}},
                     Hidden("csrf", v.session->csrf) +
                         Element("label", Html::Text("Action") +
                                              Element("select", {{"name", "action"}}, select)) +
                         Field("Directory number", "number", number, {{"size", "16"}}) +
                         Field("Category", "category", category, {{"size", "8"}}) +
                         Button("Queue"));
    } else {
      form = Element("p", Link("/login?next=/requests", "Log in") +
                              Html::Text(" to permit or bar an extension."));
    }
    std::vector<std::vector<Html>> rows;
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      const Request& r = *it;
      rows.push_back({Html::Text(std::to_string(r.id)), Html::Text(RequestAction(r.code)),
                      Html::Text(r.directory_number), Html::Text(r.category),
                      Html::Text(r.state), Element("span", {{"class", "outcome"}}, Html::Text(OutcomeText(r))),
                      Html::Text(std::to_string(r.attempts)), Html::Text(r.queued_at),
                      Html::Text(r.finished_at), Html::Text(r.last_message)});
    }
    Html table = Table({{"#", true},
                        {"Action"},
                        {"Number"},
                        {"Category"},
                        {"State"},
                        {"Outcome"},
                        {"Attempts", true},
                        {"Queued"},
                        {"Finished"},
                        {"Last message", false, true}},
                       rows, {{"id", "requests"}});
    res.status = status;
    res.set_content(Page(frame, form + table), kHtml);
  }

  void RequestForm(const HttpRequest& req, HttpResponse& res) {
    Visitor v;
    try {
      v = CheckWrite(req);
    } catch (const Refusal& r) {
      return Refuse(req, res, r);
    }
    const std::string action = Param(req, "action");
    const std::string number = Param(req, "number");
    const std::string category = Param(req, "category");
    try {
      QueuedRequest q;
      {
        std::lock_guard<std::mutex> lock(store_mutex_);
        q = QueueRequest(*store_, options_.exchange, action, number, category);
      }
      // After a write, a redirect: reloading the page does not queue again.
      res.set_redirect("/requests?queued=" + std::to_string(q.id), 303);
    } catch (const SettingsError& e) {
      RenderRequests(req, res, v, Element("p", {{"class", "error"}, {"id", "message"}}, Html::Text(e.what())),
                     400, action, number, category);
    }
  }

  static json RequestJson(const Request& r) {
    return {{"id", r.id},
            {"exchange", r.exchange},
            {"action", RequestAction(r.code)},
            {"code", r.code},
            {"directory_number", r.directory_number},
            {"category", r.category},
            {"attempts", r.attempts},
            {"state", r.state},
            {"result", r.result},
            {"outcome", r.outcome == Outcome::kNone ? "" : OutcomeName(r.outcome)},
            {"last_message", r.last_message},
            {"queued_at", r.queued_at},
            {"finished_at", r.finished_at}};
  }

  void ApiRequests(const HttpRequest&, HttpResponse& res, const Visitor&) {
    json out = json::array();
    for (const Request& r : AllRequests()) out.push_back(RequestJson(r));
    res.set_content(out.dump(), kJson);
  }

  // A JSON body only: a page elsewhere cannot send one without the
  // browser asking first, and this console answers no such question.
  static json JsonBody(const HttpRequest& req) {
    if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
      throw Refusal{415, "send application/json"};
    }
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) throw Refusal{400, "the body must be a JSON object"};
    return body;
  }

  static std::string JsonText(const json& body, const char* key) {
    const auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : "";
  }

  void ApiQueue(const HttpRequest& req, HttpResponse& res) {
    try {
      CheckWrite(req);
      const json body = JsonBody(req);
      QueuedRequest q;
      {
        std::lock_guard<std::mutex> lock(store_mutex_);
        q = QueueRequest(*store_, options_.exchange, JsonText(body, "action"),
                         JsonText(body, "directory_number"), JsonText(body, "category"));
      }
      res.status = 201;
      res.set_content(json{{"id", q.id}, {"message", q.message}}.dump(), kJson);
    } catch (const Refusal& r) {
      Refuse(req, res, r);
    } catch (const SettingsError& e) {
      Refuse(req, res, Refusal{400, e.what()});
    }
  }

  void ApiLogin(const HttpRequest& req, HttpResponse& res) {
    try {
      const json body = JsonBody(req);
      if (LoadAccounts(options_.users_file).empty()) throw Refusal{401, NoAccountText()};
      const std::string user = JsonText(body, "user");
      if (!CheckPassword(user, JsonText(body, "password"))) {
        throw Refusal{401, "wrong user name or password"};
      }
      const std::string token = sessions_.Create(user);
      res.set_header("Set-Cookie", CookieHeader(kSessionCookie, token, "/"));
      res.set_content(json{{"user", user}, {"csrf", sessions_.Find(token)->csrf}}.dump(), kJson);
    } catch (const Refusal& r) {
      Refuse(req, res, r);
    }
  }

  void ApiLogout(const HttpRequest& req, HttpResponse& res) {
    try {
      const Visitor v = CheckWrite(req);
      sessions_.Remove(v.token);
      res.set_header("Set-Cookie", CookieHeader(kSessionCookie, "", "/", true));
      res.set_content(json{{"logged_out", true}}.dump(), kJson);
    } catch (const Refusal& r) {
      Refuse(req, res, r);
    }
  }

  // --- status -----------------------------------------------------------

  struct StatusData {
    std::vector<HostStatus> hosts;
    RequestCounts counts;
    long long today_calls = 0;
    std::string today;
    std::string database;
    int schema = 0;
  };

  StatusData ReadStatus() {
    StatusData d;
    d.today = DateText(clock_.Now());
    CallFilter today;
    today.from = today.to = d.today;
    std::lock_guard<std::mutex> lock(store_mutex_);
    d.hosts = store_->ReadHostStatus();
    d.counts = store_->CountRequests(options_.exchange, d.today);
    d.today_calls = store_->CountCalls(today);
    d.database = store_->Describe();
    d.schema = store_->SchemaVersion();
    return d;
  }

  void StatusPage(const HttpRequest&, HttpResponse& res, const Visitor& v) {
    const StatusData d = ReadStatus();
    const LocalTime now = clock_.Now();
    Frame frame = MakeFrame("Status", "status", v);
    std::vector<std::vector<Html>> rows;
    for (const HostStatus& h : d.hosts) {
      const std::optional<long long> age = SecondsBetween(h.heartbeat_at, now);
      const bool alive = age && *age <= options_.alive_seconds;
      rows.push_back({Html::Text(h.exchange), Html::Text(h.mode),
                      Element("span", {{"class", alive ? "alive" : "dead"}},
                              Html::Text(alive ? "running" : "not running")) +
                          Html::Text(h.connected ? ", connected" : ", not connected"),
                      Html::Text(h.channel),
                      Html::Text(h.host_name + " pid " + std::to_string(h.pid) + ", since " +
                                 h.started_at),
                      Element("span", {{"title", h.heartbeat_at}},
                              Html::Text(age ? AgeText(*age) : h.heartbeat_at)),
                      Html::Text(h.last_line_at), Html::Text(h.last_call_at),
                      Html::Text(std::to_string(h.spool_held))});
    }
    Html hosts = Table({{"Exchange"},
                        {"Mode"},
                        {"State"},
                        {"Channel"},
                        {"Host", false, true},
                        {"Last heard"},
                        {"Last line", false, true},
                        {"Last call", false, true},
                        {"Spooled", true}},
                       rows, {{"id", "hosts"}});
    Html facts = Table({{"What"}, {"Value", true}},
                       {{Html::Text("calls today (" + d.today + ")"), Html::Text(std::to_string(d.today_calls))},
                        {Html::Text("requests queued"), Html::Text(std::to_string(d.counts.queued))},
                        {Html::Text("requests in hand"), Html::Text(std::to_string(d.counts.in_hand))},
                        {Html::Text("requests finished today"),
                         Html::Text(std::to_string(d.counts.finished_today))},
                        {Html::Text("database"), Html::Text(d.database)},
                        {Html::Text("schema version"), Html::Text(std::to_string(d.schema))}},
                       {{"id", "facts"}});
    Html content = Element("h2", "Hosts") +
                   (d.hosts.empty() ? Element("p", "No host has run on this database yet.") : hosts) +
                   Element("h2", "Database and queue") + facts;
    res.set_content(Page(frame, content), kHtml);
  }

  void ApiStatus(const HttpRequest&, HttpResponse& res, const Visitor&) {
    const StatusData d = ReadStatus();
    const LocalTime now = clock_.Now();
    json hosts = json::array();
    for (const HostStatus& h : d.hosts) {
      const std::optional<long long> age = SecondsBetween(h.heartbeat_at, now);
      hosts.push_back({{"exchange", h.exchange},
                       {"mode", h.mode},
                       {"alive", age && *age <= options_.alive_seconds},
                       {"channel", h.channel},
                       {"connected", h.connected},
                       {"host_name", h.host_name},
                       {"pid", h.pid},
                       {"started_at", h.started_at},
                       {"heartbeat_at", h.heartbeat_at},
                       {"last_line_at", h.last_line_at},
                       {"last_call_at", h.last_call_at},
                       {"spool_held", h.spool_held}});
    }
    const Liveness l = Collector(d.hosts);
    json out = {{"collector_alive", l.alive},
                {"collector", l.text},
                {"today", {{"date", d.today}, {"calls", d.today_calls}}},
                {"requests",
                 {{"queued", d.counts.queued},
                  {"in_hand", d.counts.in_hand},
                  {"finished_today", d.counts.finished_today}}},
                {"hosts", hosts},
                {"database", d.database},
                {"schema_version", d.schema}};
    res.set_content(out.dump(), kJson);
  }

  Store* store_;
  ConsoleOptions options_;
  SystemClock system_clock_;  // when the options name no clock
  Clock& clock_;
  Sessions sessions_;
  std::mutex store_mutex_;
  std::mutex login_mutex_;
  std::string dummy_hash_;
};

Console::Console(Store* store, ConsoleOptions options)
    : handlers_(std::make_unique<Handlers>(store, std::move(options))) {}

Console::~Console() = default;

void Console::Mount(httplib::Server* server) { handlers_->Mount(server); }

bool ParseListen(const std::string& text, std::string* host, int* port) {
  std::string h, p;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    h = text.substr(1, close - 1);
    p = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || text.find(':') != colon) return false;
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
  }
  if (h.empty() || p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const int value = std::stoi(p);
  if (value > 65535) return false;
  *host = h;
  *port = value;
  return true;
}

bool IsLoopback(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  // A whole dotted address: "127.0.0.1.example.net" is a name like any other.
  in_addr address{};
  return inet_pton(AF_INET, host.c_str(), &address) == 1 &&
         (ntohl(address.s_addr) >> 24) == 127;
}

std::string HostHeaderName(const std::string& header) {
  if (!header.empty() && header.front() == '[') {
    const size_t end = header.find(']');
    return end == std::string::npos ? "" : header.substr(1, end - 1);
  }
  return header.substr(0, header.find(':'));
}

}  // namespace pbxhost::web
