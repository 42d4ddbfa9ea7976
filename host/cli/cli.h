// pbxhost's command line: one CLI11 app whose subcommands are registered by
// groups, each group in a file of its own in this folder.
//
// To add a subcommand: write host/cli/<group>.cpp with a function
// `void Add<Group>Commands(CommandLine& cli)` that calls cli.Add for each
// of its subcommands, add its line to the list in groups.cpp, and the file
// to host/cli/CMakeLists.txt. The group's options live in storage its actions
// own (a shared_ptr captured by the action), since CLI11 writes into them.
//
// The conventions every subcommand gets from here:
// - a usage or setting error (CLI11's own, UsageError, SettingsError) is
//   one line "pbxhost: ..." on standard error, exit status 2; echoed
//   arguments are cut and escaped (Shown);
// - StoreError and any other std::exception: one line, exit status 1;
// - `pbxhost help [COMMAND]`, `--help`: the usage on standard output, 0;
//   no command or an unknown one: an error line and the usage on standard
//   error, 2;
// - `--version`: the version and the module the host would load.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pbxhost::cli {

// A command line that cannot mean anything (exit status 2).
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs once the command line parsed; its result is the exit status.
using Action = std::function<int()>;

class CommandLine {
 public:
  CommandLine();

  // Subcommand `name`. Options go on the returned app; `action` runs
  // when this subcommand was given.
  CLI::App* Add(const std::string& name, const std::string& description, Action action);

  // Parses and runs; the process's exit status.
  int Main(int argc, char** argv);

  CLI::App& app() { return app_; }

 private:
  struct Command {
    CLI::App* app;
    Action action;
  };
  int Usage(std::FILE* to) const;

  CLI::App app_;
  std::vector<Command> commands_;
};

// Every group's Add...Commands, in the order `pbxhost help` lists them.
void AddAllCommands(CommandLine& cli);

// Prints "pbxhost: MESSAGE" as one line on standard error (control bytes
// escaped, cut when very long) and returns `status`: for an action that
// reports a failure without throwing.
int ReportError(int status, std::string_view message);

// Whether `name` (e.g. "--mode") was given on `app`'s command line.
bool Given(const CLI::App& app, const std::string& name);

}  // namespace pbxhost::cli
