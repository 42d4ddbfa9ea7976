// The whole host at the exchange's line rate: the release-built pbxhost
// collecting from pbxsim for a set time, on SQLite and on PostgreSQL, beside
// two yardsticks fed the same lines the same way (collector_peer.py, a
// short script that commits each line and its call as the host does, and
// pbx_sync_floor, one 4 KiB write and fdatasync per outgoing call, alone
// and with the driver's trace file written as the driver writes it); then a
// command host with an empty queue. Prints the processor time, system calls,
// context switches and memory of each, per line (idle: per second), and the
// host's ratios to its yardsticks. Every collector must have kept every line
// and call that pbxsim sent, or the program fails.
//
//   pbx_host_bench [--duration S] [--rate LINES] [--baud N]
//                  [--store sqlite|postgresql|both] [--channel pty|tcp]
//                  [--idle S] [--warm-up S] [--runs N] [--short]
//                  [--syscalls perf|io] [--pbxhost FILE] [--driver FILE]
//                  [--pbxsim FILE] [--python FILE]
//
// bench/README.md tells what each figure means.
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/proc_usage.h"
#include "bench/stored_check.h"
#include "host/store/store.h"
#include "host/system/clock.h"
#include "host/system/process.h"
#include "testkit/pg_cluster.h"
#include "testkit/test_dir.h"

#if !defined(PBXHOST_PATH) || !defined(PBXSIM_PATH) || !defined(PBXDRIVER_PATH) || \
    !defined(PBX_SYNC_FLOOR_PATH) || !defined(PBX_PEER_SCRIPT) || !defined(PBX_BENCH_BUILD_TYPE)
#error "the paths of the programs it runs are given by the build"
#endif

namespace pbx::bench {
namespace {

using pbxhost::ChildProcess;
using std::chrono::milliseconds;
using std::chrono::seconds;

// SentLines divides the sent file's size by this, so a change in the length of pbxsim's generated
// lines would skew the line counts and, with them, the per-line figures.
constexpr int kSentLineBytes = 61;  // a generated line, 60 characters and LF

// The values here hold where the command line says nothing; Parse checks and overwrites them, and
// Main later fills in python and may turn perf off.
struct Options {
  double duration = 20;  // seconds measured per run
  double rate = 185;     // lines a second (pbxsim --rate)
  int baud = 115200;     // pbxsim --baud: the bytes paced as on the line
  bool sqlite = true;
  bool postgresql = true;
  bool tcp = false;
  bool collect = true;  // the collectors' runs; --only idle leaves them out
  bool idle_runs = true;  // the idle command hosts'; --only collect leaves them out
  // Below zero stands for "not given". Parse puts the duration here once all arguments are read,
  // so Idle sees a positive time.
  double idle = -1;  // seconds of idle command mode; -1: the duration
  double warm_up = 1;
  int runs = 1;
  bool perf = true;  // system calls by perf, else /proc/PID/io
  std::string pbxhost = PBXHOST_PATH;
  std::string driver = PBXDRIVER_PATH;
  std::string pbxsim = PBXSIM_PATH;
  std::string python;
};

const char kUsage[] =
    "usage: pbx_host_bench [--duration S] [--rate LINES] [--baud N]\n"
    "                      [--store sqlite|postgresql|both] [--channel pty|tcp]\n"
    "                      [--idle S] [--warm-up S] [--runs N] [--short]\n"
    "                      [--only collect|idle]\n"
    "                      [--syscalls perf|io] [--pbxhost FILE] [--driver FILE]\n"
    "                      [--pbxsim FILE] [--python FILE]\n";

// Gives nullopt for an unknown flag, a missing value or a value out of range, and Main then prints
// the usage and returns 2. Flags take effect from left to right: `--short --duration 10` measures
// 10 s, while `--duration 10 --short` measures 3 s.
std::optional<Options> Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--short") {
      o.duration = 3;
      o.idle = 2;
      o.warm_up = 0.5;
      continue;
    }
    // Flags other than --short take the next argument as their value, so one that stands last is
    // an error.
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    char* end = nullptr;
    // Tried on each value, paths included; the result counts only where a flag asks for a number.
    // The whole text must be used up and the number finite, so "20s", "", "inf" and "nan" are not
    // numeric.
    const double number = std::strtod(value.c_str(), &end);
    const bool numeric = end != value.c_str() && *end == '\0' && std::isfinite(number);
    if (flag == "--duration" && numeric && number > 0) {
      o.duration = number;
    } else if (flag == "--rate" && numeric && number > 0) {
      o.rate = number;
    } else if (flag == "--baud" && numeric && number >= 0 && number <= 4000000) {
      // The bounds tested above keep the cast to int in range; a fraction is cut off, and 0 is
      // accepted.
      o.baud = static_cast<int>(number);
    } else if (flag == "--idle" && numeric && number > 0) {
      o.idle = number;
    } else if (flag == "--warm-up" && numeric && number >= 0) {
      o.warm_up = number;
    } else if (flag == "--runs" && numeric && number >= 1 && number <= 1000) {
      o.runs = static_cast<int>(number);
    } else if (flag == "--store" && (value == "sqlite" || value == "postgresql" || value == "both")) {
      // Each store is switched off by the name of the other, so "both" leaves the two of them on.
      o.sqlite = value != "postgresql";
      o.postgresql = value != "sqlite";
    } else if (flag == "--only" && (value == "collect" || value == "idle")) {
      o.collect = value == "collect";
      o.idle_runs = value == "idle";
    } else if (flag == "--channel" && (value == "pty" || value == "tcp")) {
      o.tcp = value == "tcp";
    } else if (flag == "--syscalls" && (value == "perf" || value == "io")) {
      o.perf = value == "perf";
    } else if (flag == "--pbxhost") {
      o.pbxhost = value;
    } else if (flag == "--driver") {
      o.driver = value;
    } else if (flag == "--pbxsim") {
      o.pbxsim = value;
    } else if (flag == "--python") {
      o.python = value;
    } else {
      // A known flag with a bad value ends here too: `--rate 0` fails its own condition, matches
      // none of the later ones and falls through to this branch.
      return std::nullopt;
    }
  }
  // Done after the loop, so that --idle's default follows --duration wherever the two stand on the
  // command line.
  if (o.idle < 0) o.idle = o.duration;
  return o;
}

// The end of a program's output for an error message, where the cause of a failure usually stands;
// a leading "..." shows that text was cut off.
std::string Tail(const std::string& path, size_t bytes = 1500) {
  const std::string text = pbxhost::testing::ReadFile(path);
  return text.size() > bytes ? "..." + text.substr(text.size() - bytes) : text;
}

// Names the file system under the scratch folder for the report's head, because the cost of
// fdatasync, and so of the floor, depends on it. A type not listed is given by its number, and a
// failed statfs gives "?".
std::string FileSystemOf(const std::string& path) {
  struct statfs fs {};
  if (statfs(path.c_str(), &fs) != 0) return "?";
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53: return "ext4";
    case 0x01021994: return "tmpfs: fdatasync costs nothing there";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x794C7630: return "overlayfs";
    default: {
      char hex[32];
      std::snprintf(hex, sizeof hex, "file system 0x%lx", static_cast<unsigned long>(fs.f_type));
      return hex;
    }
  }
}

// Everything a run needs, made once.
struct Bench {
  Options options;
  pbxhost::SystemClock clock;  // the processes run in real time
  pbxhost::testing::TestDir scratch;
  std::string host_exe;  // a copy of pbxhost in the scratch folder (its trace goes beside it)
  std::string config;    // an empty config file, so that no ./pbxhost.toml is read
  // Stays null unless PostgreSQL is measured. Collect and Idle reach through it only for a
  // database whose name starts with "postgresql:", which they are given only when that store is
  // chosen.
  std::unique_ptr<pbxhost::testing::PgCluster> cluster;
  int next_folder = 0;

  // The counter goes on across rounds, so no run meets files of an earlier one. With everything
  // switched on a round takes seven folders: the first starts with "1-host-sqlite", the second
  // with "8-host-sqlite".
  std::string NewFolder(const std::string& what) {
    const std::string folder = scratch / (std::to_string(++next_folder) + "-" + what);
    std::filesystem::create_directory(folder);
    return folder;
  }
  void Sleep(double s) { clock.Sleep(milliseconds(std::llround(s * 1000))); }
  // Polls every 5 ms. The condition is tested ahead of the deadline, so one that already holds
  // gives true even with a timeout of zero.
  bool WaitUntil(const std::function<bool()>& done, milliseconds timeout) {
    const auto until = clock.Steady() + timeout;
    while (!done()) {
      if (clock.Steady() >= until) return false;
      clock.Sleep(milliseconds(5));
    }
    return true;
  }
};

// pbxsim on a pty or a TCP port in `folder`.
class Exchange {
 public:
  // Returns once pbxsim has written its ready file, so the channel exists before a collector is
  // started on it. A caller that passes --sent-file must name sent.txt in the same folder, since
  // SentLines and SentFile look there.
  Exchange(Bench& bench, const std::string& folder, const std::vector<std::string>& args)
      : folder_(folder), sent_(folder + "/sent.txt") {
    const std::string ready = folder + "/exchange.ready";
    std::vector<std::string> argv = {bench.options.pbxsim, "--ready-file", ready};
    if (bench.options.tcp) {
      // Port 0 lets the system choose a free port; pbxsim reports the one it got in the ready
      // file, and the source address below is built from that line.
      argv.insert(argv.end(), {"--tcp", "0"});
    } else {
      argv.insert(argv.end(), {"--pty", "--link", folder + "/exchange"});
    }
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<ChildProcess>(argv, folder + "/pbxsim.out", bench.clock);
    const std::optional<std::string> line = pbxhost::WaitForFileLine(ready, seconds(10), bench.clock);
    if (!process_->started() || !line) {
      throw std::runtime_error("pbxsim did not start: " + process_->error() +
                               Tail(folder + "/pbxsim.out"));
    }
    // On a pty the address is the link that pbxsim was told to make, and the ready file's line
    // serves only as the signal that it is there.
    source_ = bench.options.tcp ? "tcp:127.0.0.1:" + *line : folder + "/exchange";
  }

  // What pbxhost's --channel takes, and the yardsticks' argument.
  std::string HostChannel() const { return source_.rfind("tcp:", 0) == 0 ? source_ : "pty:" + source_; }
  const std::string& Source() const { return source_; }
  const std::string& SentFile() const { return sent_; }
  // Lines written whole to the channel so far.
  long long SentLines() const {
    // The error code keeps file_size from throwing while the file is not there yet: that counts as
    // 0 lines, which lets Collect poll from the start. The division drops a line only partly
    // written: 6,150 bytes are 100 lines, with 50 bytes left over.
    std::error_code ec;
    const auto size = std::filesystem::file_size(sent_, ec);
    return ec ? 0 : static_cast<long long>(size) / kSentLineBytes;
  }
  ChildProcess& process() { return *process_; }
  std::string Output() const { return Tail(folder_ + "/pbxsim.out"); }

 private:
  std::string folder_;
  std::string sent_;
  std::string source_;
  std::unique_ptr<ChildProcess> process_;
};

// The server's processes, and among them the backends of one database.
struct Server {
  pid_t postmaster = -1;
  // The children are looked up at each call, so server processes that start or end between two
  // readings change the list.
  std::vector<pid_t> Processes() const {
    std::vector<pid_t> all = ChildrenOf(postmaster);
    all.push_back(postmaster);
    return all;
  }
  std::vector<pid_t> BackendsOf(const std::string& uri) const {
    const size_t from = uri.find(":///") + 4;
    const std::string name = uri.substr(from, uri.find('?') - from);
    std::vector<pid_t> backends;
    for (const pid_t pid : ChildrenOf(postmaster)) {
      if (CommandLine(pid).find(" " + name + " ") != std::string::npos) backends.push_back(pid);
    }
    return backends;
  }
};

// The first line of postmaster.pid holds the postmaster's process number. A file that cannot be
// opened leaves -1 and one without a number gives 0, and both are refused.
Server ServerOf(const pbxhost::testing::PgCluster& cluster) {
  std::ifstream in(cluster.dir() + "/data/postmaster.pid");
  Server s;
  in >> s.postmaster;
  if (s.postmaster <= 0) throw std::runtime_error("no postmaster.pid in " + cluster.dir());
  return s;
}

// One process's (or group's) cost over the measured window.
struct Cost {
  Usage usage;
  // The -1 has to be told apart from a real count of 0: the printing functions turn it into "-"
  // and leave it out of the per-line arithmetic.
  long long syscalls = -1;  // -1: not counted
  // How many processes the closing reading found, shown in brackets beside the server's rows.
  int processes = 0;
};

// One run of a collector or an idle command host.
struct Measured {
  // Filled by Window::Close; after that Collect adds `kept`, and Idle adds `taken_ms`. For an idle
  // host `lines` stays 0, so per-line figures have no value.
  double seconds = 0;
  long long lines = 0;  // lines sent within the window (collection)
  Cost self;
  // Tells whether `backends` and `server` were measured; when false they hold only their defaults
  // and are not printed.
  bool on_server = false;
  Cost backends;  // the server's backends of the host's database
  Cost server;    // every process of the server
  std::string kept = "";  // "" when every line and call sent was kept
  // Idle command host: the longest of kTakenSamples waits from a request's
  // queuing (its commit, by another process's store) to the host's log
  // line that delivered it, in milliseconds.
  double taken_ms = NAN;
};

constexpr int kTakenSamples = 3;

// The window over which a process and, for PostgreSQL, its server are
// measured: readings at its start and end, system calls counted between.
class Window {
 public:
  // `lines`: how many lines have reached the collector so far (none for
  // an idle host).
  Window(Bench& bench, pid_t self, const Server* server, const std::string& database,
         const std::string& folder, std::function<long long()> lines = [] { return 0LL; })
      : bench_(bench), self_(self), server_(server), lines_(std::move(lines)) {
    // The set of backends is fixed here for the whole window, so the host must have its
    // connections open by now. Collect and Idle make the window after their warm-up for this
    // reason; a backend that starts later is left out.
    if (server_ != nullptr) backends_ = server_->BackendsOf(database);
    if (bench_.options.perf) {
      // The counters are made ahead of the first readings, so that the time it takes to set them
      // up falls outside the measured window.
      self_count_ = std::make_unique<SyscallCounter>(std::vector<pid_t>{self}, folder + "/perf.txt",
                                                     bench_.clock);
      // Without a backend there is nothing to count: the pointer stays null and, under perf,
      // Finish leaves the count at -1.
      if (!backends_.empty()) {
        backend_count_ = std::make_unique<SyscallCounter>(backends_, folder + "/perf-backends.txt",
                                                          bench_.clock);
      }
    }
    self0_ = ReadAll({self});
    backends0_ = ReadAll(backends_);
    if (server_ != nullptr) server0_ = ReadAll(server_->Processes());
    start_ = bench_.clock.Steady();
    // Lines are counted last at the start and first in Close, so the span in which they are
    // counted lies within the span of the processor readings.
    lines0_ = lines_();
  }

  // Takes the closing readings in one go before working out any figure, so the arithmetic and the
  // stopping of the counters do not add to them. Call it once, while the measured process still
  // runs.
  void Close(Measured* m) {
    m->lines = lines_() - lines0_;
    const Readings self1 = ReadAll({self_});
    const Readings backends1 = ReadAll(backends_);
    const Readings server1 = server_ != nullptr ? ReadAll(server_->Processes()) : Readings{};
    m->seconds = std::chrono::duration<double>(bench_.clock.Steady() - start_).count();
    // With no reading of the process its cost cannot be told, so the run ends in an error instead
    // of showing zeros.
    if (self1.empty()) throw std::runtime_error("the process ended within the measured time");
    m->self = Finish(self0_, self1, self_count_.get());
    if (server_ != nullptr) {
      m->on_server = true;
      m->backends = Finish(backends0_, backends1, backend_count_.get());
      // No perf counter is attached to the server as a whole: its system calls show "-" under perf
      // and come from /proc/PID/io otherwise.
      m->server = Finish(server0_, server1, nullptr);
    }
  }

 private:
  Cost Finish(const Readings& before, const Readings& after, SyscallCounter* counter) {
    Cost c;
    c.usage = SpentSince(before, after);
    c.processes = static_cast<int>(after.size());
    // Three cases: a counter gives its own count; without perf the read and write calls from /proc
    // are added up; under perf but without a counter the -1 stays.
    if (counter != nullptr) {
      c.syscalls = counter->Stop();
    } else if (!bench_.options.perf) {
      c.syscalls = c.usage.syscr + c.usage.syscw;
    }
    return c;
  }

  Bench& bench_;
  pid_t self_;
  // Not owned, and null for a run without a server. Collect and Idle declare their Server ahead of
  // the Window, so it outlives the pointer.
  const Server* server_;
  std::function<long long()> lines_;
  long long lines0_ = 0;
  std::vector<pid_t> backends_;
  std::unique_ptr<SyscallCounter> self_count_, backend_count_;
  Readings self0_, backends0_, server0_;
  pbxhost::Clock::SteadyTime start_;
};

// The kind decides more than the command line in Collect: the host has to be told to stop, while
// the others end when their input ends, and the floors are checked by counts instead of by what
// they stored.
enum class Collector { kHost, kPeer, kFloor, kFloorTrace };

// Log and spool lie in the run's own folder, so runs share no state. The exchange name "bench"
// must be the one that TakenAfter opens the store with and queues its requests for.
std::vector<std::string> HostArgs(const Bench& bench, const std::string& mode,
                                  const std::string& channel, const std::string& database,
                                  const std::string& folder) {
  return {bench.host_exe, "run",       "--config",   bench.config,         "--mode",
          mode,           "--channel", channel,      "--database",         database,
          "--log",        folder + "/pbxhost.log",   "--spool",            folder + "/pbxhost.spool",
          "--driver",     bench.options.driver,      "--exchange",         "bench"};
}

// A collector fed by pbxsim at the line rate: warm-up, then the window.
Measured Collect(Bench& bench, Collector kind, const std::string& database, int seed,
                 const std::string& folder) {
  const Options& o = bench.options;
  // pbxsim sends a second more than the window needs, then ends.
  const long long records = std::llround(std::ceil(o.rate * (o.warm_up + o.duration + 1)));
  // With the defaults `records` is 185 * (1 + 20 + 1) = 4,070; with --short it is 185 * 4.5 =
  // 832.5, rounded up to 833. The extra second keeps lines coming until the window closes, and
  // --exit-when-done then ends the input, which is what the yardsticks wait for.
  Exchange exchange(bench, folder,
                    {"--generate", "--seed", std::to_string(seed), "--count", std::to_string(records),
                     "--rate", std::to_string(o.rate), "--baud", std::to_string(o.baud),
                     "--sent-file", folder + "/sent.txt", "--exit-when-done"});
  std::vector<std::string> argv;
  // `database` means something else for each kind: a SQLite file or a PostgreSQL URI for the host,
  // a SQLite file for the peer, and the data file for the floors.
  switch (kind) {
    case Collector::kHost:
      argv = HostArgs(bench, "collect", exchange.HostChannel(), database, folder);
      break;
    case Collector::kPeer:
      argv = {o.python, PBX_PEER_SCRIPT, exchange.Source(), database};
      break;
    case Collector::kFloor:
      argv = {PBX_SYNC_FLOOR_PATH, exchange.Source(), database};
      break;
    case Collector::kFloorTrace:
      argv = {PBX_SYNC_FLOOR_PATH, "--trace", folder, exchange.Source(), database};
      break;
  }
  const std::string output = folder + "/collector.out";
  // Started after the exchange, whose channel it opens, and declared after it, so that it is
  // destroyed first when an exception leaves this function.
  ChildProcess collector(argv, output, bench.clock);
  // Builds the exception but does not throw it. The message carries the ends of both programs'
  // output, and of the host's log, so the cause can be read from it without the run's folder.
  const auto fail = [&](const std::string& what) {
    return std::runtime_error(what + "\n" + argv[0] + ": " + collector.error() + Tail(output) +
                              (kind == Collector::kHost ? Tail(folder + "/pbxhost.log") : "") +
                              "\npbxsim: " + exchange.Output());
  };
  // The warm-up starts at the first line sent and not at the collector's start, so a slow start,
  // such as an interpreter's, does not eat into it.
  if (!bench.WaitUntil([&] { return exchange.SentLines() > 0; }, seconds(30))) {
    throw fail("no line reached the collector in 30 s");
  }
  bench.Sleep(o.warm_up);
  if (!collector.running()) throw fail("the collector ended before its measured time");

  // Only the host on PostgreSQL has a server to measure; an empty optional becomes the null
  // pointer that Window takes for "none".
  std::optional<Server> server;
  if (kind == Collector::kHost && database.rfind("postgresql:", 0) == 0) {
    server = ServerOf(*bench.cluster);
  }
  Measured m;
  Window window(bench, collector.pid(), server ? &*server : nullptr, database, folder,
                [&] { return exchange.SentLines(); });
  bench.Sleep(o.duration);
  window.Close(&m);

  // The time the lines still to come need at the set rate, and 30 s of grace. With the defaults
  // about 185 lines are left when the window closes: 1000 * 185 / 185 = 1,000 ms, so the wait is
  // at most about 31 s.
  const auto rest =
      milliseconds(std::llround(1000 * (records - exchange.SentLines()) / o.rate)) + seconds(30);
  if (exchange.process().Wait(rest) != 0) throw fail("pbxsim did not send its lines and end");
  // The host would go on waiting for lines, so it is terminated, and must still end with status 0.
  // The yardsticks get no signal: they have to see the end of their input and finish by
  // themselves.
  if (kind == Collector::kHost) {
    bench.Sleep(1);  // the last line's commit
    if (const int status = collector.Terminate(); status != 0) {
      throw fail("pbxhost ended with status " + std::to_string(status));
    }
  } else if (collector.Wait(seconds(30)) != 0) {
    throw fail("the collector did not end well at the end of its input");
  }

  // Read only now that both programs have ended, so neither the record of what was sent nor the
  // collector's store can still change.
  const Kept sent = ReadSent(exchange.SentFile());
  switch (kind) {
    case Collector::kHost: m.kept = Compare(sent, ReadHostStore(database)); break;
    case Collector::kPeer: m.kept = Compare(sent, ReadPeerDatabase(database)); break;
    case Collector::kFloor:
    case Collector::kFloorTrace: {
      // A floor stores no lines to compare, only prints its totals. Output that does not match the
      // pattern leaves -1, a value that no number of sent lines can have.
      long long lines = -1, calls = -1;
      std::sscanf(pbxhost::testing::ReadFile(output).c_str(), "lines %lld calls %lld", &lines, &calls);
      m.kept = CompareCounts(sent, lines, calls);
      break;
    }
  }
  return m;
}

// How long the idle host at `database` takes to deliver a request queued
// by another connection, as `pbxhost request` queues one: the longest of
// kTakenSamples, each queued some time after the one before finished, at
// no fixed phase of the host's waits. Read from the host's log every
// millisecond.
double TakenAfter(Bench& bench, const std::string& database, const std::string& log) {
  pbxhost::OpenOptions options;
  // The same exchange name that HostArgs gives the host.
  options.exchange = "bench";
  const std::unique_ptr<pbxhost::Store> store = pbxhost::OpenStore(database, options);
  // Reads the whole log again at each try, so a line already there is found at once. The search
  // text goes on after the number with a blank, so "request #1 delivered" does not match request
  // #11.
  const auto logged = [&](const std::string& what, milliseconds timeout) {
    const auto until = bench.clock.Steady() + timeout;
    while (pbxhost::testing::ReadFile(log).find(what) == std::string::npos) {
      if (bench.clock.Steady() >= until) return false;
      bench.clock.Sleep(milliseconds(1));
    }
    return true;
  };
  double longest = 0;
  for (int i = 0; i < kTakenSamples; ++i) {
    // Pauses of 173, 484 and 795 ms, so that the requests fall at different points of any regular
    // wait of the host.
    bench.clock.Sleep(milliseconds(173 + 311 * i));
    const std::int64_t id = store->Enqueue("bench", "66", std::to_string(201 + i), "5");
    // Taken after Enqueue has returned, so the time spent queuing is not part of the figure.
    const auto queued = bench.clock.Steady();
    const std::string name = "request #" + std::to_string(id);
    if (!logged(name + " delivered", seconds(10))) {
      throw std::runtime_error(name + " was not delivered within 10 s");
    }
    longest = std::max(longest, std::chrono::duration<double, std::milli>(bench.clock.Steady() -
                                                                           queued).count());
    // The next request has to meet an idle host again, so this one must be finished and not merely
    // delivered.
    if (!logged(name + " finished", seconds(30))) {
      throw std::runtime_error(name + " was not finished within 30 s");
    }
  }
  return longest;
}

// A command host with an empty queue, against pbxsim's command interface.
Measured Idle(Bench& bench, const std::string& database, const std::string& folder) {
  // Without --generate and --exit-when-done pbxsim is not asked to send lines or to end, and stays
  // there for the host until this function returns.
  Exchange exchange(bench, folder, {});
  const std::vector<std::string> argv =
      HostArgs(bench, "command", exchange.HostChannel(), database, folder);
  const std::string output = folder + "/collector.out";
  ChildProcess host(argv, output, bench.clock);
  const auto fail = [&](const std::string& what) {
    return std::runtime_error(what + "\n" + host.error() + Tail(output) +
                              Tail(folder + "/pbxhost.log") + "\npbxsim: " + exchange.Output());
  };
  const std::string log = folder + "/pbxhost.log";
  // The first line in the log is taken as the sign that the host is up; the warm-up is counted
  // from there.
  if (!pbxhost::WaitForFileLine(log, seconds(30), bench.clock)) throw fail("pbxhost did not start");
  bench.Sleep(bench.options.warm_up + 1);  // past its lease and first fetches
  if (!host.running()) throw fail("pbxhost ended");

  std::optional<Server> server;
  if (database.rfind("postgresql:", 0) == 0) server = ServerOf(*bench.cluster);
  Measured m;
  Window window(bench, host.pid(), server ? &*server : nullptr, database, folder);
  bench.Sleep(bench.options.idle);
  window.Close(&m);
  // The requests are queued only after the window is closed, so the work of taking them does not
  // count as the cost of an idle host.
  m.taken_ms = TakenAfter(bench, database, log);
  if (!host.running()) throw fail("pbxhost ended while it took the requests");
  if (const int status = host.Terminate(); status != 0) {
    throw fail("pbxhost ended with status " + std::to_string(status));
  }
  return m;
}

// --- Figures

double PerLine(double value, const Measured& m) { return m.lines > 0 ? value / m.lines : NAN; }
// Example: 185 lines/s for 20 s are 3,700 lines; 740 ms of processor time are 740,000 us, which
// makes 200 us per line.
double UsPerLine(const Cost& c, const Measured& m) { return PerLine(c.usage.cpu_ns / 1e3, m); }
// The share of one core: 740 ms within 20 s are 3.7 %. For a group of processes it can go beyond
// 100.
double CoreShare(const Cost& c, const Measured& m) { return 100.0 * c.usage.cpu_ns / (m.seconds * 1e9); }
// Worked out from clock ticks and not from cpu_ns, so it is coarse when little time was used; with
// no tick at all there is no share to give.
double SystemShare(const Cost& c) {
  const long long ticks = c.usage.user_ticks + c.usage.system_ticks;
  return ticks > 0 ? 100.0 * c.usage.system_ticks / ticks : NAN;
}
// The -1 of an uncounted cost must become NAN here, or it would show up as a small negative
// figure.
double SyscallsPerLine(const Cost& c, const Measured& m) {
  return c.syscalls < 0 ? NAN : PerLine(static_cast<double>(c.syscalls), m);
}
double PerSecond(double value, const Measured& m) { return value / m.seconds; }
double MiB(long long kb) { return kb / 1024.0; }

// A figure `width` wide, "-" when there is none.
std::string Shown(double value, int width, int precision) {
  // A width of 0 means no padding, which PrintCost uses to join two figures with a "+".
  char text[64];
  if (std::isnan(value)) {
    std::snprintf(text, sizeof text, "%*s", width, "-");
  } else {
    std::snprintf(text, sizeof text, "%*.*f", width, precision, value);
  }
  return text;
}

// The widths here must stay in step with those in PrintCost, or the columns no longer stand under
// their heads.
void PrintCollectionHead() {
  std::printf("  %-22s %6s %7s %8s %6s %5s %9s %13s %7s %7s  %s\n", "collector", "lines", "lines/s",
              "us/line", "%core", "sys%", "calls/ln", "switches/ln", "HWM MiB", "RSS MiB", "kept");
}

// Leaves the line open, since PrintCollection ends it with or without a verdict on the lines kept.
// The server's rows are divided by the host's lines too, so their costs can be added to the
// host's. With `memory` false both memory columns show "-".
void PrintCost(const std::string& name, const Cost& c, const Measured& m, bool memory) {
  const std::string switches = Shown(PerLine(c.usage.voluntary, m), 0, 2) + "+" +
                               Shown(PerLine(c.usage.involuntary, m), 0, 2);
  std::printf("  %-22s %6lld %s %s %s %s %s %13s %s %s", name.c_str(), m.lines,
              Shown(m.lines / m.seconds, 7, 1).c_str(), Shown(UsPerLine(c, m), 8, 1).c_str(),
              Shown(CoreShare(c, m), 6, 2).c_str(), Shown(SystemShare(c), 5, 1).c_str(),
              Shown(SyscallsPerLine(c, m), 9, 1).c_str(), switches.c_str(),
              Shown(memory ? MiB(c.usage.hwm_kb) : NAN, 7, 1).c_str(),
              Shown(memory ? MiB(c.usage.rss_kb) : NAN, 7, 1).c_str());
}

// Prints the host's or yardstick's row with its verdict, then the server's rows, if any. The flush
// makes each result visible when its run ends, even when the output goes to a file.
void PrintCollection(const std::string& name, const Measured& m) {
  PrintCost(name, m.self, m, true);
  std::printf("  %s\n", m.kept.empty() ? "all" : ("LOST: " + m.kept).c_str());
  if (m.on_server) {
    PrintCost("  its backends (" + std::to_string(m.backends.processes) + ")", m.backends, m, true);
    std::printf("\n");
    PrintCost("  whole server (" + std::to_string(m.server.processes) + ")", m.server, m, false);
    std::printf("\n");
  }
  std::fflush(stdout);
}

void PrintIdleHead() {
  std::printf("  %-22s %7s %6s %10s %10s %7s %7s %9s\n", "idle command host", "seconds", "%core",
              "wake-ups/s", "syscalls/s", "HWM MiB", "RSS MiB", "taken ms");
}

// Wake-ups are the voluntary context switches: a process that sleeps and is woken has given up the
// processor once. `taken_ms` belongs to the host alone, so the backends' row leaves it at NAN and
// shows "-".
void PrintIdleCost(const std::string& name, const Cost& c, const Measured& m,
                   double taken_ms = NAN) {
  std::printf("  %-22s %s %s %s %s %s %s %s\n", name.c_str(), Shown(m.seconds, 7, 1).c_str(),
              Shown(CoreShare(c, m), 6, 2).c_str(),
              Shown(PerSecond(c.usage.voluntary, m), 10, 1).c_str(),
              Shown(c.syscalls < 0 ? NAN : PerSecond(c.syscalls, m), 10, 1).c_str(),
              Shown(MiB(c.usage.hwm_kb), 7, 1).c_str(), Shown(MiB(c.usage.rss_kb), 7, 1).c_str(),
              Shown(taken_ms, 9, 1).c_str());
}

void PrintIdle(const std::string& name, const Measured& m) {
  PrintIdleCost(name, m.self, m, m.taken_ms);
  if (m.on_server) {
    PrintIdleCost("  its backends (" + std::to_string(m.backends.processes) + ")", m.backends, m);
  }
  std::fflush(stdout);
}

// One round: every collector once on the same stream (one seed), then the
// idle command hosts.
struct Round {
  // An empty optional is a run that the options left out; PrintSummary turns it into NAN and skips
  // it.
  std::optional<Measured> host_sqlite, host_postgresql, peer, floor, floor_trace, idle_sqlite,
      idle_postgresql;
};

void RunCollectors(Bench& bench, int seed, Round* out);
void RunIdleHosts(Bench& bench, Round* out);

Round RunRound(Bench& bench, int number) {
  const Options& o = bench.options;
  // The round's number is the seed: collectors within a round get the same lines, the next round
  // gets others, and a repeated benchmark goes through the same seeds again.
  const int seed = number;
  Round r;
  std::printf("round %d of %d (pbxsim --seed %d)\n", number, o.runs, seed);
  if (o.collect) RunCollectors(bench, seed, &r);
  if (o.idle_runs) RunIdleHosts(bench, &r);
  std::printf("\n");
  return r;
}

// The collectors run one after another, so that they do not compete for the processor and disk.
// Peer and floors run whichever store is chosen, because the ratios of both hosts are taken
// against them.
void RunCollectors(Bench& bench, int seed, Round* out) {
  const Options& o = bench.options;
  Round& r = *out;
  PrintCollectionHead();
  if (o.sqlite) {
    const std::string folder = bench.NewFolder("host-sqlite");
    r.host_sqlite = Collect(bench, Collector::kHost, folder + "/pbxhost.db", seed, folder);
    PrintCollection("host, sqlite", *r.host_sqlite);
  }
  {
    const std::string folder = bench.NewFolder("peer");
    r.peer = Collect(bench, Collector::kPeer, folder + "/peer.db", seed, folder);
    PrintCollection("python peer, sqlite", *r.peer);
  }
  {
    const std::string folder = bench.NewFolder("floor");
    r.floor = Collect(bench, Collector::kFloor, folder + "/floor.dat", seed, folder);
    PrintCollection("floor, fdatasync/call", *r.floor);
  }
  {
    const std::string folder = bench.NewFolder("floor-trace");
    r.floor_trace = Collect(bench, Collector::kFloorTrace, folder + "/floor.dat", seed, folder);
    PrintCollection("floor + driver's trace", *r.floor_trace);
  }
  if (o.postgresql) {
    const std::string folder = bench.NewFolder("host-postgresql");
    // A new database for each run in the cluster that all rounds share, so the check finds no
    // lines of an earlier run.
    r.host_postgresql = Collect(bench, Collector::kHost, bench.cluster->NewDatabase(), seed, folder);
    PrintCollection("host, postgresql", *r.host_postgresql);
  }
}

void RunIdleHosts(Bench& bench, Round* out) {
  const Options& o = bench.options;
  Round& r = *out;
  PrintIdleHead();
  if (o.sqlite) {
    const std::string folder = bench.NewFolder("idle-sqlite");
    r.idle_sqlite = Idle(bench, folder + "/pbxhost.db", folder);
    PrintIdle("host, sqlite", *r.idle_sqlite);
  }
  if (o.postgresql) {
    const std::string folder = bench.NewFolder("idle-postgresql");
    r.idle_postgresql = Idle(bench, bench.cluster->NewDatabase(), folder);
    PrintIdle("host, postgresql", *r.idle_postgresql);
  }
}

// --- The summary: each figure's median over the rounds (ratios taken
// within a round, so that both sides saw the same machine).

struct Figure {
  // One row of the summary: its label and how to get its value from a round.
  std::string name;
  std::function<double(const Round&)> of;  // NAN: not in this round
};

// Each figure is a function from a round to a number. The small lambdas below build these
// functions from pointers to members of Round and Measured, so a new row needs only an entry in
// the table.
void PrintSummary(const std::vector<Round>& rounds) {
  // From a member of Round to a function that gives the address of that run's result, or null when
  // it did not run. The address points into the round, so it must not outlive it.
  const auto m = [](const std::optional<Measured> Round::*part) {
    return [part](const Round& r) -> const Measured* { return (r.*part) ? &*(r.*part) : nullptr; };
  };
  const auto us = [](const std::optional<Measured> Round::*part, Cost Measured::*cost) {
    return [part, cost](const Round& r) {
      return (r.*part) ? UsPerLine((*(r.*part)).*cost, *(r.*part)) : double(NAN);
    };
  };
  // A NAN on either side makes the quotient NAN, so a ratio drops out of a round in which one of
  // its two runs is missing.
  const auto ratio = [](std::function<double(const Round&)> a, std::function<double(const Round&)> b) {
    return [a, b](const Round& r) { return a(r) / b(r); };
  };
  using R = Round;
  using M = Measured;
  const auto host_sqlite = us(&R::host_sqlite, &M::self);
  const auto host_pg = us(&R::host_postgresql, &M::self);
  const auto backends = us(&R::host_postgresql, &M::backends);
  const auto server = us(&R::host_postgresql, &M::server);
  const auto peer = us(&R::peer, &M::self);
  const auto floor = us(&R::floor, &M::self);
  const auto floor_trace = us(&R::floor_trace, &M::self);
  // The host's own time and that of its backends together, to set against the peer, which does its
  // database work within its own process.
  const auto host_pg_and_backends = [=](const Round& r) { return host_pg(r) + backends(r); };
  const auto syscalls = [m](const std::optional<Measured> Round::*part) {
    return [m, part](const Round& r) -> double {
      const Measured* x = m(part)(r);
      return x != nullptr ? SyscallsPerLine(x->self, *x) : NAN;
    };
  };
  // One function for two figures: wake-ups per second when `wakeups` is true, otherwise the
  // percentage of a core.
  const auto idle = [m](const std::optional<Measured> Round::*part, Cost Measured::*cost,
                        bool wakeups) {
    return [m, part, cost, wakeups](const Round& r) -> double {
      const Measured* x = m(part)(r);
      if (x == nullptr) return NAN;
      return wakeups ? PerSecond((x->*cost).usage.voluntary, *x) : CoreShare(x->*cost, *x);
    };
  };
  const auto taken = [m](const std::optional<Measured> Round::*part) {
    return [m, part](const Round& r) -> double {
      const Measured* x = m(part)(r);
      return x == nullptr ? NAN : x->taken_ms;
    };
  };
  const std::vector<Figure> figures = {
      {"host, sqlite: us of CPU per line", host_sqlite},
      {"python peer: us per line", peer},
      {"floor (fdatasync per call): us per line", floor},
      {"host, sqlite / python peer", ratio(host_sqlite, peer)},
      {"floor + driver's trace: us per line", floor_trace},
      {"host, sqlite / floor", ratio(host_sqlite, floor)},
      {"host, sqlite / floor + driver's trace", ratio(host_sqlite, floor_trace)},
      {"host, postgresql: us per line (pbxhost)", host_pg},
      {"  its server backends: us per line", backends},
      {"  whole server: us per line", server},
      {"host, postgresql / python peer", ratio(host_pg, peer)},
      {"host, postgresql / floor", ratio(host_pg, floor)},
      {"host + backends, postgresql / peer", ratio(host_pg_and_backends, peer)},
      {"host, sqlite: system calls per line", syscalls(&R::host_sqlite)},
      {"python peer: system calls per line", syscalls(&R::peer)},
      {"floor: system calls per line", syscalls(&R::floor)},
      {"floor + trace: system calls per line", syscalls(&R::floor_trace)},
      {"host, postgresql: system calls per line", syscalls(&R::host_postgresql)},
      {"idle, sqlite: % of a core", idle(&R::idle_sqlite, &M::self, false)},
      {"idle, sqlite: wake-ups per second", idle(&R::idle_sqlite, &M::self, true)},
      {"idle, postgresql: % of a core (pbxhost)", idle(&R::idle_postgresql, &M::self, false)},
      {"idle, postgresql: wake-ups per second", idle(&R::idle_postgresql, &M::self, true)},
      {"  its backends: % of a core", idle(&R::idle_postgresql, &M::backends, false)},
      {"idle, sqlite: request taken after, ms", taken(&R::idle_sqlite)},
      {"idle, postgresql: request taken after, ms", taken(&R::idle_postgresql)},
  };
  // Read again after the runs; beside the load in the report's head it shows whether the machine
  // was busy with other work. The zeros stay if the call fails.
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("summary of %zu round%s (load average now %.1f %.1f %.1f): median (lowest - highest)\n",
              rounds.size(), rounds.size() == 1 ? "" : "s", load[0], load[1], load[2]);
  for (const Figure& f : figures) {
    std::vector<double> values;
    for (const Round& r : rounds) {
      // NANs must be left out before the sort: they do not compare in an order that std::sort can
      // work with.
      if (const double v = f.of(r); !std::isnan(v)) values.push_back(v);
    }
    // A figure that no round has gets no row, so --store and --only shorten the table.
    if (values.empty()) continue;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    // With an odd count the middle value, for 210, 190 and 200 that is 200; with an even count the
    // mean of the two in the middle, for 190, 200, 210 and 240 that is 205.
    const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    std::printf("  %-42s %9.2f  (%.2f - %.2f)\n", f.name.c_str(), median, values.front(),
                values.back());
  }
}

// Returns 2 when the command line is wrong or no python3 is found, 1 when a collector lost
// something and 0 otherwise; exceptions are left to main.
int Main(int argc, char** argv) {
  const std::optional<Options> options = Parse(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  Bench bench;
  bench.options = *options;
  // A reference and not a copy: the python path and the change away from perf below must reach
  // Collect and Window, which read bench.options.
  Options& o = bench.options;
  if (o.python.empty()) o.python = FindOnPath("python3");
  if (o.python.empty()) {
    std::fprintf(stderr, "pbx_host_bench: no python3 on PATH (--python FILE)\n");
    return 2;
  }
  std::string why_not_perf;
  // Perf is tried out once before anything is measured. If it does not work here, the /proc
  // counters take its place for the whole program, and the reason is printed in the report's head.
  if (o.perf && !SyscallCounter::Works(bench.scratch.path(), bench.clock, &why_not_perf)) {
    o.perf = false;
  }
  bench.host_exe = bench.scratch / "pbxhost";
  std::filesystem::copy_file(o.pbxhost, bench.host_exe);
  // copy_file takes over the mode of the source; this gives the owner full rights to the copy,
  // whatever the source allowed.
  std::filesystem::permissions(bench.host_exe, std::filesystem::perms::owner_all);
  bench.config = bench.scratch / "pbxhost.toml";
  pbxhost::testing::WriteFile(bench.config, "");

  std::printf("pbx_host_bench (%s build): %g s measured per run after %g s of warm-up, %g lines/s "
              "(pbxsim --rate %g --baud %d), %s; %d round%s\n",
              PBX_BENCH_BUILD_TYPE, o.duration, o.warm_up, o.rate, o.rate, o.baud,
              o.tcp ? "tcp" : "pty", o.runs, o.runs == 1 ? "" : "s");
  if (std::strcmp(PBX_BENCH_BUILD_TYPE, "Release") != 0) {
    std::printf("  not a release build: its figures do not compare with a release build's\n");
  }
  std::printf("  pbxhost %s, module %s\n", o.pbxhost.c_str(), o.driver.c_str());
  // The second arm's text is a temporary string that lives until the end of this printf statement,
  // so its c_str() is still valid when it is printed.
  std::printf("  system calls: %s\n",
              o.perf ? "perf stat -e raw_syscalls:sys_enter"
                     : ("/proc/PID/io syscr + syscw (read- and write-like calls only)" +
                        (why_not_perf.empty() ? "" : "; " + why_not_perf))
                           .c_str());
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("  scratch %s (%s); %ld CPUs; load average %.1f %.1f %.1f\n\n",
              bench.scratch.path().c_str(), FileSystemOf(bench.scratch.path()).c_str(),
              sysconf(_SC_NPROCESSORS_ONLN), load[0], load[1], load[2]);
  std::fflush(stdout);

  // Made once, ahead of the first round, so that starting the server falls into no measured
  // window.
  if (o.postgresql) bench.cluster = std::make_unique<pbxhost::testing::PgCluster>(/*durable=*/true);
  std::vector<Round> rounds;
  // A loss does not stop the program: the remaining rounds and the summary still come, and the
  // exit status tells of it at the end.
  bool all_kept = true;
  for (int n = 1; n <= o.runs; ++n) {
    rounds.push_back(RunRound(bench, n));
    // Pointers, so that the results are not copied. Runs left out are skipped, and the idle hosts
    // are not listed because they are sent no lines to keep.
    for (const auto* m : {&rounds.back().host_sqlite, &rounds.back().host_postgresql,
                          &rounds.back().peer, &rounds.back().floor,
                          &rounds.back().floor_trace}) {
      if (*m && !(*m)->kept.empty()) all_kept = false;
    }
  }
  PrintSummary(rounds);
  if (!all_kept) {
    std::printf("\nFAILED: a collector did not keep every line and call sent (LOST above)\n");
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace pbx::bench

int main(int argc, char** argv) {
  try {
    return pbx::bench::Main(argc, argv);
  } catch (const std::exception& e) {
    // Brings out the figures already printed before the error, so they stand in the right order
    // when both streams go to one file.
    std::fflush(stdout);
    std::fprintf(stderr, "pbx_host_bench: %s\n", e.what());
    return 1;
  }
}
