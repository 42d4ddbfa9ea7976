/*
 * Records calls and queues requests in SQLite tables through prepared statements. Opening a
 * Database sets up the schema; BillingStore and RequestQueue then borrow its connection and
 * prepare their statements against those tables, so the Database must be built first and outlive
 * both. A run of a statement goes through a Step, which binds values, steps and resets on scope
 * exit. A request moves between states through UPDATEs whose WHERE clause names the state it must
 * be in, so a call made in the wrong state changes nothing.
 */
#include "host/store.h"

#include <sqlite3.h>

#include "host/ole_time.h"

namespace pbxhost {
namespace {

// Fixed text only: the schema and the connection's settings.
constexpr const char* kSchema = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = FULL;
CREATE TABLE IF NOT EXISTS calls (
  id               INTEGER PRIMARY KEY,
  start_date       TEXT    NOT NULL,
  start_time       TEXT    NOT NULL,
  duration_seconds INTEGER NOT NULL,
  extension        TEXT    NOT NULL,
  dialled_number   TEXT    NOT NULL,
  pulses           INTEGER NOT NULL,
  received_at      TEXT    NOT NULL
);
CREATE TABLE IF NOT EXISTS requests (
  id               INTEGER PRIMARY KEY,
  code             TEXT    NOT NULL CHECK (code IN ('66', '67')),
  directory_number TEXT    NOT NULL,
  category         TEXT    NOT NULL,
  attempts         INTEGER NOT NULL DEFAULT 0,
  state            TEXT    NOT NULL DEFAULT 'queued'
                           CHECK (state IN ('queued', 'delivered', 'finished')),
  result           TEXT    NOT NULL DEFAULT '',
  last_message     TEXT    NOT NULL DEFAULT '',
  queued_at        TEXT    NOT NULL,
  finished_at      TEXT    NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS requests_by_state ON requests (state, id);
)sql";

// ReadRequest reads these columns by position, so a change in order here needs the same change
// there. TakeOldest and All share the list.
constexpr const char* kRequestColumns =
    "id, code, directory_number, category, attempts, state, result, last_message, queued_at, "
    "finished_at";

// Resets the statement when the step is done, whatever happened.
class Step {
 public:
  // The Statement must outlive the Step, because the destructor still uses its handle. Where both
  // are locals, the Statement is declared first so that it is destroyed last.
  explicit Step(Statement& s) : stmt_(s.get()) {}
  ~Step() {
    // A statement left mid-run would keep its transaction open. Reset does not drop bound values,
    // so they are cleared separately and the next run starts with NULLs.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;

  Step& Bind(int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so the caller's string may go away
    // before the step.
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Step& Bind(int index, long long value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  int Next() { return sqlite3_step(stmt_); }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
};

std::string ColumnText(sqlite3_stmt* stmt, int column) {
  // SQL NULL arrives as a null pointer and becomes an empty string. The text belongs to the
  // statement and lasts only until the next step or reset, hence the copy.
  const unsigned char* text = sqlite3_column_text(stmt, column);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

Request ReadRequest(sqlite3_stmt* stmt) {
  Request r;
  r.id = sqlite3_column_int64(stmt, 0);
  r.code = ColumnText(stmt, 1);
  r.directory_number = ColumnText(stmt, 2);
  r.category = ColumnText(stmt, 3);
  r.attempts = sqlite3_column_int(stmt, 4);
  r.state = ColumnText(stmt, 5);
  r.result = ColumnText(stmt, 6);
  r.last_message = ColumnText(stmt, 7);
  r.queued_at = ColumnText(stmt, 8);
  r.finished_at = ColumnText(stmt, 9);
  return r;
}

}  // namespace

Statement::Statement(sqlite3* db, const char* sql) {
  if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
    throw StoreError(std::string("cannot prepare a statement: ") + sqlite3_errmsg(db));
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Database::Database(const std::string& path) : path_(path) {
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  // SQLite usually hands back a connection even when opening fails, and it must still be closed.
  // The message is copied first because it belongs to that connection.
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw StoreError("cannot open the database " + path + ": " + why);
  }
  // Set before the schema runs, so that setup too waits up to 5000 ms for a lock held by another
  // process.
  sqlite3_busy_timeout(db_, 5000);
  char* message = nullptr;
  // Runs at every open: IF NOT EXISTS leaves existing tables alone, while the synchronous setting
  // belongs to the connection and has to be given again.
  if (sqlite3_exec(db_, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string why = message != nullptr ? message : "unknown error";
    sqlite3_free(message);
    // The destructor does not run when a constructor throws, so the connection is closed here.
    sqlite3_close(db_);
    db_ = nullptr;
    throw StoreError("cannot set up the database " + path + ": " + why);
  }
}

Database::~Database() { sqlite3_close(db_); }

std::string Database::error() const { return sqlite3_errmsg(db_); }

BillingStore::BillingStore(Database& db)
    : db_(db),
      insert_(db.handle(),
              "INSERT INTO calls (start_date, start_time, duration_seconds, extension, "
              "dialled_number, pulses, received_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)") {}

bool BillingStore::Store(const CallRecord& call) {
  Step step(insert_);
  step.Bind(1, call.start_date)
      .Bind(2, call.start_time)
      .Bind(3, call.duration_seconds)
      .Bind(4, call.extension)
      .Bind(5, call.dialled_number)
      .Bind(6, static_cast<long long>(call.pulses))
      .Bind(7, call.received_at);
  return step.Next() == SQLITE_DONE;
}

std::vector<CallRecord> BillingStore::All() {
  Statement select(db_.handle(),
                   "SELECT start_date, start_time, duration_seconds, extension, dialled_number, "
                   "pulses, received_at FROM calls ORDER BY id");
  Step step(select);
  std::vector<CallRecord> out;
  while (step.Next() == SQLITE_ROW) {
    CallRecord c;
    c.start_date = ColumnText(step.get(), 0);
    c.start_time = ColumnText(step.get(), 1);
    c.duration_seconds = sqlite3_column_int64(step.get(), 2);
    c.extension = ColumnText(step.get(), 3);
    c.dialled_number = ColumnText(step.get(), 4);
    c.pulses = sqlite3_column_int(step.get(), 5);
    c.received_at = ColumnText(step.get(), 6);
    out.push_back(std::move(c));
  }
  return out;
}

// Returns -1 when the count cannot be read, which keeps failure apart from an empty table's 0.
long long BillingStore::Count() {
  Statement count(db_.handle(), "SELECT count(*) FROM calls");
  Step step(count);
  return step.Next() == SQLITE_ROW ? sqlite3_column_int64(step.get(), 0) : -1;
}

// The statements that go through Update share one numbering: ?1 is the id, ?2 a text, ?3 the
// attempts; requeue_ has no text and skips ?2. oldest_ picks and marks a row in one statement, so
// two connections cannot take the same request. With 3 delivered and 5 and 8 queued, it takes 5,
// and RETURNING already shows the state as delivered.
RequestQueue::RequestQueue(Database& db)
    : db_(db),
      insert_(db.handle(),
              "INSERT INTO requests (code, directory_number, category, queued_at) "
              "VALUES (?1, ?2, ?3, ?4)"),
      oldest_(db.handle(),
              (std::string("UPDATE requests SET state = 'delivered' WHERE id = "
                           "(SELECT id FROM requests WHERE state = 'queued' ORDER BY id LIMIT 1) "
                           "RETURNING ") +
               kRequestColumns)
                  .c_str()),
      count_queued_(db.handle(), "SELECT count(*) FROM requests WHERE state = 'queued'"),
      requeue_(db.handle(),
               "UPDATE requests SET state = 'queued', attempts = ?3 "
               "WHERE id = ?1 AND state = 'delivered'"),
      set_result_(db.handle(), "UPDATE requests SET result = ?2 WHERE id = ?1"),
      finish_(db.handle(),
              "UPDATE requests SET state = 'finished', finished_at = ?2, attempts = ?3 "
              "WHERE id = ?1 AND state = 'delivered'"),
      set_message_(db.handle(), "UPDATE requests SET last_message = ?2 WHERE id = ?1") {}

// State and attempts come from the schema's defaults, 'queued' and 0. A code other than 66 or 67
// fails the table's CHECK and ends in the throw.
std::int64_t RequestQueue::Enqueue(const std::string& code, const std::string& directory_number,
                                   const std::string& category) {
  Step step(insert_);
  step.Bind(1, code).Bind(2, directory_number).Bind(3, category).Bind(4, DateTimeText(Now()));
  if (step.Next() != SQLITE_DONE) throw StoreError("cannot queue the request: " + db_.error());
  return sqlite3_last_insert_rowid(db_.handle());
}

std::optional<Request> RequestQueue::TakeOldest() {
  Step step(oldest_);
  const int rc = step.Next();
  if (rc == SQLITE_ROW) {
    // Copied out before the next step, which makes the row's columns unavailable.
    Request r = ReadRequest(step.get());
    // RETURNING rows are produced before the change commits; finishing the
    // statement commits it.
    if (step.Next() != SQLITE_DONE) throw StoreError("cannot deliver a request: " + db_.error());
    return r;
  }
  // Done without a row means the subquery found nothing queued, so nothing was changed.
  if (rc == SQLITE_DONE) return std::nullopt;
  throw StoreError("cannot read the request queue: " + db_.error());
}

bool RequestQueue::Update(Statement& statement, std::int64_t id, const std::string* text,
                          const int* number) {
  Step step(statement);
  step.Bind(1, static_cast<long long>(id));
  if (text != nullptr) step.Bind(2, *text);
  if (number != nullptr) step.Bind(3, static_cast<long long>(*number));
  // An UPDATE that matches no row also ends in SQLITE_DONE, so the change count decides. Finish(7,
  // 2) on a request still queued matches nothing, counts 0 and returns false.
  return step.Next() == SQLITE_DONE && sqlite3_changes(db_.handle()) == 1;
}

// Stores the caller's count instead of adding to the old one. The row keeps its id and so its
// place: if 4 is requeued while 5 and 6 wait, 4 is taken next.
bool RequestQueue::Requeue(std::int64_t id, int attempts) {
  return Update(requeue_, id, nullptr, &attempts);
}

// Works in any state, unlike Requeue and Finish, so a result can be written before or after
// finishing.
bool RequestQueue::SetResult(std::int64_t id, const std::string& result) {
  return Update(set_result_, id, &result, nullptr);
}

bool RequestQueue::Finish(std::int64_t id, int attempts) {
  // A named local, because Update takes the text by pointer.
  const std::string now = DateTimeText(Now());
  return Update(finish_, id, &now, &attempts);
}

bool RequestQueue::SetLastMessage(std::int64_t id, const std::string& message) {
  return Update(set_message_, id, &message, nullptr);
}

// Touches every delivered row in the file, whichever process took it, so call it only while no
// request is out with a driver. Attempts are kept.
int RequestQueue::RecoverDelivered() {
  Statement recover(db_.handle(), "UPDATE requests SET state = 'queued' WHERE state = 'delivered'");
  Step step(recover);
  if (step.Next() != SQLITE_DONE) throw StoreError("cannot recover requests: " + db_.error());
  return sqlite3_changes(db_.handle());
}

long long RequestQueue::CountQueued() {
  Step step(count_queued_);
  return step.Next() == SQLITE_ROW ? sqlite3_column_int64(step.get(), 0) : -1;
}

// Includes delivered and finished requests, not just waiting ones.
std::vector<Request> RequestQueue::All() {
  Statement select(db_.handle(),
                   (std::string("SELECT ") + kRequestColumns + " FROM requests ORDER BY id").c_str());
  Step step(select);
  std::vector<Request> out;
  while (step.Next() == SQLITE_ROW) out.push_back(ReadRequest(step.get()));
  return out;
}

}  // namespace pbxhost
