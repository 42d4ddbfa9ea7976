// pbxhost serve: the web console.
#include <cstdio>
#include <memory>

#include "common/text.h"
#include "host/billing/billing.h"
#include "host/cli/cli.h"
#include "host/cli/listing.h"
#include "host/cli/settings_options.h"
#include "host/policy/policy.h"
#include "host/system/system.h"
#include "host/store/store.h"
#include "host/web/web.h"

namespace pbxhost::cli {
namespace {

// The parser writes into these fields and Serve reads them later, so an instance has to live from
// AddServeCommands until the command has run.
struct ServeArguments {
  SettingsOptions settings;
  std::string listen, users_file;
  bool read_without_login = false;
};

// Fills web::ServeOptions from the settings and the command line, opens the store, then stays in
// web::Serve until it returns. The console's options point to locals of this function (the clock,
// and the settings through the budgets callback), so these have to outlive that call.
int Serve(const ServeArguments& a) {
  const Settings settings = a.settings.Make();
  web::ServeOptions options;
  // An empty a.listen means --listen was not given, and the configured address applies.
  options.listen = a.listen.empty() ? settings.web.listen : a.listen;
  std::string host;
  int port = 0;
  if (!ParseListenAddress(options.listen, &host, &port)) {
    throw UsageError("--listen " + pbxcommon::Shown(options.listen) +
                     " must be HOST:PORT or [IPv6]:PORT");
  }
  options.console.users_file = AccountsFile(settings, a.users_file);
  // Either source can open reading, but neither can close it again: without the flag, a true in
  // the settings still counts.
  options.console.open_reading = a.read_without_login || settings.web.read_without_login;
  options.console.tariff = ShownTariff(settings);
  options.console.exchange = settings.exchange;
  options.console.office_name = settings.office_name;
  options.console.line_down_seconds = settings.line_down_seconds;
  options.console.profiles = settings.profiles;
  options.console.managers_may_request = settings.web.managers_may_request;
  options.console.mask_digits = settings.web.mask_digits;
  SystemClock clock;
  options.console.clock = &clock;
  OpenOptions open;
  open.clock = &clock;
  open.exchange = settings.exchange;  // names the rows an older schema had without one
  std::unique_ptr<Store> store = OpenStore(settings.database, open);
  // The pages read by connections of their own, several at once; the
  // schema is checked and brought up to date once, above.
  OpenOptions reading = open;
  reading.writable = false;
  // Captures the database name and the options by value, so each call opens a separate read-only
  // store. The copied options still point to the clock above.
  options.console.open_reader = [database = settings.database, reading] {
    return OpenStore(database, reading);
  };
  // The home page's budgets, where `pbxhost budgets` has them.
  policy::Policy policy;
  try {
    policy = policy::LoadPolicy(settings);
  } catch (const policy::PolicyError& e) {
    throw SettingsError(e.what());
  }
  // Tested before the move below empties policy. Without budgets the callback is left as it was.
  if (!policy.budgets.empty()) {
    // The policy moves into a shared, constant object, so copies of the callback use the same one.
    // It was loaded once, so an edited policy shows after a restart.
    options.console.budgets = [policy = std::make_shared<const policy::Policy>(std::move(policy)),
                               &settings, &clock](Store& reader) {
      // The engine is built for each call on the caller's reader and asked only for its budgets.
      // Its alert sink and its last argument are functions that drop what they get.
      policy::LogAlertSink none([](const std::string&) {});
      policy::PolicyEngine engine(*policy, reader, settings.exchange, settings.profiles, none, clock,
                                  [](const std::string&) {});
      std::vector<web::BudgetLine> lines;
      for (const policy::BudgetState& s : engine.Budgets()) {
        lines.push_back({s.budget, s.subject, s.period, s.spent, s.limit, s.percent, s.state,
                         policy::PeriodName(s.period_kind), s.period_first});
      }
      return lines;
    };
  }
  StopFlag stop;
  InstallStopSignals(&stop);
  int status = 0;
  try {
    status = web::Serve(store.get(), options, &stop, stdout);
  } catch (const web::UserError& e) {
    // The handler is removed here too, because stop is a local that ends when the new exception
    // leaves this function.
    UninstallStopSignals();
    throw UsageError(e.what());
  }
  UninstallStopSignals();
  return status;
}

}  // namespace

void AddServeCommands(CommandLine& cli) {
  auto serve = std::make_shared<ServeArguments>();
  CLI::App* web = cli.Add("serve",
                          "serve the web console (calls, reports, requests, status) until "
                          "SIGINT or SIGTERM",
                          [serve] { return Serve(*serve); });
  // default_str only changes the help text. The field itself stays empty, which is how Serve knows
  // to use the settings' address.
  web->add_option("--listen", serve->listen,
                  "HOST:PORT to listen on; anything but loopback is reachable from other "
                  "machines: put a TLS reverse proxy in front")
      ->default_str(WebSettings{}.listen);
  web->add_option("--users-file", serve->users_file, kUsersFileHelp);
  web->add_flag("--read-without-login", serve->read_without_login,
                "pages and GET /api/ calls need no login (queuing a request still does)");
  serve->settings.AddTo(web, OptionSet::kDatabase);
}

}  // namespace pbxhost::cli
