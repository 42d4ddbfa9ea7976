// The host's settings: a small TOML file, then command-line overrides, then
// one validation pass. A bad setting is one SettingsError with a message
// that names it; main prints that line and exits before anything starts.
//
// The sign-on texts are not settings: they come from a file that only its
// owner may read, or from the environment (LoadSignOnTexts). A request's
// arguments are not either: requests.h checks them.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace pbxhost {

class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The ranges Validate enforces, also shown by `pbxhost run --help` (see
// SettingTable).
struct IntRange {
  int min;
  int max;
};
inline constexpr IntRange kReadTimeoutRange{10, 60000};     // ms
inline constexpr IntRange kQuietTimeoutRange{10, 60000};    // ms
inline constexpr IntRange kAnswerTimeoutRange{10, 600000};  // ms
inline constexpr IntRange kMaxRetriesRange{0, 1000};
inline constexpr IntRange kResponseTimeoutRange{1, 86400};  // s
inline constexpr IntRange kBaudRange{50, 4000000};
inline constexpr IntRange kDataBitsRange{5, 8};
inline constexpr IntRange kStopBitsRange{1, 2};
inline constexpr IntRange kPortRange{1, 65535};
inline constexpr IntRange kLineDownRange{1, 86400};  // s
inline constexpr IntRange kMaskDigitsRange{0, 16};
inline constexpr IntRange kRetentionRange{0, 1200};   // months; 0 keeps every month

enum class Mode { kCollect, kCommand };
enum class ChannelKind { kSerial, kTcp, kPty, kTcpListen };

struct ChannelSettings {
  ChannelKind kind = ChannelKind::kSerial;
  std::string device = "/dev/ttyS0";  // serial and pty
  std::string host;                   // tcp
  int port = 0;                       // tcp
  std::string listen_host;            // tcp-listen: the address to listen on
  int listen_port = 0;                // tcp-listen
  int baud = 9600;
  int data_bits = 8;
  std::string parity = "none";        // none, odd, even, mark, space
  int stop_bits = 1;
  std::string flow_control = "none";  // none, xonxoff, rtscts, dtrdsr
};

// [tariff]: what a pulse costs. No price: reports show no cost.
struct TariffSettings {
  std::string price_per_pulse;  // a decimal, "0.05"; checked where it is used
  std::string currency;
};

// [web]: the console of `pbxhost serve`.
struct WebSettings {
  std::string listen = "127.0.0.1:8080";
  std::string users_file;                    // accounts, mode 600; empty: AccountsFile's default
  bool read_without_login = false;           // pages and GET /api/ calls open to anyone
  bool managers_may_request = false;         // a manager may queue for its departments' extensions
  int mask_digits = 0;                       // last digits of dialled numbers hidden from operators, managers
};

// [profiles]: a class of service by name, e.g. open = "5": the exchange's
// category it stands for. `pbxhost request --profile`, the console's form
// and (later) the policy name profiles instead of categories.
struct Profile {
  std::string name;      // 1 to 32 letters, digits, '-' or '_'
  std::string category;  // checked as a request's category is (CategoryProblem)

  bool operator==(const Profile&) const = default;
};

// [alerts]: where the outbox's alerts go (host/alerts/alerts.h). An
// alert goes out by e-mail when smtp_url is set, by webhook when
// webhook_url is; the statement mails share smtp_url and from.
struct AlertSettings {
  std::string smtp_url;          // "smtp://HOST[:PORT]" or "smtps://HOST[:PORT]" (TLS)
  std::string from;              // the sender's address, e.g. "pbxhost@example.com"
  std::vector<std::string> to;   // the recipients' addresses
  bool start_tls = false;        // smtp://: require STARTTLS before anything is sent
  // The mail server's user name (first line) and password (second), in a
  // file checked as the sign-on file is (ReadSecretFile); "" none.
  std::string credentials_file;
  std::string webhook_url;          // "http://..." or "https://..."
  std::string webhook_secret_file;  // the HMAC key, checked as the sign-on file is
  // Whether any channel is set: a collection host then runs the delivery
  // loop.
  bool configured() const { return !smtp_url.empty() || !webhook_url.empty(); }
};

// The machine's host name (the default exchange name); "pbxhost" when it
// cannot be read.
std::string HostName();

struct Settings {
  // The exchange this host serves: every row it writes carries the name, and
  // command mode fetches only this exchange's requests. 1 to 64 letters,
  // digits, '.', '-' or '_'.
  std::string exchange = HostName();
  Mode mode = Mode::kCollect;
  ChannelSettings channel;
  // Collection mode: how long a read waits for a byte; a longer pause
  // inside a record line cuts it.
  int read_timeout_ms = 1000;
  // Command mode (see channel.h): a read on a line that owes no answer
  // waits quiet_timeout_ms; after a write, the answer may take
  // answer_timeout_ms from the last write; responseTimeout also bounds an
  // answer that never pauses.
  int quiet_timeout_ms = 100;
  int answer_timeout_ms = 10000;
  bool echo_mode = false;
  int max_retries = 3;
  int response_timeout = 30;  // seconds
  std::string database = "pbxhost.db";
  std::string log_file = "pbxhost.log";
  std::string driver;         // empty: ../driver/libpbxdriver.so from the executable
  std::string sign_on_file;   // empty: the environment
  // Where calls wait while the store fails; empty: <database>.<exchange>.spool. A
  // spool on another file system than the database outlives a database
  // file system that turns read-only.
  std::string spool_file;
  // Command mode: end the run once no request is queued or in hand.
  bool until_idle = false;
  // The tariff file that prices each call as it is stored; empty: the
  // [tariff] price per pulse, if any.
  std::string tariff_file;
  // `pbxhost status` and the console: a running host whose channel has
  // been down for longer than this is shown with its line down (status
  // exits 3).
  int line_down_seconds = 60;
  // `pbxhost archive --retention`: the months kept in the store besides the
  // current one; the older ones go to files in archive_dir. 0: every month
  // is kept.
  int retention_months = 0;
  std::string archive_dir;  // where `archive` writes its files; "" none set
  // The office's name, at the top of every statement; "" the exchange's.
  std::string office_name;
  TariffSettings tariff;
  WebSettings web;
  // [profiles], sorted by name; none: requests name categories only.
  std::vector<Profile> profiles;
  AlertSettings alerts;
  // The config file these settings were read from (LoadSettingsFile); ""
  // none. Its [[budget]], [[rule]] and [[schedule]] tables are the
  // policy's (host/policy/policy.h), read from it there.
  std::string config_file;
};

// The config file's tables that are not settings but the policy's, which
// LoadSettingsFile leaves to it.
inline constexpr const char* kPolicyTables[] = {"budget", "rule", "schedule"};
// The [[statements]] tables, read by the billing room (billing/statement.h).
inline constexpr const char* kStatementTables = "statements";

// The profile named `name` in `settings`, or nullptr.
const Profile* FindProfile(const Settings& settings, const std::string& name);

// Why `category` cannot go into a request, or "" when it can: 1 to 8
// letters or digits, and not the exchange's verdict word "EXECUTED" (an
// exchange that echoes sends the command back, and the driver reads its
// answer for that word). Texts are shown escaped and cut (Shown). The
// request's own check (requests.h) and [profiles] use it.
std::string CategoryProblem(const std::string& category);

// Every setting once: one row each, read by LoadSettingsFile, checked by
// Validate, and made into the command line's options and their help
// (host/cli/settings_options.cpp). A setting's default is its member's
// initial value above.
enum class SettingKind {
  kInt,      // an integer; Validate holds it to `range` when there is one
  kBool,     // true or false; on the command line an option with that value
  kSwitch,   // the command line only: a flag
  kText,     // a text; Validate holds it to `names` when there are any
  kPath,     // a file; a relative one in a config file is taken from the file's folder
  kEnum,     // one of `names`, turned into the enum as it is read
  kChannel,  // the command line only: the channel as ParseChannel reads it
  kAddress,  // "ADDRESS:PORT" into a host (`text`) and a port (`integer`)
  kDecimal,  // a decimal as a text; a TOML number is taken as it was written
  kNames,    // a table whose keys are the file's own names, each a text: [profiles]
  kList,     // the file only: an array of texts
};

// One of the names a kText or kEnum setting allows, with the enum's value.
struct SettingName {
  const char* name;
  int value = 0;
};

struct Setting {
  // In the file: "readTimeoutMs", or "channel.baud" for baud in [channel];
  // nullptr for none.
  const char* key = nullptr;
  // `pbxhost run`'s option ("--baud"); nullptr for none.
  const char* flag = nullptr;
  SettingKind kind = SettingKind::kText;
  // Where the value lives, as the kind says.
  int& (*integer)(Settings&) = nullptr;       // kInt; kAddress: the port
  bool& (*boolean)(Settings&) = nullptr;      // kBool, kSwitch
  std::string& (*text)(Settings&) = nullptr;  // kText, kPath, kDecimal; kAddress: the host
  std::vector<Profile>& (*named)(Settings&) = nullptr;  // kNames
  std::vector<std::string>& (*list)(Settings&) = nullptr;  // kList
  int (*get)(const Settings&) = nullptr;      // kEnum
  void (*set)(Settings&, int) = nullptr;      // kEnum
  std::optional<IntRange> range = std::nullopt;  // kInt
  const char* unit = "";                      // of the range: "ms", "s"
  std::span<const SettingName> names = {};    // kEnum; kText: the only texts allowed
  bool required = false;                      // kText, kPath: Validate wants a value
  bool serial_line = false;                   // Validate checks it on a serial channel only
  void (*check)(const Settings&) = nullptr;   // a rule of its own; throws SettingsError
  bool every_command = false;                 // an option of every command, not only of `run`
  const char* shown = nullptr;                // the default in the help when not the value
  const char* help = "";                      // the option's help, without range or names
};

// The rows: `run --help` lists their options in this order, and Validate
// checks them in it.
std::span<const Setting> SettingTable();

// An option's help as `--help` shows it: the row's help with its range
// ("..., 10..60000 ms") or its names ("none, odd, even, mark or space").
std::string SettingHelp(const Setting& row);
// The default `--help` shows, from `defaults`; "" for none.
std::string SettingDefault(const Setting& row, const Settings& defaults);
// A kBool, kEnum or kChannel option's text into `settings`. Throws
// SettingsError naming `what` (the option).
void SetFromText(const Setting& row, const std::string& text, const std::string& what,
                 Settings* settings);

// Reads `path` into `settings`, over the values it already holds. Unknown
// keys are errors (a misspelt key must not pass silently), and so is a
// path that names anything but a regular file. Relative file paths in it
// (database, logFile, driver, signOnFile, tariffFile) are taken relative to the file's
// own folder, so a config means the same from any working directory.
// `keys`, when given, receives the keys the file set ("readTimeoutMs",
// "channel.baud").
void LoadSettingsFile(const std::string& path, Settings* settings,
                      std::set<std::string>* keys = nullptr);

// The spellings of a boolean, the same in the file (TOML's true and false)
// and on the command line. Throws SettingsError naming `what`.
bool ParseBool(const std::string& text, const std::string& what);
Mode ParseMode(const std::string& text, const std::string& what);

// Parses "serial:/dev/ttyUSB0", "tcp:host:port", "listen:addr:port" or
// "pty:/dev/pts/3" into the kind and address of `channel`, keeping its line
// settings. An IPv6 address may stand in brackets ("listen:[::]:9000").
void ParseChannel(const std::string& text, ChannelSettings* channel);
std::string DescribeChannel(const ChannelSettings& channel);

// The accounts file of `pbxhost user` and `pbxhost serve`, absolute: the
// one given (`given`, an option, over the web.usersFile setting), or by
// default kAccountsFileName in the state folder: $STATE_DIRECTORY (set by
// the unit's StateDirectory=; the first of a list), else the folder of a
// SQLite database, else the working folder. The unit's state folder holds
// the database, so `user add` run by hand as the service user (runuser)
// and the console under the unit name the same file.
inline constexpr const char* kAccountsFileName = "pbxhost.users";
std::string AccountsFile(const Settings& settings, const std::string& given = "");


// Throws SettingsError for the first setting out of range, or that a
// command would refuse later: every command's settings are checked at the
// start of every command, so that `run` refuses what `calls` or `serve`
// would (the [tariff], the [web] console's address and accounts file).
//
// `origin` says where the values came from: an error about a value the
// config file gave (not an option over it) names the file
// ("/etc/pbxhost/collect.toml: maxRetries must lie between ...").
struct SettingsOrigin {
  std::string file;             // the config file read; "" none
  std::set<std::string> keys;   // the keys it set
  std::set<std::string> flags;  // the options given on the command line ("--baud")
};
void Validate(const Settings& settings, const SettingsOrigin& origin = {});

// What the settings hold that means nothing, each a line for a warning
// (run says them on standard error and in the log): a serial line's speed,
// framing or flow control set on a channel that has none (pty, tcp,
// tcp-listen), which the channel ignores. They are not refused: a config
// moved from a serial line to a terminal server keeps working.
std::vector<std::string> SettingWarnings(const Settings& settings);

// "0.05", "12", "0.000125" (at most six decimals, not negative) into
// millionths; nullopt for anything else.
std::optional<long long> ParsePrice(const std::string& text);
// A [tariff] that reports can use: no price, or a decimal price with a
// currency (1 to 16 letters, digits, '$', '.' or spaces; not a formula a
// spreadsheet would run). Throws SettingsError.
void CheckTariff(const TariffSettings& tariff);
// "HOST:PORT" or "[V6]:PORT" (port 0..65535) into host and port, as the
// console listens; false when it is neither.
bool ParseListenAddress(const std::string& text, std::string* host, int* port);

// The content of a file that holds a secret (the sign-on texts, the mail
// server's password, the webhook's key), at most `max_bytes`: opened
// without following a symbolic link, and refused unless it is a regular
// file of this process's user with no permission bits for group or
// others. `what` names it in the errors ("sign-on file"), which never
// hold its content. Throws SettingsError.
std::string ReadSecretFile(const std::string& file, const std::string& what, size_t max_bytes);

struct SignOnTexts {
  std::string first;
  std::string second;
  ~SignOnTexts();  // wipes the texts
};

// From `file` (first line: text 1, second line: text 2) when it is given;
// the file must be a regular file with no permission bits for group or
// others. Otherwise from PBXHOST_SIGNON1 and PBXHOST_SIGNON2, each empty
// when unset. Each text is at most 255 printable ASCII characters without
// ';' (the exchange's end of a line). Throws SettingsError, never naming a
// text in its message.
void LoadSignOnTexts(const std::string& file, SignOnTexts* texts);

}  // namespace pbxhost
