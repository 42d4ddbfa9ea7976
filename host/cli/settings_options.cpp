#include "host/cli/settings_options.h"

#include <unistd.h>

#include "host/cli/cli.h"

namespace pbxhost::cli {
namespace {

constexpr const char* kDefaultConfig = "pbxhost.toml";

std::string RangeHelp(const IntRange& r, const char* unit) {
  return std::to_string(r.min) + ".." + std::to_string(r.max) + unit;
}

}  // namespace

void SettingsOptions::AddTo(CLI::App* app, OptionSet set) {
  app_ = app;
  set_ = set;
  given_ = defaults_;
  app->add_option("--config", config_,
                  "settings file (TOML); default ./pbxhost.toml when it exists");
  app->add_option("--database", given_.database, "SQLite file, or postgresql:// URI, of the billing store and queue")
      ->default_str(defaults_.database);
  app->add_option("--exchange", given_.exchange,
                  "name of the exchange this host serves; every row carries it")
      ->default_str("the host name");
  if (set != OptionSet::kRun) return;

  ChannelSettings& c = given_.channel;
  app->add_option("--mode", mode_, "collect or command")->default_str("collect");
  app->add_option("--channel", channel_,
                  "serial:DEVICE, tcp:HOST:PORT, listen:ADDRESS:PORT or pty:DEVICE")
      ->default_str("serial:" + defaults_.channel.device);
  app->add_option("--baud", c.baud, "serial line speed, " + RangeHelp(kBaudRange, ""))
      ->default_str(std::to_string(defaults_.channel.baud));
  app->add_option("--data-bits", c.data_bits, RangeHelp(kDataBitsRange, ""))
      ->default_str(std::to_string(defaults_.channel.data_bits));
  app->add_option("--parity", c.parity, "none, odd, even, mark or space")
      ->default_str(defaults_.channel.parity);
  app->add_option("--stop-bits", c.stop_bits, "1 or 2")
      ->default_str(std::to_string(defaults_.channel.stop_bits));
  app->add_option("--flow-control", c.flow_control, "none, xonxoff, rtscts or dtrdsr")
      ->default_str(defaults_.channel.flow_control);
  app->add_option("--read-timeout", given_.read_timeout_ms,
                  "collection mode: read time-out of the channel (a longer pause cuts a "
                  "record line), " + RangeHelp(kReadTimeoutRange, " ms"))
      ->default_str(std::to_string(defaults_.read_timeout_ms));
  app->add_option("--quiet-timeout", given_.quiet_timeout_ms,
                  "command mode: how long a read waits on a line that owes no answer, " +
                      RangeHelp(kQuietTimeoutRange, " ms"))
      ->default_str(std::to_string(defaults_.quiet_timeout_ms));
  app->add_option("--answer-timeout", given_.answer_timeout_ms,
                  "command mode: how long the exchange's answer may take after the host's "
                  "last write, " + RangeHelp(kAnswerTimeoutRange, " ms"))
      ->default_str(std::to_string(defaults_.answer_timeout_ms));
  app->add_option("--echo-mode", echo_mode_, "true or false: the exchange echoes every byte")
      ->type_name("BOOL")
      ->default_str(defaults_.echo_mode ? "true" : "false");
  app->add_option("--max-retries", given_.max_retries,
                  "failed attempts a request may have, " + RangeHelp(kMaxRetriesRange, ""))
      ->default_str(std::to_string(defaults_.max_retries));
  app->add_option("--response-timeout", given_.response_timeout,
                  "seconds a sent request may wait for its verdict, " +
                      RangeHelp(kResponseTimeoutRange, " s"))
      ->default_str(std::to_string(defaults_.response_timeout));
  app->add_option("--log", given_.log_file, "log file")->default_str(defaults_.log_file);
  app->add_option("--driver", given_.driver, "path of libpbxdriver.so")
      ->default_str("found beside the executable");
  app->add_option("--spool", given_.spool_file,
                  "file where calls wait while the store fails")
      ->default_str("DATABASE.spool");
  app->add_option("--sign-on-file", given_.sign_on_file,
                  "file with the two sign-on texts (mode 600); default: environment "
                  "PBXHOST_SIGNON1, PBXHOST_SIGNON2");
  app->add_flag("--until-idle", given_.until_idle,
                "command mode: end once no request is queued or in hand");
}

Settings SettingsOptions::Make() const {
  Settings s = defaults_;
  if (!config_.empty()) {
    LoadSettingsFile(config_, &s);
  } else if (access(kDefaultConfig, F_OK) == 0) {
    LoadSettingsFile(kDefaultConfig, &s);
  }
  const CLI::App& app = *app_;
  if (Given(app, "--database")) s.database = given_.database;
  if (Given(app, "--exchange")) s.exchange = given_.exchange;
  // Only the options this command has: another command may give a name
  // such as --mode a meaning of its own.
  if (set_ == OptionSet::kRun) {
    ChannelSettings& c = s.channel;
    const ChannelSettings& g = given_.channel;
    if (Given(app, "--mode")) s.mode = ParseMode(mode_, "--mode");
    if (Given(app, "--channel")) ParseChannel(channel_, &c);
    if (Given(app, "--baud")) c.baud = g.baud;
    if (Given(app, "--data-bits")) c.data_bits = g.data_bits;
    if (Given(app, "--parity")) c.parity = g.parity;
    if (Given(app, "--stop-bits")) c.stop_bits = g.stop_bits;
    if (Given(app, "--flow-control")) c.flow_control = g.flow_control;
    if (Given(app, "--read-timeout")) s.read_timeout_ms = given_.read_timeout_ms;
    if (Given(app, "--quiet-timeout")) s.quiet_timeout_ms = given_.quiet_timeout_ms;
    if (Given(app, "--answer-timeout")) s.answer_timeout_ms = given_.answer_timeout_ms;
    if (Given(app, "--echo-mode")) s.echo_mode = ParseBool(echo_mode_, "--echo-mode");
    if (Given(app, "--max-retries")) s.max_retries = given_.max_retries;
    if (Given(app, "--response-timeout")) s.response_timeout = given_.response_timeout;
    if (Given(app, "--log")) s.log_file = given_.log_file;
    if (Given(app, "--driver")) s.driver = given_.driver;
    if (Given(app, "--sign-on-file")) s.sign_on_file = given_.sign_on_file;
    if (Given(app, "--spool")) s.spool_file = given_.spool_file;
    s.until_idle = given_.until_idle;
  }
  Validate(s);
  return s;
}

}  // namespace pbxhost::cli
