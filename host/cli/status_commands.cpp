// pbxhost status: what the hosts on a database are doing, read from the
// database alone (the status rows each running host keeps fresh, and the
// counts of calls and requests). Its exit status is for a monitoring
// check: 0 when a host is running with a fresh heartbeat, 1 when not, in
// every format. --format csv or json gives the hosts' rows for a script.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "host/cli/cli.h"
#include "host/cli/listing.h"
#include "host/cli/settings_options.h"
#include "host/system/ole_time.h"
#include "host/store/store.h"
#include "common/text.h"

namespace pbxhost::cli {
namespace {

// A running host writes its row every 2 s; one that missed several beats
// in a row is taken for gone.
constexpr long long kFreshSeconds = 15;

struct StatusArguments {
  SettingsOptions settings;
  std::string mode;  // "" every mode
  std::string format = "table";
  CLI::App* app = nullptr;
};

// Seconds since a local "YYYY-MM-DD HH:MM:SS"; nullopt when it is none.
std::optional<long long> SecondsSince(const std::string& stamp) {
  std::tm tm{};
  char end = 0;
  if (std::sscanf(stamp.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon,
                  &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &end) != 6) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  const std::time_t then = std::mktime(&tm);
  if (then == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<long long>(std::time(nullptr) - then);
}

std::string ThisHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// A row of this machine whose process is gone ended a moment ago, fresh
// as its heartbeat may look.
bool ProcessGone(const HostStatus& s) {
  if (s.pid <= 0 || s.host_name != ThisHostName()) return false;
  return kill(static_cast<pid_t>(s.pid), 0) != 0 && errno == ESRCH;
}

std::string Or(const std::string& text, const char* none) {
  return text.empty() ? none : pbxcommon::EscapeControls(text);
}

// What the database says of a host, read against this moment.
struct HostState {
  std::optional<long long> age;  // of the heartbeat, in seconds; none when there is none
  bool gone = false;             // its process is gone (a host of this machine)
  bool running = false;
};

// A host's row and its state, read once: what is shown and the exit status
// agree.
struct Host {
  HostStatus row;
  HostState state;
};

HostState StateOf(const HostStatus& s) {
  HostState state;
  state.age = SecondsSince(s.heartbeat_at);
  state.gone = ProcessGone(s);
  state.running = state.age.has_value() && *state.age <= kFreshSeconds &&
                  *state.age >= -kFreshSeconds && !state.gone;
  return state;
}

// One host's lines.
void Describe(const Host& host) {
  const HostStatus& s = host.row;
  const HostState& state = host.state;
  const bool running = state.running;
  const std::string beat = state.age ? std::to_string(*state.age) + " s ago" : "never";
  std::printf("%s host of exchange %s: %s (heartbeat %s, %s)\n", Or(s.mode, "?").c_str(),
              Or(s.exchange, "?").c_str(),
              running ? "running" : state.gone ? "not running (its process is gone)" : "not running",
              Or(s.heartbeat_at, "none").c_str(), beat.c_str());
  std::printf("  pid %lld on %s, started %s\n", s.pid, Or(s.host_name, "?").c_str(),
              Or(s.started_at, "?").c_str());
  std::printf("  channel %s, %s\n", Or(s.channel, "?").c_str(),
              !running ? (s.connected ? "last known connected" : "last known not connected")
              : s.connected ? "connected"
                            : "not connected");
  std::printf("  last record line %s, last stored call %s\n", Or(s.last_line_at, "none").c_str(),
              Or(s.last_call_at, "none").c_str());
  std::printf("  calls held in the spool: %lld\n", s.spool_held);
  // Rows of hosts before the store's state was kept say nothing of it.
  if (!s.store_state.empty()) {
    const std::string error = s.store_error.empty() ? "" : " (" + Or(s.store_error, "") + ")";
    std::printf("  billing store: %s%s\n", Or(s.store_state, "?").c_str(),
                s.store_state == "ok" ? "" : error.c_str());
  }
}

// The hosts for a script: the keys of the console's /api/status hosts,
// with `running` as the exit status means it and the heartbeat's age.
Listing HostsListing(const std::vector<Host>& hosts) {
  Listing listing;
  listing.columns = {"exchange",     "mode",         "running",      "channel",
                     "connected",    "host_name",    "pid",          "started_at",
                     "heartbeat_at", "heartbeat_age_seconds", "last_line_at", "last_call_at",
                     "spool_held",   "store_state",  "store_error"};
  for (const auto& [s, state] : hosts) {
    listing.rows.push_back(
        {s.exchange, s.mode, state.running, s.channel, s.connected, s.host_name, s.pid,
         s.started_at, s.heartbeat_at,
         state.age ? nlohmann::ordered_json(*state.age) : nlohmann::ordered_json(nullptr),
         s.last_line_at, s.last_call_at, s.spool_held, s.store_state, s.store_error});
  }
  return listing;
}

int Status(const StatusArguments& args) {
  const Settings settings = args.settings.Make();
  if (!args.mode.empty()) ParseMode(args.mode, "--mode");
  const OutputFormat format = FormatOf(args.format);
  OpenOptions open;
  open.create = false;
  open.writable = false;
  const std::unique_ptr<Store> store = OpenStore(settings.database, open);
  if (format == OutputFormat::kTable) std::printf("database: %s\n", store->Describe().c_str());
  // Every exchange on the database unless one is asked for.
  const std::string exchange = Given(*args.app, "--exchange") ? settings.exchange : "";

  std::vector<Host> hosts;
  bool any_running = false;
  for (const HostStatus& s : store->ReadHostStatus()) {
    if (!args.mode.empty() && s.mode != args.mode) continue;
    if (!exchange.empty() && s.exchange != exchange) continue;
    hosts.push_back({s, StateOf(s)});
    any_running = hosts.back().state.running || any_running;
  }
  if (format != OutputFormat::kTable) {
    PrintListing(format, HostsListing(hosts));
    return any_running ? 0 : 1;
  }

  for (const Host& host : hosts) Describe(host);
  if (hosts.empty()) {
    std::printf("no %shost has run on this database\n",
                args.mode.empty() ? "" : (args.mode + " ").c_str());
  }

  const std::string today = DateText(Now());
  CallFilter calls_today;
  calls_today.exchange = exchange;
  calls_today.from = today;
  calls_today.to = today;
  const RequestCounts requests = store->CountRequests(exchange, today);
  std::printf("calls today (%s): %lld\n", today.c_str(), store->CountCalls(calls_today));
  std::printf("requests: %lld queued, %lld in hand, %lld finished today\n", requests.queued,
              requests.in_hand, requests.finished_today);
  return any_running ? 0 : 1;
}

}  // namespace

void AddStatusCommands(CommandLine& cli) {
  auto args = std::make_shared<StatusArguments>();
  CLI::App* status = cli.Add("status",
                             "what the hosts on the database are doing; exit status 0 when one "
                             "runs with a fresh heartbeat, 1 when none does",
                             [args] { return Status(*args); });
  args->app = status;
  args->settings.AddTo(status, OptionSet::kDatabase);
  status->add_option("--mode", args->mode, "only the host of this mode: collect or command");
  AddFormatOption(status, &args->format);
}

}  // namespace pbxhost::cli
