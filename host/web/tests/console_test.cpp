// The console's routes over HTTP, against a real store in a fresh
// database of each engine (SQLite, and PostgreSQL in a cluster of the
// test's own): who may read and write, the CSRF check, what pages and the
// API answer, and that outside values come out escaped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <regex>
#include <latch>
#include <map>
#include <thread>

#include "testkit/fake_clock.h"
#include "testkit/test_dir.h"
#include "host/requests/requests.h"
#include "host/settings/settings.h"
#include "testkit/pg_cluster.h"
#include "host/billing/billing.h"
#include "host/web/connections.h"
#include "host/web/console.h"
#include "host/web/html.h"
#include "host/web/tests/raw_client.h"
#include "host/web/users.h"

namespace pbxhost::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;
using pbxhost::testing::TestDir;

// The password of each account the helpers create. Tests of a failed login send something near it
// or plainly different, such as "correct hors" with the last letter missing.
constexpr const char* kPassword = "correct horse";
// Start() sets the fake clock to this time, so "today" is Thursday 2026-12-24 and "this month" is
// December 2026 up to that day. Ages are counted from it too: a heartbeat of 14:59:50 is 10 s old.
// Changing it shifts the expected dates and totals of many tests below.
const LocalTime kNow{2026, 12, 24, 15, 0, 0};

// Builds a priced call of exchange main that starts at 10:00:00, lasts 60 s and is received a
// minute later. Its cost in cents is pulses * 5, so 3 pulses make 15 cents, which the API shows as
// "0.15". Callers give each call a key of its own and overwrite the fields a case is about.
CallRecord Call(const std::string& key, const std::string& date, const std::string& extension,
                const std::string& number, int pulses) {
  CallRecord c;
  c.key = key;
  c.exchange = "main";
  c.start_date = date;
  c.start_time = "10:00:00";
  c.duration_seconds = 60;
  c.extension = extension;
  c.dialled_number = number;
  c.pulses = pulses;
  c.received_at = date + " 10:01:00";
  // Priced as the host prices it by [tariff] pricePerPulse = 0.05.
  c.price = {"other", pulses * 5, "other every 00:00-24:00", "5e1f", c.received_at};
  return c;
}

// Character references of Escape() read back.
std::string Unescape(std::string text) {
  // The ampersand comes last. The escaped form of the text "&lt;" is "&amp;lt;", and reading
  // "&amp;" first would turn it into "&lt;" and then wrongly into "<".
  for (const auto& [reference, c] : {std::pair{"&lt;", "<"}, std::pair{"&gt;", ">"},
                                     std::pair{"&quot;", "\""}, std::pair{"&#39;", "'"},
                                     std::pair{"&amp;", "&"}}) {
    // The search goes on one character after the replacement, so a character just put back never
    // starts another reference: "&amp;amp;" becomes "&amp;" and stays so.
    for (size_t at = text.find(reference); at != std::string::npos; at = text.find(reference, at + 1)) {
      text.replace(at, std::strlen(reference), c);
    }
  }
  return text;
}

// The text of every cell of the body of the table `id`, row by row: tags
// left out, character references read back.
std::vector<std::vector<std::string>> TableRows(const std::string& html, const std::string& id) {
  std::smatch table;
  // The class [\s\S] stands for any character, line ends included, which a dot would not match in
  // this regex grammar. The lazy repeats stop at the first </tbody>, so header and footer rows are
  // left out: the totals in the calls table's <tfoot> are not counted as a call.
  const std::regex body_of("<table id=\"" + id + "\">[\\s\\S]*?<tbody>([\\s\\S]*?)</tbody>");
  // A missing table is recorded as a failure and gives no rows, so a caller that reads rows by
  // index must check the count first.
  if (!std::regex_search(html, table, body_of)) {
    ADD_FAILURE() << "no table " << id;
    return {};
  }
  // The body is copied into a named string because the regex iterators below point into it, and it
  // has to live as long as they do. The same holds for the cells of each row.
  const std::string body = table[1];
  // A row has to open with a bare <tr>, while a cell may carry attributes such as a class.
  const std::regex row("<tr>([\\s\\S]*?)</tr>"), cell("<td[^>]*>([\\s\\S]*?)</td>"), tag("<[^>]*>");
  std::vector<std::vector<std::string>> rows;
  for (auto r = std::sregex_iterator(body.begin(), body.end(), row); r != std::sregex_iterator(); ++r) {
    const std::string cells = (*r)[1];
    rows.emplace_back();
    for (auto c = std::sregex_iterator(cells.begin(), cells.end(), cell); c != std::sregex_iterator(); ++c) {
      // Tags are removed before the references are read back. A name escaped as "Ana
      // &lt;b&gt;Horvat&lt;/b&gt;" therefore comes out as "Ana <b>Horvat</b>"; in the opposite
      // order its own text would be cut out as tags.
      rows.back().push_back(Unescape(std::regex_replace((*c)[1].str(), tag, "")));
    }
  }
  return rows;
}

// The address of the first link named `text` after the element `id`.
std::string LinkAfter(const std::string& html, const std::string& id, const std::string& text) {
  // The search starts at the element's id so that links of the same name, such as "JSON" under
  // each report, can be told apart by the section they follow.
  const size_t from = html.find("id=\"" + id + "\"");
  std::smatch m;
  // An id that is not on the page leaves nothing to search, so it ends in the failure below
  // instead of finding a link elsewhere on the page. The rest is a named string because the match
  // refers into it.
  const std::string rest = from == std::string::npos ? "" : html.substr(from);
  // The link must have href as its only attribute and exactly this text. The text goes into the
  // pattern as it is, so characters special to a regex would need escaping by the caller.
  if (!std::regex_search(rest, m, std::regex("<a href=\"([^\"]*)\">" + text + "</a>"))) {
    ADD_FAILURE() << "no link " << text << " after " << id;
    // The test has failed already; a valid path lets the caller's next request go on and show what
    // else is wrong.
    return "/";
  }
  // An address inside an attribute is escaped, with "&amp;" between its parameters, and must be
  // read back before it can be requested.
  return Unescape(m[1]);
}

// A call's or a group's cost in the JSON as the pages show it.
std::string Cost(const json& row) {
  // A null cost means that no price is known, which differs from a cost of zero.
  if (row["cost"].is_null()) return "unknown";
  // A single call has no unpriced_calls, so it counts as 0. A group may have a sum and calls
  // without a price: extension 203 in AddCalls has one call of 45 cents and one unpriced, which
  // reads "0.45 + 1 unknown".
  const long long unknown = row.value("unpriced_calls", 0LL);
  return row["cost"].get<std::string>() +
         (unknown > 0 ? " + " + std::to_string(unknown) + " unknown" : "");
}

// The fixture of the HTTP tests, run once per database engine named by the parameter. It holds a
// store, a console and a server listening on a thread of its own. Tests send requests to the port
// and use store_ directly, both to prepare data and to see what a request really changed. Start
// and Stop come in pairs, and the database and users file outlast a restart within one test.
class ConsoleTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Each test begins with reading closed; one that needs it open stops this server and starts
  // another.
  void SetUp() override { Start(false); }
  void TearDown() override { Stop(); }

  // Opens the store and serves a console over it on a free port, returning only when the server is
  // running. The settings come from the fixture's members, so a test changes those first and then
  // restarts. It must not be called again before Stop(), as thread_ would still be running.
  void Start(bool open_reading) {
    OpenOptions o;
    o.create = true;
    o.exchange = "main";
    o.clock = &clock_;  // the requests' times too
    // Only the first start chooses a database. Later ones open the same one again, which keeps the
    // calls, requests and alerts a test stored before its restart.
    if (database_.empty()) {
      database_ = GetParam() == "sqlite" ? dir_ / "pbxhost.db"
                                         : testing::SharedPgCluster().NewDatabase();
    }
    store_ = OpenStore(database_, o);
    ConsoleOptions options;
    // The file is in the test's directory, and tests change it while the server runs, by
    // AddAccount, ChangeAccount and RemoveAccount; the console is expected to notice at the next
    // request.
    options.users_file = dir_ / "users";
    options.open_reading = open_reading;
    options.exchange = "main";
    options.profiles = profiles_;
    options.tariff = Tariff{true, 50000, "EUR"};
    // A restart puts the time back to kNow, whatever a test had set or advanced before.
    clock_.Set(kNow);
    options.clock = &clock_;
    options.loopback_hosts_only = true;  // as serve sets it on 127.0.0.1
    options.managers_may_request = managers_may_request_;
    options.mask_digits = mask_digits_;
    // The pages read by connections of their own, as under serve: what one
    // writes, the next page reads by another connection.
    OpenOptions reading = o;
    // The readers' options are those of the writing store, clock included, except that they may
    // neither create the database nor write to it.
    reading.create = false;
    reading.writable = false;
    // The path and the options are captured by value, since the console may open a reader after
    // Start() has returned and its locals are gone.
    options.open_reader = [database = database_, reading] { return OpenStore(database, reading); };
    options.readers = 2;
    // The budget lines are fixed text given by the test, not worked out from the stored calls; the
    // store passed in goes unused. With none set, the option keeps its default.
    if (!budgets_.empty()) options.budgets = [lines = budgets_](Store&) { return lines; };
    // The console gets a bare pointer: store_ stays the owner and must outlive the console's use
    // of it.
    console_ = std::make_unique<Console>(store_.get(), options);
    server_ = std::make_unique<ConsoleServer>(net_clock_);
    // The routes are in place before the server starts to listen, so no request can meet a server
    // without them.
    console_->Mount(server_.get());
    // The system picks a free port on each start, which lets test programs run side by side. It
    // also means that a client made before a restart may point at the wrong port.
    port_ = server_->bind_to_any_port("127.0.0.1");
    // ASSERT leaves only this function, so after a failure here the thread is never started.
    ASSERT_GT(port_, 0);
    // Listening blocks until stop() is called, so it has a thread of its own, and the loop below
    // waits until the server says it runs. Without that wait a quick Stop() or first request could
    // come before the server is listening.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
  }

  // Ends the listening loop and then waits for its thread. It fits exactly one Start(): TearDown
  // calls it for the last one, so a test that stops the server itself has to start it again.
  void Stop() {
    server_->stop();
    thread_.join();
  }

  httplib::Client Client() {
    // A client for the current port. Redirects are not followed, so that a test can check the 303
    // and its Location. The client keeps no cookies either: a request counts as logged in only
    // when it is given the session's cookie.
    httplib::Client c("127.0.0.1", port_);
    c.set_follow_location(false);
    return c;
  }

  httplib::Headers WithCookie(const std::string& cookie) { return {{"Cookie", cookie}}; }

  // Logs in through the form; the session cookie ("pbx_session=...") and
  // the session's CSRF token.
  std::pair<std::string, std::string> LogIn(const std::string& user = "anna") {
    // Goes the way a browser does. The login page gives a cookie and a token that belong together,
    // the form sends both back with the password, and the answer's 303 sets the session cookie.
    httplib::Client c = Client();
    auto page = c.Get("/login");
    EXPECT_EQ(page->status, 200);
    const std::string login_cookie = CookieOf(*page, "pbx_login");
    auto res = c.Post("/login", WithCookie(login_cookie),
                      httplib::Params{{"csrf", CsrfOf(page->body)}, {"user", user},
                                      {"password", kPassword}});
    EXPECT_EQ(res->status, 303);
    const std::string session = CookieOf(*res, "pbx_session");
    // The session's own token is read from the form on the requests page, so this helper suits
    // accounts that may use that page. LogInByApi serves the other roles.
    auto requests = c.Get("/requests", WithCookie(session));
    EXPECT_EQ(requests->status, 200);
    return {session, CsrfOf(requests->body)};
  }

  static std::string CookieOf(const httplib::Result& res, const std::string& name) {
    // Takes the answer out of the result, so the request must have been answered.
    return CookieOf(*res, name);
  }
  static std::string CookieOf(const httplib::Response& res, const std::string& name) {
    // Reads the first Set-Cookie header of the answer, and checks on the way that scripts cannot
    // read the cookie and that requests started by other sites do not carry it.
    const std::string header = res.get_header_value("Set-Cookie");
    EXPECT_THAT(header, HasSubstr("HttpOnly"));
    EXPECT_THAT(header, HasSubstr("SameSite=Strict"));
    // Only the part before the first semicolon is sent back by a client: "pbx_session=ab;
    // HttpOnly" gives "pbx_session=ab". The name stays in front, ready for WithCookie.
    const size_t end = header.find(';');
    EXPECT_EQ(header.rfind(name + "=", 0), 0u) << header;
    return header.substr(0, end);
  }

  // Finds the token of the first form that has one, 64 lower-case hexadecimal digits. A page
  // without such a form gives an empty string, not a failure, so a test that relies on a token
  // checks it.
  static std::string CsrfOf(const std::string& html) {
    std::smatch m;
    if (!std::regex_search(html, m, std::regex("name=\"csrf\" value=\"([0-9a-f]{64})\""))) return "";
    return m[1];
  }

  // Adds anna without naming a role. The default role lets her change the directory and read the
  // audit, which several tests need. This member hides the function of the same name in the
  // namespace, hence the full names in the tests that add others.
  void AddAccount() { ::pbxhost::web::AddAccount(dir_ / "users", "anna", kPassword); }

  // POST /api/login from `from` (an address of the loopback) on a
  // connection of its own.
  struct LoginAnswer {
    int status = 0;
    long long retry_after = 0;  // 0: none
    std::string error;
  };
  // Speaks HTTP over a raw socket because the source address matters here and has to be chosen by
  // the caller. It sends no session and no login cookie, and it returns whatever the answer was,
  // so the caller checks the status.
  LoginAnswer TryLogin(const std::string& user, const std::string& password,
                       const std::string& from = "127.0.0.1") {
    const std::string body = json{{"user", user}, {"password", password}}.dump();
    const raw::Exchange e = raw::Ask(
        from, port_,
        "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    LoginAnswer a;
    a.status = raw::StatusOf(e.answer);
    const size_t head = e.answer.find("\r\n\r\n");
    const size_t field = e.answer.find("\r\nRetry-After: ");
    // The field counts only when it stands before the blank line that ends the head. If it is
    // missing, its position is npos, which is not below any head position. The 15 skips the line
    // end, the name, the colon and the space, and the number ends at the next line end.
    if (field < head) a.retry_after = std::stoll(e.answer.substr(field + 15));
    if (head != std::string::npos) {
      // Parsing is told not to throw: a body that is not JSON gives a discarded value, which is no
      // object, and the error stays empty.
      const json j = json::parse(e.answer.substr(head + 4), nullptr, false);
      if (j.is_object() && j.contains("error")) a.error = j["error"];
    }
    return a;
  }

  // The body of a page or API answer for the session; 200 expected.
  std::string Body(const std::string& path, const std::string& session) {
    // Each call uses a fresh connection. No answer at all gives an empty body; a status other than
    // 200 is recorded as a failure, but the body is still returned and the test goes on.
    auto res = Client().Get(path, WithCookie(session));
    if (!res) return "";
    EXPECT_EQ(res->status, 200) << path;
    return res->body;
  }

  // Seven calls over two days of December, three extensions, one suspect.
  void AddCalls() {
    // The sums tested later come from this table. Without the suspect call there are six calls for
    // 10 + 15 + 25 + 20 + 45 = 115 cents, the unpriced one adding nothing; with it there are seven
    // for 150. On the 24th alone it is four calls and 85 cents. A row added or changed here
    // changes the expected values of many tests.
    const struct {
      const char* date;
      const char* extension;
      const char* number;
      int pulses;
      bool suspect;
    } kCalls[] = {{"2026-12-01", "201", "0981234", 2, false}, {"2026-12-24", "201", "0981234", 3, false},
                  {"2026-12-24", "202", "0991111", 5, false}, {"2026-12-24", "203", "01", 1, false},
                  {"2026-12-24", "201", "<x>&y", 7, true},    {"2026-12-01", "202", "0992222", 4, false},
                  {"2026-12-24", "203", "0981", 9, false}};
    int n = 0;
    for (const auto& k : kCalls) {
      // The counter gives the call its key, its start minute and its duration, so each call has a
      // start time of its own and tests can name calls by it alone.
      CallRecord c = Call("k" + std::to_string(n), k.date, k.extension, k.number, k.pulses);
      // An empty price makes the call's cost null in JSON and "unknown" on the page: it counts as
      // a call but adds no money.
      if (n == 3) c.price = CallPrice{};  // stored before calls were priced
      c.start_time = "10:0" + std::to_string(n) + ":00";
      // The counter moves on in this expression, so this must stay the last use of it in the loop.
      // The durations are 30, 47, 64, 81, 98, 115 and 132 s.
      c.duration_seconds = 30 + 17 * n++;
      c.suspect = k.suspect;
      store_->AddCall(c);
    }
    // 201 in the shared directory, 202 in main's own (no department), 203
    // in none.
    store_->PutDirectoryEntries({{"", "201", "Ana <b>Horvat</b>", "Sales & Co", "4100", ""},
                                 {"", "202", "Ben", "Sales & Co", "", ""},
                                 {"main", "202", "Ben Babić", "", "4200", "ben@example.com"}});
  }

  // An account of each role, all with kPassword: anna admin, olga
  // operator, cleo clerk, mia manager of "Sales & Co" (201's department
  // in AddCalls).
  void AddAccountOfEachRole() {
    // The manager's department is spelt exactly as in the directory, ampersand included, since
    // that name decides which extensions she sees.
    const std::string users = dir_ / "users";
    ::pbxhost::web::AddAccount(users, "anna", kPassword, Role::kAdmin);
    ::pbxhost::web::AddAccount(users, "olga", kPassword, Role::kOperator);
    ::pbxhost::web::AddAccount(users, "cleo", kPassword, Role::kClerk);
    ::pbxhost::web::AddAccount(users, "mia", kPassword, Role::kManager, {"Sales & Co"});
  }

  // Logs in through /api/login: the session cookie and its CSRF token.
  struct ApiSession {
    // The cookie is sent as "name=value"; the token goes into the X-CSRF-Token header or a form's
    // csrf field.
    std::string cookie, csrf;
  };
  // Needs no login page first, and gets the token in the answer itself, so it works for a role
  // that may not open the requests page as well.
  ApiSession LogInByApi(const std::string& user) {
    auto res = Client().Post("/api/login", json{{"user", user}, {"password", kPassword}}.dump(),
                             "application/json");
    EXPECT_EQ(res->status, 200) << user;
    return {CookieOf(res, "pbx_session"), json::parse(res->body)["csrf"].get<std::string>()};
  }

  // The calls of `query` that `session` finds, the same in /api/calls (by
  // their start times, in order, with their count and totals), in the
  // calls page's rows and in both exports.
  void ExpectFoundEverywhere(const ApiSession& session, const std::string& query,
                             const std::vector<std::string>& times) {
    // The query must name a period and find few enough calls for one page, because the rows of the
    // page and of the JSON answer are compared with the whole result.
    const json api = json::parse(Body("/api/calls?" + query, session.cookie));
    std::vector<std::string> found_times;
    for (const json& c : api["calls"]) found_times.push_back(c["start_time"]);
    EXPECT_EQ(found_times, times);
    const long long found = static_cast<long long>(times.size());
    // The pager's count and the totals are separate values in the answer, and both must agree with
    // the calls found.
    EXPECT_EQ(api["total"], found);
    EXPECT_EQ(api["totals"]["calls"], found);
    EXPECT_EQ(TableRows(Body("/calls?" + query, session.cookie), "calls").size(), times.size());
    EXPECT_EQ(json::parse(Body("/api/calls.json?" + query, session.cookie)).size(), times.size());
    const std::string csv = Body("/api/calls.csv?" + query, session.cookie);
    // Each line of the CSV ends with a line feed, so the count is one for the header plus one per
    // call.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), found + 1) << csv;
  }

  // Restarts the console with these settings, on the same store.
  void Restart(bool managers_may_request, int mask_digits) {
    // Start() reads the two settings from the members, so they are set between stopping and
    // starting. Take sessions and clients after this call, since the console is a new one and its
    // port may differ.
    Stop();
    managers_may_request_ = managers_may_request;
    mask_digits_ = mask_digits;
    Start(false);
  }

  // Declared first and so destroyed last: the database and the users file in it are still there
  // while the store and the console below are taken down.
  TestDir dir_;
  bool managers_may_request_ = false;  // [web] managersMayRequest
  int mask_digits_ = 0;                // [web] maskDigits
  std::vector<BudgetLine> budgets_;    // the policy's budgets: none unless a case sets them
  std::vector<Profile> profiles_;  // the console's [profiles]: none unless a case sets them
  // Declared before the store and the console because both are given its address and must not
  // outlive it.
  testing::FakeClock clock_;  // "today" is kNow; sessions end when the test says
  // Empty until the first Start() picks a file or a PostgreSQL database; from then on it names the
  // one each restart opens again.
  std::string database_;
  // The writing connection. Tests use it to put data in and to check results without going through
  // the console.
  std::unique_ptr<Store> store_;
  std::unique_ptr<Console> console_;
  // Must stand before the server, which is built with it. The fake clock would not do here, as it
  // stands still unless a test moves it.
  SystemClock net_clock_;  // the connections' time-outs run in real time
  std::unique_ptr<ConsoleServer> server_;
  std::thread thread_;
  int port_ = 0;
};

// With no account in the users file, pages and API routes alike answer 401 and say which command
// adds one. Only the login page can be opened, and it tells the visitor that no account exists
// yet.
TEST_P(ConsoleTest, WithoutAnAccountEverythingButTheLoginPageIs401) {
  httplib::Client c = Client();
  for (const char* path : {"/calls", "/reports", "/requests", "/status", "/directory", "/api/calls",
                           "/api/calls.csv", "/api/calls.json", "/api/reports", "/api/report", "/api/reports.csv", "/api/reports/week-hours",
                           "/api/report.csv", "/api/requests", "/api/status", "/api/directory"}) {
    SCOPED_TRACE(path);
    auto res = c.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_THAT(res->body, HasSubstr("pbxhost user add NAME"));
  }
  auto login = c.Get("/login");
  EXPECT_EQ(login->status, 200);
  EXPECT_THAT(login->body, HasSubstr("no account yet"));
  // Writing is closed in the same way: the missing session is answered before the empty request
  // body is looked at.
  auto post = c.Post("/api/requests", "{}", "application/json");
  EXPECT_EQ(post->status, 401);
}

// The <html lang> of a page.
std::string LangOf(const std::string& html) {
  // Gives an empty string for a page without the attribute, which then fails the comparison in the
  // test.
  std::smatch m;
  return std::regex_search(html, m, std::regex("<html lang=\"([a-z]+)\">")) ? m[1].str() : "";
}

// The language saved with the account wins over the browser's. Without a saved one, the page
// follows Accept-Language where the console has that language, and is English otherwise. Dates,
// amounts and the menu have to change together with the page's lang attribute.
TEST_P(ConsoleTest, PagesFollowTheAccountsLanguageElseTheBrowsers) {
  AddCalls();
  // At 5 cents a pulse, 30000 pulses cost 150000 cents. An amount above a thousand is needed to
  // see both separators, "1,500.00" against "1.500,00".
  CallRecord dear = Call("dear", "2026-12-01", "202", "0041", 30000);  // 1,500.00 EUR
  store_->AddCall(dear);
  AddAccount();
  // Sorting by cost, dearest first, puts this call in row 0; the other two calls of the day cost
  // 10 and 20 cents.
  const std::string query = "/calls?from=2026-12-01&to=2026-12-01&sort=cost&desc=1";
  const struct {
    const char* accept;
    std::optional<Language> saved;
    const char* lang;
    const char* menu;   // the calls' entry of the menu
    const char* date;   // 2026-12-01 in the calls' table
    const char* cost;   // the dearest call
  } kCases[] = {
      {"", std::nullopt, "en", ">Calls</a>", "2026-12-01", "1,500.00"},
      {"hr-HR,hr;q=0.9,en;q=0.8", std::nullopt, "hr", ">Pozivi</a>", "1.\u00a012.\u00a02026.", "1.500,00"},
      {"de-DE,en;q=0.5", std::nullopt, "en", ">Calls</a>", "2026-12-01", "1,500.00"},
      {"hr", Language::kEnglish, "en", ">Calls</a>", "2026-12-01", "1,500.00"},
      {"en-GB", Language::kCroatian, "hr", ">Pozivi</a>", "1.\u00a012.\u00a02026.", "1.500,00"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(std::string(k.accept) + (k.saved ? std::string(" saved ") + LanguageCode(*k.saved) : ""));
    // The saved language changes before the login, so the session and the page below see the
    // case's value.
    AccountChange change;
    change.language = k.saved;
    ASSERT_TRUE(ChangeAccount(dir_ / "users", "anna", change));
    const ApiSession session = LogInByApi("anna");
    auto res = Client().Get(query, {{"Cookie", session.cookie}, {"Accept-Language", k.accept}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(LangOf(res->body), k.lang);
    EXPECT_THAT(res->body, HasSubstr(k.menu));
    const auto rows = TableRows(res->body, "calls");
    ASSERT_FALSE(rows.empty());
    // Column 0 holds the date and column 9 the cost; a column added to the table in front of them
    // moves these numbers.
    EXPECT_EQ(rows[0][0], k.date);
    EXPECT_EQ(rows[0][9], k.cost);
    // The login page has no account yet: the browser's language alone.
    auto login = Client().Get("/login", {{"Accept-Language", k.accept}});
    EXPECT_EQ(LangOf(login->body), AcceptedLanguage(k.accept) == Language::kCroatian ? "hr" : "en");
  }
}

// Saving a language is open to each of the four roles, through the form and through /api/account.
// A value is saved only with the session's token, and a refused value leaves the saved one alone.
TEST_P(ConsoleTest, EveryRoleSavesItsLanguageOnItsAccountPage) {
  AddAccountOfEachRole();
  const std::string users = dir_ / "users";
  for (const char* name : {"anna", "olga", "cleo", "mia"}) {
    SCOPED_TRACE(name);
    const auto [session, csrf] = LogInByApi(name);
    const std::string page = Body("/account", session);
    EXPECT_EQ(LangOf(page), "en");
    EXPECT_THAT(page, HasSubstr("<form method=\"post\" action=\"/account\""));
    EXPECT_THAT(page, HasSubstr("<a href=\"/account\""));  // the header's name links to it
    // The steps build on each other. After "hr" is saved, the unknown "de" is refused and "hr"
    // must still be in the file; "browser" takes the saved choice away, so the page falls back to
    // English for this client, which sends no language.
    const struct {
      const char* sent;
      int status;
      std::optional<Language> saved;  // in the file afterwards
      const char* lang;               // of the account page then
    } kSteps[] = {
        {"hr", 303, Language::kCroatian, "hr"},
        {"de", 400, Language::kCroatian, "hr"},
        {"en", 303, Language::kEnglish, "en"},
        {"browser", 303, std::nullopt, "en"},
    };
    for (const auto& k : kSteps) {
      SCOPED_TRACE(k.sent);
      auto res = Client().Post("/account", WithCookie(session),
                               httplib::Params{{"csrf", csrf}, {"language", k.sent}});
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, k.status);
      if (k.status == 303) {
        EXPECT_EQ(res->get_header_value("Location"), "/account?done=language");
      }
      // Read from the users file itself, so that the check does not depend on what the console
      // shows.
      EXPECT_EQ(FindAccount(LoadAccounts(users), name)->language, k.saved);
      // The notice comes from done=language in the address and not from the post before it, so the
      // refused step sees it too, in the language still saved.
      const std::string after = Body("/account?done=language", session);
      EXPECT_EQ(LangOf(after), k.lang);
      EXPECT_THAT(after, HasSubstr(k.lang == std::string("hr") ? "Jezik je spremljen." : "The language is saved."));
    }
    // Without the session's token nothing is saved.
    auto forged = Client().Post("/account", WithCookie(session), httplib::Params{{"language", "hr"}});
    EXPECT_EQ(forged->status, 403);
    // The last step left no saved language, so a forged "hr" that got through would show here.
    EXPECT_EQ(FindAccount(LoadAccounts(users), name)->language, std::nullopt);
  }
  // The JSON twin, and a visitor without a session.
  const ApiSession api = LogInByApi("olga");
  auto saved = Client().Post("/api/account", {{"Cookie", api.cookie}, {"X-CSRF-Token", api.csrf}},
                             R"({"language": "hr"})", "application/json");
  ASSERT_EQ(saved->status, 200);
  EXPECT_EQ(json::parse(saved->body)["language"], "hr");
  const json shown = json::parse(Body("/api/account", api.cookie));
  EXPECT_EQ(shown["language"], "hr");
  EXPECT_EQ(shown["role"], "operator");
  // An unknown code, a number, a missing key and an empty string are all refused. Only an explicit
  // null, sent below, removes the saved language.
  for (const char* body : {R"({"language": "de"})", R"({"language": 7})", R"({})", R"({"language": ""})"}) {
    SCOPED_TRACE(body);
    auto bad = Client().Post("/api/account", {{"Cookie", api.cookie}, {"X-CSRF-Token", api.csrf}}, body,
                             "application/json");
    EXPECT_EQ(bad->status, 400);
  }
  auto cleared = Client().Post("/api/account", {{"Cookie", api.cookie}, {"X-CSRF-Token", api.csrf}},
                               R"({"language": null})", "application/json");
  EXPECT_EQ(cleared->status, 200);
  EXPECT_EQ(FindAccount(LoadAccounts(users), "olga")->language, std::nullopt);
  EXPECT_EQ(Client().Get("/account")->status, 401);
  EXPECT_EQ(Client().Get("/api/account")->status, 401);
}

// What a page says after a form or of a refusal, and what the audit
// shows, in the visitor's language; the English as it always was.
TEST_P(ConsoleTest, RefusalsNoticesAndTheAuditAreInTheVisitorsLanguage) {
  AddCalls();
  AddAccountOfEachRole();
  Restart(true, 0);  // managers may request, for their own departments
  const std::int64_t alert =
      store_->AddAlert({"rule:premium:203", "main", "rule", "Premium call from 203", ""}, nullptr);
  // Acknowledged in advance, so that the case that tries it again gets 409 along with the name and
  // the time, 15:00:00 on the clock's day.
  ASSERT_TRUE(store_->AcknowledgeAlert(alert, "olga"));
  const std::string users = dir_ / "users";
  // The control character stands right after the "a". The cases look for the words before it and
  // after it separately and so do not fix how the page shows the character itself.
  const std::string control = std::string("a") + '\x01';
  // Filled in the English round and compared in the Croatian one, so kLanguages has to name
  // English first.
  std::map<std::string, std::string> api_english;  // the /api/ twins' refusals, by path
  for (const Language language : kLanguages) {
    SCOPED_TRACE(LanguageCode(language));
    const bool hr = language == Language::kCroatian;
    for (const char* name : {"anna", "mia"}) {
      AccountChange change;
      change.language = language;
      ASSERT_TRUE(ChangeAccount(users, name, change));
    }
    // The login comes after the language change, and anna's comes before mia's: the account trail
    // checked at the end expects mia's login right below her failed one.
    const ApiSession anna = LogInByApi("anna");
    const ApiSession mia = LogInByApi("mia");
    // A case with form fields is a POST and one without is a GET. The texts are fragments to be
    // found in the given order in the page, after its character references are read back.
    const struct {
      const ApiSession* who;
      const char* path;
      httplib::Params form;  // a POST with the session's token; none: a GET
      int status;
      std::vector<std::string> english, croatian;  // in the page, in its order
    } kCases[] = {
        {&mia, "/requests", {{"action", "permit"}, {"number", "203"}, {"category", "5"}}, 403,
         {"extension 203 is not in a department of yours"},
         {"lokal 203 nije ni u jednom od vaših odjela"}},
        {&anna, "/requests", {{"action", "permit"}, {"number", "20x"}, {"category", "5"}}, 400,
         {"directory number \"20x\" must be 1 to 16 digits"},
         {"imenički broj \"20x\" mora imati 1 do 16 znamenki"}},
        {&anna, "/requests", {{"action", "permit"}, {"number", "201"}}, 400,
         {"a request needs a profile or a category"}, {"zahtjev treba profil ili kategoriju"}},
        {&anna, "/requests", {{"action", "call"}, {"number", "201"}, {"category", "5"}}, 400,
         {"action \"call\" must be permit or bar"}, {"radnja \"call\" mora biti permit ili bar"}},
        {&anna, "/directory", {{"do", "set"}, {"extension", "20x"}}, 400,
         {"the extension \"20x\" must be 1 to 16 digits, '*' or '#'"},
         {"lokal \"20x\" mora imati 1 do 16 znamenki, '*' ili '#'"}},
        {&anna, "/directory", {{"do", "set"}, {"extension", "204"}, {"email", "nope"}}, 400,
         {"the e-mail \"nope\" is not an address such as ana.horvat@example.com"},
         {"e-pošta \"nope\" nije adresa oblika ana.horvat@example.com"}},
        {&anna, "/directory", {{"do", "set"}, {"extension", "204"}, {"cost_centre", control}}, 400,
         {"the cost centre \"a", "holds a control character"},
         {"mjesto troška \"a", "sadrži kontrolni znak"}},
        {&anna, "/directory", {{"do", "set"}, {"extension", "204"}, {"exchange", "a b"}}, 400,
         {"the exchange \"a b\" must be 1 to 64 letters"},
         {"centrala \"a b\" mora imati 1 do 64 slova"}},
        {&anna, "/directory", {{"do", "remove"}, {"extension", "299"}}, 404,
         {"extension 299 is not in the shared directory"},
         {"lokala 299 nema na popisu: zajednički imenik"}},
        {&anna, "/directory", {{"do", "remove"}, {"extension", "299"}, {"exchange", "main"}}, 404,
         {"extension 299 is not in exchange main's own directory"},
         {"lokala 299 nema na popisu: imenik centrale main"}},
        {&anna, "/calls?month=2026-13", {}, 400,
         {"month \"2026-13\" must be YYYY-MM"}, {"mjesec \"2026-13\" mora biti u obliku GGGG-MM"}},
        {&anna, "/calls?sort=colour", {}, 400,
         {"sort \"colour\" must be one of "}, {"poredak \"colour\" mora biti jedan od: "}},
        {&anna, "/nowhere", {}, 404, {"no such page"}, {"nema takve stranice"}},
        {&anna, "/calls?extension=2x", {}, 400,
         {"extension \"2x\" must be 1 to 16 digits, '*' or '#'"},
         {"lokal \"2x\" mora imati 1 do 16 znamenki, '*' ili '#'"}},
        {&anna, "/calls?from=2026-12-24&to=2026-12-01", {}, 400,
         {"from date 2026-12-24 is after to date 2026-12-01"},
         {"početni datum 24.\u00a012.\u00a02026. je nakon završnog datuma 1.\u00a012.\u00a02026."}},
        {&anna, "/calls?limit=0", {}, 400,
         {"limit \"0\" must be a whole number from 1 to "},
         {"broj redaka \"0\" mora biti cijeli broj od 1 do "}},
        {&anna, "/audit?from=2026-1", {}, 400,
         {"from date \"2026-1\" must be YYYY-MM-DD"},
         {"početni datum \"2026-1\" mora biti u obliku GGGG-MM-DD"}},
        {&anna, "/alerts", {{"id", std::to_string(alert)}}, 409,
         {"alert #" + std::to_string(alert) + " was acknowledged already", " by olga"},
         {"upozorenje #" + std::to_string(alert) + " već je potvrđeno: 24.\u00a012.\u00a02026. 15:00:00, potvrdio olga"}},
        {&anna, "/alerts", {{"id", "x1"}}, 400, {"id must be an alert's number"},
         {"id mora biti broj upozorenja"}},
        {&anna, "/statements?month=2026-13&department=Support", {}, 400,
         {"--month 2026-13 must be YYYY-MM"}, {"mjesec 2026-13 mora biti u obliku GGGG-MM"}},
        {&mia, "/statements?month=2026-12&department=Support", {}, 403,
         {"a manager sees the statements of its own departments only"},
         {"voditelj vidi samo obračune svojih odjela"}},
    };
    for (const auto& k : kCases) {
      SCOPED_TRACE(k.path + (k.form.empty() ? std::string() : " " + k.form.begin()->second));
      // A copy, since the token belongs to this round's session and is added here, while an empty
      // form must stay empty to mean a GET.
      httplib::Params form = k.form;
      if (!form.empty()) form.emplace("csrf", k.who->csrf);
      auto res = form.empty() ? Client().Get(k.path, WithCookie(k.who->cookie))
                              : Client().Post(k.path, WithCookie(k.who->cookie), form);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, k.status);
      EXPECT_EQ(LangOf(res->body), LanguageCode(language));
      const std::string page = Unescape(res->body);
      // Each search starts where the last text was found, which checks the order as well. A text
      // that is missing leaves npos, from which the rest cannot be found either.
      size_t at = 0;
      for (const std::string& text : hr ? k.croatian : k.english) {
        at = page.find(text, at);
        EXPECT_NE(at, std::string::npos) << text << "\n" << page;
      }
      // A page in one language must not carry the other's words for the same refusal, which shows
      // that the message was translated and not merely added.
      for (const std::string& other : hr ? k.english : k.croatian) {
        EXPECT_THAT(page, Not(HasSubstr(other)));
      }
    }
    // The same refusals under /api/: in English, byte for byte, whoever asks.
    const struct {
      const ApiSession* who;
      const char* path;
      const char* body;
      int status;
    } kApi[] = {
        {&mia, "/api/requests", R"({"action":"permit","directory_number":"203","category":"5"})", 403},
        {&anna, "/api/directory", R"({"action":"remove","extension":"299"})", 404},
        {&anna, "/api/directory", R"({"action":"set","extension":"20x"})", 400},
        {&anna, "/api/alerts", R"({"id":"x1"})", 400},
    };
    for (const auto& k : kApi) {
      SCOPED_TRACE(std::string(k.path) + " " + k.body);
      auto res = Client().Post(k.path, {{"Cookie", k.who->cookie}, {"X-CSRF-Token", k.who->csrf}},
                               k.body, "application/json");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, k.status);
      const std::string key = std::string(k.path) + k.body;
      // The first round keeps the English answer; the second compares the Croatian visitor's
      // answer with it byte for byte, since programs may depend on the API's words.
      if (!hr) {
        api_english[key] = res->body;
        EXPECT_THAT(res->body, HasSubstr("\"error\""));
      } else {
        EXPECT_EQ(res->body, api_english[key]);
      }
    }
    // A form without its token.
    auto forged = Client().Post("/requests", WithCookie(anna.cookie), httplib::Params{{"number", "201"}});
    EXPECT_EQ(forged->status, 403);
    EXPECT_THAT(forged->body, HasSubstr(hr ? "obrazac je zastario ili nije iz ove konzole"
                                           : "the form is out of date or not from this console"));

    // A request queued through the form: its notice, then its row in the audit.
    auto queued = Client().Post("/requests", WithCookie(anna.cookie),
                                httplib::Params{{"action", "permit"}, {"number", "201"},
                                                {"category", "5"}, {"csrf", anna.csrf}});
    ASSERT_EQ(queued->status, 303);
    // An empty exchange name lists the requests of all exchanges, oldest first, so the last one is
    // the request just queued.
    const Request r = store_->ListRequests("").back();
    const std::string id = std::to_string(r.id);
    const std::string notice = Unescape(Body(queued->get_header_value("Location"), anna.cookie));
    // The English notice is taken from QueuedText, so it follows that function if its words
    // change; the Croatian text is spelt out here.
    EXPECT_THAT(notice, HasSubstr(hr ? "zahtjev #" + id + " stavljen je u red za centralu main: dopusti 201, kategorija 5"
                                     : QueuedText(r)));
    const std::vector<std::vector<std::string>> audit = TableRows(Body("/audit", anna.cookie), "audit");
    ASSERT_FALSE(audit.empty());
    EXPECT_EQ(audit[0][0], id);  // the newest first
    EXPECT_EQ(audit[0][3], hr ? "anna (konzola)" : "anna (console)");
    EXPECT_EQ(audit[0][5], hr ? "dopusti 201, kategorija 5" : "permit 201, category 5");
    EXPECT_EQ(audit[0][7], hr ? "u redu" : "queued");
    // One failed login puts an entry on top of the trail. It stays below the number that starts a
    // wait, so mia's login in the next round still works.
    EXPECT_EQ(TryLogin("mia", "not hers").status, 401);
    // The newest entry comes first: the failure just made, then mia's login from the start of this
    // round.
    const std::vector<std::vector<std::string>> trail =
        TableRows(Body("/audit", anna.cookie), "accounts");
    ASSERT_GE(trail.size(), 2u);
    EXPECT_EQ(trail[0][1], "mia");
    EXPECT_EQ(trail[0][2], hr ? "neuspjela prijava" : "login failed");
    EXPECT_EQ(trail[0][5], hr ? "pogrešno korisničko ime ili lozinka" : "wrong user name or password");
    EXPECT_EQ(trail[1][1], "mia");
    EXPECT_EQ(trail[1][2], hr ? "prijava" : "login");
  }
}

// Neither the saved language nor the browser's may change an API answer or an export, be it a
// result or a refusal. The first pass, with no saved language and an English browser, records the
// answers; the second, Croatian in both respects, must get the same bytes.
TEST_P(ConsoleTest, ApiAnswersAndExportsAreTheSameInEveryLanguage) {
  AddCalls();
  AddAccount();
  const std::string users = dir_ / "users";
  const std::string period = "from=2026-12-01&to=2026-12-24";
  // The answers must not change between the passes except by language, which holds since the clock
  // stands still and nothing is stored in between. The account trail could not be in this list:
  // the second login would add an entry to it.
  const std::vector<std::string> paths = {
      "/api/calls?" + period, "/api/calls.csv?" + period, "/api/calls.json?" + period,
      "/api/reports?by=day&" + period, "/api/reports.csv?" + period, "/api/home", "/api/status",
      "/api/directory", "/api/requests", "/api/alerts", "/api/audit"};
  // Refusals keep their English words under /api/ too.
  const std::map<std::string, int> refused = {
      {"/api/calls?month=2026-13", 400}, {"/api/calls?sort=colour", 400},
      {"/api/reports?by=week", 400}, {"/api/nowhere", 404}, {"/api/calls?extension=2x", 400},
      {"/api/calls?from=2026-12-24&to=2026-12-01", 400}};
  std::map<std::string, std::string> english;
  for (const std::optional<Language> saved : {std::optional<Language>(), std::optional(Language::kCroatian)}) {
    AccountChange change;
    change.language = saved;
    ASSERT_TRUE(ChangeAccount(users, "anna", change));
    const ApiSession session = LogInByApi("anna");
    for (const std::string& path : paths) {
      SCOPED_TRACE(path + (saved ? " in Croatian" : ""));
      auto res = Client().Get(path, {{"Cookie", session.cookie},
                                     {"Accept-Language", saved ? "hr" : "en"}});
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
      if (!saved) {
        english[path] = res->body;
      } else {
        EXPECT_EQ(res->body, english[path]);
      }
    }
    for (const auto& [path, status] : refused) {
      SCOPED_TRACE(path + (saved ? " in Croatian" : ""));
      auto res = Client().Get(path, {{"Cookie", session.cookie},
                                     {"Accept-Language", saved ? "hr" : "en"}});
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, status);
      if (!saved) {
        english[path] = res->body;
        EXPECT_THAT(res->body, HasSubstr("\"error\""));
      } else {
        EXPECT_EQ(res->body, english[path]);
      }
    }
  }
}

// The login form works only with the login page's cookie and token together, and only then is the
// password looked at: a bad token or a missing cookie is 403, a wrong password 401.
TEST_P(ConsoleTest, LoginNeedsTheFormsTokenAndTheRightPassword) {
  AddAccount();
  httplib::Client c = Client();
  auto page = c.Get("/login");
  // This cookie and token are used for every post of the test, several of them successful logins,
  // so a login does not use them up.
  const std::string cookie = CookieOf(*page, "pbx_login");
  const std::string csrf = CsrfOf(page->body);
  ASSERT_FALSE(csrf.empty());

  // The first three cases send the right password and fail on the token or the cookie alone. The
  // last sends a good token, so its 401 comes from the password.
  const struct {
    const char* what;
    std::string cookie, csrf, password;
    int status;
  } kCases[] = {
      {"no token", cookie, "", kPassword, 403},
      {"a token of another form", cookie, std::string(64, 'a'), kPassword, 403},
      {"no login cookie", "", csrf, kPassword, 403},
      {"wrong password", cookie, csrf, "correct hors", 401},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.what);
    auto res = c.Post("/login", WithCookie(k.cookie),
                      httplib::Params{{"csrf", k.csrf}, {"user", "anna"}, {"password", k.password}});
    EXPECT_EQ(res->status, k.status);
    // A refusal must not hand out a session.
    EXPECT_THAT(res->get_header_value("Set-Cookie"), Not(HasSubstr("pbx_session")));
  }
  // An unknown name gets the same status and words as a wrong password, so the answer does not
  // tell whether an account exists.
  auto unknown = c.Post("/login", WithCookie(cookie),
                        httplib::Params{{"csrf", csrf}, {"user", "nobody"}, {"password", kPassword}});
  EXPECT_EQ(unknown->status, 401);
  EXPECT_THAT(unknown->body, HasSubstr("wrong user name or password"));

  // The page asked for comes after the login, but only a page of this
  // console.
  for (const auto& [next, where] : {std::pair{"/reports?from=2026-12-01", "/reports?from=2026-12-01"},
                                    std::pair{"//elsewhere.example/x", "/calls"},
                                    std::pair{"https://elsewhere.example/", "/calls"},
                                    std::pair{"/\\elsewhere.example", "/calls"},
                                    std::pair{"/calls\r\nSet-Cookie: x=1", "/calls"}}) {
    // Only a path on this console is followed. "//elsewhere.example" names another host, browsers
    // read "/\" the same way, and a line end would begin a header of its own in the answer. Each
    // of these falls back to /calls, while the plain path keeps its query.
    auto res = c.Post("/login", WithCookie(cookie),
                      httplib::Params{{"csrf", csrf}, {"user", "anna"}, {"password", kPassword},
                                      {"next", next}});
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), where) << next;
  }
}

// Two limits are checked to the second: half an hour since the last use, and twelve hours since
// the login however busy the session is.
TEST_P(ConsoleTest, ASessionEndsHalfAnHourAfterItsLastUseAndTwelveHoursAfterItsLogin) {
  AddAccount();
  httplib::Client c = Client();
  // Asking for the status is itself a use of the session and starts its half hour again, so the
  // order of the calls below matters.
  const auto status = [&](const std::string& session) {
    return c.Get("/api/calls", WithCookie(session))->status;
  };
  const std::string used = LogIn().first;
  // Used every 29 minutes: it lasts, until twelve hours after the login.
  auto since_login = std::chrono::seconds(0);
  // The loop makes 24 steps of 29 minutes and ends 11 h 36 min after the login, as a 25th step
  // would pass twelve hours. Each step stays one minute inside the idle limit.
  while (since_login + std::chrono::minutes(29) < std::chrono::hours(12)) {
    clock_.Advance(std::chrono::minutes(29));
    since_login += std::chrono::minutes(29);
    ASSERT_EQ(status(used), 200) << "used within its half hour, "
                                 << since_login.count() << " s after the login";
  }
  // Moves to one second before twelve hours. The last use is then just under 24 minutes ago, so
  // the idle limit plays no part.
  clock_.Advance(std::chrono::hours(12) - since_login - std::chrono::seconds(1));
  EXPECT_EQ(status(used), 200);
  // The session was used a second ago, so the 401 can only come from its age.
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(status(used), 401) << "twelve hours after the login, used or not";

  const std::string idle = LogIn().first;
  // One second short of the limit still counts as in time; the session below is left for the full
  // 30 minutes, which is already too long.
  clock_.Advance(std::chrono::minutes(30) - std::chrono::seconds(1));
  EXPECT_EQ(status(idle), 200);
  const std::string left = LogIn().first;
  clock_.Advance(std::chrono::minutes(30));
  EXPECT_EQ(status(left), 401) << "half an hour without a use ends it";
}

// Follows one small set of calls through the list, the exports, the reports and the status, to
// check the default periods, the filters, the sort order and the refusals of bad values.
TEST_P(ConsoleTest, PagesAndApiNeedALoginAndShowTheStore) {
  AddAccount();
  // Two calls are today's and the third is on the 1st, so the default of the calls list (today)
  // and that of the reports (this month) give different counts.
  store_->AddCall(Call("k1", "2026-12-24", "201", "0981234", 3));
  store_->AddCall(Call("k2", "2026-12-24", "202", "0991111", 5));
  store_->AddCall(Call("k3", "2026-12-01", "201", "0981234", 2));
  httplib::Client c = Client();
  EXPECT_EQ(c.Get("/calls")->status, 401);  // the login form in its place
  EXPECT_THAT(c.Get("/calls")->body, HasSubstr("name=\"password\""));
  EXPECT_EQ(c.Get("/api/calls")->status, 401);

  const auto [session, csrf] = LogIn();
  const httplib::Headers h = WithCookie(session);
  // Today by default.
  auto calls = c.Get("/api/calls", h);
  ASSERT_EQ(calls->status, 200);
  json j = json::parse(calls->body);
  EXPECT_EQ(j["total"], 2);
  EXPECT_EQ(j["calls"][0]["extension"], "201");
  EXPECT_EQ(j["calls"][0]["cost"], "0.15");
  EXPECT_EQ(j["calls"][0]["destination"], "other");
  // Empty from and to open the period on both sides, unlike leaving them out, which means today.
  // Extension 201 then has its call of the 1st as well, and that one comes first.
  j = json::parse(c.Get("/api/calls?from=&to=&extension=201", h)->body);
  EXPECT_EQ(j["total"], 2);
  EXPECT_EQ(j["calls"][0]["start_date"], "2026-12-01");  // sorted by start
  // Offset 2 with limit 1 gives the last of three calls, while the total still counts all of them.
  j = json::parse(c.Get("/api/calls?from=&to=&limit=1&offset=2", h)->body);
  EXPECT_EQ(j["total"], 3);
  ASSERT_EQ(j["calls"].size(), 1u);

  // The prefix leaves out 0991111. The extension has no directory entry, so its own number stands
  // in the name column while department and cost centre stay empty.
  auto csv = c.Get("/api/calls.csv?from=2026-12-01&to=2026-12-31&number_prefix=098", h);
  EXPECT_EQ(csv->get_header_value("Content-Type"), "text/csv; charset=utf-8; header=present");
  EXPECT_THAT(csv->get_header_value("Content-Disposition"), HasSubstr("calls-2026-12-01-2026-12-31.csv"));
  EXPECT_EQ(csv->body,
            "start_date,start_time,duration_seconds,extension,dialled_number,pulses,exchange,cost,"
            "currency,name,department,cost_centre,destination\r\n"
            "2026-12-01,10:00:00,60,201,0981234,2,main,0.10,EUR,201,,,other\r\n"
            "2026-12-24,10:00:00,60,201,0981234,3,main,0.15,EUR,201,,,other\r\n");
  // The JSON export: the calls of /api/calls for the whole filter, in one
  // array; a bad value is refused before anything is sent.
  auto exported = c.Get("/api/calls.json?from=&to=", h);
  EXPECT_EQ(exported->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_THAT(exported->get_header_value("Content-Disposition"), HasSubstr("calls.json"));
  // The export equals the calls of the JSON list for the same open period, field by field.
  EXPECT_EQ(json::parse(exported->body), json::parse(c.Get("/api/calls?from=&to=", h)->body)["calls"]);
  // A period without calls is still valid JSON: an empty array and not an empty body.
  EXPECT_EQ(json::parse(c.Get("/api/calls.json?from=2026-12-02&to=2026-12-03", h)->body),
            json::array());
  for (const char* path : {"/api/calls.csv?from=2026-13-01", "/api/calls.json?extension=x"}) {
    // A bad filter is answered with 400 and a JSON error for the CSV export too, not with a file
    // that breaks off.
    auto refused = c.Get(path, h);
    EXPECT_EQ(refused->status, 400) << path;
    EXPECT_TRUE(json::parse(refused->body).contains("error")) << path;
  }

  // Extension 201 has two calls this month with 2 + 3 = 5 pulses, and stands before 202.
  j = json::parse(c.Get("/api/report?by=extension", h)->body);  // this month
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["extension"], "201");
  EXPECT_EQ(j[0]["calls"], 2);
  EXPECT_EQ(j[0]["pulses"], 5);
  j = json::parse(c.Get("/api/report?by=day&from=2026-12-24&to=2026-12-24", h)->body);
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["day"], "2026-12-24");

  auto reports = c.Get("/reports", h);
  EXPECT_EQ(reports->status, 200);
  EXPECT_THAT(reports->body, HasSubstr("<svg"));
  EXPECT_THAT(reports->body, HasSubstr("id=\"report-day\""));
  auto status = c.Get("/api/status", h);
  EXPECT_EQ(json::parse(status->body)["today"]["calls"], 2);
  EXPECT_EQ(c.Get("/status", h)->status, 200);

  const struct {
    const char* path;
    const char* error;
  } kBad[] = {
      {"/api/calls?from=2026-13-01", "from date \"2026-13-01\" must be YYYY-MM-DD"},
      {"/api/calls?extension=2%3Cb%3E", "extension \"2<b>\" must be 1 to 16 digits"},
      {"/api/calls?limit=5000", "limit \"5000\" must be a whole number from 1 to 1000"},
      {"/api/report?by=week",
       "by \"week\" must be extension, person, department, cost-centre, destination, day, month or "
       "number-prefix"},
      {"/calls?min_duration=-3", "minimum duration \"-3\" must be a whole number"},
      {"/calls?extension=%3Cb%3E", "extension \"<b>\" must be 1 to 16 digits"},
  };
  for (const auto& b : kBad) {
    SCOPED_TRACE(b.path);
    auto res = c.Get(b.path, h);
    EXPECT_EQ(res->status, 400);
    // An API route puts the message into a JSON field as it is. A page has it inside HTML, so the
    // expected words are escaped before they are looked for.
    if (res->get_header_value("Content-Type").rfind("application/json", 0) == 0) {
      EXPECT_THAT(json::parse(res->body)["error"].get<std::string>(), HasSubstr(b.error));
    } else {
      EXPECT_THAT(res->body, HasSubstr(Escape(b.error)));
    }
  }
  EXPECT_EQ(c.Get("/nothing-here", h)->status, 404);
}

// Puts markup into each outside value the pages show: a call's extension and number, a request's
// message, a host's channel and a directory entry. None may come out as markup, and each page must
// carry its security and caching headers.
TEST_P(ConsoleTest, OutsideTextIsEscapedOnEveryPage) {
  AddAccount();
  // Line noise can put anything into a call; the store keeps it as it came.
  CallRecord c = Call("k1", "2026-12-24", "<i>2", "<script>x</script>", 1);
  // A call that is only noise is marked suspect, so the page has to be asked for with suspect=1 to
  // show it.
  c.suspect = true;
  store_->AddCall(c);
  store_->Enqueue("main", "66", "201", "5");
  const std::int64_t id = store_->Enqueue("main", "67", "202", "9");
  LeaseHolder holder;  // only a command host's lease changes a request
  ASSERT_TRUE(store_->AcquireLease("main", {"test:1", "test", 1, ""}, 15, &holder));
  // The message is accepted only with the generation the lease was given, so the lease has to be
  // taken first.
  store_->SetLastMessage({"main", holder.generation}, id, "<b>odd</b> \"reply\"");
  HostStatus s;
  s.exchange = "main";
  s.mode = "collect";
  s.channel = "pty:<dev>";
  // Ten seconds before the clock's time, recent enough for the collector to be shown as alive at
  // the end.
  s.heartbeat_at = "2026-12-24 14:59:50";
  s.connected = true;
  store_->WriteHostStatus(s);
  store_->SetDirectoryEntry({"", "<i>2", "<script>x</script>", "<b>odd</b>", "", ""});
  const auto [session, csrf] = LogIn();
  httplib::Client client = Client();
  for (const char* path : {"/calls?suspect=1", "/requests", "/status", "/reports?from=&to=",
                           "/directory"}) {
    SCOPED_TRACE(path);
    auto res = client.Get(path, WithCookie(session));
    EXPECT_EQ(res->status, 200);
    EXPECT_THAT(res->body, Not(HasSubstr("<script>x")));
    EXPECT_THAT(res->body, Not(HasSubstr("<b>odd")));
    EXPECT_THAT(res->body, Not(HasSubstr("<dev>")));
    EXPECT_THAT(res->body, Not(HasSubstr("<i>2")));
    EXPECT_THAT(res->get_header_value("Content-Security-Policy"), HasSubstr("default-src 'none'"));
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  }
  auto calls = client.Get("/calls?suspect=1", WithCookie(session));
  // Shows that the text is on the page in its escaped form; the checks above would also pass on a
  // page that left it out.
  EXPECT_THAT(calls->body, HasSubstr("&lt;script&gt;x&lt;/script&gt;"));
  // The status line is part of the calls page as well, so the collector's state is read from
  // there.
  auto status = client.Get("/calls", WithCookie(session));
  EXPECT_THAT(status->body, HasSubstr("id=\"collector\">alive<"));  // 10 s old
}

// A request is queued only with a session and that session's token. The form and the JSON route
// are both tried without a valid token, and the store is read to see that the refused form posts
// left nothing behind.
TEST_P(ConsoleTest, QueuingNeedsASessionAndItsToken) {
  AddAccount();
  const auto [session, csrf] = LogIn();
  ASSERT_FALSE(csrf.empty());
  httplib::Client c = Client();
  const httplib::Params form = {{"action", "permit"}, {"number", "201"}, {"category", "5"}};
  // Leaves the field out altogether for an empty token, so that a missing token and a wrong one
  // are two different cases.
  const auto with = [&](const std::string& token) {
    httplib::Params p = form;
    if (!token.empty()) p.emplace("csrf", token);
    return p;
  };
  // The token is right, but without the session's cookie it is worth nothing: 401 and not 403.
  EXPECT_EQ(c.Post("/requests", with(csrf))->status, 401);  // no session
  EXPECT_EQ(c.Post("/requests", WithCookie(session), with(""))->status, 403);
  EXPECT_EQ(c.Post("/requests", WithCookie(session), with(std::string(64, '0')))->status, 403);
  EXPECT_TRUE(store_->ListRequests("").empty());

  auto ok = c.Post("/requests", WithCookie(session), with(csrf));
  EXPECT_EQ(ok->status, 303);
  std::vector<Request> queued = store_->ListRequests("");
  ASSERT_EQ(queued.size(), 1u);
  // The action "permit" is stored as code 66, and the exchange is the console's own, as the form
  // names none.
  EXPECT_EQ(queued[0].code, "66");
  EXPECT_EQ(queued[0].exchange, "main");
  EXPECT_EQ(ok->get_header_value("Location"), "/requests?queued=" + std::to_string(queued[0].id));
  auto shown = c.Get(ok->get_header_value("Location"), WithCookie(session));
  EXPECT_THAT(shown->body, HasSubstr("request #" + std::to_string(queued[0].id) +
                                     " queued for exchange main: permit 201, category 5"));

  // The command line's checks and words.
  httplib::Params bad = {{"action", "bar"}, {"number", "20x"}, {"category", "5"}, {"csrf", csrf}};
  auto refused = c.Post("/requests", WithCookie(session), bad);
  EXPECT_EQ(refused->status, 400);
  std::string expected;
  // The expected words are taken from the check itself, so the page has to show what the function
  // says and no wording of its own.
  try {
    ValidateRequestArguments("20x", "5");
  } catch (const SettingsError& e) {
    expected = e.what();
  }
  // Had the check not thrown, the expected text would be empty and found in any page, so this
  // guards the comparison below.
  ASSERT_FALSE(expected.empty());
  EXPECT_THAT(refused->body, HasSubstr(Escape(expected)));
  EXPECT_EQ(store_->ListRequests("").size(), 1u);

  // The API: JSON with the token in a header.
  httplib::Headers h = {{"Cookie", session}, {"X-CSRF-Token", csrf}};
  auto api = c.Post("/api/requests", h,
                    R"({"action":"bar","directory_number":"202","category":"9"})", "application/json");
  EXPECT_EQ(api->status, 201);
  EXPECT_EQ(json::parse(api->body)["message"].get<std::string>().substr(0, 9), "request #");
  // The API takes JSON only. The token is right here, so 415 is about the content type alone.
  auto form_type = c.Post("/api/requests", h, "action=bar", "application/x-www-form-urlencoded");
  EXPECT_EQ(form_type->status, 415);
  // The cookie alone is not enough for the API: the token has to come in the header, which a form
  // on another site cannot set.
  auto no_token = c.Post("/api/requests", WithCookie(session),
                         R"({"action":"bar","directory_number":"202","category":"9"})",
                         "application/json");
  EXPECT_EQ(no_token->status, 403);
  json list = json::parse(c.Get("/api/requests", WithCookie(session))->body);
  // Two requests were accepted, one by the form and one by the API, in the order they were queued.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["action"], "bar");
  EXPECT_EQ(list[1]["state"], "queued");

  // Logging out ends the session.
  EXPECT_EQ(c.Post("/logout", WithCookie(session), httplib::Params{{"csrf", csrf}})->status, 303);
  EXPECT_EQ(c.Get("/api/requests", WithCookie(session))->status, 401);
}

// A session is tied to its account: once the name is gone from the users file, the next request
// with the old cookie is refused, without a restart of the console.
TEST_P(ConsoleTest, ARemovedAccountLosesItsSession) {
  AddAccount();
  const auto [session, csrf] = LogIn();
  httplib::Client c = Client();
  EXPECT_EQ(c.Get("/api/status", WithCookie(session))->status, 200);
  ::pbxhost::web::AddAccount(dir_ / "users", "ben", kPassword);
  // The file still has ben in it, so the 401 comes from the missing account and not from a console
  // without any.
  RemoveAccount(dir_ / "users", "anna");
  EXPECT_EQ(c.Get("/api/status", WithCookie(session))->status, 401);
}

// `pbxhost user add` on an existing name gives it a new password: the
// sessions opened with the old one end at their next request, the
// sessions of the new one and of other accounts go on.
TEST_P(ConsoleTest, ANewPasswordEndsTheSessionsOfTheOldOne) {
  AddAccount();
  ::pbxhost::web::AddAccount(dir_ / "users", "ben", kPassword);
  const std::string before = LogIn().first;
  const std::string ben = LogIn("ben").first;
  httplib::Client c = Client();
  const auto status = [&](const std::string& session) {
    return c.Get("/api/status", WithCookie(session))->status;
  };
  ASSERT_EQ(status(before), 200);
  // Logs in with a given password, unlike LogInByApi, and returns the answer unchecked, as it is
  // expected to fail once.
  const auto log_in = [&](const std::string& password) {
    return c.Post("/api/login", json{{"user", "anna"}, {"password", password}}.dump(),
                  "application/json");
  };

  EXPECT_TRUE(::pbxhost::web::AddAccount(dir_ / "users", "anna", "a newer horse"));
  EXPECT_EQ(status(before), 401) << "opened with the old password";
  EXPECT_EQ(status(ben), 200);
  EXPECT_EQ(log_in(kPassword)->status, 401);
  auto again = log_in("a newer horse");
  ASSERT_EQ(again->status, 200);
  // The new session must be another one: the old cookie is still refused after this login.
  const std::string after = CookieOf(again, "pbx_session");
  EXPECT_EQ(status(after), 200);
  EXPECT_EQ(status(before), 401);

  // The same password set again is a new hash all the same.
  ::pbxhost::web::AddAccount(dir_ / "users", "anna", "a newer horse");
  // The session ends although the password is the same, and ben's goes on, so the check is about
  // the account's stored hash and not the password's text.
  EXPECT_EQ(status(after), 401);
  EXPECT_EQ(status(ben), 200);
}

// Five failed logins are free; then each attempt waits 1 s after the last
// failure, doubling up to 15 minutes. A login that works, or an hour
// without a failure, starts the count again.
TEST_P(ConsoleTest, FailedLoginsBackOffFromOneSecondToFifteenMinutes) {
  AddAccount();
  // The fifth failure is still answered 401; only an attempt after it meets a wait.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(TryLogin("anna", "wrong guess").status, 401) << i;
  // Ten doublings from 1 to 512 s, then the limit of 900 s, since 1024 would pass fifteen minutes.
  // The second 900 shows that the wait stays there.
  const long long kWaits[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 900, 900};
  for (const long long wait : kWaits) {
    SCOPED_TRACE(wait);
    // Asking too early does not count as a failure: after two such refusals in each round the wait
    // has grown by one step only, from the attempt that was let through.
    const LoginAnswer early = TryLogin("anna", kPassword);
    EXPECT_EQ(early.status, 429) << "the right password waits as well";
    EXPECT_EQ(early.retry_after, wait);
    EXPECT_EQ(early.error, "too many failed logins: try again in " + std::to_string(wait) + " s");
    // One millisecond before the end is still too early; the last millisecond opens the way for
    // exactly one attempt.
    clock_.Advance(std::chrono::seconds(wait) - std::chrono::milliseconds(1));
    EXPECT_EQ(TryLogin("anna", "wrong guess").status, 429);
    clock_.Advance(std::chrono::milliseconds(1));
    EXPECT_EQ(TryLogin("anna", "wrong guess").status, 401) << "let through, and failed";
  }
  // The last failure made the wait fifteen minutes again. Once they are over the right password
  // works, and this login clears the count.
  clock_.Advance(std::chrono::minutes(15));
  EXPECT_EQ(TryLogin("anna", kPassword).status, 200);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(TryLogin("anna", "wrong guess").status, 401) << i;
  EXPECT_EQ(TryLogin("anna", "wrong guess").retry_after, 1) << "counted from 0 after the login";
  // The hour passes without a failure, so five attempts are free again although nobody has logged
  // in.
  clock_.Advance(std::chrono::hours(1));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(TryLogin("anna", "wrong guess").status, 401) << i;
  EXPECT_EQ(TryLogin("anna", "wrong guess").retry_after, 1) << "forgotten after a quiet hour";
}

// One address's failures make it wait whatever name it tries next; one
// account's failures make it wait from any address. A name without an
// account waits the same, with the same words.
TEST_P(ConsoleTest, TheBackOffCountsPerAddressAndPerAccountAlike) {
  AddAccount();
  ::pbxhost::web::AddAccount(dir_ / "users", "ben", kPassword);
  const int probe = raw::ConnectFrom("127.0.4.1", port_);
  if (probe < 0) GTEST_SKIP() << "cannot connect from 127.0.4.1";
  close(probe);
  // Five different names, so no single name comes near the limit and only the address collects
  // five failures.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(TryLogin("guess" + std::to_string(i), kPassword, "127.0.4.1").status, 401);
  }
  EXPECT_EQ(TryLogin("anna", kPassword, "127.0.4.1").status, 429) << "the address waits";
  // The refusal above did not count against anna's account: from an address without failures she
  // gets in at once.
  EXPECT_EQ(TryLogin("anna", kPassword, "127.0.4.2").status, 200) << "anna did not fail";

  std::vector<LoginAnswer> waits;
  for (const std::string name : {"ben", "ghost"}) {
    SCOPED_TRACE(name);
    // Each name has its own range of addresses, and each address fails just once, so only the name
    // can have reached five. The sixth attempt comes from an address not used before.
    const std::string network = name == "ben" ? "127.0.5." : "127.0.6.";
    for (int i = 1; i <= 5; ++i) {
      EXPECT_EQ(TryLogin(name, "wrong guess", network + std::to_string(i)).status, 401);
    }
    waits.push_back(TryLogin(name, kPassword, network + "6"));
    EXPECT_EQ(waits.back().status, 429) << "the account waits, whatever the address";
  }
  EXPECT_EQ(waits[0].retry_after, waits[1].retry_after);
  EXPECT_EQ(waits[0].error, waits[1].error) << "an account and no account alike";
}

// Twenty clients of one address guessing at once: the count is shared and
// taken before the check, so five get through at first, and one per wait
// after.
TEST_P(ConsoleTest, TwentyParallelGuessersGetOneAddresssShare) {
  AddAccount();
  constexpr int kClients = 20;
  // Sends one guess from each of twenty threads and returns how many were checked (401); the
  // others were told to wait (429).
  const auto round = [&] {
    std::atomic<int> checked{0}, refused{0};
    // The latch lets all threads go only when the last one has arrived, so that the guesses really
    // meet on the server.
    std::latch start(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        start.arrive_and_wait();
        // Half of the guesses name anna and the other half different names, so it is the shared
        // address that limits them.
        const int status = TryLogin(i % 2 == 0 ? "anna" : "guess" + std::to_string(i), "wrong guess").status;
        // The condition picks which of the two counters is raised; both are atomic because the
        // threads share them.
        ++(status == 401 ? checked : refused);
        EXPECT_TRUE(status == 401 || status == 429) << status;
      });
    }
    for (std::thread& t : clients) t.join();
    std::cout << "[ measured ] " << checked << " of " << kClients << " parallel guesses checked, "
              << refused << " told to wait\n";
    return checked.load();
  };
  EXPECT_EQ(round(), 5);
  // The fake clock has not moved, so the first wait of 1 s has not begun to pass, and no guess is
  // checked.
  EXPECT_EQ(round(), 0) << "no time has passed";
  // After each wait one guess is checked and fails, which doubles the next wait: 1, 2, then 4 s.
  for (const long long wait : {1, 2, 4}) {
    clock_.Advance(std::chrono::seconds(wait));
    EXPECT_EQ(round(), 1) << "after " << wait << " s";
  }
}

// Every route for every role, from one table: a role a route is not for
// is answered 403 before the page runs; the others get the page (or its
// own answer to the values sent). Requests are a manager's only while
// managersMayRequest is true.
TEST_P(ConsoleTest, EachRouteAnswersTheRolesItIsForAnd403TheOthers) {
  AddCalls();
  AddAccountOfEachRole();
  const json directory_entry = {{"action", "set"}, {"extension", "298"}, {"name", "Y"}};
  const json request = {{"action", "permit"}, {"directory_number", "201"}, {"category", "5"}};
  // One row per route, with the letters of the roles that may use it. The last field marks the
  // routes a manager gains by the managersMayRequest setting. A new route for logged-in visitors
  // belongs here.
  const struct {
    bool post;
    std::string path;
    std::string form;  // a POST's body: form fields, or JSON under /api/
    const char* roles;  // a admin, o operator, c clerk, m manager
    bool manager_with_requests = false;  // m too while managersMayRequest
  } kRoutes[] = {
      {false, "/login", "", "aocm"},
      {false, "/", "", "aocm"},
      {false, "/api/home", "", "aocm"},
      {false, "/calls", "", "aocm"},
      {false, "/api/calls", "", "aocm"},
      {false, "/api/calls.csv", "", "aocm"},
      {false, "/reports", "", "aocm"},
      {false, "/api/reports", "", "aocm"},
      {false, "/api/reports.csv", "", "aocm"},
      {false, "/api/report", "", "aocm"},
      {false, "/api/report.csv", "", "aocm"},
      {false, "/status", "", "aocm"},
      {false, "/api/status", "", "aocm"},
      {false, "/statements", "", "acm"},
      {false, "/directory", "", "aoc"},
      {false, "/api/directory", "", "aoc"},
      {true, "/directory", "do=set&extension=299&name=X", "a"},
      {true, "/api/directory", directory_entry.dump(), "a"},
      {false, "/requests", "", "ao", true},
      {false, "/api/requests", "", "ao", true},
      {true, "/requests", "action=permit&number=201&category=5", "ao", true},
      {true, "/api/requests", request.dump(), "ao", true},
      {false, "/audit", "", "a"},
      {false, "/api/audit", "", "a"},
      {false, "/api/audit/accounts", "", "a"},
      {true, "/logout", "", "aocm"},
      {true, "/api/logout", "", "aocm"},
  };
  const struct {
    const char* name;
    char letter;
    Role role;
  } kRoles[] = {{"anna", 'a', Role::kAdmin},
                {"olga", 'o', Role::kOperator},
                {"cleo", 'c', Role::kClerk},
                {"mia", 'm', Role::kManager}};
  // The whole table runs twice, with the setting off and on, since it changes the manager's
  // answers only.
  for (const bool may_request : {false, true}) {
    Restart(may_request, 0);
    for (const auto& role : kRoles) {
      // Not constant, because a successful logout ends it and a new one takes its place.
      ApiSession session = LogInByApi(role.name);
      for (const auto& route : kRoutes) {
        SCOPED_TRACE(std::string(role.name) + (route.post ? " POST " : " GET ") + route.path +
                     (may_request ? " (managers may request)" : ""));
        const bool allowed = std::string(route.roles).find(role.letter) != std::string::npos ||
                             (role.letter == 'm' && route.manager_with_requests && may_request);
        // The token is sent as a header to all routes. The form bodies in the table hold no csrf
        // field, so the form routes must take it from there.
        httplib::Headers headers = {{"Cookie", session.cookie}, {"X-CSRF-Token", session.csrf}};
        httplib::Client c = Client();
        const bool api = route.path.rfind("/api/", 0) == 0;
        const auto res = route.post ? c.Post(route.path, headers, route.form,
                                             api ? "application/json"
                                                 : "application/x-www-form-urlencoded")
                                    : c.Get(route.path, headers);
        ASSERT_TRUE(res);
        if (allowed) {
          // An allowed role need not get 200: a form answers with a redirect, so any status below
          // 400 will do.
          EXPECT_NE(res->status, 403) << res->body;
          EXPECT_LT(res->status, 400) << res->body;
        } else {
          EXPECT_EQ(res->status, 403);
          // The refusal names the role. The page is read back first, so that one check serves HTML
          // and JSON.
          EXPECT_THAT(Unescape(res->body),
                      HasSubstr(std::string("the role ") + RoleName(role.role) + " may not use"));
        }
        if (route.path.find("logout") != std::string::npos && allowed) {
          // Without this the routes after the logout would answer 401 for a missing session, which
          // says nothing about the role.
          session = LogInByApi(role.name);  // logged out: in again for the next route
        }
      }
      // The menu leaves out what the role may not use.
      const std::string calls = Body("/calls", session.cookie);
      for (const char* page : {"directory", "requests", "audit"}) {
        // Finds the page's GET row, as the POST of the same path may be for fewer roles: a clerk
        // sees the directory in the menu but may not change it.
        const auto it = std::find_if(std::begin(kRoutes), std::end(kRoutes), [&](const auto& r) {
          return !r.post && r.path == std::string("/") + page;
        });
        const bool shown = std::string(it->roles).find(role.letter) != std::string::npos ||
                           (role.letter == 'm' && it->manager_with_requests && may_request);
        EXPECT_EQ(calls.find(std::string("href=\"/") + page + "\"") != std::string::npos, shown)
            << role.name << " " << page;
      }
    }
  }
}

// The home page: today's and this month's calls and cost, the costliest
// extensions, the budgets and the open alerts, each as the visitor may
// see them: a manager's of its departments, without alerts.
TEST_P(ConsoleTest, TheHomePageSumsTheDayAndTheMonthAsTheVisitorMaySeeThem) {
  AddCalls();
  AddAccountOfEachRole();
  store_->AddAlert({"rule:premium:203", "main", "rule", "Premium call from 203", ""}, nullptr);
  // Set before the restart, since the console is given its copy of the lines when it starts.
  budgets_ = {{"sales", "Sales & Co", "month 2026-12", "0.25", "10.00", 2, "ok", "month", "2026-12-01"},
              {"each", "201", "week 2026-12-21", "0.25", "1.00", 25, "ok", "week", "2026-12-21"},
              {"each", "202", "day 2026-12-24", "0.45", "0.50", 90, "warned", "day", "2026-12-24"},
              {"each", "203", "month 2026-12", "0.45", "0.50", 90, "warned", "month", "2026-12-01"}};
  Restart(false, 0);
  // For the 24th, 15 + 25 + 45 = 85 cents over four calls, and the two calls of the 1st add 10 +
  // 20. In the month 202 (25 + 20) and 203 (45) are level at 45 cents, and 202 comes first. The
  // manager has 201 alone, with 15 cents today and 25 in the month.
  const struct {
    const char* user;
    long long today_calls, today_cents, month_calls, month_cents;
    const char* costliest;  // the month's costliest extension
    std::vector<std::string> budgets;  // the subjects shown
    bool alerts;
  } kCases[] = {
      // The suspect call aside; 203's first call has no price.
      {"anna", 4, 85, 6, 115, "202", {"Sales & Co", "201", "202", "203"}, true},
      {"cleo", 4, 85, 6, 115, "202", {"Sales & Co", "201", "202", "203"}, true},
      // 202's own entry names no department: only 201 is Sales & Co's.
      {"mia", 1, 15, 2, 25, "201", {"Sales & Co", "201"}, false},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.user);
    const ApiSession session = LogInByApi(k.user);
    const json home = json::parse(Body("/api/home", session.cookie));
    EXPECT_EQ(home["today"]["date"], "2026-12-24");
    EXPECT_EQ(home["today"]["calls"], k.today_calls);
    EXPECT_EQ(home["today"]["cost_cents"], k.today_cents);
    EXPECT_EQ(home["month"]["from"], "2026-12-01");
    EXPECT_EQ(home["month"]["calls"], k.month_calls);
    EXPECT_EQ(home["month"]["cost_cents"], k.month_cents);
    ASSERT_FALSE(home["top_extensions"].empty());
    EXPECT_LE(home["top_extensions"].size(), 5u);
    EXPECT_EQ(home["top_extensions"][0]["key"], k.costliest);
    std::vector<std::string> budgets;
    for (const json& b : home["budgets"]) budgets.push_back(b["covers"]);
    EXPECT_EQ(budgets, k.budgets);
    // For a manager the key is missing altogether, which differs from an empty list of alerts.
    EXPECT_EQ(home.contains("open_alerts"), k.alerts);
    const std::string page = Body("/", session.cookie);
    EXPECT_THAT(page, HasSubstr("id=\"top-extensions\""));
    EXPECT_EQ(page.find("Premium call from 203") != std::string::npos, k.alerts);
    // The amount 0.45 belongs to 202 and 203, so it may stand on the page only for those who see
    // more than the manager's two budgets.
    EXPECT_EQ(page.find("0.45") != std::string::npos, k.budgets.size() > 2);
  }
  const std::vector<std::vector<std::string>> english = {
      {"sales", "Sales & Co", "month 2026-12", "0.25", "10.00", "2 %", "ok"},
      {"each", "201", "week 2026-12-21", "0.25", "1.00", "25 %", "ok"},
      {"each", "202", "day 2026-12-24", "0.45", "0.50", "90 %", "warned"},
      {"each", "203", "month 2026-12", "0.45", "0.50", "90 %", "warned"}};
  EXPECT_EQ(TableRows(Body("/", LogInByApi("anna").cookie), "budgets"), english);
  // In Croatian: money with a decimal comma, the periods and states in its words.
  AccountChange croatian;
  // Saved after the English table was checked; the page is then fetched with a new login.
  croatian.language = Language::kCroatian;
  ASSERT_TRUE(ChangeAccount(dir_ / "users", "anna", croatian));
  const std::string page = Body("/", LogInByApi("anna").cookie);
  const std::vector<std::vector<std::string>> want = {
      {"sales", "Sales & Co", "mjesec 12.\u00a02026.", "0,25", "10,00", "2 %", "u redu"},
      {"each", "201", "tjedan od 21.\u00a012.\u00a02026.", "0,25", "1,00", "25 %", "u redu"},
      {"each", "202", "dan 24.\u00a012.\u00a02026.", "0,45", "0,50", "90 %", "upozoreno"},
      {"each", "203", "mjesec 12.\u00a02026.", "0,45", "0,50", "90 %", "upozoreno"}};
  EXPECT_EQ(TableRows(page, "budgets"), want);
}

// The calls page's totals are those of the whole filter, not of its page;
// a month picked is the period of that whole month.
TEST_P(ConsoleTest, TheCallsTotalsSumTheWholeFilterAndAMonthIsItsDays) {
  AddCalls();
  AddAccountOfEachRole();
  // The limit is smaller than the number of calls, so totals taken from the page's rows alone
  // would be wrong. For 203 on the 24th, limit 1 shows one call, yet the totals are 81 + 132 = 213
  // s, 45 cents and one unpriced call. February 2028 tests a leap year, as it must end on the
  // 29th.
  const struct {
    const char* user;
    std::string query;
    long long calls, seconds, cents, unpriced;
    const char* from;
    const char* to;
  } kCases[] = {
      // The suspect call aside; 203's first call has no price.
      {"anna", "month=2026-12&limit=2", 6, 30 + 47 + 64 + 81 + 115 + 132, 115, 1, "2026-12-01",
       "2026-12-31"},
      {"anna", "month=2026-12&suspect=1&limit=2", 7, 30 + 47 + 64 + 81 + 98 + 115 + 132, 150, 1,
       "2026-12-01", "2026-12-31"},
      {"anna", "from=2026-12-24&to=2026-12-24&extension=203&limit=1", 2, 81 + 132, 45, 1,
       "2026-12-24", "2026-12-24"},
      {"mia", "month=2026-12&limit=1", 2, 30 + 47, 25, 0, "2026-12-01", "2026-12-31"},
      {"anna", "month=2028-02", 0, 0, 0, 0, "2028-02-01", "2028-02-29"},
      {"anna", "month=2026-11", 0, 0, 0, 0, "2026-11-01", "2026-11-30"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(std::string(k.user) + " " + k.query);
    const ApiSession session = LogInByApi(k.user);
    const json calls = json::parse(Body("/api/calls?" + k.query, session.cookie));
    EXPECT_EQ(calls["total"], k.calls);
    EXPECT_LE(calls["calls"].size(), 2u);
    EXPECT_EQ(calls["totals"]["calls"], k.calls);
    EXPECT_EQ(calls["totals"]["total_seconds"], k.seconds);
    EXPECT_EQ(calls["totals"]["cost_cents"], k.cents);
    EXPECT_EQ(calls["totals"]["unpriced"], k.unpriced);
    const std::string page = Body("/calls?" + k.query, session.cookie);
    EXPECT_THAT(page, HasSubstr("<tfoot><tr><th>All " + std::to_string(k.calls) + " calls</th>"));
    // The month in the query is turned into its first and last day, and the period's fields show
    // these.
    EXPECT_THAT(page, HasSubstr(std::string("name=\"from\" value=\"") + k.from + "\""));
    EXPECT_THAT(page, HasSubstr(std::string("name=\"to\" value=\"") + k.to + "\""));
  }
  const ApiSession anna = LogInByApi("anna");
  // The month picker shows the month while the period is a whole month.
  EXPECT_THAT(Body("/calls?month=2026-12", anna.cookie),
              HasSubstr("name=\"month\" value=\"2026-12\" type=\"month\""));
  EXPECT_THAT(Body("/calls?from=2026-12-01&to=2026-12-24", anna.cookie),
              HasSubstr("name=\"month\" value=\"\" type=\"month\""));
  // A month of 13 or 00, one digit instead of two and the parts in the wrong order are all
  // refused, not corrected.
  for (const char* month : {"2026-13", "2026-1", "12-2026", "2026-00"}) {
    SCOPED_TRACE(month);
    const auto res = Client().Get(std::string("/api/calls?month=") + month, WithCookie(anna.cookie));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
  }
}

// A search finds the same calls on the page, its JSON twin and both
// exports, its count and totals with them, its pager keeping it; a
// manager's search stays within its departments and a visitor who sees
// numbers masked finds none by its hidden digits.
TEST_P(ConsoleTest, ASearchFindsTheSameCallsEverywhereAndNoHiddenDigit) {
  AddCalls();
  AddAccountOfEachRole();
  Restart(false, 3);
  // The search looks at the number, the extension and the name in the directory, without regard to
  // case. "%" is an ordinary character here and finds nothing. For 202 the call at 10:05 comes
  // before the one at 10:02, as it was made on the 1st.
  const struct {
    const char* user;
    const char* q;  // as sent in the query
    std::vector<std::string> times;  // the calls found, by start time
  } kCases[] = {
      {"anna", "098", {"10:00:00", "10:01:00", "10:06:00"}},
      {"anna", "HORVAT", {"10:00:00", "10:01:00"}},
      {"anna", "%20babi%C4%87%20", {"10:05:00", "10:02:00"}},  // " babić ": spaces at the ends go
      {"anna", "203", {"10:03:00", "10:06:00"}},
      {"anna", "%25", {}},
      {"anna", "1234", {"10:00:00", "10:01:00"}},
      {"cleo", "1234", {"10:00:00", "10:01:00"}},
      // 0981234 shows as 0981***: its last digits are not searched.
      {"olga", "1234", {}},
      {"olga", "0981", {"10:00:00", "10:01:00"}},
      {"mia", "09", {"10:00:00", "10:01:00"}},
      {"mia", "ben", {}},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(std::string(k.user) + " " + k.q);
    const ApiSession session = LogInByApi(k.user);
    const std::string query = std::string("month=2026-12&q=") + k.q;
    // Also checks that the count, the totals and both exports hold the same calls, for the masked
    // visitors too.
    ExpectFoundEverywhere(session, query, k.times);
    EXPECT_THAT(Body("/calls?" + query, session.cookie),
                HasSubstr("<tfoot><tr><th>All " + std::to_string(k.times.size()) + " calls</th>"));
  }
  // The pager, the column titles and the month keep the search.
  const ApiSession anna = LogInByApi("anna");
  const std::string page = Body("/calls?month=2026-12&q=098&limit=1", anna.cookie);
  EXPECT_THAT(page, HasSubstr("name=\"q\" value=\"098\""));
  const std::string next = LinkAfter(page, "pager", "next");
  EXPECT_THAT(next, HasSubstr("q=098"));
  // The pager's link and the same page asked for by its offset must show the same row; with limit
  // 1 this is the second call found.
  EXPECT_EQ(TableRows(Body(next, anna.cookie), "calls"), TableRows(
      Body("/calls?month=2026-12&q=098&limit=1&offset=1", anna.cookie), "calls"));
  // A click on a column's title sorts the calls found and must not drop the search.
  EXPECT_TRUE(std::regex_search(page, std::regex("href=\"/calls\\?[^\"]*q=098[^\"]*sort=duration")));
  EXPECT_THAT(page, HasSubstr("<input type=\"hidden\" name=\"q\" value=\"098\""));
  // The words searched for have a limit, and 65 characters are past it.
  const auto res = Client().Get("/api/calls?q=" + std::string(65, '1'), WithCookie(anna.cookie));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
}

// The calls sort by a column the page names, either way, in the page, its
// JSON and its exports; a name it does not offer is refused.
TEST_P(ConsoleTest, CallsSortByTheColumnsThePageOffers) {
  AddCalls();
  AddAccountOfEachRole();
  const ApiSession anna = LogInByApi("anna");
  // The suspect call is not in the list, so each case has the same six calls.
  const struct {
    std::string query;
    const char* field;  // the JSON field that must be in order
    bool descending;
  } kCases[] = {
      {"sort=duration&desc=1", "duration_seconds", true},
      {"sort=duration", "duration_seconds", false},
      {"sort=pulses&desc=1", "pulses", true},
      {"sort=number", "dialled_number", false},
      {"sort=extension&desc=1", "extension", true},
      {"sort=cost&desc=1", "cost", true},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.query);
    const std::string query = "month=2026-12&" + k.query;
    const json calls = json::parse(Body("/api/calls?" + query, anna.cookie))["calls"];
    ASSERT_EQ(calls.size(), 6u);
    for (size_t i = 1; i < calls.size(); ++i) {
      const json& a = calls[i - 1][k.field];
      const json& b = calls[i][k.field];
      // Once an unknown cost has come, only unknown costs may follow; a known one after it fails
      // here. The test is made before comparing, as null has no place in the order of amounts.
      if (a.is_null() || b.is_null()) {
        EXPECT_TRUE(b.is_null()) << "unknown costs last";
        continue;
      }
      // Neighbours may be equal, so the check is that they are not the wrong way round. Costs are
      // compared as text, which orders them rightly here because each is below 1.00 with two
      // decimals.
      EXPECT_TRUE(k.descending ? !(a < b) : !(b < a)) << a << " then " << b;
    }
    // The export follows the same order.
    const json all = json::parse(Body("/api/calls.json?" + query, anna.cookie));
    ASSERT_EQ(all.size(), calls.size());
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(all[i]["start_time"], calls[i]["start_time"]);
  }
  // The column sorted by says so, and its title links to the other way.
  const std::string page = Body("/calls?month=2026-12&sort=duration", anna.cookie);
  // The column sorted upwards offers the downward order in its link, and the month has become its
  // two dates there. The ampersands are escaped, as the text is compared with the raw page.
  EXPECT_THAT(page, HasSubstr("<th class=\"n\" aria-sort=\"ascending\"><a href=\"/calls?from=2026-12-01&amp;to=2026-12-31&amp;sort=duration&amp;desc=1\">"));
  EXPECT_THAT(page, HasSubstr("<input type=\"hidden\" name=\"sort\" value=\"duration\">"));
  // The name has to be one from the page's own list. The database's column name, a position and
  // pieces of SQL are refused with a message that lists the choices.
  for (const char* sort : {"start_date", "duration%20DESC", "1", "duration;DROP%20TABLE%20calls"}) {
    SCOPED_TRACE(sort);
    const auto res = Client().Get(std::string("/api/calls?sort=") + sort, WithCookie(anna.cookie));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_THAT(res->body, HasSubstr("must be one of start, duration"));
  }
}

// A statement of a department in the console: the report's total of that
// department and month, each person's calls; a manager's of its own
// departments only.
TEST_P(ConsoleTest, AStatementShowsTheDepartmentsMonthWithTheReportsTotal) {
  AddCalls();
  AddAccountOfEachRole();
  const std::string cleo = LogInByApi("cleo").cookie;
  const json report = json::parse(
      Body("/api/reports?by=department&from=2026-12-01&to=2026-12-31", cleo));
  // The amount comes from the report and not from a number written here, which ties the two views
  // together: 10 + 15 = 25 cents for 201, its suspect call aside.
  std::string cost;
  for (const json& row : report) {
    if (row["department"] == "Sales & Co") cost = Cost(row);
  }
  // An empty cost would mean that the report has no such department, and the search below would
  // then prove little.
  ASSERT_FALSE(cost.empty()) << report.dump();
  const std::string page =
      Unescape(Body("/statements?month=2026-12&department=Sales%20%26%20Co", cleo));
  EXPECT_THAT(page, HasSubstr("Department Sales & Co, 2026-12"));
  // The ends of the text around the amount make sure that the whole amount is compared, not only
  // its first digits.
  EXPECT_THAT(page, HasSubstr(", " + cost + " EUR</p>"));
  EXPECT_THAT(page, HasSubstr("Ana <b>Horvat</b> (201)"));
  EXPECT_THAT(Body("/statements?month=2026-12&department=Sales%20%26%20Co", LogInByApi("mia").cookie),
              HasSubstr("<svg"));
  // The manager is refused by department, before it matters whether the department exists or has
  // calls.
  auto other = Client().Get("/statements?month=2026-12&department=Support",
                            WithCookie(LogInByApi("mia").cookie));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 403);
  auto bad = Client().Get("/statements?month=2026-13&department=Support", WithCookie(cleo));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

// A manager sees only the calls of its departments' extensions, in the
// page, the JSON, the CSV and the reports, with counts and totals of
// those alone; queues only for them, and only while managersMayRequest.
TEST_P(ConsoleTest, AManagerSeesAndAsksOnlyForItsDepartments) {
  AddCalls();
  AddAccountOfEachRole();
  Restart(true, 0);
  const ApiSession mia = LogInByApi("mia");
  const std::string period = "from=2026-12-01&to=2026-12-24";
  const json calls = json::parse(Body("/api/calls?" + period, mia.cookie));
  EXPECT_EQ(calls["total"], 2) << "201's calls (Sales & Co), the suspect one aside";
  for (const json& call : calls["calls"]) EXPECT_EQ(call["extension"], "201");
  // The second page of one call each holds the call of the 24th, and the total stays 2: the other
  // departments' calls are left out before the pages are counted.
  const json page = json::parse(Body("/api/calls?" + period + "&limit=1&page=2", mia.cookie));
  EXPECT_EQ(page["total"], 2);
  ASSERT_EQ(page["calls"].size(), 1u);
  EXPECT_EQ(page["calls"][0]["start_date"], "2026-12-24");
  const std::string csv = Body("/api/calls.csv?" + period, mia.cookie);
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3) << csv;  // the header and two calls
  EXPECT_THAT(csv, Not(HasSubstr("0991111")));
  const std::string html = Body("/calls?" + period, mia.cookie);
  EXPECT_THAT(html, HasSubstr("1-2 of 2 calls"));
  EXPECT_THAT(html, Not(HasSubstr("0991111")));
  // The report has a single group, so an extension outside her departments does not appear even as
  // an empty row.
  const json report = json::parse(Body("/api/reports?by=extension&" + period, mia.cookie));
  ASSERT_EQ(report.size(), 1u) << report.dump();
  EXPECT_EQ(report[0]["extension"], "201");
  EXPECT_EQ(report[0]["calls"], 2);
  EXPECT_THAT(Body("/api/reports.csv?by=department&" + period, mia.cookie),
              Not(HasSubstr("\r\n,")));  // no row of the calls without a department
  EXPECT_EQ(json::parse(Body("/api/status", mia.cookie))["today"]["calls"], 1)
      << "today's calls of its departments (201's one of 2026-12-24)";
  EXPECT_THAT(Body("/status", mia.cookie), HasSubstr(">1 calls</a>"));
  const json all = json::parse(Body("/api/calls?" + period, LogInByApi("cleo").cookie));
  EXPECT_EQ(all["total"], 6) << "a clerk sees everyone's";

  // Requests: for 201, not for 202 (no department) nor 203 (no entry).
  httplib::Client c = Client();
  const httplib::Headers h = {{"Cookie", mia.cookie}, {"X-CSRF-Token", mia.csrf}};
  // Sends a request for the given extension and returns only the status.
  const auto ask = [&](const char* number) {
    return c.Post("/api/requests", h,
                  json{{"action", "bar"}, {"directory_number", number}, {"category", "9"}}.dump(),
                  "application/json")
        ->status;
  };
  EXPECT_EQ(ask("201"), 201);
  // Extension 202 has an entry in the shared directory under Sales & Co, but exchange main's own
  // entry for it has no department, and that one decides.
  EXPECT_EQ(ask("202"), 403);
  EXPECT_EQ(ask("203"), 403);
  // Put into the store directly, past the console. The manager must not see it, while the operator
  // sees both requests.
  store_->Enqueue("main", "66", "202", "5");  // someone else's
  const json requests = json::parse(Body("/api/requests", mia.cookie));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["directory_number"], "201");
  EXPECT_EQ(json::parse(Body("/api/requests", LogInByApi("olga").cookie)).size(), 2u);
}

// maskDigits hides the last digits of dialled numbers from operators and
// managers (page, JSON, CSV), not from admins and clerks.
TEST_P(ConsoleTest, MaskedDigitsAreHiddenFromOperatorsAndManagers) {
  AddCalls();
  AddAccountOfEachRole();
  Restart(false, 3);
  const std::string period = "from=2026-12-01&to=2026-12-24&extension=201";
  // The period holds two calls of 201, both to the same number, so each role can be checked
  // against one expected text.
  const struct {
    const char* user;
    const char* number;
  } kCases[] = {{"anna", "0981234"}, {"cleo", "0981234"}, {"olga", "0981***"}, {"mia", "0981***"}};
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.user);
    const std::string cookie = LogInByApi(k.user).cookie;
    const json calls = json::parse(Body("/api/calls?" + period, cookie));
    ASSERT_EQ(calls["calls"].size(), 2u);
    for (const json& call : calls["calls"]) EXPECT_EQ(call["dialled_number"], k.number) << call.dump();
    const std::string csv = Body("/api/calls.csv?" + period, cookie);
    const std::string html = Body("/calls?" + period, cookie);
    EXPECT_THAT(csv, HasSubstr(k.number));
    EXPECT_THAT(html, HasSubstr(std::string("<td>") + k.number + "</td>"));
    if (std::string(k.number).find('*') != std::string::npos) {
      // All three forms are searched together, as one place with the whole number would be enough
      // to give it away.
      EXPECT_THAT(csv + html + calls.dump(), Not(HasSubstr("0981234")));
    }
  }
  // Counts digits from the end and leaves other signs where they are: in "0911#23" the 3, the 2
  // and the 1 before "#" are hidden, giving "091*#**". A number shorter than the setting is hidden
  // whole, and 0 hides nothing.
  EXPECT_EQ(MaskNumber("0911234567", 3), "0911234***");
  EXPECT_EQ(MaskNumber("12", 3), "**");
  EXPECT_EQ(MaskNumber("0911#23", 3), "091*#**");
  EXPECT_EQ(MaskNumber("0911", 0), "0911");
}

// "Number starts with" finds, for a visitor who sees numbers masked, only
// what it can see: a prefix that reaches a hidden digit finds no call on
// the calls' page, its JSON twin, the exports, the reports or the week's
// hours; and the report per number prefix shows each key as the numbers
// are shown to it. Admins and clerks find and see the numbers whole.
TEST_P(ConsoleTest, ANumberPrefixConfirmsNoHiddenDigit) {
  AddCalls();
  AddAccountOfEachRole();
  Restart(false, 3);
  // For the operator, "0981" finds 0981234, whose first four digits are visible, but not the
  // number 0981 itself, of which only the 0 is. For the same reason "0" finds all but 01, which is
  // hidden whole.
  const struct {
    const char* user;
    const char* prefix;
    std::vector<std::string> times;  // the calls found, by start
  } kCases[] = {
      {"anna", "09812", {"10:00:00", "10:01:00"}},
      {"cleo", "09812", {"10:00:00", "10:01:00"}},
      // 0981234 shows as 0981***, 0981 as 0***, 01 as **.
      {"olga", "09812", {}},
      {"mia", "09812", {}},
      {"olga", "0981", {"10:00:00", "10:01:00"}},
      {"mia", "0981", {"10:00:00", "10:01:00"}},
      {"anna", "0981", {"10:00:00", "10:01:00", "10:06:00"}},
      {"olga", "0", {"10:00:00", "10:05:00", "10:01:00", "10:02:00", "10:06:00"}},
      {"anna", "01", {"10:03:00"}},
      {"olga", "01", {}},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(std::string(k.user) + " " + k.prefix);
    const ApiSession session = LogInByApi(k.user);
    const std::string query = std::string("from=2026-12-01&to=2026-12-31&number_prefix=") + k.prefix;
    ExpectFoundEverywhere(session, query, k.times);
    const long long found = static_cast<long long>(k.times.size());
    // The report by day and the hours of the week are summed up and must come to the same count,
    // or a total would confirm the digits that the list hides.
    long long reported = 0, per_hour = 0;
    for (const json& r : json::parse(Body("/api/reports?by=day&" + query, session.cookie))) {
      reported += r["calls"].get<long long>();
    }
    const json week = json::parse(Body("/api/reports/week-hours?" + query, session.cookie));
    for (const json& day : week["calls"]) {
      for (const json& n : day) per_hour += n.get<long long>();
    }
    EXPECT_EQ(reported, found);
    EXPECT_EQ(per_hour, found);
  }
  // The number is masked first and then cut to the prefix's length: 0981234 becomes 0981***, and
  // its first five characters are "0981*". Numbers shorter than the length keep a group of their
  // own, hidden as far as they are in the lists.
  const struct {
    const char* user;
    int length;
    std::vector<std::string> rows;  // "prefix calls"
  } kReports[] = {
      {"anna", 5, {"01 1", "0981 1", "09812 2", "09911 1", "09922 1"}},
      {"cleo", 5, {"01 1", "0981 1", "09812 2", "09911 1", "09922 1"}},
      {"olga", 5, {"** 1", "0*** 1", "0981* 2", "0991* 1", "0992* 1"}},
      {"mia", 7, {"0981*** 2"}},
  };
  for (const auto& k : kReports) {
    SCOPED_TRACE(std::string(k.user) + " " + std::to_string(k.length));
    const ApiSession session = LogInByApi(k.user);
    const std::string query = "by=number-prefix&from=2026-12-01&to=2026-12-31&prefix_length=" +
                              std::to_string(k.length);
    std::vector<std::string> rows;
    for (const json& r : json::parse(Body("/api/reports?" + query, session.cookie))) {
      rows.push_back(r["prefix"].get<std::string>() + " " + std::to_string(r["calls"].get<long long>()));
    }
    EXPECT_EQ(rows, k.rows);
    if (std::string(k.user) == "olga" || std::string(k.user) == "mia") {
      // The page and the CSV are checked besides the JSON, since each writes the keys out itself.
      EXPECT_THAT(Body("/api/reports.csv?" + query, session.cookie), Not(HasSubstr("09812")));
      EXPECT_THAT(Body("/reports?" + query, session.cookie), Not(HasSubstr("09812")));
    }
  }
}

// Logins, failed and refused ones, and logouts are in the account trail
// on the audit page, the same entry for a name with an account and one
// without.
TEST_P(ConsoleTest, LoginsFailuresAndLogoutsAreInTheAccountTrail) {
  // Each step adds one entry, five in all, and the API lists them oldest first.
  AddAccountOfEachRole();
  const ApiSession anna = LogInByApi("anna");
  EXPECT_EQ(TryLogin("cleo", "wrong password").status, 401);
  EXPECT_EQ(TryLogin("nobody", "wrong password").status, 401);
  const ApiSession cleo = LogInByApi("cleo");
  httplib::Client c = Client();
  EXPECT_EQ(c.Post("/api/logout", {{"Cookie", cleo.cookie}, {"X-CSRF-Token", cleo.csrf}}, "",
                   "application/json")
                ->status,
            200);
  std::vector<std::string> seen;
  for (const json& e : json::parse(Body("/api/audit/accounts", anna.cookie))) {
    // Joins the fields with spaces; an entry without a detail therefore ends with a space in the
    // expected texts below.
    seen.push_back(e["account"].get<std::string>() + " " + e["event"].get<std::string>() + " " +
                   e["address"].get<std::string>() + " " + e["detail"].get<std::string>());
    EXPECT_EQ(e["at"], "2026-12-24 15:00:00");
  }
  // The failure for a name without an account reads just like the one for cleo.
  EXPECT_THAT(seen, ::testing::ElementsAre(
                        "anna login 127.0.0.1 ", "cleo login failed 127.0.0.1 wrong user name or password",
                        "nobody login failed 127.0.0.1 wrong user name or password",
                        "cleo login 127.0.0.1 ", "cleo logout 127.0.0.1 "));
  const std::string audit = Body("/audit", anna.cookie);
  EXPECT_THAT(audit, HasSubstr("id=\"accounts\""));
  EXPECT_THAT(audit, HasSubstr("5 logins, failures, logouts and account changes"));
}

// With reading open a stranger may look at the pages once an account exists, but gets no form, and
// a write still needs a login.
TEST_P(ConsoleTest, OpenReadingStillGuardsWrites) {
  // SetUp has started a console with reading closed, so it is replaced by an open one before
  // anything else.
  Stop();
  Start(true);
  httplib::Client c = Client();
  EXPECT_EQ(c.Get("/api/calls")->status, 401);  // no account yet: closed all the same
  AddAccount();
  EXPECT_EQ(c.Get("/api/calls")->status, 200);
  EXPECT_EQ(c.Get("/calls")->status, 200);
  auto requests = c.Get("/requests");
  EXPECT_EQ(requests->status, 200);
  EXPECT_THAT(requests->body, Not(HasSubstr("name=\"csrf\"")));  // no form for a stranger
  // There is no session at all, so the answer is 401; a wrong token within a session would be 403.
  EXPECT_EQ(c.Post("/requests", httplib::Params{{"action", "permit"}, {"number", "201"},
                                                {"category", "5"}, {"csrf", "x"}})
                ->status,
            401);
  EXPECT_TRUE(store_->ListRequests("").empty());
}

// A page elsewhere that points its own name at 127.0.0.1 reaches the
// console with its name in the Host header: refused, even with reading open.
TEST_P(ConsoleTest, OnLoopbackOnlyLoopbackNamesAreAnswered) {
  Stop();
  Start(true);
  AddAccount();
  httplib::Client c = Client();
  const std::string port = std::to_string(port_);
  const struct {
    std::string host;
    int status;
  } kCases[] = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"[::1]:" + port, 200},
      {"localhost", 200},
      {"rebound.example:" + port, 421},
      {"127.0.0.1.rebound.example", 421},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.host);
    EXPECT_EQ(c.Get("/api/calls", {{"Host", k.host}})->status, k.status);
  }
}

// Each page renders the data its /api/ twin serializes: the same rows, in
// the page's order, for the same query, and the page's own links lead to
// that twin.
TEST_P(ConsoleTest, TheCallsPageShowsTheRowsOfItsJsonTwin) {
  AddAccount();
  AddCalls();
  const std::string session = LogIn().first;
  // The queries cover the default period, an open one, an extension, the suspect calls, paging by
  // offset and by page number, a period without calls and the search.
  for (const std::string query : {"", "from=&to=", "from=2026-12-01&to=2026-12-31&extension=201",
                                  "from=&to=&suspect=1&min_duration=60", "from=&to=&limit=2&offset=1",
                                  "from=&to=&limit=2&page=3", "from=2026-12-02&to=2026-12-23",
                                  "from=&to=&q=098", "from=&to=&q=HORVAT&limit=1&page=2"}) {
    SCOPED_TRACE(query);
    const std::string page = Body("/calls?" + query, session);
    // The twin is reached by the page's own link, and the same query typed under /api/calls must
    // agree with it, so a filter lost in the link would show.
    const json twin = json::parse(Body(LinkAfter(page, "pager", "JSON"), session));
    const json same = json::parse(Body("/api/calls?" + query, session));
    EXPECT_EQ(same["calls"], twin["calls"]);
    EXPECT_EQ(same["total"], twin["total"]);
    const std::vector<std::vector<std::string>> rows = TableRows(page, "calls");
    ASSERT_EQ(rows.size(), twin["calls"].size());
    for (size_t i = 0; i < rows.size(); ++i) {
      const json& c = twin["calls"][i];
      // In the order of the page's columns. The name and the cost are what the JSON says, so only
      // the duration and the numbers are turned into text here.
      const std::vector<std::string> expected = {
          c["start_date"], c["start_time"], FormatDuration(c["duration_seconds"].get<long long>()),
          c["extension"], c["name"], c["department"], c["dialled_number"],
          std::to_string(c["pulses"].get<int>()), c["destination"], Cost(c), c["exchange"]};
      EXPECT_EQ(rows[i], expected) << "row " << i;
    }
    const long long offset = twin["offset"], total = twin["total"];
    // The first number counts from 1, or is 0 when nothing was found. With limit 2, page 3 of six
    // calls starts at offset 4 and reads "5-6 of 6 calls"; a period without calls reads "0-0 of 0
    // calls".
    const std::string shown = std::to_string(total == 0 ? 0 : offset + 1) + "-" +
                              std::to_string(offset + static_cast<long long>(rows.size())) + " of " +
                              std::to_string(total) + " calls";
    EXPECT_THAT(page, HasSubstr("id=\"pager\">" + shown));
  }
  // Page by page, the pager's links walk the rows of the API's pages: the
  // seven calls, the suspect one with them, as 3 + 3 + 1.
  std::string page = Body("/calls?from=&to=&suspect=1&limit=3", session);
  std::vector<std::string> walked, listed;
  // The offsets are 0, 3 and 6. The page is followed by its links and the API by its offsets, so a
  // call skipped or shown twice between pages makes the two lists differ.
  for (long long offset = 0; offset < 7; offset += 3) {
    for (const auto& row : TableRows(page, "calls")) walked.push_back(row[1]);
    const json twin = json::parse(
        Body("/api/calls?from=&to=&suspect=1&limit=3&offset=" + std::to_string(offset), session));
    for (const json& c : twin["calls"]) listed.push_back(c["start_time"]);
    // The third page is the last one and has no next link to follow.
    if (offset + 3 < 7) page = Body(LinkAfter(page, "pager", "next"), session);
  }
  EXPECT_EQ(walked.size(), 7u);
  EXPECT_EQ(walked, listed);
}

// A month marked as archived is named on the pages whose period touches it, along with its file,
// while the JSON answers stay the same.
TEST_P(ConsoleTest, AnArchivedMonthIsNamedOnTheCallsAndReportsPages) {
  AddAccount();
  AddCalls();
  const std::string session = LogIn().first;
  // Taken before the month is marked, to be compared with the same report afterwards.
  const std::string report = Body("/api/reports?by=day&from=2026-12-01&to=2026-12-31", session);
  EXPECT_THAT(Body("/calls?from=2026-12-01&to=2026-12-31", session),
              Not(HasSubstr("id=\"archived\"")));
  store_->SetArchivedMonth({"2026-12", "/a/calls-2026-12.csv.zst", 7, 0, false,
                            "2027-02-01 03:00:00"});
  const std::string calls = Body("/calls?from=2026-12-01&to=2026-12-31", session);
  EXPECT_THAT(calls, HasSubstr("id=\"archived\""));
  EXPECT_THAT(calls, HasSubstr("The calls of 2026-12 are archived (/a/calls-2026-12.csv.zst)"));
  EXPECT_THAT(Body("/reports?from=2026-12-01&to=2026-12-31", session),
              HasSubstr("count them from the totals kept"));
  // The JSON twins stay as they were.
  EXPECT_EQ(Body("/api/reports?by=day&from=2026-12-01&to=2026-12-31", session), report);
  // January holds no part of the archived month, so the note must be gone.
  EXPECT_THAT(Body("/calls?from=2027-01-01&to=2027-01-31", session),
              Not(HasSubstr("id=\"archived\"")));
}

// The reports page counts the period's calls per weekday and hour, as
// its JSON twin does: the same cells in the figure's titles and in its
// table, a manager's of its departments alone.
TEST_P(ConsoleTest, TheWeekHoursOfTheReportsPageAreThoseOfItsJsonTwin) {
  AddCalls();
  AddAccountOfEachRole();
  // 2026-12-01 is a Tuesday, 2026-12-24 a Thursday; every call at 10:0n.
  const struct {
    const char* user;
    const char* query;
    long long tuesday, thursday;
  } kCases[] = {
      {"anna", "from=2026-12-01&to=2026-12-31", 2, 4},
      {"anna", "from=2026-12-02&to=2026-12-31&extension=201", 0, 1},
      {"anna", "", 2, 4},  // this month up to today, the 24th
      {"mia", "from=2026-12-01&to=2026-12-31", 1, 1},
      {"anna", "from=2027-01-01&to=2027-01-31", 0, 0},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(std::string(k.user) + " " + k.query);
    const ApiSession session = LogInByApi(k.user);
    const json api = json::parse(Body(std::string("/api/reports/week-hours?") + k.query, session.cookie));
    // Seven lists of 24 hours, the week beginning on Monday: index 1 is Tuesday, 3 is Thursday and
    // 6 is Sunday.
    ASSERT_EQ(api["calls"].size(), 7u);
    EXPECT_EQ(api["weekdays"][1], "tuesday");
    long long all = 0;
    for (size_t d = 0; d < 7; ++d) {
      ASSERT_EQ(api["calls"][d].size(), 24u);
      for (size_t h = 0; h < 24; ++h) {
        const long long n = api["calls"][d][h];
        all += n;
        if (h != 10) {
          EXPECT_EQ(n, 0) << d << " " << h;
        }
      }
    }
    EXPECT_EQ(api["calls"][1][10], k.tuesday);
    EXPECT_EQ(api["calls"][3][10], k.thursday);
    // Each call must be counted in one of the two expected cells and in no other.
    EXPECT_EQ(all, k.tuesday + k.thursday);
    const std::string page = Body(std::string("/reports?") + k.query, session.cookie);
    EXPECT_THAT(page, HasSubstr("aria-labelledby=\"week-hours-title week-hours-desc\""));
    EXPECT_THAT(page, HasSubstr("<title>Thu 10:00-11:00: " + std::to_string(k.thursday) + " calls</title>"));
    EXPECT_THAT(page, HasSubstr("<title>Tue 10:00-11:00: " + std::to_string(k.tuesday) + " calls</title>"));
    const std::vector<std::vector<std::string>> rows = TableRows(page, "report-week-hours");
    ASSERT_EQ(rows.size(), 7u);
    for (size_t d = 0; d < 7; ++d) {
      // Column 0 names the weekday, so hour h stands in column h + 1.
      ASSERT_EQ(rows[d].size(), 25u);
      for (size_t h = 0; h < 24; ++h) {
        EXPECT_EQ(rows[d][h + 1], std::to_string(api["calls"][d][h].get<long long>())) << d << " " << h;
      }
    }
    EXPECT_EQ(rows[6][0], "Sun");
  }
}

// A longer period than a month has no grid on the page (it would read
// every call of the period) but says so and links to its last 31 days,
// with its filters; the JSON twin answers for any period.
TEST_P(ConsoleTest, TheWeekHoursAreDrawnForAMonthAndOfferedForALongerPeriod) {
  AddCalls();
  AddAccount();
  const std::string session = LogIn().first;
  // The limit is 31 days with both ends counted: 30 November to 30 December is 31 days and drawn,
  // one day more is not. The link goes back 30 days from the last one, so 24 December leads to 24
  // November. In 2024 February has 29 days, which makes 1 February to 2 March exactly 31.
  const struct {
    const char* query;
    bool drawn;
    const char* link;  // to the last days of the period, "" for none
  } kCases[] = {
      {"from=2026-12-01&to=2026-12-31", true, ""},
      {"from=2026-11-30&to=2026-12-30", true, ""},
      {"from=2026-11-30&to=2026-12-31", false, "/reports?from=2026-12-01&amp;to=2026-12-31"},
      {"from=2026-01-01&to=2026-12-24&extension=201&by=day", false,
       "/reports?from=2026-11-24&amp;to=2026-12-24&amp;extension=201&amp;by=day"},
      {"from=2024-02-01&to=2024-03-03", false, "/reports?from=2024-02-02&amp;to=2024-03-03"},
      {"from=2024-02-01&to=2024-03-02", true, ""},  // a leap year's February
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.query);
    const std::string page = Body(std::string("/reports?") + k.query, session);
    // The page has either the table or the note that it is drawn for shorter periods only, never
    // both and never neither.
    EXPECT_EQ(page.find("id=\"report-week-hours\"") != std::string::npos, k.drawn);
    EXPECT_EQ(page.find("Drawn for periods of up to 31 days.") != std::string::npos, !k.drawn);
    if (*k.link != '\0') {
      EXPECT_THAT(page, HasSubstr(std::string("href=\"") + k.link + "\""));
    }
  }
  // The same span that the page would not draw is answered in full here, with the four calls of
  // the Thursday at ten.
  const json year = json::parse(Body("/api/reports/week-hours?from=2026-01-01&to=2026-12-31", session));
  EXPECT_EQ(year["calls"][3][10], 4);
}

// Compares each table of the reports page with the JSON and the CSV that its own links lead to,
// for several periods and then for each of the groups by directory.
TEST_P(ConsoleTest, TheReportsPageShowsTheRowsOfItsJsonTwin) {
  AddAccount();
  AddCalls();
  const std::string session = LogIn().first;
  // Checks one table of the page. The texts of the linked answer and of the same query asked
  // directly are compared whole, under both of the route's names.
  const auto section = [&](const std::string& page, const std::string& by, const std::string& query) {
    SCOPED_TRACE(by);
    const std::string twin_text = Body(LinkAfter(page, "report-" + by, "JSON"), session);
    const json twin = json::parse(twin_text);
    EXPECT_EQ(twin_text, Body("/api/reports?by=" + by + "&" + query, session));
    EXPECT_EQ(twin_text, Body("/api/report?by=" + by + "&" + query, session));  // its first name
    const std::string csv = Body(LinkAfter(page, "report-" + by, "CSV"), session);
    EXPECT_EQ(csv, Body("/api/report.csv?by=" + by + "&" + query, session));
    const std::vector<std::vector<std::string>> rows = TableRows(page, "report-" + by);
    ASSERT_EQ(rows.size(), twin.size());
    // The name of a group in the address is not always its key in the JSON: "number-prefix" is
    // under "prefix" and "cost-centre" under "cost_centre"; the others are the same.
    const std::string key = by == "number-prefix" ? "prefix" : by == "cost-centre" ? "cost_centre" : by;
    for (size_t i = 0; i < rows.size(); ++i) {
      const json& r = twin[i];
      // The key, calls, total and average duration, pulses and cost, in the order of the table's
      // columns.
      const std::vector<std::string> expected = {
          r[key], std::to_string(r["calls"].get<long long>()),
          FormatDuration(r["total_seconds"].get<long long>()),
          FormatDuration(r["average_seconds"].get<long long>()),
          std::to_string(r["pulses"].get<long long>()), Cost(r)};
      EXPECT_EQ(rows[i], expected) << "row " << i;
    }
  };
  for (const std::string query : {"", "from=&to=", "from=2026-12-24&to=2026-12-24&extension=201",
                                  "from=2026-12-02&to=2026-12-23"}) {
    SCOPED_TRACE(query);
    const std::string page = Body("/reports?" + query, session);
    section(page, "extension", query);
    section(page, "day", query);
    section(page, "destination", query);
  }
  // One group asked for: the page shows that one.
  const std::string query = "from=&to=&prefix_length=2";
  const std::string page = Body("/reports?by=number-prefix&" + query, session);
  EXPECT_THAT(page, Not(HasSubstr("id=\"report-extension\"")));
  section(page, "number-prefix", query);
  // The groups of the directory, reached by the page's own links.
  const std::string month = Body("/reports", session);
  for (const std::string by : {"person", "department", "cost-centre"}) {
    // The link is named as people read it, "cost centre" with a space, while the address and the
    // table's id have a hyphen.
    const std::string grouped = Body(LinkAfter(month, "groups", by == "cost-centre" ? "cost centre" : by), session);
    EXPECT_THAT(grouped, HasSubstr("id=\"report-" + by + "\""));
    // These links were taken from the page without a query, so their period is the default one,
    // from the 1st up to today.
    section(grouped, by, "from=2026-12-01&to=2026-12-24");
  }
  // The four calls of 202 and 203 share the "(none)" group, which comes before Sales & Co.
  const json departments = json::parse(Body("/api/reports?by=department&from=&to=", session));
  ASSERT_EQ(departments.size(), 2u);
  EXPECT_EQ(departments[0]["department"], "(none)");  // 202 of main's own entry, 203 of none
  EXPECT_EQ(departments[0]["calls"], 4);
  EXPECT_EQ(departments[1]["department"], "Sales & Co");
  const json people = json::parse(Body("/api/reports?by=person&from=&to=", session));
  std::vector<std::string> names;
  for (const json& r : people) names.push_back(r["person"]);
  // Extension 203 has no entry and goes by its number. For 202 the name in main's own directory,
  // "Ben Babić", wins over the shared "Ben".
  EXPECT_EQ(names, (std::vector<std::string>{"203", "Ana <b>Horvat</b>", "Ben Babić"}));
}

// The directory's page renders its twin's entries, and its own links
// lead to a form that holds the entry.
TEST_P(ConsoleTest, TheDirectoryPageShowsTheRowsOfItsJsonTwin) {
  AddAccount();
  AddCalls();
  // An entry with signs that need escaping, in an exchange other than the console's, to show that
  // the page lists the directories of all exchanges.
  store_->SetDirectoryEntry({"branch", "*9#", "Night \"line\"", "", "", ""});
  const std::string session = LogIn().first;
  const std::string page = Body("/directory", session);
  const json twin = json::parse(Body(LinkAfter(page, "summary", "JSON"), session));
  EXPECT_EQ(twin, json::parse(Body("/api/directory", session)));
  const std::vector<std::vector<std::string>> rows = TableRows(page, "directory");
  // The three entries of AddCalls and the one added here.
  ASSERT_EQ(rows.size(), 4u);
  ASSERT_EQ(twin.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const json& e = twin[i];
    const std::string exchange = e["exchange"];
    // The shared directory has an empty exchange in the JSON, which the page writes as "(every
    // exchange)".
    const std::vector<std::string> expected = {
        e["extension"], e["name"],  e["department"], e["cost_centre"],
        e["email"],     exchange.empty() ? "(every exchange)" : exchange};
    EXPECT_EQ(rows[i], expected) << "row " << i;
  }
  EXPECT_EQ(twin[0]["extension"], "*9#");
  EXPECT_THAT(Body("/api/directory", session),
              HasSubstr(R"({"extension":"202","name":"Ben Babić","department":"","cost_centre":"4200",)"
                        R"("email":"ben@example.com","exchange":"main"})"));
  EXPECT_THAT(page, Not(HasSubstr("<b>Horvat")));
  // An entry's link: the form holds it.
  const std::string edit = Body(LinkAfter(page, "directory", "202"), session);
  EXPECT_THAT(edit, HasSubstr("name=\"name\" value=\"Ben\""));
  EXPECT_THAT(edit, HasSubstr("name=\"exchange\" value=\"\""));
  const std::string own = Body("/directory?extension=202&exchange=main", session);
  EXPECT_THAT(own, HasSubstr("name=\"email\" value=\"ben@example.com\""));
}

// Adds, changes and removes entries by the form and by the API, with the store read in between.
// The two differ on purpose in one rule: the form sets all fields, the API only those it is sent.
TEST_P(ConsoleTest, TheDirectoryIsChangedByALoggedInAccountWithItsToken) {
  AddAccount();
  const auto [session, csrf] = LogIn();
  httplib::Client c = Client();
  // A form with all its fields filled in, the token left out when empty. The empty exchange stands
  // for the shared directory.
  const auto form = [&](const std::string& action, const std::string& extension,
                        const std::string& name, const std::string& token,
                        const std::string& exchange = "") {
    httplib::Params p = {{"do", action},         {"extension", extension}, {"name", name},
                         {"department", "Sales"}, {"cost_centre", ""},       {"email", ""},
                         {"exchange", exchange}};
    if (!token.empty()) p.emplace("csrf", token);
    return p;
  };
  EXPECT_EQ(c.Post("/directory", form("set", "201", "Ana", csrf))->status, 401);  // no session
  EXPECT_EQ(c.Post("/directory", WithCookie(session), form("set", "201", "Ana", ""))->status, 403);
  EXPECT_EQ(c.Post("/directory", WithCookie(session), form("set", "201", "Ana", std::string(64, '0')))
                ->status,
            403);
  EXPECT_TRUE(store_->ListDirectory().empty());

  // The spaces around the name are gone in the stored entry.
  auto added = c.Post("/directory", WithCookie(session), form("set", "201", " Ana Horvat ", csrf));
  ASSERT_EQ(added->status, 303);
  EXPECT_EQ(added->get_header_value("Location"), "/directory?done=added&exchange=&extension=201");
  EXPECT_THAT(Body(added->get_header_value("Location"), session),
              HasSubstr("id=\"message\">extension 201 added to the shared directory<"));
  EXPECT_EQ(*store_->GetDirectoryEntry("", "201"),
            (DirectoryEntry{"", "201", "Ana Horvat", "Sales", "", ""}));
  // The form holds every field: one left empty is cleared.
  httplib::Params change = form("set", "201", "Ana Horvat", csrf);
  // The form always has this field, so the search finds it. Sent empty, it clears the department,
  // where the API would need the key to be there to change it.
  change.find("department")->second = "";
  EXPECT_EQ(c.Post("/directory", WithCookie(session), change)->get_header_value("Location"),
            "/directory?done=changed&exchange=&extension=201");
  EXPECT_EQ(store_->GetDirectoryEntry("", "201")->department, "");
  // An exchange's own entry lives beside the shared one for the same extension: changing one
  // leaves the other as it was.
  EXPECT_EQ(c.Post("/directory", WithCookie(session), form("set", "201", "Dora", csrf, "branch"))->status,
            303);
  EXPECT_EQ(store_->GetDirectoryEntry("branch", "201")->name, "Dora");

  // Refused with the command line's words, the fields kept in the form.
  httplib::Params bad = form("set", "201", "Ana", csrf);
  // The rest of the form is valid, so the refusal is about the address alone, and the name in the
  // store must not change either.
  bad.find("email")->second = "ana@localhost";
  auto refused = c.Post("/directory", WithCookie(session), bad);
  EXPECT_EQ(refused->status, 400);
  EXPECT_THAT(refused->body, HasSubstr(Escape("the e-mail \"ana@localhost\" is not an address")));
  // The value typed comes back in the form, so the visitor can correct it.
  EXPECT_THAT(refused->body, HasSubstr("name=\"email\" value=\"ana@localhost\""));
  EXPECT_EQ(store_->GetDirectoryEntry("", "201")->name, "Ana Horvat");
  EXPECT_EQ(c.Post("/directory", WithCookie(session), form("set", "2 1", "x", csrf))->status, 400);

  auto removed = c.Post("/directory", WithCookie(session), form("remove", "201", "", csrf));
  EXPECT_EQ(removed->get_header_value("Location"), "/directory?done=removed&exchange=&extension=201");
  // Removing what is no longer there is answered 404 and not taken as done.
  auto again = c.Post("/directory", WithCookie(session), form("remove", "201", "", csrf));
  EXPECT_EQ(again->status, 404);
  EXPECT_THAT(again->body, HasSubstr("extension 201 is not in the shared directory"));
  EXPECT_FALSE(store_->GetDirectoryEntry("", "201"));
  // Only the shared entry was removed; the branch's own one for the same extension is left, and it
  // is the one still counted at the end.
  EXPECT_TRUE(store_->GetDirectoryEntry("branch", "201"));

  // The API: JSON with the token in a header; a key left out stays.
  const httplib::Headers h = {{"Cookie", session}, {"X-CSRF-Token", csrf}};
  const auto post = [&](const httplib::Headers& headers, const std::string& body) {
    return c.Post("/api/directory", headers, body, "application/json");
  };
  // A new entry is answered 201, a change to an existing one 200.
  auto api = post(h, R"({"action":"set","extension":"202","name":"Ben","email":"ben@example.com"})");
  EXPECT_EQ(api->status, 201);
  EXPECT_EQ(json::parse(api->body)["message"], "extension 202 added to the shared directory");
  api = post(h, R"({"action":"set","extension":"202","department":"Finance"})");
  EXPECT_EQ(api->status, 200);
  // The second request did not name the e-mail, so the first one's is kept while the department is
  // added.
  EXPECT_EQ(json::parse(api->body)["entry"]["email"], "ben@example.com");
  EXPECT_EQ(json::parse(api->body)["entry"]["department"], "Finance");
  // A value that is not text and an action that is not known are both refused before the store is
  // touched.
  EXPECT_EQ(post(h, R"({"action":"set","extension":"202","name":7})")->status, 400);
  EXPECT_EQ(post(h, R"({"action":"rename","extension":"202"})")->status, 400);
  api = post(h, R"({"action":"set","extension":"20x"})");
  EXPECT_EQ(api->status, 400);
  EXPECT_THAT(json::parse(api->body)["error"].get<std::string>(), HasSubstr("the extension \"20x\""));
  EXPECT_EQ(post(WithCookie(session), R"({"action":"remove","extension":"202"})")->status, 403);
  EXPECT_EQ(post(h, R"({"action":"remove","extension":"202"})")->status, 200);
  EXPECT_EQ(post(h, R"({"action":"remove","extension":"202"})")->status, 404);
  EXPECT_EQ(c.Post("/api/directory", h, "action=remove", "application/x-www-form-urlencoded")->status,
            415);
  EXPECT_EQ(store_->ListDirectory().size(), 1u);
}

// With reading open the directory can be read without a login, but the page has no form and a
// removal sent by hand is refused with 401.
TEST_P(ConsoleTest, WithOpenReadingAStrangerSeesTheDirectoryButNoForm) {
  Stop();
  Start(true);
  AddAccount();
  store_->SetDirectoryEntry({"", "201", "Ana", "", "", ""});
  httplib::Client c = Client();
  auto page = c.Get("/directory");
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(page->body, Not(HasSubstr("name=\"csrf\"")));
  EXPECT_EQ(TableRows(page->body, "directory").size(), 1u);
  EXPECT_EQ(c.Post("/directory", httplib::Params{{"do", "remove"}, {"extension", "201"},
                                                 {"csrf", "x"}})
                ->status,
            401);
  EXPECT_TRUE(store_->GetDirectoryEntry("", "201"));
}

// Puts requests in several states into the store, queued, given up and scheduled, and checks that
// the page shows each as its JSON twin describes it, only newest first.
TEST_P(ConsoleTest, TheRequestsPageShowsTheRowsOfItsJsonTwin) {
  AddAccount();
  store_->Enqueue("main", "66", "201", "5");
  store_->Enqueue("other", "67", "202", "9");
  // A category and a message with markup in them, so that the comparison covers escaped values
  // too.
  const std::int64_t odd = store_->Enqueue("main", "67", "203", "<7>");
  LeaseHolder holder;  // only a command host's lease changes a request
  ASSERT_TRUE(store_->AcquireLease("main", {"test:1", "test", 1, ""}, 15, &holder));
  const LeaseToken lease{"main", holder.generation};
  store_->SetLastMessage(lease, odd, "<b>odd</b> \"reply\" & more");
  Request taken;
  // Takes the first request of exchange main, the one for 201; the one for the other exchange is
  // not covered by this lease.
  ASSERT_EQ(store_->TakeOldest(lease, &taken), DeliveryResult::kDone);
  store_->SetResult(lease, taken.id, "0001");
  // Ends that request as given up after three attempts.
  store_->Finish(lease, taken.id, 3, Outcome::kGivenUp);
  NewRequest temporary{"main", "66", "204", "5", "open", RequestOrigin::kConsole, "anna", "", ""};
  const ScheduledRevert back{"67", "3", "local", "", "2026-12-24 18:00:00"};
  // This stores two requests, the change itself and its way back, which waits for its due time.
  // With the three above that makes five rows.
  store_->EnqueueRequest(temporary, &back);
  const std::string session = LogIn().first;
  const std::vector<std::vector<std::string>> rows = TableRows(Body("/requests", session), "requests");
  const json twin = json::parse(Body("/api/requests", session));
  ASSERT_EQ(rows.size(), 5u);
  ASSERT_EQ(twin.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const json& r = twin[twin.size() - 1 - i];  // the page shows the newest first
    std::string outcome = r["outcome"];
    // The JSON has "given-up" where the page has "given up".
    std::replace(outcome.begin(), outcome.end(), '-', ' ');
    std::string state = r["state"];
    // A scheduled request shows when it is due; the other states stand alone.
    if (state == "scheduled") state += " for " + r["due_at"].get<std::string>();
    const std::vector<std::string> expected = {
        std::to_string(r["id"].get<long long>()), r["action"], r["directory_number"], r["profile"],
        r["category"], state, outcome, std::to_string(r["attempts"].get<int>()), r["queued_at"],
        r["finished_at"], r["last_message"]};
    EXPECT_EQ(rows[i], expected) << "row " << i;
  }
  // Row 4 is the oldest request, the one given up, and row 0 the newest, the way back to the
  // profile "local".
  EXPECT_EQ(rows[4][6], "given up");
  EXPECT_EQ(rows[0][5], "scheduled for 2026-12-24 18:00:00");
  EXPECT_EQ(rows[0][3], "local");
}

// The form offers the profiles when there are any (else the category, as
// before), queues as the visitor's account with its reason, and says which
// way back of an earlier temporary change it cancelled.
TEST_P(ConsoleTest, TheFormNamesTheProfilesAndQueuesAsTheAccount) {
  AddAccount();
  {
    const std::string page = Body("/requests", LogIn().first);
    EXPECT_THAT(page, HasSubstr("name=\"category\""));
    EXPECT_THAT(page, Not(HasSubstr("name=\"profile\"")));
    EXPECT_THAT(page, HasSubstr("name=\"reason\""));
  }
  Stop();
  // The profiles are handed over when the console starts, so they are set while it is stopped.
  profiles_ = {{"barred", "9"}, {"local", "3"}, {"open", "5"}};
  Start(false);
  // A new login, as the console has been started anew since the first one.
  const auto [session, csrf] = LogIn();
  const std::string page = Body("/requests", session);
  EXPECT_THAT(page, HasSubstr("<select name=\"profile\">"));
  EXPECT_THAT(page, HasSubstr(">open (5)</option>"));
  EXPECT_THAT(page, Not(HasSubstr("name=\"category\"")));

  // A temporary change from the command line, whose way back the
  // account's newer request for the extension cancels.
  NewRequest temporary{"main", "66", "201", "5", "open", RequestOrigin::kCommandLine, "alice", "", ""};
  const ScheduledRevert back{"67", "3", "local", "", "2026-12-24 18:00:00"};
  // Keeps the numbers of both requests, the change and its way back, for the notice checked below.
  const Enqueued t = store_->EnqueueRequest(temporary, &back);
  httplib::Client c = Client();
  auto ok = c.Post("/requests", WithCookie(session),
                   httplib::Params{{"action", "bar"}, {"number", "201"}, {"profile", "barred"},
                                   {"reason", "left the company"}, {"csrf", csrf}});
  ASSERT_EQ(ok->status, 303);
  const Request queued = store_->ListRequests("main").back();
  EXPECT_EQ(queued.profile, "barred");
  EXPECT_EQ(queued.category, "9");
  EXPECT_EQ(queued.origin, RequestOrigin::kConsole);
  EXPECT_EQ(queued.requested_by, "anna");
  EXPECT_EQ(queued.reason, "left the company");
  // The notice spells out the profile's category, and names the way back that the new request made
  // pointless.
  EXPECT_THAT(Body(ok->get_header_value("Location"), session),
              HasSubstr("request #" + std::to_string(queued.id) +
                        " queued for exchange main: bar 201, profile barred (category 9); "
                        "request #" + std::to_string(t.revert_id) + ", the way back of request #" +
                        std::to_string(t.id) + " due at 2026-12-24 18:00:00, is cancelled"));
  // The requests are in the order they were stored: the change, its way back and the new one, so
  // index 1 is the way back.
  EXPECT_EQ(store_->ListRequests("main")[1].outcome, Outcome::kCancelled);

  const httplib::Headers h = {{"Cookie", session}, {"X-CSRF-Token", csrf}};
  // A request names exactly one of profile and category, the profile must be a known one, and the
  // reason may not hold a line end. The text is looked for in the message of an accepted request
  // and in the error of a refused one.
  const struct {
    const char* body;
    int status;
    const char* said;
  } kApi[] = {
      {R"({"action":"permit","directory_number":"202","profile":"open"})", 201,
       "permit 202, profile open (category 5)"},
      {R"({"action":"permit","directory_number":"202","category":"7"})", 201,
       "permit 202, category 7"},
      {R"({"action":"permit","directory_number":"202","profile":"vip"})", 400,
       "profile \"vip\" is not one of [profiles]: barred, local or open"},
      {R"({"action":"permit","directory_number":"202","profile":"open","category":"5"})", 400,
       "a request names a profile or a category, not both"},
      {R"({"action":"permit","directory_number":"202"})", 400,
       "a request needs a profile or a category"},
      {R"({"action":"permit","directory_number":"202","profile":"open","reason":"a\nb"})", 400,
       "the reason must be one line"},
  };
  for (const auto& k : kApi) {
    SCOPED_TRACE(k.body);
    auto res = c.Post("/api/requests", h, k.body, "application/json");
    EXPECT_EQ(res->status, k.status);
    const json answer = json::parse(res->body);
    EXPECT_THAT(answer[k.status == 201 ? "message" : "error"].get<std::string>(), HasSubstr(k.said));
  }
  auto refused = c.Post("/requests", WithCookie(session),
                        httplib::Params{{"action", "bar"}, {"number", "202"}, {"profile", "vip"},
                                        {"csrf", csrf}});
  EXPECT_EQ(refused->status, 400);
  EXPECT_THAT(refused->body, HasSubstr(Escape("profile \"vip\" is not one of [profiles]")));
  const json list = json::parse(Body("/api/requests", session));
  // The change, its way back, the form's request and the two accepted by the API; the refused ones
  // left nothing. The last was given by its category and has an empty profile.
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[3]["profile"], "open");
  EXPECT_EQ(list[4]["profile"], "");
}

// /audit shows who, why, what, when and the outcome of every request, the
// rows of /api/audit; for a logged-in account only, even with reading open.
TEST_P(ConsoleTest, TheAuditPageShowsTheRowsOfItsJsonTwin) {
  AddAccount();
  LeaseHolder holder;
  ASSERT_TRUE(store_->AcquireLease("main", {"test:1", "test", 1, ""}, 15, &holder));
  const LeaseToken lease{"main", holder.generation};
  // The first request belongs to the day before, so that the date filters below have something to
  // leave out.
  clock_.Set({2026, 12, 23, 9, 0, 0});
  store_->EnqueueRequest(
      {"main", "67", "201", "9", "", RequestOrigin::kConsole, "anna", "<b>premium</b> & more", ""},
      nullptr);
  Request taken;
  ASSERT_EQ(store_->TakeOldest(lease, &taken), DeliveryResult::kDone);
  // Three seconds between queuing and finishing give a finish time of 09:00:03, different from the
  // time it was queued.
  clock_.Advance(std::chrono::seconds(3));
  ASSERT_EQ(store_->Finish(lease, taken.id, 0, Outcome::kExecuted), DeliveryResult::kDone);
  // Back to the usual time before the other requests are queued and before the login.
  clock_.Set(kNow);
  const ScheduledRevert back{"67", "9", "barred", "end of a temporary change",
                             "2026-12-24 18:00:00"};
  store_->EnqueueRequest({"main", "66", "201", "5", "open", RequestOrigin::kCommandLine, "alice",
                          "", ""},
                         &back);
  // A fourth request, without origin or account, which the page must show as "(not recorded)".
  store_->Enqueue("other", "66", "301", "5");

  const std::string session = LogIn().first;
  const std::string page = Body("/audit", session);
  EXPECT_THAT(page, Not(HasSubstr("<b>premium")));
  const std::vector<std::vector<std::string>> rows = TableRows(page, "audit");
  const json twin = json::parse(Body("/api/audit", session));
  ASSERT_EQ(rows.size(), 4u);
  ASSERT_EQ(twin.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    // Columns 3, 5 and 7 are wordings made for the page, so they are not in this comparison and
    // are checked against fixed texts below.
    const json& r = twin[twin.size() - 1 - i];  // the page shows the newest first
    ASSERT_EQ(rows[i].size(), 9u);
    EXPECT_EQ(rows[i][0], std::to_string(r["id"].get<long long>()));
    EXPECT_EQ(rows[i][1], r["exchange"]);
    EXPECT_EQ(rows[i][2], r["queued_at"]);
    EXPECT_EQ(rows[i][4], r["reason"]);
    EXPECT_EQ(rows[i][6], r["finished_at"]);
    EXPECT_EQ(rows[i][8], r["last_message"]);
  }
  // Who, what and how it stands, as people read them.
  const std::vector<std::vector<std::string>> kShown = {
      {"other", "(not recorded)", "permit 301, category 5", "queued"},
      {"main", "revert of request #2", "bar 201, profile barred (category 9)",
       "scheduled, due 2026-12-24 18:00:00"},
      {"main", "alice (command line)", "permit 201, profile open (category 5)", "queued"},
      {"main", "anna (console)", "bar 201, category 9", "executed"},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    // Who asked, what for and how it stands, with the exchange in front to tell the rows apart.
    EXPECT_EQ((std::vector<std::string>{rows[i][1], rows[i][3], rows[i][5], rows[i][7]}),
              kShown[i]);
  }
  EXPECT_EQ(twin[0]["requested_by"], "anna");
  EXPECT_EQ(twin[0]["origin"], "console");
  EXPECT_EQ(twin[0]["reason"], "<b>premium</b> & more");
  EXPECT_EQ(twin[0]["finished_at"], "2026-12-23 09:00:03");
  // The API lists the oldest first, so index 2 is the third request, the way back of number 2. The
  // others have null here.
  EXPECT_EQ(twin[2]["revert_of"], 2);
  EXPECT_TRUE(twin[1]["revert_of"].is_null());

  // The dates are those of queuing: the way back is found on the 24th because it was stored then.
  // Both ends of the period are included.
  const struct {
    const char* query;
    std::vector<long long> ids;
  } kFilters[] = {
      {"?from=2026-12-24", {2, 3, 4}},
      {"?to=2026-12-23", {1}},
      {"?exchange=other", {4}},
      {"?from=2026-12-24&to=2026-12-24&exchange=main", {2, 3}},
  };
  for (const auto& f : kFilters) {
    SCOPED_TRACE(f.query);
    std::vector<long long> ids;
    for (const json& r : json::parse(Body(std::string("/api/audit") + f.query, session))) {
      ids.push_back(r["id"].get<long long>());
    }
    EXPECT_EQ(ids, f.ids);
    EXPECT_EQ(TableRows(Body(std::string("/audit") + f.query, session), "audit").size(),
              f.ids.size());
  }
  httplib::Client c = Client();
  auto bad = c.Get("/api/audit?from=24.12.2026", WithCookie(session));
  EXPECT_EQ(bad->status, 400);
  EXPECT_THAT(json::parse(bad->body)["error"].get<std::string>(),
              HasSubstr("from date \"24.12.2026\" must be YYYY-MM-DD"));

  // Reading opened to anyone does not open the audit.
  Stop();
  Start(true);
  httplib::Client stranger = Client();  // the console's new port
  EXPECT_EQ(stranger.Get("/api/requests")->status, 200);
  EXPECT_EQ(stranger.Get("/api/audit")->status, 401);
  auto login = stranger.Get("/audit");
  EXPECT_EQ(login->status, 401);
  EXPECT_THAT(login->body, HasSubstr("name=\"password\""));
  // The same console does answer the audit for a logged-in account, so the 401 above is about the
  // missing login.
  EXPECT_EQ(stranger.Get("/api/audit", WithCookie(LogIn().first))->status, 200);
}

// Writes the rows of two hosts, one healthy in its line but unable to write to the store and one
// long silent, and compares the status page with its JSON twin.
TEST_P(ConsoleTest, TheStatusPageShowsTheRowsOfItsJsonTwin) {
  AddAccount();
  AddCalls();
  HostStatus s;
  s.exchange = "main";
  s.mode = "collect";
  s.channel = "pty:/dev/pts/7";
  s.connected = true;
  s.host_name = "box";
  s.pid = 4242;
  s.started_at = "2026-12-24 08:00:00";
  s.heartbeat_at = "2026-12-24 14:59:58";
  s.last_line_at = "2026-12-24 14:10:00";
  s.last_call_at = "2026-12-24 14:10:01";
  s.spool_held = 2;
  s.store_state = "cannot write";
  s.store_error = "database or disk is full";
  store_->WriteHostStatus(s);
  // The same structure is reused for the second host: what is not set again here, such as its
  // process number and held lines, stays as for the first.
  s.mode = "command";
  s.exchange = "other";
  s.connected = false;
  s.store_state = "ok";
  s.store_error = "";
  // An hour old, so this host counts as not running although its row is there.
  s.heartbeat_at = "2026-12-24 14:00:00";
  store_->WriteHostStatus(s);
  store_->Enqueue("main", "66", "201", "5");
  const std::string session = LogIn().first;
  const std::string page = Body("/status", session);
  const json twin = json::parse(Body("/api/status", session));
  const std::vector<std::vector<std::string>> hosts = TableRows(page, "hosts");
  ASSERT_EQ(hosts.size(), 2u);
  ASSERT_EQ(twin["hosts"].size(), hosts.size());
  EXPECT_EQ(twin["hosts"][0]["store_state"], "cannot write");
  EXPECT_EQ(twin["hosts"][1]["store_state"], "ok");
  for (size_t i = 0; i < hosts.size(); ++i) {
    const json& h = twin["hosts"][i];
    // The page's state is put together from three values: whether the host is alive, whether it is
    // connected, and the store's error when it cannot write.
    const std::string state =
        std::string(h["alive"] ? "running" : "not running") +
        (h["connected"] ? ", connected" : ", not connected") +
        (h["store_state"] == "cannot write"
             ? ", billing store cannot write (" + h["store_error"].get<std::string>() + ")"
             : "");
    const std::string host = h["host_name"].get<std::string>() + " pid " +
                             std::to_string(h["pid"].get<long long>()) + ", since " +
                             h["started_at"].get<std::string>();
    ASSERT_EQ(hosts[i].size(), 9u);
    // Column 5 is left out here and looked at in the test of a collector whose line is down.
    EXPECT_EQ((std::vector<std::string>{hosts[i][0], hosts[i][1], hosts[i][2], hosts[i][3], hosts[i][4],
                                        hosts[i][6], hosts[i][7], hosts[i][8]}),
              (std::vector<std::string>{h["exchange"], h["mode"], state, h["channel"], host,
                                        h["last_line_at"], h["last_call_at"],
                                        std::to_string(h["spool_held"].get<long long>())}));
  }
  // Reads a count from the JSON as text, either from within a group or, without a second name,
  // from the top level.
  const auto count = [&](const char* a, const char* b) {
    return std::to_string((b == nullptr ? twin[a] : twin[a][b]).get<long long>());
  };
  const std::vector<std::vector<std::string>> facts = TableRows(page, "facts");
  const std::vector<std::vector<std::string>> expected = {
      {"calls today (" + twin["today"]["date"].get<std::string>() + ")", count("today", "calls")},
      {"requests queued", count("requests", "queued")},
      {"requests in hand", count("requests", "in_hand")},
      {"requests finished today", count("requests", "finished_today")},
      {"database", twin["database"]},
      {"schema version", count("schema_version", nullptr)}};
  EXPECT_EQ(facts, expected);
  EXPECT_THAT(page, HasSubstr(std::string("id=\"collector\">") +
                              (twin["collector_alive"] ? "alive" : "not alive") + "<"));
  EXPECT_THAT(page, HasSubstr(Escape(twin["collector"].get<std::string>())));
}

// A collector that runs while its line is down is not shown alive: the
// status line, the status page and /api/status read the row by the rule
// of `pbxhost status` (60 s of a line down, unless set otherwise).
TEST_P(ConsoleTest, ACollectorWhoseLineIsDownIsNotShownAlive) {
  AddAccount();
  const std::string session = LogIn().first;
  // Counted from 15:00:00, a line down for 30 s is still within the rule and one down for 120 s is
  // past it. A heartbeat ten minutes old means not alive, whatever the line's state. One 5 s ahead
  // of the clock, as from a host whose clock runs fast, counts as alive.
  const struct {
    const char* heartbeat;
    const char* line_down_since;
    const char* state;    // the status line's word
    const char* host;     // the hosts table's state
    bool alive;
  } kCases[] = {
      {"2026-12-24 14:59:58", "", "alive", "running, connected", true},
      {"2026-12-24 14:59:58", "2026-12-24 14:59:30", "alive", "running, not connected", true},
      {"2026-12-24 14:59:58", "2026-12-24 14:58:00", "line down",
       "running, line down since 2026-12-24 14:58:00", false},
      {"2026-12-24 14:50:00", "2026-12-24 14:40:00", "not alive", "not running, not connected",
       false},
      {"2026-12-24 15:00:05", "", "alive", "running, connected", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.heartbeat) + " / " + c.line_down_since);
    HostStatus s;
    s.exchange = "main";
    s.mode = "collect";
    s.channel = "tcp:ts1:4001";
    s.heartbeat_at = c.heartbeat;
    s.line_down_since = c.line_down_since;
    // A host with a time since which its line is down is not connected, so the two fields cannot
    // contradict each other in a case.
    s.connected = s.line_down_since.empty();
    // Each case overwrites the row of exchange main, which is why the table below has one host
    // only.
    ASSERT_TRUE(store_->WriteHostStatus(s));
    const std::string page = Body("/status", session);
    EXPECT_THAT(page, HasSubstr(std::string("id=\"collector\">") + c.state + "<"));
    const std::vector<std::vector<std::string>> hosts = TableRows(page, "hosts");
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0][2], c.host);
    // For the heartbeat ahead of the clock the page must not show a negative value here.
    EXPECT_THAT(hosts[0][5], Not(HasSubstr("-")));
    const json api = json::parse(Body("/api/status", session));
    EXPECT_EQ(api["collector_alive"], c.alive);
    EXPECT_EQ(api["collector_state"], c.state);
    EXPECT_EQ(api["hosts"][0]["line_down_since"], c.line_down_since);
    EXPECT_EQ(api["hosts"][0]["line_down"], std::string(c.state) == "line down");
  }
}

// A page asked for before the login comes back after it, its query
// encoded and read back byte for byte.
TEST_P(ConsoleTest, APageAskedForComesBackWithItsQuery) {
  AddAccount();
  httplib::Client c = Client();
  // The values hold an ampersand, an equals sign and a space, which would break the query apart if
  // they were put back without encoding.
  auto asked = c.Get("/calls?number_prefix=%26%3D&extension=2%201");
  ASSERT_EQ(asked->status, 401);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(asked->body, m, std::regex("name=\"next\" value=\"([^\"]*)\"")));
  const std::string next = Unescape(m[1]);
  // The query is built anew from its decoded values, so its parameters come back in the order of
  // their names and not as they were typed.
  EXPECT_EQ(next, "/calls?extension=2%201&number_prefix=%26%3D");
  auto res = c.Post("/login", WithCookie(CookieOf(*asked, "pbx_login")),
                    httplib::Params{{"csrf", CsrfOf(asked->body)}, {"user", "anna"},
                                    {"password", kPassword}, {"next", next}});
  ASSERT_EQ(res->status, 303);
  auto back = c.Get(next, WithCookie(CookieOf(*res, "pbx_session")));
  // The extension "2 1" is not valid, and the message repeats it with its space, which shows that
  // the value got through the login unchanged.
  EXPECT_EQ(back->status, 400);
  EXPECT_THAT(back->body, HasSubstr(Escape("extension \"2 1\" must be")));
}

// The open alerts on the page and its JSON twin; acknowledging needs a
// session and its token, is done once, and takes the alert off the page.
TEST_P(ConsoleTest, OpenAlertsAreShownAndAcknowledgedWithTheSessionsToken) {
  AddAccount();
  // A subject with markup characters, to be escaped on the page and left as it is in the JSON.
  const std::int64_t first = store_->AddAlert(
      {"budget:Sales:warn", "main", "budget-warn", "Budget <Sales> at 80 %", "80.00 of 100.00"},
      nullptr);
  // Records that the alert went out by e-mail, which the page and email_sent_at in the JSON have
  // to show.
  store_->RecordDelivery(first, AlertChannel::kEmail);
  const std::int64_t second =
      store_->AddAlert({"rule:premium:201", "main", "rule", "Premium call from 201", ""}, nullptr);
  const auto [session, csrf] = LogIn();
  httplib::Client c = Client();
  EXPECT_EQ(c.Get("/api/alerts")->status, 401);  // no session

  const std::string page = Body("/alerts", session);
  EXPECT_THAT(page, HasSubstr("2 open alerts."));
  EXPECT_THAT(page, HasSubstr(Escape("Budget <Sales> at 80 %")));
  EXPECT_THAT(page, HasSubstr("e-mail 2026-"));
  EXPECT_THAT(page, HasSubstr("name=\"id\" value=\"" + std::to_string(second) + "\""));
  json j = json::parse(Body("/api/alerts", session));
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["id"], first);
  EXPECT_EQ(j[0]["subject"], "Budget <Sales> at 80 %");
  EXPECT_NE(j[0]["email_sent_at"], "");

  // The acknowledging form for an alert, with no csrf field when the token is empty.
  const auto form = [&](std::int64_t id, const std::string& token) {
    httplib::Params p = {{"id", std::to_string(id)}};
    if (!token.empty()) p.emplace("csrf", token);
    return p;
  };
  EXPECT_EQ(c.Post("/alerts", form(first, csrf))->status, 401);
  EXPECT_EQ(c.Post("/alerts", WithCookie(session), form(first, ""))->status, 403);
  // Neither of the two refused posts may have closed the alert.
  EXPECT_TRUE(store_->GetAlert(first)->open());
  auto done = c.Post("/alerts", WithCookie(session), form(first, csrf));
  ASSERT_EQ(done->status, 303);
  EXPECT_THAT(Body(done->get_header_value("Location"), session),
              HasSubstr("alert #" + std::to_string(first) + " acknowledged"));
  EXPECT_EQ(store_->GetAlert(first)->acknowledged_by, "anna");
  // An alert already acknowledged, a number no alert has and a value that is no number get three
  // different statuses.
  const struct {
    std::string id;
    int status;
    const char* says;
  } kRefused[] = {{std::to_string(first), 409, "was acknowledged already"},
                  {std::to_string(second + 10), 404, "there is no alert #"},
                  {"x1", 400, "id must be an alert"}};
  for (const auto& k : kRefused) {
    SCOPED_TRACE(k.id);
    auto again = c.Post("/alerts", WithCookie(session), httplib::Params{{"id", k.id}, {"csrf", csrf}});
    EXPECT_EQ(again->status, k.status);
    EXPECT_THAT(again->body, HasSubstr(k.says));
  }

  const httplib::Headers h = {{"Cookie", session}, {"X-CSRF-Token", csrf}};
  // The API takes the alert's number as a JSON number, and answers with the account that
  // acknowledged it.
  auto api = c.Post("/api/alerts", h, "{\"id\": " + std::to_string(second) + "}", "application/json");
  ASSERT_EQ(api->status, 200) << api->body;
  EXPECT_EQ(json::parse(api->body)["acknowledged_by"], "anna");
  EXPECT_THAT(Body("/alerts", session), HasSubstr("0 open alerts."));
  // An acknowledged alert is only hidden from the open list; all=1 still returns both.
  EXPECT_EQ(json::parse(Body("/api/alerts?all=1", session)).size(), 2u);
}

// Runs each test above once per engine and puts the engine's name into the test's name.
INSTANTIATE_TEST_SUITE_P(Engines, ConsoleTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

// Checks the helpers for the listening address and the Host header on their own, without a server.
// An IPv6 address needs its brackets next to a port, and they are not part of the host returned.
TEST(ListenTest, AddressesAndLoopback) {
  std::string host;
  int port = 0;
  EXPECT_TRUE(ParseListen("127.0.0.1:8080", &host, &port));
  EXPECT_EQ(host, "127.0.0.1");
  EXPECT_EQ(port, 8080);
  EXPECT_TRUE(ParseListen("[::1]:0", &host, &port));
  EXPECT_EQ(host, "::1");
  EXPECT_EQ(port, 0);
  // No port, no host, a port past 65535, an IPv6 address whose last colon could belong to it or to
  // the port, a bracket not followed by a colon, and a port with a letter in it.
  for (const char* bad : {"8080", "127.0.0.1", "127.0.0.1:", ":80", "h:99999", "::1:80", "[::1]80", "h:8o"}) {
    EXPECT_FALSE(ParseListen(bad, &host, &port)) << bad;
  }
  EXPECT_TRUE(IsLoopback("127.0.0.1"));
  EXPECT_TRUE(IsLoopback("::1"));
  EXPECT_TRUE(IsLoopback("localhost"));
  // This address means all interfaces, so a console listening on it can be reached from other
  // machines and does not count as loopback.
  EXPECT_FALSE(IsLoopback("0.0.0.0"));
  EXPECT_FALSE(IsLoopback("192.168.1.2"));
  EXPECT_EQ(HostHeaderName("localhost:8080"), "localhost");
  EXPECT_EQ(HostHeaderName("[::1]:8080"), "::1");
  EXPECT_EQ(HostHeaderName("127.0.0.1"), "127.0.0.1");
  // A bracket that is never closed gives an empty name, which matches no loopback name.
  EXPECT_EQ(HostHeaderName("[::1"), "");
}

}  // namespace
}  // namespace pbxhost::web
