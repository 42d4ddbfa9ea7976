#include "host/cli/cli.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "host/hosting/hosting.h"
#include "host/settings/settings.h"
#include "host/store/store.h"
#include "common/text.h"

#ifndef PBX_VERSION
#error "the project's version is given by the build"
#endif

namespace pbxhost::cli {
namespace {

constexpr int kUsageStatus = 2;
constexpr int kFailureStatus = 1;

// Messages are ours or CLI11's; either may carry an argument as it was
// typed. Control bytes become escapes, so the message stays one line.
// Long enough for any message of ours with its echoed values cut; a
// message longer than this carries something uncut from elsewhere (a path
// of thousands of bytes in a system error).
constexpr size_t kMessageBytes = 600;

int Error(int status, std::string_view message) {
  std::string line = pbxcommon::OneLine(message);
  if (line.size() > kMessageBytes) {
    size_t end = kMessageBytes;
    while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
    line = line.substr(0, end) + "...";
  }
  std::fprintf(stderr, "pbxhost: %s\n", line.c_str());
  return status;
}

// A flag may take a value (--quiet=false), spelt as a boolean of the
// config file is: true or false, nothing else ("yes", "on", "1").
const CLI::Validator kBooleanSpelling(
    [](std::string& value) {
      return value == "true" || value == "false" ? std::string()
                                                 : "must be true or false, not " + pbxcommon::Shown(value);
    },
    "");

void SpellFlagsAsBooleans(CLI::App* app) {
  for (CLI::Option* option : app->get_options()) {
    if (option->get_expected_max() == 0) option->check(kBooleanSpelling);
  }
  for (CLI::App* sub : app->get_subcommands({})) SpellFlagsAsBooleans(sub);
}

// Edits (insert, delete, change, swap two neighbours) from `a` to `b`.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// "; did you mean X?" for the known name nearest to `typed`, when it is
// near: one edit for a short name, two up to eight letters, three beyond;
// "" otherwise. A long or unprintable argument is no typo of a name.
std::string DidYouMean(std::string_view typed, const std::vector<std::string>& known) {
  if (typed.empty() || typed.size() > 64) return "";
  const size_t letters = typed.size() - (typed.rfind("--", 0) == 0 ? 2 : 0);
  const size_t near = letters <= 4 ? 1 : letters <= 8 ? 2 : 3;
  std::string best;
  size_t best_distance = near + 1;
  for (const std::string& name : known) {
    const size_t distance = EditDistance(typed, name);
    if (distance < best_distance) {
      best = name;
      best_distance = distance;
    }
  }
  return best.empty() || best == typed ? "" : "; did you mean " + best + "?";
}

// The long options ("--mode") and subcommands of `app` and of those below it.
void KnownNames(const CLI::App& app, std::vector<std::string>* options,
                std::vector<std::string>* commands) {
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& name : option->get_lnames()) options->push_back("--" + name);
  }
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    commands->push_back(sub->get_name());
    KnownNames(*sub, options, commands);
  }
}

// For a parse error of `app`'s command line: a "did you mean" for the first
// argument the message names that is near an option or subcommand of it.
std::string SuggestionFor(const CLI::App& app, const std::string& message, int argc,
                          const char* const* argv) {
  std::vector<std::string> options, commands;
  KnownNames(app, &options, &commands);
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == app.get_name()) continue;
    arg = arg.substr(0, arg.find('='));
    if (arg.empty() || message.find(arg) == std::string::npos) continue;
    const bool dashed = arg.rfind("--", 0) == 0;
    if (!dashed && arg[0] == '-') continue;
    if (const std::string hint = DidYouMean(arg, dashed ? options : commands); !hint.empty()) {
      return hint;
    }
  }
  return "";
}

std::string VersionText() {
  const std::string module = DefaultDriverPath();
  const bool present = access(module.c_str(), R_OK) == 0;
  return std::string("pbxhost ") + PBX_VERSION + "\nmodule: " + module +
         (present ? "" : " (not found)");
}

// A command's action, its errors turned into their exit statuses: a usage
// or setting error 2, anything else 1.
int RunAction(const Action& action) {
  try {
    return action();
  } catch (const UsageError& e) {
    return Error(kUsageStatus, e.what());
  } catch (const SettingsError& e) {
    return Error(kUsageStatus, e.what());
  } catch (const StoreError& e) {
    return Error(kFailureStatus, e.what());
  } catch (const std::exception& e) {
    return Error(kFailureStatus, e.what());
  }
}

}  // namespace

int ReportError(int status, std::string_view message) { return Error(status, message); }

bool Given(const CLI::App& app, const std::string& name) {
  const CLI::Option* opt = app.get_option_no_throw(name);
  return opt != nullptr && opt->count() > 0;
}

CommandLine::CommandLine()
    : app_("pbxhost: the reference host of the exchange driver: collects call records and "
           "carries out category requests",
           "pbxhost") {
  app_.set_help_flag("-h,--help", "print this help and exit");
  app_.set_version_flag("--version", VersionText,
                        "print the version and the driver module it would load, and exit");
  app_.footer(
      "pbxhost help COMMAND (or pbxhost COMMAND --help) shows a command's options.\n"
      "Exit status: 0 done; 1 a failure (a database or channel that cannot be opened; for "
      "status: no host runs); 2 a usage or setting error; 3 for status: a host runs but its "
      "line has been down for longer than lineDownSeconds.");
}

CLI::App* CommandLine::Add(const std::string& name, const std::string& description,
                           Action action) {
  CLI::App* sub = app_.add_subcommand(name, description);
  sub->set_help_flag("-h,--help", "print this command's options, defaults and ranges");
  // A later option overrides an earlier one, as on most command lines.
  sub->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  commands_.push_back({sub, std::move(action)});
  return sub;
}

int CommandLine::Usage(std::FILE* to) const {
  std::fputs(app_.help().c_str(), to);
  return 0;
}

int CommandLine::Main(int argc, char** argv) {
  auto find = [this](std::string_view name) -> const Command* {
    for (const Command& c : commands_) {
      if (c.app->get_name() == name) return &c;
    }
    return nullptr;
  };
  auto unknown_command = [this](const std::string& name) {
    std::vector<std::string> names = {"help"};
    for (const Command& c : commands_) names.push_back(c.app->get_name());
    const std::string hint = DidYouMean(name, names);
    return "unknown command " + pbxcommon::Shown(name) +
           (hint.empty() ? "; the commands are:" : hint + " The commands are:");
  };
  if (argc < 2) {
    Error(kUsageStatus, "no command given; the commands are:");
    Usage(stderr);
    return kUsageStatus;
  }
  const std::string first = argv[1];
  if (first == "help") {
    if (argc == 2) return Usage(stdout);
    if (const Command* c = find(argv[2]); c != nullptr && argc == 3) {
      std::fputs(c->app->help("pbxhost").c_str(), stdout);
      return 0;
    }
    Error(kUsageStatus, "help: " + unknown_command(argv[2]));
    Usage(stderr);
    return kUsageStatus;
  }
  if (!first.empty() && first[0] != '-' && find(first) == nullptr) {
    Error(kUsageStatus, unknown_command(first));
    Usage(stderr);
    return kUsageStatus;
  }

  SpellFlagsAsBooleans(&app_);
  try {
    app_.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app_.help().c_str(), stdout);
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::fputs(app_.help("", CLI::AppFormatMode::All).c_str(), stdout);
    return 0;
  } catch (const CLI::CallForVersion& e) {
    std::printf("%s\n", e.what());
    return 0;
  } catch (const CLI::ParseError& e) {
    std::string where;
    const CLI::App* parsed = &app_;
    for (const Command& c : commands_) {
      if (c.app->parsed()) {
        where = " (pbxhost help " + c.app->get_name() + ")";
        parsed = c.app;
      }
    }
    return Error(kUsageStatus, pbxcommon::TameArguments(e.what(), argc, argv) +
                                   SuggestionFor(*parsed, e.what(), argc, argv) + where);
  }

  const Command* chosen = nullptr;
  for (const Command& c : commands_) {
    if (c.app->parsed()) chosen = &c;
  }
  if (chosen == nullptr) {
    Error(kUsageStatus, "no command given; the commands are:");
    Usage(stderr);
    return kUsageStatus;
  }
  return RunAction(chosen->action);
}

}  // namespace pbxhost::cli
