// The console under load: `pbxhost serve` on a SQLite store of many calls
// (10^6 by default, written as call_fill.h writes them), signed in, its
// report and calls pages and their /api/ twins asked for by 1 and by 16
// clients at once (each on a kept-alive connection of its own, going round
// the four addresses) for a set time; the latencies' p50 and p99 and the
// answers per second; then the server's resident memory before and after
// five exports of a year (/api/calls.csv, read and dropped by the client).
//
//   pbx_console_bench [--calls=N] [--seconds=S] [--exports=K] [--short]
//                     [--database=FILE] [--pbxhost=[LABEL=]PATH]...
//
// --pbxhost runs each named build in turn against the same database, in
// the order given (this build's pbxhost when none is named), so that two
// builds are measured in one run. --database keeps the store at FILE (it
// is filled once, when it is not there). --short: 20,000 calls, 1 s per
// load, one export, for CI: the figures are printed, never checked; the run
// fails only when an answer is not 200 or an export is not whole.
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/call_fill.h"
#include "bench/proc_usage.h"
#include "host/store/store.h"
#include "host/system/process.h"
#include "host/web/users.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Steady = std::chrono::steady_clock;

struct Options {
  pbx::bench::CallFill fill;
  double seconds = 10;
  int exports = 5;
  std::string database;  // "": a fresh one in the scratch folder
  std::vector<std::pair<std::string, std::string>> builds;  // label, path
};

constexpr const char* kPassword = "a bench password";
// The year the exports take and the periods the pages show, as an
// operator on 20 June 2026 would ask for them: the reports of this month so
// far (the console's default), the calls of the month (the calls run from
// 1 January 2025 for two years).
constexpr const char* kExport = "/api/calls.csv?from=2026-01-01&to=2026-12-31";
struct Address {
  const char* name;
  const char* path;
};
constexpr Address kAddresses[] = {
    {"reports page", "/reports?from=2026-06-01&to=2026-06-20"},
    {"calls page", "/calls?from=2026-06-01&to=2026-06-30"},
    {"/api/reports", "/api/reports?from=2026-06-01&to=2026-06-20"},
    {"/api/calls", "/api/calls?from=2026-06-01&to=2026-06-30"},
};
constexpr size_t kAddressCount = std::size(kAddresses);

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * values.size()));
  return values[at];
}

std::string Tail(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

long long RssKb(pid_t pid) {
  const std::optional<pbx::bench::Usage> u = pbx::bench::ReadUsage(pid);
  return u ? u->rss_kb : -1;
}

// One `pbxhost serve` on loopback, a port of its choosing, signed in.
class Server {
 public:
  Server(const std::string& pbxhost, const std::string& database, const std::string& folder,
         const std::string& label, pbxhost::Clock& clock)
      : output_(folder + "/serve-" + label + ".out") {
    const std::string users = folder + "/users";
    if (!std::filesystem::exists(users)) pbxhost::web::AddAccount(users, "bench", kPassword);
    std::filesystem::remove(output_);
    process_ = std::make_unique<pbxhost::ChildProcess>(
        std::vector<std::string>{pbxhost, "serve", "--database", database, "--users-file", users,
                                 "--listen", "127.0.0.1:0"},
        output_, clock);
    const std::optional<std::string> line = pbxhost::WaitForFileLine(output_, seconds(60), clock);
    const std::string prefix = "pbxhost serve: http://127.0.0.1:";
    if (!line || line->rfind(prefix, 0) != 0) Fail("did not start");
    port_ = std::atoi(line->c_str() + prefix.size());
    httplib::Client client("127.0.0.1", port_);
    const httplib::Result r =
        client.Post("/api/login", std::string("{\"user\":\"bench\",\"password\":\"") + kPassword + "\"}",
                    "application/json");
    if (!r || r->status != 200) Fail("the login failed");
    const std::string cookie = r->get_header_value("Set-Cookie");
    cookie_ = cookie.substr(0, cookie.find(';'));
  }
  ~Server() {
    if (process_) process_->Terminate();
  }

  [[noreturn]] void Fail(const std::string& what) const {
    throw std::runtime_error("pbxhost serve " + what + "\n" + Tail(output_));
  }

  std::unique_ptr<httplib::Client> Client() const {
    auto client = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client->set_keep_alive(true);
    client->set_read_timeout(120, 0);
    client->set_default_headers({{"Cookie", cookie_}});
    return client;
  }
  pid_t pid() const { return process_->pid(); }

 private:
  std::string output_;
  std::unique_ptr<pbxhost::ChildProcess> process_;
  int port_ = 0;
  std::string cookie_;
};

struct Load {
  std::vector<double> all;                          // ms, every answer
  std::vector<double> by_address[kAddressCount];    // ms
  double seconds = 0;
};

// `clients` threads, each on its own connection, round the addresses for
// `duration`.
Load RunLoad(const Server& server, int clients, double duration) {
  std::vector<Load> each(static_cast<size_t>(clients));
  std::atomic<bool> failed{false};
  std::string failure;
  const Steady::time_point start = Steady::now();
  const Steady::time_point end =
      start + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(duration));
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      const std::unique_ptr<httplib::Client> client = server.Client();
      Load& mine = each[static_cast<size_t>(t)];
      for (size_t i = static_cast<size_t>(t); Steady::now() < end && !failed; ++i) {
        const size_t a = i % kAddressCount;
        const Steady::time_point asked = Steady::now();
        const httplib::Result r = client->Get(kAddresses[a].path);
        const double ms = Ms(Steady::now() - asked);
        if (!r || r->status != 200) {
          if (!failed.exchange(true)) {
            failure = std::string(kAddresses[a].path) + " answered " +
                      (r ? std::to_string(r->status) : httplib::to_string(r.error()));
          }
          return;
        }
        mine.all.push_back(ms);
        mine.by_address[a].push_back(ms);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  if (failed) server.Fail(failure);
  Load sum;
  sum.seconds = std::chrono::duration<double>(Steady::now() - start).count();
  for (const Load& l : each) {
    sum.all.insert(sum.all.end(), l.all.begin(), l.all.end());
    for (size_t a = 0; a < kAddressCount; ++a) {
      sum.by_address[a].insert(sum.by_address[a].end(), l.by_address[a].begin(),
                               l.by_address[a].end());
    }
  }
  return sum;
}

// A year's CSV, read and dropped as it comes: its bytes and lines.
void Export(const Server& server, long long* bytes, long long* lines, double* ms) {
  const std::unique_ptr<httplib::Client> client = server.Client();
  *bytes = *lines = 0;
  const Steady::time_point asked = Steady::now();
  const httplib::Result r = client->Get(kExport, [&](const char* data, size_t length) {
    *bytes += static_cast<long long>(length);
    *lines += std::count(data, data + length, '\n');
    return true;
  });
  *ms = Ms(Steady::now() - asked);
  if (!r || r->status != 200) server.Fail("did not answer the export");
}

void Measure(const Options& o, const std::string& label, const std::string& pbxhost,
             const std::string& database, const std::string& folder, long long year_calls) {
  pbxhost::SystemClock clock;
  Server server(pbxhost, database, folder, label, clock);
  {
    const std::unique_ptr<httplib::Client> client = server.Client();
    for (const Address& a : kAddresses) client->Get(a.path);  // a first answer of each: warm
  }
  for (const int clients : {1, 16}) {
    const Load load = RunLoad(server, clients, o.seconds);
    std::printf("%-8s %2d client%s  all: p50 %7.1f ms  p99 %7.1f ms  %7.1f answers/s\n",
                label.c_str(), clients, clients == 1 ? " " : "s", Percentile(load.all, 0.5),
                Percentile(load.all, 0.99), static_cast<double>(load.all.size()) / load.seconds);
    for (size_t a = 0; a < kAddressCount; ++a) {
      std::printf("%-8s %2d client%s  %-13s p50 %7.1f ms  p99 %7.1f ms  (%zu answers)\n",
                  label.c_str(), clients, clients == 1 ? " " : "s", kAddresses[a].name,
                  Percentile(load.by_address[a], 0.5), Percentile(load.by_address[a], 0.99),
                  load.by_address[a].size());
    }
    std::fflush(stdout);
  }
  const long long before = RssKb(server.pid());
  long long largest = before;
  for (int i = 0; i < o.exports; ++i) {
    long long bytes = 0, lines = 0;
    double ms = 0;
    Export(server, &bytes, &lines, &ms);
    if (lines != year_calls + 1) {
      server.Fail("gave an export of " + std::to_string(lines) + " lines for " +
                  std::to_string(year_calls) + " calls");
    }
    largest = std::max(largest, RssKb(server.pid()));
    std::printf("%-8s export %d of a year: %lld calls, %.1f MB in %.0f ms\n", label.c_str(), i + 1,
                year_calls, static_cast<double>(bytes) / 1e6, ms);
  }
  const long long after = RssKb(server.pid());
  std::printf("%-8s resident memory: %.1f MB before %d exports, %.1f MB after (%+.1f MB)\n",
              label.c_str(), before / 1024.0, o.exports, after / 1024.0, (after - before) / 1024.0);
  std::fflush(stdout);
}

bool Flag(const char* arg, const char* name, std::string* value) {
  const size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  *value = arg + n + 1;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string v;
    if (std::strcmp(argv[i], "--short") == 0) {
      o.fill.calls = 20000;
      o.seconds = 1;
      o.exports = 1;
    } else if (Flag(argv[i], "--calls", &v)) {
      o.fill.calls = std::atoll(v.c_str());
    } else if (Flag(argv[i], "--seconds", &v)) {
      o.seconds = std::atof(v.c_str());
    } else if (Flag(argv[i], "--exports", &v)) {
      o.exports = std::atoi(v.c_str());
    } else if (Flag(argv[i], "--database", &v)) {
      o.database = v;
    } else if (Flag(argv[i], "--pbxhost", &v)) {
      const size_t eq = v.find('=');
      if (eq == std::string::npos) {
        o.builds.emplace_back(std::to_string(o.builds.size() + 1), v);
      } else {
        o.builds.emplace_back(v.substr(0, eq), v.substr(eq + 1));
      }
    } else {
      std::fprintf(stderr,
                   "usage: pbx_console_bench [--calls=N] [--seconds=S] [--exports=K] [--short] "
                   "[--database=FILE] [--pbxhost=[LABEL=]PATH]...\n");
      return 2;
    }
  }
  if (o.fill.calls < 1000 || o.seconds < 0 || o.exports < 0) {
    std::fprintf(stderr, "pbx_console_bench: --calls at least 1000, --seconds and --exports 0 on\n");
    return 2;
  }
  if (o.builds.empty()) o.builds.emplace_back("this", PBXHOST_PATH);
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = std::string(tmp != nullptr ? tmp : "/tmp") + "/pbx-console-bench-XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) return 1;
  int status = 0;
  try {
    const std::string database = o.database.empty() ? folder + "/calls.db" : o.database;
    if (!std::filesystem::exists(database)) {
      const Steady::time_point start = Steady::now();
      pbxhost::OpenOptions create;
      create.create = true;
      create.exchange = "main";
      pbxhost::OpenStore(database, create).reset();
      pbx::bench::FillSqliteCalls(database, o.fill);
      std::fprintf(stderr, "pbx_console_bench: %lld calls written in %.1f s\n", o.fill.calls,
                   Ms(Steady::now() - start) / 1000);
    }
    pbxhost::CallFilter year;
    year.from = "2026-01-01";
    year.to = "2026-12-31";
    pbxhost::OpenOptions reading;
    reading.writable = false;
    const long long year_calls = pbxhost::OpenStore(database, reading)->CountCalls(year);
    std::printf("pbx_console_bench: %s, %lld calls of a year; %.0f s per load\n", database.c_str(),
                year_calls, o.seconds);
    for (const auto& [label, path] : o.builds) Measure(o, label, path, database, folder, year_calls);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pbx_console_bench: %s\n", e.what());
    status = 1;
  }
  std::filesystem::remove_all(folder);
  return status;
}
