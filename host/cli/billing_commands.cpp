// pbxhost calls and report: the billing store for people (an aligned table)
// and for scripts (--format csv or json).
#include <cstdio>
#include <iostream>
#include <memory>

#include "common/text.h"
#include "host/billing/billing.h"
#include "host/cli/cli.h"
#include "host/cli/listing.h"
#include "host/cli/settings_options.h"
#include "host/store/store.h"

namespace pbxhost::cli {
namespace {

// Answers the two billing queries by turning parsed options into a store query and printing the
// result. AddBillingCommands registers both subcommands and hands CLI11 the fields to fill; once
// parsing is over, the chosen action, Calls or Report, reads those same fields. Both actions
// settle the settings, tariff, format and filter first, then open the store read-only, run one
// query and write the rows to standard output. The note on archived months comes last, on standard
// error.
struct FilterArguments {
  SettingsOptions settings;
  CallFilter filter;
  std::string format = "table";
  // Null until AddFilterOptions sets it; FilterOf dereferences it, so the options must be
  // registered before an action runs.
  CLI::App* app = nullptr;
};

// Every exchange's calls unless --exchange names one.
CallFilter FilterOf(const FilterArguments& a, const Settings& settings) {
  CallFilter f = a.filter;
  // Asks the command line, not the setting: an exchange that comes from elsewhere in the settings
  // must not silently narrow the rows.
  if (Given(*a.app, "--exchange")) f.exchange = settings.exchange;
  try {
    CheckCallFilter(f);
  } catch (const FilterError& e) {
    // Rethrown as UsageError so that RunAction ends with status 2, as for other bad arguments.
    throw UsageError(e.what());
  }
  return f;
}

// CLI11 keeps references to the fields of `a` and writes them during parsing, so `a` must outlive
// this call and stay at the same address.
void AddFilterOptions(CLI::App* app, FilterArguments* a) {
  app->add_option("--from", a->filter.from, "first start date, YYYY-MM-DD (inclusive)");
  app->add_option("--to", a->filter.to, "last start date, YYYY-MM-DD (inclusive)");
  app->add_option("--extension", a->filter.extension, "only this extension");
  app->add_option("--number-prefix", a->filter.number_prefix,
                  "only dialled numbers that start with these digits");
  app->add_option("--min-duration", a->filter.min_duration,
                  "only calls of at least this many seconds")
      ->check(CLI::NonNegativeNumber);
  app->add_flag("--include-suspect", a->filter.include_suspect,
                "also calls whose extension or number holds line noise");
  AddFormatOption(app, &a->format);
  // Must come before the lookup of --exchange below, since CLI11's get_option throws for an option
  // that is not there yet.
  a->settings.AddTo(app, OptionSet::kDatabase);
  // A filter here, not the exchange a host serves.
  app->get_option("--exchange")
      ->description("only the calls of this exchange")
      ->default_str("every exchange's");
  a->app = app;
}

std::unique_ptr<Store> OpenForReading(const Settings& settings) {
  OpenOptions options;
  options.writable = false;
  options.exchange = settings.exchange;
  return OpenStore(settings.database, options);
}

// On standard error, after the rows: the archived months of the period.
void NoteArchived(BillingArchive& store, const CallFilter& filter, bool counted) {
  // Kept off standard output so that redirected CSV or JSON holds nothing but the rows.
  std::cerr << ArchivedNote(ArchivedInPeriod(store.ArchivedMonths(), filter.from, filter.to),
                            counted);
}

struct CallsArguments {
  FilterArguments f;
  std::string sort = "start";
  long long limit = 0;
};

// A bad filter or --sort value throws before the store is opened, so it costs no database access
// and prints no rows. An empty result still returns 0.
int Calls(const CallsArguments& a) {
  const Settings settings = a.f.settings.Make();
  const Tariff tariff = ShownTariff(settings);
  const OutputFormat format = FormatOf(a.f.format);
  CallFilter filter = FilterOf(a.f, settings);
  if (a.sort == "cost") {
    // Only cost sets the order; start leaves the filter's default in place.
    filter.order = CallOrder::kCostliest;
  } else if (a.sort != "start") {
    throw UsageError("--sort " + a.sort + " must be start or cost");
  }
  // Set after FilterOf, so CheckCallFilter has not seen this value; the option's own check keeps
  // negatives out.
  filter.limit = a.limit;
  const std::unique_ptr<Store> store = OpenForReading(settings);
  const std::vector<CallRecord> calls = store->ListCalls(filter);
  switch (format) {
    case OutputFormat::kTable:
      std::cout << CallsTable(calls, tariff);
      break;
    case OutputFormat::kCsv:
      std::cout << CallsCsv(calls, tariff);
      break;
    case OutputFormat::kJson:
      PrintJson(CallsJson(calls, tariff));
      break;
  }
  NoteArchived(*store, filter, false);
  return 0;
}

struct ReportArguments {
  FilterArguments f;
  // The defaults here are repeated as help text by default_str in AddBillingCommands; change both
  // together.
  std::string by = "extension";
  int prefix_length = 3;
  long long top = 0;  // 0: every group, by key
};

int Report(const ReportArguments& a) {
  const Settings settings = a.f.settings.Make();
  const Tariff tariff = ShownTariff(settings);
  const OutputFormat format = FormatOf(a.f.format);
  ReportQuery q;
  q.filter = FilterOf(a.f, settings);
  q.prefix_length = a.prefix_length;
  // An unknown --by gives an empty optional, turned into a usage error before the store is opened.
  const std::optional<ReportGroup> group = ParseReportGroup(a.by);
  if (!group) throw UsageError("--by " + pbxcommon::Shown(a.by) + " must be " + ReportGroupChoices());
  q.group = *group;
  const std::unique_ptr<Store> store = OpenForReading(settings);
  std::vector<ReportRow> rows = store->Report(q);
  // The cut happens after the query: with 40 groups and --top 5, the store returns all 40 and 5
  // are kept. With 0 the rows stay as the store returned them.
  if (a.top > 0) rows = CostliestGroups(std::move(rows), static_cast<size_t>(a.top));
  switch (format) {
    case OutputFormat::kTable:
      std::cout << ReportTable(rows, q.group, tariff);
      break;
    case OutputFormat::kCsv:
      std::cout << ReportCsv(rows, q.group, tariff);
      break;
    case OutputFormat::kJson:
      PrintJson(ReportJson(rows, q.group, tariff));
      break;
  }
  // Unlike in Calls, whether archived calls are counted depends on the query, so the note's
  // wording is decided from it.
  NoteArchived(*store, q.filter, ReportCountsArchivedCalls(q));
  return 0;
}

}  // namespace

void AddBillingCommands(CommandLine& cli) {
  // The action's lambda copies this pointer, which keeps the storage alive after this function
  // returns, while CLI11 writes into it and the action reads it.
  auto calls = std::make_shared<CallsArguments>();
  CLI::App* list = cli.Add("calls",
                           "list the calls in the billing store, sorted by start (or the "
                           "costliest first), with the directory's name, department and cost "
                           "centre",
                           [calls] { return Calls(*calls); });
  list->add_option("--sort", calls->sort,
                   "start, or cost: the costliest first (calls of unknown cost last)")
      ->default_str("start");
  list->add_option("--limit", calls->limit, "at most this many calls (0: all)")
      ->check(CLI::NonNegativeNumber)
      ->default_str("0");
  AddFilterOptions(list, &calls->f);

  auto report = std::make_shared<ReportArguments>();
  CLI::App* totals = cli.Add("report",
                             "totals per extension, person, department, cost centre, "
                             "destination, day, month or number prefix: calls, total and average "
                             "duration, pulses, cost with a tariff",
                             [report] { return Report(*report); });
  totals->add_option("--by", report->by,
                     "extension, person (the directory's name, else the extension), department, "
                     "cost-centre, destination, day, month or number-prefix")
      ->default_str("extension");
  totals->add_option("--top", report->top,
                     "only the N costliest groups, costliest first (0: every group, by key)")
      ->check(CLI::NonNegativeNumber)
      ->default_str("0");
  // The range is checked whenever the option is given, so --prefix-length 0 is refused even with
  // --by day.
  totals->add_option("--prefix-length", report->prefix_length,
                     "digits of the number prefix (--by number-prefix), 1..16")
      ->check(CLI::Range(1, 16))
      ->default_str("3");
  AddFilterOptions(totals, &report->f);
}

}  // namespace pbxhost::cli
