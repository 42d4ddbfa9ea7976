// pbxsim: the exchange on the far side of the driver's channel.
//
// main parses the command line into the simulator's configuration, sets up
// the channel, the call records and the command interface from what it named
// (each step that finds a usage error reports it: one line, status 2),
// catches the signals and runs the simulator.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include <CLI/CLI.hpp>

#include "common/text.h"
#include "sim/simulator.h"

#ifndef PBX_VERSION
#error "the project's version is given by the build"
#endif

namespace {

constexpr int kUsageStatus = 2;
constexpr std::int64_t kHourMs = 3'600'000;

// Every usage error: one line on stderr, status 2.
int UsageError(const std::string& message) {
  std::fprintf(stderr, "pbxsim: %s\n", pbxcommon::OneLine(message).c_str());
  return kUsageStatus;
}

int g_signal_pipe[2] = {-1, -1};

void OnSignal(int number) {
  const unsigned char byte = static_cast<unsigned char>(number);
  const int saved = errno;
  (void)!write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

bool ReadFile(const std::string& path, std::string& text) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::stringstream buffer;
  buffer << file.rdbuf();
  text = buffer.str();
  return true;
}

std::string StripEol(std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

// The sign-on texts: from the file when one is named, else from the
// environment. They are never taken from the command line, where any user
// of the machine could read them, and never printed.
bool LoadSignOn(const std::string& path, std::vector<std::string>& texts) {
  std::string first, second;
  if (!path.empty()) {
    std::string content;
    if (!ReadFile(path, content)) return false;
    std::stringstream lines(content);
    std::getline(lines, first);
    std::getline(lines, second);
    first = StripEol(first);
    second = StripEol(second);
  } else {
    if (const char* text = std::getenv("PBXSIM_SIGN_ON_1")) first = text;
    if (const char* text = std::getenv("PBXSIM_SIGN_ON_2")) second = text;
  }
  for (const std::string& text : {first, second})
    if (!text.empty()) texts.push_back(text);
  return true;
}

// The command line: the options that go straight into the simulator's
// configuration, and the texts the set-up steps below turn into it.
struct CommandLine {
  pbxsim::SimulatorConfig config;
  bool pty = false;
  std::string connect_to;  // HOST:PORT
  std::string replay;      // file of record lines
  std::string duration_form = "mixed";
  std::string sign_on_file;
  std::string directories_file;
};

void AddChannelOptions(CLI::App& app, CommandLine& line) {
  pbxsim::SimulatorConfig& config = line.config;
  auto* pty_option =
      app.add_flag("--pty", line.pty, "Create a pseudo-terminal pair (default)")->group("Channel");
  auto* tcp_option = app.add_option("--tcp", config.tcp_port, "Listen on 127.0.0.1:PORT; 0 picks a free port")
      ->check(CLI::Range(0, 65535))->excludes(pty_option)->group("Channel");
  app.add_option("--connect", line.connect_to,
                 "Connect to a host that listens on HOST:PORT, again after every drop or refusal")
      ->excludes(pty_option)->excludes(tcp_option)->group("Channel");
  app.add_option("--reconnect-ms", config.reconnect_ms, "--connect: pause between attempts, ms")
      ->check(CLI::Range(10, 60000))->group("Channel");
  app.add_option("--ready-file", config.ready_file,
                 "Once ready, write the pty path or the TCP port here (removed at exit)")->group("Channel");
  app.add_option("--link", config.link, "pty: symbolic link to the slave (removed at exit)")->group("Channel");
  app.add_option("--baud", config.baud, "Pace output at N baud 8N1 (N/10 bytes/s); 0 = unpaced")
      ->check(CLI::Range(0, 10'000'000))->group("Channel");
}

void AddRecordOptions(CLI::App& app, CommandLine& line) {
  pbxsim::SimulatorConfig& config = line.config;
  auto* generate = app.add_flag("--generate", config.generate, "Generate call records")->group("Call records");
  app.add_option("--replay", line.replay, "Send the lines of FILE as call records")
      ->check(CLI::ExistingFile)->excludes(generate)->group("Call records");
  app.add_option("--seed", config.seed, "Seed of the generator")->group("Call records");
  app.add_option("--count", config.count, "Number of records; 0 = no limit (replay: whole file)")
      ->check(CLI::Range(0L, 1'000'000'000L))->group("Call records");
  app.add_option("--rate", config.rate, "Records a second; 0 = as fast as the line allows")
      ->check(CLI::Range(0.0, 100000.0))->group("Call records");
  app.add_option("--duration-form", line.duration_form, "seconds, tenths or mixed")
      ->check(CLI::IsMember({"seconds", "tenths", "mixed"}))->group("Call records");
  app.add_option("--sent-file", config.sent_file,
                 "Append every fully sent record line here (60 characters and LF)")->group("Call records");
  app.add_option("--start-delay", config.start_delay_ms, "Milliseconds after a client connects before the first record")
      ->check(CLI::Range(0, static_cast<int>(kHourMs)))->group("Call records");
  app.add_flag("--exit-when-done", config.exit_when_done, "Exit once the last record is out")->group("Call records");
}

void AddCommandInterfaceOptions(CLI::App& app, CommandLine& line) {
  pbxsim::SimulatorConfig& config = line.config;
  app.add_flag("--echo", config.commands.echo, "Echo every received byte")->group("Command interface");
  app.add_option("--sign-on-file", line.sign_on_file, "Sign-on texts: line 1 and line 2")
      ->check(CLI::ExistingFile)->group("Command interface");
  app.add_option("--directories", line.directories_file,
                 "Directory table: '<dir> <categories> [<initial>]' per line; default 200-299, categories 1-20")
      ->check(CLI::ExistingFile)->group("Command interface");
  app.add_option("--categories-file", config.categories_file,
                 "Category dump ('<dir> <category>' lines), written at start, on each change and on SIGUSR1")
      ->group("Command interface");
  app.add_option("--session-timeout", config.commands.session_timeout_ms,
                 "Milliseconds without input after which a dialogue returns to idle")
      ->check(CLI::Range(std::int64_t{1}, 24 * kHourMs))->group("Command interface");
}

void AddFaultOptions(CLI::App& app, CommandLine& line) {
  pbxsim::SimulatorConfig& config = line.config;
  app.add_flag("--line-down", config.line_down, "Answer nothing, print nothing (SIGUSR2 toggles)")->group("Faults");
  app.add_flag("--silence", config.commands.silence, "Give no answer to a command")->group("Faults");
  app.add_option("--delay-verdict", config.commands.verdict_delay_ms, "Send the verdict line MS milliseconds late")
      ->check(CLI::Range(std::int64_t{0}, kHourMs))->group("Faults");
  app.add_option("--talk", config.commands.talk_ms,
                 "Instead of the verdict, an answer line every 100 ms for MS milliseconds; 0 = off")
      ->check(CLI::Range(std::int64_t{0}, kHourMs))->group("Faults");
  app.add_flag("--garbage", config.commands.garbage, "Put control and high bytes inside answers and prompts")->group("Faults");
  app.add_flag("--lf-only", config.commands.lf_only, "End answer lines with LF alone")->group("Faults");
  app.add_option("--fault-commands", config.commands.fault_commands,
                 "The command faults apply to the first N commands only; 0 = every command")
      ->check(CLI::Range(0, 1'000'000))->group("Faults");
  app.add_option("--drop-after", config.drop_after, "After N full records, cut the next line and drop the connection (once)")
      ->check(CLI::Range(0L, 1'000'000'000L))->default_str("never")->group("Faults");
  app.add_option("--drop-at-byte", config.drop_at_byte, "Bytes of the cut line that are sent")
      ->check(CLI::Range(0, 61))->group("Faults");
  app.add_flag("--close-at-once", config.close_at_once,
               "--tcp: accept every connection and close it at once, sending nothing")
      ->group("Faults");
}

// Parses argv into `line`. Returns the exit status when the process ends
// here (help, version, a usage error), nothing when it goes on.
std::optional<int> ParseCommandLine(int argc, char** argv, CommandLine& line) {
  CLI::App app{
      "pbxsim: a telephone exchange on a pseudo-terminal or a TCP socket.\n"
      "Prints call-record lines and serves the command interface (probe, wake-up,\n"
      "sign-on, category change). Prints 'PTY <path>', 'TCP 127.0.0.1 <port>' or\n"
      "'CONNECT <host>:<port>' on stdout once the channel is ready. Sign-on texts come from\n"
      "--sign-on-file (line 1, line 2) or PBXSIM_SIGN_ON_1 / PBXSIM_SIGN_ON_2.\n"
      "Signals: INT/TERM exit, USR1 writes the category dump, USR2 toggles line down.\n"
      "Each option shows its type, its range and (after '=') its default.",
      "pbxsim"};
  app.option_defaults()->always_capture_default();
  app.set_help_flag("-h,--help", "Print this help (defaults and ranges) and exit");
  app.set_version_flag("--version", std::string("pbxsim ") + PBX_VERSION,
                       "Print the version and exit");
  AddChannelOptions(app, line);
  AddRecordOptions(app, line);
  AddCommandInterfaceOptions(app, line);
  AddFaultOptions(app, line);
  app.add_flag("-v,--verbose", line.config.verbose, "Log every record and command to stderr");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::CallForVersion& e) {
    std::printf("%s\n", e.what());
    return 0;
  } catch (const CLI::ParseError& e) {
    return UsageError(pbxcommon::TameArguments(e.what(), argc, argv) + " (pbxsim --help)");
  }
  line.config.tcp = app.count("--tcp") > 0;
  return std::nullopt;
}

// The set-up steps: each completes the configuration from the texts of the
// command line and returns the usage error it found, empty when none.

// The channel: with --connect, the host and the port to connect to.
std::string SetUpChannel(CommandLine& line) {
  const std::string& target = line.connect_to;
  if (target.empty()) return "";
  const size_t colon = target.rfind(':');
  const std::string port = colon == std::string::npos ? "" : target.substr(colon + 1);
  if (colon == 0 || port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) < 1 ||
      std::stoi(port) > 65535) {
    return "--connect " + pbxcommon::Shown(target) + ": must be HOST:PORT, the port 1 to 65535";
  }
  line.config.connect = true;
  line.config.connect_host = target.substr(0, colon);
  line.config.connect_port = std::stoi(port);
  return "";
}

// The call records: the generator's duration form, or the lines to replay
// (every non-empty one, its line end stripped).
std::string SetUpRecords(CommandLine& line) {
  pbxsim::SimulatorConfig& config = line.config;
  config.duration_form = line.duration_form == "seconds"  ? pbxsim::DurationForm::kSeconds
                         : line.duration_form == "tenths" ? pbxsim::DurationForm::kTenths
                                                          : pbxsim::DurationForm::kMixed;
  if (!line.replay.empty()) {
    std::ifstream file(line.replay, std::ios::binary);
    for (std::string text; std::getline(file, text);)
      if (!(text = StripEol(text)).empty()) config.replay_lines.push_back(text);
  }
  return "";
}

// The command interface: the sign-on texts and the directory table.
std::string SetUpCommandInterface(CommandLine& line) {
  pbxsim::SimulatorConfig& config = line.config;
  if (!LoadSignOn(line.sign_on_file, config.commands.sign_on_texts))
    return "cannot read the sign-on file " + pbxcommon::Shown(line.sign_on_file);
  if (line.directories_file.empty()) return "";
  std::string text, error;
  config.directories = pbxsim::DirectoryTable();
  if (!ReadFile(line.directories_file, text) || !config.directories.Parse(text, error)) {
    return "--directories " + pbxcommon::Shown(line.directories_file) + ": " +
           (error.empty() ? "cannot read" : error);
  }
  return "";
}

// INT, TERM, USR1 and USR2 become bytes on the signal pipe, which the
// simulator's loop reads; a client that goes away is seen at the write, not
// by a SIGPIPE.
bool CatchSignals() {
  if (pipe(g_signal_pipe) != 0) return false;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (int number : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaction(number, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine line;
  if (const std::optional<int> status = ParseCommandLine(argc, argv, line)) return *status;
  for (const auto set_up : {SetUpChannel, SetUpRecords, SetUpCommandInterface}) {
    const std::string error = set_up(line);
    if (!error.empty()) return UsageError(error);
  }
  if (!CatchSignals()) return 1;
  return pbxsim::RunSimulator(line.config, g_signal_pipe[0]);
}
