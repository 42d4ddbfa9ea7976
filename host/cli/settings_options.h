// The settings a subcommand takes from its command line: which config file,
// and (for `run`) an option over each setting of the file. Shared by every
// subcommand that reads settings, so that all of them mean the same by
// --config and --database. The options are made from the settings' table
// (SettingTable in settings.h).
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "host/settings/settings.h"

namespace pbxhost::cli {

enum class OptionSet {
  kDatabase,  // --config, --database and --exchange: the commands that read or queue
  kRun,       // every setting that has an option: `run`
};

// The help of `user` and `serve`'s --users-file (AccountsFile in settings.h).
inline constexpr const char* kUsersFileHelp =
    "the accounts file (mode 600); default: pbxhost.users in the state folder, which is "
    "$STATE_DIRECTORY under the unit, else the SQLite database's folder, else the working "
    "folder; web.usersFile in the config file";

class SettingsOptions {
 public:
  // Adds the options of `set` to `app`, with their defaults and ranges in
  // the help.
  void AddTo(CLI::App* app, OptionSet set);

  // The config file (--config, else ./pbxhost.toml when it exists), then
  // the options given, then Validate. Throws SettingsError.
  Settings Make() const;

 private:
  bool Offers(const Setting& row) const;

  CLI::App* app_ = nullptr;
  OptionSet set_ = OptionSet::kDatabase;
  Settings defaults_;
  std::string config_;
  Settings given_;                  // the values of the options that take one directly
  std::vector<std::string> texts_;  // per row: an option's text that SetFromText reads
};

}  // namespace pbxhost::cli
