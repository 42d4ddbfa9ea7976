// `pbxhost archive` of one month of many calls (10^6 by default) while a
// collector writes: how long the month takes, how large its files are,
// and how long the collector's longest write waited (the batches of the
// deletion hold the database between them free for it).
//
//   pbx_archive_bench [--calls N] [--engine sqlite|postgresql|both] [--batch N] [--pause MS]
//
// The month (March 2026) is filled through the store's own restore path
// (lines, then calls with their totals, 10000 a transaction): a
// collector's one-call transactions would take hours for 10^6. Each call
// has its line, and every fourth line is one of no call. The collector is
// a second connection (as `pbxhost run` is another process) writing one
// line and call per transaction into the current month, as fast as the
// store takes them, with the host's busy time-out of 5 s, from before the
// archive starts until it ends. Run it from a release build.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/billing/archive.h"
#include "host/store/store.h"
#include "testkit/pg_cluster.h"
#include "testkit/test_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

pbxhost::CallRecord MakeCall(const std::string& key, const std::string& day, long long n) {
  pbxhost::CallRecord c;
  c.key = key + "-call";
  c.exchange = "pbx1";
  c.start_date = day;
  c.start_time = "10:" + std::string(n % 60 < 10 ? "0" : "") + std::to_string(n % 60) + ":00";
  c.duration_seconds = 20 + n % 600;
  c.extension = std::to_string(200 + n % 400);
  c.dialled_number = "0915" + std::to_string(1000000 + n % 8999999);
  c.pulses = static_cast<int>(n % 40);
  c.received_at = day + " 10:30:00";
  c.line_key = key;
  c.price.destination = n % 3 == 0 ? "mobile" : "local";
  c.price.cost_cents = n % 997;
  c.price.rate = c.price.destination + " every 00:00-24:00";
  c.price.tariff = "f00d";
  c.price.rated_at = c.received_at;
  return c;
}

pbxhost::RecordLine MakeLine(const std::string& key, const std::string& day,
                             pbxhost::LineFate fate) {
  pbxhost::RecordLine l;
  l.key = key;
  l.exchange = "pbx1";
  l.received_at = day + " 10:30:00";
  l.text = "0315143205 2500 12 M  0915551234  00:02:30 " + key;
  l.fate = fate;
  return l;
}

void Fill(pbxhost::Store& store, long long calls) {
  std::vector<pbxhost::RecordLine> lines;
  std::vector<pbxhost::CallRecord> batch;
  const auto flush = [&] {
    store.RestoreLines(lines);
    store.RestoreCalls(batch, true);
    lines.clear();
    batch.clear();
  };
  for (long long n = 0; n < calls; ++n) {
    const std::string day = "2026-03-" + std::string(n % 31 < 9 ? "0" : "") +
                            std::to_string(n % 31 + 1);
    const std::string key = "m-" + std::to_string(n);
    lines.push_back(MakeLine(key, day, pbxhost::LineFate::kStored));
    if (n % 4 == 0) lines.push_back(MakeLine(key + "-i", day, pbxhost::LineFate::kInternal));
    batch.push_back(MakeCall(key, day, n));
    if (batch.size() == 10000) flush();
  }
  flush();
}

struct Writes {
  long long done = 0;
  long long failed = 0;
  std::string failure;
  std::vector<double> seconds;  // each write's
};

void Run(const std::string& engine, long long calls, size_t batch, int pause_ms) {
  pbxhost::testing::TestDir dir;
  std::unique_ptr<pbxhost::testing::PgCluster> cluster;
  std::string database = dir / "pbxhost.db";
  if (engine == "postgresql") {
    cluster = std::make_unique<pbxhost::testing::PgCluster>(true);  // fsync on
    database = cluster->NewDatabase();
  }
  pbxhost::OpenOptions open;
  open.create = true;
  open.exchange = "pbx1";
  auto store = pbxhost::OpenStore(database, open);
  // The month's partitions (PostgreSQL), as a host running then made them.
  store->PrepareMonths("2026-03", 0);
  const auto fill_start = Clock::now();
  Fill(*store, calls);
  const double fill = Seconds(Clock::now() - fill_start);

  auto collector = pbxhost::OpenStore(database, open);
  std::atomic<bool> stop{false};
  Writes w;
  std::thread writer([&] {
    for (long long i = 0; !stop; ++i) {
      const std::string key = "live-" + std::to_string(i);
      const auto t0 = Clock::now();
      const pbxhost::WriteResult r = collector->AddLineAndCall(
          MakeLine(key, "2026-12-25", pbxhost::LineFate::kStored),
          MakeCall(key, "2026-12-25", i));
      w.seconds.push_back(Seconds(Clock::now() - t0));
      if (r.ok()) {
        ++w.done;
      } else if (w.failed++ == 0) {
        w.failure = r.error;
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the writer's pace alone first
  const size_t before_archive = w.seconds.size();
  pbxhost::SystemClock clock;
  pbxhost::ArchiveOptions options;
  options.batch_rows = batch;
  options.pause = std::chrono::milliseconds(pause_ms);
  const auto start = Clock::now();
  pbxhost::MonthArchive a;
  try {
    a = pbxhost::ArchiveMonth(*store, "2026-03", dir / "archive", clock, options);
  } catch (const std::exception& e) {
    stop = true;
    writer.join();
    std::fprintf(stderr, "pbx_archive_bench: %s\n", e.what());
    std::exit(1);
  }
  const double took = Seconds(Clock::now() - start);
  stop = true;
  writer.join();

  std::vector<double> alone(w.seconds.begin(), w.seconds.begin() + before_archive);
  std::vector<double> during(w.seconds.begin() + before_archive, w.seconds.end());
  std::sort(alone.begin(), alone.end());
  std::sort(during.begin(), during.end());
  const auto at = [](const std::vector<double>& v, double q) {
    return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
  };
  const auto size = [](const std::string& path) {
    std::error_code e;
    return static_cast<double>(std::filesystem::file_size(path, e)) / (1 << 20);
  };
  const std::string lines_file = pbxhost::ArchiveLinesFile(
      std::filesystem::path(a.calls_file).parent_path().string(), "2026-03");
  std::printf("%s: a month of %lld calls and %lld record lines (filled in %.1f s)\n",
              engine.c_str(), a.calls, a.lines, fill);
  std::printf("  archived in %.1f s (%s), batches of up to %zu with %d ms between: files "
              "%.1f MiB (calls) and %.1f MiB (lines)\n",
              took, a.partitions_dropped ? "its partitions dropped" : "removed by key", batch,
              pause_ms, size(a.calls_file), size(lines_file));
  std::printf("  collector alone:  %zu writes, median %.1f ms, longest %.1f ms\n", alone.size(),
              at(alone, 0.5) * 1e3, alone.empty() ? 0.0 : alone.back() * 1e3);
  std::printf("  during the archive: %zu writes, median %.1f ms, p99 %.1f ms, longest %.1f ms, "
              "%lld failed%s%s\n",
              during.size(), at(during, 0.5) * 1e3, at(during, 0.99) * 1e3,
              during.empty() ? 0.0 : during.back() * 1e3, w.failed,
              w.failed > 0 ? ": " : "", w.failure.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes
  long long calls = 1000000;
  std::string engine = "both";
  size_t batch = 5000;
  int pause_ms = 150;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--calls") {
      calls = std::atoll(argv[i + 1]);
    } else if (flag == "--engine") {
      engine = argv[i + 1];
    } else if (flag == "--batch") {
      batch = static_cast<size_t>(std::atoll(argv[i + 1]));
    } else if (flag == "--pause") {
      pause_ms = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "pbx_archive_bench: unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  for (const std::string e : {"sqlite", "postgresql"}) {
    if (engine == "both" || engine == e) Run(e, calls, batch, pause_ms);
  }
  return 0;
}
