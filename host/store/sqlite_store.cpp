/*
 * Keeps calls, record lines, the request queue, leases, alerts and the directory in one SQLite
 * file behind a mutex. A public method takes `mutex_`, gets the open connection through `Usable`
 * (directly or by way of `ForReading`), takes a cached statement from `Prepared` and runs it
 * inside a `Step`. Billing writes go through one transaction helper that watches the disk's free
 * space and folds the write-ahead log after a commit. Requests move from queued to delivered to
 * finished by updates that carry the lease's generation, so a host that lost its lease changes
 * nothing. The queue's watch works beside this on a connection of its own and is poked by a
 * datagram when a request is queued.
 */
#include "host/store/sqlite_store.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "host/system/system.h"
#include "host/store/call_totals.h"
#include "host/store/sqlite_call_queries.h"
#include "host/store/sqlite_migrations.h"

namespace pbxhost {
namespace {

// Resets the statement when the step is done, whatever happened.
class Step {
 public:
  // The statement is borrowed: its owner finalizes it, and must do so after the Step has gone,
  // since the destructor still touches it. One statement serves one Step at a time, because a
  // second would reset the rows the first is reading.
  explicit Step(sqlite3_stmt* stmt) : stmt_(stmt) {}
  // Resetting ends the read or write the statement had open, so no lock lingers after an early
  // return or an exception. Clearing the bindings keeps a cached statement's next user from
  // running with the values of the last one: a parameter left unbound is then NULL.
  ~Step() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;

  Step& Bind(int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns, so a temporary such as
    // the result of `DateTimeText` may be passed. With the length given, the text needs no
    // terminator.
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Step& Bind(int index, long long value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  // No value is stored as NULL and not as 0, which keeps a call of unknown cost apart from a free
  // one; the totals count on that through `count(cost_cents)`, which skips NULLs.
  Step& Bind(int index, const std::optional<long long>& value) {
    if (value) return Bind(index, *value);
    sqlite3_bind_null(stmt_, index);
    return *this;
  }
  int Next() { return sqlite3_step(stmt_); }
  sqlite3_stmt* stmt() const { return stmt_; }
  // A NULL column reads as empty text. The characters belong to SQLite and last until the next
  // step or reset, so they are copied here.
  std::string Text(int column) const {
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    return text != nullptr ? reinterpret_cast<const char*>(text) : "";
  }
  long long Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::optional<long long> OptionalInt(int column) const {
    // The type has to be asked first: `sqlite3_column_int64` gives 0 for a NULL, and the
    // difference would be lost.
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
    return Int(column);
  }
  double Real(int column) const { return sqlite3_column_double(stmt_, column); }

 private:
  sqlite3_stmt* stmt_;
};

bool FileIdentity(const std::string& path, dev_t* device, ino_t* inode) {
  struct stat st {};
  // On failure the two outputs keep what they held, so callers look at the result before they
  // compare. The device is needed with the inode because inode numbers repeat from one file system
  // to the next.
  if (stat(path.c_str(), &st) != 0) return false;
  *device = st.st_dev;
  *inode = st.st_ino;
  return true;
}

// A billing write is tried only while the database's file system has this
// much free: one that took the last bytes would leave its pages in the
// write-ahead log with no room to fold them into the database, and the
// host's status row (which reuses the log's blocks once it is folded) with
// nowhere to go.
constexpr unsigned long long kKeepFreeBytes = 64 * 1024;
// After a write failed for space, a write-ahead log larger than this is
// folded in and truncated, to give its blocks back; a smaller one keeps
// them for the next writes.
constexpr long long kWalKeepBytes = 1 << 20;
// The database file grows by this much at a time.
constexpr int kChunkBytes = 256 * 1024;
// With less than this free, every host write is folded at once: the log
// then starts again in its own blocks at each write instead of taking
// what room is left (or freed) for pages the database would need.
constexpr unsigned long long kFoldEachWriteBelowBytes = 16ULL * 1024 * 1024;


// Another process holds the write lock (past the busy time-out).
class DatabaseLocked : public StoreError {
 public:
  using StoreError::StoreError;
};

// Whether the last failure of `db` was for want of space.
bool OutOfSpace(sqlite3* db) {
  // Looks at the connection's last error, so it has to be asked before a ROLLBACK or other call on
  // that connection replaces the code. The system's error is looked at too, for a full disk that
  // SQLite reports under some other code.
  return sqlite3_errcode(db) == SQLITE_FULL || sqlite3_system_errno(db) == ENOSPC;
}

// A macro and not a constant, so that the compiler joins it to the WHERE texts below into one
// literal. `ReadLine` reads these columns by position, so the order here and there must change
// together. The LEFT JOIN keeps lines that led to no call; their call key reads as empty.
#define PBX_LINE_COLUMNS                                                      \
  "SELECT l.id, l.line_key, l.exchange, l.received_at, l.text, l.fate, "       \
  "coalesce(c.call_key, '') FROM record_lines l LEFT JOIN calls c ON c.id = l.call_id"
constexpr const char* kListLines =
    PBX_LINE_COLUMNS " WHERE (?1 = '' OR l.exchange = ?1) ORDER BY l.id";
// An empty parameter switches its condition off. Only the first ten characters of the time, its
// date, are compared: the full text of a time on the last day is longer than the bare date and
// sorts after it, so without the cut that whole day would drop out of the range.
constexpr const char* kUnbilledLines =
    PBX_LINE_COLUMNS " WHERE l.fate <> 'stored' AND (?1 = '' OR l.exchange = ?1)"
    " AND (?2 = '' OR substr(l.received_at, 1, 10) >= ?2)"
    " AND (?3 = '' OR substr(l.received_at, 1, 10) <= ?3) ORDER BY l.id";

// Used after SELECT and after RETURNING alike, and read by position in `ReadRequest`: a new column
// goes at the end here and gets the next index there, or the fields shift.
constexpr const char* kRequestColumns =
    "id, exchange, code, directory_number, category, attempts, state, result, outcome, "
    "last_message, queued_at, finished_at, delivered_generation, profile, origin, requested_by, "
    "reason, due_at, revert_of, policy_key";

// The condition every change under a command lease carries: ?1 the token's
// exchange, ?2 its generation.
// A lease let go of (no owner) is held by nobody.
#define PBX_LEASE_HOLDS                                                        \
  "EXISTS (SELECT 1 FROM command_leases WHERE exchange = ?1 AND generation = ?2 " \
  "AND owner <> '')"
// The same condition as the macro, as a statement by itself: `LeaseStillHolds` runs it after an
// update that changed no row, to learn whether the lease or the row was the reason.
constexpr const char* kLeaseHolds =
    "SELECT 1 FROM command_leases WHERE exchange = ?1 AND generation = ?2 AND owner <> ''";

// Expects exactly the columns of `kRequestColumns`, in that order.
Request ReadRequest(const Step& s) {
  Request r;
  r.id = s.Int(0);
  r.exchange = s.Text(1);
  r.code = s.Text(2);
  r.directory_number = s.Text(3);
  r.category = s.Text(4);
  r.attempts = static_cast<int>(s.Int(5));
  r.state = s.Text(6);
  r.result = s.Text(7);
  // A text that names no outcome reads as `kNone` instead of making the whole list fail; the
  // origin below falls back to `kUnknown` in the same way.
  r.outcome = ParseOutcome(s.Text(8)).value_or(Outcome::kNone);
  r.last_message = s.Text(9);
  r.queued_at = s.Text(10);
  r.finished_at = s.Text(11);
  r.generation = s.Int(12);
  r.profile = s.Text(13);
  r.origin = ParseRequestOrigin(s.Text(14)).value_or(RequestOrigin::kUnknown);
  r.requested_by = s.Text(15);
  r.reason = s.Text(16);
  r.due_at = s.Text(17);
  r.revert_of = s.Int(18);
  r.policy_key = s.Text(19);
  return r;
}

// Expects twenty columns in this order, which `kMonthCalls` below and the text from `ListCallsSql`
// must both give.
CallRecord ReadCall(const Step& s) {
  CallRecord c;
  c.id = s.Int(0);
  c.key = s.Text(1);
  c.exchange = s.Text(2);
  c.start_date = s.Text(3);
  c.start_time = s.Text(4);
  c.duration_seconds = s.Int(5);
  c.extension = s.Text(6);
  c.dialled_number = s.Text(7);
  c.pulses = static_cast<int>(s.Int(8));
  c.received_at = s.Text(9);
  c.line_key = s.Text(10);
  c.suspect = s.Int(11) != 0;
  c.price.destination = s.Text(12);
  // Read as optional so that an unpriced call stays unpriced; `Int` would turn its NULL into a
  // cost of zero.
  c.price.cost_cents = s.OptionalInt(13);
  c.price.rate = s.Text(14);
  c.price.tariff = s.Text(15);
  c.price.rated_at = s.Text(16);
  c.name = s.Text(17);
  c.department = s.Text(18);
  c.cost_centre = s.Text(19);
  return c;
}

// The totals of new calls' day and month: ?9 calls more, their seconds,
// pulses and known cost, and ?10 more of unknown cost. One call, or the
// sums of a batch's calls of one row.
constexpr const char* kAddToTotals[] = {
    "INSERT INTO call_totals_by_day (day, exchange, extension, destination, suspect, calls, "
    "seconds, pulses, cost_cents, unpriced) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?9, ?6, ?7, ?8, ?10) "
    "ON CONFLICT (day, exchange, extension, destination, suspect) DO UPDATE SET "
    "calls = calls + excluded.calls, seconds = seconds + excluded.seconds, "
    "pulses = pulses + excluded.pulses, "
    "cost_cents = cost_cents + excluded.cost_cents, unpriced = unpriced + excluded.unpriced",
    "INSERT INTO call_totals_by_month (month, exchange, extension, destination, suspect, calls, "
    "seconds, pulses, cost_cents, unpriced) "
    "VALUES (substr(?1, 1, 7), ?2, ?3, ?4, ?5, ?9, ?6, ?7, ?8, ?10) "
    "ON CONFLICT (month, exchange, extension, destination, suspect) DO UPDATE SET "
    "calls = calls + excluded.calls, seconds = seconds + excluded.seconds, "
    "pulses = pulses + excluded.pulses, "
    "cost_cents = cost_cents + excluded.cost_cents, unpriced = unpriced + excluded.unpriced",
    "INSERT INTO extension_totals_by_month (month, exchange, extension, suspect, calls, seconds, "
    "pulses, cost_cents, unpriced) "
    "VALUES (substr(?1, 1, 7), ?2, ?3, ?5, ?9, ?6, ?7, ?8, ?10) "
    "ON CONFLICT (month, exchange, extension, suspect) DO UPDATE SET "
    "calls = calls + excluded.calls, seconds = seconds + excluded.seconds, "
    "pulses = pulses + excluded.pulses, "
    "cost_cents = cost_cents + excluded.cost_cents, unpriced = unpriced + excluded.unpriced",
    "INSERT INTO extension_totals_by_day (day, exchange, extension, suspect, calls, seconds, "
    "pulses, cost_cents, unpriced) "
    "VALUES (?1, ?2, ?3, ?5, ?9, ?6, ?7, ?8, ?10) "
    "ON CONFLICT (day, exchange, extension, suspect) DO UPDATE SET "
    "calls = calls + excluded.calls, seconds = seconds + excluded.seconds, "
    "pulses = pulses + excluded.pulses, "
    "cost_cents = cost_cents + excluded.cost_cents, unpriced = unpriced + excluded.unpriced",
    "INSERT INTO exchange_totals_by_day (day, exchange, suspect, calls, seconds, pulses, "
    "cost_cents, unpriced) VALUES (?1, ?2, ?5, ?9, ?6, ?7, ?8, ?10) "
    "ON CONFLICT (day, exchange, suspect) DO UPDATE SET "
    "calls = calls + excluded.calls, seconds = seconds + excluded.seconds, "
    "pulses = pulses + excluded.pulses, "
    "cost_cents = cost_cents + excluded.cost_cents, unpriced = unpriced + excluded.unpriced",
};

// The row of kAddToTotals[table] a call adds to, as a key of its own:
// the columns that table is keyed by (its day or month, exchange, and
// for some the extension and the destination, and whether suspect).
std::string TotalsRowKey(size_t table, const CallRecord& call) {
  // These three tests mirror the order of `kAddToTotals`: 0 calls by day, 1 calls by month, 2
  // extensions by month, 3 extensions by day, 4 exchanges by day. Moving or adding a text there
  // means changing them, or a batch would sum calls of different rows together.
  const bool by_month = table == 1 || table == 2;
  const bool by_extension = table <= 3;
  const bool by_destination = table <= 1;
  std::string key;
  const auto add = [&key](const std::string& field) {
    // The length in front keeps neighbouring fields apart. Extension "12" with destination "3"
    // gives "2:121:3", and extension "1" with destination "23" gives "1:12:23"; simply joined,
    // both would be "123" and share one sum.
    key += std::to_string(field.size()) + ':' + field;
  };
  add(by_month ? call.start_date.substr(0, 7) : call.start_date);
  add(call.exchange);
  if (by_extension) add(call.extension);
  if (by_destination) add(call.price.destination);
  key += call.suspect ? '1' : '0';
  return key;
}

// A day's or a month's totals again from its calls (a re-rate): ?1 and ?2
// the day keys it spans.
constexpr const char* kRebuildDay[] = {
    "DELETE FROM call_totals_by_day WHERE day = ?1",
    "INSERT INTO call_totals_by_day SELECT start_date, exchange, extension, destination, "
    "suspect, count(*), sum(duration_seconds), sum(pulses), coalesce(sum(cost_cents), 0), "
    "count(*) - count(cost_cents) FROM calls WHERE start_date = ?1 "
    "GROUP BY start_date, exchange, extension, destination, suspect",
    "DELETE FROM extension_totals_by_day WHERE day = ?1",
    "INSERT INTO extension_totals_by_day SELECT start_date, exchange, extension, suspect, "
    "count(*), sum(duration_seconds), sum(pulses), coalesce(sum(cost_cents), 0), "
    "count(*) - count(cost_cents) FROM calls WHERE start_date = ?1 "
    "GROUP BY start_date, exchange, extension, suspect",
    "DELETE FROM exchange_totals_by_day WHERE day = ?1",
    "INSERT INTO exchange_totals_by_day SELECT start_date, exchange, suspect, count(*), "
    "sum(duration_seconds), sum(pulses), coalesce(sum(cost_cents), 0), "
    "count(*) - count(cost_cents) FROM calls WHERE start_date = ?1 "
    "GROUP BY start_date, exchange, suspect",
};
// The inserts name no columns, so the selected values must follow the tables' own column order. A
// group without any known cost has a NULL sum, which `coalesce` turns into 0, and unpriced is the
// difference of two counts: five calls of which two have no cost give 5 - 3 = 2. That agrees with
// what `TotalsSums::Add` builds up call by call.
constexpr const char* kRebuildMonth[] = {
    "DELETE FROM call_totals_by_month WHERE month = substr(?1, 1, 7)",
    "INSERT INTO call_totals_by_month SELECT substr(start_date, 1, 7), exchange, extension, "
    "destination, suspect, count(*), sum(duration_seconds), sum(pulses), "
    "coalesce(sum(cost_cents), 0), count(*) - count(cost_cents) FROM calls "
    "WHERE start_date BETWEEN ?1 AND ?2 "
    "GROUP BY substr(start_date, 1, 7), exchange, extension, destination, suspect",
    "DELETE FROM extension_totals_by_month WHERE month = substr(?1, 1, 7)",
    "INSERT INTO extension_totals_by_month SELECT substr(start_date, 1, 7), exchange, extension, "
    "suspect, count(*), sum(duration_seconds), sum(pulses), coalesce(sum(cost_cents), 0), "
    "count(*) - count(cost_cents) FROM calls WHERE start_date BETWEEN ?1 AND ?2 "
    "GROUP BY substr(start_date, 1, 7), exchange, extension, suspect",
};

// Read by position in `ReadEntry`.
constexpr const char* kDirectoryColumns =
    "exchange, extension, name, department, cost_centre, email";

DirectoryEntry ReadEntry(const Step& s) {
  DirectoryEntry e;
  e.exchange = s.Text(0);
  e.extension = s.Text(1);
  e.name = s.Text(2);
  e.department = s.Text(3);
  e.cost_centre = s.Text(4);
  e.email = s.Text(5);
  return e;
}

RecordLine ReadLine(const Step& s) {
  RecordLine l;
  l.id = s.Int(0);
  l.key = s.Text(1);
  l.exchange = s.Text(2);
  l.received_at = s.Text(3);
  l.text = s.Text(4);
  // A fate this program has no name for reads as `kUnknown`, so one such line does not stop a
  // listing.
  l.fate = ParseLineFate(s.Text(5)).value_or(LineFate::kUnknown);
  l.call_key = s.Text(6);
  return l;
}

// SQLite counts every allocation of every connection under one lock of
// the process unless told not to: connections that read at once in threads
// of their own (the console's) would wait for each other on it. Only
// before SQLite starts (the first open); later it changes nothing.
void LeaveAllocationsUncounted() {
  // The initializer of a local static runs once even when several threads open stores at the same
  // time, and the others wait until it is done.
  static const bool once = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)once;
}

// Where a command host of `exchange` on the database file `device`/`inode`
// is poked when a request is queued for it: a datagram socket of Linux's
// abstract namespace (no file anywhere; gone with its process), named by
// the file and a hash of the exchange. Empty where there is no such
// namespace.
std::string WakeAddress(dev_t device, ino_t inode, const std::string& exchange) {
#if defined(__linux__)
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  // The bytes are taken as unsigned so that one above 127 is not sign-extended into the upper
  // bits. The host that listens and the process that pokes must reach the same number, or the poke
  // goes to an address nobody has bound.
  for (const unsigned char c : exchange) hash = (hash ^ c) * 1099511628211ull;
  // The longest name has 17 characters of prefix, three numbers of at most 16 hex digits and two
  // slashes, 67 in all. So the buffer never cuts it, and with the zero byte in front it fits the
  // 108 bytes Linux has for a socket path.
  char name[96];
  const int n = std::snprintf(name, sizeof name, "pbxhost-requests/%llx/%llx/%016llx",
                              static_cast<unsigned long long>(device),
                              static_cast<unsigned long long>(inode),
                              static_cast<unsigned long long>(hash));
  // A zero byte at the start is what puts the name into the abstract namespace instead of the file
  // system.
  return std::string(1, '\0') + std::string(name, static_cast<size_t>(n));
#else
  (void)device;
  (void)inode;
  (void)exchange;
  return "";
#endif
}

// Takes an address from `WakeAddress`, whose length is known to fit, and copies it without a check
// of its own. The length handed back ends right after the name: in the abstract namespace each
// byte counted belongs to the name, so passing the size of the whole structure would make a
// different address. The listener's `bind` and the poke's `sendto` both get theirs here.
sockaddr_un WakeSockaddr(const std::string& address, socklen_t* length) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, address.data(), address.size());
  *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  return a;
}

// Pokes the command host of `exchange`, if one listens; never fails.
void PokeCommandHost(dev_t device, ino_t inode, const std::string& exchange) {
  const std::string address = WakeAddress(device, inode, exchange);
  if (address.empty()) return;
  // Non-blocking, so a host that is slow to empty its socket cannot hold up the process that
  // queues a request. With nobody listening or a full queue the send fails, and its result is
  // dropped: the request is committed by then, and the watch also looks at the table by the clock.
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  socklen_t length = 0;
  const sockaddr_un to = WakeSockaddr(address, &length);
  // The byte's value says nothing; the receiver notes merely that something arrived.
  const char byte = 1;
  (void)sendto(fd, &byte, 1, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), length);
  close(fd);
}

// Hands each row of `s` to `each` (which reads it from `s`); StoreError
// "`what`: the engine's reason" when the steps end in an error.
template <typename Connection, typename Each>
void ForEachRow(Step& s, Connection& c, const std::string& what, Each&& each) {
  int rc = 0;
  while ((rc = s.Next()) == SQLITE_ROW) each();
  // Rows handed out before the error have already been seen by `each`. A caller that collects them
  // in a local vector loses them as the exception unwinds, but a callback such as that of
  // `ReadMonthCalls` has by then acted on part of the rows.
  if (rc != SQLITE_DONE) throw StoreError(what + ": " + c.error());
}

}  // namespace

// One open database: the handle and its prepared statements.
class SqliteStore::Connection {
 public:
  // Opens without the flag that creates a file, so a missing database is an error here and an
  // empty one is not left behind. `Check` runs inside the constructor and `SetUp` does not: a
  // connection whose set-up met another process's lock stays open and can be set up later.
  Connection(const std::string& path, const OpenOptions& options) : path_(path) {
    LeaveAllocationsUncounted();
    // Read and write even for a command that only reads: an older schema is
    // migrated by whoever opens it first.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      // A failed open usually still hands back a handle, which carries the reason and must be
      // closed; it is null when there was no memory for it.
      const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
      Close();
      throw StoreError("cannot open the database " + path + ": " + why);
    }
    if (!AddCallFunctions(db_)) {
      const std::string why = sqlite3_errmsg(db_);
      Close();
      throw StoreError("cannot open the database " + path + ": " + why);
    }
    sqlite3_busy_timeout(db_, options.busy_timeout_ms);
    try {
      Check(options);
    } catch (...) {
      // The destructor does not run for an object whose constructor throws, so the handle is
      // closed by hand.
      Close();
      throw;
    }
  }

  // Brings the schema up to date and, for a command that writes, learns
  // whether writes work. Throws StoreError; DatabaseLocked while another
  // process holds the write lock, and then it may be called again.
  void SetUp(const OpenOptions& options) {
    // Migration comes first because the probe touches `host_status`, a table the schema has to
    // have by then. After a `DatabaseLocked` a second call goes on from the version reached, since
    // each migration commits by itself.
    Migrate(options.exchange);
    if (options.writable) ProbeWrite();
  }
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* db() const { return db_; }
  std::string error() const { return sqlite3_errmsg(db_); }

  // The cache goes by the address of the text and not by its content. Each text passed must
  // therefore stay at one address, unchanged, as long as the connection lives: a literal, or a
  // `static const std::string`. The buffer of a temporary string could be reused for another text,
  // and that would get the old statement. The cache owns the statements, so callers do not
  // finalize them.
  sqlite3_stmt* Prepared(const char* sql) {
    auto it = statements_.find(sql);
    if (it != statements_.end()) return it->second;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      throw StoreError("the database " + path_ + " cannot run a statement: " + error());
    }
    statements_.emplace(sql, stmt);
    return stmt;
  }

  // Fixed text only; false with the reason in `*why`.
  bool Exec(const char* sql, std::string* why) {
    char* message = nullptr;
    // `sqlite3_exec` runs all the statements in the text, one after another, and stops at the
    // first that fails; `ProbeWrite` passes two at once. The message is allocated by SQLite and is
    // freed here.
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    if (why != nullptr) *why = message != nullptr ? message : error();
    sqlite3_free(message);
    return false;
  }
  // A statement of fixed text without rows, prepared once (BEGIN,
  // COMMIT): false with the reason in `*why`.
  bool Run(const char* sql, std::string* why) {
    // Unlike `Exec` this can also throw, from `Prepared`, when the statement cannot be compiled.
    // `InBillingTransaction` calls it inside its try block for that reason.
    Step s(Prepared(sql));
    if (s.Next() == SQLITE_DONE) return true;
    if (why != nullptr) *why = error();
    return false;
  }
  void ExecOrThrow(const char* sql, const std::string& doing) {
    std::string why;
    // `Fail` reads the connection's last error code, so no other call on the connection may come
    // between the failure and this line.
    if (!Exec(sql, &why)) Fail("cannot " + doing + " in " + path_ + ": " + why);
  }

  // Throws `message`, as DatabaseLocked when another process's lock was
  // the reason.
  [[noreturn]] void Fail(const std::string& message) const {
    // The type of the exception decides what happens next: a host that starts up goes on after a
    // `DatabaseLocked`, with the set-up left for later, while a plain `StoreError` ends the
    // opening.
    const int code = sqlite3_errcode(db_);
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED) throw DatabaseLocked(message);
    throw StoreError(message);
  }

  int version() const { return version_; }
  // The pages in the write-ahead log after the last commit.
  int wal_frames() const { return wal_frames_; }
  void set_wal_frames(int frames) { wal_frames_ = frames; }

 private:
  // SQLite calls this after each commit to the write-ahead log, with the number of pages now in
  // the whole log and not just those of the commit. `Fold` compares the number with its limit.
  // Returning anything but SQLITE_OK would make the commit's caller see an error.
  static int CountFrames(void* self, sqlite3*, const char*, int frames) {
    static_cast<Connection*>(self)->wal_frames_ = frames;
    return SQLITE_OK;
  }

  void Close() {
    // The statements go first: `sqlite3_close` refuses to close a connection that still has some,
    // and the handle would leak. Running this twice does no harm, since the list is then empty and
    // closing a null handle does nothing.
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    statements_.clear();
    sqlite3_close(db_);
    db_ = nullptr;
  }

  // Called again inside `Migrate` after the write lock is taken, so it has to ask the file each
  // time and not rely on `version_`.
  int ReadVersion() {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &stmt, nullptr) != SQLITE_OK) {
      throw StoreError("the database " + path_ + " cannot be read: " + error());
    }
    // Stays -1 when no row comes back, which tells a failed read from a new database at version 0.
    int version = -1;
    std::string why;
    {
      // The block ends the Step before the statement is finalized below; otherwise its destructor
      // would reset a statement that no longer exists. The reason is copied inside it, while it
      // still belongs to this step.
      Step s(stmt);
      if (s.Next() == SQLITE_ROW) version = static_cast<int>(s.Int(0));
      why = error();
    }
    sqlite3_finalize(stmt);
    if (version < 0) throw StoreError("the database " + path_ + " cannot be read: " + why);
    return version;
  }

  // Refuses a file that is no database, is damaged, or cannot be written.
  void Check(const OpenOptions& options) {
    // The first read of the file, and so the place where one that is no SQLite database fails.
    version_ = ReadVersion();
    // A newer schema may have changed what the statements here rely on, so it is refused before
    // anything is written.
    if (version_ > kSqliteSchemaVersion) {
      throw StoreError("the database " + path_ + " is at schema version " +
                       std::to_string(version_) + ", newer than this pbxhost knows (" +
                       std::to_string(kSqliteSchemaVersion) + ")");
    }
    // For a command that does not write, everything below is left out: the check of the pages, the
    // log's settings and the counting hook. On such a connection `wal_frames` stays 0.
    if (!options.writable) return;
    // Asking for read and write is not proof of it: SQLite opens a file it may not write as
    // read-only and reports success.
    if (sqlite3_db_readonly(db_, "main") == 1) {
      throw StoreError("the database " + path_ +
                       " is read-only (check the permissions of the file and its folder)");
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, "PRAGMA quick_check", -1, &stmt, nullptr) != SQLITE_OK) {
      throw StoreError("the database " + path_ + " cannot be checked: " + error());
    }
    std::string verdict;
    {
      Step s(stmt);
      const int rc = s.Next();
      // `quick_check` answers with a single row "ok" or with rows that each describe a problem.
      // The first row is enough to decide and becomes the message.
      verdict = rc == SQLITE_ROW ? s.Text(0) : error();
    }
    sqlite3_finalize(stmt);
    if (verdict != "ok") throw StoreError("the database " + path_ + " is damaged: " + verdict);
    // The journal mode is kept in the database file, while the synchronous setting below belongs
    // to this connection and has to be made at each opening.
    ExecOrThrow("PRAGMA journal_mode = WAL", "use a write-ahead log");
    ExecOrThrow("PRAGMA synchronous = FULL", "set synchronous writes");
    // A write-ahead log that grew in a burst gives back what it holds
    // beyond this once it starts again from its beginning.
    ExecOrThrow("PRAGMA journal_size_limit = 1048576", "limit the write-ahead log");
    // The store folds the log itself (Fold), by its size; SQLite's own
    // folding after commits is replaced by a count of the log's pages.
    sqlite3_wal_hook(db_, &Connection::CountFrames, this);
    // The database file grows by whole chunks, allocated ahead: folding the
    // log's new pages into it mostly needs no more room from the disk.
    int chunk = kChunkBytes;
    // Set for this connection, before `SetUp` runs the migrations, so the growth they cause comes
    // in whole chunks too.
    sqlite3_file_control(db_, "main", SQLITE_FCNTL_CHUNK_SIZE, &chunk);
  }

  // Each migration in a transaction of its own, with the version it reaches.
  void Migrate(const std::string& exchange) {
    while (version_ < kSqliteSchemaVersion) {
      // IMMEDIATE takes the write lock before the version is read again, so two processes that
      // start together cannot both run the same script. The one that waited at version 3 while the
      // other went to 5 finds 5 here, ends its empty transaction and goes on from there.
      ExecOrThrow("BEGIN IMMEDIATE", "start a migration");
      // Another process may have migrated while this one waited for the lock.
      if (const int now = ReadVersion(); now != version_) {
        version_ = now;
        ExecOrThrow("COMMIT", "end a migration");
        continue;
      }
      try {
        RunScript(kSqliteMigrations[version_], exchange);
        const std::string set_version =
            "PRAGMA user_version = " + std::to_string(version_ + 1);  // a number we made
        ExecOrThrow(set_version.c_str(), "record the schema version");
        ExecOrThrow("COMMIT", "commit a migration");
      } catch (...) {
        // Undoes the whole script, so the file stays at `version_` and the same step can be tried
        // again. Its own outcome is ignored in favour of the exception on its way.
        Exec("ROLLBACK", nullptr);
        throw;
      }
      // Raised after the commit alone, since the error messages and a later retry both rely on it
      // being the version in the file.
      ++version_;
    }
  }

  // Compiles and runs one statement at a time, because a statement may use a table that the one
  // before it creates and cannot be compiled earlier. SQLite hands back where each statement
  // ended, and the loop goes on from there until the text is used up.
  void RunScript(const char* script, const std::string& exchange) {
    const char* rest = script;
    while (rest != nullptr && *rest != '\0') {
      sqlite3_stmt* stmt = nullptr;
      const char* tail = nullptr;
      if (sqlite3_prepare_v2(db_, rest, -1, &stmt, &tail) != SQLITE_OK) {
        throw StoreError("cannot migrate " + path_ + " to schema version " +
                         std::to_string(version_ + 1) + ": " + error());
      }
      rest = tail;
      if (stmt == nullptr) continue;  // only a comment or blanks were left
      int rc = 0;
      {
        Step s(stmt);
        // The index is 0 for a statement without `:exchange`, and parameters count from 1, so such
        // statements are run unbound.
        if (const int at = sqlite3_bind_parameter_index(stmt, ":exchange"); at > 0) {
          s.Bind(at, exchange);
        }
        // Rows are of no interest, but the statement must be stepped to its end for its work to be
        // complete.
        while ((rc = s.Next()) == SQLITE_ROW) {
        }
      }
      sqlite3_finalize(stmt);
      if (rc != SQLITE_DONE) {
        throw StoreError("cannot migrate " + path_ + " to schema version " +
                         std::to_string(version_ + 1) + ": " + error());
      }
    }
  }

  // A write that changes nothing, to learn at start whether writes work.
  void ProbeWrite() {
    // Taking the write lock is itself part of the test: when another process holds it,
    // `ExecOrThrow` raises `DatabaseLocked`, which the store's constructor may put off. The DELETE
    // matches no row, so the data stays as it was.
    ExecOrThrow("BEGIN IMMEDIATE", "write to the database");
    std::string why;
    if (!Exec("DELETE FROM host_status WHERE 0; COMMIT", &why)) {
      Exec("ROLLBACK", nullptr);
      throw StoreError("cannot write to the database " + path_ + ": " + why);
    }
  }

  std::string path_;
  sqlite3* db_ = nullptr;
  // The schema version last read from the file or reached by a migration.
  int version_ = 0;
  // Set by the hook at each commit and put back to 0 when `Fold` has emptied the log.
  int wal_frames_ = 0;
  std::map<const char*, sqlite3_stmt*> statements_;
};

// A new database is made whole under a name of its own beside `path` and
// then linked into place, so that a reader opening `path` at that moment
// (`pbxhost status`, the console) never finds an empty file that it would
// try to set up itself. It is made here rather than by SQLite so that it is
// born without access for others: it holds dialled numbers. SQLite gives
// its -wal and -shm files the same mode.
void SqliteStore::CreateWhole(const std::string& path, const OpenOptions& options) {
  // The temporary name lies in the same folder because a hard link cannot cross file systems.
  std::string temporary = path + ".new-XXXXXX";
  // `mkstemp` writes the final name over the X's in the string itself, so `temporary` holds the
  // real path from here on.
  const int fd = mkstemp(temporary.data());
  if (fd < 0) {
    throw StoreError("cannot create the database " + path + ": " + std::strerror(errno));
  }
  fchmod(fd, 0640);  // whatever the umask let through
  close(fd);
  try {
    // The connection has to be gone when the try block ends. Linking while it was open could put a
    // database in place whose newest pages are still in a log under the temporary name, where
    // nobody would look for them.
    Connection made(temporary, options);
    made.SetUp(options);
  } catch (const StoreError&) {
    unlink(temporary.c_str());
    throw;
  }
  // The last connection has gone: the write-ahead log is folded in and
  // removed, so the one file holds everything.
  const bool linked = link(temporary.c_str(), path.c_str()) == 0;
  // Saved at once, because the `unlink` below may overwrite `errno`. A link, unlike a rename,
  // fails when `path` already exists, so a database that another host made in the meantime is not
  // replaced by this empty one.
  const int link_errno = errno;
  unlink(temporary.c_str());
  // Another host made it first: open theirs.
  if (!linked && link_errno != EEXIST) {
    throw StoreError("cannot create the database " + path + ": " + std::strerror(link_errno));
  }
}

SqliteStore::SqliteStore(const std::string& path, const OpenOptions& options)
    : path_(path),
      options_(options),
      clock_(options.clock != nullptr ? *options.clock : system_clock_) {
  // The file is looked at first, to give clear reasons before SQLite is asked. The store uses the
  // clock in the options when there is one and its own otherwise; a clock passed in must outlive
  // the store.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    // Nothing but "no such file" counts as missing. With another error, such as a folder that may
    // not be searched, a database may well exist, and creating one would be wrong.
    if (errno != ENOENT) {
      throw StoreError("cannot open the database " + path + ": " + std::strerror(errno));
    }
    if (!options.create) {
      throw StoreError("no database at " + path +
                       " (only `pbxhost run` and `pbxhost demo` create one; is the path right?)");
    }
    CreateWhole(path, options);
  } else if (!S_ISREG(st.st_mode)) {
    throw StoreError("the database " + path + " is not a regular file");
  } else if (options.writable) {
    // Two tests, because each can pass alone: the file's permissions may allow writing on a file
    // system mounted read-only, and the other way round.
    struct statvfs fs {};
    if ((statvfs(path.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0) ||
        access(path.c_str(), W_OK) != 0) {
      throw StoreError("the database " + path +
                       " is read-only (check the file's permissions and its file system)");
    }
  }
  // Opened before its identity is noted, and noted before the set-up, so that `Usable` can
  // recognise the file even while the set-up is still pending.
  connection_ = std::make_unique<Connection>(path, options);
  FileIdentity(path, &device_, &inode_);
  try {
    connection_->SetUp(options);
  } catch (const DatabaseLocked& e) {
    // A host (`run`) that starts while another process holds the write
    // lock runs on its spool, and the first write that gets the lock
    // finishes the set-up; every other command stops here.
    if (!options.create) throw;
    // Text here, and not a flag: empty means set up, anything else is the reason to report until
    // the set-up has been finished.
    setup_pending_ = e.what();
  }
}

SqliteStore::~SqliteStore() = default;

std::string SqliteStore::Describe() const { return "sqlite " + path_; }

std::vector<std::string> SqliteStore::Files(const std::string& path) {
  // SQLite forms the names of the log and its index by these suffixes. Committed data may still be
  // in the log, so whoever handles the database as files has to count all three.
  return {path, path + "-wal", path + "-shm"};
}

// Gives the connection if the path still leads to the file that was opened, or null with the
// reason. Call it with `mutex_` held. A pointer from an earlier call may be stale afterwards,
// since this can drop or replace the connection.
SqliteStore::Connection* SqliteStore::Usable(std::string* why) {
  dev_t device = 0;
  ino_t inode = 0;
  const bool there = FileIdentity(path_, &device, &inode);
  if (connection_ && there && device == device_ && inode == inode_) {
    if (setup_pending_.empty()) return connection_.get();
    try {
      // Finishes a set-up that met a lock at start. If the lock is still held, the call fails, the
      // connection stays, and the next call tries again.
      connection_->SetUp(options_);
    } catch (const StoreError& e) {
      *why = e.what();
      return nullptr;
    }
    setup_pending_.clear();
    return connection_.get();
  }
  // The call that finds the file replaced fails and drops the connection; the next one finds none
  // and opens whatever is at the path then. So a swap of the file shows as at least one failed
  // call and does not pass unnoticed.
  if (connection_) {
    // Writes would go to a file that is gone from its folder.
    connection_.reset();
    *why = "the database file " + path_ + " was deleted or replaced";
    return nullptr;
  }
  try {
    OpenOptions reopen = options_;
    // Asks for creation just when the file is missing. With the file there, `create` is false, and
    // a lock met during the set-up then comes out of the constructor as an exception and not as a
    // pending set-up: the catch below reports it, and the next call opens the file again.
    reopen.create = options_.create && !there;
    if (!there && !options_.create) {
      *why = "the database file " + path_ + " is gone";
      return nullptr;
    }
    // A second store does the checking, creating and opening by the rules of the constructor, and
    // its connection and file identity are then taken over. What is left of it ends with this
    // block and holds no database.
    SqliteStore fresh(path_, reopen);
    connection_ = std::move(fresh.connection_);
    device_ = fresh.device_;
    inode_ = fresh.inode_;
    setup_pending_ = fresh.setup_pending_;
    if (!setup_pending_.empty()) {
      *why = setup_pending_;
      return nullptr;
    }
    return connection_.get();
  } catch (const StoreError& e) {
    *why = e.what();
    return nullptr;
  }
}

// `Usable` for methods that report trouble by exception. In spite of the name, writing methods use
// it too. Call it with `mutex_` held; the reference is good until the next call that may drop the
// connection.
SqliteStore::Connection& SqliteStore::ForReading() {
  std::string why;
  Connection* c = Usable(&why);
  if (c == nullptr) throw StoreError(why);
  return *c;
}

// A write that failed for space: a large write-ahead log gives its blocks
// back if its pages can be folded into the database.
void SqliteStore::Reclaim(Connection& c) {
  struct stat wal {};
  // A log up to `kWalKeepBytes` is left alone. For a larger one TRUNCATE folds the pages in and
  // cuts the file to nothing, which needs all readers to be done with it; if it cannot, the log
  // stays as it is and the result is ignored.
  if (stat((path_ + "-wal").c_str(), &wal) == 0 && wal.st_size > kWalKeepBytes) {
    sqlite3_wal_checkpoint_v2(c.db(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  }
}

// Once the host's writes have put kFoldPages pages in the log, they are
// folded into the database (as far as no reader holds them), so that the
// log starts again from its beginning, in the blocks it has, instead of
// growing: on a file system that fills up, the log never holds more than
// the database's room allocated ahead takes in. On a file system short of
// room (kFoldEachWriteBelowBytes) each write is folded, and `now` folds
// whatever the log holds (after a write failed for space).
void SqliteStore::Fold(Connection& c, bool now) {
  if (!now && !short_of_room_ && c.wal_frames() < kFoldPages) return;
  int left = 0;
  int folded = 0;
  // PASSIVE waits for nobody and folds what it can. `left` receives the pages in the whole log and
  // `folded` those now in the database. With 1200 in the log and a reader holding it at 900, the
  // count is kept, so the next write tries again; when both are equal, it starts from 0.
  if (sqlite3_wal_checkpoint_v2(c.db(), "main", SQLITE_CHECKPOINT_PASSIVE, &left, &folded) ==
          SQLITE_OK &&
      folded >= left) {
    c.set_wal_frames(0);
  }
}

WriteResult SqliteStore::WriteBilling(const std::vector<RecordLine>* lines,
                                      const RecordLine* line, const CallRecord* call) {
  // The mutex is not recursive, so the work is done in `WriteBillingOnce`, which does not lock.
  // For the same reason no public method here may call another while it holds the lock.
  std::lock_guard<std::mutex> lock(mutex_);
  const WriteResult result = WriteBillingOnce(lines, line, call);
  // The connection is tested because a failure may come from `Usable`, which drops it.
  // `space_failed_` was set by the transaction that has just failed.
  if (!result.ok() && connection_ && space_failed_) {
    // The disk is full: what the log holds goes into the database's room
    // now, while it is there, and a large log gives its blocks back.
    Fold(*connection_, true);
    Reclaim(*connection_);
  }
  return result;
}

// False means the engine failed and the connection has the reason; `added` is set only when true
// is returned. A line whose key is already there counts as success with nothing added, so a line
// delivered twice is kept once, in its first form.
bool SqliteStore::InsertLine(Connection& c, const RecordLine& line, bool* added) {
  Step s(c.Prepared(
      "INSERT INTO record_lines (line_key, exchange, received_at, text, fate) "
      "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (line_key) DO NOTHING"));
  s.Bind(1, line.key)
      .Bind(2, line.exchange)
      .Bind(3, line.received_at)
      .Bind(4, line.text)
      .Bind(5, std::string(LineFateName(line.fate)));
  if (s.Next() != SQLITE_DONE) return false;
  *added = sqlite3_changes(c.db()) > 0;
  return true;
}

// Stores a call and ties it to its line in both directions. It has to run inside a transaction,
// since it may take several statements, and after the line's own insert, because the line's id is
// looked up by its key. A call without a line, or whose line is not stored, gets a NULL `line_id`.
bool SqliteStore::InsertCall(Connection& c, const CallRecord& call, bool* added,
                             bool add_to_totals) {
  Step s(c.Prepared(
      "INSERT INTO calls (call_key, exchange, start_date, start_time, duration_seconds, "
      "extension, dialled_number, pulses, received_at, line_id, suspect, destination, "
      "cost_cents, rate, tariff, rated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
      "(SELECT id FROM record_lines WHERE line_key = ?10 AND ?10 <> ''), ?11, ?12, ?13, ?14, "
      "?15, ?16) ON CONFLICT (call_key) DO NOTHING"));
  s.Bind(1, call.key)
      .Bind(2, call.exchange)
      .Bind(3, call.start_date)
      .Bind(4, call.start_time)
      .Bind(5, call.duration_seconds)
      .Bind(6, call.extension)
      .Bind(7, call.dialled_number)
      .Bind(8, static_cast<long long>(call.pulses))
      .Bind(9, call.received_at)
      .Bind(10, call.line_key)
      .Bind(11, static_cast<long long>(call.suspect ? 1 : 0))
      .Bind(12, call.price.destination)
      .Bind(13, call.price.cost_cents)
      .Bind(14, call.price.rate)
      .Bind(15, call.price.tariff)
      .Bind(16, call.price.rated_at);
  if (s.Next() != SQLITE_DONE) return false;
  *added = sqlite3_changes(c.db()) > 0;
  // A call already there changes nothing: not its line, not the totals.
  if (!*added) return true;
  if (!call.line_key.empty()) {
    // `last_insert_rowid` is the new call's id only as long as nothing else has been inserted on
    // this connection. The link must therefore come before the totals below, whose inserts would
    // move it on.
    Step link(c.Prepared(
        "UPDATE record_lines SET call_id = last_insert_rowid() WHERE line_key = ?1"));
    link.Bind(1, call.line_key);
    if (link.Next() != SQLITE_DONE) return false;
  }
  // `AddBatch` passes false because it sums its calls itself, and `RestoreCalls` hands on its
  // caller's choice.
  if (!add_to_totals) return true;
  for (size_t table = 0; table < std::size(kAddToTotals); ++table) {
    if (!AddToTotals(c, table, call, TotalsSums{}.Add(call))) return false;
  }
  return true;
}

// A call of unknown cost adds nothing to the cents and one to `unpriced`: a call of 30 cents and
// one without a price give 2 calls, 30 cents and 1 unpriced. Returning the object lets
// `InsertCall` make the sums of one call in a single expression.
SqliteStore::TotalsSums& SqliteStore::TotalsSums::Add(const CallRecord& call) {
  ++calls;
  seconds += call.duration_seconds;
  pulses += call.pulses;
  cost_cents += call.price.cost_cents.value_or(0);
  unpriced += call.price.cost_cents ? 0 : 1;
  return *this;
}

bool SqliteStore::AddToTotals(Connection& c, size_t table, const CallRecord& call,
                              const TotalsSums& sums) {
  // `call` supplies the row's key and `sums` the amounts, so any call of that row will do. All ten
  // parameters are bound for each table; a text that leaves one out, as the exchange table does
  // with ?3 and ?4, still accepts it because its highest number is ?10.
  Step totals(c.Prepared(kAddToTotals[table]));
  totals.Bind(1, call.start_date)
      .Bind(2, call.exchange)
      .Bind(3, call.extension)
      .Bind(4, call.price.destination)
      .Bind(5, static_cast<long long>(call.suspect ? 1 : 0))
      .Bind(6, sums.seconds)
      .Bind(7, sums.pulses)
      .Bind(8, sums.cost_cents)
      .Bind(9, sums.calls)
      .Bind(10, sums.unpriced);
  return totals.Next() == SQLITE_DONE;
}

WriteResult SqliteStore::WriteBillingOnce(const std::vector<RecordLine>* lines,
                                          const RecordLine* line, const CallRecord* call) {
  // The lines go in before the call, so that `InsertCall` finds the line it belongs to. A false
  // from any step undoes them all. `added` becomes true as soon as one row is new, so `kDuplicate`
  // means that nothing in the whole write was.
  return InBillingTransaction([&](Connection& c, bool* added) {
    if (lines != nullptr) {
      for (const RecordLine& l : *lines) {
        bool line_added = false;
        if (!InsertLine(c, l, &line_added)) return false;
        *added = *added || line_added;
      }
    }
    if (line != nullptr) {
      bool line_added = false;
      if (!InsertLine(c, *line, &line_added)) return false;
      *added = *added || line_added;
    }
    if (call != nullptr) {
      bool call_added = false;
      if (!InsertCall(c, *call, &call_added)) return false;
      *added = *added || call_added;
    }
    return true;
  });
}

// Runs `steps` between BEGIN and COMMIT and turns each way of failing into a result instead of an
// exception. `steps` returns false when the engine failed, and sets its flag when something new
// went in. Call it with `mutex_` held.
WriteResult SqliteStore::InBillingTransaction(
    const std::function<bool(Connection&, bool*)>& steps) {
  WriteResult result;
  std::string why;
  // Cleared before anything can fail, so that callers do not act on the space failure of an
  // earlier write.
  space_failed_ = false;
  Connection* c = Usable(&why);
  if (c == nullptr) return {WriteStatus::kFailed, why};
  struct statvfs fs {};
  const bool known = statvfs(path_.c_str(), &fs) == 0;
  // Blocks open to ordinary users times the size of a block. The number means something only if
  // `known` is true; when the file system cannot be asked, the write goes ahead.
  const unsigned long long free = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
  // Kept for `Fold`, which runs after the commit and also for writes that do not pass here, such
  // as the host's status.
  short_of_room_ = known && free < kFoldEachWriteBelowBytes;
  if (known && free < kKeepFreeBytes) {
    space_failed_ = true;
    return {WriteStatus::kFailed,
            "the file system of " + path_ + " is full (" +
                std::to_string(free / 1024) +
                " KiB free; billing writes wait for " + std::to_string(kKeepFreeBytes / 1024) +
                " KiB)"};
  }
  // The reason of a failure, and whether it was for want of space.
  const auto failure = [&](std::string reason) {
    // Asked before the ROLLBACK, which would put its own outcome in place of the error.
    space_failed_ = OutOfSpace(c->db());
    c->Exec("ROLLBACK", nullptr);
    return WriteResult{WriteStatus::kFailed, std::move(reason)};
  };
  try {
    if (!c->Run("BEGIN IMMEDIATE", &why)) {
      // No transaction was opened, so this leaves without the ROLLBACK that `failure` would run.
      space_failed_ = OutOfSpace(c->db());
      return {WriteStatus::kFailed, why};
    }
    bool added = false;
    if (!steps(*c, &added)) return failure(c->error());
    if (!c->Run("COMMIT", &why)) return failure(why);
    result.status = added ? WriteStatus::kOk : WriteStatus::kDuplicate;
  } catch (const StoreError& e) {
    return failure(e.what());
  }
  // Folding has to wait for the commit: SQLite does not checkpoint while this connection has a
  // write transaction open. Its failure does not change the result, since the data is already in
  // the log.
  Fold(*c);
  return result;
}

WriteResult SqliteStore::AddBatch(const std::vector<BillingEntry>& entries,
                                  std::vector<bool>* new_calls) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<bool> stored(entries.size(), false);
  const WriteResult result = InBillingTransaction([&](Connection& c, bool* added) {
    // Each totals row once per batch: the new calls' sums per row, in the
    // order the rows were first met.
    std::vector<std::map<std::string, size_t>> rows(std::size(kAddToTotals));
    // For each totals table, the rows of this batch in the order they were first met, each with a
    // call that supplies the key and the sums. `rows` above finds a row's place in this list by
    // its key. The pointers lead into `entries`, which outlives them.
    std::vector<std::vector<std::pair<const CallRecord*, TotalsSums>>> sums(
        std::size(kAddToTotals));
    for (size_t i = 0; i < entries.size(); ++i) {
      const BillingEntry& e = entries[i];
      bool line_added = false;
      if (e.has_line && !InsertLine(c, e.line, &line_added)) return false;
      bool call_added = false;
      // The false keeps the call out of the totals for now. Three new calls of one extension, day
      // and suspect state to two destinations would take 15 upserts one by one; summed first, they
      // take 2 each for the two tables with a destination and 1 each for the other three, 7 in
      // all.
      if (e.has_call && !InsertCall(c, e.call, &call_added, false)) return false;
      *added = *added || line_added || call_added;
      stored[i] = call_added;
      // A call that was there before, or came twice in this batch, was counted when it first went
      // in.
      if (!call_added) continue;
      for (size_t table = 0; table < std::size(kAddToTotals); ++table) {
        // The current size is the place a new row will get. If the key is already known, the
        // stored place is kept and the offered one is ignored.
        const auto [at, is_new] =
            rows[table].try_emplace(TotalsRowKey(table, e.call), sums[table].size());
        if (is_new) sums[table].push_back({&e.call, TotalsSums{}});
        sums[table][at->second].second.Add(e.call);
      }
    }
    for (size_t table = 0; table < std::size(kAddToTotals); ++table) {
      // Still inside the transaction, so the calls and their totals commit together or not at all.
      for (const auto& [call, row] : sums[table]) {
        if (!AddToTotals(c, table, *call, row)) return false;
      }
    }
    return true;
  });
  if (!result.ok() && connection_ && space_failed_) {
    Fold(*connection_, true);
    Reclaim(*connection_);
  }
  if (new_calls != nullptr) {
    // Flags only for a batch that is in: a failed one is written again whole.
    if (result.ok()) {
      *new_calls = std::move(stored);
    } else {
      new_calls->assign(entries.size(), false);
    }
  }
  return result;
}

WriteResult SqliteStore::AddLine(const RecordLine& line) {
  return WriteBilling(nullptr, &line, nullptr);
}

WriteResult SqliteStore::AddCall(const CallRecord& call) {
  return WriteBilling(nullptr, nullptr, &call);
}

WriteResult SqliteStore::AddLineAndCall(const RecordLine& line, const CallRecord& call) {
  return WriteBilling(nullptr, &line, &call);
}

WriteResult SqliteStore::AddLines(const std::vector<RecordLine>& lines, const RecordLine* line,
                                  const CallRecord* call) {
  return WriteBilling(&lines, line, call);
}

std::vector<CallRecord> SqliteStore::ListCalls(const CallFilter& filter) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  sqlite3_stmt* stmt = c.Prepared(ListCallsSql(filter));
  // Made before the filter is bound, so that the bindings are cleared on each way out.
  // `BindCallFilter` writes to the same statement.
  Step s(stmt);
  BindCallFilter(stmt, filter);
  // A limit of zero or less becomes -1, which SQLite takes as no limit.
  s.Bind(8, filter.limit > 0 ? filter.limit : -1LL).Bind(9, filter.offset);
  std::vector<CallRecord> out;
  ForEachRow(s, c, "cannot list calls", [&] { out.push_back(ReadCall(s)); });
  return out;
}

// One statement stepped row by row: SQLite reads the pages as it goes.
void SqliteStore::EachCall(const CallFilter& filter,
                           const std::function<bool(const CallRecord&)>& row) {
  // The lock is held while `row` runs, so the callback must not call this store: it would wait for
  // itself. A slow callback also holds up the other users of the store.
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  sqlite3_stmt* stmt = c.Prepared(ListCallsSql(filter));
  Step s(stmt);
  BindCallFilter(stmt, filter);
  s.Bind(8, filter.limit > 0 ? filter.limit : -1LL).Bind(9, filter.offset);
  int rc = 0;
  while ((rc = s.Next()) == SQLITE_ROW) {
    // Leaving early is fine here: the Step resets the statement, which ends the read and lets go
    // of the log.
    if (!row(ReadCall(s))) return;
  }
  if (rc != SQLITE_DONE) throw StoreError("cannot list calls: " + c.error());
}

long long SqliteStore::CountCalls(const CallFilter& filter) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  sqlite3_stmt* stmt = c.Prepared(CountCallsSql(filter));
  Step s(stmt);
  BindCallFilter(stmt, filter);
  // A count gives one row even when nothing matches, so anything else is an error.
  if (s.Next() != SQLITE_ROW) throw StoreError("cannot count calls: " + c.error());
  return s.Int(0);
}

WeekHours SqliteStore::CallsByWeekHour(const CallFilter& filter) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  Step s(c.Prepared(DayHoursSql(filter)));
  BindCallFilter(s.stmt(), filter);
  // Each run of calls of one day and hour counted, then added at once.
  WeekHours week;
  std::string date, hour;
  long long run = 0;
  ForEachRow(s, c, "cannot count the calls per hour", [&] {
    // Read as plain pointers, which spares two strings per call over what may be a whole table.
    // They are good until the next step, so what has to last is copied into `date` and `hour`
    // below.
    const char* d = reinterpret_cast<const char*>(sqlite3_column_text(s.stmt(), 0));
    const char* t = reinterpret_cast<const char*>(sqlite3_column_text(s.stmt(), 1));
    if (d == nullptr || t == nullptr) return;
    // A row continues the run if its date and the first two characters of its time are the same.
    // Calls at 09:10, 09:50 and 10:05 of one day make a run of 2 and a run of 1. Order matters
    // just for speed: a row out of place starts another run, and the sums come out the same.
    if (run > 0 && date == d && hour.compare(0, 2, t, std::min<size_t>(2, std::strlen(t))) == 0) {
      ++run;
      return;
    }
    if (run > 0) AddWeekHour(&week, date, hour, run);
    date = d;
    hour.assign(t, std::min<size_t>(2, std::strlen(t)));
    run = 1;
  });
  // A run is added when the next one begins, so the last one is still waiting here.
  if (run > 0) AddWeekHour(&week, date, hour, run);
  return week;
}

std::vector<ReportRow> SqliteStore::Report(const ReportQuery& query) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  const bool totals = TotalsCanAnswer(query);
  sqlite3_stmt* stmt = c.Prepared(totals ? TotalsReportSql(query) : ReportSql(query));
  Step s(stmt);
  BindCallFilter(stmt, query.filter);
  // The same choices as for the text above decide which parameters it needs: the split period for
  // totals by month and day, the prefix length for a report on the calls by prefix, and the filter
  // alone otherwise. A prefix length of zero or less counts as 1.
  if (totals && !ExchangeTotalsAnswer(query)) {
    BindTotalsPeriod(stmt, SplitPeriod(query.filter, query.group));
  } else if (query.group == ReportGroup::kNumberPrefix) {
    s.Bind(10, static_cast<long long>(query.prefix_length > 0 ? query.prefix_length : 1));
  }
  std::vector<ReportRow> out;
  int rc = 0;
  if (TotalsSummedHere(query)) {
    // The totals give a key once per range it appears in: an extension with 12 calls in a whole
    // month and 3 in the trailing days comes as two rows and leaves as one of 15.
    std::map<std::string, ReportRow> keyed;  // by key, as ORDER BY of a text sorts
    while ((rc = s.Next()) == SQLITE_ROW) {
      ReportRow& r = keyed[s.Text(0)];
      r.calls += s.Int(1);
      r.total_seconds += s.Int(2);
      r.pulses += s.Int(3);
      r.cost_cents += s.Int(4);
      r.unpriced += s.Int(5);
    }
    for (auto& [key, row] : keyed) {
      row.key = key;
      out.push_back(std::move(row));
    }
  } else {
    while ((rc = s.Next()) == SQLITE_ROW) {
      out.push_back({s.Text(0), s.Int(1), s.Int(2), s.Int(3), s.Int(4), s.Int(5)});
    }
  }
  if (rc != SQLITE_DONE) throw StoreError("cannot make the report: " + c.error());
  return out;
}

// Gives the listed calls new prices and then makes the totals of the days and months they lie in
// again, all in one transaction. The totals are rebuilt from the calls the table holds at that
// time, so the calls of those periods must all be there.
void SqliteStore::Reprice(const std::vector<Repriced>& prices) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  c.ExecOrThrow("BEGIN IMMEDIATE", "price calls again");
  try {
    std::set<std::string> days;
    for (const Repriced& r : prices) {
      // RETURNING serves two ends: a row proves that the call exists, and its date says which
      // totals are out of date. An id without a call ends the whole run, and the prices already
      // set are rolled back.
      Step s(c.Prepared(
          "UPDATE calls SET destination = ?2, cost_cents = ?3, rate = ?4, tariff = ?5, "
          "rated_at = ?6 WHERE id = ?1 RETURNING start_date"));
      s.Bind(1, static_cast<long long>(r.id))
          .Bind(2, r.price.destination)
          .Bind(3, r.price.cost_cents)
          .Bind(4, r.price.rate)
          .Bind(5, r.price.tariff)
          .Bind(6, r.price.rated_at);
      const int rc = s.Next();
      if (rc == SQLITE_DONE) throw StoreError("cannot price call " + std::to_string(r.id) +
                                              " again: there is no such call");
      if (rc != SQLITE_ROW) throw StoreError("cannot price calls again: " + c.error());
      days.insert(s.Text(0));
      // The statement has to be stepped to its end to be complete, even though the one row it
      // gives has been read.
      if (s.Next() != SQLITE_DONE) throw StoreError("cannot price calls again: " + c.error());
    }
    // Binds both days to each text. Those that know ?1 alone refuse the second, and the Step
    // ignores that.
    const auto run = [&](const char* sql, const std::string& first, const std::string& second) {
      Step s(c.Prepared(sql));
      s.Bind(1, first).Bind(2, second);
      if (s.Next() != SQLITE_DONE) throw StoreError("cannot rebuild the totals: " + c.error());
    };
    // Rebuilt and not adjusted, because the destination is part of a totals row's key: a new price
    // may move a call from one row to another. The set keeps a day with many changed calls from
    // being rebuilt more than once.
    for (const std::string& day : days) {
      for (const char* sql : kRebuildDay) run(sql, day, day);
    }
    for (const std::string& month : MonthsOf({days.begin(), days.end()})) {
      for (const char* sql : kRebuildMonth) run(sql, MonthStartKey(month), MonthEndKey(month));
    }
    c.ExecOrThrow("COMMIT", "price calls again");
  } catch (...) {
    c.Exec("ROLLBACK", nullptr);
    throw;
  }
}

std::vector<RecordLine> SqliteStore::UnbilledLines(const std::string& exchange,
                                                   const std::string& from,
                                                   const std::string& to) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  Step s(c.Prepared(kUnbilledLines));
  s.Bind(1, exchange).Bind(2, from).Bind(3, to);
  std::vector<RecordLine> out;
  ForEachRow(s, c, "cannot list record lines", [&] { out.push_back(ReadLine(s)); });
  return out;
}

std::vector<RecordLine> SqliteStore::ListLines(const std::string& exchange) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  Step s(c.Prepared(kListLines));
  s.Bind(1, exchange);
  std::vector<RecordLine> out;
  ForEachRow(s, c, "cannot list record lines", [&] { out.push_back(ReadLine(s)); });
  return out;
}

// ---- BillingArchive ----

namespace {

// The calls of a month (?1 and ?2 its first and last day keys), as ReadCall
// reads them.
constexpr const char* kMonthCalls =
    "SELECT c.id, c.call_key, c.exchange, c.start_date, c.start_time, c.duration_seconds, "
    "c.extension, c.dialled_number, c.pulses, c.received_at, coalesce(l.line_key, ''), "
    "c.suspect, c.destination, c.cost_cents, c.rate, c.tariff, c.rated_at, "
    "coalesce(de.name, ds.name, ''), coalesce(de.department, ds.department, ''), "
    "coalesce(de.cost_centre, ds.cost_centre, '') FROM calls c "
    "LEFT JOIN record_lines l ON l.id = c.line_id "
    "LEFT JOIN directory de ON de.extension = c.extension AND de.exchange = c.exchange "
    "LEFT JOIN directory ds ON ds.extension = c.extension AND ds.exchange = '' "
    "WHERE c.start_date BETWEEN ?1 AND ?2 ORDER BY c.id";
// The lines of a month: those of its calls, and those of no call (none
// linked, or linked to none there is) received in it (?3).
constexpr const char* kMonthLines =
    PBX_LINE_COLUMNS " WHERE c.start_date BETWEEN ?1 AND ?2 "
    "OR (c.id IS NULL AND substr(l.received_at, 1, 7) = ?3) ORDER BY l.id";

}  // namespace

std::vector<std::string> SqliteStore::MonthsWithRows(const std::string& before) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  // A line that led to a call belongs to the call's month, so the second half takes just those
  // without one, by the month they were received. UNION drops months found twice. A time on the
  // day `before` itself is longer than the bare date and sorts after it, so that day is left out
  // in both halves.
  Step s(c.Prepared(
      "SELECT substr(start_date, 1, 7) AS m FROM calls WHERE start_date < ?1 UNION "
      "SELECT substr(l.received_at, 1, 7) FROM record_lines l LEFT JOIN calls c "
      "ON c.id = l.call_id WHERE c.id IS NULL AND l.received_at < ?1 ORDER BY m"));
  s.Bind(1, before);
  std::vector<std::string> out;
  ForEachRow(s, c, "cannot read the months of the calls", [&] { out.push_back(s.Text(0)); });
  return out;
}

void SqliteStore::ReadMonthCalls(const std::string& month,
                                 const std::function<void(const CallRecord&)>& each) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  // `each` is called with the lock held and must not call the store.
  Step s(c.Prepared(kMonthCalls));
  s.Bind(1, MonthStartKey(month)).Bind(2, MonthEndKey(month));
  ForEachRow(s, c, "cannot read the calls of " + month, [&] { each(ReadCall(s)); });
}

void SqliteStore::ReadMonthLines(const std::string& month,
                                 const std::function<void(const RecordLine&)>& each) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  Step s(c.Prepared(kMonthLines));
  // ?3 is the bare month, compared with the first seven characters of the time received; the other
  // two are the days that bound the calls.
  s.Bind(1, MonthStartKey(month)).Bind(2, MonthEndKey(month)).Bind(3, month);
  ForEachRow(s, c, "cannot read the record lines of " + month, [&] { each(ReadLine(s)); });
}

// `sql` must be a literal, as `Prepared` goes by its address, and must take the key as ?1. The
// keys go in one transaction, so an error leaves all the rows in place. A key without a row adds
// nothing to the count, so the result may be less than the number of keys.
long long SqliteStore::DeleteByKeys(const char* sql, const std::vector<std::string>& keys) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  c.ExecOrThrow("BEGIN IMMEDIATE", "remove archived rows");
  long long removed = 0;
  try {
    for (const std::string& key : keys) {
      Step s(c.Prepared(sql));
      s.Bind(1, key);
      if (s.Next() != SQLITE_DONE) throw StoreError("cannot remove archived rows: " + c.error());
      removed += sqlite3_changes(c.db());
    }
    c.ExecOrThrow("COMMIT", "remove archived rows");
  } catch (...) {
    c.Exec("ROLLBACK", nullptr);
    throw;
  }
  Fold(c);
  return removed;
}

long long SqliteStore::DeleteCalls(const std::vector<std::string>& keys) {
  // Takes the rows out of `calls` and runs no statement on the totals tables, unlike adding a
  // call.
  return DeleteByKeys("DELETE FROM calls WHERE call_key = ?1", keys);
}

long long SqliteStore::DeleteLines(const std::vector<std::string>& keys) {
  return DeleteByKeys("DELETE FROM record_lines WHERE line_key = ?1", keys);
}

// Run this before `RestoreCalls` for the same rows: a call finds its line by the line's key as it
// goes in, and one restored earlier would stay without it. Lines already there are skipped and not
// counted, so a restore that was broken off can be run again.
long long SqliteStore::RestoreLines(const std::vector<RecordLine>& lines) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  c.ExecOrThrow("BEGIN IMMEDIATE", "restore record lines");
  long long added_count = 0;
  try {
    for (const RecordLine& line : lines) {
      bool added = false;
      if (!InsertLine(c, line, &added)) {
        throw StoreError("cannot restore record lines: " + c.error());
      }
      added_count += added ? 1 : 0;
    }
    c.ExecOrThrow("COMMIT", "restore record lines");
  } catch (...) {
    c.Exec("ROLLBACK", nullptr);
    throw;
  }
  Fold(c);
  return added_count;
}

long long SqliteStore::RestoreCalls(const std::vector<CallRecord>& calls, bool add_to_totals) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  c.ExecOrThrow("BEGIN IMMEDIATE", "restore calls");
  long long added_count = 0;
  try {
    for (const CallRecord& call : calls) {
      bool added = false;
      // `add_to_totals` has to be false when the totals still contain these calls, or they would
      // be counted twice. Calls that are already in the table leave the totals alone either way.
      if (!InsertCall(c, call, &added, add_to_totals)) {
        throw StoreError("cannot restore calls: " + c.error());
      }
      added_count += added ? 1 : 0;
    }
    c.ExecOrThrow("COMMIT", "restore calls");
  } catch (...) {
    c.Exec("ROLLBACK", nullptr);
    throw;
  }
  Fold(c);
  return added_count;
}

// Does nothing and answers false: in this store a month's rows are removed by their keys, through
// `DeleteCalls` and `DeleteLines`.
bool SqliteStore::DropMonth(const std::string&) { return false; }

// There is nothing to prepare, because calls of all months share one table here.
void SqliteStore::PrepareMonths(const std::string&, int) {}

std::vector<ArchivedMonth> SqliteStore::ArchivedMonths() {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  Step s(c.Prepared("SELECT month, file, calls, lines, state, archived_at FROM archived_months "
                    "ORDER BY month"));
  std::vector<ArchivedMonth> out;
  ForEachRow(s, c, "cannot read the archived months",
             [&] { out.push_back({s.Text(0), s.Text(1), s.Int(2), s.Int(3), s.Text(4) == "deleting", s.Text(5)}); });
  return out;
}

void SqliteStore::SetArchivedMonth(const ArchivedMonth& m) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  // One row per month: setting it again replaces file, counts and state, which is how a month
  // changes between "archived" and "deleting". `ArchivedMonths` reads any state other than
  // "deleting" as not deleting.
  Step s(c.Prepared(
      "INSERT INTO archived_months (month, file, calls, lines, state, archived_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (month) DO UPDATE SET file = excluded.file, "
      "calls = excluded.calls, lines = excluded.lines, state = excluded.state, "
      "archived_at = excluded.archived_at"));
  s.Bind(1, m.month).Bind(2, m.file).Bind(3, m.calls).Bind(4, m.lines);
  s.Bind(5, std::string(m.deleting ? "deleting" : "archived")).Bind(6, m.archived_at);
  if (s.Next() != SQLITE_DONE) throw StoreError("cannot record the archived month: " + c.error());
}

void SqliteStore::ForgetArchivedMonth(const std::string& month) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  Step s(c.Prepared("DELETE FROM archived_months WHERE month = ?1"));
  s.Bind(1, month);
  if (s.Next() != SQLITE_DONE) throw StoreError("cannot change the archived months: " + c.error());
}

std::vector<DirectoryEntry> SqliteStore::ListDirectory() {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  // Static so that the text keeps one address for the cache in `Prepared`. A local string would be
  // a new key at each call, or worse, an old one with a different text.
  static const std::string sql = std::string("SELECT ") + kDirectoryColumns +
                                 " FROM directory ORDER BY extension, exchange";
  Step s(c.Prepared(sql.c_str()));
  std::vector<DirectoryEntry> out;
  ForEachRow(s, c, "cannot read the directory", [&] { out.push_back(ReadEntry(s)); });
  return out;
}

std::optional<DirectoryEntry> SqliteStore::GetDirectoryEntry(const std::string& exchange,
                                                             const std::string& extension) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  // Finds the entry of exactly this exchange. There is no fall-back to an entry with an empty
  // exchange, as `kMonthCalls` has.
  static const std::string sql = std::string("SELECT ") + kDirectoryColumns +
                                 " FROM directory WHERE extension = ?1 AND exchange = ?2";
  Step s(c.Prepared(sql.c_str()));
  s.Bind(1, extension).Bind(2, exchange);
  const int rc = s.Next();
  if (rc == SQLITE_ROW) return ReadEntry(s);
  if (rc != SQLITE_DONE) throw StoreError("cannot read the directory: " + c.error());
  return std::nullopt;
}

void SqliteStore::PutDirectoryEntries(const std::vector<DirectoryEntry>& entries) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  c.ExecOrThrow("BEGIN IMMEDIATE", "change the directory");
  try {
    // One statement serves all the entries, with a new Step for each to reset it. If an entry
    // fails, those before it are undone as well; if the same extension and exchange come twice,
    // the later one stands.
    sqlite3_stmt* put = c.Prepared(
        "INSERT INTO directory (exchange, extension, name, department, cost_centre, email) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (extension, exchange) DO UPDATE SET "
        "name = excluded.name, department = excluded.department, "
        "cost_centre = excluded.cost_centre, email = excluded.email");
    for (const DirectoryEntry& e : entries) {
      Step s(put);
      s.Bind(1, e.exchange).Bind(2, e.extension).Bind(3, e.name).Bind(4, e.department);
      s.Bind(5, e.cost_centre).Bind(6, e.email);
      if (s.Next() != SQLITE_DONE) {
        throw StoreError("cannot write the directory entry of " + e.extension + ": " + c.error());
      }
    }
    c.ExecOrThrow("COMMIT", "change the directory");
  } catch (...) {
    c.Exec("ROLLBACK", nullptr);
    throw;
  }
}

void SqliteStore::SetDirectoryEntry(const DirectoryEntry& entry) { PutDirectoryEntries({entry}); }

bool SqliteStore::RemoveDirectoryEntry(const std::string& exchange, const std::string& extension) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  Step s(c.Prepared("DELETE FROM directory WHERE extension = ?1 AND exchange = ?2"));
  s.Bind(1, extension).Bind(2, exchange);
  if (s.Next() != SQLITE_DONE) throw StoreError("cannot change the directory: " + c.error());
  // The number of rows the DELETE took out. It stays readable after the statement is done and
  // until the next change on this connection, which the mutex keeps away.
  return sqlite3_changes(c.db()) > 0;
}

// In one transaction: looks for an earlier request with the same policy key, queues the new one,
// cancels reverts that a person's request overtakes, and schedules its own revert. Either all of
// it is in the table or nothing is.
Enqueued SqliteStore::EnqueueRequest(const NewRequest& request, const ScheduledRevert* revert) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  const std::string now = DateTimeText(clock_.Now());
  c.ExecOrThrow("BEGIN IMMEDIATE", "queue the request");
  try {
    Enqueued out;
    // A policy key makes queuing repeatable: the second time, the id of the first request comes
    // back with `already` set, and no cancelling, revert or poke follows. The lookup is inside the
    // write transaction, so two processes cannot both find nothing.
    if (!request.policy_key.empty()) {
      Step s(c.Prepared("SELECT id FROM requests WHERE exchange = ?1 AND policy_key = ?2"));
      s.Bind(1, request.exchange).Bind(2, request.policy_key);
      const int rc = s.Next();
      if (rc == SQLITE_ROW) {
        out.id = s.Int(0);
        out.already = true;
      } else if (rc != SQLITE_DONE) {
        throw StoreError("cannot queue the request: " + c.error());
      }
    }
    if (out.already) {
      c.ExecOrThrow("COMMIT", "queue the request");
      return out;
    }
    {
      Step s(c.Prepared(
          "INSERT INTO requests (exchange, code, directory_number, category, queued_at, profile, "
          "origin, requested_by, reason, policy_key) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"));
      s.Bind(1, request.exchange).Bind(2, request.code).Bind(3, request.directory_number);
      s.Bind(4, request.category).Bind(5, now).Bind(6, request.profile);
      s.Bind(7, std::string(RequestOriginName(request.origin))).Bind(8, request.requested_by);
      s.Bind(9, request.reason).Bind(10, request.policy_key);
      if (s.Next() != SQLITE_DONE) throw StoreError("cannot queue the request: " + c.error());
      out.id = sqlite3_last_insert_rowid(c.db());
    }
    // This has to come before the new revert is inserted, or the request would cancel its own. The
    // text is put together by SQLite from the row it changes, for example "cancelled: request #12
    // for 345 was queued by a person after request #9", where 9 is the request that was to be
    // reverted.
    if (ByAPerson(request.origin)) {
      static const std::string cancel =
          std::string(
              "UPDATE requests SET state = 'finished', outcome = 'cancelled', finished_at = ?3, "
              "last_message = 'cancelled: request #' || ?4 || ' for ' || directory_number || "
              "' was queued by ' || ?5 || ' after request #' || revert_of "
              "WHERE exchange = ?1 AND directory_number = ?2 AND state = 'scheduled' "
              "AND origin = 'revert' RETURNING ") +
          kRequestColumns;
      Step s(c.Prepared(cancel.c_str()));
      s.Bind(1, request.exchange).Bind(2, request.directory_number).Bind(3, now);
      // Bound as text because it is a part of the message.
      s.Bind(4, std::to_string(out.id));
      s.Bind(5, request.requested_by.empty() ? std::string("a person") : request.requested_by);
      ForEachRow(s, c, "cannot cancel a scheduled request",
                 [&] { out.cancelled.push_back(ReadRequest(s)); });
    }
    // A revert is a request of its own in the state "scheduled", for the same exchange and number.
    // ?5 fills both `queued_at` and `due_at`; `QueueDue` replaces the first with the real time
    // when it moves the request into the queue.
    if (revert != nullptr) {
      Step s(c.Prepared(
          "INSERT INTO requests (exchange, code, directory_number, category, state, queued_at, "
          "profile, origin, requested_by, reason, due_at, revert_of) "
          "VALUES (?1, ?2, ?3, ?4, 'scheduled', ?5, ?6, 'revert', ?7, ?8, ?5, ?9)"));
      s.Bind(1, request.exchange).Bind(2, revert->code).Bind(3, request.directory_number);
      s.Bind(4, revert->category).Bind(5, revert->due_at).Bind(6, revert->profile);
      s.Bind(7, "revert of request #" + std::to_string(out.id)).Bind(8, revert->reason);
      s.Bind(9, static_cast<long long>(out.id));
      if (s.Next() != SQLITE_DONE) throw StoreError("cannot schedule the revert: " + c.error());
      out.revert_id = sqlite3_last_insert_rowid(c.db());
    }
    c.ExecOrThrow("COMMIT", "queue the request");
    // Poked after the commit: a host woken earlier would look, find nothing new and go back to
    // waiting.
    PokeCommandHost(device_, inode_, request.exchange);
    return out;
  } catch (...) {
    c.Exec("ROLLBACK", nullptr);
    throw;
  }
}

namespace {

// Whether the token's generation holds its exchange's lease, after a
// change under it that changed nothing: kUnchanged if it does (there was
// nothing to do), kLeaseLost if not. A generation that lost the lease
// never holds it again, so the answer is the one the change saw.
DeliveryResult LeaseStillHolds(sqlite3_stmt* holds, const LeaseToken& lease) {
  // Used with the update's own Step already gone. The three answers let callers tell an idle queue
  // from a lost lease and from a read that failed.
  Step s(holds);
  s.Bind(1, lease.exchange).Bind(2, lease.generation);
  switch (s.Next()) {
    case SQLITE_ROW: return DeliveryResult::kUnchanged;
    case SQLITE_DONE: return DeliveryResult::kLeaseLost;
    default: return DeliveryResult::kFailed;
  }
}

}  // namespace

namespace {

// A look at the watch costs one PRAGMA and, when anything was committed
// meanwhile, one row read. With its wake-up socket the watch looks when
// poked and once a second besides (for a row put into the table by other
// means); without one, every 80 ms.
constexpr std::chrono::milliseconds kWatchLookInterval{1000};
constexpr std::chrono::milliseconds kUnwokenLookInterval{80};
// Pokes that come closer together than this are answered by one look.
constexpr std::chrono::milliseconds kPokeSpacing{10};
// The file at the path is checked to be the one open this often.
constexpr std::chrono::seconds kWatchIdentityInterval{1};

// The queue's watch: a connection of its own (a connection's data_version
// moves on only for what other connections commit, so this one sees the
// store's own commits too), which reads PRAGMA data_version at every look
// and, when it moved, the exchange's number in request_changes. The file
// at the path is checked to be the one open, as the store checks it, once
// a second; a
// connection that fails is dropped and made again at the next look, and
// until then every look answers true. Beside it a wake-up socket
// (WakeAddress) that EnqueueRequest pokes after its commit, so that a
// request queued by `pbxhost request` or the console is looked at at once;
// the watch's descriptor is that socket, and pokes that crowd in (from
// anyone on the machine) are answered by one look every kPokeSpacing.
class SqliteQueueWatch final : public QueueWatch {
 public:
  // Opens nothing yet; the first `Changed` does. The clock is kept by reference and must outlive
  // the watch.
  SqliteQueueWatch(std::string path, std::string exchange, Clock& clock)
      : path_(std::move(path)), exchange_(std::move(exchange)), clock_(clock) {}
  ~SqliteQueueWatch() override {
    Close();
    if (wake_ >= 0) close(wake_);
  }
  SqliteQueueWatch(const SqliteQueueWatch&) = delete;
  SqliteQueueWatch& operator=(const SqliteQueueWatch&) = delete;

  // While a poke waits for its look, the descriptor is withheld: a caller that polls it would be
  // woken by each further poke. `look_interval` then asks to be called again after `kPokeSpacing`,
  // so the waiting poke is not forgotten.
  int wake_fd() override { return poked_ ? -1 : wake_; }
  std::chrono::milliseconds look_interval() const override {
    if (poked_) return kPokeSpacing;
    return wake_ >= 0 ? kWatchLookInterval : kUnwokenLookInterval;
  }

  // True means the queue should be read, also when the watch could not find out. It first empties
  // the socket, since datagrams left in it would keep the descriptor readable and the caller
  // awake.
  bool Changed() override {
    if (wake_ >= 0) {
      char bytes[64];
      while (recv(wake_, bytes, sizeof bytes, MSG_DONTWAIT) >= 0) poked_ = true;
      const Clock::SteadyTime now = clock_.Steady();
      if (poked_) {
        // The poke is put off, not dropped, as `poked_` stays set. After a look at 100 ms, pokes
        // seen at 103 and 107 both give false, and the call at 110 looks once for the two.
        if (now < poke_looked_at_ + kPokeSpacing) return false;  // looked a moment ago
        poked_ = false;
        poke_looked_at_ = now;
      }
    }
    return Look();
  }

 private:
  // Binds the wake-up socket of the file open and the exchange; without it
  // the watch only looks.
  void Listen() {
    const std::string address = WakeAddress(device_, inode_, exchange_);
    // A socket that is still open belongs to this same file, since `Open` closes it when the file
    // is another one.
    if (address.empty() || wake_ >= 0) return;
    wake_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    socklen_t length = 0;
    const sockaddr_un at = WakeSockaddr(address, &length);
    // Binding fails, for one, when another watch already has the address of this file and
    // exchange. This one then goes without and looks at the shorter interval.
    if (wake_ >= 0 && bind(wake_, reinterpret_cast<const sockaddr*>(&at), length) != 0) {
      close(wake_);
      wake_ = -1;
    }
  }

  bool Look() {
    if (db_ != nullptr && clock_.Steady() >= identity_due_) {
      identity_due_ = clock_.Steady() + kWatchIdentityInterval;
      struct stat now {};
      if (stat(path_.c_str(), &now) != 0 || now.st_dev != device_ || now.st_ino != inode_) {
        Close();  // deleted or replaced: the next look opens the file at the path
        return true;
      }
    }
    // With no database to ask, the answer is true: the caller then reads the store itself and
    // meets whatever is wrong there.
    if (db_ == nullptr && !Open()) return true;
    long long version = 0;
    if (!ReadOne(version_, &version)) {
      Close();
      return true;
    }
    // Nothing has been committed by another connection since the last look, so the second read is
    // saved. Most of a quiet queue's cost ends here.
    if (version == data_version_) return false;
    long long changes = 0;
    if (!ReadOne(changes_, &changes)) {
      Close();
      return true;
    }
    // Stored after the second read has worked. If that read already includes a commit made after
    // the version was taken, the next look finds a moved version, compares equal numbers and
    // answers false, so no change is lost between the two.
    data_version_ = version;
    // Commits that have nothing to do with this exchange's requests move the version too, but
    // leave its number alone, and so do not count.
    const bool changed = !seen_ || changes != changes_seen_;
    seen_ = true;
    changes_seen_ = changes;
    return changed;
  }

  bool Open() {
    struct stat st {};
    if (stat(path_.c_str(), &st) != 0) return false;
    // Without SQLite's own locking, so a watch must be used by one thread at a time. A failure at
    // any point of this chain leaves a partly opened connection, which `Close` takes apart.
    if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, "PRAGMA data_version", -1, &version_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_,
                           "SELECT coalesce((SELECT changes FROM request_changes "
                           "WHERE exchange = ?1), 0)",
                           -1, &changes_, nullptr) != SQLITE_OK ||
        sqlite3_bind_text(changes_, 1, exchange_.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK) {
      Close();
      return false;
    }
    // Short, so that a look does not hold up its caller for long; a read that runs out of time
    // counts as failed and answers true.
    sqlite3_busy_timeout(db_, 100);
    // The address is made from the file's device and inode. `EnqueueRequest` pokes that of the
    // file it wrote to, so a socket bound for the old file would hear nothing.
    if (wake_ >= 0 && (st.st_dev != device_ || st.st_ino != inode_)) {
      close(wake_);  // another file at the path: its own address
      wake_ = -1;
    }
    device_ = st.st_dev;
    inode_ = st.st_ino;
    identity_due_ = clock_.Steady() + kWatchIdentityInterval;
    Listen();
    seen_ = false;  // a new connection: whatever it reads first is news
    // Differs from the version read first, so the first look does not stop at the comparison and
    // goes on to read the exchange's number.
    data_version_ = -1;
    return true;
  }

  void Close() {
    // Finalizing or closing a null pointer does nothing, so this also serves after an open that
    // stopped halfway. The wake-up socket stays open, as the same file may be opened again.
    sqlite3_finalize(version_);
    sqlite3_finalize(changes_);
    sqlite3_close(db_);
    version_ = changes_ = nullptr;
    db_ = nullptr;
  }

  // Works without a Step on purpose of the binding: a Step would clear the exchange that `Open`
  // bound once for good, while a plain reset keeps it. Stepping on to the end also finishes the
  // read, so the watch holds no old state of the database between looks.
  static bool ReadOne(sqlite3_stmt* stmt, long long* value) {
    const bool row = sqlite3_step(stmt) == SQLITE_ROW;
    if (row) *value = sqlite3_column_int64(stmt, 0);
    const bool done = row && sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_reset(stmt);
    return done;
  }

  const std::string path_;
  const std::string exchange_;
  Clock& clock_;
  // When the file at the path is next compared with the one open.
  Clock::SteadyTime identity_due_{};
  int wake_ = -1;  // the wake-up socket; -1 none
  bool poked_ = false;  // a poke waits for its look
  Clock::SteadyTime poke_looked_at_{};
  sqlite3* db_ = nullptr;
  sqlite3_stmt* version_ = nullptr;
  sqlite3_stmt* changes_ = nullptr;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  long long data_version_ = -1;
  bool seen_ = false;  // changes_seen_ was read on this connection
  long long changes_seen_ = 0;
};

}  // namespace

std::unique_ptr<QueueWatch> SqliteStore::WatchQueue(const std::string& exchange) {
  return std::make_unique<SqliteQueueWatch>(path_, exchange, clock_);
}

DeliveryResult SqliteStore::TakeOldest(const LeaseToken& lease, Request* taken) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  // Picking the oldest request, marking it and checking the lease are one statement, so no other
  // host can come in between. The oldest is the one with the lowest id. The generation written
  // here is what `Requeue`, `Finish` and `RecoverDelivered` later compare.
  static const std::string sql =
      std::string(
          "UPDATE requests SET state = 'delivered', delivered_generation = ?2 WHERE id = "
          "(SELECT id FROM requests WHERE exchange = ?1 AND state = 'queued' ORDER BY id LIMIT 1) "
          "AND " PBX_LEASE_HOLDS " RETURNING ") +
      kRequestColumns;
  {
    Step s(c.Prepared(sql.c_str()));
    s.Bind(1, lease.exchange).Bind(2, lease.generation);
    const int rc = s.Next();
    if (rc == SQLITE_ROW) {
      *taken = ReadRequest(s);
      // RETURNING rows come before the change commits; finishing the
      // statement commits it.
      if (s.Next() != SQLITE_DONE) throw StoreError("cannot deliver a request: " + c.error());
      return DeliveryResult::kDone;
    }
    if (rc != SQLITE_DONE) throw StoreError("cannot read the request queue: " + c.error());
  }
  // No row came back, which means an empty queue or a lost lease. `kUnchanged` from here is the
  // empty queue.
  const DeliveryResult result = LeaseStillHolds(c.Prepared(kLeaseHolds), lease);
  if (result == DeliveryResult::kFailed) {
    throw StoreError("cannot read the command lease: " + c.error());
  }
  return result;
}

DeliveryResult SqliteStore::QueueDue(const LeaseToken& lease, std::vector<Request>* due) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  // `due_at` is compared as text, so it has to be in the form `DateTimeText` writes for the order
  // of texts to be that of times. Requests become queued by this, and `TakeOldest` delivers them.
  static const std::string sql =
      std::string(
          "UPDATE requests SET state = 'queued', queued_at = ?3 WHERE exchange = ?1 "
          "AND state = 'scheduled' AND due_at <= ?3 AND " PBX_LEASE_HOLDS " RETURNING ") +
      kRequestColumns;
  due->clear();
  {
    Step s(c.Prepared(sql.c_str()));
    s.Bind(1, lease.exchange).Bind(2, lease.generation).Bind(3, DateTimeText(clock_.Now()));
    int rc = 0;
    while ((rc = s.Next()) == SQLITE_ROW) due->push_back(ReadRequest(s));
    if (rc != SQLITE_DONE) {
      // An update that fails is undone as a whole, so rows already read were not queued after all
      // and must not be reported.
      due->clear();
      throw StoreError("cannot queue the scheduled requests: " + c.error());
    }
  }
  if (!due->empty()) return DeliveryResult::kDone;
  const DeliveryResult result = LeaseStillHolds(c.Prepared(kLeaseHolds), lease);
  if (result == DeliveryResult::kFailed) {
    throw StoreError("cannot read the command lease: " + c.error());
  }
  return result;
}

// One update by id under the lease: ?1 and ?2 the token, ?3 the id, then
// `text` as ?4 and `number` as ?5 where the statement has them.
DeliveryResult SqliteStore::UpdateUnderLease(const char* sql, const LeaseToken& lease,
                                             std::int64_t id, const std::string* text,
                                             const long long* number,
                                             const std::string* text2) {
  // Reports each failure as `kFailed` and does not pass on the store's exceptions, unlike
  // `TakeOldest` and `QueueDue`.
  std::lock_guard<std::mutex> lock(mutex_);
  std::string why;
  Connection* c = Usable(&why);
  if (c == nullptr) return DeliveryResult::kFailed;
  try {
    {
      Step s(c->Prepared(sql));
      s.Bind(1, lease.exchange).Bind(2, lease.generation).Bind(3, static_cast<long long>(id));
      // The numbers are fixed by position: `text` is ?4, `number` ?5 and `text2` ?6. A statement
      // that skips one passes null for it, as `Requeue` does, which has an attempt count but no
      // text.
      if (text != nullptr) s.Bind(4, *text);
      if (number != nullptr) s.Bind(5, *number);
      if (text2 != nullptr) s.Bind(6, *text2);
      if (s.Next() != SQLITE_DONE) return DeliveryResult::kFailed;
      if (sqlite3_changes(c->db()) > 0) return DeliveryResult::kDone;
    }
    // The lease holds but no row fitted: `kUnchanged` then says that the request is not there or
    // not in the state the statement asks for.
    return LeaseStillHolds(c->Prepared(kLeaseHolds), lease);
  } catch (const StoreError&) {
    return DeliveryResult::kFailed;
  }
}

DeliveryResult SqliteStore::Requeue(const LeaseToken& lease, std::int64_t id, int attempts) {
  const long long n = attempts;
  // Requires the request to be out under this very generation. If it was recovered and delivered
  // again by a later holder, or is already finished, nothing is changed.
  return UpdateUnderLease(
      "UPDATE requests SET state = 'queued', attempts = ?5 WHERE id = ?3 AND exchange = ?1 "
      "AND state = 'delivered' AND delivered_generation = ?2 AND " PBX_LEASE_HOLDS,
      lease, id, nullptr, &n);
}

DeliveryResult SqliteStore::SetResult(const LeaseToken& lease, std::int64_t id,
                                      const std::string& result) {
  // Asks for the lease but not for a state, so the result can be written before or after the
  // request is finished; `SetLastMessage` works the same way.
  return UpdateUnderLease(
      "UPDATE requests SET result = ?4 WHERE id = ?3 AND exchange = ?1 AND " PBX_LEASE_HOLDS,
      lease, id, &result, nullptr);
}

DeliveryResult SqliteStore::Finish(const LeaseToken& lease, std::int64_t id, int attempts,
                                   Outcome outcome) {
  const std::string now = DateTimeText(clock_.Now());
  const long long n = attempts;
  const std::string name = OutcomeName(outcome);
  // Just a delivered request of this generation can be finished, so a second call gives
  // `kUnchanged` and the first time and outcome stay.
  return UpdateUnderLease(
      "UPDATE requests SET state = 'finished', finished_at = ?4, attempts = ?5, outcome = ?6 "
      "WHERE id = ?3 AND exchange = ?1 AND state = 'delivered' AND delivered_generation = ?2 "
      "AND " PBX_LEASE_HOLDS,
      lease, id, &now, &n, &name);
}

DeliveryResult SqliteStore::SetLastMessage(const LeaseToken& lease, std::int64_t id,
                                           const std::string& message) {
  return UpdateUnderLease(
      "UPDATE requests SET last_message = ?4 WHERE id = ?3 AND exchange = ?1 "
      "AND " PBX_LEASE_HOLDS,
      lease, id, &message, nullptr);
}

DeliveryResult SqliteStore::RecoverDelivered(const LeaseToken& lease, DeliveredUnder which,
                                             int* recovered) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  // Requests left in the state "delivered" go back to the queue, either those of earlier holders
  // of the lease or those of the present one. The attempts so far are left as they are.
  const char* sql =
      which == DeliveredUnder::kEarlierGenerations
          ? "UPDATE requests SET state = 'queued' WHERE exchange = ?1 AND state = 'delivered' "
            "AND delivered_generation < ?2 AND " PBX_LEASE_HOLDS
          : "UPDATE requests SET state = 'queued' WHERE exchange = ?1 AND state = 'delivered' "
            "AND delivered_generation = ?2 AND " PBX_LEASE_HOLDS;
  {
    Step s(c.Prepared(sql));
    s.Bind(1, lease.exchange).Bind(2, lease.generation);
    if (s.Next() != SQLITE_DONE) throw StoreError("cannot recover requests: " + c.error());
  }
  *recovered = sqlite3_changes(c.db());
  if (*recovered > 0) return DeliveryResult::kDone;
  const DeliveryResult holds = LeaseStillHolds(c.Prepared(kLeaseHolds), lease);
  if (holds == DeliveryResult::kFailed) {
    throw StoreError("cannot read the command lease: " + c.error());
  }
  // Finding nothing to recover is a success here, so `kUnchanged` becomes `kDone`, with
  // `recovered` at 0; a lost lease is still told.
  return holds == DeliveryResult::kUnchanged ? DeliveryResult::kDone : holds;
}

DeliveryResult SqliteStore::CheckLease(const LeaseToken& lease) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string why;
  Connection* c = Usable(&why);
  if (c == nullptr) return DeliveryResult::kFailed;
  try {
    const DeliveryResult holds = LeaseStillHolds(c->Prepared(kLeaseHolds), lease);
    // A held lease comes back from the check as `kUnchanged`, which for this question means yes.
    return holds == DeliveryResult::kUnchanged ? DeliveryResult::kDone : holds;
  } catch (const StoreError&) {
    return DeliveryResult::kFailed;
  }
}

std::vector<Request> SqliteStore::FindRequests(const RequestFilter& filter) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  static const std::string sql =
      std::string("SELECT ") + kRequestColumns +
      " FROM requests WHERE (?1 = '' OR exchange = ?1)"
      " AND (?2 = '' OR substr(queued_at, 1, 10) >= ?2)"
      " AND (?3 = '' OR substr(queued_at, 1, 10) <= ?3) ORDER BY id";
  Step s(c.Prepared(sql.c_str()));
  s.Bind(1, filter.exchange).Bind(2, filter.from).Bind(3, filter.to);
  std::vector<Request> out;
  ForEachRow(s, c, "cannot list requests", [&] { out.push_back(ReadRequest(s)); });
  return out;
}

std::optional<Request> SqliteStore::LastExecuted(const std::string& exchange,
                                                 const std::string& directory_number) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  // The latest by finishing time; of several finished in the same second, the one queued last.
  // Requests that ended in another way or are still open do not count.
  static const std::string sql =
      std::string("SELECT ") + kRequestColumns +
      " FROM requests WHERE exchange = ?1 AND directory_number = ?2 AND state = 'finished'"
      " AND outcome = 'executed' ORDER BY finished_at DESC, id DESC LIMIT 1";
  Step s(c.Prepared(sql.c_str()));
  s.Bind(1, exchange).Bind(2, directory_number);
  const int rc = s.Next();
  if (rc == SQLITE_ROW) return ReadRequest(s);
  if (rc != SQLITE_DONE) throw StoreError("cannot read the requests: " + c.error());
  return std::nullopt;
}

bool SqliteStore::AddSentStatement(const SentStatement& sent) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  // True for the first note of a name and period, false for any later one, which leaves the first
  // recipients and time as they were.
  Step s(c.Prepared(
      "INSERT INTO sent_statements (name, period, recipients, sent_at) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT (name, period) DO NOTHING"));
  s.Bind(1, sent.name).Bind(2, sent.period).Bind(3, sent.recipients);
  s.Bind(4, DateTimeText(clock_.Now()));
  if (s.Next() != SQLITE_DONE) throw StoreError("cannot note the statement sent: " + c.error());
  return sqlite3_changes(c.db()) > 0;
}

std::optional<SentStatement> SqliteStore::FindSentStatement(const std::string& name,
                                                            const std::string& period) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  Step s(c.Prepared(
      "SELECT name, period, recipients, sent_at FROM sent_statements "
      "WHERE name = ?1 AND period = ?2"));
  s.Bind(1, name).Bind(2, period);
  const int rc = s.Next();
  if (rc == SQLITE_ROW) return SentStatement{s.Text(0), s.Text(1), s.Text(2), s.Text(3)};
  if (rc != SQLITE_DONE) throw StoreError("cannot read the statements sent: " + c.error());
  return std::nullopt;
}

bool SqliteStore::AddPolicyMark(const PolicyMark& mark) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  // A mark is made once per exchange and key: the result tells whether this call made it, and an
  // existing mark keeps its text and time.
  Step s(c.Prepared(
      "INSERT INTO policy_marks (exchange, mark_key, kind, text, marked_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (exchange, mark_key) DO NOTHING"));
  s.Bind(1, mark.exchange).Bind(2, mark.key).Bind(3, mark.kind).Bind(4, mark.text);
  s.Bind(5, DateTimeText(clock_.Now()));
  if (s.Next() != SQLITE_DONE) throw StoreError("cannot note the policy's action: " + c.error());
  return sqlite3_changes(c.db()) > 0;
}

std::vector<PolicyMark> SqliteStore::PolicyMarks(const std::string& exchange,
                                                 const std::string& key_prefix) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  // The prefix is compared by its own length and not with LIKE, so a percent sign or underscore in
  // it stands for itself. An empty prefix matches each mark of the exchange.
  Step s(c.Prepared(
      "SELECT exchange, mark_key, kind, text, marked_at FROM policy_marks WHERE exchange = ?1 "
      "AND substr(mark_key, 1, length(?2)) = ?2 ORDER BY mark_key"));
  s.Bind(1, exchange).Bind(2, key_prefix);
  std::vector<PolicyMark> out;
  ForEachRow(s, c, "cannot read the policy's marks",
             [&] { out.push_back({s.Text(0), s.Text(1), s.Text(2), s.Text(3), s.Text(4)}); });
  return out;
}

std::vector<Request> SqliteStore::PolicyRequests(const std::string& exchange,
                                                 const std::string& key_prefix) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  // The test for an empty key matters when the prefix is empty, as that would otherwise match the
  // requests no policy made.
  static const std::string sql =
      std::string("SELECT ") + kRequestColumns +
      " FROM requests WHERE exchange = ?1 AND policy_key <> ''"
      " AND substr(policy_key, 1, length(?2)) = ?2 ORDER BY id";
  Step s(c.Prepared(sql.c_str()));
  s.Bind(1, exchange).Bind(2, key_prefix);
  std::vector<Request> out;
  ForEachRow(s, c, "cannot read the policy's requests", [&] { out.push_back(ReadRequest(s)); });
  return out;
}

void SqliteStore::PutExemption(const Exemption& e) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  // An extension has one exemption per exchange; a new one replaces the old with its end, reason
  // and author.
  Step s(c.Prepared(
      "INSERT INTO exemptions (exchange, extension, until_at, reason, requested_by, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (exchange, extension) DO UPDATE SET "
      "until_at = excluded.until_at, reason = excluded.reason, "
      "requested_by = excluded.requested_by, created_at = excluded.created_at"));
  s.Bind(1, e.exchange).Bind(2, e.extension).Bind(3, e.until).Bind(4, e.reason);
  s.Bind(5, e.requested_by).Bind(6, DateTimeText(clock_.Now()));
  if (s.Next() != SQLITE_DONE) throw StoreError("cannot write the exemption: " + c.error());
}

std::vector<Exemption> SqliteStore::Exemptions(const std::string& exchange) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  // No end time is compared, so exemptions that have run out are listed too, and the caller has to
  // look at `until`.
  Step s(c.Prepared(
      "SELECT exchange, extension, until_at, reason, requested_by, created_at FROM exemptions "
      "WHERE exchange = ?1 ORDER BY extension"));
  s.Bind(1, exchange);
  std::vector<Exemption> out;
  ForEachRow(s, c, "cannot read the exemptions",
             [&] { out.push_back({s.Text(0), s.Text(1), s.Text(2), s.Text(3), s.Text(4), s.Text(5)}); });
  return out;
}

RequestCounts SqliteStore::CountRequests(const std::string& exchange, const std::string& today) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  // A comparison is 1 or 0 in SQLite, so its sum is a count. Over no rows the sum is NULL, which
  // `coalesce` turns into 0. `today` is a bare date, set against the first ten characters of the
  // finishing time.
  Step s(c.Prepared(
      "SELECT coalesce(sum(state = 'queued'), 0), coalesce(sum(state = 'delivered'), 0), "
      "coalesce(sum(state = 'finished' AND substr(finished_at, 1, 10) = ?2), 0) "
      "FROM requests WHERE (?1 = '' OR exchange = ?1)"));
  s.Bind(1, exchange).Bind(2, today);
  if (s.Next() != SQLITE_ROW) throw StoreError("cannot count requests: " + c.error());
  return {s.Int(0), s.Int(1), s.Int(2)};
}

// Takes the lease if it is free, already ours, left by a dead process on this machine, or stale.
// Otherwise it returns false and puts the present holder into `holder`.
bool SqliteStore::AcquireLease(const std::string& exchange, const LeaseHolder& me,
                               int stale_seconds, LeaseHolder* holder) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  // The write lock is taken before the row is read. Otherwise two hosts could both find the lease
  // free and both take it.
  c.ExecOrThrow("BEGIN IMMEDIATE", "take the command lease");
  try {
    LeaseHolder current;
    bool held = false;
    double age = 0;
    {
      // `julianday` counts in days, so the difference is multiplied up to seconds: 0.0005 of a day
      // is 43.2 seconds.
      Step s(c.Prepared(
          "SELECT owner, host_name, pid, since, "
          "(julianday(?2) - julianday(heartbeat_at)) * 86400.0, generation "
          "FROM command_leases WHERE exchange = ?1"));
      s.Bind(1, exchange).Bind(2, DateTimeText(clock_.Now()));
      const int rc = s.Next();
      if (rc == SQLITE_ROW) {
        current = {s.Text(0), s.Text(1), s.Int(2), s.Text(3), s.Int(5)};
        age = s.Real(4);
        held = !current.owner.empty();  // a lease let go of keeps its row, without owner
      } else if (rc != SQLITE_DONE) {
        throw StoreError("cannot read the command lease: " + c.error());
      }
    }
    // On this machine a holder whose process is gone is dead at once; a
    // holder elsewhere only when its heartbeat stopped.
    const bool gone_here = held && current.host_name == me.host_name && current.pid > 0 &&
                           kill(static_cast<pid_t>(current.pid), 0) != 0 && errno == ESRCH;
    // Signal 0 sends nothing and just asks whether the process exists; "not permitted" means that
    // it does, so ESRCH alone counts as gone. With 30 allowed seconds, a heartbeat 30 seconds old
    // still protects its holder and one of 31 does not. The same owner may take its lease again.
    if (held && current.owner != me.owner && !gone_here && age <= stale_seconds) {
      c.ExecOrThrow("ROLLBACK", "release the lease check");
      if (holder != nullptr) *holder = current;
      return false;
    }
    const std::string now = DateTimeText(clock_.Now());
    std::int64_t generation = 0;
    {
      // Each taking raises the generation by one, a retake by the same owner included, starting at
      // 1 for a new row. Updates under an older token then match nothing, which stops a former
      // holder that does not yet know it was replaced.
      Step s(c.Prepared(
          "INSERT INTO command_leases "
          "(exchange, owner, host_name, pid, since, heartbeat_at, generation) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?5, 1) ON CONFLICT (exchange) DO UPDATE SET "
          "owner = excluded.owner, host_name = excluded.host_name, pid = excluded.pid, "
          "since = excluded.since, heartbeat_at = excluded.heartbeat_at, "
          "generation = command_leases.generation + 1 RETURNING generation"));
      s.Bind(1, exchange).Bind(2, me.owner).Bind(3, me.host_name).Bind(4, me.pid).Bind(5, now);
      if (s.Next() != SQLITE_ROW) {
        throw StoreError("cannot take the command lease: " + c.error());
      }
      generation = s.Int(0);
      if (s.Next() != SQLITE_DONE) {
        throw StoreError("cannot take the command lease: " + c.error());
      }
    }
    c.ExecOrThrow("COMMIT", "take the command lease");
    if (holder != nullptr) *holder = {me.owner, me.host_name, me.pid, now, generation};
    return true;
  } catch (...) {
    c.Exec("ROLLBACK", nullptr);
    throw;
  }
}

bool SqliteStore::RenewLease(const std::string& exchange, const LeaseHolder& me) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string why;
  Connection* c = Usable(&why);
  if (c == nullptr) return true;  // cannot tell; the next renewal will
  Step s(c->Prepared(
      "UPDATE command_leases SET heartbeat_at = ?3 WHERE exchange = ?1 AND owner = ?2"));
  s.Bind(1, exchange).Bind(2, me.owner).Bind(3, DateTimeText(clock_.Now()));
  const int rc = s.Next();
  if (rc != SQLITE_DONE) return true;  // busy or failing: not a loss of the lease
  // Nothing short of a finished update that found no row of this owner counts as losing the lease.
  return sqlite3_changes(c->db()) == 1;
}

void SqliteStore::ReleaseLease(const std::string& exchange, const LeaseHolder& me) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string why;
  Connection* c = Usable(&why);
  if (c == nullptr) return;
  // The row is kept with an empty owner and not deleted, because it carries the generation. Were
  // it gone, the next holder would start at 1 again and old tokens could fit once more.
  Step s(c->Prepared(
      "UPDATE command_leases SET owner = '', host_name = '', pid = 0 "
      "WHERE exchange = ?1 AND owner = ?2"));
  s.Bind(1, exchange).Bind(2, me.owner);
  // The outcome is not looked at: if this fails, the lease becomes free once its heartbeat is old
  // enough.
  s.Next();
}

bool SqliteStore::WriteHostStatus(const HostStatus& st) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string why;
  Connection* c = Usable(&why);
  if (c == nullptr) return false;
  try {
    Step s(c->Prepared(
        "INSERT INTO host_status (exchange, mode, channel, connected, host_name, pid, "
        "started_at, heartbeat_at, last_line_at, last_call_at, spool_held, line_down_since, "
        "store_state, store_error) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) "
        "ON CONFLICT (exchange, mode) DO UPDATE SET channel = excluded.channel, "
        "connected = excluded.connected, host_name = excluded.host_name, pid = excluded.pid, "
        "started_at = excluded.started_at, heartbeat_at = excluded.heartbeat_at, "
        "last_line_at = excluded.last_line_at, last_call_at = excluded.last_call_at, "
        "spool_held = excluded.spool_held, line_down_since = excluded.line_down_since, "
        "store_state = excluded.store_state, store_error = excluded.store_error"));
    s.Bind(1, st.exchange)
        .Bind(2, st.mode)
        .Bind(3, st.channel)
        .Bind(4, static_cast<long long>(st.connected ? 1 : 0))
        .Bind(5, st.host_name)
        .Bind(6, st.pid)
        .Bind(7, st.started_at)
        .Bind(8, st.heartbeat_at)
        .Bind(9, st.last_line_at)
        .Bind(10, st.last_call_at)
        .Bind(11, st.spool_held)
        .Bind(12, st.line_down_since)
        .Bind(13, st.store_state)
        .Bind(14, st.store_error);
    // At most two tries. If the first fails for want of space, the log is folded and the same
    // statement runs again; if the second does too, a large log is cut down and the write is given
    // up until the next status.
    for (int attempt = 0;; ++attempt) {
      if (s.Next() == SQLITE_DONE) {
        Fold(*c);
        return true;
      }
      const bool space = OutOfSpace(c->db());
      // The error has been read by now. The reset ends the failed write, without which the log
      // could not be folded, and keeps the bindings for the second try.
      sqlite3_reset(s.stmt());
      if (!space) return false;
      if (attempt > 0) {
        Reclaim(*c);
        return false;
      }
      // The log could not grow: a reader may have held back its last
      // folding. Folded now, it starts again in the blocks it has.
      Fold(*c, true);
    }
  } catch (const StoreError&) {
    return false;
  }
}

void SqliteStore::AddAccountEvent(const AccountEvent& e) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  Step s(c.Prepared(
      "INSERT INTO account_events (at, account, event, address, by_whom, detail) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  s.Bind(1, e.at).Bind(2, e.account).Bind(3, e.event).Bind(4, e.address).Bind(5, e.by);
  s.Bind(6, e.detail);
  if (s.Next() != SQLITE_DONE) throw StoreError("cannot write the account trail: " + c.error());
}

std::vector<AccountEvent> SqliteStore::FindAccountEvents(const std::string& from,
                                                         const std::string& to) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  Step s(c.Prepared(
      "SELECT id, at, account, event, address, by_whom, detail FROM account_events "
      "WHERE at >= ?1 AND at <= ?2 ORDER BY id"));
  // Times are compared as text. A bare date sorts before all times of its day, so `from` takes in
  // the whole first day, and " 99:99:99" sorts after them, so `to` takes in the whole last one. An
  // empty `to` becomes a text above any real time.
  s.Bind(1, from).Bind(2, to.empty() ? std::string("9999-99-99 99:99:99") : to + " 99:99:99");
  std::vector<AccountEvent> out;
  int rc = 0;
  while ((rc = s.Next()) == SQLITE_ROW) {
    AccountEvent e;
    e.id = s.Int(0);
    e.at = s.Text(1);
    e.account = s.Text(2);
    e.event = s.Text(3);
    e.address = s.Text(4);
    e.by = s.Text(5);
    e.detail = s.Text(6);
    out.push_back(std::move(e));
  }
  if (rc != SQLITE_DONE) throw StoreError("cannot read the account trail: " + c.error());
  return out;
}

std::vector<HostStatus> SqliteStore::ReadHostStatus() {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  Step s(c.Prepared(
      "SELECT exchange, mode, channel, connected, host_name, pid, started_at, heartbeat_at, "
      "last_line_at, last_call_at, spool_held, line_down_since, store_state, store_error "
      "FROM host_status "
      "ORDER BY exchange, mode"));
  std::vector<HostStatus> out;
  int rc = 0;
  while ((rc = s.Next()) == SQLITE_ROW) {
    HostStatus h;
    h.exchange = s.Text(0);
    h.mode = s.Text(1);
    h.channel = s.Text(2);
    h.connected = s.Int(3) != 0;
    h.host_name = s.Text(4);
    h.pid = s.Int(5);
    h.started_at = s.Text(6);
    h.heartbeat_at = s.Text(7);
    h.last_line_at = s.Text(8);
    h.last_call_at = s.Text(9);
    h.spool_held = s.Int(10);
    h.line_down_since = s.Text(11);
    h.store_state = s.Text(12);
    h.store_error = s.Text(13);
    out.push_back(std::move(h));
  }
  if (rc != SQLITE_DONE) throw StoreError("cannot read the host status: " + c.error());
  return out;
}

namespace {

// Read by position in `ReadAlert`, so the two change together.
constexpr const char* kAlertColumns =
    "id, alert_key, exchange, kind, subject, body, created_at, attempts, last_attempt_at, "
    "last_error, next_attempt_at, email_sent_at, webhook_sent_at, acknowledged_at, "
    "acknowledged_by";

Alert ReadAlert(const Step& s) {
  Alert a;
  a.id = s.Int(0);
  a.key = s.Text(1);
  a.exchange = s.Text(2);
  a.kind = s.Text(3);
  a.subject = s.Text(4);
  a.body = s.Text(5);
  a.created_at = s.Text(6);
  a.attempts = static_cast<int>(s.Int(7));
  a.last_attempt_at = s.Text(8);
  a.last_error = s.Text(9);
  a.next_attempt_at = s.Text(10);
  a.email_sent_at = s.Text(11);
  a.webhook_sent_at = s.Text(12);
  a.acknowledged_at = s.Text(13);
  a.acknowledged_by = s.Text(14);
  return a;
}

}  // namespace

std::int64_t SqliteStore::AddAlert(const NewAlert& alert, bool* added) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  const std::string now = DateTimeText(clock_.Now());
  {
    // ?6 is both the creation time and the next attempt, so a new alert is due at once. An alert
    // whose key is already there stays as it is, attempts and acknowledgement included.
    Step s(c.Prepared(
        "INSERT INTO alert_outbox (alert_key, exchange, kind, subject, body, created_at, "
        "next_attempt_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6) ON CONFLICT (alert_key) DO NOTHING"));
    s.Bind(1, alert.key).Bind(2, alert.exchange).Bind(3, alert.kind).Bind(4, alert.subject);
    s.Bind(5, alert.body).Bind(6, now);
    if (s.Next() != SQLITE_DONE) throw StoreError("cannot add the alert: " + c.error());
  }
  if (added != nullptr) *added = sqlite3_changes(c.db()) > 0;
  // The id is looked up by the key, because after a conflict nothing was inserted and SQLite's
  // last row id would be that of some earlier insert.
  Step s(c.Prepared("SELECT id FROM alert_outbox WHERE alert_key = ?1"));
  s.Bind(1, alert.key);
  if (s.Next() != SQLITE_ROW) throw StoreError("cannot add the alert: " + c.error());
  return s.Int(0);
}

std::vector<Alert> SqliteStore::DueAlerts(const AlertChannels& channels, int limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  // An alert is due while a channel that is switched on has not sent it. One that went out by
  // email is not listed when the webhook is off, but comes back if the webhook is switched on,
  // unless somebody has acknowledged it.
  static const std::string sql =
      std::string("SELECT ") + kAlertColumns +
      " FROM alert_outbox WHERE acknowledged_at = '' AND next_attempt_at <= ?1"
      " AND ((?2 = 1 AND email_sent_at = '') OR (?3 = 1 AND webhook_sent_at = ''))"
      " ORDER BY id LIMIT ?4";
  Step s(c.Prepared(sql.c_str()));
  s.Bind(1, DateTimeText(clock_.Now())).Bind(2, channels.email ? 1LL : 0LL);
  s.Bind(3, channels.webhook ? 1LL : 0LL).Bind(4, static_cast<long long>(limit));
  std::vector<Alert> out;
  ForEachRow(s, c, "cannot read the alert outbox", [&] { out.push_back(ReadAlert(s)); });
  return out;
}

bool SqliteStore::RecordDelivery(std::int64_t id, AlertChannel channel) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  // The test for an empty time keeps the first delivery's time; a second report of the same
  // channel changes nothing and gives false. The other channel is not touched.
  Step s(c.Prepared(channel == AlertChannel::kEmail
                        ? "UPDATE alert_outbox SET email_sent_at = ?2 "
                          "WHERE id = ?1 AND email_sent_at = ''"
                        : "UPDATE alert_outbox SET webhook_sent_at = ?2 "
                          "WHERE id = ?1 AND webhook_sent_at = ''"));
  s.Bind(1, static_cast<long long>(id)).Bind(2, DateTimeText(clock_.Now()));
  if (s.Next() != SQLITE_DONE) throw StoreError("cannot record the alert's delivery: " + c.error());
  return sqlite3_changes(c.db()) > 0;
}

void SqliteStore::RecordAttempt(std::int64_t id, const std::string& error,
                                long long retry_after_seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  // Read once, so that the two times written below fit together: after a wait of 300 seconds the
  // next attempt is exactly five minutes after the last.
  const LocalTime now = clock_.Now();
  Step s(c.Prepared(
      "UPDATE alert_outbox SET attempts = attempts + 1, last_attempt_at = ?2, last_error = ?3, "
      "next_attempt_at = ?4 WHERE id = ?1"));
  s.Bind(1, static_cast<long long>(id)).Bind(2, DateTimeText(now)).Bind(3, error);
  s.Bind(4, DateTimeText(SecondsLater(now, retry_after_seconds)));
  if (s.Next() != SQLITE_DONE) throw StoreError("cannot record the alert's attempt: " + c.error());
}

std::vector<Alert> SqliteStore::ListAlerts(bool open_only) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  // With ?1 at 0 the first half is true for each row and all alerts come back; with 1 the open
  // ones remain.
  static const std::string sql = std::string("SELECT ") + kAlertColumns +
                                 " FROM alert_outbox WHERE ?1 = 0 OR acknowledged_at = ''"
                                 " ORDER BY id";
  Step s(c.Prepared(sql.c_str()));
  s.Bind(1, open_only ? 1LL : 0LL);
  std::vector<Alert> out;
  ForEachRow(s, c, "cannot read the alert outbox", [&] { out.push_back(ReadAlert(s)); });
  return out;
}

std::optional<Alert> SqliteStore::GetAlert(std::int64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  static const std::string sql =
      std::string("SELECT ") + kAlertColumns + " FROM alert_outbox WHERE id = ?1";
  Step s(c.Prepared(sql.c_str()));
  s.Bind(1, static_cast<long long>(id));
  const int rc = s.Next();
  if (rc == SQLITE_ROW) return ReadAlert(s);
  if (rc != SQLITE_DONE) throw StoreError("cannot read the alert outbox: " + c.error());
  return std::nullopt;
}

bool SqliteStore::AcknowledgeAlert(std::int64_t id, const std::string& by) {
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& c = ForReading();
  // The first to acknowledge stays on record, and a later call gives false. From then on
  // `DueAlerts` passes the alert over, even if it was never sent.
  Step s(c.Prepared(
      "UPDATE alert_outbox SET acknowledged_at = ?2, acknowledged_by = ?3 "
      "WHERE id = ?1 AND acknowledged_at = ''"));
  s.Bind(1, static_cast<long long>(id)).Bind(2, DateTimeText(clock_.Now())).Bind(3, by);
  if (s.Next() != SQLITE_DONE) throw StoreError("cannot acknowledge the alert: " + c.error());
  return sqlite3_changes(c.db()) > 0;
}

int SqliteStore::SchemaVersion() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Goes through `ForReading`, so a set-up still pending is finished first, and the version is
  // that of the file now at the path; if either fails, this throws.
  return ForReading().version();
}

}  // namespace pbxhost
