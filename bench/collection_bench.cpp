// Collection mode: the driver's call-record loop over a generated stream,
// against the floor of one ReadByte call per byte.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>
#include <chrono>
#include <string>

#include "bench/alloc_counter.h"
#include "bench/bench_host.h"
#include "bench/bench_platform.h"
#include "bench/floor.h"
#include "bench/line_stream.h"
#include "bench/options.h"
#include "driver/driver.h"
#include "records/decode.h"
#include "records/record_line.h"
#include "records/trace.h"

namespace pbx::bench {
namespace {

using Clock = std::chrono::steady_clock;

long long WarmupLines(long long lines) { return std::min<long long>(100, lines / 10); }

// Every line traced exactly once, every line polled, and the billing store
// given the outgoing calls and nothing else.
bool CheckRun(benchmark::State& state, const LineStream& stream, const CollectionHost& host,
              long long trace_opens) {
  std::string fault;
  if (host.lines_polled() != stream.lines) fault = "lines framed: " + std::to_string(host.lines_polled());
  else if (trace_opens != stream.lines) fault = "trace opens: " + std::to_string(trace_opens);
  else if (host.stores() != stream.outgoing) fault = "calls stored: " + std::to_string(host.stores());
  if (fault.empty()) return true;
  state.SkipWithError((fault + " of " + std::to_string(stream.lines) + " lines").c_str());
  return false;
}

void SetRates(benchmark::State& state, const LineStream& stream) {
  const auto runs = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(stream.bytes.size()) * state.iterations());
  state.counters["lines/s"] =
      benchmark::Counter(runs * static_cast<double>(stream.lines), benchmark::Counter::kIsRate);
  state.counters["records/s"] = benchmark::Counter(
      runs * static_cast<double>(stream.full_records), benchmark::Counter::kIsRate);
}

// The driver's time against the floor's over the same runs: their ratio
// under `ratio`, and each one's cost per line.
void SetAgainstFloor(benchmark::State& state, const LineStream& stream, Clock::duration driver,
                     Clock::duration floor, const char* ratio, const char* floor_per_line) {
  SetRates(state, stream);
  const double runs_lines = static_cast<double>(state.iterations()) * static_cast<double>(stream.lines);
  state.counters[ratio] = std::chrono::duration<double>(driver).count() /
                          std::chrono::duration<double>(floor).count();
  state.counters["driver_ns/line"] = std::chrono::duration<double, std::nano>(driver).count() / runs_lines;
  state.counters[floor_per_line] = std::chrono::duration<double, std::nano>(floor).count() / runs_lines;
}

// (a) The driver, tracing to a file layer that only counts. Also counts the
// heap allocations of each run once it is under way (after the first
// hundred lines, or a tenth of a short stream).
void BM_CollectionFakeFiles(benchmark::State& state) {
  const LineStream& stream = SharedLineStream(state.range(0));
  CollectionHost host(stream);
  const DriverContext context = host.Context();
  CountingPlatform platform;
  const long long warmup = WarmupLines(stream.lines);

  long long allocs_after_warmup = 0;
  long long allocs_per_run = 0;
  for (auto _ : state) {
    host.Rewind(warmup);
    platform.ClearCounts();
    const AllocCounts before = CurrentAllocCounts();
    RunDriver(context, platform);
    const AllocCounts after = CurrentAllocCounts();
    allocs_after_warmup += after.total() - host.counts_at_warmup().total();
    allocs_per_run += after.total() - before.total();
    if (!CheckRun(state, stream, host, platform.opens)) return;
  }
  SetRates(state, stream);
  if (AllocCountingEnabled()) {
    const auto runs = static_cast<double>(state.iterations());
    state.counters["allocs/line"] =
        static_cast<double>(allocs_after_warmup) / (runs * static_cast<double>(stream.lines - warmup));
    state.counters["allocs/run"] = static_cast<double>(allocs_per_run) / runs;
  }
}

// (b) The floor: the same host's ReadByte for every byte, and nothing else.
void BM_CollectionFloor(benchmark::State& state) {
  const LineStream& stream = SharedLineStream(state.range(0));
  CollectionHost host(stream);
  const DriverContext context = host.Context();
  for (auto _ : state) {
    host.Rewind(0);
    benchmark::DoNotOptimize(ReadEveryByte(context));
  }
  SetRates(state, stream);
}

// (a) and (b) in turn within every iteration, so that both see the same
// machine: the time reported is the driver's, `vs_floor` is (a)/(b).
void BM_CollectionVsFloor(benchmark::State& state) {
  const LineStream& stream = SharedLineStream(state.range(0));
  CollectionHost host(stream);
  const DriverContext context = host.Context();
  CountingPlatform platform;

  Clock::duration driver{};
  Clock::duration floor{};
  bool floor_first = true;
  for (auto _ : state) {
    Clock::duration d{};
    Clock::duration f{};
    for (int turn = 0; turn < 2; ++turn) {
      host.Rewind(0);
      platform.ClearCounts();
      const auto start = Clock::now();
      if ((turn == 0) == floor_first) {
        benchmark::DoNotOptimize(ReadEveryByte(context));
        f = Clock::now() - start;
      } else {
        RunDriver(context, platform);
        d = Clock::now() - start;
        if (!CheckRun(state, stream, host, platform.opens)) return;
      }
    }
    floor_first = !floor_first;
    driver += d;
    floor += f;
    state.SetIterationTime(std::chrono::duration<double>(d).count());
  }
  SetAgainstFloor(state, stream, driver, floor, "vs_floor", "floor_ns/line");
}

// The driver with its trace through the system's file layer, in the scratch
// directory: one day's file that grows by every line of the run.
void BM_CollectionRealTrace(benchmark::State& state) {
  const LineStream& stream = SharedLineStream(state.range(0));
  CollectionHost host(stream);
  const DriverContext context = host.Context();
  TempDirPlatform platform(ScratchDir().path());
  ScratchDir().Clear();

  for (auto _ : state) {
    host.Rewind(0);
    RunDriver(context, platform);
    if (!CheckRun(state, stream, host, stream.lines)) return;
  }
  SetRates(state, stream);
  state.counters["trace_MB"] = static_cast<double>(ScratchDir().Bytes()) / 1e6;
  // Lost trace lines would show here: every line gives the time, ": ",
  // its bytes and CR LF.
  const long long expected =
      state.iterations() * (static_cast<long long>(stream.bytes.size()) + 10 * stream.lines);
  if (ScratchDir().Bytes() != expected) state.SkipWithError("trace size differs from the lines sent");
  ScratchDir().Clear();
}

// The whole run with its real trace file against a loop that makes, for
// every line of the stream, the five system calls of an append in two
// writes (open, seek, write, write, close), with the same bytes; in
// turn within every iteration, each into a fresh directory. The time
// reported is the driver's; `vs_five_calls` = driver / loop.
void BM_CollectionRealTraceVsFiveCalls(benchmark::State& state) {
  const LineStream& stream = SharedLineStream(state.range(0));
  CollectionHost host(stream);
  const DriverContext context = host.Context();
  TempDir driver_dir;
  TempDir floor_dir;
  TempDirPlatform platform(driver_dir.path());
  const std::string floor_file = floor_dir.path() + "/floor.trace";
  // The lines as the trace writes them, less their CR LF (the loop's second
  // write): "HH:MM:SS: " and the framed bytes.
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < stream.bytes.size();) {
    std::size_t end = at;
    while (stream.bytes[end] != '\r') ++end;
    lines.push_back("12:00:00: " +
                    std::string(reinterpret_cast<const char*>(stream.bytes.data()) + at, end - at));
    at = end + 2;
  }

  Clock::duration driver{};
  Clock::duration floor{};
  bool floor_first = true;
  for (auto _ : state) {
    Clock::duration d{};
    Clock::duration f{};
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == floor_first) {
        floor_dir.Clear();
        const auto start = Clock::now();
        for (const std::string& line : lines) {
          AppendLineDirectly(floor_file.c_str(), line.data(), line.size());
        }
        f = Clock::now() - start;
      } else {
        driver_dir.Clear();
        host.Rewind(0);
        const auto start = Clock::now();
        RunDriver(context, platform);
        d = Clock::now() - start;
        if (!CheckRun(state, stream, host, stream.lines)) return;
      }
    }
    floor_first = !floor_first;
    driver += d;
    floor += f;
    state.SetIterationTime(std::chrono::duration<double>(d).count());
  }
  SetAgainstFloor(state, stream, driver, floor, "vs_five_calls", "five_calls_ns/line");
}

// The cost of a line in a run of N lines against its cost in runs of 1000,
// the same number of lines in all, in turn within every iteration. With
// `real_files` the long run's trace grows to N lines in one file, while the
// short runs start each from an empty one: `vs_1000` above 1 would mean that
// a line costs more in a long run or in a large file.
void BM_CollectionScaling(benchmark::State& state, bool real_files) {
  constexpr long long kShort = 1000;
  const LineStream& longer = SharedLineStream(state.range(0));
  const LineStream& shorter = SharedLineStream(kShort);
  const long long repeats = longer.lines / kShort;
  CollectionHost long_host(longer);
  CollectionHost short_host(shorter);
  const DriverContext long_context = long_host.Context();
  const DriverContext short_context = short_host.Context();

  CountingPlatform long_counting;
  CountingPlatform short_counting;
  TempDir long_dir;
  TempDir short_dir;
  TempDirPlatform long_files(long_dir.path());
  TempDirPlatform short_files(short_dir.path());
  Platform& long_platform = real_files ? static_cast<Platform&>(long_files) : long_counting;
  Platform& short_platform = real_files ? static_cast<Platform&>(short_files) : short_counting;

  Clock::duration long_time{};
  Clock::duration short_time{};
  bool long_first = true;
  for (auto _ : state) {
    Clock::duration l{};
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == long_first) {
        long_dir.Clear();
        long_host.Rewind(0);
        const auto start = Clock::now();
        RunDriver(long_context, long_platform);
        l = Clock::now() - start;
        if (!CheckRun(state, longer, long_host, longer.lines)) return;
      } else {
        for (long long r = 0; r < repeats; ++r) {
          short_dir.Clear();
          short_host.Rewind(0);
          const auto start = Clock::now();
          RunDriver(short_context, short_platform);
          short_time += Clock::now() - start;
          if (!CheckRun(state, shorter, short_host, shorter.lines)) return;
        }
      }
    }
    long_first = !long_first;
    long_time += l;
    state.SetIterationTime(std::chrono::duration<double>(l).count());
  }
  SetRates(state, longer);
  state.counters["vs_1000"] = std::chrono::duration<double>(long_time).count() /
                              std::chrono::duration<double>(short_time).count();
  if (real_files) state.counters["trace_MB"] = static_cast<double>(long_dir.Bytes()) / 1e6;
}

// The parts of one line's work, each alone, to show where the time of the
// loop goes: the decoding of one full record and the trace of one line
// (fake files). What the loop costs beyond their sum is the framing.
void BM_PartDecodeCallRecord(benchmark::State& state) {
  const LineStream& stream = SharedLineStream(1000);
  std::vector<std::array<char, kLineBufferSize>> records;
  for (std::size_t at = 0; at < stream.bytes.size();) {
    std::size_t end = at;
    while (stream.bytes[end] != '\r') ++end;
    if (end - at == static_cast<std::size_t>(kRecordLength)) {
      std::array<char, kLineBufferSize> line{};
      std::memcpy(line.data(), stream.bytes.data() + at, kRecordLength);
      records.push_back(line);
    }
    at = end + 2;
  }
  CollectionHost host(stream);
  const DriverContext context = host.Context();
  CountingPlatform platform;
  std::size_t next = 0;
  char line[kLineBufferSize];
  ClockMonthCache clock_month;
  for (auto _ : state) {
    std::memcpy(line, records[next].data(), kLineBufferSize);
    DecodeCallRecord(context, platform, line, clock_month);
    if (++next == records.size()) next = 0;
  }
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}

void BM_PartAppendTraceFakeFiles(benchmark::State& state) {
  const LineStream& stream = SharedLineStream(1);
  CollectionHost host(stream);
  const DriverContext context = host.Context();
  CountingPlatform platform;
  TraceFile trace(context, platform);
  const char* line = reinterpret_cast<const char*>(stream.bytes.data());
  for (auto _ : state) trace.Append(line, kRecordLength);
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}

}  // namespace

void RegisterCollectionBenchmarks(const Options& options) {
  auto* fake = benchmark::RegisterBenchmark("Collection/FakeFiles", BM_CollectionFakeFiles);
  auto* real = benchmark::RegisterBenchmark("Collection/RealTrace", BM_CollectionRealTrace);
  for (const long long lines : options.scaling_lines) {
    fake->Arg(lines);
    real->Arg(lines);
  }
  fake->Unit(benchmark::kMillisecond);
  real->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Collection/Floor", BM_CollectionFloor)
      ->Arg(options.floor_lines)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Collection/VsFloor", BM_CollectionVsFloor)
      ->Arg(options.floor_lines)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Collection/RealTraceVsFiveCalls", BM_CollectionRealTraceVsFiveCalls)
      ->Arg(options.floor_lines)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  auto* fake_scaling = benchmark::RegisterBenchmark("Collection/ScalingFakeFiles",
                                                   BM_CollectionScaling, false);
  auto* real_scaling = benchmark::RegisterBenchmark("Collection/ScalingRealTrace",
                                                   BM_CollectionScaling, true);
  for (const long long lines : options.scaling_lines) {
    if (lines <= 1000) continue;
    fake_scaling->Arg(lines);
    real_scaling->Arg(lines);
  }
  fake_scaling->UseManualTime()->Unit(benchmark::kMillisecond);
  real_scaling->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Collection/Part/DecodeCallRecord", BM_PartDecodeCallRecord);
  benchmark::RegisterBenchmark("Collection/Part/AppendTraceFakeFiles", BM_PartAppendTraceFakeFiles);
}

}  // namespace pbx::bench
