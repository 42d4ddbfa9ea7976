// The billing queries of `pbxhost calls`, `report` and the console against
// a store of many calls (10^6 by default, 10^7 by hand) over two years, in
// SQLite and in PostgreSQL: a year's report per extension, per department,
// person and cost centre, a month's per extension, per day and per
// destination, the console's reports page (of June, and of the year per
// department), a day's list, and their neighbours, each through the Store interface (the
// page through the console over HTTP) as the host makes them. Each report
// the store answers from its day and month totals also runs from the rows
// (ReportQuery::from_rows, name ending in "FromRows"): the reads the totals
// replace.
//
//   pbxhost_billing_bench [--pbx_calls=N] [--pbx_days=D] [--pbx_extensions=E]
//                         [--pbx_engine=sqlite|postgresql|both]
//                         [--pbx_sqlite=FILE] [benchmark flags]
//
// --pbx_sqlite=FILE times a SQLite database made before (by this program:
// it is filled once and kept) instead of a fresh one, so that 10^7 calls
// are written once for many runs by hand.
//
// The calls are written straight into the calls table in one statement
// (the store's own AddCall commits and syncs each call, which is right for
// a collector and far too slow to fill ten million rows), the calls'
// secondary indexes made after the rows, and the totals built from the
// rows as the schema's migration builds them: D days from 1 January 2025
// (730: two years), in the order they would have come, N/D a day over E
// extensions (400), each priced as the host stores it (a destination by
// its number, a cost in cents; the premium numbers have no rate, cost
// unknown). The costs are made up by a formula, not by a tariff: what the
// reads cost does not depend on the figures. The directory names most
// extensions (bench/call_fill.cpp). The year is 2026, the month
// June 2026, the day 15 June 2026.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <pqxx/pqxx>
#include <string>
#include <thread>
#include <vector>

#include "bench/call_fill.h"
#include "host/store/store.h"
#include "host/web/console.h"
#include "host/web/users.h"
#include "testkit/fake_clock.h"
#include "testkit/pg_cluster.h"

namespace {

long long g_calls = 1000000;
long long g_days = 730;
long long g_extensions = 400;
std::string g_sqlite_file;  // "": a fresh database in the scratch folder

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "pbxhost_billing_bench: %s\n", what.c_str());
  std::exit(1);
}

pbxhost::CallFilter Period(const std::string& from, const std::string& to) {
  pbxhost::CallFilter f;
  f.from = from;
  f.to = to;
  return f;
}

void Report(benchmark::State& state, pbxhost::Store* store, pbxhost::ReportGroup group,
            pbxhost::CallFilter filter, bool from_rows) {
  pbxhost::ReportQuery q;
  q.filter = filter;
  q.group = group;
  q.from_rows = from_rows;
  long long groups = 0, calls = 0;
  for (auto _ : state) {
    const std::vector<pbxhost::ReportRow> rows = store->Report(q);
    groups = static_cast<long long>(rows.size());
    calls = 0;
    for (const auto& r : rows) calls += r.calls;
    benchmark::DoNotOptimize(rows.data());
  }
  state.counters["groups"] = static_cast<double>(groups);
  state.counters["calls"] = static_cast<double>(calls);
}

void List(benchmark::State& state, pbxhost::Store* store, pbxhost::CallFilter filter) {
  long long rows = 0;
  for (auto _ : state) {
    const std::vector<pbxhost::CallRecord> calls = store->ListCalls(filter);
    rows = static_cast<long long>(calls.size());
    benchmark::DoNotOptimize(calls.data());
  }
  state.counters["calls"] = static_cast<double>(rows);
}

void Count(benchmark::State& state, pbxhost::Store* store, pbxhost::CallFilter filter) {
  long long n = 0;
  for (auto _ : state) {
    n = store->CountCalls(filter);
    benchmark::DoNotOptimize(n);
  }
  state.counters["calls"] = static_cast<double>(n);
}

// The console over HTTP on loopback, reading open, its "today" 15 June
// 2026 (the status line counts that day's calls).
class ConsoleServer {
 public:
  ConsoleServer(pbxhost::Store* store, const std::string& dir) {
    const std::string users = dir + "/users";
    pbxhost::web::AddAccount(users, "bench", "a bench password");
    clock_.Set({2026, 6, 15, 12, 0, 0});
    pbxhost::web::ConsoleOptions options;
    options.users_file = users;
    options.open_reading = true;
    options.exchange = "main";
    options.tariff = pbxhost::Tariff{true, 0, "EUR"};
    options.clock = &clock_;
    console_ = std::make_unique<pbxhost::web::Console>(store, options);
    console_->Mount(&server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) Fail("the console cannot listen");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~ConsoleServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  pbxhost::testing::FakeClock clock_;
  std::unique_ptr<pbxhost::web::Console> console_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

void Page(benchmark::State& state, const ConsoleServer* console, std::string path) {
  httplib::Client client("127.0.0.1", console->port());
  client.set_keep_alive(true);
  size_t bytes = 0;
  for (auto _ : state) {
    const httplib::Result r = client.Get(path);
    if (!r || r->status != 200) {
      state.SkipWithError("the page did not answer 200");
      return;
    }
    bytes = r->body.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void RegisterAll(const std::string& engine, pbxhost::Store* store, const ConsoleServer* console) {
  using pbxhost::ReportGroup;
  const pbxhost::CallFilter year = Period("2026-01-01", "2026-12-31");
  const pbxhost::CallFilter ragged_year = Period("2026-01-07", "2026-12-24");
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
  pbxhost::CallFilter costliest = month;
  costliest.order = pbxhost::CallOrder::kCostliest;
  costliest.limit = 10;

  const auto unit = benchmark::kMillisecond;
  const auto name = [&](const char* what) { return engine + "/" + what; };
  struct TotalsReport {
    const char* name;
    ReportGroup group;
    pbxhost::CallFilter filter;
  };
  const TotalsReport reports[] = {
      {"YearReportByExtension", ReportGroup::kExtension, year},
      {"MonthReportByExtension", ReportGroup::kExtension, month},
      {"MonthReportByDay", ReportGroup::kDay, month},
      {"MonthReportByDestination", ReportGroup::kDestination, month},
      {"YearReportByMonth", ReportGroup::kMonth, year},
      {"AllTimeReportByExtension", ReportGroup::kExtension, {}},
      {"YearReportByDepartment", ReportGroup::kDepartment, year},
      {"YearReportByPerson", ReportGroup::kPerson, year},
      {"YearReportByCostCentre", ReportGroup::kCostCentre, year},
      // Two part months at its ends: some 25 days' totals of each end.
      {"RaggedYearReportByDepartment", ReportGroup::kDepartment, ragged_year},
  };
  for (const TotalsReport& r : reports) {
    benchmark::RegisterBenchmark(name(r.name).c_str(), Report, store, r.group, r.filter, false)
        ->Unit(unit);
    benchmark::RegisterBenchmark((name(r.name) + "FromRows").c_str(), Report, store, r.group,
                                 r.filter, true)
        ->Unit(unit);
  }
  benchmark::RegisterBenchmark(name("ConsoleReportsPage").c_str(), Page, console,
                               std::string("/reports?from=2026-06-01&to=2026-06-30"))
      ->Unit(unit);
  benchmark::RegisterBenchmark(name("ConsoleReportsPageByDepartment").c_str(), Page, console,
                               std::string("/reports?by=department&from=2026-01-01&to=2026-12-31"))
      ->Unit(unit);
  benchmark::RegisterBenchmark(name("MonthReportByPrefix").c_str(), Report, store,
                               ReportGroup::kNumberPrefix, month, false)
      ->Unit(unit);
  benchmark::RegisterBenchmark(name("DayList").c_str(), List, store, day)->Unit(unit);
  benchmark::RegisterBenchmark(name("DayPage").c_str(), List, store, day_page)->Unit(unit);
  benchmark::RegisterBenchmark(name("DayCount").c_str(), Count, store, day)->Unit(unit);
  benchmark::RegisterBenchmark(name("DayListByPrefix").c_str(), List, store, prefix_day)->Unit(unit);
  benchmark::RegisterBenchmark(name("ExtensionMonthList").c_str(), List, store, extension_month)
      ->Unit(unit);
  benchmark::RegisterBenchmark(name("ExtensionCount").c_str(), Count, store, extension_all)
      ->Unit(unit);
  benchmark::RegisterBenchmark(name("MonthCostliestCalls").c_str(), List, store, costliest)
      ->Unit(unit);
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string engine = "both";
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--pbx_calls=", 12) == 0) {
      g_calls = std::atoll(argv[i] + 12);
    } else if (std::strncmp(argv[i], "--pbx_days=", 11) == 0) {
      g_days = std::atoll(argv[i] + 11);
    } else if (std::strncmp(argv[i], "--pbx_extensions=", 17) == 0) {
      g_extensions = std::atoll(argv[i] + 17);
    } else if (std::strncmp(argv[i], "--pbx_engine=", 13) == 0) {
      engine = argv[i] + 13;
    } else if (std::strncmp(argv[i], "--pbx_sqlite=", 13) == 0) {
      g_sqlite_file = argv[i] + 13;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  if (g_calls < 1000 || g_days < 31 || g_days > 730 || g_extensions < 1 || g_extensions > 800 ||
      (engine != "sqlite" && engine != "postgresql" && engine != "both")) {
    std::fprintf(stderr,
                 "pbxhost_billing_bench: --pbx_calls must be at least 1000, --pbx_days 31 to 730, "
                 "--pbx_extensions 1 to 800, --pbx_engine sqlite, postgresql or both\n");
    return 2;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/pbxhost-billing-bench-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return 1;

  std::unique_ptr<pbxhost::Store> sqlite, pg;
  std::unique_ptr<pbxhost::testing::PgCluster> cluster;
  std::unique_ptr<ConsoleServer> sqlite_console, pg_console;
  try {
    pbxhost::OpenOptions create;
    create.create = true;
    create.exchange = "main";
    if (engine != "postgresql") {
      const std::string path = g_sqlite_file.empty() ? dir + "/bench.db" : g_sqlite_file;
      if (!std::filesystem::exists(path)) {
        const auto start = std::chrono::steady_clock::now();
        pbxhost::OpenStore(path, create).reset();  // the schema, at its current version
        pbx::bench::FillSqliteCalls(path, {g_calls, g_days, g_extensions});
        std::fprintf(stderr, "pbxhost_billing_bench: sqlite: %lld calls written in %.1f s (%s)\n",
                     g_calls, SecondsSince(start), path.c_str());
      }
      sqlite = pbxhost::OpenStore(path, pbxhost::OpenOptions{});
      sqlite_console = std::make_unique<ConsoleServer>(sqlite.get(), dir);
      RegisterAll("Sqlite", sqlite.get(), sqlite_console.get());
    }
    if (engine != "sqlite") {
      cluster = std::make_unique<pbxhost::testing::PgCluster>(/*durable=*/true);
      const std::string uri = cluster->NewDatabase();
      const auto start = std::chrono::steady_clock::now();
      pbxhost::OpenStore(uri, create).reset();
      pbx::bench::FillPgCalls(uri, {g_calls, g_days, g_extensions});
      std::fprintf(stderr, "pbxhost_billing_bench: postgresql: %lld calls written in %.1f s\n",
                   g_calls, SecondsSince(start));
      pg = pbxhost::OpenStore(uri, create);
      pg_console = std::make_unique<ConsoleServer>(pg.get(), dir);
      RegisterAll("Postgresql", pg.get(), pg_console.get());
    }
  } catch (const std::exception& e) {
    Fail(e.what());
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("calls", std::to_string(g_calls));
  benchmark::AddCustomContext("days", std::to_string(g_days));
  benchmark::AddCustomContext("extensions", std::to_string(g_extensions));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  sqlite_console.reset();
  pg_console.reset();
  sqlite.reset();
  pg.reset();
  cluster.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
