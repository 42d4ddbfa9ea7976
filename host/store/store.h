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
// - Every row carries the exchange it belongs to (Settings::exchange); a
//   directory entry of exchange "" belongs to every exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/system/system.h"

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
  // Filled when read back: the call's directory entry (its exchange's own,
  // else the shared one, see DirectoryEntry); "" when none says.
  std::string name;
  std::string department;
  std::string cost_centre;
};

// Who an extension is. The directory is the office's one staff list,
// shared by every exchange of the database (exchange ""): an entry holds
// for the extension's calls whichever exchange they come from. An exchange
// whose extension numbers mean other people (another site in the same
// database) may have entries of its own; for that exchange's calls such an
// entry replaces the shared one of the same extension, whole. The key is
// the exchange and the extension.
struct DirectoryEntry {
  std::string exchange;   // "" the shared list
  std::string extension;  // 1 to 16 digits, '*' or '#'
  std::string name;       // "" none, as every field below
  std::string department;
  std::string cost_centre;
  std::string email;

  bool operator==(const DirectoryEntry&) const = default;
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
  kCancelled,    // a scheduled request a person's newer request made moot: never queued
};
const char* OutcomeName(Outcome outcome);  // "executed", "refused", ...
std::optional<Outcome> ParseOutcome(const std::string& name);

// Who or what asked for a request.
enum class RequestOrigin {
  kUnknown,      // a row from before origins were kept, or one put in by hand
  kCommandLine,  // a person: `pbxhost request`, as its Unix user
  kConsole,      // a person: the console, as the session's account
  kRevert,       // the way back of a temporary change, queued at its time
  kRule,         // the host's policy: a [[rule]] that a call tripped
  kBudget,       // the host's policy: a [[budget]] crossed, or its next period's start
  kSchedule,     // the host's policy: a [[schedule]]'s time
};
// "", "command-line", "console", "revert", "rule", "budget", "schedule"
const char* RequestOriginName(RequestOrigin origin);
std::optional<RequestOrigin> ParseRequestOrigin(const std::string& name);
// Whether a person asked for it, not the host on its own.
bool ByAPerson(RequestOrigin origin);

// A request's life: queued -> delivered (a command host has it) -> queued
// again (requeued after a time-out) or finished with an outcome. A
// scheduled request (a temporary change's way back) waits before that:
// scheduled -> queued at its due time, or finished as cancelled.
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
  // The generation of the exchange's command lease it was last delivered
  // under (0 if it never was).
  std::int64_t generation = 0;
  std::string profile;  // the [profiles] name it used; "" a category given as such
  RequestOrigin origin = RequestOrigin::kUnknown;
  std::string requested_by;  // the Unix user, the console's account, "revert of request #N"
  std::string reason;        // why, as given; "" none
  // A scheduled request's due time ("YYYY-MM-DD HH:MM:SS"); "" for one
  // that never was. Until it is queued its queued_at is the due time too.
  std::string due_at;
  std::int64_t revert_of = 0;  // the temporary request whose change it takes back; 0 none
  // The key of the policy's action it is (NewRequest::policy_key); "" none.
  std::string policy_key;
};

// A request to queue now (RequestQueue::EnqueueRequest).
struct NewRequest {
  std::string exchange;
  std::string code;  // "66" permit, "67" bar
  std::string directory_number;
  std::string category;
  std::string profile;  // "" none
  RequestOrigin origin = RequestOrigin::kUnknown;
  std::string requested_by;
  std::string reason;
  // The host's policy names each action it takes by a key of its own (the
  // rule or budget, the extension, the period): a request of a key the
  // exchange's queue holds already is not queued again (Enqueued::already),
  // however often the policy asks. "" for a request of no such key.
  std::string policy_key;
};

// The way back of a temporary change: a request of the same exchange and
// extension, scheduled for `due_at` ("YYYY-MM-DD HH:MM:SS", local, as the
// store's clock reads it).
struct ScheduledRevert {
  std::string code;
  std::string category;
  std::string profile;  // "" none
  std::string reason;
  std::string due_at;
};

// What EnqueueRequest did.
struct Enqueued {
  std::int64_t id = 0;         // the request queued
  std::int64_t revert_id = 0;  // its revert, scheduled; 0 none
  // The reverts of the extension that were still scheduled and that a
  // person's request cancelled, as they are now (finished, cancelled).
  std::vector<Request> cancelled;
  // The request's policy_key was queued before: nothing was queued now,
  // and `id` is that earlier request's.
  bool already = false;
};

// Which requests FindRequests lists. Empty means no filter.
struct RequestFilter {
  std::string exchange;
  std::string from;  // first day queued, YYYY-MM-DD, inclusive
  std::string to;    // last day queued, inclusive
};

// One entry of the console's account trail: a login, a failed one, a
// logout, an account added, changed or removed.
struct AccountEvent {
  std::int64_t id = 0;  // filled when read back
  std::string at;       // "YYYY-MM-DD HH:MM:SS", as the writer's clock reads it
  std::string account;  // the account's name (as typed, for a failed login)
  std::string event;    // "login", "login failed", "logout",
                        // "account added", "account changed", "account removed"
  std::string address;  // the client's address; "" from the command line
  std::string by;       // who made the change: the account, or the Unix user
  std::string detail;   // e.g. "manager of Sales", "wrong user name or password"
  bool operator==(const AccountEvent&) const = default;
};

// Who holds (or asks for) an exchange's command lease.
struct LeaseHolder {
  std::string owner;      // unique per process run, e.g. "host:pid:start"
  std::string host_name;
  long long pid = 0;
  std::string since;  // "YYYY-MM-DD HH:MM:SS"
  // The lease's generation: one more at every acquisition, a takeover
  // included, and never less, so that each holding has a number of its own.
  std::int64_t generation = 0;
};

// A command host's hold on its exchange's queue: the exchange and the
// generation of the lease its AcquireLease gave it. Every call a command
// host makes on the queue carries it, and changes nothing once another
// acquisition has moved the generation on, or once the lease is let go of.
struct LeaseToken {
  std::string exchange;
  std::int64_t generation = 0;
};

// What a command host's call on the queue came to.
enum class DeliveryResult {
  kDone,       // done as asked
  kUnchanged,  // nothing to do: no request queued (TakeOldest), or none in
               // the state the call changes (finished already, not delivered)
  kLeaseLost,  // the token's generation no longer holds the lease: nothing
               // changed, and nothing will under this token
  kFailed,     // the engine failed: nothing changed
};
const char* DeliveryResultName(DeliveryResult result);  // "done", "lease lost", ...

// Whose delivered requests RecoverDelivered puts back into the queue.
enum class DeliveredUnder {
  kEarlierGenerations,  // a new holder's: those its predecessors left in hand
  kThisGeneration,      // a holder's own, at its exit: those it left in hand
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
  // Since when the channel has been down, "YYYY-MM-DD HH:MM:SS"; "" while
  // it is up (and in the rows of a host older than schema version 6).
  std::string line_down_since;
  // Whether the billing store takes the host's writes: "ok", or "cannot
  // write" while calls wait in the spool; "" from a host that did not say.
  std::string store_state;
  std::string store_error;  // the store's last error while it cannot write
};

// How ListCalls sorts: by start, or the costliest first (calls of unknown
// cost last, ties by start); or by one column of the call (its name and
// department from the directory), ascending or with `descending`, ties by
// start, text by its bytes, calls of unknown cost last either way.
enum class CallOrder {
  kStart, kCostliest, kDuration, kExtension, kName, kDepartment, kNumber, kPulses,
  kDestination, kCost, kExchange
};
inline constexpr int kCallOrders = 11;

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
  CallOrder order = CallOrder::kStart;  // ListCalls and EachCall only
  bool descending = false;  // with `order` by a column (not kCostliest): the largest first
  // Only the calls whose directory entry (the exchange's own, else the
  // shared one) names one of these departments: a manager's view. None:
  // every call; an empty list: no call.
  std::optional<std::vector<std::string>> departments;
  // A search: the calls whose dialled number or extension holds this text
  // anywhere, or whose directory name holds it with the letters A to Z in
  // either case (other letters as written). Compared as text, so '%' and
  // '_' are only themselves. "": no search.
  std::string search;
  // For a visitor who sees the last N digits of the numbers masked
  // (MaskedNumber): the search and the number prefix look at a number's
  // visible start alone, as many characters as the number has digits less
  // N (a character besides digits takes the place of a visible digit), so
  // that no hidden digit can be found out by searching or by trying
  // prefixes; and the report per number prefix groups by the start of the
  // number as masked. 0: numbers whole.
  int hidden_digits = 0;
};

// The number as a visitor who may not see its last `hidden_digits` digits
// is shown it: each of those digits replaced by '*', any other character
// kept ("0911#23" with 3: "091*#**"). A number of fewer digits has them all
// hidden.
std::string MaskedNumber(const std::string& number, int hidden_digits);

// Calls per weekday and hour of their start (the exchange's local time,
// as stored): calls[0] is Monday, calls[6] Sunday; the hour 0 to 23.
struct WeekHours {
  long long calls[7][24] = {};
  bool operator==(const WeekHours&) const = default;
};

// kPerson groups by the name of the call's directory entry, or by the
// extension when there is no name; kDepartment and kCostCentre by those
// fields of the entry ("" for none); kDestination by the call's stored
// destination.
enum class ReportGroup {
  kExtension, kDay, kMonth, kNumberPrefix, kPerson, kDepartment, kCostCentre, kDestination
};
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
  // The extension, "YYYY-MM-DD", "YYYY-MM", the prefix, the person, the
  // department, the cost centre or the destination.
  std::string key;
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


// ---- Alerts ----
//
// An alert the host raises (a budget's warning, a rule that tripped) waits
// in the outbox until every channel it goes out on has taken it. The
// outbox is the truth: what the delivery loop has sent is what the outbox
// says, so an outage or a restart loses nothing, and a channel that once
// took an alert is never given it again.

// Where an alert goes out.
enum class AlertChannel { kEmail, kWebhook };
const char* AlertChannelName(AlertChannel channel);  // "email", "webhook"

// An alert to add (AlertOutbox::AddAlert).
struct NewAlert {
  // Unique: an alert added again with a key that is there already (the
  // same action raised again after a restart) is that alert, unchanged.
  std::string key;
  std::string exchange;
  std::string kind;     // what raised it, e.g. "budget-warn", "rule"
  std::string subject;  // one line, UTF-8
  std::string body;     // UTF-8, lines separated by "\n"
};

// An alert as the outbox keeps it.
struct Alert {
  std::int64_t id = 0;
  std::string key;
  std::string exchange;
  std::string kind;
  std::string subject;
  std::string body;
  std::string created_at;  // "YYYY-MM-DD HH:MM:SS"
  int attempts = 0;        // attempts that failed on some channel
  std::string last_attempt_at;  // "" none
  std::string last_error;       // "" none
  std::string next_attempt_at;  // not tried again before this
  std::string email_sent_at;    // when the mail server took it; "" not yet
  std::string webhook_sent_at;  // when the webhook's receiver took it; "" not yet
  std::string acknowledged_at;  // when a person acknowledged it; "" open
  std::string acknowledged_by;

  // When `channel` took it; "" not yet.
  const std::string& SentAt(AlertChannel channel) const {
    return channel == AlertChannel::kEmail ? email_sent_at : webhook_sent_at;
  }
  bool open() const { return acknowledged_at.empty(); }
};

// The channels the delivery loop sends on (those the settings configure).
struct AlertChannels {
  bool email = false;
  bool webhook = false;
};

// The store's roles. Each user asks for the narrowest one it needs: the
// spool writes billing, a command host takes requests and holds the lease,
// the console and `calls`/`report` read billing, `directory` keeps the
// directory, `request` queues. Store
// is all of them; both engines implement it. The alert outbox is the
// alerts' own.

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
// One entry of a batch of billing writes: a line, a call, or both.
struct BillingEntry {
  bool has_line = false;
  bool has_call = false;
  RecordLine line;
  CallRecord call;
};

class BillingWriter : public virtual StoreRole {
 public:
  virtual WriteResult AddLine(const RecordLine& line) = 0;
  // A call names the line it came from by `line_key`, if that line is in.
  virtual WriteResult AddCall(const CallRecord& call) = 0;
  // One transaction: the line and the call it became. kDuplicate when
  // neither was new.
  virtual WriteResult AddLineAndCall(const RecordLine& line, const CallRecord& call) = 0;
  // One transaction: `lines` in their order (record lines that became no
  // call), then `line` and `call` where given (either may be null).
  // kDuplicate when nothing was new. The engines write it in one commit;
  // this default writes each part on its own, which a retry of the whole
  // makes good after a failure (every part is keyed).
  virtual WriteResult AddLines(const std::vector<RecordLine>& lines, const RecordLine* line,
                               const CallRecord* call);
  // A batch of what a journal accepted, in its order: each entry's line,
  // then its call. kDuplicate when nothing was new. `new_calls`, when
  // given, is set to one flag per entry: whether its call was stored now
  // (not a duplicate, not absent). A server engine writes the whole batch
  // in one transaction and one round trip, and sets the flags only when it
  // is in; this default writes each entry on its own (a retry of the whole
  // makes good after a failure, every part is keyed) and flags the calls
  // stored before a failure too, so that a writer above sees each new call
  // once.
  virtual WriteResult AddBatch(const std::vector<BillingEntry>& entries,
                               std::vector<bool>* new_calls);
};

// The billing reads of the console, `calls` and `report`. Throw StoreError.
class BillingReader : public virtual StoreRole {
 public:
  // Sorted by start date and time, then id; `limit` and `offset` cut the
  // sorted list. Each call with the name, department and cost centre of
  // its directory entry.
  virtual std::vector<CallRecord> ListCalls(const CallFilter& filter) = 0;
  // The calls ListCalls gives, in its order, each handed to `row` as it
  // is read, until they end or `row` returns false: the store holds a
  // few hundred of them at a time at most, whatever their number (an
  // export of years). The store is busy with this read until it returns;
  // what `row` throws comes out of it.
  virtual void EachCall(const CallFilter& filter,
                        const std::function<bool(const CallRecord&)>& row) = 0;
  // How many calls ListCalls would give without limit and offset.
  virtual long long CountCalls(const CallFilter& filter) = 0;
  // One row per group key, sorted by key. A query whose filter the
  // totals can answer (no number prefix, no minimum duration) and whose
  // group is not a number prefix is answered from the totals the store
  // keeps per day and per month (by exchange, extension, destination,
  // suspect or not; and coarser, per month and per day of each extension
  // and per day of each exchange), which every write of a call and every Reprice keeps
  // up to date in its own transaction: whole months of the period from
  // month totals, the days at its ends from day totals (call_totals.h);
  // per person, department or cost centre each extension's sums so, named
  // by the directory as it is now. Anything else, or `from_rows`, reads
  // the calls. Both give the same rows.
  virtual std::vector<ReportRow> Report(const ReportQuery& query) = 0;
  // The filter's calls (limit, offset and order unused) counted by the
  // weekday and hour they started: the calls themselves are read, by the
  // start date's index, one row per day and hour coming out of the store.
  virtual WeekHours CallsByWeekHour(const CallFilter& filter) = 0;
  // Lines of an exchange ("" all) received in [from, to] (dates, inclusive;
  // "" open) that did not become a call, oldest first.
  virtual std::vector<RecordLine> UnbilledLines(const std::string& exchange,
                                                const std::string& from,
                                                const std::string& to) = 0;
  // Every line of an exchange ("" all), billed or not, oldest first.
  virtual std::vector<RecordLine> ListLines(const std::string& exchange) = 0;
};

// A month whose calls and record lines `pbxhost archive` moved to files.
struct ArchivedMonth {
  std::string month;  // "YYYY-MM"
  std::string file;   // the calls' file, as the archive named it
  long long calls = 0;  // rows in the files
  long long lines = 0;
  // True from the moment the files are in place until every row they hold
  // has left the store; then false (archived).
  bool deleting = false;
  std::string archived_at;  // "YYYY-MM-DD HH:MM:SS"

  bool operator==(const ArchivedMonth&) const = default;
};

// Moving whole months of calls and record lines out of the store and back
// (`pbxhost archive`, host/billing/archive.h). Throws StoreError.
//
// A month's calls are those that started in it (every exchange's); its
// lines are the lines of those calls, and the lines of no call that were
// received in it. A line of a call keeps to its call's month.
//
// The per-day and per-month totals are never touched by the deletions:
// they keep counting the archived calls, so reports over archived months
// answered from the totals stay as they were.
class BillingArchive : public virtual StoreRole {
 public:
  // The months before `before` ("YYYY-MM") that hold calls or lines,
  // sorted.
  virtual std::vector<std::string> MonthsWithRows(const std::string& before) = 0;
  // The month's calls, by id, each with its line's key and its directory
  // entry's fields as ListCalls gives them; then (ReadMonthLines) its
  // lines, by id. Each row is handed over as it is read.
  virtual void ReadMonthCalls(const std::string& month,
                              const std::function<void(const CallRecord&)>& each) = 0;
  virtual void ReadMonthLines(const std::string& month,
                              const std::function<void(const RecordLine&)>& each) = 0;
  // In one short transaction each: the calls (lines) of these keys are
  // removed; a key that is not there is passed over. How many went.
  virtual long long DeleteCalls(const std::vector<std::string>& keys) = 0;
  virtual long long DeleteLines(const std::vector<std::string>& keys) = 0;
  // In one transaction each, idempotent by key as the billing writes are:
  // the lines, then the calls (each linked to its line by line_key, as
  // AddCall links it). With `add_to_totals` false the totals are left as
  // they are (they still count the calls of an archived month); with it,
  // each new call is added to them as AddCall adds it. How many were new.
  virtual long long RestoreLines(const std::vector<RecordLine>& lines) = 0;
  virtual long long RestoreCalls(const std::vector<CallRecord>& calls, bool add_to_totals) = 0;
  // An engine that keeps each month's rows in partitions of their own
  // (PostgreSQL: calls by start date, lines by time of receipt) detaches
  // and drops the month's two partitions once no row is left in them (the
  // archive removed them by key), with both locked against writes from the
  // look to the drop: true. False, changing nothing, when a row is there (a
  // call of the month that came after its files), the month has no
  // partitions (SQLite: never any), or a lock is not had within a second.
  virtual bool DropMonth(const std::string& month) = 0;
  // Where an engine partitions by month, the partitions of `month`
  // ("YYYY-MM") and of the `ahead` months after it are made, each if it is
  // not there yet (a host makes them at start and as the months turn). A
  // partition that cannot be made now is left to the default one. Never
  // throws.
  virtual void PrepareMonths(const std::string& month, int ahead) = 0;
  // The archived months, sorted; the one of `month`, if any.
  virtual std::vector<ArchivedMonth> ArchivedMonths() = 0;
  std::optional<ArchivedMonth> FindArchivedMonth(const std::string& month);
  // Writes the month's row over the one there.
  virtual void SetArchivedMonth(const ArchivedMonth& month) = 0;
  // The month is no longer archived (its rows are back).
  virtual void ForgetArchivedMonth(const std::string& month) = 0;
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

// The directory (`pbxhost directory`, the console): who each extension is.
// Throw StoreError. The entries are stored as given: what a field may hold
// is checked before (host/billing/directory.h).
class Directory : public virtual StoreRole {
 public:
  // Every entry, the shared ones and each exchange's own, sorted by
  // extension, then exchange.
  virtual std::vector<DirectoryEntry> ListDirectory() = 0;
  // The entry of `extension` in `exchange`'s list ("" the shared one);
  // nullopt when there is none.
  virtual std::optional<DirectoryEntry> GetDirectoryEntry(const std::string& exchange,
                                                          const std::string& extension) = 0;
  // In one transaction: each entry replaces the one of its exchange and
  // extension, or is added; all of them, or none when one fails.
  virtual void PutDirectoryEntries(const std::vector<DirectoryEntry>& entries) = 0;
  // One entry, replacing the one of its exchange and extension, or added.
  virtual void SetDirectoryEntry(const DirectoryEntry& entry) = 0;
  // Whether there was such an entry to remove.
  virtual bool RemoveDirectoryEntry(const std::string& exchange, const std::string& extension) = 0;
};

// The request queue as the operators see it (`request`, `requests`,
// `status`, the console): queuing and looking. Throw StoreError.
class RequestQueue : public virtual StoreRole {
 public:
  // In one transaction, committed before it returns:
  // - `request`, queued now; only codes "66" and "67" are taken;
  // - when a person asked for it (ByAPerson), every revert of the same
  //   exchange and extension that is still scheduled is finished with the
  //   outcome kCancelled and the last message "cancelled: request #N for
  //   EXT was queued by WHO after request #T": the person's newer word
  //   stands;
  // - then `revert`, when given: scheduled for its due time, with the same
  //   exchange and extension, origin kRevert, revert_of the new request's
  //   id, and requested_by "revert of request #N".
  virtual Enqueued EnqueueRequest(const NewRequest& request, const ScheduledRevert* revert) = 0;
  // A request of no known origin, queued now; its id.
  std::int64_t Enqueue(const std::string& exchange, const std::string& code,
                       const std::string& directory_number, const std::string& category);
  // The requests of the filter, by id (oldest first).
  virtual std::vector<Request> FindRequests(const RequestFilter& filter) = 0;
  // The requests of an exchange ("" all), oldest first.
  std::vector<Request> ListRequests(const std::string& exchange);
  // The request for `directory_number` on `exchange` that the exchange
  // carried out last (finished, executed), by its finish; nullopt when
  // there is none.
  virtual std::optional<Request> LastExecuted(const std::string& exchange,
                                              const std::string& directory_number) = 0;
  // Queued, in hand (delivered), and finished on `today` ("YYYY-MM-DD").
  virtual RequestCounts CountRequests(const std::string& exchange, const std::string& today) = 0;
};

// How a command host learns that its exchange's queue may have changed
// without reading the queue: it reads the queue when the watch says so (and
// at a slow refresh), not at every step of the driver's loop. A watch sees
// what any connection commits, the command host's own included: a request
// queued (by `pbxhost request`, the console, another process), scheduled,
// or put back. It may say so when nothing changed; it never fails to say
// so when something did, unless it lost its way to the database, and then
// it says so at every look until it has found it again.
class QueueWatch {
 public:
  virtual ~QueueWatch() = default;
  // A descriptor that turns readable when a change may have come, to poll
  // beside the host's stops; -1 while there is none.
  virtual int wake_fd() = 0;
  // How long the watch may go unasked (Changed), whatever its descriptor
  // says; it may change after each call.
  virtual std::chrono::milliseconds look_interval() const = 0;
  // Whether the queue may have changed since the last call; true at the
  // first call, and whenever the watch cannot tell (its connection broke,
  // or was made again). Cheap, and never throws.
  virtual bool Changed() = 0;
};

// The request queue as a command host works it, under the lease it holds
// (CommandLease). Each call checks, in the statement (or transaction) that
// makes its change, that the token's generation still holds the exchange's
// lease, and answers kLeaseLost without changing anything when it does not:
// a host whose lease was taken over while it was stopped or cut off can
// neither take, finish nor requeue a request, nor put back another host's.
// Only requests of the token's exchange are touched. TakeOldest and
// RecoverDelivered throw StoreError when the engine fails; the updates by
// id never throw and answer kFailed.
class RequestDelivery : public virtual StoreRole {
 public:
  // The exchange's oldest queued request, now delivered under the token's
  // generation, in `*taken`: kDone; kUnchanged when none is queued. Two
  // command hosts never get the same request.
  virtual DeliveryResult TakeOldest(const LeaseToken& lease, Request* taken) = 0;
  // The exchange's scheduled requests that are due (due_at at or before
  // now, the store's clock) into the queue, their queued_at now, in one
  // statement: each is queued once, however often and by whom this is
  // asked. kDone with them in `*due`; kUnchanged when none is due.
  virtual DeliveryResult QueueDue(const LeaseToken& lease, std::vector<Request>* due) = 0;
  // A delivered request back into the queue with its attempts so far.
  virtual DeliveryResult Requeue(const LeaseToken& lease, std::int64_t id, int attempts) = 0;
  virtual DeliveryResult SetResult(const LeaseToken& lease, std::int64_t id,
                                   const std::string& result) = 0;
  // A delivered request finished, once; its finish time is now.
  virtual DeliveryResult Finish(const LeaseToken& lease, std::int64_t id, int attempts,
                                Outcome outcome) = 0;
  virtual DeliveryResult SetLastMessage(const LeaseToken& lease, std::int64_t id,
                                        const std::string& message) = 0;
  // The exchange's requests delivered under earlier generations than the
  // token's (a new holder, at once after AcquireLease), or under the
  // token's own (a holder at its exit), back into the queue: kDone with
  // how many in `*recovered`.
  virtual DeliveryResult RecoverDelivered(const LeaseToken& lease, DeliveredUnder which,
                                          int* recovered) = 0;
  // Whether the token's generation still holds the lease (kDone), before
  // the host sends a request's bytes to the exchange.
  virtual DeliveryResult CheckLease(const LeaseToken& lease) = 0;
  // A watch on the queue of `exchange` (QueueWatch), with a connection of
  // its own. Throws StoreError when it cannot be set up at all; a watch
  // that loses its connection later makes it again by itself.
  virtual std::unique_ptr<QueueWatch> WatchQueue(const std::string& exchange) = 0;
};

// The one command host per exchange.
class CommandLease : public virtual StoreRole {
 public:
  // true when `me` now holds the lease, with `*holder` set to `me`, the
  // time it was taken and the new generation (one more than the last
  // holder's); false with the current holder in `*holder` when a live host
  // holds it. A lease whose holder died (its heartbeat is older than
  // `stale_seconds`, or its connection is gone) is taken over; one let go
  // of is free. Throws StoreError.
  virtual bool AcquireLease(const std::string& exchange, const LeaseHolder& me, int stale_seconds,
                            LeaseHolder* holder) = 0;
  // Keeps the lease fresh; false when it was lost (taken over). An engine
  // that fails cannot tell: true, and the next renewal tells.
  virtual bool RenewLease(const std::string& exchange, const LeaseHolder& me) = 0;
  // Lets go of the lease if `me` holds it; its generation stays, so that
  // the next holder's is higher still. A lease the engine cannot release
  // now goes stale.
  virtual void ReleaseLease(const std::string& exchange, const LeaseHolder& me) = 0;
};

// The console's account trail (`pbxhost audit`, the console's audit page).
// Throw StoreError.
class AccountAudit : public virtual StoreRole {
 public:
  // Committed before it returns.
  virtual void AddAccountEvent(const AccountEvent& event) = 0;
  // The events of days `from` to `to` (YYYY-MM-DD, inclusive; "" open), by
  // id (oldest first).
  virtual std::vector<AccountEvent> FindAccountEvents(const std::string& from,
                                                      const std::string& to) = 0;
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

// The alert outbox (host/alerts/): raising, delivering and acknowledging
// alerts. Every call throws StoreError when the engine fails; each change
// is committed before it returns. Times are the store's clock.
//
// An alert is open until a person acknowledges it (`pbxhost alerts ack`,
// the console), delivered or not; an acknowledged alert is not sent on
// any channel that has not taken it yet (a person has seen it).
class AlertOutbox : public virtual StoreRole {
 public:
  // Adds the alert, created now and due for its first attempt at once:
  // its id. An alert whose key is there already is left as it is: the id
  // of that one, and `*added` (when given) false.
  virtual std::int64_t AddAlert(const NewAlert& alert, bool* added) = 0;
  // The open alerts due for an attempt (next_attempt_at at or before now)
  // that one of `channels` has not taken yet, oldest first, at most
  // `limit`.
  virtual std::vector<Alert> DueAlerts(const AlertChannels& channels, int limit) = 0;
  // `channel` took alert `id`: stamped now, the first time only. Whether
  // this call stamped it.
  virtual bool RecordDelivery(std::int64_t id, AlertChannel channel) = 0;
  // An attempt that failed on some channel: attempts one more, the error,
  // and not tried again before `retry_after_seconds` from now.
  virtual void RecordAttempt(std::int64_t id, const std::string& error,
                             long long retry_after_seconds) = 0;
  // The alerts, oldest first: only the open ones when `open_only`.
  virtual std::vector<Alert> ListAlerts(bool open_only) = 0;
  virtual std::optional<Alert> GetAlert(std::int64_t id) = 0;
  // Acknowledges an open alert as `by`, now: false when there is no such
  // alert or it was acknowledged already (that one stays as it was).
  virtual bool AcknowledgeAlert(std::int64_t id, const std::string& by) = 0;
};

// What the host's policy noted without a request: an alert raised, a
// schedule's time passed over. One per key and exchange.
struct PolicyMark {
  std::string exchange;
  std::string key;   // "budget|Sales|201|month 2027-01|warn"
  std::string kind;  // "alert", "passed", ...: the policy's own words
  std::string text;  // what it said
  std::string marked_at;  // "YYYY-MM-DD HH:MM:SS", the store's clock; filled when read back
};

// An extension a manager let out of the budgets until a time (`pbxhost
// exempt`): the budgets bar it again no sooner.
struct Exemption {
  std::string exchange;
  std::string extension;
  std::string until;  // "YYYY-MM-DD HH:MM:SS"
  std::string reason;
  std::string requested_by;
  std::string created_at;  // the store's clock; filled when read back
};

// The host's policy's memory (host/policy/): its marks, its requests by
// key, and the exemptions. Throws StoreError.
class PolicyLedger : public virtual StoreRole {
 public:
  // true when the mark's key was new (now noted), false when it was there.
  virtual bool AddPolicyMark(const PolicyMark& mark) = 0;
  // The marks of an exchange whose keys begin with `key_prefix`, by key.
  virtual std::vector<PolicyMark> PolicyMarks(const std::string& exchange,
                                              const std::string& key_prefix) = 0;
  // The requests of an exchange whose policy keys begin with `key_prefix`
  // (which is not ""), oldest first.
  virtual std::vector<Request> PolicyRequests(const std::string& exchange,
                                              const std::string& key_prefix) = 0;
  // Replaces the extension's exemption of the exchange, or adds it.
  virtual void PutExemption(const Exemption& exemption) = 0;
  // The exchange's exemptions, by extension.
  virtual std::vector<Exemption> Exemptions(const std::string& exchange) = 0;
};

// A statement `pbxhost statements send` mailed: one per schedule and period.
struct SentStatement {
  std::string name;        // the [[statements]] table's name
  std::string period;      // "YYYY-MM", or a week's first day "YYYY-MM-DD"
  std::string recipients;  // comma-separated
  std::string sent_at;     // the store's clock; filled when read back
  bool operator==(const SentStatement&) const = default;
};

// Which statements went out, so each is mailed once. Throws StoreError.
class StatementLog : public virtual StoreRole {
 public:
  // Notes `sent` (its sent_at the store's clock); true when it was new,
  // false when its name and period were noted already (nothing changes).
  virtual bool AddSentStatement(const SentStatement& sent) = 0;
  // The one of `name` and `period`, if it was sent.
  virtual std::optional<SentStatement> FindSentStatement(const std::string& name,
                                                         const std::string& period) = 0;
};

// The whole database: every role, and its schema.
class Store : public BillingWriter,
              public BillingReader,
              public BillingRepricer,
              public BillingArchive,
              public Directory,
              public RequestQueue,
              public RequestDelivery,
              public CommandLease,
              public StatusBoard,
              public AlertOutbox,
              public AccountAudit,
              public PolicyLedger,
              public StatementLog {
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

// Whether `database` names a PostgreSQL server ("postgresql://..." or
// "postgres://...") rather than a SQLite file.
bool IsPgUri(const std::string& database);

// What a host says once at start about where `database` is: a PostgreSQL
// server on another machine reached without TLS; "" otherwise. Throws
// StoreError for a URI that cannot be opened.
std::string StoreWarning(const std::string& database);

// `database` is a file path (SQLite) or a postgresql:// URI. Opens,
// checks and migrates to the current schema. Throws StoreError.
std::unique_ptr<Store> OpenStore(const std::string& database, const OpenOptions& options);

// The files on this machine that `database` consists of, the database file
// itself first: for a file path, SQLite's file and the write-ahead log and
// shared-memory index beside it; none for a postgresql:// URI. A host that
// created them takes them back when it cannot start.
std::vector<std::string> DatabaseFiles(const std::string& database);

// ---- A host's state, read from its status row ----
//
// What a host's status row says of it at a given moment: the one rule that
// `pbxhost status` (its lines and its exit status) and the console (its
// status line and its status page) both read a row by.
//
// A host runs when its heartbeat (renewed every 2 s) is at most
// kHeartbeatFreshSeconds old, and, when it ran on this machine, its process
// is still there. A host that runs has its line down when its channel has
// been down for longer than the setting lineDownSeconds: it runs, but
// collects nothing (or carries out no request).
//
// A heartbeat ahead of the reader's clock (the host's clock runs ahead of
// this one, another machine on a shared database) is "in the future
// (clock skew?)", never a negative age; within kHeartbeatFreshSeconds
// ahead it still counts as fresh.

inline constexpr long long kHeartbeatFreshSeconds = 15;

struct HostState {
  // Seconds from the heartbeat to now; negative when it lies ahead; none
  // when the row has no readable heartbeat.
  std::optional<long long> heartbeat_age;
  bool process_gone = false;  // it ran on this machine, and its process has ended
  bool running = false;
  // Seconds since the row's line_down_since, when it has one.
  std::optional<long long> line_down_for;
  // Running, with its line down for longer than the limit.
  bool line_down = false;
};

// The state of the host of `row` at `now`, its line taken for down when it
// has been down for more than `line_down_seconds`.
HostState StateOfHost(const HostStatus& row, const LocalTime& now, long long line_down_seconds);

// Seconds from a local "YYYY-MM-DD HH:MM:SS" to `now` (negative when it lies
// ahead); none when `stamp` is not such a text.
std::optional<long long> SecondsBetween(const std::string& stamp, const LocalTime& now);
// The local time `seconds` after `t` (before, when negative), on the
// calendar's days of 86,400 s.
LocalTime SecondsLater(const LocalTime& t, long long seconds);

// How long ago something of that age was: "5 s ago", "3 min ago", "2 h ago",
// "4 days ago"; a negative age "in the future (clock skew?)".
std::string AgeText(long long seconds);
// A duration of whole seconds: "45 s", "3 min", "2 h", "4 days".
std::string DurationText(long long seconds);

// The host's state in a few words: "running", "running, line down since
// 2026-12-24 15:40:00 (3 min)", "not running (its process is gone)", "not
// running".
std::string StateText(const HostStatus& row, const HostState& state);


}  // namespace pbxhost
