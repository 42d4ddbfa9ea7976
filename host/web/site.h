// What the console's pages share (inside host/web only): the store, whose
// writes go one at a time, the read connections the pages read by, the
// options, the sessions, who is visiting, and
// the answers every page gives the same way (a refusal, a page, JSON).
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/store/store.h"
#include "host/web/console.h"
#include "host/web/html.h"
#include "host/web/logins.h"
#include "host/web/sessions.h"
#include "host/web/texts.h"
#include "host/web/users.h"

namespace pbxhost::web {

using HttpRequest = httplib::Request;
using HttpResponse = httplib::Response;
using json = nlohmann::ordered_json;

inline constexpr const char* kSessionCookie = "pbx_session";
inline constexpr const char* kLoginCookie = "pbx_login";
inline constexpr const char* kHtml = "text/html; charset=utf-8";
inline constexpr const char* kJson = "application/json; charset=utf-8";
inline constexpr const char* kCsv = "text/csv; charset=utf-8; header=present";

// An answer that stops a handler: status and a message, shown as a page or
// as {"error": ...} depending on where it was asked. The message is the
// English one, which /api/ answers keep; a page words it in the visitor's
// language when the refusal knows how (a catalogue text and its values,
// or `words`).
struct Refusal {
  using Words = std::function<std::string(Language)>;
  Refusal(int status, std::string message, Words words = {})
      : status(status), message(std::move(message)), words(std::move(words)) {}
  Refusal(int status, Text text, std::vector<std::string> values);

  // The message in `language`.
  std::string Shown(Language language) const;

  int status;
  std::string message;
  Words words;  // none: `message` in every language
};

// A bad filter value (FilterError) as a refusal: worded in the page's
// language where the check is one the pages know.
Refusal FilterRefusal(const FilterError& e);

// A login's check: the session's credential when it opened an account,
// or the seconds to wait when it came too soon after failed ones.
struct LoginCheck {
  std::optional<std::string> credential;
  long long retry_after = 0;
};

struct Visitor {
  bool accounts = false;  // the accounts file holds at least one
  std::optional<Session> session;
  std::optional<Account> account;  // the session's account, as the file has it now
  std::string token;      // the session cookie's value
  // The pages' language: the account's choice, else the browser's
  // (Accept-Language), else English.
  Language language = Language::kEnglish;
};

class Site {
 public:
  Site(Store* store, ConsoleOptions options);

  const ConsoleOptions& options() const { return options_; }
  LocalTime Now() const { return clock_.Now(); }
  Clock& clock() { return clock_; }
  // Today as "YYYY-MM-DD".
  std::string Today() const;
  Sessions& sessions() { return sessions_; }

  // Runs `use` on the store, one page at a time; returns what it returns.
  template <typename Use>
  auto WithStore(Use&& use) {
    std::lock_guard<std::mutex> lock(store_mutex_);
    return use(*store_);
  }

  // Runs `use` on a read connection of its own for as long as it runs
  // (ConsoleOptions::open_reader: up to `readers` of them, each opened
  // when first needed; a page waits while all are in use); on the store,
  // one page at a time, when the options open none. Returns what `use`
  // returns.
  template <typename Use>
  auto WithReader(Use&& use) {
    if (!options_.open_reader) return WithStore(std::forward<Use>(use));
    ReaderLease lease(*this);
    return use(*lease.store);
  }

  // A read connection for an answer streamed after its handler returns
  // (SendStream): one of the pool, or the store itself under its lock when
  // the options open none, until the last copy of it is gone.
  std::shared_ptr<Store> HoldReader();

  // Whether the accounts file holds any account (read now).
  bool HasAccounts() const;
  // Who asks: the session of the cookie, unless its account was removed
  // or given a new password since (then its sessions end, or those opened
  // with the old password).
  Visitor Visit(const HttpRequest& req);
  // A write: a session and its CSRF token, from the form field "csrf" or
  // the header X-CSRF-Token. Throws Refusal (401, 403).
  Visitor CheckWrite(const HttpRequest& req);
  // Whether `name` and `password` open an account: then the fingerprint
  // of its hash, for the session. Hashing is slow on purpose; one check at
  // a time keeps a flood of logins from eating the memory each check
  // needs, and an unknown name costs the same as a wrong password.
  std::optional<std::string> CheckPassword(const std::string& name, const std::string& password);
  // A login from the request's address: refused without a check while
  // the back-off has it wait (logins.h), else CheckPassword, counted.
  LoginCheck CheckLogin(const HttpRequest& req, const std::string& name,
                        const std::string& password);

  // Whether the visitor sees dialled numbers with their last digits
  // hidden: every role but admin and clerk, and a reader without a login.
  bool Masked(const Visitor& v) const;
  // The visitor's numbers as it may see them (MaskNumber).
  void MaskCalls(const Visitor& v, std::vector<CallRecord>* calls) const;
  // The departments whose calls alone the visitor sees: a manager's;
  // none (every call) for every other role.
  std::optional<std::vector<std::string>> Scope(const Visitor& v) const;
  // Whether the visitor may use `path` with `post` (the route table).
  bool MayUse(const Visitor& v, bool post, const std::string& path) const;
  // An entry of the account trail, with the request's address and now.
  void RecordAccount(const HttpRequest& req, const std::string& account, const std::string& event,
                     const std::string& by, const std::string& detail = "");

  // The frame of a page: its title and menu entry, the visitor's name and
  // token for the logout form, the status line (status.cpp).
  Frame MakeFrame(const std::string& title, const std::string& active, const Visitor& v);
  // The refusal as a page, or as {"error": ...} under /api/.
  void Refuse(const HttpRequest& req, HttpResponse& res, const Refusal& r);

 private:
  Store* store_;
  ConsoleOptions options_;
  SystemClock system_clock_;  // when the options name no clock
  Clock& clock_;
  Sessions sessions_;
  LoginBackOff logins_;
  // A read connection taken from the pool, and given back.
  struct ReaderLease {
    explicit ReaderLease(Site& site);
    ~ReaderLease();
    ReaderLease(const ReaderLease&) = delete;
    ReaderLease& operator=(const ReaderLease&) = delete;
    Site& site;
    std::unique_ptr<Store> store;
  };

  std::mutex store_mutex_;
  std::mutex readers_mutex_;
  std::condition_variable reader_free_;
  std::vector<std::unique_ptr<Store>> idle_readers_;
  int open_readers_ = 0;  // idle or in use
  std::mutex login_mutex_;
  std::string dummy_hash_;
};

// A query or form parameter; "" when absent.
std::string Param(const HttpRequest& req, const char* name);
// A cookie of the request; "" when absent.
std::string Cookie(const HttpRequest& req, const std::string& name);
std::string CookieHeader(const std::string& name, const std::string& value, const std::string& path,
                         bool clear = false);
bool IsApi(const HttpRequest& req);
// The language the request's Accept-Language asks for, else English.
Language RequestLanguage(const HttpRequest& req);
// A role's name as the pages show it: "admin", "administrator".
std::string RoleShown(Language language, Role role);
// A call's or a report's cost for people, as the language writes money:
// "1,234.56" / "1.234,56", "unknown" / "nepoznato", "1.20 + 2 unknown".
std::string CostShown(Language language, const std::optional<long long>& cents);
std::string CostShown(Language language, const ReportRow& row);
std::string NoAccountText();

// A JSON object body; Refusal 415 for another type, 400 for no object. A
// page elsewhere cannot send JSON without the browser asking first, and
// this console answers no such question.
json JsonBody(const HttpRequest& req);
// The text at `key`, "" when it is absent or not a text.
std::string JsonText(const json& body, const char* key);

void SendPage(HttpResponse& res, const Frame& frame, const Html& content, int status = 200);
void SendJson(HttpResponse& res, const json& value, int status = 200);
// A download: `body` of `type`, saved as `file_name`.
void SendFile(HttpResponse& res, const std::string& file_name, const std::string& body,
              const char* type);

// A download streamed in pieces as `produce` makes them (chunked), saved
// as `file_name`: `produce` hands each text to the function it is given,
// which answers false once the client is gone (then `produce` should stop).
// What the answer holds at a time is a piece of 64 KiB, whatever its size.
// An exception from `produce` cuts the answer short.
using SendText = std::function<bool(const std::string& text)>;
void SendStream(HttpResponse& res, const std::string& file_name, const char* type,
                std::function<void(const SendText& send)> produce);

// Text, not the browser's date picker, which shows the date in the
// browser's own format: here dates are YYYY-MM-DD everywhere.
Attributes DateInput();

}  // namespace pbxhost::web
