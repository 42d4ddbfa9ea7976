// pbxhost rerate: prices the calls of a period again with the tariff of
// now (tariffFile, else [tariff] pricePerPulse), and shows per extension
// what that changes: the old and the new costs and their difference.
// Without --dry-run it writes the new prices, each with the tariff's
// fingerprint and the time, and the totals of the days and months they
// touch, in one transaction: every call of the period or none.
#include <cstdio>
#include <iostream>
#include <memory>

#include "host/billing/billing.h"
#include "host/cli/cli.h"
#include "host/cli/listing.h"
#include "host/cli/settings_options.h"
#include "host/hosting/hosting.h"
#include "host/store/store.h"
#include "host/system/system.h"

namespace pbxhost::cli {
namespace {

struct RerateArguments {
  SettingsOptions settings;
  std::string from, to;
  bool dry_run = false;
  std::string format = "table";
  CLI::App* app = nullptr;
};

int Rerate(const RerateArguments& a) {
  const Settings settings = a.settings.Make();
  const OutputFormat format = FormatOf(a.format);
  CallFilter filter;
  filter.from = a.from;
  filter.to = a.to;
  filter.include_suspect = true;  // every call of the period has a price
  if (Given(*a.app, "--exchange")) filter.exchange = settings.exchange;
  try {
    CheckCallFilter(filter);
  } catch (const FilterError& e) {
    throw UsageError(e.what());
  }
  const std::optional<rating::Tariff> tariff = LoadTariff(settings);
  if (!tariff) {
    throw UsageError("rerate prices by the tariff of the settings: name a tariffFile or a "
                     "[tariff] pricePerPulse");
  }

  SystemClock clock;
  OpenOptions open;
  open.clock = &clock;
  open.exchange = settings.exchange;
  open.writable = !a.dry_run;
  const std::unique_ptr<Store> store = OpenStore(settings.database, open);
  const std::vector<CallRecord> calls = store->ListCalls(filter);
  const std::string now = DateTimeText(clock.Now());
  std::vector<CallPrice> prices;
  std::vector<BillingRepricer::Repriced> repriced;
  prices.reserve(calls.size());
  for (const CallRecord& c : calls) {
    prices.push_back(PriceCall(*tariff, c, now));
    if (!a.dry_run) repriced.push_back({c.id, prices.back()});
  }
  if (!a.dry_run) store->Reprice(repriced);

  const std::vector<RepriceRow> rows = CompareByExtension(calls, prices);
  if (format == OutputFormat::kTable) {
    std::cout << RepriceTable(rows, tariff->currency());
    std::cout << (a.dry_run ? "dry run: nothing written; " : "") << calls.size()
              << " call(s) from " << a.from << " to " << a.to
              << (a.dry_run ? " would be priced by " : " priced by ") << tariff->source()
              << " (sha256 " << tariff->fingerprint() << ")\n";
  } else {
    PrintListing(format, RepriceListing(rows, tariff->currency()));
  }
  return 0;
}

}  // namespace

void AddRerateCommands(CommandLine& cli) {
  auto args = std::make_shared<RerateArguments>();
  CLI::App* rerate = cli.Add("rerate",
                             "price the calls of a period again with the tariff of now and show "
                             "per extension the old and new costs and their difference",
                             [args] { return Rerate(*args); });
  rerate->add_option("--from", args->from, "first start date, YYYY-MM-DD (inclusive)")
      ->required();
  rerate->add_option("--to", args->to, "last start date, YYYY-MM-DD (inclusive)")->required();
  rerate->add_flag("--dry-run", args->dry_run,
                   "show what would change and write nothing");
  AddFormatOption(rerate, &args->format);
  args->settings.AddTo(rerate, OptionSet::kDatabase);
  args->app = rerate;
}

}  // namespace pbxhost::cli
