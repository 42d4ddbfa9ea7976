// The host's database: one SQLite file holding the billing store (one row
// per outgoing call the driver hands over) and the request queue (permit and
// bar requests for command mode).
//
// Every change is its own committed transaction before the call returns, so
// a killed host loses nothing it had been handed. All statements are
// prepared once with bound parameters; no SQL text is ever built from data.
// Several processes may use one file at once (write-ahead log, busy wait),
// but only one host in command mode should serve a queue.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace pbxhost {

class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One prepared statement, finalised with its owner.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql);  // throws StoreError
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

class Database {
 public:
  // Opens or creates the file and its tables. Throws StoreError.
  explicit Database(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  sqlite3* handle() const { return db_; }
  const std::string& path() const { return path_; }
  // The last error of this connection, for messages.
  std::string error() const;

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
};

// One outgoing call as the billing store keeps it. Texts are UTF-8.
struct CallRecord {
  std::string start_date;   // YYYY-MM-DD
  std::string start_time;   // HH:MM:SS
  long long duration_seconds = 0;
  std::string extension;
  std::string dialled_number;
  int pulses = 0;
  std::string received_at;  // YYYY-MM-DD HH:MM:SS, local
};

class BillingStore {
 public:
  explicit BillingStore(Database& db);
  // Inserts and commits one row. false (with db.error()) when it failed.
  bool Store(const CallRecord& call);
  std::vector<CallRecord> All();  // in the order received
  long long Count();
  std::string error() const { return db_.error(); }

 private:
  Database& db_;
  Statement insert_;
};

// A request's life: queued -> delivered (the driver has it) -> queued again
// (requeued after a time-out) or finished (carried out, refused, given up,
// or unknown code; `result` holds the driver's result code, if any).
struct Request {
  std::int64_t id = 0;
  std::string code;  // "66" permit, "67" bar
  std::string directory_number;
  std::string category;
  int attempts = 0;
  std::string state;         // "queued", "delivered", "finished"
  std::string result;        // "" or a four-character result code
  std::string last_message;  // the driver's last log line about it
  std::string queued_at;
  std::string finished_at;
};

class RequestQueue {
 public:
  explicit RequestQueue(Database& db);

  // Adds a new request; its id. Throws StoreError.
  std::int64_t Enqueue(const std::string& code, const std::string& directory_number,
                       const std::string& category);
  // The oldest queued request, now marked delivered; nullopt when none is
  // queued. Throws StoreError.
  std::optional<Request> TakeOldest();
  // false when no delivered request has that id (or the update failed).
  bool Requeue(std::int64_t id, int attempts);
  bool SetResult(std::int64_t id, const std::string& result);
  // Finished with the attempts the driver counted.
  bool Finish(std::int64_t id, int attempts);
  bool SetLastMessage(std::int64_t id, const std::string& message);
  // Puts every delivered request back into the queue (the host that had it
  // was killed or its driver run ended); how many.
  int RecoverDelivered();
  long long CountQueued();
  std::vector<Request> All();  // oldest first

 private:
  bool Update(Statement& statement, std::int64_t id, const std::string* text, const int* number);

  Database& db_;
  Statement insert_;
  Statement oldest_;
  Statement count_queued_;
  Statement requeue_;
  Statement set_result_;
  Statement finish_;
  Statement set_message_;
};

}  // namespace pbxhost
