// The SQLite engine of the store: one database file (write-ahead log,
// synchronous = FULL), shared by every pbxhost process on the machine.
//
// Opening checks that the file is a database it can read (and, unless
// OpenOptions::writable is false, write), runs the migrations in
// host/store/sql/sqlite/ in one transaction each, and creates a missing
// file only with OpenOptions::create, without permissions for others
// (0640).
//
// The billing writes never throw. Besides the engine's own failures
// (locked past the busy time-out, read-only, disk full, I/O error) they
// report kFailed when the file at the path is no longer the one that was
// opened (deleted or replaced): the writes would go to a file nobody can
// read. Each later write then tries to open the path again (creating the
// file afresh if it is gone), so that the store works again by itself once
// the fault is over.
//
// The queue's calls under a command lease are single statements whose
// condition holds the lease check, so that SQLite's write lock orders them
// with any takeover; when one changes nothing, a look at the lease tells a
// lost lease (a generation never holds it again) from nothing to do.
//
// A file system that fills up must not wedge the database: after each
// billing and status write its pages are folded from the write-ahead log
// into the database file (a passive checkpoint), so that the log starts
// again from its beginning, reusing its blocks, instead of growing into
// the room the database would need to take them in; a log that grew in a
// burst keeps at most 1 MiB once it starts again. The database file grows
// by 256 KiB chunks allocated ahead, so that folding rarely needs more room
// from the disk, and a status write the log had no room for is tried once
// more after folding (a reader may have held the last one back). A billing write is not
// tried while the file system has less than 64 KiB free (kFailed, "the
// file system of ... is full"): the status row, which reuses the log's
// blocks, still goes in, and says so. After a write failed for space, a
// log of more than 1 MiB is folded in and truncated to give its blocks back.
//
// A host (OpenOptions::create) that starts while another process holds the
// database's write lock past the busy time-out opens all the same: its
// writes fail ("database is locked"), so it starts on its spool, and the
// first write that gets the lock migrates and probes the database. Every
// other command is refused at once, as before.
//
// A command host's watch on the queue (WatchQueue) is a connection of its
// own that reads PRAGMA data_version and, when it moved, the exchange's
// number in request_changes (sql/sqlite/015), once a second and whenever
// it is poked: EnqueueRequest sends, after its commit, one datagram to the
// exchange's command host at a socket of Linux's abstract namespace named
// by the database file and the exchange.
//
// One mutex serialises the connection: the driver's callbacks and the
// host's status thread may write at the same time.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>

#include "host/store/store.h"

struct sqlite3;

namespace pbxhost {

class SqliteStore : public Store {
 public:
  // The host's writes are folded from the write-ahead log into the
  // database once the log holds this many pages (896 KiB of 4 KiB pages,
  // some twenty calls' commits), so that with the last commit's pages it
  // stays within what the log keeps (1 MiB); on a file system with less
  // than 16 MiB free, after every write, so that the log never takes the
  // room the database needs to fold it.
  static constexpr int kFoldPages = 224;
  // Throws StoreError with the path and the reason.
  SqliteStore(const std::string& path, const OpenOptions& options);
  ~SqliteStore() override;

  std::string Describe() const override;
  // The database file at `path`, then its write-ahead log and its
  // shared-memory index.
  static std::vector<std::string> Files(const std::string& path);

  // BillingWriter
  WriteResult AddLine(const RecordLine& line) override;
  WriteResult AddCall(const CallRecord& call) override;
  WriteResult AddLineAndCall(const RecordLine& line, const CallRecord& call) override;
  WriteResult AddLines(const std::vector<RecordLine>& lines, const RecordLine* line,
                       const CallRecord* call) override;
  // One transaction for the whole batch; each totals row its batch adds
  // to is written once, with the sums of the batch's new calls of it.
  WriteResult AddBatch(const std::vector<BillingEntry>& entries,
                       std::vector<bool>* new_calls) override;

  // BillingReader
  std::vector<CallRecord> ListCalls(const CallFilter& filter) override;
  void EachCall(const CallFilter& filter,
                const std::function<bool(const CallRecord&)>& row) override;
  long long CountCalls(const CallFilter& filter) override;
  WeekHours CallsByWeekHour(const CallFilter& filter) override;
  std::vector<ReportRow> Report(const ReportQuery& query) override;
  std::vector<RecordLine> UnbilledLines(const std::string& exchange, const std::string& from,
                                        const std::string& to) override;
  std::vector<RecordLine> ListLines(const std::string& exchange) override;

  // BillingRepricer
  void Reprice(const std::vector<Repriced>& prices) override;

  // BillingArchive
  std::vector<std::string> MonthsWithRows(const std::string& before) override;
  void ReadMonthCalls(const std::string& month,
                      const std::function<void(const CallRecord&)>& each) override;
  void ReadMonthLines(const std::string& month,
                      const std::function<void(const RecordLine&)>& each) override;
  long long DeleteCalls(const std::vector<std::string>& keys) override;
  long long DeleteLines(const std::vector<std::string>& keys) override;
  long long RestoreLines(const std::vector<RecordLine>& lines) override;
  long long RestoreCalls(const std::vector<CallRecord>& calls, bool add_to_totals) override;
  // SQLite keeps no partitions: false, nothing.
  bool DropMonth(const std::string& month) override;
  void PrepareMonths(const std::string& month, int ahead) override;
  std::vector<ArchivedMonth> ArchivedMonths() override;
  void SetArchivedMonth(const ArchivedMonth& month) override;
  void ForgetArchivedMonth(const std::string& month) override;

  // Directory
  std::vector<DirectoryEntry> ListDirectory() override;
  std::optional<DirectoryEntry> GetDirectoryEntry(const std::string& exchange,
                                                  const std::string& extension) override;
  void PutDirectoryEntries(const std::vector<DirectoryEntry>& entries) override;
  void SetDirectoryEntry(const DirectoryEntry& entry) override;
  bool RemoveDirectoryEntry(const std::string& exchange, const std::string& extension) override;

  // RequestQueue
  Enqueued EnqueueRequest(const NewRequest& request, const ScheduledRevert* revert) override;
  std::vector<Request> FindRequests(const RequestFilter& filter) override;
  std::optional<Request> LastExecuted(const std::string& exchange,
                                      const std::string& directory_number) override;
  RequestCounts CountRequests(const std::string& exchange, const std::string& today) override;

  // StatementLog
  bool AddSentStatement(const SentStatement& sent) override;
  std::optional<SentStatement> FindSentStatement(const std::string& name,
                                                 const std::string& period) override;

  // PolicyLedger
  bool AddPolicyMark(const PolicyMark& mark) override;
  std::vector<PolicyMark> PolicyMarks(const std::string& exchange,
                                      const std::string& key_prefix) override;
  std::vector<Request> PolicyRequests(const std::string& exchange,
                                      const std::string& key_prefix) override;
  void PutExemption(const Exemption& exemption) override;
  std::vector<Exemption> Exemptions(const std::string& exchange) override;

  // RequestDelivery
  DeliveryResult TakeOldest(const LeaseToken& lease, Request* taken) override;
  DeliveryResult QueueDue(const LeaseToken& lease, std::vector<Request>* due) override;
  DeliveryResult Requeue(const LeaseToken& lease, std::int64_t id, int attempts) override;
  DeliveryResult SetResult(const LeaseToken& lease, std::int64_t id,
                           const std::string& result) override;
  DeliveryResult Finish(const LeaseToken& lease, std::int64_t id, int attempts,
                        Outcome outcome) override;
  DeliveryResult SetLastMessage(const LeaseToken& lease, std::int64_t id,
                                const std::string& message) override;
  DeliveryResult RecoverDelivered(const LeaseToken& lease, DeliveredUnder which,
                                  int* recovered) override;
  DeliveryResult CheckLease(const LeaseToken& lease) override;
  // A connection of its own: PRAGMA data_version, then the exchange's
  // number in request_changes when it moved (sql/sqlite/015).
  std::unique_ptr<QueueWatch> WatchQueue(const std::string& exchange) override;

  // CommandLease
  bool AcquireLease(const std::string& exchange, const LeaseHolder& me, int stale_seconds,
                    LeaseHolder* holder) override;
  bool RenewLease(const std::string& exchange, const LeaseHolder& me) override;
  void ReleaseLease(const std::string& exchange, const LeaseHolder& me) override;

  // StatusBoard
  bool WriteHostStatus(const HostStatus& status) override;
  std::vector<HostStatus> ReadHostStatus() override;

  // AlertOutbox
  std::int64_t AddAlert(const NewAlert& alert, bool* added) override;
  std::vector<Alert> DueAlerts(const AlertChannels& channels, int limit) override;
  bool RecordDelivery(std::int64_t id, AlertChannel channel) override;
  void RecordAttempt(std::int64_t id, const std::string& error,
                     long long retry_after_seconds) override;
  std::vector<Alert> ListAlerts(bool open_only) override;
  std::optional<Alert> GetAlert(std::int64_t id) override;
  bool AcknowledgeAlert(std::int64_t id, const std::string& by) override;

  // AccountAudit
  void AddAccountEvent(const AccountEvent& event) override;
  std::vector<AccountEvent> FindAccountEvents(const std::string& from,
                                              const std::string& to) override;

  int SchemaVersion() override;

 private:
  class Connection;

  // Makes a database at `path`, migrated to the current schema, that
  // appears there whole. Throws StoreError.
  static void CreateWhole(const std::string& path, const OpenOptions& options);
  // The open connection, reopened first if the file at the path changed;
  // nullptr with `*why` when it cannot be had.
  Connection* Usable(std::string* why);
  Connection& ForReading();  // throws StoreError
  WriteResult WriteBilling(const std::vector<RecordLine>* lines, const RecordLine* line,
                           const CallRecord* call);
  // A change of one request under `lease`, by id (?3), its values ?4 to ?6.
  DeliveryResult UpdateUnderLease(const char* sql, const LeaseToken& lease, std::int64_t id,
                                  const std::string* text, const long long* number,
                                  const std::string* text2 = nullptr);
  WriteResult WriteBillingOnce(const std::vector<RecordLine>* lines, const RecordLine* line,
                               const CallRecord* call);
  // The steps of a billing write, inside its transaction: false when a
  // statement failed; `*added` whether the row is new (a key already there
  // changes nothing).
  bool InsertLine(Connection& c, const RecordLine& line, bool* added);
  bool InsertCall(Connection& c, const CallRecord& call, bool* added, bool add_to_totals = true);
  // What new calls add to one totals row.
  struct TotalsSums {
    long long calls = 0, seconds = 0, pulses = 0, cost_cents = 0, unpriced = 0;
    TotalsSums& Add(const CallRecord& call);
  };
  // `sums` added to the row of totals table `table` (kAddToTotals) that
  // `call` belongs to.
  bool AddToTotals(Connection& c, size_t table, const CallRecord& call, const TotalsSums& sums);
  // A billing write's transaction around `steps` (false when a statement
  // failed; they set `*added` when a row is new): the store's checks
  // before it (the file, the room), the commit, the fold after it.
  WriteResult InBillingTransaction(const std::function<bool(Connection&, bool*)>& steps);
  // Each key's row of `sql` ("DELETE ... WHERE key = ?1") removed, in one
  // transaction; how many went.
  long long DeleteByKeys(const char* sql, const std::vector<std::string>& keys);
  void Fold(Connection& c, bool now = false);
  void Reclaim(Connection& c);

  std::string path_;
  OpenOptions options_;
  SystemClock system_clock_;  // when the options name no clock
  Clock& clock_;
  std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
  // Why the set-up (migration, write probe) waits: another process held
  // the write lock when the host started. "" once it is done.
  std::string setup_pending_;
  bool space_failed_ = false;  // the last billing write failed for want of space
  bool short_of_room_ = false;  // its file system had little room at the last billing write
  dev_t device_ = 0;  // the opened file's identity
  ino_t inode_ = 0;
};

}  // namespace pbxhost
