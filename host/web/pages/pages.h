// The console's pages, one file each. A page's data comes from one function
// (Read...) of the store and the request's query; the HTML page renders that
// data and its /api/ twin serializes the same data, so the two always show
// the same rows:
//
//   /          /api/home      ReadHome
//   /calls     /api/calls     ReadCalls      (/api/calls.csv, .json: the whole filter)
//   /reports   /api/reports   ReadReports    (/api/report the same; .csv of either)
//   /statements                BuildStatement (billing/statement.h), its HTML body
//   /directory /api/directory ReadDirectory  (POST to either sets or removes an entry)
//   /requests  /api/requests  ReadRequests   (POST to either queues a request)
//   /audit     /api/audit     ReadAudit      (an admin only; /api/audit/accounts the trail)
//   /alerts    /api/alerts    ReadAlerts     (POST to either acknowledges one)
//   /status    /api/status    ReadStatus
//   /login     /api/login     (and /logout, /api/logout)
//   /account   /api/account   the session's account (POST to either saves its language)
//
// A page's texts come from texts.h in the visitor's language
// (Visitor::language), its dates and money as that language writes them;
// the /api/ twins and the exports do not change with the language.
//
// Every handler has the route's shape: console.cpp checks who may ask
// (the session, the role) before it runs, and turns a Refusal (or a FilterError, SettingsError:
// 400) thrown inside into the answer.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "host/store/store.h"
#include "host/web/site.h"

namespace pbxhost::web {

using Handler = void (*)(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v);

// --- calls (pages/calls.cpp) --------------------------------------------

struct CallsData {
  CallFilter filter;    // with the page's limit and offset
  long long total = 0;  // calls of the whole filter
  std::vector<CallRecord> calls;  // this page of them
  ReportRow totals;  // the calls, seconds and cost of the whole filter (key unused)
  std::vector<ArchivedMonth> archived;  // the archived months of the period
};
// The filter of the query (from, to, extension, number_prefix,
// min_duration, suspect=1); today when it names neither from nor to;
// month=YYYY-MM, when given, is the period instead of from and to. A
// manager's holds its departments (Site::Scope).
CallFilter CallFilterOf(Site& site, const HttpRequest& req, const Visitor& v);
// The filter and its page: `limit` (1..1000, else `default_limit`), and
// `offset` or `page` (1 on: offset (page - 1) * limit); the numbers as
// the visitor may see them (Site::MaskCalls).
CallsData ReadCalls(Site& site, const HttpRequest& req, const Visitor& v, long long default_limit);
json CallsDataJson(const CallsData& data, const Tariff& tariff);

void CallsPage(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v);
void CallsApi(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v);
// Every call of the filter, streamed as it is read: CSV (CallsCsv), and
// JSON (an array of what /api/calls gives per call).
void CallsCsvApi(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v);
void CallsJsonApi(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v);

// What a page says of the archived months of its period (nothing when
// there are none): that their calls are archived, whether its rows count
// them (`counted`), and their files.
Html ArchivedNoteHtml(const std::vector<ArchivedMonth>& archived, const std::string& counted,
                      Language language);

// --- reports (pages/reports.cpp) ----------------------------------------

struct ReportSection {
  ReportGroup group = ReportGroup::kExtension;
  std::vector<ReportRow> rows;
};
struct ReportsData {
  ReportQuery query;  // the filter and prefix length every section shares
  std::vector<ReportSection> sections;
  std::vector<ArchivedMonth> archived;  // the archived months of the period
};
// The totals of the query's period (this month when it names neither from
// nor to) grouped `by` the query's group, else by each of `unless_by`; a
// manager's of its departments' calls alone.
ReportsData ReadReports(Site& site, const HttpRequest& req, const Visitor& v,
                        std::initializer_list<ReportGroup> unless_by);

void ReportsPage(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v);
void ReportsApi(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v);
void ReportsCsvApi(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v);
// /api/reports/week-hours: the calls per weekday and hour, 7 x 24.
void WeekHoursApi(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v);

// --- statements (pages/statements.cpp) ---------------------------------

// A month's statement (month, this month when none; department, or
// extension): the body `pbxhost statement --format html` writes. A
// manager's only of its own departments (403 for any other, and for an
// extension's); the numbers as the visitor may see them.
void StatementsPage(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v);

// --- directory (pages/directory.cpp) ------------------------------------

// Every entry, the shared ones and each exchange's own, by extension.
std::vector<DirectoryEntry> ReadDirectory(Site& site);
json DirectoryJson(const std::vector<DirectoryEntry>& entries);

void DirectoryPage(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v);
void DirectoryApi(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v);
// POST /directory (the form: `do` set or remove) and POST /api/directory
// (JSON: `action` set or remove): the checks and texts of `pbxhost
// directory set` and `remove`.
void DirectoryForm(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v);
void DirectoryWriteApi(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v);

// --- requests (pages/requests.cpp) --------------------------------------

// Every exchange's requests, oldest first (the page shows the newest first);
// a manager's, those of its departments' extensions alone.
std::vector<Request> ReadRequests(Site& site, const Visitor& v);
json RequestsJson(const std::vector<Request>& requests);
// A request as the pages word it: how it ended ("" while it has not), its
// action ("permit", "dopusti"; another code as it is), and what it asks
// ("permit 201, profile open (category 5)").
std::string OutcomeShown(Language l, Outcome outcome);
std::string ActionShown(Language l, const std::string& code);
std::string RequestWhatShown(Language l, const Request& r);

void RequestsPage(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v);
void RequestsApi(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v);
// POST /requests (the form) and POST /api/requests (JSON): queued for the
// settings' exchange with the checks and texts of `pbxhost request`.
void QueueForm(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v);
void QueueApi(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v);

// --- audit (pages/audit.cpp) --------------------------------------------

struct AuditData {
  RequestFilter filter;  // from, to, exchange of the query; none: every request
  std::vector<Request> requests;  // oldest first (the page shows the newest first)
  std::vector<AccountEvent> accounts;  // the account trail of the same days
};
AuditData ReadAudit(Site& site, const HttpRequest& req);

void AuditPage(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v);
void AuditApi(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v);
// /api/audit/accounts: the account trail of the query's days.
void AccountTrailApi(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v);

// --- alerts (pages/alerts.cpp) ------------------------------------------

// The open alerts, oldest first (the page shows the newest first); every
// alert with all=1.
std::vector<Alert> ReadAlerts(Site& site, const HttpRequest& req);

void AlertsPage(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v);
void AlertsApi(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v);
// POST /alerts (the form: id) and POST /api/alerts (JSON: {"id": N}):
// acknowledged as the session's account; 404 for no such alert, 409 for
// one acknowledged already.
void AlertAckForm(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v);
void AlertAckApi(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v);

// --- status (pages/status.cpp) ------------------------------------------

struct Liveness {
  bool alive = false;      // running, its line up (or down for less than lineDownSeconds)
  std::string state = "not alive";  // "alive", "line down" or "not alive"
  std::string text;  // "running on pty:/dev/pts/3 (connected, last heard 2 s ago)"
};
struct HostView {
  HostStatus host;
  HostState state;  // host/store/host_state.h: the rule of `pbxhost status`
};
struct StatusData {
  Liveness collector;  // the settings' exchange's collector
  std::string today;
  long long today_calls = 0;
  RequestCounts counts;
  std::vector<HostView> hosts;
  std::string database;
  int schema = 0;
};
// Today's calls: a manager's of its departments.
StatusData ReadStatus(Site& site, const Visitor& v);
// The line at the top of every page: is the collector alive, today's calls.
Html StatusLine(Site& site, const Visitor& v);

void StatusPage(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v);
void StatusApi(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v);

// --- home (pages/home.cpp) ---------------------------------------------

struct HomeData {
  std::string today;       // "YYYY-MM-DD"
  std::string month_from;  // its month's first day
  ReportRow today_totals;  // the sums of today's calls (key unused)
  ReportRow month_totals;  // and of this month's
  std::vector<ReportRow> top_extensions;    // the month's five costliest
  std::vector<ReportRow> top_destinations;  // the month's five costliest
  std::vector<BudgetLine> budgets;  // where each stands (ConsoleOptions::budgets)
  bool show_alerts = false;  // the visitor may read /alerts
  std::vector<Alert> alerts;  // the open ones, oldest first
  StatusData status;          // the hosts' liveness
};
// A manager's of its departments: calls, costs, the budgets of its
// departments and their extensions; no alerts (they are not a
// department's).
HomeData ReadHome(Site& site, const Visitor& v);

void HomePage(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v);
void HomeApi(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v);

// --- login (pages/login.cpp) --------------------------------------------

// The login form (with its own CSRF token in a cookie), returning to the
// page asked for.
void ShowLogin(Site& site, const HttpRequest& req, HttpResponse& res, const std::string& error,
               int status);

void LoginPage(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v);
void LoginForm(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v);
void LogoutForm(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v);
void LoginApi(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v);
void LogoutApi(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v);

// --- account (pages/account.cpp) ----------------------------------------

// The session's account: its name, role and the console's language, with
// the form that chooses it (a language, or "browser": Accept-Language).
void AccountPage(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v);
// {"user", "role", "language": "hr" or null, "shown_in": "hr"}.
void AccountApi(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v);
// POST /account (the form: language en, hr or browser) and POST
// /api/account (JSON: {"language": "hr"} or null): saved in the accounts
// file and in the account trail.
void AccountForm(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v);
void AccountWriteApi(Site& site, const HttpRequest& req, HttpResponse& res, const Visitor& v);

}  // namespace pbxhost::web
