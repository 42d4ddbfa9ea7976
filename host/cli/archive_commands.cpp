// pbxhost archive: whole months of calls and record lines moved out of the
// billing store into compressed files (--before YYYY-MM, or --retention:
// the months retentionMonths does not keep), and `archive restore FILE`
// puts a month back (host/billing/archive.h says how, step by step).
// `archive list` shows the months archived.
#include <algorithm>
#include <iostream>
#include <memory>

#include "common/text.h"
#include "host/billing/billing.h"
#include "host/cli/cli.h"
#include "host/cli/listing.h"
#include "host/cli/settings_options.h"
#include "host/store/store.h"
#include "host/system/system.h"

namespace pbxhost::cli {
namespace {

// One set serves the bare command and both subcommands. The two pointers are there to ask which
// subcommand, if either, was parsed.
struct ArchiveArguments {
  SettingsOptions settings;
  std::string before;
  bool retention = false;
  std::string to;
  std::string file;  // restore
  std::string format = "table";
  CLI::App* restore = nullptr;
  CLI::App* list = nullptr;
};

// Sets only the clock and the exchange and leaves the rest of OpenOptions at its defaults, where
// List turns writing off. The clock is passed by address and has to outlive the store.
std::unique_ptr<Store> OpenWritable(const Settings& settings, Clock& clock) {
  OpenOptions open;
  open.clock = &clock;
  open.exchange = settings.exchange;
  return OpenStore(settings.database, open);
}

int Restore(const ArchiveArguments& a, const Settings& settings) {
  SystemClock clock;
  const std::unique_ptr<Store> store = OpenWritable(settings, clock);
  ArchiveOptions options;
  const MonthRestore r = RestoreArchive(*store, a.file, clock, options);
  // When 90 of 100 calls go in, the line adds that the others were there. The ending looks at
  // was_archived first; the note about totals appears only for a month not archived here that
  // gained calls. A repeated restore that adds nothing to such a month gets neither ending.
  std::cout << r.month << ": " << r.calls_added << " of " << r.calls << " calls and "
            << r.lines_added << " of " << r.lines << " record lines put back"
            << (r.calls_added < r.calls || r.lines_added < r.lines ? " (the others were there)"
                                                                    : "")
            << (r.was_archived ? "; the month is no longer archived"
                : r.calls_added > 0 ? "; the month was not archived here: those calls were "
                                      "added to the totals"
                                    : "")
            << "\n";
  return 0;
}

int List(const ArchiveArguments& a, const Settings& settings) {
  OpenOptions open;
  open.writable = false;
  open.exchange = settings.exchange;
  // The store is closed at the end of this statement; both outputs below are built from the copied
  // months.
  const std::vector<ArchivedMonth> months = OpenStore(settings.database, open)->ArchivedMonths();
  Listing listing;
  listing.columns = {"month", "state", "calls", "lines", "archived_at", "file"};
  for (const ArchivedMonth& m : months) {
    // For scripts the counts stay numbers and the state is a single word; the table further down
    // turns the counts into text and spells out that a deletion is not finished.
    listing.rows.push_back({m.month, m.deleting ? "deleting" : "archived", m.calls, m.lines,
                            m.archived_at, m.file});
  }
  const OutputFormat format = FormatOf(a.format);
  if (format != OutputFormat::kTable) {
    PrintListing(format, listing);
    return 0;
  }
  std::vector<std::vector<std::string>> rows = {{"month", "state", "calls", "lines",
                                                 "archived at", "file"}};
  for (const ArchivedMonth& m : months) {
    rows.push_back({m.month, m.deleting ? "deleting (not finished)" : "archived",
                    std::to_string(m.calls), std::to_string(m.lines), m.archived_at, m.file});
  }
  std::cout << TextTable(rows);
  return 0;
}

// The subcommands are dispatched first, so the rules on --before, --retention and the folder bind
// only the bare command. All of those are checked before the store is opened.
int Archive(const ArchiveArguments& a) {
  const Settings settings = a.settings.Make();
  if (a.restore->parsed()) return Restore(a, settings);
  if (a.list->parsed()) return List(a, settings);

  SystemClock clock;
  std::string before = a.before;
  // True when both are given (true == true) or neither is (false == false); exactly one passes. An
  // empty --before counts as not given.
  if (a.retention == !before.empty()) {
    throw UsageError("archive needs --before YYYY-MM or --retention (and not both)");
  }
  if (a.retention) {
    // Zero means no limit, so it must not reach RetentionStart as a count of months. This is a
    // success, and no folder is asked for.
    if (settings.retention_months == 0) {
      std::cout << "retentionMonths is 0: every month is kept, nothing archived\n";
      return 0;
    }
    before = RetentionStart(clock.Now(), settings.retention_months);
  } else if (!IsMonth(before)) {
    throw UsageError("--before " + pbxcommon::Shown(before) + " must be a month YYYY-MM");
  }
  // --to wins over archiveDir from the settings.
  const std::string folder = !a.to.empty() ? a.to : settings.archive_dir;
  if (folder.empty()) throw UsageError("archive needs --to DIR or archiveDir in the config");

  const std::unique_ptr<Store> store = OpenWritable(settings, clock);
  // The months with rows, and those an earlier run left being deleted.
  std::vector<std::string> months = store->MonthsWithRows(before);
  // A month whose deletion was cut short may have no rows left to be found by, so it is added here
  // to be finished. YYYY-MM compares correctly as text ("2025-12" < "2026-01"), and the search
  // keeps a month from being archived twice in one run.
  for (const ArchivedMonth& m : store->ArchivedMonths()) {
    if (m.deleting && m.month < before &&
        std::find(months.begin(), months.end(), m.month) == months.end()) {
      months.push_back(m.month);
    }
  }
  // The added months stand at the end until this puts the whole list in order, oldest first.
  std::sort(months.begin(), months.end());
  if (months.empty()) {
    std::cout << "no calls or record lines before " << before << ": nothing archived\n";
    return 0;
  }
  ArchiveOptions options;
  options.currency = ShownTariff(settings).currency;
  int failed = 0;
  for (const std::string& month : months) {
    // Each month stands alone: an exception is reported and counted, and the loop goes on with the
    // next. If one of three months fails, the other two are still archived and the exit status is
    // 1.
    try {
      const MonthArchive m = ArchiveMonth(*store, month, folder, clock, options);
      std::cout << month << ": " << m.calls << " calls and " << m.lines
                << " record lines archived to " << m.calls_file << (m.resumed ? " (gone on with)" : "")
                << "; " << m.calls_removed << " calls and " << m.lines_removed
                << " lines removed from the store\n";
    } catch (const std::exception& e) {
      ReportError(1, e.what());
      ++failed;
    }
  }
  return failed == 0 ? 0 : 1;
}

}  // namespace

// The callback shares ownership of the arguments, so the addresses given to the options below stay
// valid through parsing.
void AddArchiveCommands(CommandLine& cli) {
  auto args = std::make_shared<ArchiveArguments>();
  CLI::App* archive = cli.Add(
      "archive",
      "move whole months of calls and record lines out of the billing store into compressed "
      "files (DIR/calls-YYYY-MM.csv.zst and lines-YYYY-MM.csv.zst); the totals stay",
      [args] { return Archive(*args); });
  archive->add_option("--before", args->before,
                      "archive every month before this one, YYYY-MM");
  archive->add_flag("--retention", args->retention,
                    "archive the months that retentionMonths does not keep");
  // default_str only changes what the help shows. The field stays empty without --to, and Archive
  // then falls back to the setting.
  archive->add_option("--to", args->to, "the folder of the files")->default_str("archiveDir");
  args->settings.AddTo(archive, OptionSet::kDatabase);
  args->restore = archive->add_subcommand(
      "restore", "put an archived month back into the store, by key (it may run again)");
  args->restore->add_option("FILE", args->file, "the month's calls-YYYY-MM.csv.zst")
      ->required();
  args->list = archive->add_subcommand("list", "the months archived");
  AddFormatOption(args->list, &args->format);
  // Zero is allowed because archiving itself is the bare command; restore and list exclude each
  // other.
  archive->require_subcommand(0, 1);
  // --config, --database and --exchange after `restore` or `list` too.
  args->restore->fallthrough();
  args->list->fallthrough();
}

}  // namespace pbxhost::cli
