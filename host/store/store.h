// The host's database: the billing store (calls and the record lines they
// came from), the request queue, the command host's lease and the hosts'
// status rows, each a role interface of its own, and Store the sum of
// them. Two engines implement it side by side:
// SQLite (a file path, the default) and PostgreSQL (a postgresql:// URI).
// The same contract tests run against both.
//
// Rules every implementation keeps:
// - Every write is committed before the call returns; a killed host loses
//   nothing a call had reported as written.
// - Statements are prepared with bound parameters; no SQL text is built
//   from data.
// - Writes that carry a key (calls, record lines) are idempotent: writing a
//   key that is already there changes nothing and reports kDuplicate, so a
//   spool replayed after a crash never stores a call twice.
// - A failure of the engine (locked, busy, read-only, disk full, server
//   gone) is reported as kFailed with a message, never thrown, by the
//   writes the driver's callbacks make; the caller decides to spool.
//   Reads, the queue and set-up throw StoreError.
// - Texts are UTF-8. Dates and times are local, ISO 8601:
//   "YYYY-MM-DD", "HH:MM:SS", "YYYY-MM-DD HH:MM:SS".
// - Every row carries the exchange it belongs to (Settings::exchange).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/system/clock.h"

namespace pbxhost {

class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What became of one record line the exchange sent.
enum class LineFate {
  kStored,     // an outgoing call, stored as call `call_key`
  kInternal,   // a call between extensions: not billed
  kIncoming,   // an incoming call: not billed
  kWrongDate,  // a call whose date cannot be (the driver stored nothing)
  kShort,      // a line shorter than a full record
  kPartial,    // a line cut off (time-out, break, stop)
  kUnknown,    // none of the above could be told
};
const char* LineFateName(LineFate fate);  // "stored", "internal", ...
std::optional<LineFate> ParseLineFate(const std::string& name);

// One line as the exchange sent it, kept whether or not it was billed.
struct RecordLine {
  std::string key;       // unique per line: written once, however often replayed
  std::string exchange;
  std::string received_at;  // "YYYY-MM-DD HH:MM:SS"
  std::string text;         // the line's characters, UTF-8
  LineFate fate = LineFate::kUnknown;
  std::string call_key;  // the call it became, for kStored; else ""
  std::int64_t id = 0;   // filled when read back
};

// What a call costs, as the host priced it when the call was stored, or
// `pbxhost rerate` priced it again. A call stored with no tariff, or before
// calls were priced (a database of an earlier schema), has no price:
// rated_at is "" and its cost unknown until a re-rate.
struct CallPrice {
  std::string destination;  // the tariff's name of where it went; "" when never priced
  // Rounded once, to hundredths of the tariff's currency; nullopt: unknown
  // (never priced, or no rate of the tariff held for it).
  std::optional<long long> cost_cents;
  std::string rate;      // the rate that priced it (rating::RateRow::Id); "" without a cost
  std::string tariff;    // the fingerprint of the tariff that priced it
  std::string rated_at;  // "YYYY-MM-DD HH:MM:SS" when it was priced; "": never
};

// One outgoing call as the billing store keeps it.
struct CallRecord {
  std::string key;        // unique per call: written once, however often replayed
  std::string exchange;
  std::string start_date;  // YYYY-MM-DD
  std::string start_time;  // HH:MM:SS
  long long duration_seconds = 0;
  std::string extension;
  std::string dialled_number;
  int pulses = 0;
  std::string received_at;  // YYYY-MM-DD HH:MM:SS
  std::string line_key;     // the record line it came from ("" if unknown)
  // The extension or the dialled number holds something besides digits,
  // '*' and '#' (line noise): reports leave such calls out by default.
  bool suspect = false;
  CallPrice price;      // written with the call, in its transaction
  std::int64_t id = 0;  // filled when read back
};

enum class WriteStatus { kOk, kDuplicate, kFailed };
struct WriteResult {
  WriteStatus status = WriteStatus::kOk;
  std::string error;  // kFailed: the engine's reason
  bool ok() const { return status != WriteStatus::kFailed; }
};

// How a finished request ended. kNone while it is not finished.
enum class Outcome {
  kNone,
  kExecuted,     // the exchange carried out the change
  kRefused,      // the exchange refused it
  kGivenUp,      // no verdict after the allowed attempts: state unknown
  kNotSent,      // result "0003": a bad number or category, nothing sent
  kUnknownCode,  // result "0003" for a request code the driver does not know
};
const char* OutcomeName(Outcome outcome);  // "executed", "refused", ...
std::optional<Outcome> ParseOutcome(const std::string& name);

// A request's life: queued -> delivered (a command host has it) -> queued
// again (requeued after a time-out) or finished with an outcome.
struct Request {
  std::int64_t id = 0;
  std::string exchange;
  std::string code;  // "66" permit, "67" bar
  std::string directory_number;
  std::string category;
  int attempts = 0;
  std::string state;   // "queued", "delivered", "finished"
  std::string result;  // "" or the driver's four-character result code
  Outcome outcome = Outcome::kNone;
  std::string last_message;  // the driver's last log line about it
  std::string queued_at;
  std::string finished_at;
};

// Who holds (or asks for) an exchange's command lease.
struct LeaseHolder {
  std::string owner;      // unique per process run, e.g. "host:pid:start"
  std::string host_name;
  long long pid = 0;
  std::string since;  // "YYYY-MM-DD HH:MM:SS"
};

// What a running host keeps up to date about itself (one row per exchange
// and mode), so that `pbxhost status` needs only the database.
struct HostStatus {
  std::string exchange;
  std::string mode;     // "collect" or "command"
  std::string channel;  // DescribeChannel()
  bool connected = false;
  std::string host_name;
  long long pid = 0;
  std::string started_at;
  std::string heartbeat_at;
  std::string last_line_at;   // "" when none yet
  std::string last_call_at;   // "" when none yet
  long long spool_held = 0;   // calls and lines waiting in the spool
};

// How ListCalls sorts: by start, or the costliest first (calls of unknown
// cost last, ties by start).
enum class CallOrder { kStart, kCostliest };

// Filters of `pbxhost calls` and the console. Empty means no filter.
struct CallFilter {
  std::string exchange;
  std::string from;  // first start date, inclusive, YYYY-MM-DD
  std::string to;    // last start date, inclusive, YYYY-MM-DD
  std::string extension;
  std::string number_prefix;
  long long min_duration = 0;  // seconds
  bool include_suspect = false;
  long long limit = 0;  // 0: all
  long long offset = 0;
  CallOrder order = CallOrder::kStart;  // ListCalls only
};

enum class ReportGroup { kExtension, kDay, kMonth, kNumberPrefix, kDestination };
struct ReportQuery {
  CallFilter filter;  // limit, offset and order unused
  ReportGroup group = ReportGroup::kExtension;
  int prefix_length = 3;  // kNumberPrefix
  // The store answers from its per-day and per-month totals whatever they
  // can answer (see Report); this makes it read the calls themselves, for
  // checks and for the benchmark's comparison. The rows are the same.
  bool from_rows = false;
};
struct ReportRow {
  std::string key;  // the extension, "YYYY-MM-DD", "YYYY-MM", the prefix or the destination
  long long calls = 0;
  long long total_seconds = 0;
  long long pulses = 0;
  long long cost_cents = 0;  // the sum of the calls' costs that are known
  long long unpriced = 0;    // calls whose cost is unknown, not in cost_cents

  bool operator==(const ReportRow&) const = default;
};

struct RequestCounts {
  long long queued = 0;
  long long in_hand = 0;
  long long finished_today = 0;
};

// The store's roles. Each user asks for the narrowest one it needs: the
// spool writes billing, a command host takes requests and holds the lease,
// the console and `calls`/`report` read billing, `request` queues. Store
// is all of them; both engines implement it.

// What every role has: where the store is, for messages.
class StoreRole {
 public:
  virtual ~StoreRole() = default;
  // "sqlite" or "postgresql", and where (a path, or the URI without its
  // password).
  virtual std::string Describe() const = 0;
};

// The billing writes the driver's callbacks make (through the spool).
// - Never throw: a failure of the engine is kFailed with its reason, and
//   the caller spools the write.
// - Idempotent by key: a line or call whose key is there already changes
//   nothing and answers kDuplicate.
// - Committed before they return.
class BillingWriter : public virtual StoreRole {
 public:
  virtual WriteResult AddLine(const RecordLine& line) = 0;
  // A call names the line it came from by `line_key`, if that line is in.
  virtual WriteResult AddCall(const CallRecord& call) = 0;
  // One transaction: the line and the call it became. kDuplicate when
  // neither was new.
  virtual WriteResult AddLineAndCall(const RecordLine& line, const CallRecord& call) = 0;
};

// The billing reads of the console, `calls` and `report`. Throw StoreError.
class BillingReader : public virtual StoreRole {
 public:
  // Sorted by start date and time, then id; `limit` and `offset` cut the
  // sorted list.
  virtual std::vector<CallRecord> ListCalls(const CallFilter& filter) = 0;
  // How many calls ListCalls would give without limit and offset.
  virtual long long CountCalls(const CallFilter& filter) = 0;
  // One row per group key, sorted by key. A query whose filter the
  // totals can answer (no number prefix, no minimum duration) and whose
  // group is not a number prefix is answered from the totals the store
  // keeps per day and per month (by exchange, extension, destination,
  // suspect or not; and coarser, per month of each extension and per day
  // of each exchange), which every write of a call and every Reprice keeps
  // up to date in its own transaction: whole months of the period from
  // month totals, the days at its ends from day totals (call_totals.h).
  // Anything else, or `from_rows`, reads the calls. Both give the same
  // rows.
  virtual std::vector<ReportRow> Report(const ReportQuery& query) = 0;
  // Lines of an exchange ("" all) received in [from, to] (dates, inclusive;
  // "" open) that did not become a call, oldest first.
  virtual std::vector<RecordLine> UnbilledLines(const std::string& exchange,
                                                const std::string& from,
                                                const std::string& to) = 0;
  // Every line of an exchange ("" all), billed or not, oldest first.
  virtual std::vector<RecordLine> ListLines(const std::string& exchange) = 0;
};

// Pricing stored calls again (`pbxhost rerate`). Throws StoreError.
class BillingRepricer : public virtual StoreRole {
 public:
  struct Repriced {
    std::int64_t id = 0;  // CallRecord::id
    CallPrice price;
  };
  // Gives each call its new price and rebuilds the day and month totals of
  // the days and months the calls started in, from the calls: one
  // transaction, so either every call has its new price and the totals
  // agree, or nothing changed. An id that is no call is an error (nothing
  // changed).
  virtual void Reprice(const std::vector<Repriced>& prices) = 0;
};

// The request queue as the operators see it (`request`, `requests`,
// `status`, the console): queuing and looking. Throw StoreError.
class RequestQueue : public virtual StoreRole {
 public:
  // A new queued request; its id. Only codes "66" and "67" are taken.
  virtual std::int64_t Enqueue(const std::string& exchange, const std::string& code,
                               const std::string& directory_number,
                               const std::string& category) = 0;
  // The requests of an exchange ("" all), oldest first.
  virtual std::vector<Request> ListRequests(const std::string& exchange) = 0;
  // Queued, in hand (delivered), and finished on `today` ("YYYY-MM-DD").
  virtual RequestCounts CountRequests(const std::string& exchange, const std::string& today) = 0;
};

// The request queue as a command host works it. TakeOldest and
// RecoverDelivered throw StoreError; the updates by id answer whether they
// changed the request, and false when the engine failed.
class RequestDelivery : public virtual StoreRole {
 public:
  // The exchange's oldest queued request, now delivered; nullopt when none.
  // Two command hosts never get the same request.
  virtual std::optional<Request> TakeOldest(const std::string& exchange) = 0;
  // A delivered request back into the queue with its attempts so far.
  virtual bool Requeue(std::int64_t id, int attempts) = 0;
  virtual bool SetResult(std::int64_t id, const std::string& result) = 0;
  // A delivered request finished, once; its finish time is now.
  virtual bool Finish(std::int64_t id, int attempts, Outcome outcome) = 0;
  virtual bool SetLastMessage(std::int64_t id, const std::string& message) = 0;
  // The exchange's delivered requests back into the queue; how many. Only
  // the lease holder calls it.
  virtual int RecoverDelivered(const std::string& exchange) = 0;
};

// The one command host per exchange.
class CommandLease : public virtual StoreRole {
 public:
  // true when `me` now holds the lease; false with the current holder in
  // `*holder` when a live host holds it. A lease whose holder died (its
  // heartbeat is older than `stale_seconds`, or its connection is gone) is
  // taken over. Throws StoreError.
  virtual bool AcquireLease(const std::string& exchange, const LeaseHolder& me, int stale_seconds,
                            LeaseHolder* holder) = 0;
  // Keeps the lease fresh; false when it was lost (taken over). An engine
  // that fails cannot tell: true, and the next renewal tells.
  virtual bool RenewLease(const std::string& exchange, const LeaseHolder& me) = 0;
  // Lets go of the lease if `me` holds it. A lease the engine cannot
  // release now goes stale.
  virtual void ReleaseLease(const std::string& exchange, const LeaseHolder& me) = 0;
};

// The hosts' status rows, one per exchange and mode.
class StatusBoard : public virtual StoreRole {
 public:
  // Writes the row of the status's exchange and mode over the last one.
  // Never throws: false on failure.
  virtual bool WriteHostStatus(const HostStatus& status) = 0;
  // Every row, sorted by exchange and mode. Throws StoreError.
  virtual std::vector<HostStatus> ReadHostStatus() = 0;
};

// The whole database: every role, and its schema.
class Store : public BillingWriter,
              public BillingReader,
              public BillingRepricer,
              public RequestQueue,
              public RequestDelivery,
              public CommandLease,
              public StatusBoard {
 public:
  // The schema version the database is at after opening (migrated).
  virtual int SchemaVersion() = 0;
};

struct OpenOptions {
  // Only `run` and `demo` may create a database; every other command
  // refuses one that does not exist.
  bool create = false;
  // The command refuses a database it cannot write (read-only, not a
  // database, corrupt) when opening, with the reason.
  bool writable = true;
  // The exchange of the opening host: rows that a migration finds without
  // one get it.
  std::string exchange;
  // How long a write waits for another process's lock before it reports
  // kFailed (the host spools then) or throws.
  int busy_timeout_ms = 5000;
  // The clock of the times the store writes (queued, finished, the lease's
  // heartbeat) and of its waits between attempts to reach a server; it
  // outlives the store. None: the store reads the system's clock itself.
  Clock* clock = nullptr;
};

// `database` is a file path (SQLite) or a postgresql:// URI. Opens,
// checks and migrates to the current schema. Throws StoreError.
std::unique_ptr<Store> OpenStore(const std::string& database, const OpenOptions& options);

// The files on this machine that `database` consists of, the database file
// itself first: for a file path, SQLite's file and the write-ahead log and
// shared-memory index beside it; none for a postgresql:// URI. A host that
// created them takes them back when it cannot start.
std::vector<std::string> DatabaseFiles(const std::string& database);

}  // namespace pbxhost
