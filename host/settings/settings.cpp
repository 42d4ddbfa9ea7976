/*
 * Turns a TOML file, command-line texts and the environment into one checked Settings object. One
 * table of rows drives the work: a row ties a key, a flag or both to accessors into Settings, and
 * loading, setting from text, checking, help and warnings all go through those rows. Values are
 * layered, the file first and command-line texts over it, so Validate has to run last: reading
 * checks only type and form, and ranges wait for the final values. Sign-on texts stay outside
 * Settings, with checks of their own and storage that is overwritten after use.
 */
#include "host/settings/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <vector>
#include <toml++/toml.h>

#include "common/text.h"
#include "host/settings/config_limits.h"

namespace pbxhost {
namespace {

// Marked noreturn because callers such as ParseName and ParseBool end in it without a return
// statement. It throws, so cleanup on the way out depends on destructors.
[[noreturn]] void Fail(const std::string& message) { throw SettingsError(message); }

// "a, b or c"
template <typename T, typename Name>
std::string Alternatives(const T& items, Name name) {
  // The separator goes in front of each item but the first, and the last one gets " or ". For
  // three items, index 1 adds ", " and index 2 adds " or ", giving "a, b or c"; a single item
  // stands alone and an empty list gives an empty text.
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " or " : ", ";
    out += name(items[i]);
  }
  return out;
}

std::string Alternatives(std::span<const SettingName> names) {
  return Alternatives(names, [](const SettingName& n) { return std::string(n.name); });
}

// A message names a range of a few values by them ("must be 5, 6, 7 or
// 8"), a wider one by its ends; the help is shorter ("5..8"), but for a
// range of two values ("1 or 2").
bool NamedByItsValues(const IntRange& r) { return r.max - r.min < 4; }

// Builds the list value by value, so it is meant for narrow ranges; callers first test the width
// (NamedByItsValues, or the two-value test in SettingHelp). A range of 5 to 8 gives "5, 6, 7 or
// 8".
std::string RangeValues(const IntRange& r) {
  std::vector<int> values;
  for (int v = r.min; v <= r.max; ++v) values.push_back(v);
  return Alternatives(values, [](int v) { return std::to_string(v); });
}

// Worded to follow "between" in a message, hence "and" rather than "..".
std::string RangeText(const IntRange& r) {
  return std::to_string(r.min) + " and " + std::to_string(r.max);
}

// The key without its table: "channel.baud" gives "baud". For a key without a dot, find returns
// npos, and npos + 1 wraps to 0, so the whole key comes back. A row that has only a flag gives an
// empty text instead of reading a null pointer.
std::string ShortKey(const Setting& row) {
  const std::string key = row.key != nullptr ? row.key : "";
  return key.substr(key.find('.') + 1);
}

// The table a key sits in ("channel"), "" for the top of the file.
std::string TableOf(const Setting& row) {
  // The key must not be null here, unlike in ShortKey; LoadSettingsFile skips rows without a key
  // before it calls this.
  const std::string key = row.key;
  const size_t dot = key.find('.');
  return dot == std::string::npos ? "" : key.substr(0, dot);
}

// The match is exact, case included, and an empty text matches none of the names in this file's
// lists. The error lists the accepted names from the same array that is searched, so a name added
// to the array appears in the message too.
int ParseName(std::span<const SettingName> names, const std::string& text,
              const std::string& what) {
  for (const SettingName& n : names) {
    if (text == n.name) return n.value;
  }
  Fail(what + " must be " + Alternatives(names) + ", not " + pbxcommon::Shown(text));
}

// The enum value is stored as an int so that one SettingName type serves every enum; the rows' get
// and set functions cast it back.
constexpr SettingName kModeNames[] = {{"collect", static_cast<int>(Mode::kCollect)},
                                      {"command", static_cast<int>(Mode::kCommand)}};
constexpr SettingName kChannelKindNames[] = {{"serial", static_cast<int>(ChannelKind::kSerial)},
                                             {"tcp", static_cast<int>(ChannelKind::kTcp)},
                                             {"tcp-listen", static_cast<int>(ChannelKind::kTcpListen)},
                                             {"pty", static_cast<int>(ChannelKind::kPty)}};
// No values beside these names: parity and flow control stay texts in Settings, and CheckSetting
// only looks for the text among the names.
constexpr SettingName kParityNames[] = {{"none"}, {"odd"}, {"even"}, {"mark"}, {"space"}};
constexpr SettingName kFlowControlNames[] = {{"none"}, {"xonxoff"}, {"rtscts"}, {"dtrdsr"}};

// The cast holds because each value in kChannelKindNames was made from a ChannelKind.
ChannelKind ParseKind(const std::string& text, const std::string& where) {
  return static_cast<ChannelKind>(ParseName(kChannelKindNames, text, where + ": channel kind"));
}

// "HOST:PORT", the host possibly in brackets (an IPv6 address). false when
// the text has no such form; the port is checked by Validate.
bool SplitHostPort(const std::string& text, std::string* host, int* port) {
  // The last colon divides host from port, so an IPv6 host keeps its own colons: "[::1]:9000"
  // gives "[::1]" and "9000", and the brackets are then taken off. A colon at either end means
  // that the host or the port is missing.
  const size_t last = text.rfind(':');
  if (last == std::string::npos || last == 0 || last + 1 == text.size()) return false;
  std::string h = text.substr(0, last);
  const std::string p = text.substr(last + 1);
  // Five digits at most keep atoi far from int overflow. 99999 still passes here and is left to
  // the range check in CheckChannel.
  if (p.find_first_not_of("0123456789") != std::string::npos || p.size() > 5) return false;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  // Catches "[]", which is empty once its brackets are gone. The outputs are written only after
  // this last test, so a false result leaves the caller's host and port as they were.
  if (h.empty()) return false;
  *host = h;
  *port = std::atoi(p.c_str());
  return true;
}

// The channel's kind and address, as --channel takes it.
std::string ChannelAddress(const ChannelSettings& c) {
  // A listening host with a colon in it gets its brackets back, since SplitHostPort took them off:
  // "::" and 9000 print as "listen:[::]:9000". The prefix is "listen", the spelling ParseChannel
  // takes, and not the file's "tcp-listen".
  switch (c.kind) {
    case ChannelKind::kTcp:
      return "tcp:" + c.host + ":" + std::to_string(c.port);
    case ChannelKind::kPty:
      return "pty:" + c.device;
    case ChannelKind::kTcpListen:
      return "listen:" +
             (c.listen_host.find(':') != std::string::npos ? "[" + c.listen_host + "]"
                                                           : c.listen_host) +
             ":" + std::to_string(c.listen_port);
    case ChannelKind::kSerial:
      break;
  }
  return "serial:" + c.device;
}

// The test starts from the length and each character can only turn it false. HostName makes its
// default fit these same rules, so a change to the length or to the allowed characters must be
// made in both places.
void CheckExchange(const Settings& s) {
  bool ok = !s.exchange.empty() && s.exchange.size() <= 64;
  for (const char ch : s.exchange) {
    ok = ok && ((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                ch == '.' || ch == '-' || ch == '_');
  }
  if (!ok) Fail("exchange must be 1 to 64 letters, digits, '.', '-' or '_'");
}

bool IsProfileName(const std::string& name) {
  bool ok = !name.empty() && name.size() <= 32;
  for (const char ch : name) {
    ok = ok && ((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                ch == '-' || ch == '_');
  }
  return ok;
}

// The names come from the file's keys, which TOML allows to be quoted and so to hold almost any
// character. The name is checked before the category because the second message prints it as it
// stands.
void CheckProfiles(const Settings& s) {
  for (const Profile& p : s.profiles) {
    if (!IsProfileName(p.name)) {
      Fail("profile name " + pbxcommon::Shown(p.name) +
           " must be 1 to 32 letters, digits, '-' or '_'");
    }
    if (const std::string problem = CategoryProblem(p.category); !problem.empty()) {
      Fail("profile " + p.name + ": " + problem);
    }
  }
}

// What each kind of channel needs of its address; a serial channel's line
// settings are rows of their own.
void CheckChannel(const Settings& s) {
  // Only the fields of the chosen kind are looked at. A file may therefore keep a serial device
  // beside a TCP host and port, and an address left over from another kind is no error.
  const ChannelSettings& c = s.channel;
  const auto port_ok = [](int port) { return port >= kPortRange.min && port <= kPortRange.max; };
  switch (c.kind) {
    case ChannelKind::kTcp:
      if (c.host.empty()) Fail("a TCP channel needs a host");
      if (!port_ok(c.port)) Fail("a TCP channel needs a port between " + RangeText(kPortRange));
      break;
    case ChannelKind::kPty:
      if (c.device.empty()) Fail("a pty channel needs a device path");
      break;
    case ChannelKind::kTcpListen:
      if (c.listen_host.empty()) Fail("a tcp-listen channel needs listen = \"ADDRESS:PORT\"");
      if (!port_ok(c.listen_port)) {
        Fail("a tcp-listen channel needs a port between " + RangeText(kPortRange));
      }
      break;
    case ChannelKind::kSerial:
      if (c.device.empty()) Fail("a serial channel needs a device path");
      break;
  }
}

// Fits CheckTariff, which takes only the tariff part, to the signature that a row's check has.
void CheckTariffRow(const Settings& s) { CheckTariff(s.tariff); }

// A mail address as a header and the SMTP envelope take it: no blank, no
// control character, none of '<', '>', ',', '"', one '@' between two
// non-empty parts.
bool IsMailAddress(const std::string& a) {
  const size_t at = a.find('@');
  if (a.empty() || a.size() > 254 || at == 0 || at == std::string::npos || at + 1 == a.size() ||
      a.find('@', at + 1) != std::string::npos) {
    return false;
  }
  for (const char c : a) {
    if (c <= 0x20 || c == 0x7F || c == '<' || c == '>' || c == ',' || c == '"') return false;
  }
  return true;
}

bool HasScheme(const std::string& url, std::initializer_list<const char*> schemes) {
  for (const char* scheme : schemes) {
    const std::string prefix = std::string(scheme) + "://";
    if (url.size() > prefix.size() && url.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

// The cast to unsigned char matters where char is signed: bytes of 0x80 and above would be
// negative there and count as control characters.
bool HasControls(const std::string& text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// [alerts]: a mail server with a sender and recipients, a webhook with its
// key, or neither.
void CheckAlerts(const Settings& s) {
  const AlertSettings& a = s.alerts;
  // The server's address decides whether mail is set up at all. With it, the sender and at least
  // one recipient are required; without it, settings that only make sense for a server are
  // refused, so that a forgotten smtpUrl is reported. A sender on its own is let through.
  if (!a.smtp_url.empty()) {
    if (!HasScheme(a.smtp_url, {"smtp", "smtps"}) || HasControls(a.smtp_url)) {
      Fail("alerts smtpUrl must be smtp://HOST[:PORT] or smtps://HOST[:PORT], not " +
           pbxcommon::Shown(a.smtp_url));
    }
    if (!IsMailAddress(a.from)) {
      Fail("alerts from must be a mail address (name@example.com), not " +
           pbxcommon::Shown(a.from));
    }
    if (a.to.empty()) Fail("alerts to must name at least one mail address");
    for (const std::string& to : a.to) {
      if (!IsMailAddress(to)) {
        Fail("alerts to must hold mail addresses (name@example.com), not " + pbxcommon::Shown(to));
      }
    }
  } else if (!a.to.empty() || a.start_tls || !a.credentials_file.empty()) {
    Fail("alerts to, startTls and credentialsFile need alerts smtpUrl");
  }
  // The webhook's address and its key file are required as a pair, so either one alone is an
  // error. Only the file's name is tested here; the file itself is not opened.
  if (!a.webhook_url.empty()) {
    if (!HasScheme(a.webhook_url, {"http", "https"}) || HasControls(a.webhook_url)) {
      Fail("alerts webhookUrl must be http://... or https://..., not " +
           pbxcommon::Shown(a.webhook_url));
    }
    if (a.webhook_secret_file.empty()) {
      Fail("alerts webhookSecretFile must name the file of the webhook's key");
    }
  } else if (!a.webhook_secret_file.empty()) {
    Fail("alerts webhookSecretFile needs alerts webhookUrl");
  }
}

// What `pbxhost serve` would refuse of its settings.
void CheckWeb(const Settings& s) {
  // The parts are thrown away: parsing is done here only to learn whether the address has the
  // right form.
  std::string host;
  int port = 0;
  if (!ParseListenAddress(s.web.listen, &host, &port)) {
    Fail("[web] listen " + pbxcommon::Shown(s.web.listen) + " must be HOST:PORT or [IPv6]:PORT");
  }
}

using K = SettingKind;

// In the order of `pbxhost run --help`; a file's keys may come in any.
constexpr Setting kTable[] = {
    {.key = "database", .flag = "--database", .kind = K::kPath,
     .text = [](Settings& s) -> std::string& { return s.database; },
     .required = true, .every_command = true,
     .help = "SQLite file, or postgresql:// URI, of the billing store and queue"},
    {.key = "exchange", .flag = "--exchange", .kind = K::kText,
     .text = [](Settings& s) -> std::string& { return s.exchange; },
     .check = CheckExchange, .every_command = true, .shown = "the host name",
     .help = "name of the exchange this host serves; every row carries it"},
    {.key = "mode", .flag = "--mode", .kind = K::kEnum,
     .get = [](const Settings& s) { return static_cast<int>(s.mode); },
     .set = [](Settings& s, int v) { s.mode = static_cast<Mode>(v); },
     .names = kModeNames},

    // [channel]; --channel gives the kind and the address at once.
    {.flag = "--channel", .kind = K::kChannel, .check = CheckChannel,
     .help = "serial:DEVICE, tcp:HOST:PORT, listen:ADDRESS:PORT or pty:DEVICE"},
    {.key = "channel.kind", .kind = K::kEnum,
     .get = [](const Settings& s) { return static_cast<int>(s.channel.kind); },
     .set = [](Settings& s, int v) { s.channel.kind = static_cast<ChannelKind>(v); },
     .names = kChannelKindNames},
    {.key = "channel.device", .kind = K::kText,
     .text = [](Settings& s) -> std::string& { return s.channel.device; }},
    {.key = "channel.host", .kind = K::kText,
     .text = [](Settings& s) -> std::string& { return s.channel.host; }},
    {.key = "channel.port", .kind = K::kInt,
     .integer = [](Settings& s) -> int& { return s.channel.port; }},
    {.key = "channel.listen", .kind = K::kAddress,
     .integer = [](Settings& s) -> int& { return s.channel.listen_port; },
     .text = [](Settings& s) -> std::string& { return s.channel.listen_host; }},
    {.key = "channel.baud", .flag = "--baud", .kind = K::kInt,
     .integer = [](Settings& s) -> int& { return s.channel.baud; },
     .range = kBaudRange, .serial_line = true,
     .help = "serial line speed"},
    {.key = "channel.dataBits", .flag = "--data-bits", .kind = K::kInt,
     .integer = [](Settings& s) -> int& { return s.channel.data_bits; },
     .range = kDataBitsRange, .serial_line = true},
    {.key = "channel.parity", .flag = "--parity", .kind = K::kText,
     .text = [](Settings& s) -> std::string& { return s.channel.parity; },
     .names = kParityNames, .serial_line = true},
    {.key = "channel.stopBits", .flag = "--stop-bits", .kind = K::kInt,
     .integer = [](Settings& s) -> int& { return s.channel.stop_bits; },
     .range = kStopBitsRange, .serial_line = true},
    {.key = "channel.flowControl", .flag = "--flow-control", .kind = K::kText,
     .text = [](Settings& s) -> std::string& { return s.channel.flow_control; },
     .names = kFlowControlNames, .serial_line = true},

    // The channel's time-outs, the requests' attempts, the host's files.
    {.key = "readTimeoutMs", .flag = "--read-timeout", .kind = K::kInt,
     .integer = [](Settings& s) -> int& { return s.read_timeout_ms; },
     .range = kReadTimeoutRange, .unit = "ms",
     .help = "collection mode: read time-out of the channel (a longer pause cuts a record line)"},
    {.key = "quietTimeoutMs", .flag = "--quiet-timeout", .kind = K::kInt,
     .integer = [](Settings& s) -> int& { return s.quiet_timeout_ms; },
     .range = kQuietTimeoutRange, .unit = "ms",
     .help = "command mode: how long a read waits on a line that owes no answer"},
    {.key = "answerTimeoutMs", .flag = "--answer-timeout", .kind = K::kInt,
     .integer = [](Settings& s) -> int& { return s.answer_timeout_ms; },
     .range = kAnswerTimeoutRange, .unit = "ms",
     .help = "command mode: how long the exchange's answer may take after the host's last write"},
    {.key = "echoMode", .flag = "--echo-mode", .kind = K::kBool,
     .boolean = [](Settings& s) -> bool& { return s.echo_mode; },
     .help = "true or false: the exchange echoes every byte"},
    {.key = "maxRetries", .flag = "--max-retries", .kind = K::kInt,
     .integer = [](Settings& s) -> int& { return s.max_retries; },
     .range = kMaxRetriesRange,
     .help = "failed attempts a request may have"},
    {.key = "responseTimeout", .flag = "--response-timeout", .kind = K::kInt,
     .integer = [](Settings& s) -> int& { return s.response_timeout; },
     .range = kResponseTimeoutRange, .unit = "s",
     .help = "seconds a sent request may wait for its verdict"},
    {.key = "logFile", .flag = "--log", .kind = K::kPath,
     .text = [](Settings& s) -> std::string& { return s.log_file; },
     .required = true,
     .help = "log file"},
    {.key = "driver", .flag = "--driver", .kind = K::kPath,
     .text = [](Settings& s) -> std::string& { return s.driver; },
     .shown = "found beside the executable",
     .help = "path of libpbxdriver.so"},
    {.key = "spoolFile", .flag = "--spool", .kind = K::kPath,
     .text = [](Settings& s) -> std::string& { return s.spool_file; },
     .shown = "DATABASE.EXCHANGE.spool",
     .help = "file each collected call goes into first, and waits in while the store fails"},
    {.key = "signOnFile", .flag = "--sign-on-file", .kind = K::kPath,
     .text = [](Settings& s) -> std::string& { return s.sign_on_file; },
     .help = "file with the two sign-on texts (mode 600); default: environment "
             "PBXHOST_SIGNON1, PBXHOST_SIGNON2"},
    {.key = "tariffFile", .flag = "--tariff-file", .kind = K::kPath,
     .text = [](Settings& s) -> std::string& { return s.tariff_file; },
     .shown = "[tariff] pricePerPulse",
     .help = "tariff file (TOML) that prices each call as it is stored"},
    {.flag = "--until-idle", .kind = K::kSwitch,
     .boolean = [](Settings& s) -> bool& { return s.until_idle; },
     .help = "command mode: end once no request is queued or in hand"},

    // What `pbxhost status` and the console take for a line that is down.
    {.key = "lineDownSeconds", .kind = K::kInt,
     .integer = [](Settings& s) -> int& { return s.line_down_seconds; },
     .range = kLineDownRange, .unit = "s"},
    // The name at the top of every statement (`pbxhost statement`).
    {.key = "officeName", .kind = K::kText,
     .text = [](Settings& s) -> std::string& { return s.office_name; }},

    // What `pbxhost archive --retention` keeps in the store, and where it
    // writes the older months.
    {.key = "retentionMonths", .kind = K::kInt,
     .integer = [](Settings& s) -> int& { return s.retention_months; },
     .range = kRetentionRange, .unit = "months"},
    {.key = "archiveDir", .kind = K::kPath,
     .text = [](Settings& s) -> std::string& { return s.archive_dir; }},

    // [tariff]: what calls, report and the console bill with (MakeTariff).
    {.key = "tariff.pricePerPulse", .kind = K::kDecimal,
     .text = [](Settings& s) -> std::string& { return s.tariff.price_per_pulse; },
     .check = CheckTariffRow},
    {.key = "tariff.currency", .kind = K::kText,
     .text = [](Settings& s) -> std::string& { return s.tariff.currency; }},

    // [web]: `pbxhost serve` has options of its own over these.
    {.key = "web.listen", .kind = K::kText,
     .text = [](Settings& s) -> std::string& { return s.web.listen; },
     .check = CheckWeb},
    // Empty: pbxhost.users in the state folder (AccountsFile).
    {.key = "web.usersFile", .kind = K::kPath,
     .text = [](Settings& s) -> std::string& { return s.web.users_file; }},
    {.key = "web.readWithoutLogin", .kind = K::kBool,
     .boolean = [](Settings& s) -> bool& { return s.web.read_without_login; }},
    {.key = "web.managersMayRequest", .kind = K::kBool,
     .boolean = [](Settings& s) -> bool& { return s.web.managers_may_request; }},
    {.key = "web.maskDigits", .kind = K::kInt,
     .integer = [](Settings& s) -> int& { return s.web.mask_digits; },
     .range = kMaskDigitsRange},

    // [alerts]: where the alert outbox's alerts go (host/alerts/alerts.h).
    // The statement mails share the mail server and the sender.
    {.key = "alerts.smtpUrl", .kind = K::kText,
     .text = [](Settings& s) -> std::string& { return s.alerts.smtp_url; },
     .check = CheckAlerts},
    {.key = "alerts.from", .kind = K::kText,
     .text = [](Settings& s) -> std::string& { return s.alerts.from; }},
    {.key = "alerts.to", .kind = K::kList,
     .list = [](Settings& s) -> std::vector<std::string>& { return s.alerts.to; }},
    {.key = "alerts.startTls", .kind = K::kBool,
     .boolean = [](Settings& s) -> bool& { return s.alerts.start_tls; }},
    {.key = "alerts.credentialsFile", .kind = K::kPath,
     .text = [](Settings& s) -> std::string& { return s.alerts.credentials_file; }},
    {.key = "alerts.webhookUrl", .kind = K::kText,
     .text = [](Settings& s) -> std::string& { return s.alerts.webhook_url; }},
    {.key = "alerts.webhookSecretFile", .kind = K::kPath,
     .text = [](Settings& s) -> std::string& { return s.alerts.webhook_secret_file; }},

    // [profiles]: names of the file's choosing, each a category.
    {.key = "profiles", .kind = K::kNames,
     .named = [](Settings& s) -> std::vector<Profile>& { return s.profiles; },
     .check = CheckProfiles},
};

// Bytes of 0x80 and above fail in either case: as negative values below 0x20 where char is signed,
// as values above 0x7E where it is not.
bool IsPrintableAscii(const std::string& text) {
  for (const char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// The message names the text by `which` and never quotes it, because these messages are printed
// and the text is a secret. An empty text passes.
void CheckSignOnText(const std::string& text, const char* which) {
  if (text.size() > 255) Fail(std::string(which) + " is longer than 255 characters");
  if (!IsPrintableAscii(text) || text.find(';') != std::string::npos) {
    Fail(std::string(which) + " may hold only printable ASCII characters other than ';'");
  }
}

// A file path in a config file: relative to the file's folder. A
// PostgreSQL URI is not a path.
void AnchorPath(const std::string& folder, std::string* path) {
  if (path->empty() || (*path)[0] == '/' || path->find("://") != std::string::npos) return;
  *path = folder + "/" + *path;
}

// "pbxhost.toml" gives "." and "/pbxhost.toml" gives "/". Without the second case the result would
// be an empty text, and an empty folder is not the root.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The whole file, refused when it is larger than a config file can be
// (kConfigMaxBytes) by its size or by what it gives when read.
std::string ReadConfigText(const std::string& path, const struct stat& st) {
  const std::string too_large = path + ": the file is larger than 1 MiB (" +
                                std::to_string(st.st_size) +
                                " bytes); a config file is a few dozen lines";
  // The size from stat turns a huge file away before the buffer is allocated and anything is read.
  if (static_cast<unsigned long long>(st.st_size) > kConfigMaxBytes) Fail(too_large);
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("config file " + pbxcommon::Shown(path) + ": " + std::strerror(errno));
  // One byte more than the limit is asked for, so a file that grew after stat yields 1,048,577
  // bytes and CheckConfigShape can tell that it is too large. A cut at exactly the limit would
  // look like a complete file.
  std::string text(kConfigMaxBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  // Only bad() counts as a failure. A file shorter than the buffer sets the end and fail flags on
  // every normal read, and gcount has already given the true length.
  if (in.bad()) Fail("config file " + pbxcommon::Shown(path) + " cannot be read");
  return text;  // a file grown past the limit is refused by CheckConfigShape
}

// Outside text in a message, cut: control bytes escaped, and each run of
// more than kShownBytes bytes without a blank (a key, a number of 300
// digits the parser quotes) cut there with "...".
std::string CutRuns(std::string_view text) {
  // Escaping comes first, so the bytes of an escape count towards the run. The "..." is written
  // once, at the first byte past the limit; later bytes of the run are dropped until a blank sets
  // the count back to 0.
  std::string out;
  size_t run = 0;
  for (const char c : pbxcommon::EscapeControls(text)) {
    run = c == ' ' ? 0 : run + 1;
    if (run <= pbxcommon::kShownBytes) {
      out += c;
    } else if (run == pbxcommon::kShownBytes + 1) {
      out += "...";
    }
  }
  return out;
}

// An unknown key is an error: a misspelt key must not pass silently.
void CheckKeys(const toml::table& table, const std::set<std::string>& known,
               const std::string& where) {
  // Checks names only; the type of each value is ReadSetting's concern. The name comes from the
  // file, so it is escaped and shortened by CutRuns before it goes into a message.
  for (const auto& [key, value] : table) {
    if (known.count(std::string(key.str())) == 0) {
      Fail(where + ": unknown setting '" + CutRuns(key.str()) + "'");
    }
  }
}

std::string ReadText(const toml::node& node, const std::string& key, const std::string& where) {
  // value_exact does not convert, so a number or a boolean written without quotes is an error and
  // not silently turned into text.
  const std::optional<std::string> v = node.value_exact<std::string>();
  if (!v) Fail(where + ": '" + key + "' must be a string");
  return *v;
}

// A price is a decimal; TOML's float would round it, so a text is the
// exact form, and a number is taken as it was written.
std::string ReadDecimal(const toml::node& node, const std::string& key, const std::string& where) {
  if (node.is_string()) return *node.value<std::string>();
  if (node.is_integer()) return std::to_string(*node.value<int64_t>());
  if (!node.is_floating_point()) Fail(where + ": '" + key + "' must be a number or a decimal text");
  // Whole: 1e300 is 301 digits, refused by the check, not cut to a number
  // that was never written.
  const double value = *node.value<double>();
  // The first snprintf call only measures, and the second writes the digits, with its terminator
  // falling on the string's own final null. Trailing zeros go next, then a bare point: 0.05
  // becomes "0.050000" and then "0.05", and 2.0 becomes "2.000000", "2." and then "2". An infinity
  // or NaN comes out as letters, which ParsePrice refuses later.
  std::string t(static_cast<size_t>(std::snprintf(nullptr, 0, "%.6f", value)), '\0');
  std::snprintf(t.data(), t.size() + 1, "%.6f", value);
  t.erase(t.find_last_not_of('0') + 1);
  if (!t.empty() && t.back() == '.') t.pop_back();
  return t;
}

// One row's value from its node in the file; `where` is the file, with
// the table when the key sits in one ("pbxhost.toml [channel]").
void ReadSetting(const Setting& row, const toml::node& node, const std::string& where,
                 const std::string& folder, Settings* s) {
  // Each kind uses only its own accessors, so a row must define the ones for its kind: integer for
  // kInt, both text and integer for kAddress, set and names for kEnum. A missing one would be a
  // call through a null pointer.
  const std::string key = ShortKey(row);
  switch (row.kind) {
    case SettingKind::kInt: {
      const std::optional<int64_t> v = node.value_exact<int64_t>();
      // TOML integers have 64 bits. They are tested before the cast because 4294967396, for one,
      // could otherwise shrink to 100 and pass as an ordinary value. The row's own range is
      // checked later, by Validate.
      if (!v || *v < INT32_MIN || *v > INT32_MAX) Fail(where + ": '" + key + "' must be an integer");
      row.integer(*s) = static_cast<int>(*v);
      break;
    }
    case SettingKind::kBool: {
      const std::optional<bool> v = node.value_exact<bool>();
      if (!v) Fail(where + ": '" + key + "' must be true or false");
      row.boolean(*s) = *v;
      break;
    }
    case SettingKind::kText:
      row.text(*s) = ReadText(node, key, where);
      break;
    case SettingKind::kPath:
      row.text(*s) = ReadText(node, key, where);
      AnchorPath(folder, &row.text(*s));
      break;
    case SettingKind::kEnum: {
      // An empty text leaves the setting as it was.
      const std::string text = ReadText(node, key, where);
      std::string what = row.key;
      std::replace(what.begin(), what.end(), '.', ' ');  // "channel kind"
      if (!text.empty()) row.set(*s, ParseName(row.names, text, where + ": " + what));
      break;
    }
    case SettingKind::kAddress: {
      const std::string text = ReadText(node, key, where);
      // An empty text leaves the address and port as they were. A malformed one changes neither,
      // because SplitHostPort writes its outputs only on success.
      if (!text.empty() && !SplitHostPort(text, &row.text(*s), &row.integer(*s))) {
        Fail(where + ": '" + key + "' must be \"ADDRESS:PORT\" (\"0.0.0.0:9000\"), not " +
             pbxcommon::Shown(text));
      }
      break;
    }
    case SettingKind::kDecimal:
      row.text(*s) = ReadDecimal(node, key, where);
      break;
    case SettingKind::kNames: {
      const toml::table* table = node.as_table();
      // A line such as profiles = "x" in place of a [profiles] table ends here: LoadSettingsFile
      // knows the key as one of the top level and does not look at its type.
      if (table == nullptr) Fail(where + ": '" + key + "' must be a table ([" + key + "])");
      std::vector<Profile>& named = row.named(*s);
      named.clear();  // the file's table replaces the one before, whole
      for (const auto& [name, value] : *table) {
        const std::string text = ReadText(value, std::string(name.str()),
                                          where + " [" + key + "]");
        named.push_back({std::string(name.str()), text});
      }
      // Sorted by name, so the order of the list does not depend on how the file is laid out.
      std::sort(named.begin(), named.end(),
                [](const Profile& a, const Profile& b) { return a.name < b.name; });
      break;
    }
    case SettingKind::kList: {
      const toml::array* array = node.as_array();
      if (array == nullptr) Fail(where + ": '" + key + "' must be a list of strings ([\"...\"])");
      std::vector<std::string>& list = row.list(*s);
      // The file's list replaces the earlier one and is not added to it; an empty array therefore
      // empties the list.
      list.clear();
      for (const toml::node& item : *array) list.push_back(ReadText(item, key, where));
      break;
    }
    case SettingKind::kSwitch:
    case SettingKind::kChannel:
      break;  // the command line only
  }
}

// `s` is Validate's copy: the rows reach a value through a Settings they
// may write.
void CheckSetting(const Setting& row, Settings& s) {
  // The row's own check comes first, ahead of the range, the names and the required test. It gets
  // the whole Settings, since rules such as CheckAlerts compare several fields.
  if (row.check != nullptr) row.check(s);
  const std::string name = ShortKey(row);
  if (row.kind == SettingKind::kInt && row.range) {
    const IntRange& r = *row.range;
    const int value = row.integer(s);
    // Both ends belong to the range. Returning here is enough for an integer row, as the tests
    // below are about texts.
    if (value >= r.min && value <= r.max) return;
    if (NamedByItsValues(r)) Fail(name + " must be " + RangeValues(r));
    // A wide range gives a message of the form "readTimeoutMs must lie between MIN and MAX (ms),
    // not VALUE". The unit is dereferenced, so a row without one must hold an empty text and not
    // null.
    const std::string unit = *row.unit != '\0' ? std::string(" (") + row.unit + ")" : "";
    Fail(name + " must lie between " + RangeText(r) + unit + ", not " + std::to_string(value));
  }
  if (row.kind == SettingKind::kText && !row.names.empty()) {
    const std::string& value = row.text(s);
    for (const SettingName& n : row.names) {
      if (value == n.name) return;
    }
    Fail(name + " must be " + Alternatives(row.names));
  }
  // Reads the row through its text accessor, so `required` may only be set on rows that have one.
  if (row.required && row.text(s).empty()) Fail(name + " must name a file");
}

}  // namespace

// The span points at a constant with static storage, so it stays valid for the whole run.
std::span<const Setting> SettingTable() { return kTable; }

// Joins the row's help with what it accepts, a range or a list of names, and leaves out the comma
// when one half is empty: --stop-bits has no help text and shows only its values. The help text is
// dereferenced, so it must be empty rather than null when there is none.
std::string SettingHelp(const Setting& row) {
  std::string allowed;
  if (row.range) {
    const IntRange& r = *row.range;
    allowed = r.max - r.min == 1 ? RangeValues(r)
                                 : std::to_string(r.min) + ".." + std::to_string(r.max);
    if (*row.unit != '\0') allowed += std::string(" ") + row.unit;
  } else if (!row.names.empty()) {
    allowed = Alternatives(row.names);
  }
  if (allowed.empty()) return row.help;
  return *row.help != '\0' ? std::string(row.help) + ", " + allowed : allowed;
}

std::string SettingDefault(const Setting& row, const Settings& defaults) {
  // A row's `shown` text takes the place of the value in Settings, for defaults that are worked
  // out elsewhere or would say nothing when printed, such as an empty path.
  if (row.shown != nullptr) return row.shown;
  // The accessors take a Settings they may write to, so they are given a copy and the caller's
  // defaults stay const.
  Settings d = defaults;
  switch (row.kind) {
    case SettingKind::kInt:
      return std::to_string(row.integer(d));
    case SettingKind::kBool:
      return row.boolean(d) ? "true" : "false";
    case SettingKind::kText:
    case SettingKind::kPath:
      return row.text(d);
    case SettingKind::kEnum:
      for (const SettingName& n : row.names) {
        if (n.value == row.get(d)) return n.name;
      }
      return "";
    case SettingKind::kChannel:
      return ChannelAddress(d.channel);
    case SettingKind::kSwitch:
    case SettingKind::kAddress:
    case SettingKind::kDecimal:
    case SettingKind::kNames:
    case SettingKind::kList:
      break;
  }
  return "";
}

// The command-line side of ReadSetting. The two differ on purpose in small ways: an empty text for
// an enum is an error here because ParseName refuses it, while the file's reader skips it, and a
// path is stored unchanged rather than tied to the config file's folder. `what` is the name that
// error messages use for the option.
void SetFromText(const Setting& row, const std::string& text, const std::string& what,
                 Settings* s) {
  switch (row.kind) {
    case SettingKind::kBool:
      row.boolean(*s) = ParseBool(text, what);
      break;
    case SettingKind::kEnum:
      row.set(*s, ParseName(row.names, text, what));
      break;
    case SettingKind::kChannel:
      ParseChannel(text, &s->channel);
      break;
    default:
      row.text(*s) = text;
      break;
  }
}

Mode ParseMode(const std::string& text, const std::string& what) {
  return static_cast<Mode>(ParseName(kModeNames, text, what));
}

// Only the two lower-case words count; "1", "yes" and "True" are errors, so a mistyped switch
// cannot quietly mean false.
bool ParseBool(const std::string& text, const std::string& what) {
  if (text == "true") return true;
  if (text == "false") return false;
  Fail(what + " must be true or false, not " + pbxcommon::Shown(text));
}

// Returns a pointer into settings.profiles, or null when the name is unknown. It is good only as
// long as that Settings lives and its list is not changed.
const Profile* FindProfile(const Settings& settings, const std::string& name) {
  for (const Profile& p : settings.profiles) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Returns the complaint, or an empty text when the category is fine, instead of throwing, so that
// a caller can put its own context in front: CheckProfiles adds "profile NAME: ".
std::string CategoryProblem(const std::string& category) {
  bool ok = !category.empty() && category.size() <= 8;
  for (const char c : category) {
    ok = ok && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
  }
  if (!ok) return "category " + pbxcommon::Shown(category) + " must be 1 to 8 letters or digits";
  // The driver writes "EXCAC:DIR=<digits>,CAT=<category>;", which an
  // exchange that echoes sends back as a line, searched for its verdict
  // words: of those, only "EXECUTED" can be written in letters and digits,
  // and only by the category.
  if (category.find("EXECUTED") != std::string::npos) {
    return "category " + pbxcommon::Shown(category) +
           " holds the exchange's verdict word \"EXECUTED\"";
  }
  return "";
}

std::string HostName() {
  // Zero-filled, and gethostname is told one byte less than there is, so the text ends in a null
  // even if a long name is cut without one.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "pbxhost";
  // A default must pass Validate whatever the machine is called.
  std::string out(name, strnlen(name, 64));
  // Anything CheckExchange would refuse becomes '_', so "pbx 1" turns into "pbx_1". The cut at 64
  // bytes above matches that check's length limit.
  for (char& c : out) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') c = '_';
  }
  return out;
}

// Picks the first source that is present: the path given by the caller, web.usersFile, the state
// folder from the environment, the folder of the database file, and last the current folder when
// the database is a URI and has no folder.
std::string AccountsFile(const Settings& settings, const std::string& given) {
  namespace fs = std::filesystem;
  const std::string chosen = given.empty() ? settings.web.users_file : given;
  fs::path file;
  if (!chosen.empty()) {
    file = chosen;
  } else if (const char* state = std::getenv("STATE_DIRECTORY"); state != nullptr && *state != '\0') {
    // STATE_DIRECTORY can hold several folders joined by colons, and the first one is used:
    // "/var/lib/a:/var/lib/b" gives "/var/lib/a".
    const std::string first(state, std::strcspn(state, ":"));
    file = fs::path(first) / kAccountsFileName;
  } else if (settings.database.find("://") == std::string::npos) {
    file = fs::path(FolderOf(settings.database)) / kAccountsFileName;
  } else {
    file = kAccountsFileName;
  }
  // The form with an error code does not throw when the current folder cannot be found; the
  // relative path is then used instead. lexically_normal tidies "." and ".." in the text alone,
  // without following symbolic links.
  std::error_code error;
  const fs::path absolute = fs::absolute(file, error);
  return (error ? file : absolute).lexically_normal().string();
}

// Goes from coarse checks to fine ones: file type, size, shape, TOML syntax, key names, then the
// type of each value. Keys absent from the file leave `s` alone. Values are stored row by row, so
// an exception part-way leaves the earlier rows already written. `keys` may be null; otherwise it
// collects the full names of the keys that were set, which Validate later uses through
// SettingsOrigin.
void LoadSettingsFile(const std::string& path, Settings* s, std::set<std::string>* keys) {
  // A directory or a device (/dev/zero would be read for ever) is refused
  // before the parser sees it.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) Fail("config file " + pbxcommon::Shown(path) + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) Fail("config file " + pbxcommon::Shown(path) + " is not a regular file");
  // The parser descends recursively: a file of absurd shape (a key of
  // thousands of parts) is refused on its text first (config_limits.h).
  const std::string text = ReadConfigText(path, st);
  // Must stay ahead of toml::parse: it is what keeps deeply nested input away from the recursive
  // parser. It is also where a file read past the size limit is refused.
  CheckConfigShape(text, path);
  toml::table root;
  try {
    root = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    Fail(path + ":" + std::to_string(where.line) + ": " + CutRuns(e.description()));
  }
  // The keys each table knows, from the rows; the tables are keys of the
  // top.
  std::map<std::string, std::set<std::string>> known;
  // Each table once, in the order of the rows: insert reports true only the first time a name is
  // added. The same call makes the table's name a valid key at the top, without which [channel]
  // itself would be an unknown setting.
  std::vector<std::string> tables;
  for (const Setting& row : kTable) {
    if (row.key == nullptr) continue;
    const std::string table = TableOf(row);
    if (!table.empty() && known[""].insert(table).second) tables.push_back(table);
    known[table].insert(ShortKey(row));
  }
  // These tables are accepted by name only. Their contents are neither checked nor read in this
  // function, because no row describes them.
  for (const char* table : kPolicyTables) known[""].insert(table);
  known[""].insert(kStatementTables);
  CheckKeys(root, known[""], path);
  s->config_file = path;
  // Holds pointers into `root`, so `root` must stay alive and unchanged until the rows have been
  // read. A table missing from the file gets no entry, and its rows are skipped below.
  std::map<std::string, const toml::table*> found = {{"", &root}};
  for (const std::string& name : tables) {
    const toml::node* node = root.get(name);
    if (node == nullptr) continue;
    const toml::table* table = node->as_table();
    // Refuses a plain value where a table belongs, such as channel = "serial".
    if (table == nullptr) Fail(path + ": '" + name + "' must be a table ([" + name + "])");
    CheckKeys(*table, known[name], path + " [" + name + "]");
    found[name] = table;
  }
  const std::string folder = FolderOf(path);
  // Rows are read in the table's order and not the file's, so when several values have the wrong
  // type, the one whose row comes first is reported.
  for (const Setting& row : kTable) {
    if (row.key == nullptr) continue;
    const std::string table = TableOf(row);
    const auto in = found.find(table);
    if (in == found.end()) continue;
    const toml::node* node = in->second->get(ShortKey(row));
    if (node == nullptr) continue;
    ReadSetting(row, *node, table.empty() ? path : path + " [" + table + "]", folder, s);
    // Stored in full, as in "channel.baud", since FromFile compares with row.key and with the
    // "channel." prefix.
    if (keys != nullptr) keys->insert(row.key);
  }
}

// Splits at the first colon, so an address may hold more of them: "tcp:[::1]:9000" is kind "tcp"
// and rest "[::1]:9000". The kind is stored before the address is parsed, so after an exception
// the channel must not be used. Line settings and the addresses of other kinds are left as they
// were.
void ParseChannel(const std::string& text, ChannelSettings* c) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) {
    Fail("channel " + pbxcommon::Shown(text) +
         " must be serial:DEVICE, tcp:HOST:PORT, listen:ADDRESS:PORT or pty:DEVICE");
  }
  const std::string kind = text.substr(0, colon);
  const std::string rest = text.substr(colon + 1);
  // "listen" is the short command-line spelling and is missing from kChannelKindNames, so it is
  // matched before ParseKind sees it.
  c->kind = kind == "listen" ? ChannelKind::kTcpListen : ParseKind(kind, "--channel");
  if (c->kind == ChannelKind::kTcp) {
    if (!SplitHostPort(rest, &c->host, &c->port)) {
      Fail("channel " + pbxcommon::Shown(text) + ": a TCP channel is tcp:HOST:PORT, the port a number");
    }
  } else if (c->kind == ChannelKind::kTcpListen) {
    if (!SplitHostPort(rest, &c->listen_host, &c->listen_port)) {
      Fail("channel " + pbxcommon::Shown(text) +
           ": a listening channel is listen:ADDRESS:PORT (listen:0.0.0.0:9000)");
    }
  } else {
    // Taken without a check: "serial:" gives an empty device, which CheckChannel refuses later.
    c->device = rest;
  }
}

std::string DescribeChannel(const ChannelSettings& c) {
  // Only a serial line has speed and framing worth printing. With the default settings the text is
  // "serial:/dev/ttyS0 9600 8n1 flow none", the parity shown by its first letter.
  if (c.kind != ChannelKind::kSerial) return ChannelAddress(c);
  return ChannelAddress(c) + " " + std::to_string(c.baud) + " " + std::to_string(c.data_bits) +
         c.parity.substr(0, 1) + std::to_string(c.stop_bits) + " flow " + c.flow_control;
}

// Whether the value a row checks came from the config file: the file set
// its key (for the --channel row, one of [channel]'s), and no option was
// given over it.
bool FromFile(const Setting& row, const SettingsOrigin& origin) {
  if (origin.file.empty()) return false;
  // Must come before the test of the keys: when the file and an option both set a value, the
  // option's is the one in use, and blaming the file would mislead.
  if (row.flag != nullptr && origin.flags.count(row.flag) > 0) return false;
  if (row.key != nullptr) return origin.keys.count(row.key) > 0;
  // Reached only by a row without a key. rfind with position 0 tests whether the key begins with
  // "channel.".
  return std::any_of(origin.keys.begin(), origin.keys.end(),
                     [](const std::string& key) { return key.rfind("channel.", 0) == 0; });
}

void Validate(const Settings& settings, const SettingsOrigin& origin) {
  // The accessors need a Settings they may write to; the copy lets the caller's stay const.
  Settings s = settings;
  for (const Setting& row : kTable) {
    // On other kinds of channel the line settings have no effect, so a bad value there does not
    // stop the run. SettingWarnings mentions those that differ from the defaults.
    if (row.serial_line && s.channel.kind != ChannelKind::kSerial) continue;
    try {
      CheckSetting(row, s);
    } catch (const SettingsError& e) {
      // A value from an option or a default is reported with its message unchanged; only one that
      // came from the file gets the file's name in front.
      if (!FromFile(row, origin)) throw;
      Fail(origin.file + ": " + e.what());
    }
  }
}

// Returns no warning or a single one that lists every ignored line setting. Whether a value was
// set is judged by comparing it with a fresh Settings, so a key written out with its default value
// is not mentioned.
std::vector<std::string> SettingWarnings(const Settings& settings) {
  const ChannelKind kind = settings.channel.kind;
  if (kind == ChannelKind::kSerial) return {};
  // The line settings that differ from a serial line's defaults: set on
  // purpose, and ignored here.
  Settings s = settings;
  Settings defaults;
  std::vector<std::string> set;
  for (const Setting& row : kTable) {
    if (!row.serial_line) continue;
    if (row.kind == SettingKind::kInt && row.integer(s) != row.integer(defaults)) {
      set.push_back(ShortKey(row) + " = " + std::to_string(row.integer(s)));
    } else if (row.kind == SettingKind::kText && row.text(s) != row.text(defaults)) {
      set.push_back(ShortKey(row) + " = " + pbxcommon::Shown(row.text(s)));
    }
  }
  if (set.empty()) return {};
  const char* why = kind == ChannelKind::kPty
                        ? "a pseudo-terminal is set raw and has no line speed, framing or flow "
                          "control"
                        : "a TCP connection carries bytes, not a line's speed or framing; set "
                          "them on the terminal server's port";
  const std::string kind_name = kind == ChannelKind::kPty ? "pty"
                                : kind == ChannelKind::kTcp ? "tcp"
                                                            : "tcp-listen";
  std::string listed;
  // Joins the entries as in "baud = 19200, dataBits = 7 and stopBits = 2". The verb of the
  // sentence below follows their number, "means" for one and "mean" for more.
  for (size_t i = 0; i < set.size(); ++i) {
    if (i > 0) listed += i + 1 == set.size() ? " and " : ", ";
    listed += set[i];
  }
  return {"[channel] " + listed + (set.size() == 1 ? " means" : " mean") + " nothing on a " +
          kind_name + " channel (" + why + "); ignored"};
}

// Gives the price in millionths as an integer, so that no binary rounding enters, or nullopt when
// the text is not a plain decimal. Signs, exponents, ".5" and "5." are all refused.
std::optional<long long> ParsePrice(const std::string& text) {
  const size_t dot = text.find('.');
  const std::string whole = text.substr(0, dot);
  const std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
  const auto digits = [](const std::string& d) {
    return d.find_first_not_of("0123456789") == std::string::npos;
  };
  // Nine digits before the point and six after keep the result below 10^15, well inside a long
  // long, and keep stoll from throwing. The digit test is true for an empty text, so a missing
  // whole part or a point with nothing after it needs its own condition.
  if (whole.empty() || whole.size() > 9 || !digits(whole) || !digits(fraction) ||
      fraction.size() > 6 || (dot != std::string::npos && fraction.empty())) {
    return std::nullopt;
  }
  // For "0.05" the whole part gives 0, the first decimal adds 0 x 100000 and the second 5 x 10000,
  // so the result is 50000. A short fraction needs no padding, since the scale follows each
  // digit's place.
  long long micros = std::stoll(whole) * 1000000;
  long long scale = 100000;
  for (const char c : fraction) {
    micros += (c - '0') * scale;
    scale /= 10;
  }
  return micros;
}

void CheckTariff(const TariffSettings& t) {
  // No price switches costs off, and the currency is then not checked at all.
  if (t.price_per_pulse.empty()) return;  // no cost anywhere
  if (!ParsePrice(t.price_per_pulse)) {
    Fail("[tariff] pricePerPulse " + pbxcommon::Shown(t.price_per_pulse) +
         " must be a decimal such as 0.05 (at most six decimals)");
  }
  if (t.currency.empty()) Fail("[tariff] needs a currency with its price");
  // Shown in every cost column, CSV included: nothing a spreadsheet runs.
  bool ok = t.currency.size() <= 16 && std::string("=+-@").find(t.currency[0]) == std::string::npos;
  // Bytes of 0x80 and above are let through so that signs in UTF-8, such as the euro sign, can be
  // used. The limit of 16 counts bytes, and that sign takes three of them.
  for (const char c : t.currency) {
    const unsigned char u = static_cast<unsigned char>(c);
    ok = ok && (std::isalnum(u) || u >= 0x80 || c == '$' || c == '.' || c == ' ');
  }
  if (!ok) {
    Fail("[tariff] currency " + pbxcommon::Shown(t.currency) +
         " must be 1 to 16 letters, digits, '$', '.' or spaces");
  }
}

// Stricter than SplitHostPort: an IPv6 address must have its brackets, so "::1:8080" is refused
// instead of being cut at its last colon. Outputs are written only on success. Port 0 is accepted.
bool ParseListenAddress(const std::string& text, std::string* host, int* port) {
  std::string h, p;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    // For "[::1]:8080" the closing bracket is at index 4: the host is the 3 characters from index
    // 1, "::1", and the port starts at index 6, past the bracket and the colon.
    h = text.substr(1, close - 1);
    p = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || text.find(':') != colon) return false;
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
  }
  // Five digits at most, and nothing but digits, so stoi below cannot throw; 65536 to 99999 are
  // left for the test after it.
  if (h.empty() || p.empty() || p.size() > 5 ||
      p.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const int value = std::stoi(p);
  if (value > 65535) return false;
  *host = h;
  *port = value;
  return true;
}

SignOnTexts::~SignOnTexts() {
  // Wipe before the storage goes back to the heap.
  for (std::string* text : {&first, &second}) {
    // Writing through a volatile pointer keeps the compiler from dropping these stores, which it
    // may do with plain writes to memory that is about to be freed.
    volatile char* p = text->data();
    for (size_t i = 0; i < text->size(); ++i) p[i] = 0;
  }
}

// Returns the contents of a file that must be a regular one, owned by this process's effective
// user and closed to group and others. A file longer than max_bytes is cut and not refused, so a
// caller who cares has to look at the size. Messages name the file and never its contents. The
// caller owns the returned text and has to wipe it.
std::string ReadSecretFile(const std::string& file, const std::string& what, size_t max_bytes) {
  // Opened first, then checked on the descriptor: what is checked is what
  // is read, and a symbolic link is refused rather than followed.
  const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ELOOP) Fail(what + " " + pbxcommon::Shown(file) + " is a symbolic link");
    Fail(what + " " + pbxcommon::Shown(file) + ": " + std::strerror(errno));
  }
  // Fail throws from several places below; the destructor closes the descriptor on each of those
  // ways out as well as on return.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0) Fail(what + " " + pbxcommon::Shown(file) + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) Fail(what + " " + pbxcommon::Shown(file) + " is not a regular file");
  if (st.st_uid != geteuid()) {
    Fail(what + " " + pbxcommon::Shown(file) + " is owned by user " + std::to_string(st.st_uid) +
         ", not by this process's user " + std::to_string(geteuid()));
  }
  // Any one bit for group or others is enough: mode 0640 leaves 0040 under the mask and is
  // refused, while 0600 leaves 0. The buffer of 8 has room for the four octal digits and the
  // terminator.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    Fail(what + " " + pbxcommon::Shown(file) + " has mode " + mode +
         ": group and others must have no access (chmod 600)");
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // A signal that arrives before any data interrupts read without a real failure, so the call is
    // simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail(what + " " + pbxcommon::Shown(file) + " cannot be read: " + std::strerror(errno));
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
    // Tested after the append, so the text can run past max_bytes by at most one buffer, 4096
    // bytes.
    if (content.size() > max_bytes) break;
  }
  // The buffer on the stack still holds the last piece read, so it is overwritten too.
  volatile char* wipe = buffer;
  for (size_t i = 0; i < sizeof buffer; ++i) wipe[i] = 0;
  return content;
}

void LoadSignOnTexts(const std::string& file, SignOnTexts* texts) {
  // Without a file, both texts come from the environment. getenv returns null for an unset
  // variable, and a string must not be built from that, hence the empty text in its place.
  if (file.empty()) {
    const char* first = std::getenv("PBXHOST_SIGNON1");
    const char* second = std::getenv("PBXHOST_SIGNON2");
    texts->first = first != nullptr ? first : "";
    texts->second = second != nullptr ? second : "";
    CheckSignOnText(texts->first, "PBXHOST_SIGNON1");
    CheckSignOnText(texts->second, "PBXHOST_SIGNON2");
    return;
  }
  // Two texts of at most 255 characters: anything past 4 KiB is not a
  // sign-on file.
  std::string content = ReadSecretFile(file, "sign-on file", 4096);
  // For "abc\ndef\n" the breaks are at 3 and 7: the first text is the 3 characters from 0 and the
  // second the 7 - 3 - 1 = 3 characters from 4. A last line without a break runs to the end, and
  // lines after the second are ignored. With no break at all, `second` is not touched.
  const size_t first_end = content.find('\n');
  texts->first = content.substr(0, first_end);
  if (first_end != std::string::npos) {
    const size_t second_end = content.find('\n', first_end + 1);
    texts->second = content.substr(first_end + 1, second_end == std::string::npos
                                                       ? std::string::npos
                                                       : second_end - first_end - 1);
  }
  // Done before the checks below, because they can throw and the whole file's text would then be
  // freed unwiped.
  volatile char* wipe_content = content.data();
  for (size_t i = 0; i < content.size(); ++i) wipe_content[i] = 0;
  // A file with Windows line ends leaves a '\r' on each text. It has to go before the check, which
  // would refuse it as not printable.
  for (std::string* text : {&texts->first, &texts->second}) {
    if (!text->empty() && text->back() == '\r') text->pop_back();
  }
  CheckSignOnText(texts->first, "the first sign-on text");
  CheckSignOnText(texts->second, "the second sign-on text");
}

}  // namespace pbxhost
