/*
 * Binds command-line options to settings and merges them with a config file. AddTo walks the
 * settings table and ties an option to storage in this object for each row the command offers.
 * After parsing, Make starts from the defaults, loads the file and lays the given options over it.
 * Both walk the same table in the same order, so index i means the same row in each, and the
 * object must keep its address from AddTo until parsing is done.
 */
#include "host/cli/settings_options.h"

#include <unistd.h>

#include "host/cli/cli.h"

namespace pbxhost::cli {
namespace {

constexpr const char* kDefaultConfig = "pbxhost.toml";

}  // namespace

// Only the options this command has: another command may give a name such
// as --mode a meaning of its own.
bool SettingsOptions::Offers(const Setting& row) const {
  return row.flag != nullptr && (set_ == OptionSet::kRun || row.every_command);
}

void SettingsOptions::AddTo(CLI::App* app, OptionSet set) {
  app_ = app;
  set_ = set;
  given_ = defaults_;
  const std::span<const Setting> table = SettingTable();
  texts_.assign(table.size(), "");  // sized once: the options hold their addresses
  app->add_option("--config", config_,
                  "settings file (TOML); default ./pbxhost.toml when it exists");
  for (size_t i = 0; i < table.size(); ++i) {
    const Setting& row = table[i];
    if (!Offers(row)) continue;
    const std::string help = SettingHelp(row);
    CLI::Option* option = nullptr;
    switch (row.kind) {
      case SettingKind::kInt:
        option = app->add_option(row.flag, row.integer(given_), help);
        break;
      case SettingKind::kSwitch:
        option = app->add_flag(row.flag, row.boolean(given_), help);
        break;
      case SettingKind::kText:
      case SettingKind::kPath:
        option = app->add_option(row.flag, row.text(given_), help);
        break;
      default:
        option = app->add_option(row.flag, texts_[i], help);
        break;
    }
    if (row.kind == SettingKind::kBool) option->type_name("BOOL");
    const std::string shown = SettingDefault(row, defaults_);
    if (!shown.empty()) option->default_str(shown);
  }
}

Settings SettingsOptions::Make() const {
  Settings s = defaults_;
  // Where each value comes from: an error about one of the file's names
  // the file.
  SettingsOrigin origin;
  // A file named by --config is loaded without a look whether it exists; only the default one may
  // be absent in silence.
  if (!config_.empty()) {
    origin.file = config_;
  } else if (access(kDefaultConfig, F_OK) == 0) {
    origin.file = kDefaultConfig;
  }
  if (!origin.file.empty()) LoadSettingsFile(origin.file, &s, &origin.keys);
  // A copy, because this method is const while the row accessors return references that can be
  // written through.
  Settings given = given_;
  const std::span<const Setting> table = SettingTable();
  for (size_t i = 0; i < table.size(); ++i) {
    const Setting& row = table[i];
    // Options not given are skipped, as given holds defaults for them: without --database, copying
    // its row would replace the file's database with the default.
    if (!Offers(row) || !Given(*app_, row.flag)) continue;
    origin.flags.insert(row.flag);
    switch (row.kind) {
      case SettingKind::kInt:
        row.integer(s) = row.integer(given);
        break;
      case SettingKind::kSwitch:
        row.boolean(s) = row.boolean(given);
        break;
      case SettingKind::kText:
      case SettingKind::kPath:
        row.text(s) = row.text(given);
        break;
      default:
        // The remaining kinds were kept as text by AddTo and are converted only here, with the
        // flag's name passed along.
        SetFromText(row, texts_[i], row.flag, &s);
        break;
    }
  }
  // Runs last, on the merged values, so that a file's value and an option's are checked together.
  Validate(s, origin);
  return s;
}

}  // namespace pbxhost::cli
