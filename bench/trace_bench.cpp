// The trace file through the system's platform layer, against the three
// system calls that it makes for one line (open for appending, one write,
// close), and against the five of an append in two writes (open, seek,
// write, write, close).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>

#include "bench/bench_host.h"
#include "bench/bench_platform.h"
#include "bench/floor.h"
#include "bench/options.h"
#include "platform/system_platform.h"
#include "records/trace.h"

namespace pbx::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kRecord[] = "03151435 00230   12 M                 123                201";
static_assert(sizeof kRecord - 1 == 60);

// A host whose Log counts the trace's failure lines.
struct TraceHost : IdleCallbacks {
  long long logs = 0;
  void Log(const Timestamp*, const char*) { ++logs; }
  DriverContext Context() { return ContextFor(this); }
};

// What the trace writes for a record: "HH:MM:SS: " and the record, and
// with its CR LF in one write.
std::string DirectLine() { return std::string("14:03:07: ") + kRecord; }
std::string DirectLineWithEnd() { return DirectLine() + "\r\n"; }

std::string FloorPath() { return ScratchDir().path() + "/floor.trace"; }

void ReportLines(benchmark::State& state) {
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}

void BM_TraceAppend(benchmark::State& state) {
  TraceHost host;
  const DriverContext context = host.Context();
  TempDirPlatform platform(ScratchDir().path());
  ScratchDir().Clear();
  TraceFile trace(context, platform);
  for (auto _ : state) trace.Append(kRecord, 60);
  if (host.logs != 0) state.SkipWithError("the trace reported a failure");
  ReportLines(state);
  ScratchDir().Clear();
}

void BM_TraceFiveSyscalls(benchmark::State& state) {
  const std::string path = FloorPath();
  const std::string line = DirectLine();
  ScratchDir().Clear();
  for (auto _ : state) {
    if (!AppendLineDirectly(path.c_str(), line.data(), line.size())) {
      state.SkipWithError("a direct append failed");
      break;
    }
  }
  ReportLines(state);
  ScratchDir().Clear();
}

void BM_TraceThreeSyscalls(benchmark::State& state) {
  const std::string path = FloorPath();
  const std::string line = DirectLineWithEnd();
  ScratchDir().Clear();
  for (auto _ : state) {
    if (!AppendLineInOneWrite(path.c_str(), line.data(), line.size())) {
      state.SkipWithError("a direct append failed");
      break;
    }
  }
  ReportLines(state);
  ScratchDir().Clear();
}

// Batches of driver appends and of direct ones in turn, so that both see the
// same machine and the same directory. Time reported: the driver's. The
// floor is the three calls the trace makes, or with `five_calls` the five of
// an append in two writes.
void BM_TraceVsFloor(benchmark::State& state, bool five_calls) {
  constexpr int kBatch = 64;
  TraceHost host;
  const DriverContext context = host.Context();
  TempDirPlatform platform(ScratchDir().path());
  const std::string path = FloorPath();
  const std::string line = five_calls ? DirectLine() : DirectLineWithEnd();
  const auto append = five_calls ? AppendLineDirectly : AppendLineInOneWrite;
  ScratchDir().Clear();
  TraceFile trace(context, platform);

  Clock::duration driver{};
  Clock::duration floor{};
  bool floor_first = true;
  for (auto _ : state) {
    Clock::duration d{};
    Clock::duration f{};
    for (int turn = 0; turn < 2; ++turn) {
      const auto start = Clock::now();
      if ((turn == 0) == floor_first) {
        for (int i = 0; i < kBatch; ++i) append(path.c_str(), line.data(), line.size());
        f = Clock::now() - start;
      } else {
        for (int i = 0; i < kBatch; ++i) trace.Append(kRecord, 60);
        d = Clock::now() - start;
      }
    }
    floor_first = !floor_first;
    driver += d;
    floor += f;
    state.SetIterationTime(std::chrono::duration<double>(d).count());
  }
  if (host.logs != 0) state.SkipWithError("the trace reported a failure");
  const double lines = static_cast<double>(state.iterations()) * kBatch;
  state.counters["vs_floor"] = std::chrono::duration<double>(driver).count() /
                               std::chrono::duration<double>(floor).count();
  state.counters["lines/s"] = lines / std::chrono::duration<double>(driver).count();
  state.counters["floor_lines/s"] = lines / std::chrono::duration<double>(floor).count();
  ScratchDir().Clear();
}

// What the system platform's executable path costs, which the trace
// benchmarks above leave out: the real one asks the kernel on every line.
void BM_SystemExecutablePath(benchmark::State& state) {
  SystemPlatform platform;
  char buffer[256];
  for (auto _ : state) benchmark::DoNotOptimize(platform.ExecutablePath(buffer, 255));
}

}  // namespace

void RegisterTraceBenchmarks(const Options&) {
  benchmark::RegisterBenchmark("Trace/Append", BM_TraceAppend)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Trace/ThreeSyscalls", BM_TraceThreeSyscalls)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Trace/FiveSyscalls", BM_TraceFiveSyscalls)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Trace/VsFloor", BM_TraceVsFloor, false)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Trace/VsFiveSyscalls", BM_TraceVsFloor, true)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Trace/SystemExecutablePath", BM_SystemExecutablePath)
      ->Unit(benchmark::kMicrosecond);
}

}  // namespace pbx::bench
