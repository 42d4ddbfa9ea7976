// The web console of `pbxhost serve`: calls, reports, requests and status
// as server-rendered pages, each with the same data as JSON under /api/
// (and CSV where it is a table), all on the Store interface, so either
// engine serves it.
//
// Security: every page and API call needs a logged-in session, unless the
// operator opened reading (`open_reading`): then pages and GET calls are
// served to anyone, and writes still need a session. Each route names the
// roles that may use it (one table, console.cpp); another role is answered
// 403. A manager's calls and reports hold only its departments' calls. With no account in
// the accounts file every answer but the login page is 401. A write (form
// or API) needs the session's CSRF token: the form field "csrf", or the
// header X-CSRF-Token. Accounts are read from the file on every login and
// every request, so `pbxhost user add` and `user remove` take effect at
// once. Failed logins back off per account and per address (logins.h):
// an attempt within its wait is answered 429 with Retry-After.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/billing/billing.h"
#include "host/system/system.h"
#include "host/store/store.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace pbxhost::web {

class Site;  // site.h: what the console's pages share

// Where a budget of the host's policy stands now (`pbxhost budgets`), as
// the home page shows it.
struct BudgetLine {
  std::string budget;
  std::string subject;  // the extension, a department, or "201, 210-219"
  std::string period;   // "month 2027-01"
  std::string spent;    // "12.40" or "120 pulses"
  std::string limit;
  int percent = 0;
  std::string state;  // "ok", "warned", "barred", "exempt"
  // The period's kind ("day", "week", "month") and first day, which the
  // page words in its language; "" for a period it shows as it is.
  std::string period_kind;
  std::string period_first;
};

struct ConsoleOptions {
  std::string users_file;
  bool open_reading = false;
  // Requests are queued for this exchange; the status line shows its
  // collector. Lists show every exchange's rows.
  std::string exchange;
  // The names the request form offers ([profiles]); none: it asks for a
  // category.
  std::vector<Profile> profiles;
  Tariff tariff;
  // The office's name at the top of /statements; "" the exchange's.
  std::string office_name;
  int page_size = 50;
  // A running host whose line has been down for longer than this is shown
  // with its line down, as `pbxhost status` shows it (the setting
  // lineDownSeconds; host/store/host_state.h has the rule).
  int line_down_seconds = 60;
  // Answer only requests whose Host header names this machine's loopback
  // (set when the console listens on loopback): a page elsewhere that
  // rebinds its own name to 127.0.0.1 cannot read the console through the
  // visitor's browser, even with reading open.
  bool loopback_hosts_only = false;
  // A manager may queue requests for the extensions of its departments
  // (the setting [web] managersMayRequest).
  bool managers_may_request = false;
  // The last this many digits of dialled numbers are hidden ('*') from
  // every role but admin and clerk, and from readers without a login
  // (the setting [web] maskDigits); 0 none.
  int mask_digits = 0;
  long long session_seconds = 30 * 60;  // a session ends this long after its last use,
  long long session_max_seconds = 12 * 3600;  // and this long after its login in any case
  // The clock of "today", of the hosts' ages, of the sessions' ends and of
  // the failed logins' back-off (logins.h); it outlives the console. None:
  // the console reads the system's clock itself.
  Clock* clock = nullptr;
  // Opens another connection to the database, for reading only: the
  // pages read by up to `readers` of them at once (each opened when first
  // needed), while writes (the directory, requests) go through the store
  // one at a time. None: every page reads through the store, one at a
  // time.
  std::function<std::unique_ptr<Store>()> open_reader;
  int readers = 8;
  // Where the policy's budgets stand, read through the store it is given
  // (the command's policy); none: the home page shows no budgets.
  std::function<std::vector<BudgetLine>(Store&)> budgets;
};

class Console {
 public:
  // `store` outlives the console; the console serialises its use.
  // Pages read through the connections of `open_reader` when the options
  // give it.
  Console(Store* store, ConsoleOptions options);
  ~Console();

  // Every route on `server`, with the headers every answer carries.
  void Mount(httplib::Server* server);

 private:
  std::unique_ptr<Site> site_;
};

// `number` with its last `digits` digits as '*' ([web] maskDigits):
// "0911234567", 3 -> "0911234***"; only digits count, a shorter number is
// hidden whole.
std::string MaskNumber(const std::string& number, int digits);

// "HOST:PORT" or "[V6]:PORT" into host and port. false when it is neither.
bool ParseListen(const std::string& text, std::string* host, int* port);
// 127.0.0.0/8, ::1 or "localhost".
bool IsLoopback(const std::string& host);
// The name in a Host header: "name:port" -> "name", "[::1]:port" -> "::1".
std::string HostHeaderName(const std::string& header);

}  // namespace pbxhost::web
