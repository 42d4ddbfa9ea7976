// pbxhost status: what the hosts on a database are doing, read from the
// database alone (the status rows each running host keeps fresh, and the
// counts of calls and requests). Its exit status is for a monitoring
// check, in every format: 0 when a host is running with a fresh heartbeat,
// 1 when none is, 3 when one runs but its line has been down for longer
// than lineDownSeconds. --format csv or json gives the hosts' rows for a
// script.
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "host/cli/cli.h"
#include "host/cli/listing.h"
#include "host/cli/settings_options.h"
#include "host/system/system.h"
#include "host/store/store.h"
#include "common/text.h"

namespace pbxhost::cli {
namespace {

constexpr int kNoneRuns = 1;
constexpr int kLineDown = 3;

struct StatusArguments {
  SettingsOptions settings;
  std::string mode;  // "" every mode
  std::string format = "table";
  CLI::App* app = nullptr;
};

std::string Or(const std::string& text, const char* none) {
  return text.empty() ? none : pbxcommon::EscapeControls(text);
}

// A host's row and its state, read once (host/store/host_state.h, the
// console's rule too): what is shown and the exit status agree.
struct Host {
  HostStatus row;
  HostState state;
};

// One host's lines.
void Describe(const Host& host) {
  const HostStatus& s = host.row;
  const HostState& state = host.state;
  const bool running = state.running;
  const std::string beat = state.heartbeat_age ? AgeText(*state.heartbeat_age) : "never";
  std::printf("%s host of exchange %s: %s (heartbeat %s, %s)\n", Or(s.mode, "?").c_str(),
              Or(s.exchange, "?").c_str(), pbxcommon::EscapeControls(StateText(s, state)).c_str(),
              Or(s.heartbeat_at, "none").c_str(), beat.c_str());
  std::printf("  pid %lld on %s, started %s\n", s.pid, Or(s.host_name, "?").c_str(),
              Or(s.started_at, "?").c_str());
  const std::string down =
      s.line_down_since.empty() ? "" : " (down since " + Or(s.line_down_since, "?") + ")";
  std::printf("  channel %s, %s%s\n", Or(s.channel, "?").c_str(),
              !running ? (s.connected ? "last known connected" : "last known not connected")
              : s.connected ? "connected"
                            : "not connected",
              s.connected ? "" : down.c_str());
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
                     "spool_held", "line_down_since", "line_down", "store_state",
                     "store_error"};
  for (const auto& [s, state] : hosts) {
    listing.rows.push_back(
        {s.exchange, s.mode, state.running, s.channel, s.connected, s.host_name, s.pid,
         s.started_at, s.heartbeat_at,
         state.heartbeat_age ? nlohmann::ordered_json(*state.heartbeat_age)
                             : nlohmann::ordered_json(nullptr),
         s.last_line_at, s.last_call_at, s.spool_held, s.line_down_since, state.line_down, s.store_state,
         s.store_error});
  }
  return listing;
}

int Status(const StatusArguments& args) {
  const Settings settings = args.settings.Make();
  if (!args.mode.empty()) ParseMode(args.mode, "--mode");
  const OutputFormat format = FormatOf(args.format);
  SystemClock clock;
  OpenOptions open;
  open.create = false;
  open.writable = false;
  open.clock = &clock;
  const std::unique_ptr<Store> store = OpenStore(settings.database, open);
  if (format == OutputFormat::kTable) std::printf("database: %s\n", store->Describe().c_str());
  // Every exchange on the database unless one is asked for.
  const std::string exchange = Given(*args.app, "--exchange") ? settings.exchange : "";

  std::vector<Host> hosts;
  bool any_running = false;
  bool any_line_down = false;
  for (const HostStatus& s : store->ReadHostStatus()) {
    if (!args.mode.empty() && s.mode != args.mode) continue;
    if (!exchange.empty() && s.exchange != exchange) continue;
    hosts.push_back({s, StateOfHost(s, clock.Now(), settings.line_down_seconds)});
    any_running = hosts.back().state.running || any_running;
    any_line_down = hosts.back().state.line_down || any_line_down;
  }
  // For a monitoring check: none runs (1), one runs with its line down (3).
  const int exit_status = !any_running ? kNoneRuns : any_line_down ? kLineDown : 0;
  if (format != OutputFormat::kTable) {
    PrintListing(format, HostsListing(hosts));
    return exit_status;
  }

  for (const Host& host : hosts) Describe(host);
  if (hosts.empty()) {
    std::printf("no %shost has run on this database\n",
                args.mode.empty() ? "" : (args.mode + " ").c_str());
  }

  const std::string today = DateText(clock.Now());
  CallFilter calls_today;
  calls_today.exchange = exchange;
  calls_today.from = today;
  calls_today.to = today;
  const RequestCounts requests = store->CountRequests(exchange, today);
  std::printf("calls today (%s): %lld\n", today.c_str(), store->CountCalls(calls_today));
  std::printf("requests: %lld queued, %lld in hand, %lld finished today\n", requests.queued,
              requests.in_hand, requests.finished_today);
  return exit_status;
}

}  // namespace

void AddStatusCommands(CommandLine& cli) {
  auto args = std::make_shared<StatusArguments>();
  CLI::App* status = cli.Add("status",
                             "what the hosts on the database are doing; exit status 0 when one "
                             "runs (a heartbeat at most 15 s old), 1 when none does or the "
                             "database cannot be read, 2 for a usage or setting error, 3 when "
                             "one runs but its line has been down for longer than the setting "
                             "lineDownSeconds (default 60)",
                             [args] { return Status(*args); });
  args->app = status;
  args->settings.AddTo(status, OptionSet::kDatabase);
  status->get_option("--exchange")
      ->description("only the hosts, calls and requests of this exchange")
      ->default_str("every exchange's");
  status->add_option("--mode", args->mode, "only the host of this mode: collect or command");
  AddFormatOption(status, &args->format);
}

}  // namespace pbxhost::cli
