// pbxhost run: the host itself, collecting records or carrying out
// requests until a stop.
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "host/cli/cli.h"
#include "host/cli/settings_options.h"
#include "host/log.h"
#include "host/run.h"
#include "host/stop.h"

namespace pbxhost::cli {
namespace {

struct RunArguments {
  SettingsOptions settings;
  bool quiet = false;
};

int Run(const RunArguments& args) {
  const Settings settings = args.settings.Make();
  StopFlag stop;
  InstallStopSignals(&stop);
  InstallLogReopenSignal();
  RunOptions options;
  options.stops = {&stop};
  // Under a service manager standard output is the journal, which gets
  // the log file's lines from the file already.
  options.log_to_stdout = !args.quiet && isatty(STDOUT_FILENO) == 1;
  const RunResult result = RunHost(settings, options);
  UninstallLogReopenSignal();
  UninstallStopSignals();
  if (result.exit_code != 0) {
    std::fprintf(stderr, "pbxhost: %s\n", result.error.c_str());
  }
  return result.exit_code;
}

}  // namespace

void AddRunCommands(CommandLine& cli) {
  auto args = std::make_shared<RunArguments>();
  CLI::App* run = cli.Add("run",
                          "collect call records or carry out requests until SIGINT or SIGTERM "
                          "(SIGHUP reopens the log file)",
                          [args] { return Run(*args); });
  args->settings.AddTo(run, OptionSet::kRun);
  run->add_flag("-q,--quiet", args->quiet,
                "log lines to the log file only (also when standard output is not a terminal)");
}

}  // namespace pbxhost::cli
