// The billing queries of `pbxhost calls`, `report` and the console against
// a SQLite store of many calls (10^6 by default): a month's report per
// extension, a day's list, and their neighbours, each through the Store
// interface as the host makes them.
//
//   pbxhost_billing_bench [--pbx_calls=N] [--pbx_days=D] [benchmark flags]
//
// The calls are written straight into the calls table in one transaction
// (the store's own AddCall commits and syncs each call, which is right for
// a collector and far too slow to fill a million rows): D days from
// 1 January 2026 (365: the year), in the order they would have come, N/D a
// day over 100 extensions. The month is June and the day 15 June.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "host/store/store.h"

namespace {

long long g_calls = 1000000;
long long g_days = 365;
std::string g_database;
std::unique_ptr<pbxhost::Store> g_store;

void Exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "pbxhost_billing_bench: %s\n", error != nullptr ? error : "?");
    std::exit(1);
  }
}

void Fill(const std::string& path, long long calls) {  // over g_days days from 2026-01-01
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) std::exit(1);
  Exec(db, "BEGIN");
  sqlite3_stmt* stmt = nullptr;
  // Spread evenly over the year; times, durations, extensions and numbers
  // from multiplicative hashes of the row number, so every run is the same.
  const char* sql =
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1) "
      "INSERT INTO calls (call_key, exchange, start_date, start_time, duration_seconds, "
      "extension, dialled_number, pulses, received_at, suspect) "
      "SELECT 'bench-' || i, 'main', date('2026-01-01', '+' || (i * ?2 / ?1) || ' days'), "
      "time((i * 86400 * ?2 / ?1) % 86400, 'unixepoch'), 1 + (i * 7919) % 900, "
      "CAST(200 + (i * 37) % 100 AS TEXT), '09' || (1000000 + (i * 104729) % 9000000), "
      "1 + ((i * 7919) % 900) / 60, date('2026-01-01', '+' || (i * ?2 / ?1) || ' days') || "
      "' 23:59:59', 0 FROM n";
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "pbxhost_billing_bench: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  sqlite3_bind_int64(stmt, 1, calls);
  sqlite3_bind_int64(stmt, 2, g_days);
  if (sqlite3_step(stmt) != SQLITE_DONE) {
    std::fprintf(stderr, "pbxhost_billing_bench: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  sqlite3_finalize(stmt);
  // No ANALYZE: the planner sees what it sees in an operator's database.
  Exec(db, "COMMIT");
  sqlite3_close(db);
}

pbxhost::CallFilter Period(const std::string& from, const std::string& to) {
  pbxhost::CallFilter f;
  f.from = from;
  f.to = to;
  return f;
}

void Report(benchmark::State& state, pbxhost::ReportGroup group, pbxhost::CallFilter filter) {
  pbxhost::ReportQuery q;
  q.filter = filter;
  q.group = group;
  long long groups = 0, calls = 0;
  for (auto _ : state) {
    const std::vector<pbxhost::ReportRow> rows = g_store->Report(q);
    groups = static_cast<long long>(rows.size());
    calls = 0;
    for (const auto& r : rows) calls += r.calls;
    benchmark::DoNotOptimize(rows.data());
  }
  state.counters["groups"] = static_cast<double>(groups);
  state.counters["calls"] = static_cast<double>(calls);
}

void List(benchmark::State& state, pbxhost::CallFilter filter) {
  long long rows = 0;
  for (auto _ : state) {
    const std::vector<pbxhost::CallRecord> calls = g_store->ListCalls(filter);
    rows = static_cast<long long>(calls.size());
    benchmark::DoNotOptimize(calls.data());
  }
  state.counters["calls"] = static_cast<double>(rows);
}

void Count(benchmark::State& state, pbxhost::CallFilter filter) {
  long long n = 0;
  for (auto _ : state) {
    n = g_store->CountCalls(filter);
    benchmark::DoNotOptimize(n);
  }
  state.counters["calls"] = static_cast<double>(n);
}

void RegisterAll() {
  using pbxhost::ReportGroup;
  const pbxhost::CallFilter month = Period("2026-06-01", "2026-06-30");
  const pbxhost::CallFilter day = Period("2026-06-15", "2026-06-15");
  pbxhost::CallFilter day_page = day;
  day_page.limit = 50;
  day_page.offset = 50;
  pbxhost::CallFilter extension_month = month;
  extension_month.extension = "237";
  pbxhost::CallFilter extension_all;
  extension_all.extension = "237";
  pbxhost::CallFilter prefix_day = day;
  prefix_day.number_prefix = "0912";

  const auto unit = benchmark::kMillisecond;
  benchmark::RegisterBenchmark("Store/MonthReportByExtension", Report, ReportGroup::kExtension, month)->Unit(unit);
  benchmark::RegisterBenchmark("Store/MonthReportByDay", Report, ReportGroup::kDay, month)->Unit(unit);
  benchmark::RegisterBenchmark("Store/MonthReportByPrefix", Report, ReportGroup::kNumberPrefix, month)->Unit(unit);
  benchmark::RegisterBenchmark("Store/YearReportByMonth", Report, ReportGroup::kMonth,
                               Period("2026-01-01", "2026-12-31"))->Unit(unit);
  benchmark::RegisterBenchmark("Store/DayList", List, day)->Unit(unit);
  benchmark::RegisterBenchmark("Store/DayPage", List, day_page)->Unit(unit);
  benchmark::RegisterBenchmark("Store/DayCount", Count, day)->Unit(unit);
  benchmark::RegisterBenchmark("Store/DayListByPrefix", List, prefix_day)->Unit(unit);
  benchmark::RegisterBenchmark("Store/ExtensionMonthList", List, extension_month)->Unit(unit);
  benchmark::RegisterBenchmark("Store/ExtensionCount", Count, extension_all)->Unit(unit);
}

}  // namespace

int main(int argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--pbx_calls=", 12) == 0) {
      g_calls = std::atoll(argv[i] + 12);
    } else if (std::strncmp(argv[i], "--pbx_days=", 11) == 0) {
      g_days = std::atoll(argv[i] + 11);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  if (g_calls < 1000 || g_days < 31 || g_days > 365) {
    std::fprintf(stderr,
                 "pbxhost_billing_bench: --pbx_calls must be at least 1000, --pbx_days 31 to 365\n");
    return 2;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/pbxhost-billing-bench-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return 1;
  g_database = dir + "/bench.db";

  const auto start = std::chrono::steady_clock::now();
  pbxhost::OpenOptions create;
  create.create = true;
  pbxhost::OpenStore(g_database, create).reset();  // the schema, at its current version
  Fill(g_database, g_calls);
  std::fprintf(stderr, "pbxhost_billing_bench: %lld calls written in %.1f s (%s)\n", g_calls,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
               g_database.c_str());
  g_store = pbxhost::OpenStore(g_database, pbxhost::OpenOptions{});

  RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("calls", std::to_string(g_calls));
  benchmark::AddCustomContext("days", std::to_string(g_days));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_store.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
