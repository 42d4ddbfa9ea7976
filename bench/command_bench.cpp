// Command mode: the processor time the request loop takes while the queue is
// empty; the time from a delivered request to the last byte of its command
// against an exchange that answers at once, less the fixed sleeps; and the
// time a request really takes at the host's settings (its read time-out of
// 1000 ms, every sleep slept).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <array>
#include <cstring>
#include <string_view>

#include "bench/bench_host.h"
#include "bench/bench_platform.h"
#include "bench/options.h"
#include "driver/driver.h"
#include "platform/system_platform.h"

namespace pbx::bench {
namespace {

double Seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// An empty queue: FetchRequest finds nothing, and StopRequested turns on
// `seconds` after the first fetch, the moment from which the loop is idle.
class IdleHost : public IdleCallbacks {
 public:
  explicit IdleHost(double seconds) : seconds_(seconds) {}

  DriverContext Context() {
    DriverContext c = ContextFor(this);
    c.commandMode = 1;
    c.maxRetries = 3;
    c.responseTimeout = 30;
    return c;
  }

  bool started = false;
  double wall_start = 0;
  double cpu_start = 0;
  long switches_start = 0;
  long long fetches = 0;

 private:
  friend class pbxdriver::CallbackAccess;
  int FetchRequest(CommandRequest*) {
    if (!started) {
      started = true;
      wall_start = Seconds(CLOCK_MONOTONIC);
      cpu_start = Seconds(CLOCK_PROCESS_CPUTIME_ID);
      rusage usage{};
      getrusage(RUSAGE_SELF, &usage);
      switches_start = usage.ru_nvcsw;
    }
    ++fetches;
    return -1;
  }

  int StopRequested() {
    return started && Seconds(CLOCK_MONOTONIC) - wall_start >= seconds_ ? 1 : 0;
  }

  double seconds_;
};

void BM_CommandIdleCpu(benchmark::State& state, double seconds) {
  double wall = 0;
  double cpu = 0;
  long long fetches = 0;
  long switches = 0;
  for (auto _ : state) {
    IdleHost host(seconds);
    const DriverContext context = host.Context();
    SystemPlatform platform;
    RunDriver(context, platform);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double w = Seconds(CLOCK_MONOTONIC) - host.wall_start;
    wall += w;
    cpu += Seconds(CLOCK_PROCESS_CPUTIME_ID) - host.cpu_start;
    fetches += host.fetches;
    switches += usage.ru_nvcsw - host.switches_start;
    state.SetIterationTime(w);
  }
  state.counters["cpu_%_of_core"] = 100.0 * cpu / wall;
  state.counters["fetches/s"] = static_cast<double>(fetches) / wall;
  state.counters["wakeups/s"] = static_cast<double>(switches) / wall;
}

// An exchange that answers at once: a probe "S" with "S", every line but the
// command with the prompt "<", the command with "EXECUTED". The queue holds
// `requests` permit and bar requests; each is timed from the end of the
// FetchRequest that delivers it to the CR that ends its command, and to its
// FinishRequest. With `read_timeout_ms` a read with nothing to give waits
// that long before it answers -3, as the host's channel does.
class InstantExchangeHost : public IdleCallbacks {
 public:
  InstantExchangeHost(int requests, const long long* slept_ms, int read_timeout_ms = 0)
      : requests_(requests), slept_ms_(slept_ms), read_timeout_ms_(read_timeout_ms) {}

  DriverContext Context() {
    DriverContext c = ContextFor(this);
    c.commandMode = 1;
    c.maxRetries = 3;
    c.responseTimeout = 30;
    return c;
  }

  int delivered = 0;
  int finished = 0;
  int commands = 0;
  double latency_total = 0;      // seconds, fetch to the command's CR
  double finish_total = 0;       // seconds, fetch to FinishRequest
  long long sleeps_in_window = 0;  // ms the driver asked to sleep meanwhile

 private:
  void Answer(std::string_view bytes) {
    for (const char b : bytes) output_[tail_++ % output_.size()] = static_cast<unsigned char>(b);
  }

  void Take(unsigned char byte) {
    if (byte == 'S' && line_length_ == 0) {
      Answer("S");
      return;
    }
    if (byte != '\r') {
      if (line_length_ < line_.size()) line_[line_length_++] = static_cast<char>(byte);
      return;
    }
    const std::string_view line(line_.data(), line_length_);
    line_length_ = 0;
    if (line.substr(0, 6) == "EXCAC:") {
      latency_total += Seconds(CLOCK_MONOTONIC) - fetched_at_;
      sleeps_in_window += *slept_ms_ - slept_at_fetch_;
      ++commands;
      Answer("EXECUTED\r");
    } else {
      Answer("<");
    }
  }

  friend class pbxdriver::CallbackAccess;
  void GetSignOnText1(char* buffer, int) { std::strcpy(buffer, "BENCH"); }
  void GetSignOnText2(char* buffer, int) { std::strcpy(buffer, "BENCH"); }

  int FetchRequest(CommandRequest* request) {
    if (delivered == requests_) return 1;
    const bool permit = delivered % 2 == 0;
    HostStringAssign(&request->code, permit ? "66" : "67");
    HostStringAssign(&request->directoryNumber, "1234");
    HostStringAssign(&request->category, permit ? "5" : "2");
    request->active = 1;
    request->attempts = 0;
    ++delivered;
    slept_at_fetch_ = *slept_ms_;
    fetched_at_ = Seconds(CLOCK_MONOTONIC);
    return 0;
  }

  void FinishRequest(CommandRequest*) {
    ++finished;
    finish_total += Seconds(CLOCK_MONOTONIC) - fetched_at_;
  }

  int ReadByte(unsigned char* byte) {
    if (head_ == tail_) {
      if (read_timeout_ms_ > 0) {
        timespec wait{read_timeout_ms_ / 1000, (read_timeout_ms_ % 1000) * 1000000L};
        while (nanosleep(&wait, &wait) != 0) {
        }
      }
      return PBX_READ_TIMEOUT;
    }
    *byte = output_[head_++ % output_.size()];
    return PBX_READ_BYTE;
  }

  void WriteBytes(const unsigned char* bytes, int length) {
    for (int i = 0; i < length; ++i) Take(bytes[i]);
  }

  int StopRequested() { return 0; }

  const int requests_;
  const long long* const slept_ms_;
  const int read_timeout_ms_;
  std::array<unsigned char, 64> output_{};
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
  std::array<char, 1100> line_{};
  std::size_t line_length_ = 0;
  double fetched_at_ = 0;
  long long slept_at_fetch_ = 0;
};

void BM_CommandRequestLatency(benchmark::State& state, int requests) {
  double latency = 0;
  double wall = 0;
  long long sleeps = 0;
  long long sleeps_in_window = 0;
  for (auto _ : state) {
    TempDirPlatform platform(ScratchDir().path());
    platform.SkipSleeps();
    InstantExchangeHost host(requests, &platform.slept_ms);
    const DriverContext context = host.Context();
    const double start = Seconds(CLOCK_MONOTONIC);
    RunDriver(context, platform);
    wall += Seconds(CLOCK_MONOTONIC) - start;
    if (host.finished != requests || host.commands != requests) {
      state.SkipWithError("not every request was carried out");
      return;
    }
    latency += host.latency_total;
    sleeps += platform.slept_ms;
    sleeps_in_window += host.sleeps_in_window;
    state.SetIterationTime(host.latency_total);
  }
  const double total = static_cast<double>(state.iterations()) * requests;
  state.counters["us/request"] = 1e6 * latency / total;
  state.counters["loop_us/request"] = 1e6 * wall / total;
  state.counters["skipped_sleep_ms/request"] = static_cast<double>(sleeps_in_window) / total;
  state.counters["all_sleeps_ms/request"] = static_cast<double>(sleeps) / total;
}

// The same exchange behind a channel with the host's read time-out (1000 ms,
// host/settings.h) and the platform's real sleeps: what a request costs in
// time at the host's settings, from its fetch to its FinishRequest. The
// driver empties the input before it probes and after the verdict, and each
// emptying ends with one read that waits the whole time-out.
void BM_CommandRequestAtHostSettings(benchmark::State& state, int requests) {
  constexpr int kHostReadTimeoutMs = 1000;
  double to_command = 0;
  double to_finish = 0;
  for (auto _ : state) {
    TempDirPlatform platform(ScratchDir().path());
    const long long no_count = 0;
    InstantExchangeHost host(requests, &no_count, kHostReadTimeoutMs);
    const DriverContext context = host.Context();
    RunDriver(context, platform);
    if (host.finished != requests || host.commands != requests) {
      state.SkipWithError("not every request was carried out");
      return;
    }
    to_command += host.latency_total;
    to_finish += host.finish_total;
    state.SetIterationTime(host.finish_total);
  }
  const double total = static_cast<double>(state.iterations()) * requests;
  state.counters["ms_to_command/request"] = 1e3 * to_command / total;
  state.counters["ms_to_finish/request"] = 1e3 * to_finish / total;
  state.counters["read_timeout_ms"] = kHostReadTimeoutMs;
}

}  // namespace

void RegisterCommandBenchmarks(const Options& options) {
  benchmark::RegisterBenchmark("Command/IdleCpu", BM_CommandIdleCpu, options.idle_seconds)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kSecond);
  benchmark::RegisterBenchmark("Command/RequestLatency", BM_CommandRequestLatency,
                               options.requests_per_run)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Command/RequestAtHostSettings", BM_CommandRequestAtHostSettings,
                               options.requests_at_host_settings)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace pbx::bench
