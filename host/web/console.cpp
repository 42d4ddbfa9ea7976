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
  // console's accounts (every one of them, until there are roles).
  kAccount,
};

struct Route {
  bool post;
  const char* path;
  Gate gate;
  Handler handler;
};

const Route kRoutes[] = {
    {false, "/login", Gate::kOpen, LoginPage},
    {true, "/login", Gate::kOpen, LoginForm},
    {true, "/logout", Gate::kWrite, LogoutForm},
    {true, "/api/login", Gate::kOpen, LoginApi},
    {true, "/api/logout", Gate::kWrite, LogoutApi},
    {false, "/calls", Gate::kRead, CallsPage},
    {false, "/api/calls", Gate::kRead, CallsApi},
    {false, "/api/calls.csv", Gate::kRead, CallsCsvApi},
    {false, "/api/calls.json", Gate::kRead, CallsJsonApi},
    {false, "/reports", Gate::kRead, ReportsPage},
    {false, "/api/reports", Gate::kRead, ReportsApi},
    {false, "/api/reports.csv", Gate::kRead, ReportsCsvApi},
    {false, "/api/report", Gate::kRead, ReportsApi},  // its first name, kept
    {false, "/api/report.csv", Gate::kRead, ReportsCsvApi},
    {false, "/directory", Gate::kRead, DirectoryPage},
    {true, "/directory", Gate::kWrite, DirectoryForm},
    {false, "/api/directory", Gate::kRead, DirectoryApi},
    {true, "/api/directory", Gate::kWrite, DirectoryWriteApi},
    {false, "/requests", Gate::kRead, RequestsPage},
    {true, "/requests", Gate::kWrite, QueueForm},
    {false, "/api/requests", Gate::kRead, RequestsApi},
    {true, "/api/requests", Gate::kWrite, QueueApi},
    {false, "/audit", Gate::kAccount, AuditPage},
    {false, "/api/audit", Gate::kAccount, AuditApi},
    {false, "/status", Gate::kRead, StatusPage},
    {false, "/api/status", Gate::kRead, StatusApi},
};

// The route's check, then its page; a Refusal (or a bad value) thrown by
// either becomes the answer.
void Answer(Site& site, const Route& route, const HttpRequest& req, HttpResponse& res) {
  try {
    Visitor v;
    if (route.gate == Gate::kWrite) v = site.CheckWrite(req);
    if (route.gate == Gate::kRead || route.gate == Gate::kAccount) {
      v = site.Visit(req);
      // Without any account nothing is open, not even for reading: the
      // operator has not set the console up yet.
      const bool open = route.gate == Gate::kRead && site.options().open_reading && v.accounts;
      if (!v.session && !open) {
        if (!IsApi(req)) return ShowLogin(site, req, res, "", 401);
        throw Refusal{401, v.accounts ? "log in first" : NoAccountText()};
      }
    }
    route.handler(site, req, res, v);
  } catch (const Refusal& r) {
    site.Refuse(req, res, r);
  } catch (const FilterError& e) {
    site.Refuse(req, res, Refusal{400, e.what()});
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
      }
    }
  }
  return v;
}

Visitor Site::CheckWrite(const HttpRequest& req) {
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

Frame Site::MakeFrame(const std::string& title, const std::string& active, const Visitor& v) {
  Frame f;
  f.title = title;
  f.active = active;
  if (v.session) {
    f.user = v.session->user;
    f.csrf = v.session->csrf;
  }
  f.status = StatusLine(*this);
  return f;
}

void Site::Refuse(const HttpRequest& req, HttpResponse& res, const Refusal& r) {
  if (IsApi(req)) return SendJson(res, {{"error", r.message}}, r.status);
  Frame frame;
  frame.title = r.status == 404 ? "Not found" : "Refused";
  frame.message = Element("p", {{"class", "error"}}, Html::Text(r.message));
  SendPage(res, frame, Element("p", Link("/calls", "Calls") + Html::Text(" | ") + Link("/login", "Log in")),
           r.status);
}

Console::Console(Store* store, ConsoleOptions options)
    : site_(std::make_unique<Site>(store, std::move(options))) {}

Console::~Console() = default;

void Console::Mount(httplib::Server* server) {
  Site* site = site_.get();
  server->set_payload_max_length(64 * 1024);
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
    if (res.status == 404 && res.body.empty()) site->Refuse(req, res, Refusal{404, "no such page"});
  });
  server->Get("/", [](const HttpRequest&, HttpResponse& res) { res.set_redirect("/calls", 303); });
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
