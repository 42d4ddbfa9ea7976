// pbxhost run: the host itself, collecting records or carrying out
// requests until a stop.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "host/cli/cli.h"
#include "host/cli/settings_options.h"
#include "host/hosting/hosting.h"
#include "host/system/system.h"
#include "common/text.h"

namespace pbxhost::cli {
namespace {

struct RunArguments {
  SettingsOptions settings;
  bool quiet = false;
};

// The driver writes its daily trace file beside this executable and says
// only "Nije uspjelo zapisivanje u TRACE datoteku" for each line it cannot
// write there: the folder, and today's file when it is there already (made
// by another user, e.g. a demo run as root), are tried once at start, and
// named when they fail.
void CheckTraceFolder(Clock& clock) {
  const std::string folder = ExecutableDirectory();
  std::string probe = folder + "/.pbxhost-trace-check-XXXXXX";
  const int fd = mkstemp(probe.data());
  if (fd < 0) {
    std::fprintf(stderr,
                 "pbxhost: the driver cannot write its trace files in %s (%s): call records "
                 "are stored, but not traced; make the folder writable for this user\n",
                 pbxcommon::EscapeControls(folder).c_str(), std::strerror(errno));
    return;
  }
  close(fd);
  unlink(probe.c_str());
  const LocalTime now = clock.Now();
  char name[32];
  std::snprintf(name, sizeof name, "/%04d%02d%02d-comm.trace", now.year, now.month, now.day);
  const std::string today = folder + name;
  const int trace = open(today.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (trace >= 0) {
    close(trace);
  } else if (errno != ENOENT) {
    std::fprintf(stderr,
                 "pbxhost: the driver cannot write today's trace file %s (%s): call records are "
                 "stored, but not traced until tomorrow's file; give it to this user\n",
                 pbxcommon::EscapeControls(today).c_str(), std::strerror(errno));
  }
}

int Run(const RunArguments& args) {
  const Settings settings = args.settings.Make();
  // Said here and, by the run, in the log.
  for (const std::string& warning : SettingWarnings(settings)) {
    std::fprintf(stderr, "pbxhost: warning: %s\n", pbxcommon::OneLine(warning).c_str());
  }
  SystemClock clock;
  CheckTraceFolder(clock);
  StopFlag stop;
  InstallStopSignals(&stop);
  InstallLogReopenSignal();
  RunOptions options;
  options.stops = {&stop};
  // Under a service manager standard output is the journal, which gets
  // the log file's lines from the file already.
  options.log_to_stdout = !args.quiet && isatty(STDOUT_FILENO) == 1;
  const RunResult result = RunHost(settings, options, clock);
  UninstallLogReopenSignal();
  UninstallStopSignals();
  if (result.exit_code != 0) {
    return ReportError(result.exit_code, result.error);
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
