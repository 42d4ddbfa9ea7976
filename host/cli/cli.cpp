#include "host/cli/cli.h"

#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "host/hosting/driver_module.h"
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

std::string VersionText() {
  const std::string module = DefaultDriverPath();
  const bool present = access(module.c_str(), R_OK) == 0;
  return std::string("pbxhost ") + PBX_VERSION + "\nmodule: " + module +
         (present ? "" : " (not found)");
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
    Error(kUsageStatus, "help: unknown command " + pbxcommon::Shown(argv[2]) + "; the commands are:");
    Usage(stderr);
    return kUsageStatus;
  }
  if (!first.empty() && first[0] != '-' && find(first) == nullptr) {
    Error(kUsageStatus, "unknown command " + pbxcommon::Shown(first) + "; the commands are:");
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
    for (const Command& c : commands_) {
      if (c.app->parsed()) where = " (pbxhost help " + c.app->get_name() + ")";
    }
    return Error(kUsageStatus, pbxcommon::TameArguments(e.what(), argc, argv) + where);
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
  try {
    return chosen->action();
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

}  // namespace pbxhost::cli
