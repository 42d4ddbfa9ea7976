// Calls per second into each store: what a collection host writes for every
// outgoing call (the record line and the call, one committed transaction,
// AddLineAndCall), as fast as one host can, then from four hosts at once,
// each with its own connection and exchange, into one database.
//
// SQLite: a file in a fresh scratch folder. PostgreSQL: a cluster of its
// own in a scratch folder (the tests' PgCluster, fsync on as on a real
// server), reached over its Unix socket.
//
//   pbx_store_bench [--calls N] [--engine sqlite|postgresql]
//
// N calls per host (default 2000). Prints one table; checks only that every
// call arrived once.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/store/store.h"
#include "testkit/pg_cluster.h"
#include "testkit/test_dir.h"

namespace {

using pbxhost::CallRecord;
using pbxhost::OpenOptions;
using pbxhost::RecordLine;
using pbxhost::Store;

// A host's n-th call, as the driver would hand it over.
void MakeCall(const std::string& exchange, int n, RecordLine* line, CallRecord* call) {
  const std::string key = exchange + ":" + std::to_string(n);
  line->key = "line:" + key;
  line->exchange = exchange;
  line->received_at = "2024-06-15 12:00:00";
  line->text = "0615120000 0012 0003 000000000000000000 " + std::to_string(3851000 + n) + "  201";
  line->fate = pbxhost::LineFate::kStored;
  line->call_key = key;
  call->key = key;
  call->exchange = exchange;
  call->start_date = "2024-06-15";
  call->start_time = "11:59:48";
  call->duration_seconds = 12 + n % 600;
  call->extension = std::to_string(200 + n % 50);
  call->dialled_number = "0038" + std::to_string(51000000 + n);
  call->pulses = 1 + n % 9;
  call->received_at = line->received_at;
  call->line_key = line->key;
}

// Calls per second for `hosts` hosts writing `calls` calls each at once.
double Rate(const std::function<std::unique_ptr<Store>()>& open, int hosts, int calls,
            const std::string& round) {
  std::vector<std::unique_ptr<Store>> stores;
  for (int h = 0; h < hosts; ++h) stores.push_back(open());
  std::vector<std::string> errors(hosts);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int h = 0; h < hosts; ++h) {
    threads.emplace_back([&, h] {
      const std::string exchange = round + "-" + std::to_string(h);
      RecordLine line;
      CallRecord call;
      for (int n = 0; n < calls; ++n) {
        MakeCall(exchange, n, &line, &call);
        const pbxhost::WriteResult r = stores[h]->AddLineAndCall(line, call);
        if (r.status != pbxhost::WriteStatus::kOk) {
          errors[h] = "call " + std::to_string(n) + ": " + r.error;
          return;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const auto& e : errors) {
    if (!e.empty()) throw std::runtime_error(e);
  }
  for (int h = 0; h < hosts; ++h) {
    pbxhost::CallFilter f;
    f.exchange = round + "-" + std::to_string(h);
    if (stores[0]->CountCalls(f) != calls) throw std::runtime_error("calls missing in " + f.exchange);
  }
  return hosts * calls / seconds;
}

void Measure(const std::string& engine, const std::string& database, int calls) {
  auto open = [&] {
    OpenOptions o;
    o.create = true;
    o.exchange = "bench";
    o.busy_timeout_ms = 30000;  // four writers on one SQLite file take turns
    return pbxhost::OpenStore(database, o);
  };
  const double one = Rate(open, 1, calls, "one");
  const double four = Rate(open, 4, calls, "four");
  std::printf("%-11s %9d %14.0f %18.0f\n", engine.c_str(), calls, one, four);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 2000;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--calls") == 0 && i + 1 < argc) {
      calls = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--engine") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: pbx_store_bench [--calls N] [--engine sqlite|postgresql]\n");
      return 2;
    }
  }
  if (calls <= 0) {
    std::fprintf(stderr, "pbx_store_bench: --calls must be positive\n");
    return 2;
  }
  try {
    std::printf("%-11s %9s %14s %18s\n", "store", "calls", "one host /s", "four hosts /s");
    if (only.empty() || only == "sqlite") {
      pbxhost::testing::TestDir dir;
      Measure("sqlite", dir / "bench.db", calls);
    }
    if (only.empty() || only == "postgresql") {
      pbxhost::testing::PgCluster cluster(/*durable=*/true);
      Measure("postgresql", cluster.NewDatabase(), calls);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pbx_store_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
