// The calls of the benchmarks over many calls (billing_bench, console_load_bench)
// written straight into a store's calls table (call_fill.h).
#include "bench/call_fill.h"

#include <sqlite3.h>

#include <pqxx/pqxx>
#include <stdexcept>
#include <string>
#include <vector>

namespace pbx::bench {
namespace {

[[noreturn]] void FillFailed(const std::string& what) {
  throw std::runtime_error("cannot fill the calls: " + what);
}

// One call per row number i, the same in both engines: its day, time,
// duration, extension, and a destination bucket b (0..99) from a
// multiplicative hash, which picks the number's prefix and the cost.
// SQLite: ?1 calls, ?2 days, ?3 extensions.
constexpr const char* kSqliteFill = R"(
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1),
c AS (SELECT i, date('2025-01-01', '+' || (i * ?2 / ?1) || ' days') AS day,
             time((i * 86400 * ?2 / ?1) % 86400, 'unixepoch') AS at,
             1 + (i * 7919) % 900 AS seconds, CAST(200 + (i * 37) % ?3 AS TEXT) AS extension,
             ((i * 2654435761) / 256) % 100 AS b, (i * 104729) % 1000000 AS digits FROM n)
INSERT INTO calls (call_key, exchange, start_date, start_time, duration_seconds, extension,
                   dialled_number, pulses, received_at, suspect, destination, cost_cents, rate,
                   tariff, rated_at)
SELECT printf('bench-%09d', i), 'main', day, at, seconds, extension,
       CASE WHEN b < 35 THEN '4' WHEN b < 50 THEN '021' WHEN b < 80 THEN '0912'
            WHEN b < 85 THEN '0049' WHEN b < 90 THEN '001' WHEN b < 93 THEN '0800'
            WHEN b < 95 THEN '0601' ELSE '1' END || digits,
       1 + seconds / 60, day || ' 23:59:59', 0,
       CASE WHEN b < 35 THEN 'local' WHEN b < 50 THEN 'national' WHEN b < 80 THEN 'mobile'
            WHEN b < 85 THEN 'europe' WHEN b < 90 THEN 'international'
            WHEN b < 93 THEN 'freephone' WHEN b < 95 THEN 'premium' ELSE 'other' END,
       CASE WHEN b < 35 THEN 3 + 2 * ((seconds - 1) / 60) WHEN b < 50 THEN 5 + 4 * ((seconds - 1) / 60)
            WHEN b < 80 THEN 15 + 8 * ((seconds + 29) / 30) WHEN b < 90 THEN 40 + 30 * ((seconds - 1) / 60)
            WHEN b < 93 THEN 0 WHEN b < 95 THEN NULL ELSE 10 + 5 * ((seconds - 1) / 60) END,
       'bench rate', 'bench tariff', day || ' 23:59:59'
FROM c)";

// The same rows in PostgreSQL's words: $1 calls, $2 days, $3 extensions.
constexpr const char* kPgFill = R"(
INSERT INTO calls (call_key, exchange, start_date, start_time, duration_seconds, extension,
                   dialled_number, pulses, received_at, suspect, destination, cost_cents, rate,
                   tariff, rated_at)
SELECT 'bench-' || lpad(i::text, 9, '0'), 'main', day, at, seconds, extension,
       CASE WHEN b < 35 THEN '4' WHEN b < 50 THEN '021' WHEN b < 80 THEN '0912'
            WHEN b < 85 THEN '0049' WHEN b < 90 THEN '001' WHEN b < 93 THEN '0800'
            WHEN b < 95 THEN '0601' ELSE '1' END || digits,
       1 + seconds / 60, day || ' 23:59:59', 0,
       CASE WHEN b < 35 THEN 'local' WHEN b < 50 THEN 'national' WHEN b < 80 THEN 'mobile'
            WHEN b < 85 THEN 'europe' WHEN b < 90 THEN 'international'
            WHEN b < 93 THEN 'freephone' WHEN b < 95 THEN 'premium' ELSE 'other' END,
       CASE WHEN b < 35 THEN 3 + 2 * ((seconds - 1) / 60) WHEN b < 50 THEN 5 + 4 * ((seconds - 1) / 60)
            WHEN b < 80 THEN 15 + 8 * ((seconds + 29) / 30) WHEN b < 90 THEN 40 + 30 * ((seconds - 1) / 60)
            WHEN b < 93 THEN 0 WHEN b < 95 THEN NULL ELSE 10 + 5 * ((seconds - 1) / 60) END,
       'bench rate', 'bench tariff', day || ' 23:59:59'
FROM (SELECT i, to_char(date '2025-01-01' + (i * $2 / $1)::integer, 'YYYY-MM-DD') AS day,
             to_char(time '00:00' + make_interval(secs => (i * 86400 * $2 / $1) % 86400),
                     'HH24:MI:SS') AS at,
             1 + (i * 7919) % 900 AS seconds, (200 + (i * 37) % $3)::text AS extension,
             ((i * 2654435761) / 256) % 100 AS b, ((i * 104729) % 1000000)::text AS digits
        FROM generate_series(0::bigint, $1 - 1) AS i) c)";

// The directory: every extension but each 25th in the shared list (a name,
// one of 12 departments, one of 30 cost centres), and each 10th with an
// entry of exchange "main" of its own as well, which replaces the shared
// one (every 50th has only that). SQLite: ?1 extensions; PostgreSQL: $1.
constexpr const char* kSqliteDirectory = R"(
WITH RECURSIVE e(x) AS (SELECT 200 UNION ALL SELECT x + 1 FROM e WHERE x + 1 < 200 + ?1)
INSERT INTO directory (extension, exchange, name, department, cost_centre, email)
SELECT CAST(x AS TEXT), '', 'Person ' || x, 'Department ' || (x % 12), CAST(4000 + x % 30 AS TEXT),
       'p' || x || '@example.com' FROM e WHERE x % 25 <> 0
UNION ALL
SELECT CAST(x AS TEXT), 'main', 'Main person ' || x, 'Main department ' || (x % 3), '', ''
  FROM e WHERE x % 10 = 0)";
constexpr const char* kPgDirectory = R"(
INSERT INTO directory (extension, exchange, name, department, cost_centre, email)
SELECT x::text, '', 'Person ' || x, 'Department ' || (x % 12), (4000 + x % 30)::text,
       'p' || x || '@example.com' FROM generate_series(200, 199 + $1::integer) AS x WHERE x % 25 <> 0
UNION ALL
SELECT x::text, 'main', 'Main person ' || x, 'Main department ' || (x % 3), '', ''
  FROM generate_series(200, 199 + $1::integer) AS x WHERE x % 10 = 0)";

// The totals from the rows, as the schema's migration builds them.
constexpr const char* kTotals[] = {
    "DELETE FROM call_totals_by_day",
    "DELETE FROM call_totals_by_month",
    "DELETE FROM exchange_totals_by_day",
    "DELETE FROM extension_totals_by_month",
    "DELETE FROM extension_totals_by_day",
    "INSERT INTO call_totals_by_day SELECT start_date, exchange, extension, destination, suspect, "
    "count(*), sum(duration_seconds), sum(pulses), coalesce(sum(cost_cents), 0), "
    "count(*) - count(cost_cents) FROM calls "
    "GROUP BY start_date, exchange, extension, destination, suspect",
    "INSERT INTO call_totals_by_month SELECT substr(day, 1, 7), exchange, extension, destination, "
    "suspect, sum(calls), sum(seconds), sum(pulses), sum(cost_cents), sum(unpriced) "
    "FROM call_totals_by_day GROUP BY substr(day, 1, 7), exchange, extension, destination, suspect",
    "INSERT INTO extension_totals_by_month SELECT month, exchange, extension, suspect, sum(calls), "
    "sum(seconds), sum(pulses), sum(cost_cents), sum(unpriced) FROM call_totals_by_month "
    "GROUP BY month, exchange, extension, suspect",
    "INSERT INTO extension_totals_by_day SELECT day, exchange, extension, suspect, sum(calls), "
    "sum(seconds), sum(pulses), sum(cost_cents), sum(unpriced) FROM call_totals_by_day "
    "GROUP BY day, exchange, extension, suspect",
    "INSERT INTO exchange_totals_by_day SELECT day, exchange, suspect, sum(calls), sum(seconds), "
    "sum(pulses), sum(cost_cents), sum(unpriced) FROM call_totals_by_day "
    "GROUP BY day, exchange, suspect",
};

void Exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    FillFailed(error != nullptr ? error : "?");
  }
}

std::vector<std::string> Column(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) FillFailed(sqlite3_errmsg(db));
  std::vector<std::string> out;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    out.push_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  }
  sqlite3_finalize(stmt);
  return out;
}

}  // namespace

void FillSqliteCalls(const std::string& path, const CallFill& fill) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) FillFailed("cannot open " + path);
  Exec(db, "PRAGMA cache_size = -1000000");  // 1 GB, for the index builds
  Exec(db, "BEGIN");
  // The secondary indexes of the calls, as the schema made them, again
  // once the rows are in: sorting once beats ten million insertions.
  const std::vector<std::string> indexes = Column(
      db, "SELECT sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'calls' "
          "AND sql IS NOT NULL");
  for (const std::string& name : Column(db, "SELECT name FROM sqlite_master WHERE type = 'index' "
                                            "AND tbl_name = 'calls' AND sql IS NOT NULL")) {
    Exec(db, "DROP INDEX " + name);
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, kSqliteFill, -1, &stmt, nullptr) != SQLITE_OK) FillFailed(sqlite3_errmsg(db));
  sqlite3_bind_int64(stmt, 1, fill.calls);
  sqlite3_bind_int64(stmt, 2, fill.days);
  sqlite3_bind_int64(stmt, 3, fill.extensions);
  if (sqlite3_step(stmt) != SQLITE_DONE) FillFailed(sqlite3_errmsg(db));
  sqlite3_finalize(stmt);
  if (sqlite3_prepare_v2(db, kSqliteDirectory, -1, &stmt, nullptr) != SQLITE_OK) {
    FillFailed(sqlite3_errmsg(db));
  }
  sqlite3_bind_int64(stmt, 1, fill.extensions);
  if (sqlite3_step(stmt) != SQLITE_DONE) FillFailed(sqlite3_errmsg(db));
  sqlite3_finalize(stmt);
  for (const std::string& sql : indexes) Exec(db, sql);
  for (const char* sql : kTotals) Exec(db, sql);
  // No ANALYZE: the planner sees what it sees in an operator's file.
  Exec(db, "COMMIT");
  sqlite3_close(db);
}

void FillPgCalls(const std::string& uri, const CallFill& fill) {
  pqxx::connection c(uri);
  {
    pqxx::work t(c);
    t.exec("SET maintenance_work_mem = '1GB'");
    std::vector<std::string> indexes;
    // The secondary indexes alone: those of the keys (constraints of the
    // table partitioned by month) stay.
    for (const auto& row : t.exec("SELECT indexname, indexdef FROM pg_indexes WHERE tablename = "
                                  "'calls' AND indexname LIKE 'calls_by_%' AND indexname NOT IN "
                                  "(SELECT conname FROM pg_constraint)")) {
      indexes.push_back(row[1].as<std::string>());
      t.exec("DROP INDEX " + t.quote_name(row[0].as<std::string>()));
    }
    c.prepare("fill", kPgFill);
    t.exec_prepared("fill", fill.calls, fill.days, fill.extensions);
    c.prepare("directory", kPgDirectory);
    t.exec_prepared("directory", fill.extensions);
    for (const std::string& sql : indexes) t.exec(sql);
    for (const char* sql : kTotals) t.exec(sql);
    t.commit();
  }
  // What autovacuum does to a table that grew by millions of rows, at once.
  pqxx::nontransaction t(c);
  t.exec("VACUUM ANALYZE");
}

}  // namespace pbx::bench
