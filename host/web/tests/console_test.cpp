// The console's routes over HTTP, against a real store in a fresh
// database of each engine (SQLite, and PostgreSQL in a cluster of the
// test's own): who may read and write, the CSRF check, what pages and the
// API answer, and that outside values come out escaped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <regex>
#include <thread>

#include "testkit/fake_clock.h"
#include "testkit/test_dir.h"
#include "host/requests/requests.h"
#include "host/settings/settings.h"
#include "testkit/pg_cluster.h"
#include "host/billing/output.h"
#include "host/web/console.h"
#include "host/web/html.h"
#include "host/web/users.h"

namespace pbxhost::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;
using pbxhost::testing::TestDir;

constexpr const char* kPassword = "correct horse";
const LocalTime kNow{2026, 12, 24, 15, 0, 0};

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
  for (const auto& [reference, c] : {std::pair{"&lt;", "<"}, std::pair{"&gt;", ">"},
                                     std::pair{"&quot;", "\""}, std::pair{"&#39;", "'"},
                                     std::pair{"&amp;", "&"}}) {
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
  const std::regex body_of("<table id=\"" + id + "\">[\\s\\S]*?<tbody>([\\s\\S]*?)</tbody>");
  if (!std::regex_search(html, table, body_of)) {
    ADD_FAILURE() << "no table " << id;
    return {};
  }
  const std::string body = table[1];
  const std::regex row("<tr>([\\s\\S]*?)</tr>"), cell("<td[^>]*>([\\s\\S]*?)</td>"), tag("<[^>]*>");
  std::vector<std::vector<std::string>> rows;
  for (auto r = std::sregex_iterator(body.begin(), body.end(), row); r != std::sregex_iterator(); ++r) {
    const std::string cells = (*r)[1];
    rows.emplace_back();
    for (auto c = std::sregex_iterator(cells.begin(), cells.end(), cell); c != std::sregex_iterator(); ++c) {
      rows.back().push_back(Unescape(std::regex_replace((*c)[1].str(), tag, "")));
    }
  }
  return rows;
}

// The address of the first link named `text` after the element `id`.
std::string LinkAfter(const std::string& html, const std::string& id, const std::string& text) {
  const size_t from = html.find("id=\"" + id + "\"");
  std::smatch m;
  const std::string rest = from == std::string::npos ? "" : html.substr(from);
  if (!std::regex_search(rest, m, std::regex("<a href=\"([^\"]*)\">" + text + "</a>"))) {
    ADD_FAILURE() << "no link " << text << " after " << id;
    return "/";
  }
  return Unescape(m[1]);
}

// A call's or a group's cost in the JSON as the pages show it.
std::string Cost(const json& row) {
  if (row["cost"].is_null()) return "unknown";
  const long long unknown = row.value("unpriced_calls", 0LL);
  return row["cost"].get<std::string>() +
         (unknown > 0 ? " + " + std::to_string(unknown) + " unknown" : "");
}

class ConsoleTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { Start(false); }
  void TearDown() override { Stop(); }

  void Start(bool open_reading) {
    OpenOptions o;
    o.create = true;
    o.exchange = "main";
    if (database_.empty()) {
      database_ = GetParam() == "sqlite" ? dir_ / "pbxhost.db"
                                         : testing::SharedPgCluster().NewDatabase();
    }
    store_ = OpenStore(database_, o);
    ConsoleOptions options;
    options.users_file = dir_ / "users";
    options.open_reading = open_reading;
    options.exchange = "main";
    options.tariff = Tariff{true, 50000, "EUR"};
    clock_.Set(kNow);
    options.clock = &clock_;
    options.loopback_hosts_only = true;  // as serve sets it on 127.0.0.1
    console_ = std::make_unique<Console>(store_.get(), options);
    server_ = std::make_unique<httplib::Server>();
    console_->Mount(server_.get());
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
  }

  void Stop() {
    server_->stop();
    thread_.join();
  }

  httplib::Client Client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_follow_location(false);
    return c;
  }

  httplib::Headers WithCookie(const std::string& cookie) { return {{"Cookie", cookie}}; }

  // Logs in through the form; the session cookie ("pbx_session=...") and
  // the session's CSRF token.
  std::pair<std::string, std::string> LogIn(const std::string& user = "anna") {
    httplib::Client c = Client();
    auto page = c.Get("/login");
    EXPECT_EQ(page->status, 200);
    const std::string login_cookie = CookieOf(*page, "pbx_login");
    auto res = c.Post("/login", WithCookie(login_cookie),
                      httplib::Params{{"csrf", CsrfOf(page->body)}, {"user", user},
                                      {"password", kPassword}});
    EXPECT_EQ(res->status, 303);
    const std::string session = CookieOf(*res, "pbx_session");
    auto requests = c.Get("/requests", WithCookie(session));
    EXPECT_EQ(requests->status, 200);
    return {session, CsrfOf(requests->body)};
  }

  static std::string CookieOf(const httplib::Result& res, const std::string& name) {
    return CookieOf(*res, name);
  }
  static std::string CookieOf(const httplib::Response& res, const std::string& name) {
    const std::string header = res.get_header_value("Set-Cookie");
    EXPECT_THAT(header, HasSubstr("HttpOnly"));
    EXPECT_THAT(header, HasSubstr("SameSite=Strict"));
    const size_t end = header.find(';');
    EXPECT_EQ(header.rfind(name + "=", 0), 0u) << header;
    return header.substr(0, end);
  }

  static std::string CsrfOf(const std::string& html) {
    std::smatch m;
    if (!std::regex_search(html, m, std::regex("name=\"csrf\" value=\"([0-9a-f]{64})\""))) return "";
    return m[1];
  }

  void AddAccount() { ::pbxhost::web::AddAccount(dir_ / "users", "anna", kPassword); }

  // The body of a page or API answer for the session; 200 expected.
  std::string Body(const std::string& path, const std::string& session) {
    auto res = Client().Get(path, WithCookie(session));
    if (!res) return "";
    EXPECT_EQ(res->status, 200) << path;
    return res->body;
  }

  // Seven calls over two days of December, three extensions, one suspect.
  void AddCalls() {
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
      CallRecord c = Call("k" + std::to_string(n), k.date, k.extension, k.number, k.pulses);
      if (n == 3) c.price = CallPrice{};  // stored before calls were priced
      c.start_time = "10:0" + std::to_string(n) + ":00";
      c.duration_seconds = 30 + 17 * n++;
      c.suspect = k.suspect;
      store_->AddCall(c);
    }
  }

  TestDir dir_;
  testing::FakeClock clock_;  // "today" is kNow; sessions end when the test says
  std::string database_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Console> console_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_P(ConsoleTest, WithoutAnAccountEverythingButTheLoginPageIs401) {
  httplib::Client c = Client();
  for (const char* path : {"/calls", "/reports", "/requests", "/status", "/api/calls",
                           "/api/calls.csv", "/api/reports", "/api/report", "/api/reports.csv",
                           "/api/report.csv", "/api/requests", "/api/status"}) {
    SCOPED_TRACE(path);
    auto res = c.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_THAT(res->body, HasSubstr("pbxhost user add NAME"));
  }
  auto login = c.Get("/login");
  EXPECT_EQ(login->status, 200);
  EXPECT_THAT(login->body, HasSubstr("no account yet"));
  auto post = c.Post("/api/requests", "{}", "application/json");
  EXPECT_EQ(post->status, 401);
}

TEST_P(ConsoleTest, LoginNeedsTheFormsTokenAndTheRightPassword) {
  AddAccount();
  httplib::Client c = Client();
  auto page = c.Get("/login");
  const std::string cookie = CookieOf(*page, "pbx_login");
  const std::string csrf = CsrfOf(page->body);
  ASSERT_FALSE(csrf.empty());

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
    EXPECT_THAT(res->get_header_value("Set-Cookie"), Not(HasSubstr("pbx_session")));
  }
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
    auto res = c.Post("/login", WithCookie(cookie),
                      httplib::Params{{"csrf", csrf}, {"user", "anna"}, {"password", kPassword},
                                      {"next", next}});
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), where) << next;
  }
}

TEST_P(ConsoleTest, ASessionEndsEightHoursAfterItsLastUse) {
  AddAccount();
  const auto [session, csrf] = LogIn();
  httplib::Client c = Client();
  const auto status = [&] { return c.Get("/api/calls", WithCookie(session))->status; };
  clock_.Advance(std::chrono::hours(8) - std::chrono::seconds(1));
  EXPECT_EQ(status(), 200) << "used within its lifetime: good for another 8 h";
  clock_.Advance(std::chrono::hours(8) - std::chrono::seconds(1));
  EXPECT_EQ(status(), 200);
  clock_.Advance(std::chrono::hours(8));
  EXPECT_EQ(status(), 401) << "eight hours without a use end it";
}

TEST_P(ConsoleTest, PagesAndApiNeedALoginAndShowTheStore) {
  AddAccount();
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
  j = json::parse(c.Get("/api/calls?from=&to=&extension=201", h)->body);
  EXPECT_EQ(j["total"], 2);
  EXPECT_EQ(j["calls"][0]["start_date"], "2026-12-01");  // sorted by start
  j = json::parse(c.Get("/api/calls?from=&to=&limit=1&offset=2", h)->body);
  EXPECT_EQ(j["total"], 3);
  ASSERT_EQ(j["calls"].size(), 1u);

  auto csv = c.Get("/api/calls.csv?from=2026-12-01&to=2026-12-31&number_prefix=098", h);
  EXPECT_EQ(csv->get_header_value("Content-Type"), "text/csv; charset=utf-8; header=present");
  EXPECT_THAT(csv->get_header_value("Content-Disposition"), HasSubstr("calls-2026-12-01-2026-12-31.csv"));
  EXPECT_EQ(csv->body,
            "start_date,start_time,duration_seconds,extension,dialled_number,pulses,exchange,"
            "destination,cost,currency\r\n"
            "2026-12-01,10:00:00,60,201,0981234,2,main,other,0.10,EUR\r\n"
            "2026-12-24,10:00:00,60,201,0981234,3,main,other,0.15,EUR\r\n");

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
      {"/api/report?by=week", "by \"week\" must be extension, day, month, number-prefix or destination"},
      {"/calls?min_duration=-3", "minimum duration \"-3\" must be a whole number"},
      {"/calls?extension=%3Cb%3E", "extension \"<b>\" must be 1 to 16 digits"},
  };
  for (const auto& b : kBad) {
    SCOPED_TRACE(b.path);
    auto res = c.Get(b.path, h);
    EXPECT_EQ(res->status, 400);
    if (res->get_header_value("Content-Type").rfind("application/json", 0) == 0) {
      EXPECT_THAT(json::parse(res->body)["error"].get<std::string>(), HasSubstr(b.error));
    } else {
      EXPECT_THAT(res->body, HasSubstr(Escape(b.error)));
    }
  }
  EXPECT_EQ(c.Get("/nothing-here", h)->status, 404);
}

TEST_P(ConsoleTest, OutsideTextIsEscapedOnEveryPage) {
  AddAccount();
  // Line noise can put anything into a call; the store keeps it as it came.
  CallRecord c = Call("k1", "2026-12-24", "<i>2", "<script>x</script>", 1);
  c.suspect = true;
  store_->AddCall(c);
  store_->Enqueue("main", "66", "201", "5");
  const std::int64_t id = store_->Enqueue("main", "67", "202", "9");
  store_->SetLastMessage(id, "<b>odd</b> \"reply\"");
  HostStatus s;
  s.exchange = "main";
  s.mode = "collect";
  s.channel = "pty:<dev>";
  s.heartbeat_at = "2026-12-24 14:59:50";
  s.connected = true;
  store_->WriteHostStatus(s);
  const auto [session, csrf] = LogIn();
  httplib::Client client = Client();
  for (const char* path : {"/calls?suspect=1", "/requests", "/status", "/reports?from=&to="}) {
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
  EXPECT_THAT(calls->body, HasSubstr("&lt;script&gt;x&lt;/script&gt;"));
  auto status = client.Get("/calls", WithCookie(session));
  EXPECT_THAT(status->body, HasSubstr("id=\"collector\">alive<"));  // 10 s old
}

TEST_P(ConsoleTest, QueuingNeedsASessionAndItsToken) {
  AddAccount();
  const auto [session, csrf] = LogIn();
  ASSERT_FALSE(csrf.empty());
  httplib::Client c = Client();
  const httplib::Params form = {{"action", "permit"}, {"number", "201"}, {"category", "5"}};
  const auto with = [&](const std::string& token) {
    httplib::Params p = form;
    if (!token.empty()) p.emplace("csrf", token);
    return p;
  };
  EXPECT_EQ(c.Post("/requests", with(csrf))->status, 401);  // no session
  EXPECT_EQ(c.Post("/requests", WithCookie(session), with(""))->status, 403);
  EXPECT_EQ(c.Post("/requests", WithCookie(session), with(std::string(64, '0')))->status, 403);
  EXPECT_TRUE(store_->ListRequests("").empty());

  auto ok = c.Post("/requests", WithCookie(session), with(csrf));
  EXPECT_EQ(ok->status, 303);
  std::vector<Request> queued = store_->ListRequests("");
  ASSERT_EQ(queued.size(), 1u);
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
  try {
    ValidateRequestArguments("20x", "5");
  } catch (const SettingsError& e) {
    expected = e.what();
  }
  ASSERT_FALSE(expected.empty());
  EXPECT_THAT(refused->body, HasSubstr(Escape(expected)));
  EXPECT_EQ(store_->ListRequests("").size(), 1u);

  // The API: JSON with the token in a header.
  httplib::Headers h = {{"Cookie", session}, {"X-CSRF-Token", csrf}};
  auto api = c.Post("/api/requests", h,
                    R"({"action":"bar","directory_number":"202","category":"9"})", "application/json");
  EXPECT_EQ(api->status, 201);
  EXPECT_EQ(json::parse(api->body)["message"].get<std::string>().substr(0, 9), "request #");
  auto form_type = c.Post("/api/requests", h, "action=bar", "application/x-www-form-urlencoded");
  EXPECT_EQ(form_type->status, 415);
  auto no_token = c.Post("/api/requests", WithCookie(session),
                         R"({"action":"bar","directory_number":"202","category":"9"})",
                         "application/json");
  EXPECT_EQ(no_token->status, 403);
  json list = json::parse(c.Get("/api/requests", WithCookie(session))->body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["action"], "bar");
  EXPECT_EQ(list[1]["state"], "queued");

  // Logging out ends the session.
  EXPECT_EQ(c.Post("/logout", WithCookie(session), httplib::Params{{"csrf", csrf}})->status, 303);
  EXPECT_EQ(c.Get("/api/requests", WithCookie(session))->status, 401);
}

TEST_P(ConsoleTest, ARemovedAccountLosesItsSession) {
  AddAccount();
  const auto [session, csrf] = LogIn();
  httplib::Client c = Client();
  EXPECT_EQ(c.Get("/api/status", WithCookie(session))->status, 200);
  ::pbxhost::web::AddAccount(dir_ / "users", "ben", kPassword);
  RemoveAccount(dir_ / "users", "anna");
  EXPECT_EQ(c.Get("/api/status", WithCookie(session))->status, 401);
}

TEST_P(ConsoleTest, OpenReadingStillGuardsWrites) {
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
  for (const std::string query : {"", "from=&to=", "from=2026-12-01&to=2026-12-31&extension=201",
                                  "from=&to=&suspect=1&min_duration=60", "from=&to=&limit=2&offset=1",
                                  "from=&to=&limit=2&page=3", "from=2026-12-02&to=2026-12-23"}) {
    SCOPED_TRACE(query);
    const std::string page = Body("/calls?" + query, session);
    const json twin = json::parse(Body(LinkAfter(page, "pager", "JSON"), session));
    const json same = json::parse(Body("/api/calls?" + query, session));
    EXPECT_EQ(same["calls"], twin["calls"]);
    EXPECT_EQ(same["total"], twin["total"]);
    const std::vector<std::vector<std::string>> rows = TableRows(page, "calls");
    ASSERT_EQ(rows.size(), twin["calls"].size());
    for (size_t i = 0; i < rows.size(); ++i) {
      const json& c = twin["calls"][i];
      const std::vector<std::string> expected = {
          c["start_date"], c["start_time"], FormatDuration(c["duration_seconds"].get<long long>()),
          c["extension"], c["dialled_number"], std::to_string(c["pulses"].get<int>()),
          c["destination"], Cost(c), c["exchange"]};
      EXPECT_EQ(rows[i], expected) << "row " << i;
    }
    const long long offset = twin["offset"], total = twin["total"];
    const std::string shown = std::to_string(total == 0 ? 0 : offset + 1) + "-" +
                              std::to_string(offset + static_cast<long long>(rows.size())) + " of " +
                              std::to_string(total) + " calls";
    EXPECT_THAT(page, HasSubstr("id=\"pager\">" + shown));
  }
  // Page by page, the pager's links walk the rows of the API's pages: the
  // seven calls, the suspect one with them, as 3 + 3 + 1.
  std::string page = Body("/calls?from=&to=&suspect=1&limit=3", session);
  std::vector<std::string> walked, listed;
  for (long long offset = 0; offset < 7; offset += 3) {
    for (const auto& row : TableRows(page, "calls")) walked.push_back(row[1]);
    const json twin = json::parse(
        Body("/api/calls?from=&to=&suspect=1&limit=3&offset=" + std::to_string(offset), session));
    for (const json& c : twin["calls"]) listed.push_back(c["start_time"]);
    if (offset + 3 < 7) page = Body(LinkAfter(page, "pager", "next"), session);
  }
  EXPECT_EQ(walked.size(), 7u);
  EXPECT_EQ(walked, listed);
}

TEST_P(ConsoleTest, TheReportsPageShowsTheRowsOfItsJsonTwin) {
  AddAccount();
  AddCalls();
  const std::string session = LogIn().first;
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
    const std::string key = by == "number-prefix" ? "prefix" : by;
    for (size_t i = 0; i < rows.size(); ++i) {
      const json& r = twin[i];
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
}

TEST_P(ConsoleTest, TheRequestsPageShowsTheRowsOfItsJsonTwin) {
  AddAccount();
  store_->Enqueue("main", "66", "201", "5");
  store_->Enqueue("other", "67", "202", "9");
  const std::int64_t odd = store_->Enqueue("main", "67", "203", "<7>");
  store_->SetLastMessage(odd, "<b>odd</b> \"reply\" & more");
  const std::optional<Request> taken = store_->TakeOldest("main");
  ASSERT_TRUE(taken);
  store_->SetResult(taken->id, "0001");
  store_->Finish(taken->id, 3, Outcome::kGivenUp);
  const std::string session = LogIn().first;
  const std::vector<std::vector<std::string>> rows = TableRows(Body("/requests", session), "requests");
  const json twin = json::parse(Body("/api/requests", session));
  ASSERT_EQ(rows.size(), 3u);
  ASSERT_EQ(twin.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const json& r = twin[twin.size() - 1 - i];  // the page shows the newest first
    std::string outcome = r["outcome"];
    std::replace(outcome.begin(), outcome.end(), '-', ' ');
    const std::vector<std::string> expected = {
        std::to_string(r["id"].get<long long>()), r["action"], r["directory_number"], r["category"],
        r["state"], outcome, std::to_string(r["attempts"].get<int>()), r["queued_at"],
        r["finished_at"], r["last_message"]};
    EXPECT_EQ(rows[i], expected) << "row " << i;
  }
  EXPECT_EQ(rows[2][5], "given up");
}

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
  store_->WriteHostStatus(s);
  s.mode = "command";
  s.exchange = "other";
  s.connected = false;
  s.heartbeat_at = "2026-12-24 14:00:00";
  store_->WriteHostStatus(s);
  store_->Enqueue("main", "66", "201", "5");
  const std::string session = LogIn().first;
  const std::string page = Body("/status", session);
  const json twin = json::parse(Body("/api/status", session));
  const std::vector<std::vector<std::string>> hosts = TableRows(page, "hosts");
  ASSERT_EQ(hosts.size(), 2u);
  ASSERT_EQ(twin["hosts"].size(), hosts.size());
  for (size_t i = 0; i < hosts.size(); ++i) {
    const json& h = twin["hosts"][i];
    const std::string state = std::string(h["alive"] ? "running" : "not running") +
                              (h["connected"] ? ", connected" : ", not connected");
    const std::string host = h["host_name"].get<std::string>() + " pid " +
                             std::to_string(h["pid"].get<long long>()) + ", since " +
                             h["started_at"].get<std::string>();
    ASSERT_EQ(hosts[i].size(), 9u);
    EXPECT_EQ((std::vector<std::string>{hosts[i][0], hosts[i][1], hosts[i][2], hosts[i][3], hosts[i][4],
                                        hosts[i][6], hosts[i][7], hosts[i][8]}),
              (std::vector<std::string>{h["exchange"], h["mode"], state, h["channel"], host,
                                        h["last_line_at"], h["last_call_at"],
                                        std::to_string(h["spool_held"].get<long long>())}));
  }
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

// A page asked for before the login comes back after it, its query
// encoded and read back byte for byte.
TEST_P(ConsoleTest, APageAskedForComesBackWithItsQuery) {
  AddAccount();
  httplib::Client c = Client();
  auto asked = c.Get("/calls?number_prefix=%26%3D&extension=2%201");
  ASSERT_EQ(asked->status, 401);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(asked->body, m, std::regex("name=\"next\" value=\"([^\"]*)\"")));
  const std::string next = Unescape(m[1]);
  EXPECT_EQ(next, "/calls?extension=2%201&number_prefix=%26%3D");
  auto res = c.Post("/login", WithCookie(CookieOf(*asked, "pbx_login")),
                    httplib::Params{{"csrf", CsrfOf(asked->body)}, {"user", "anna"},
                                    {"password", kPassword}, {"next", next}});
  ASSERT_EQ(res->status, 303);
  auto back = c.Get(next, WithCookie(CookieOf(*res, "pbx_session")));
  EXPECT_EQ(back->status, 400);
  EXPECT_THAT(back->body, HasSubstr(Escape("extension \"2 1\" must be")));
}

INSTANTIATE_TEST_SUITE_P(Engines, ConsoleTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

TEST(ListenTest, AddressesAndLoopback) {
  std::string host;
  int port = 0;
  EXPECT_TRUE(ParseListen("127.0.0.1:8080", &host, &port));
  EXPECT_EQ(host, "127.0.0.1");
  EXPECT_EQ(port, 8080);
  EXPECT_TRUE(ParseListen("[::1]:0", &host, &port));
  EXPECT_EQ(host, "::1");
  EXPECT_EQ(port, 0);
  for (const char* bad : {"8080", "127.0.0.1", "127.0.0.1:", ":80", "h:99999", "::1:80", "[::1]80", "h:8o"}) {
    EXPECT_FALSE(ParseListen(bad, &host, &port)) << bad;
  }
  EXPECT_TRUE(IsLoopback("127.0.0.1"));
  EXPECT_TRUE(IsLoopback("::1"));
  EXPECT_TRUE(IsLoopback("localhost"));
  EXPECT_FALSE(IsLoopback("0.0.0.0"));
  EXPECT_FALSE(IsLoopback("192.168.1.2"));
  EXPECT_EQ(HostHeaderName("localhost:8080"), "localhost");
  EXPECT_EQ(HostHeaderName("[::1]:8080"), "::1");
  EXPECT_EQ(HostHeaderName("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(HostHeaderName("[::1"), "");
}

}  // namespace
}  // namespace pbxhost::web
