// pbxhost: the reference host of the driver module.
//
//   pbxhost run [options]                    collect records or run commands
//   pbxhost request permit|bar NUMBER --category C
//   pbxhost requests                         list the queue
//   pbxhost demo                             everything against the simulator
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <string>

#include "host/demo.h"
#include "host/run.h"
#include "host/settings.h"
#include "host/stop.h"
#include "host/store.h"

namespace pbxhost {
namespace {

// What the command line may say over the config file. Each is applied only
// when given.
struct Overrides {
  std::string config;
  std::string mode, channel, parity, flow_control, database, log_file, driver, sign_on_file;
  int baud = 0, data_bits = 0, stop_bits = 0, read_timeout_ms = 0, max_retries = 0,
      response_timeout = 0;
  bool echo_mode = false;
  bool until_idle = false;
};

constexpr const char* kDefaultConfig = "pbxhost.toml";

void AddConfigOptions(CLI::App* app, Overrides* o) {
  // A later option overrides an earlier one, as on most command lines.
  app->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app->add_option("--config", o->config,
                  "settings file (TOML); default ./pbxhost.toml when it exists");
  app->add_option("--database", o->database, "SQLite file of the billing store and queue");
}

void AddRunOptions(CLI::App* app, Overrides* o) {
  AddConfigOptions(app, o);
  app->add_option("--mode", o->mode, "collect or command");
  app->add_option("--channel", o->channel, "serial:DEVICE, tcp:HOST:PORT or pty:DEVICE");
  app->add_option("--baud", o->baud, "serial line speed");
  app->add_option("--data-bits", o->data_bits, "5 to 8");
  app->add_option("--parity", o->parity, "none, odd, even, mark or space");
  app->add_option("--stop-bits", o->stop_bits, "1 or 2");
  app->add_option("--flow-control", o->flow_control, "none, xonxoff, rtscts or dtrdsr");
  app->add_option("--read-timeout", o->read_timeout_ms, "read time-out of the channel, ms");
  app->add_option("--echo-mode", o->echo_mode, "true when the exchange echoes every byte");
  app->add_option("--max-retries", o->max_retries, "failed attempts a request may have");
  app->add_option("--response-timeout", o->response_timeout,
                  "seconds a sent request may wait for its verdict");
  app->add_option("--log", o->log_file, "log file");
  app->add_option("--driver", o->driver, "path of libpbxdriver.so");
  app->add_option("--sign-on-file", o->sign_on_file,
                  "file with the two sign-on texts (mode 600); default: environment "
                  "PBXHOST_SIGNON1, PBXHOST_SIGNON2");
  app->add_flag("--until-idle", o->until_idle,
                "command mode: end once no request is queued or in hand");
}

bool Given(const CLI::App& app, const char* name) {
  const CLI::Option* opt = app.get_option_no_throw(name);
  return opt != nullptr && opt->count() > 0;
}

// Config file first, then what the command line says; then validation.
Settings MakeSettings(const CLI::App& app, const Overrides& o) {
  Settings s;
  if (!o.config.empty()) {
    LoadSettingsFile(o.config, &s);
  } else if (access(kDefaultConfig, F_OK) == 0) {
    LoadSettingsFile(kDefaultConfig, &s);
  }
  if (Given(app, "--mode")) {
    if (o.mode != "collect" && o.mode != "command") {
      throw SettingsError("--mode must be collect or command, not \"" + o.mode + "\"");
    }
    s.mode = o.mode == "command" ? Mode::kCommand : Mode::kCollect;
  }
  if (Given(app, "--channel")) ParseChannel(o.channel, &s.channel);
  if (Given(app, "--baud")) s.channel.baud = o.baud;
  if (Given(app, "--data-bits")) s.channel.data_bits = o.data_bits;
  if (Given(app, "--parity")) s.channel.parity = o.parity;
  if (Given(app, "--stop-bits")) s.channel.stop_bits = o.stop_bits;
  if (Given(app, "--flow-control")) s.channel.flow_control = o.flow_control;
  if (Given(app, "--read-timeout")) s.read_timeout_ms = o.read_timeout_ms;
  if (Given(app, "--echo-mode")) s.echo_mode = o.echo_mode;
  if (Given(app, "--max-retries")) s.max_retries = o.max_retries;
  if (Given(app, "--response-timeout")) s.response_timeout = o.response_timeout;
  if (Given(app, "--database")) s.database = o.database;
  if (Given(app, "--log")) s.log_file = o.log_file;
  if (Given(app, "--driver")) s.driver = o.driver;
  if (Given(app, "--sign-on-file")) s.sign_on_file = o.sign_on_file;
  s.until_idle = o.until_idle;
  Validate(s);
  return s;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "pbxhost: %s\n", message.c_str());
  return 2;
}

int RunCommand(const Settings& settings) {
  StopFlag stop;
  InstallStopSignals(&stop);
  RunOptions options;
  options.stops = {&stop};
  const RunResult result = RunHost(settings, options);
  UninstallStopSignals();
  if (result.exit_code != 0) {
    std::fprintf(stderr, "pbxhost: %s\n", result.error.c_str());
  }
  return result.exit_code;
}

int RequestCommand(const Settings& settings, const std::string& action,
                   const std::string& number, const std::string& category) {
  ValidateDirectoryNumber(number);
  ValidateCategory(category);
  Database db(settings.database);
  RequestQueue queue(db);
  const std::int64_t id = queue.Enqueue(action == "permit" ? "66" : "67", number, category);
  std::printf("request #%lld queued: %s %s, category %s (%s)\n", static_cast<long long>(id),
              action.c_str(), number.c_str(), category.c_str(), settings.database.c_str());
  return 0;
}

int RequestsCommand(const Settings& settings) {
  Database db(settings.database);
  RequestQueue queue(db);
  std::printf("%-5s %-7s %-16s %-8s %-8s %-9s %-6s %s\n", "id", "action", "number", "category",
              "attempts", "state", "result", "last message");
  for (const Request& r : queue.All()) {
    std::printf("%-5lld %-7s %-16s %-8s %-8d %-9s %-6s %s\n", static_cast<long long>(r.id),
                r.code == "66" ? "permit" : "bar", r.directory_number.c_str(), r.category.c_str(),
                r.attempts, r.state.c_str(), r.result.empty() ? "-" : r.result.c_str(),
                r.last_message.c_str());
  }
  return 0;
}

int Main(int argc, char** argv) {
  CLI::App app{"pbxhost: reference host of the exchange driver"};
  app.require_subcommand(1);

  Overrides run_o;
  CLI::App* run = app.add_subcommand("run", "collect call records or carry out requests");
  AddRunOptions(run, &run_o);

  Overrides req_o;
  std::string action, number, category;
  CLI::App* request = app.add_subcommand("request", "queue a permit or bar request");
  request->add_option("action", action, "permit or bar")
      ->required()
      ->check(CLI::IsMember({"permit", "bar"}));
  request->add_option("directory-number", number, "the extension's directory number")
      ->required();
  request->add_option("--category", category, "category to set")->required();
  AddConfigOptions(request, &req_o);

  Overrides list_o;
  CLI::App* requests = app.add_subcommand("requests", "list the queued and finished requests");
  AddConfigOptions(requests, &list_o);

  DemoOptions demo_o;
  CLI::App* demo = app.add_subcommand("demo", "run everything against the exchange simulator");
  demo->add_option("--dir", demo_o.directory, "directory for the demo's files (default: a new one)");
  demo->add_option("--records", demo_o.records, "call records the simulator sends");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  try {
    if (*run) return RunCommand(MakeSettings(*run, run_o));
    if (*request) return RequestCommand(MakeSettings(*request, req_o), action, number, category);
    if (*requests) return RequestsCommand(MakeSettings(*requests, list_o));
    if (*demo) return RunDemo(demo_o);
  } catch (const SettingsError& e) {
    return Fail(e.what());
  } catch (const StoreError& e) {
    return Fail(e.what());
  }
  return 0;
}

}  // namespace
}  // namespace pbxhost

int main(int argc, char** argv) {
  // A write to a closed connection or pipe is an error to handle where it
  // happens (the channel reopens), not a reason to end the process.
  signal(SIGPIPE, SIG_IGN);
  return pbxhost::Main(argc, argv);
}
