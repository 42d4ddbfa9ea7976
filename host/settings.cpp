/*
 * Fills Settings from a TOML file and from the text of a channel option, checks the result, loads
 * the two sign-on texts and checks request arguments. Whatever is refused goes through Fail and
 * leaves as a SettingsError. Loading overwrites only what the file names, so values already in the
 * Settings stand for the rest. Loading checks types and names but not ranges, so Validate has to
 * run after the last source has been applied.
 */
#include "host/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <toml++/toml.h>

namespace pbxhost {
namespace {

// A setting needs its key here as well as a Read in LoadSettingsFile: CheckKeys runs first and
// refuses a key that is not listed.
const std::set<std::string> kTopKeys = {
    "mode",     "readTimeoutMs", "echoMode", "maxRetries", "responseTimeout", "database",
    "logFile",  "driver",        "signOnFile", "channel"};
const std::set<std::string> kChannelKeys = {"kind",     "device",   "host",
                                            "port",     "baud",     "dataBits",
                                            "parity",   "stopBits", "flowControl"};

// Being noreturn lets ParseMode and ParseKind end in a call to it without a return value after it.
[[noreturn]] void Fail(const std::string& message) { throw SettingsError(message); }

// Makes a misspelt key an error; without this it would be ignored and the setting would quietly
// keep its earlier value.
void CheckKeys(const toml::table& table, const std::set<std::string>& known,
               const std::string& where) {
  for (const auto& [key, value] : table) {
    if (known.count(std::string(key.str())) == 0) {
      Fail(where + ": unknown setting '" + std::string(key.str()) + "'");
    }
  }
}

// An absent key leaves `*out` untouched, which is how defaults survive. A key of the wrong type is
// refused, not converted: value_exact gives nothing for 5.0 where an integer is wanted, or for
// "true" in quotes where a bool is.
template <typename T>
void Read(const toml::table& table, const char* key, const std::string& where, T* out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return;
  if constexpr (std::is_same_v<T, int>) {
    const std::optional<int64_t> v = node->value_exact<int64_t>();
    // TOML integers have 64 bits. The range is checked before the cast, so 3000000000 is refused
    // instead of turning into another number.
    if (!v || *v < INT32_MIN || *v > INT32_MAX) Fail(where + ": '" + key + "' must be an integer");
    *out = static_cast<int>(*v);
  } else if constexpr (std::is_same_v<T, bool>) {
    const std::optional<bool> v = node->value_exact<bool>();
    if (!v) Fail(where + ": '" + key + "' must be true or false");
    *out = *v;
  } else {
    const std::optional<std::string> v = node->value_exact<std::string>();
    if (!v) Fail(where + ": '" + key + "' must be a string");
    *out = *v;
  }
}

Mode ParseMode(const std::string& text, const std::string& where) {
  if (text == "collect") return Mode::kCollect;
  if (text == "command") return Mode::kCommand;
  Fail(where + ": mode must be \"collect\" or \"command\", not \"" + text + "\"");
}

ChannelKind ParseKind(const std::string& text, const std::string& where) {
  if (text == "serial") return ChannelKind::kSerial;
  if (text == "tcp") return ChannelKind::kTcp;
  if (text == "pty") return ChannelKind::kPty;
  Fail(where + ": channel kind must be serial, tcp or pty, not \"" + text + "\"");
}

bool IsPrintableAscii(const std::string& text) {
  for (const char c : text) {
    // Refuses the bytes of UTF-8 letters whether char is signed or not: as negative values they
    // fall below 0x20, as positive ones they lie above 0x7E.
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// An empty text passes, and so does one of exactly 255 characters. The messages name the text by
// `which` and do not quote it, so its content stays out of the error.
void CheckSignOnText(const std::string& text, const char* which) {
  if (text.size() > 255) Fail(std::string(which) + " is longer than 255 characters");
  if (!IsPrintableAscii(text) || text.find(';') != std::string::npos) {
    Fail(std::string(which) + " may hold only printable ASCII characters other than ';'");
  }
}

}  // namespace

// Values are stored as they are read, so when a later key is refused `*s` already holds the
// earlier ones.
void LoadSettingsFile(const std::string& path, Settings* s) {
  toml::table root;
  try {
    root = toml::parse_file(path);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    Fail(path + ":" + std::to_string(where.line) + ": " + std::string(e.description()));
  }
  CheckKeys(root, kTopKeys, path);
  std::string mode;
  Read(root, "mode", path, &mode);
  // The mode goes through a local string because Settings keeps an enum; without the key the
  // string stays empty and the mode is left alone.
  if (!mode.empty()) s->mode = ParseMode(mode, path);
  Read(root, "readTimeoutMs", path, &s->read_timeout_ms);
  Read(root, "echoMode", path, &s->echo_mode);
  Read(root, "maxRetries", path, &s->max_retries);
  Read(root, "responseTimeout", path, &s->response_timeout);
  Read(root, "database", path, &s->database);
  Read(root, "logFile", path, &s->log_file);
  Read(root, "driver", path, &s->driver);
  Read(root, "signOnFile", path, &s->sign_on_file);
  if (const toml::node* node = root.get("channel")) {
    const toml::table* channel = node->as_table();
    if (channel == nullptr) Fail(path + ": 'channel' must be a table ([channel])");
    const std::string where = path + " [channel]";
    CheckKeys(*channel, kChannelKeys, where);
    // A reference into `*s`, so a [channel] table that gives only "baud" keeps the other channel
    // settings.
    ChannelSettings& c = s->channel;
    std::string kind;
    Read(*channel, "kind", where, &kind);
    if (!kind.empty()) c.kind = ParseKind(kind, where);
    Read(*channel, "device", where, &c.device);
    Read(*channel, "host", where, &c.host);
    Read(*channel, "port", where, &c.port);
    Read(*channel, "baud", where, &c.baud);
    Read(*channel, "dataBits", where, &c.data_bits);
    Read(*channel, "parity", where, &c.parity);
    Read(*channel, "stopBits", where, &c.stop_bits);
    Read(*channel, "flowControl", where, &c.flow_control);
  }
}

// Splits at the first colon only, so a device path may contain more of them. `c->kind` is set
// before the rest is checked and stays changed when that check throws.
void ParseChannel(const std::string& text, ChannelSettings* c) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) {
    Fail("channel \"" + text + "\" must be serial:DEVICE, tcp:HOST:PORT or pty:DEVICE");
  }
  const std::string kind = text.substr(0, colon);
  const std::string rest = text.substr(colon + 1);
  c->kind = ParseKind(kind, "--channel");
  if (c->kind == ChannelKind::kTcp) {
    // The last colon parts host and port, so a host may hold colons itself: "tcp:::1:4001" leaves
    // "::1:4001", which gives host "::1" and port 4001.
    const size_t last = rest.rfind(':');
    if (last == std::string::npos || last == 0 || last + 1 == rest.size()) {
      Fail("channel \"" + text + "\": a TCP channel is tcp:HOST:PORT");
    }
    c->host = rest.substr(0, last);
    const std::string port = rest.substr(last + 1);
    // At most five digits keeps atoi within the range of int. 99999 still passes here; Validate
    // refuses it.
    if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5) {
      Fail("channel \"" + text + "\": the port must be a number");
    }
    c->port = std::atoi(port.c_str());
  } else {
    c->device = rest;
  }
}

std::string DescribeChannel(const ChannelSettings& c) {
  switch (c.kind) {
    case ChannelKind::kTcp:
      return "tcp:" + c.host + ":" + std::to_string(c.port);
    case ChannelKind::kPty:
      return "pty:" + c.device;
    case ChannelKind::kSerial:
      // Leaves the switch for the serial text below, for example "serial:/dev/ttyS0 9600 8n1 flow
      // none".
      break;
  }
  return "serial:" + c.device + " " + std::to_string(c.baud) + " " +
         std::to_string(c.data_bits) + c.parity.substr(0, 1) + std::to_string(c.stop_bits) +
         " flow " + c.flow_control;
}

// Stops at the first setting out of bounds. Of the channel, only the fields that its kind uses are
// checked, so a baud left over in a TCP channel does no harm.
void Validate(const Settings& s) {
  const ChannelSettings& c = s.channel;
  if (s.read_timeout_ms < 10 || s.read_timeout_ms > 60000) {
    Fail("readTimeoutMs must lie between 10 and 60000 (ms), not " +
         std::to_string(s.read_timeout_ms));
  }
  if (s.max_retries < 0 || s.max_retries > 1000) {
    Fail("maxRetries must lie between 0 and 1000, not " + std::to_string(s.max_retries));
  }
  if (s.response_timeout < 1 || s.response_timeout > 86400) {
    Fail("responseTimeout must lie between 1 and 86400 (s), not " +
         std::to_string(s.response_timeout));
  }
  if (s.database.empty()) Fail("database must name a file");
  if (s.log_file.empty()) Fail("logFile must name a file");
  switch (c.kind) {
    case ChannelKind::kTcp:
      if (c.host.empty()) Fail("a TCP channel needs a host");
      if (c.port < 1 || c.port > 65535) Fail("a TCP channel needs a port between 1 and 65535");
      break;
    case ChannelKind::kPty:
      if (c.device.empty()) Fail("a pty channel needs a device path");
      break;
    case ChannelKind::kSerial: {
      if (c.device.empty()) Fail("a serial channel needs a device path");
      if (c.baud < 50 || c.baud > 4000000) Fail("baud must lie between 50 and 4000000");
      if (c.data_bits < 5 || c.data_bits > 8) Fail("dataBits must be 5, 6, 7 or 8");
      // DescribeChannel shows only the first letter of the parity; these five differ in theirs,
      // which a new name would have to keep up.
      static const std::set<std::string> kParity = {"none", "odd", "even", "mark", "space"};
      if (kParity.count(c.parity) == 0) Fail("parity must be none, odd, even, mark or space");
      if (c.stop_bits != 1 && c.stop_bits != 2) Fail("stopBits must be 1 or 2");
      static const std::set<std::string> kFlow = {"none", "xonxoff", "rtscts", "dtrdsr"};
      if (kFlow.count(c.flow_control) == 0) {
        Fail("flowControl must be none, xonxoff, rtscts or dtrdsr");
      }
      break;
    }
  }
}

SignOnTexts::~SignOnTexts() {
  // Wipe before the storage goes back to the heap.
  for (std::string* text : {&first, &second}) {
    // Writing through a volatile pointer keeps the compiler from dropping these stores as useless
    // just before the strings are freed.
    volatile char* p = text->data();
    for (size_t i = 0; i < text->size(); ++i) p[i] = 0;
  }
}

// Without a file the texts come from the environment; with one, its first two lines are the texts
// and later lines are not read. Either way both must pass CheckSignOnText.
void LoadSignOnTexts(const std::string& file, SignOnTexts* texts) {
  if (file.empty()) {
    const char* first = std::getenv("PBXHOST_SIGNON1");
    const char* second = std::getenv("PBXHOST_SIGNON2");
    // getenv returns null for an unset variable, and a std::string must not be assigned a null
    // pointer.
    texts->first = first != nullptr ? first : "";
    texts->second = second != nullptr ? second : "";
    CheckSignOnText(texts->first, "PBXHOST_SIGNON1");
    CheckSignOnText(texts->second, "PBXHOST_SIGNON2");
    return;
  }
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) {
    Fail("sign-on file " + file + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) Fail("sign-on file " + file + " is not a regular file");
  // Any permission bit for group or others is enough to refuse: 0640 leaves 0040 under this mask,
  // while 0600 leaves nothing.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    Fail("sign-on file " + file + " has mode " + mode +
         ": group and others must have no access (chmod 600)");
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) Fail("sign-on file " + file + " cannot be read");
  std::getline(in, texts->first);
  std::getline(in, texts->second);
  for (std::string* text : {&texts->first, &texts->second}) {
    // getline removes only the line feed. In a file with CRLF line ends the carriage return would
    // stay and be refused as not printable.
    if (!text->empty() && text->back() == '\r') text->pop_back();
  }
  CheckSignOnText(texts->first, "the first sign-on text");
  CheckSignOnText(texts->second, "the second sign-on text");
}

void ValidateDirectoryNumber(const std::string& number) {
  if (number.empty() || number.size() > 16 ||
      number.find_first_not_of("0123456789") != std::string::npos) {
    Fail("directory number \"" + number + "\" must be 1 to 16 digits");
  }
}

void ValidateCategory(const std::string& category) {
  // The loop does not run for an empty category, so emptiness has to be ruled out here. The ranges
  // are spelt out because isalnum depends on the locale.
  bool ok = !category.empty() && category.size() <= 8;
  for (const char c : category) {
    ok = ok && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
  }
  if (!ok) Fail("category \"" + category + "\" must be 1 to 8 letters or digits");
}

}  // namespace pbxhost
