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
// One mutex serialises the connection: the driver's callbacks and the
// host's status thread may write at the same time.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>

#include "host/store/store.h"

struct sqlite3;

namespace pbxhost {

class SqliteStore : public Store {
 public:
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

  // BillingReader
  std::vector<CallRecord> ListCalls(const CallFilter& filter) override;
  long long CountCalls(const CallFilter& filter) override;
  std::vector<ReportRow> Report(const ReportQuery& query) override;
  std::vector<RecordLine> UnbilledLines(const std::string& exchange, const std::string& from,
                                        const std::string& to) override;
  std::vector<RecordLine> ListLines(const std::string& exchange) override;

  // BillingRepricer
  void Reprice(const std::vector<Repriced>& prices) override;

  // RequestQueue
  std::int64_t Enqueue(const std::string& exchange, const std::string& code,
                       const std::string& directory_number, const std::string& category) override;
  std::vector<Request> ListRequests(const std::string& exchange) override;
  RequestCounts CountRequests(const std::string& exchange, const std::string& today) override;

  // RequestDelivery
  std::optional<Request> TakeOldest(const std::string& exchange) override;
  bool Requeue(std::int64_t id, int attempts) override;
  bool SetResult(std::int64_t id, const std::string& result) override;
  bool Finish(std::int64_t id, int attempts, Outcome outcome) override;
  bool SetLastMessage(std::int64_t id, const std::string& message) override;
  int RecoverDelivered(const std::string& exchange) override;

  // CommandLease
  bool AcquireLease(const std::string& exchange, const LeaseHolder& me, int stale_seconds,
                    LeaseHolder* holder) override;
  bool RenewLease(const std::string& exchange, const LeaseHolder& me) override;
  void ReleaseLease(const std::string& exchange, const LeaseHolder& me) override;

  // StatusBoard
  bool WriteHostStatus(const HostStatus& status) override;
  std::vector<HostStatus> ReadHostStatus() override;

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
  WriteResult WriteBilling(const RecordLine* line, const CallRecord* call);

  std::string path_;
  OpenOptions options_;
  SystemClock system_clock_;  // when the options name no clock
  Clock& clock_;
  std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
  dev_t device_ = 0;  // the opened file's identity
  ino_t inode_ = 0;
};

}  // namespace pbxhost
