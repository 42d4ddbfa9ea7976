// Whole months of calls and record lines moved out of the store into
// compressed files, and back (`pbxhost archive`).
//
// A month YYYY-MM goes to two files in the archive's folder:
// - calls-YYYY-MM.csv.zst: the month's calls, every exchange's, by id, as
//   CSV (RFC 4180, CRLF) with the columns of `pbxhost calls --format csv`
//   with a tariff, then the store's own columns that put a call back whole:
//   call_key, line_key, received_at, suspect, rate, tariff, rated_at;
// - lines-YYYY-MM.csv.zst: the month's record lines (those of its calls,
//   and those of no call received in it): line_key, exchange,
//   received_at, fate, call_key, text.
// Texts are guarded against spreadsheet formulas as the calls' CSV is,
// and a text that starts with an apostrophe gets one more, so that a
// restore reads back exactly what was stored (one leading apostrophe is
// taken off).
//
// Archiving a month, in this order, each step only once the one before
// succeeded: both files are written under temporary names beside their
// final ones, fsynced, read back whole (every row parsed) and their row
// counts compared with the rows read from the store; the lines' file and
// then the calls' file are renamed into place (never over a file there:
// an archive that exists is not overwritten) and the folder is fsynced;
// the month is recorded as being deleted; then the rows whose keys are in
// the files leave the store in short batches by key, with a pause after
// each, so that a running collector's and console's writes get in between;
// where the store keeps the month in partitions of its own (PostgreSQL),
// the emptied partitions are detached and dropped (BillingArchive::
// DropMonth); last the month is recorded as archived. A failure before the rename leaves the
// store untouched and no file of the month; a kill at any point leaves
// every row in the store or in a file in place, and the next archive of
// the month (still recorded as being deleted) goes on where it stopped.
//
// The per-day and per-month totals are never changed: reports over an
// archived month that the totals answer stay as they were.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/store/store.h"
#include "host/system/system.h"

namespace pbxhost {

class ArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The files of `month` in `folder`.
std::string ArchiveCallsFile(const std::string& folder, const std::string& month);
std::string ArchiveLinesFile(const std::string& folder, const std::string& month);
// The month of a calls' file by its name (".../calls-2026-01.csv.zst"), or
// nullopt for a name that is not one.
std::optional<std::string> ArchiveMonthOf(const std::string& calls_file);
// Whether `month` is a month "YYYY-MM" (01 to 12).
bool IsMonth(const std::string& month);

// The first month `retention_months` keeps besides the current one: on
// 2027-03-15 with 12 that is 2026-03, so every month before it (up to
// 2026-02) is archived. 0 keeps every month: "".
std::string RetentionStart(const LocalTime& now, int retention_months);

// The file steps of an archive, as system calls; a test puts a failing
// one in their place. Each answers false (or -1) with errno set.
class ArchiveFiles {
 public:
  virtual ~ArchiveFiles() = default;
  // A new file from `*path_template` (ending in XXXXXX, replaced), 0640.
  virtual int CreateTemporary(std::string* path_template);
  virtual bool Write(int fd, const void* data, std::size_t size);
  virtual bool Sync(int fd);
  virtual bool Close(int fd);
  // `from` to `to`, failing with EEXIST when `to` is there.
  virtual bool RenameNew(const std::string& from, const std::string& to);
  virtual bool SyncFolder(const std::string& folder);
};

struct ArchiveOptions {
  // Rows per deletion at most (and per restore transaction). A deletion
  // starts at a fifth of it and halves while one takes longer than
  // `batch_time`, doubles again while one takes less than half of it, so
  // that no batch holds the database for long however busy the machine is.
  std::size_t batch_rows = 5000;
  std::chrono::milliseconds batch_time{200};
  // After each batch: the time other writers get the database in.
  std::chrono::milliseconds pause{150};
  // The currency of the cost column (as `calls --format csv` writes it).
  std::string currency;
  ArchiveFiles* files = nullptr;  // none: the system's
};

struct MonthArchive {
  std::string month;
  std::string calls_file;
  long long calls = 0;  // rows in the files
  long long lines = 0;
  long long calls_removed = 0;  // rows the store gave up by this run
  long long lines_removed = 0;
  bool resumed = false;  // an earlier run had put the files in place
  // The store dropped the month's emptied partitions (PostgreSQL).
  bool partitions_dropped = false;
};

// Archives `month` to `folder` as above. Throws ArchiveError (or
// StoreError) saying what was done and what was not.
MonthArchive ArchiveMonth(BillingArchive& store, const std::string& month,
                          const std::string& folder, Clock& clock, const ArchiveOptions& options);

struct MonthRestore {
  std::string month;
  long long calls = 0;  // rows in the files
  long long lines = 0;
  long long calls_added = 0;  // rows the store did not have
  long long lines_added = 0;
  bool was_archived = false;  // the store recorded the month as archived
};

// Puts the month of `calls_file` (and the lines' file beside it) back
// into the store, by key: rows there already are passed over, so a
// restore may run again. A month the store records as archived gets its
// rows back without adding to the totals (they still count them) and is
// then no longer archived; into a store that never archived it the calls
// go as new ones, with their totals. Throws ArchiveError or StoreError;
// what was put back stays.
MonthRestore RestoreArchive(BillingArchive& store, const std::string& calls_file, Clock& clock,
                            const ArchiveOptions& options);

// The archived months of `months` that the period [from, to] (dates
// "YYYY-MM-DD", "" open) touches.
std::vector<ArchivedMonth> ArchivedInPeriod(const std::vector<ArchivedMonth>& months,
                                            const std::string& from, const std::string& to);

// Whether a report over archived months still counts their calls: it is
// answered from the totals (the store's rule, store.h Report: not from the
// rows, no number prefix, no minimum duration, grouped by extension, day,
// month or destination).
bool ReportCountsArchivedCalls(const ReportQuery& query);

// What `calls` and `report` tell the user of the archived months their
// period touches (`archived` from ArchivedInPeriod; "" for none): that the
// calls themselves are archived, where, and whether the rows shown count
// them (`counted`, a report from the totals) or not.
std::string ArchivedNote(const std::vector<ArchivedMonth>& archived, bool counted);

}  // namespace pbxhost
