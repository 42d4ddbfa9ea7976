// pbxhost audit: every request with who or what asked for it, why, what it
// asked, when it was queued and finished, and how it ended; for people (a
// table) and for scripts (--format csv or json, the console's /api/audit).
// Below the table the account trail of the same days (logins, failures,
// logouts, account changes); --accounts lists the trail alone, in any
// format (the console's /api/audit/accounts).
#include <iostream>
#include <memory>

#include "host/billing/billing.h"
#include "host/cli/cli.h"
#include "host/cli/listing.h"
#include "host/cli/settings_options.h"
#include "host/store/store.h"

namespace pbxhost::cli {
namespace {

struct AuditArguments {
  SettingsOptions settings;
  std::string from, to, format = "table";
  bool accounts = false;
  CLI::App* app = nullptr;
};

Listing AccountTrailListing(const std::vector<AccountEvent>& events) {
  Listing listing;
  listing.columns = {"id", "at", "account", "event", "address", "by", "detail"};
  for (const AccountEvent& e : events) {
    listing.rows.push_back({e.id, e.at, e.account, e.event, e.address, e.by, e.detail});
  }
  return listing;
}

std::string AccountTrailTable(const std::vector<AccountEvent>& events) {
  std::vector<std::vector<std::string>> rows = {{"WHEN", "ACCOUNT", "EVENT", "ADDRESS", "BY", "DETAIL"}};
  for (const AccountEvent& e : events) rows.push_back({e.at, e.account, e.event, e.address, e.by, e.detail});
  return TextTable(rows);
}

int Audit(const AuditArguments& a) {
  const Settings settings = a.settings.Make();
  const OutputFormat format = FormatOf(a.format);
  RequestFilter filter;
  // Every exchange's requests unless --exchange names one.
  if (Given(*a.app, "--exchange")) filter.exchange = settings.exchange;
  filter.from = a.from;
  filter.to = a.to;
  CallFilter dates;  // the dates are checked as the calls' are
  dates.from = a.from;
  dates.to = a.to;
  try {
    CheckCallFilter(dates);
  } catch (const FilterError& e) {
    throw UsageError(e.what());
  }
  OpenOptions open;
  open.writable = false;
  open.exchange = settings.exchange;
  const std::unique_ptr<Store> store = OpenStore(settings.database, open);
  const std::vector<AccountEvent> events = store->FindAccountEvents(a.from, a.to);
  if (a.accounts) {
    if (format == OutputFormat::kTable) {
      std::cout << AccountTrailTable(events);
    } else {
      PrintListing(format, AccountTrailListing(events));
    }
    return 0;
  }
  const std::vector<Request> requests = store->FindRequests(filter);
  if (format == OutputFormat::kTable) {
    std::cout << AuditTable(requests);
    if (!events.empty()) std::cout << "\naccounts:\n" << AccountTrailTable(events);
  } else {
    PrintListing(format, AuditListing(requests));
  }
  return 0;
}

}  // namespace

void AddAuditCommands(CommandLine& cli) {
  auto audit = std::make_shared<AuditArguments>();
  CLI::App* app = cli.Add("audit",
                          "list the requests: who or what asked, why, what, when queued and "
                          "finished, and the outcome; and the console's account trail",
                          [audit] { return Audit(*audit); });
  app->add_option("--from", audit->from, "first day queued, YYYY-MM-DD (inclusive)");
  app->add_option("--to", audit->to, "last day queued, YYYY-MM-DD (inclusive)");
  app->add_flag("--accounts", audit->accounts,
                "the account trail alone: logins, failed ones, logouts and account changes");
  AddFormatOption(app, &audit->format);
  audit->settings.AddTo(app, OptionSet::kDatabase);
  audit->app = app;
}

}  // namespace pbxhost::cli
