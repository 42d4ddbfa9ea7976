// The benchmark program. Besides Google Benchmark's own flags it takes
// --pbx_short: short streams and a one-second idle measurement, so that a
// CI run stays under a minute.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bench/alloc_counter.h"

#include "bench/bench_platform.h"
#include "bench/options.h"

namespace pbx::bench {

Options MakeOptions(bool short_mode) {
  Options o;
  o.short_mode = short_mode;
  if (short_mode) {
    o.scaling_lines = {1000, 10000};
    o.floor_lines = 10000;
    o.idle_seconds = 1.0;
    o.requests_per_run = 50;
    o.requests_at_host_settings = 1;
  } else {
    o.scaling_lines = {1000, 10000, 100000, 1000000};
    o.floor_lines = 10000;
    o.idle_seconds = 5.0;
    o.requests_per_run = 1000;
    o.requests_at_host_settings = 3;
  }
  return o;
}

// A count of 0 allocations means something only if the counting works.
bool AllocCountingWorks() {
  if (!AllocCountingEnabled()) return true;
  const AllocCounts before = CurrentAllocCounts();
  auto object = std::make_unique<long long>(0);
  void* block = std::malloc(16);
  benchmark::DoNotOptimize(object.get());
  benchmark::DoNotOptimize(block);
  std::free(block);
  const AllocCounts after = CurrentAllocCounts();
  return after.news - before.news == 1 && after.mallocs - before.mallocs == 1;
}

}  // namespace pbx::bench

int main(int argc, char** argv) {
  bool short_mode = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--pbx_short") == 0) {
      short_mode = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;

  if (!pbx::bench::AllocCountingWorks()) {
    std::fprintf(stderr, "pbx_bench: the allocation counters do not count\n");
    return 1;
  }
  const pbx::bench::Options options = pbx::bench::MakeOptions(short_mode);
  pbx::bench::ScratchDir();  // made before any benchmark, removed at exit
  pbx::bench::RegisterCollectionBenchmarks(options);
  pbx::bench::RegisterTraceBenchmarks(options);
  pbx::bench::RegisterCommandBenchmarks(options);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
