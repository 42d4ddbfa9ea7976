// What the benchmark program runs, full or short (the CI run), and the
// registration of each group of benchmarks.
#pragma once

#include <vector>

namespace pbx::bench {

struct Options {
  bool short_mode = false;
  std::vector<long long> scaling_lines;  // stream lengths of the scaling runs
  long long floor_lines = 0;             // stream length of the runs against the floor
  double idle_seconds = 0;               // command mode with an empty queue
  int requests_per_run = 0;              // command mode with instant answers
  int requests_at_host_settings = 0;     // command mode with real waits
};

Options MakeOptions(bool short_mode);

void RegisterCollectionBenchmarks(const Options& options);
void RegisterTraceBenchmarks(const Options& options);
void RegisterCommandBenchmarks(const Options& options);

}  // namespace pbx::bench
