// The console's shared parts: who is visiting (sessions, accounts, the CSRF
// check), the headers every answer carries, the Host-header check, and the
// routes, each with the check it needs before its page (pages/) runs.
#include "host/web/console.h"

#include <arpa/inet.h>

#include <algorithm>

#include "host/billing/billing.h"
#include "host/settings/settings.h"
#include "host/web/connections.h"
#include "host/web/pages/pages.h"
#include "host/web/site.h"
#include "host/web/users.h"

namespace pbxhost::web {
namespace {

enum class Gate {
  kOpen,   // anyone (the login forms check for themselves)
  kRead,   // a session, or anyone while reading is open and an account exists
  kWrite,  // a session and its CSRF token
  // A session, even while reading is open: who asked for what is for the
  // console's accounts.
  kAccount,
};

// The roles a route is for, as bits.
using Roles = unsigned;
constexpr Roles Bit(Role role) { return 1u << static_cast<unsigned>(role); }
constexpr Roles kAdmin = Bit(Role::kAdmin);
constexpr Roles kOperator = Bit(Role::kOperator);
constexpr Roles kClerk = Bit(Role::kClerk);
constexpr Roles kManager = Bit(Role::kManager);
constexpr Roles kEveryone = kAdmin | kOperator | kClerk | kManager;
// Calls, reports and their exports: every role, a manager its departments'.
constexpr Roles kBilling = kEveryone;
// Who reads the directory: the names behind every extension.
constexpr Roles kStaffList = kAdmin | kOperator | kClerk;
// A manager, while the setting managersMayRequest is true.
constexpr Roles kManagerWhenAllowed = 1u << 8;
// Requests: a manager only while managersMayRequest, for its extensions.
constexpr Roles kRequests = kAdmin | kOperator | kManagerWhenAllowed;

struct Route {
  bool post;
  const char* path;
  Gate gate;
  Roles roles;
  Handler handler;
};

// Every route, with its check and the roles it serves: the one place the
// console says who may use what.
const Route kRoutes[] = {
    {false, "/login", Gate::kOpen, kEveryone, LoginPage},
    {true, "/login", Gate::kOpen, kEveryone, LoginForm},
    {true, "/logout", Gate::kWrite, kEveryone, LogoutForm},
    {true, "/api/login", Gate::kOpen, kEveryone, LoginApi},
    {true, "/api/logout", Gate::kWrite, kEveryone, LogoutApi},
    {false, "/", Gate::kRead, kEveryone, HomePage},
    {false, "/api/home", Gate::kRead, kEveryone, HomeApi},
    {false, "/calls", Gate::kRead, kBilling, CallsPage},
    {false, "/api/calls", Gate::kRead, kBilling, CallsApi},
    {false, "/api/calls.csv", Gate::kRead, kBilling, CallsCsvApi},
    {false, "/api/calls.json", Gate::kRead, kBilling, CallsJsonApi},
    {false, "/reports", Gate::kRead, kBilling, ReportsPage},
    {false, "/api/reports", Gate::kRead, kBilling, ReportsApi},
    {false, "/api/reports.csv", Gate::kRead, kBilling, ReportsCsvApi},
    {false, "/api/reports/week-hours", Gate::kRead, kBilling, WeekHoursApi},
    {false, "/api/report", Gate::kRead, kBilling, ReportsApi},  // its first name, kept
    {false, "/api/report.csv", Gate::kRead, kBilling, ReportsCsvApi},
    {false, "/statements", Gate::kRead, kAdmin | kClerk | kManager, StatementsPage},
    {false, "/directory", Gate::kRead, kStaffList, DirectoryPage},
    {true, "/directory", Gate::kWrite, kAdmin, DirectoryForm},
    {false, "/api/directory", Gate::kRead, kStaffList, DirectoryApi},
    {true, "/api/directory", Gate::kWrite, kAdmin, DirectoryWriteApi},
    {false, "/requests", Gate::kRead, kRequests, RequestsPage},
    {true, "/requests", Gate::kWrite, kRequests, QueueForm},
    {false, "/api/requests", Gate::kRead, kRequests, RequestsApi},
    {true, "/api/requests", Gate::kWrite, kRequests, QueueApi},
    {false, "/audit", Gate::kAccount, kAdmin, AuditPage},
    {false, "/api/audit", Gate::kAccount, kAdmin, AuditApi},
    {false, "/api/audit/accounts", Gate::kAccount, kAdmin, AccountTrailApi},
    {false, "/alerts", Gate::kRead, kStaffList, AlertsPage},
    {true, "/alerts", Gate::kWrite, kAdmin | kOperator, AlertAckForm},
    {false, "/api/alerts", Gate::kRead, kStaffList, AlertsApi},
    {true, "/api/alerts", Gate::kWrite, kAdmin | kOperator, AlertAckApi},
    {false, "/account", Gate::kAccount, kEveryone, AccountPage},
    {true, "/account", Gate::kWrite, kEveryone, AccountForm},
    {false, "/api/account", Gate::kAccount, kEveryone, AccountApi},
    {true, "/api/account", Gate::kWrite, kEveryone, AccountWriteApi},
    {false, "/status", Gate::kRead, kEveryone, StatusPage},
    {false, "/api/status", Gate::kRead, kEveryone, StatusApi},
};

// Whether `role` may use `route`; requests are a manager's only while
// the settings allow it.
bool RoleMayUse(const Route& route, Role role, const ConsoleOptions& options) {
  if ((route.roles & Bit(role)) != 0) return true;
  return role == Role::kManager && (route.roles & kManagerWhenAllowed) != 0 &&
         options.managers_may_request;
}

// The route's check, then its page; a Refusal (or a bad value) thrown by
// either becomes the answer.
void Answer(Site& site, const Route& route, const HttpRequest& req, HttpResponse& res) {
  try {
    Visitor v;
    v.language = RequestLanguage(req);  // the login pages': the browser's
    if (route.gate == Gate::kWrite) v = site.CheckWrite(req);
    if (route.gate == Gate::kRead || route.gate == Gate::kAccount) {
      v = site.Visit(req);
      // Without any account nothing is open, not even for reading: the
      // operator has not set the console up yet.
      const bool open = route.gate == Gate::kRead && site.options().open_reading && v.accounts;
      if (!v.session && !open) {
        if (!IsApi(req)) return ShowLogin(site, req, res, "", 401);
        throw v.accounts ? Refusal{401, Text::kLogInFirst, {}} : Refusal{401, Text::kNoAccount, {}};
      }
    }
    if (route.gate != Gate::kOpen && v.account &&
        !RoleMayUse(route, v.account->role, site.options())) {
      const std::string what = std::string(route.post ? "POST " : "") + route.path;
      const Refusal r{403, std::string("the role ") + RoleName(v.account->role) +
                               " may not use " + what};
      if (IsApi(req)) throw r;
      // A page in the visitor's own frame: its menu, its name, its logout.
      const Language l = v.language;
      Frame frame = site.MakeFrame(Tr(l, Text::kRefused), "", v);
      frame.message =
          Element("p", {{"class", "error"}},
                  Html::Text(l == Language::kEnglish
                                 ? r.message
                                 : Tr(l, Text::kRoleMayNotUse, {RoleShown(l, v.account->role), what})));
      return SendPage(res, frame, Element("p", Link("/calls", Tr(l, Text::kMenuCalls))), r.status);
    }
    route.handler(site, req, res, v);
  } catch (const Refusal& r) {
    site.Refuse(req, res, r);
  } catch (const FilterError& e) {
    site.Refuse(req, res, FilterRefusal(e));
  } catch (const SettingsError& e) {
    site.Refuse(req, res, Refusal{400, e.what()});
  }
}

// Pages hold nothing from elsewhere and run no script; nothing may frame
// them, and nothing is cached (billing data and tokens). On loopback only a
// loopback name in the Host header is answered.
httplib::Server::HandlerResponse Guard(const ConsoleOptions& options, const HttpRequest& req,
                                       HttpResponse& res) {
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; style-src 'unsafe-inline'; img-src 'self'; "
                 "form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "same-origin");
  res.set_header("Cache-Control", "no-store");
  if (options.loopback_hosts_only && !IsLoopback(HostHeaderName(req.get_header_value("Host")))) {
    res.status = 421;
    res.set_content("this console answers only to a loopback name (localhost, 127.0.0.1, [::1])\n",
                    "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

}  // namespace

Site::Site(Store* store, ConsoleOptions options)
    : store_(store),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : system_clock_),
      sessions_(clock_, options_.session_seconds, options_.session_max_seconds),
      logins_(clock_) {}

Site::ReaderLease::ReaderLease(Site& s) : site(s) {
  {
    std::unique_lock<std::mutex> lock(site.readers_mutex_);
    site.reader_free_.wait(lock, [&] {
      return !site.idle_readers_.empty() || site.open_readers_ < std::max(1, site.options_.readers);
    });
    if (!site.idle_readers_.empty()) {
      store = std::move(site.idle_readers_.back());
      site.idle_readers_.pop_back();
      return;
    }
    ++site.open_readers_;
  }
  try {
    store = site.options_.open_reader();
  } catch (...) {
    std::lock_guard<std::mutex> lock(site.readers_mutex_);
    --site.open_readers_;
    site.reader_free_.notify_one();
    throw;
  }
}

Site::ReaderLease::~ReaderLease() {
  std::lock_guard<std::mutex> lock(site.readers_mutex_);
  if (store) {
    site.idle_readers_.push_back(std::move(store));
  } else {
    --site.open_readers_;
  }
  site.reader_free_.notify_one();
}

std::shared_ptr<Store> Site::HoldReader() {
  if (!options_.open_reader) {
    auto lock = std::make_shared<std::unique_lock<std::mutex>>(store_mutex_);
    return std::shared_ptr<Store>(lock, store_);
  }
  auto lease = std::make_shared<ReaderLease>(*this);
  return std::shared_ptr<Store>(lease, lease->store.get());
}

bool Site::HasAccounts() const { return !LoadAccounts(options_.users_file).empty(); }

Visitor Site::Visit(const HttpRequest& req) {
  Visitor v;
  const std::vector<Account> accounts = LoadAccounts(options_.users_file);
  v.accounts = !accounts.empty();
  v.token = Cookie(req, kSessionCookie);
  v.language = RequestLanguage(req);
  if (!v.token.empty()) {
    v.session = sessions_.Find(v.token);
    // An account removed since the login takes its sessions with it; a
    // new password, the sessions opened with the old one.
    const Account* account = v.session ? FindAccount(accounts, v.session->user) : nullptr;
    if (v.session && account == nullptr) {
      sessions_.RemoveUser(v.session->user);
      v.session.reset();
    } else if (v.session) {
      const std::string credential = HashFingerprint(account->hash);
      if (credential != v.session->credential) {
        sessions_.RemoveStale(v.session->user, credential);
        v.session.reset();
      } else {
        // Its role and departments as the file has them now: a change
        // holds from the next request.
        v.account = *account;
        v.account->hash.clear();
        if (account->language) v.language = *account->language;
      }
    }
  }
  return v;
}

Visitor Site::CheckWrite(const HttpRequest& req) {
  Visitor v = Visit(req);
  if (!v.accounts) throw Refusal{401, Text::kNoAccount, {}};
  if (!v.session) throw Refusal{401, Text::kLogInFirst, {}};
  const std::string token =
      req.has_header("X-CSRF-Token") ? req.get_header_value("X-CSRF-Token") : Param(req, "csrf");
  if (!SameSecret(token, v.session->csrf)) {
    throw Refusal{403, Text::kFormOutOfDate, {}};
  }
  return v;
}

std::optional<std::string> Site::CheckPassword(const std::string& name, const std::string& password) {
  const std::vector<Account> accounts = LoadAccounts(options_.users_file);
  const Account* a = FindAccount(accounts, name);
  std::lock_guard<std::mutex> lock(login_mutex_);
  if (dummy_hash_.empty()) dummy_hash_ = HashPassword(RandomToken());
  const bool ok = VerifyPassword(a != nullptr ? a->hash : dummy_hash_, password);
  if (!ok || a == nullptr) return std::nullopt;
  return HashFingerprint(a->hash);
}

LoginCheck Site::CheckLogin(const HttpRequest& req, const std::string& name,
                            const std::string& password) {
  LoginCheck check;
  const std::string address = ClientKey(req.remote_addr);
  check.retry_after = logins_.Admit(name, address);
  if (check.retry_after > 0) return check;
  check.credential = CheckPassword(name, password);
  if (check.credential) logins_.Succeeded(name, address);
  return check;
}

bool Site::Masked(const Visitor& v) const {
  if (options_.mask_digits <= 0) return false;
  return !v.account || (v.account->role != Role::kAdmin && v.account->role != Role::kClerk);
}

void Site::MaskCalls(const Visitor& v, std::vector<CallRecord>* calls) const {
  if (!Masked(v)) return;
  for (CallRecord& c : *calls) c.dialled_number = MaskNumber(c.dialled_number, options_.mask_digits);
}

std::optional<std::vector<std::string>> Site::Scope(const Visitor& v) const {
  if (v.account && v.account->role == Role::kManager) return v.account->departments;
  return std::nullopt;
}

bool Site::MayUse(const Visitor& v, bool post, const std::string& path) const {
  for (const Route& route : kRoutes) {
    if (route.post != post || path != route.path) continue;
    if (!v.account) return route.gate != Gate::kAccount && (!post || route.gate == Gate::kOpen);
    return RoleMayUse(route, v.account->role, options_);
  }
  return false;
}

void Site::RecordAccount(const HttpRequest& req, const std::string& account,
                         const std::string& event, const std::string& by,
                         const std::string& detail) {
  AccountEvent e;
  e.at = DateTimeText(Now());
  e.account = account.substr(0, 64);  // a name as typed: no longer than the back-off keeps
  e.event = event;
  e.address = req.remote_addr;
  e.by = by;
  e.detail = detail;
  WithStore([&](Store& store) { store.AddAccountEvent(e); });
}

Frame Site::MakeFrame(const std::string& title, const std::string& active, const Visitor& v) {
  Frame f;
  f.title = title;
  f.active = active;
  f.language = v.language;
  if (v.session) {
    f.user = v.session->user +
             (v.account ? " (" + RoleShown(v.language, v.account->role) + ")" : "");
    f.csrf = v.session->csrf;
  }
 if (!MayUse(v, false, "/")) f.hidden.push_back("home");
  for (const char* page : {"calls", "reports", "statements", "directory", "requests", "audit", "alerts",
                           "status"}) {
    if (!MayUse(v, false, std::string("/") + page)) f.hidden.push_back(page);
  }
  f.status = StatusLine(*this, v);
  return f;
}

void Site::Refuse(const HttpRequest& req, HttpResponse& res, const Refusal& r) {
  if (IsApi(req)) return SendJson(res, {{"error", r.message}}, r.status);
  Frame frame;
  // The visitor's language where its session says it, else the browser's.
  try {
    frame.language = Visit(req).language;
  } catch (const std::exception&) {
    frame.language = RequestLanguage(req);
  }
  const Language l = frame.language;
  frame.title = Tr(l, r.status == 404 ? Text::kNotFound : Text::kRefused);
  frame.message = Element("p", {{"class", "error"}}, Html::Text(r.Shown(l)));
  SendPage(res, frame,
           Element("p", Link("/calls", Tr(l, Text::kMenuCalls)) + Html::Text(" | ") +
                            Link("/login", Tr(l, Text::kLogIn))),
           r.status);
}

Console::Console(Store* store, ConsoleOptions options)
    : site_(std::make_unique<Site>(store, std::move(options))) {}

Console::~Console() = default;

void Console::Mount(httplib::Server* server) {
  Site* site = site_.get();
  server->set_payload_max_length(64 * 1024);
  // An answer goes out as it is written: a page's last small piece would
  // otherwise wait for the browser's delayed acknowledgement (some 40 ms).
  server->set_tcp_nodelay(true);
  server->set_pre_routing_handler(
      [site](const HttpRequest& req, HttpResponse& res) { return Guard(site->options(), req, res); });
  server->set_exception_handler([site](const HttpRequest& req, HttpResponse& res, std::exception_ptr ep) {
    std::string message = "internal error";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
    site->Refuse(req, res, Refusal{500, message});
  });
  server->set_error_handler([site](const HttpRequest& req, HttpResponse& res) {
    if (res.status == 404 && res.body.empty()) site->Refuse(req, res, Refusal{404, Text::kNoSuchPage, {}});
  });
  for (const Route& route : kRoutes) {
    const auto answer = [site, &route](const HttpRequest& req, HttpResponse& res) {
      Answer(*site, route, req, res);
    };
    if (route.post) {
      server->Post(route.path, answer);
    } else {
      server->Get(route.path, answer);
    }
  }
}

bool ParseListen(const std::string& text, std::string* host, int* port) {
  return ParseListenAddress(text, host, port);
}

bool IsLoopback(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  // A whole dotted address: "127.0.0.1.example.net" is a name like any other.
  in_addr address{};
  return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

std::string HostHeaderName(const std::string& header) {
  if (!header.empty() && header.front() == '[') {
    const size_t end = header.find(']');
    return end == std::string::npos ? "" : header.substr(1, end - 1);
  }
  return header.substr(0, header.find(':'));
}

}  // namespace pbxhost::web
