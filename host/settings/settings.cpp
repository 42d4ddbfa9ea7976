#include "host/settings/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <toml++/toml.h>

#include "common/text.h"

namespace pbxhost {
namespace {

const std::set<std::string> kTopKeys = {
    "exchange", "mode",     "readTimeoutMs", "quietTimeoutMs", "answerTimeoutMs",
    "echoMode", "maxRetries", "responseTimeout", "database",
    "logFile",  "driver",        "signOnFile", "spoolFile", "channel", "tariff", "web"};
const std::set<std::string> kChannelKeys = {"kind",     "device",   "host",     "port",
                                            "listen",   "baud",     "dataBits", "parity",
                                            "stopBits", "flowControl"};
const std::set<std::string> kTariffKeys = {"pricePerPulse", "currency"};
const std::set<std::string> kWebKeys = {"listen", "usersFile", "readWithoutLogin"};

[[noreturn]] void Fail(const std::string& message) { throw SettingsError(message); }

void CheckKeys(const toml::table& table, const std::set<std::string>& known,
               const std::string& where) {
  for (const auto& [key, value] : table) {
    if (known.count(std::string(key.str())) == 0) {
      Fail(where + ": unknown setting '" + std::string(key.str()) + "'");
    }
  }
}

template <typename T>
void Read(const toml::table& table, const char* key, const std::string& where, T* out) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return;
  if constexpr (std::is_same_v<T, int>) {
    const std::optional<int64_t> v = node->value_exact<int64_t>();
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

ChannelKind ParseKind(const std::string& text, const std::string& where) {
  if (text == "serial") return ChannelKind::kSerial;
  if (text == "tcp") return ChannelKind::kTcp;
  if (text == "pty") return ChannelKind::kPty;
  if (text == "tcp-listen") return ChannelKind::kTcpListen;
  Fail(where + ": channel kind must be serial, tcp, tcp-listen or pty, not " + pbxcommon::Shown(text));
}

// "HOST:PORT", the host possibly in brackets (an IPv6 address). false when
// the text has no such form; the port is checked by Validate.
bool SplitHostPort(const std::string& text, std::string* host, int* port) {
  const size_t last = text.rfind(':');
  if (last == std::string::npos || last == 0 || last + 1 == text.size()) return false;
  std::string h = text.substr(0, last);
  const std::string p = text.substr(last + 1);
  if (p.find_first_not_of("0123456789") != std::string::npos || p.size() > 5) return false;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty()) return false;
  *host = h;
  *port = std::atoi(p.c_str());
  return true;
}

bool IsPrintableAscii(const std::string& text) {
  for (const char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

void CheckSignOnText(const std::string& text, const char* which) {
  if (text.size() > 255) Fail(std::string(which) + " is longer than 255 characters");
  if (!IsPrintableAscii(text) || text.find(';') != std::string::npos) {
    Fail(std::string(which) + " may hold only printable ASCII characters other than ';'");
  }
}

std::string RangeText(const IntRange& r) {
  return std::to_string(r.min) + " and " + std::to_string(r.max);
}

void CheckRange(int value, const IntRange& r, const std::string& name, const char* unit) {
  if (value < r.min || value > r.max) {
    Fail(name + " must lie between " + RangeText(r) + unit + ", not " + std::to_string(value));
  }
}

// A file path in a config file: relative to the file's folder. A
// PostgreSQL URI is not a path.
void AnchorPath(const std::string& folder, std::string* path) {
  if (path->empty() || (*path)[0] == '/' || path->find("://") != std::string::npos) return;
  *path = folder + "/" + *path;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Mode ParseMode(const std::string& text, const std::string& what) {
  if (text == "collect") return Mode::kCollect;
  if (text == "command") return Mode::kCommand;
  Fail(what + " must be collect or command, not " + pbxcommon::Shown(text));
}

bool ParseBool(const std::string& text, const std::string& what) {
  if (text == "true") return true;
  if (text == "false") return false;
  Fail(what + " must be true or false, not " + pbxcommon::Shown(text));
}

namespace {

// [tariff] and [web]: the billing output's and the console's settings.
void ReadTariffAndWeb(const toml::table& root, const std::string& path, Settings* s) {
  if (const toml::node* node = root.get("tariff")) {
    const toml::table* tariff = node->as_table();
    if (tariff == nullptr) Fail(path + ": 'tariff' must be a table ([tariff])");
    const std::string where = path + " [tariff]";
    CheckKeys(*tariff, kTariffKeys, where);
    // A price is a decimal; TOML's float would round it, so a text is
    // the exact form, and a number is taken as it was written.
    if (const toml::node* price = tariff->get("pricePerPulse")) {
      if (price->is_string()) {
        s->tariff.price_per_pulse = *price->value<std::string>();
      } else if (price->is_integer()) {
        s->tariff.price_per_pulse = std::to_string(*price->value<int64_t>());
      } else if (price->is_floating_point()) {
        char text[64];
        std::snprintf(text, sizeof text, "%.6f", *price->value<double>());
        std::string t = text;
        t.erase(t.find_last_not_of('0') + 1);
        if (!t.empty() && t.back() == '.') t.pop_back();
        s->tariff.price_per_pulse = t;
      } else {
        Fail(where + ": 'pricePerPulse' must be a number or a decimal text");
      }
    }
    Read(*tariff, "currency", where, &s->tariff.currency);
  }
  if (const toml::node* node = root.get("web")) {
    const toml::table* web = node->as_table();
    if (web == nullptr) Fail(path + ": 'web' must be a table ([web])");
    const std::string where = path + " [web]";
    CheckKeys(*web, kWebKeys, where);
    Read(*web, "listen", where, &s->web.listen);
    Read(*web, "usersFile", where, &s->web.users_file);
    Read(*web, "readWithoutLogin", where, &s->web.read_without_login);
  }
}

}  // namespace

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "pbxhost";
  // A default must pass Validate whatever the machine is called.
  std::string out(name, strnlen(name, 64));
  for (char& c : out) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') c = '_';
  }
  return out;
}

void LoadSettingsFile(const std::string& path, Settings* s) {
  // A directory or a device (/dev/zero would be read for ever) is refused
  // before the parser sees it.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) Fail("config file " + pbxcommon::Shown(path) + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) Fail("config file " + pbxcommon::Shown(path) + " is not a regular file");
  toml::table root;
  try {
    root = toml::parse_file(path);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    Fail(path + ":" + std::to_string(where.line) + ": " + std::string(e.description()));
  }
  CheckKeys(root, kTopKeys, path);
  Read(root, "exchange", path, &s->exchange);
  std::string mode;
  Read(root, "mode", path, &mode);
  if (!mode.empty()) s->mode = ParseMode(mode, path + ": mode");
  Read(root, "readTimeoutMs", path, &s->read_timeout_ms);
  Read(root, "quietTimeoutMs", path, &s->quiet_timeout_ms);
  Read(root, "answerTimeoutMs", path, &s->answer_timeout_ms);
  Read(root, "echoMode", path, &s->echo_mode);
  Read(root, "maxRetries", path, &s->max_retries);
  Read(root, "responseTimeout", path, &s->response_timeout);
  Read(root, "database", path, &s->database);
  Read(root, "logFile", path, &s->log_file);
  Read(root, "driver", path, &s->driver);
  Read(root, "signOnFile", path, &s->sign_on_file);
  Read(root, "spoolFile", path, &s->spool_file);
  if (const toml::node* node = root.get("channel")) {
    const toml::table* channel = node->as_table();
    if (channel == nullptr) Fail(path + ": 'channel' must be a table ([channel])");
    const std::string where = path + " [channel]";
    CheckKeys(*channel, kChannelKeys, where);
    ChannelSettings& c = s->channel;
    std::string kind;
    Read(*channel, "kind", where, &kind);
    if (!kind.empty()) c.kind = ParseKind(kind, where);
    Read(*channel, "device", where, &c.device);
    Read(*channel, "host", where, &c.host);
    Read(*channel, "port", where, &c.port);
    std::string listen;
    Read(*channel, "listen", where, &listen);
    if (!listen.empty() && !SplitHostPort(listen, &c.listen_host, &c.listen_port)) {
      Fail(where + ": 'listen' must be \"ADDRESS:PORT\" (\"0.0.0.0:9000\"), not " + pbxcommon::Shown(listen));
    }
    Read(*channel, "baud", where, &c.baud);
    Read(*channel, "dataBits", where, &c.data_bits);
    Read(*channel, "parity", where, &c.parity);
    Read(*channel, "stopBits", where, &c.stop_bits);
    Read(*channel, "flowControl", where, &c.flow_control);
  }
  ReadTariffAndWeb(root, path, s);
  const std::string folder = FolderOf(path);
  if (const toml::node* web = root.get("web"); web != nullptr && web->as_table()->get("usersFile")) {
    AnchorPath(folder, &s->web.users_file);
  }
  const std::pair<const char*, std::string*> paths[] = {{"database", &s->database},
                                                        {"logFile", &s->log_file},
                                                        {"driver", &s->driver},
                                                        {"signOnFile", &s->sign_on_file},
                                                        {"spoolFile", &s->spool_file}};
  for (const auto& [key, value] : paths) {
    if (root.get(key) != nullptr) AnchorPath(folder, value);
  }
}

void ParseChannel(const std::string& text, ChannelSettings* c) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) {
    Fail("channel " + pbxcommon::Shown(text) +
         " must be serial:DEVICE, tcp:HOST:PORT, listen:ADDRESS:PORT or pty:DEVICE");
  }
  const std::string kind = text.substr(0, colon);
  const std::string rest = text.substr(colon + 1);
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
    c->device = rest;
  }
}

std::string DescribeChannel(const ChannelSettings& c) {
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
  return "serial:" + c.device + " " + std::to_string(c.baud) + " " +
         std::to_string(c.data_bits) + c.parity.substr(0, 1) + std::to_string(c.stop_bits) +
         " flow " + c.flow_control;
}

void Validate(const Settings& s) {
  const ChannelSettings& c = s.channel;
  bool exchange_ok = !s.exchange.empty() && s.exchange.size() <= 64;
  for (const char ch : s.exchange) {
    exchange_ok = exchange_ok && ((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') ||
                                  (ch >= 'a' && ch <= 'z') || ch == '.' || ch == '-' || ch == '_');
  }
  if (!exchange_ok) {
    Fail("exchange must be 1 to 64 letters, digits, '.', '-' or '_'");
  }
  CheckRange(s.read_timeout_ms, kReadTimeoutRange, "readTimeoutMs", " (ms)");
  CheckRange(s.quiet_timeout_ms, kQuietTimeoutRange, "quietTimeoutMs", " (ms)");
  CheckRange(s.answer_timeout_ms, kAnswerTimeoutRange, "answerTimeoutMs", " (ms)");
  CheckRange(s.max_retries, kMaxRetriesRange, "maxRetries", "");
  CheckRange(s.response_timeout, kResponseTimeoutRange, "responseTimeout", " (s)");
  if (s.database.empty()) Fail("database must name a file");
  if (s.log_file.empty()) Fail("logFile must name a file");
  switch (c.kind) {
    case ChannelKind::kTcp:
      if (c.host.empty()) Fail("a TCP channel needs a host");
      if (c.port < kPortRange.min || c.port > kPortRange.max) {
        Fail("a TCP channel needs a port between " + RangeText(kPortRange));
      }
      break;
    case ChannelKind::kPty:
      if (c.device.empty()) Fail("a pty channel needs a device path");
      break;
    case ChannelKind::kTcpListen:
      if (c.listen_host.empty()) Fail("a tcp-listen channel needs listen = \"ADDRESS:PORT\"");
      if (c.listen_port < 1 || c.listen_port > 65535) {
        Fail("a tcp-listen channel needs a port between 1 and 65535");
      }
      break;
    case ChannelKind::kSerial: {
      if (c.device.empty()) Fail("a serial channel needs a device path");
      CheckRange(c.baud, kBaudRange, "baud", "");
      if (c.data_bits < kDataBitsRange.min || c.data_bits > kDataBitsRange.max) {
        Fail("dataBits must be 5, 6, 7 or 8");
      }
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
    volatile char* p = text->data();
    for (size_t i = 0; i < text->size(); ++i) p[i] = 0;
  }
}

void LoadSignOnTexts(const std::string& file, SignOnTexts* texts) {
  if (file.empty()) {
    const char* first = std::getenv("PBXHOST_SIGNON1");
    const char* second = std::getenv("PBXHOST_SIGNON2");
    texts->first = first != nullptr ? first : "";
    texts->second = second != nullptr ? second : "";
    CheckSignOnText(texts->first, "PBXHOST_SIGNON1");
    CheckSignOnText(texts->second, "PBXHOST_SIGNON2");
    return;
  }
  // Opened first, then checked on the descriptor: what is checked is what
  // is read, and a symbolic link is refused rather than followed.
  const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ELOOP) Fail("sign-on file " + pbxcommon::Shown(file) + " is a symbolic link");
    Fail("sign-on file " + pbxcommon::Shown(file) + ": " + std::strerror(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0) Fail("sign-on file " + pbxcommon::Shown(file) + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) Fail("sign-on file " + pbxcommon::Shown(file) + " is not a regular file");
  if (st.st_uid != geteuid()) {
    Fail("sign-on file " + pbxcommon::Shown(file) + " is owned by user " + std::to_string(st.st_uid) +
         ", not by this process's user " + std::to_string(geteuid()));
  }
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    Fail("sign-on file " + pbxcommon::Shown(file) + " has mode " + mode +
         ": group and others must have no access (chmod 600)");
  }
  // Two texts of at most 255 characters: anything past 4 KiB is not a
  // sign-on file.
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("sign-on file " + pbxcommon::Shown(file) + " cannot be read: " + std::strerror(errno));
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
    if (content.size() > sizeof buffer) break;
  }
  volatile char* wipe = buffer;
  for (size_t i = 0; i < sizeof buffer; ++i) wipe[i] = 0;
  const size_t first_end = content.find('\n');
  texts->first = content.substr(0, first_end);
  if (first_end != std::string::npos) {
    const size_t second_end = content.find('\n', first_end + 1);
    texts->second = content.substr(first_end + 1, second_end == std::string::npos
                                                       ? std::string::npos
                                                       : second_end - first_end - 1);
  }
  volatile char* wipe_content = content.data();
  for (size_t i = 0; i < content.size(); ++i) wipe_content[i] = 0;
  for (std::string* text : {&texts->first, &texts->second}) {
    if (!text->empty() && text->back() == '\r') text->pop_back();
  }
  CheckSignOnText(texts->first, "the first sign-on text");
  CheckSignOnText(texts->second, "the second sign-on text");
}

std::string RequestArgumentsProblem(const std::string& number, const std::string& category) {
  if (number.empty() || number.size() > 16 ||
      number.find_first_not_of("0123456789") != std::string::npos) {
    return "directory number " + pbxcommon::Shown(number) + " must be 1 to 16 digits";
  }
  bool ok = !category.empty() && category.size() <= 8;
  for (const char c : category) {
    ok = ok && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
  }
  if (!ok) return "category " + pbxcommon::Shown(category) + " must be 1 to 8 letters or digits";
  // The command as the driver writes it; an exchange that echoes sends it
  // back as a line, which the driver searches for its verdict words.
  const std::string command = "EXCAC:DIR=" + number + ",CAT=" + category + ";";
  for (const char* word : {"EXECUTED", "NOT ACCEPTED"}) {
    if (command.find(word) != std::string::npos) {
      return "directory number " + pbxcommon::Shown(number) + " and category " + pbxcommon::Shown(category) +
             " hold the exchange's verdict word \"" + word + "\"";
    }
  }
  return "";
}

void ValidateDirectoryNumber(const std::string& number) {
  const std::string problem = RequestArgumentsProblem(number, "0");
  if (!problem.empty()) Fail(problem);
}

void ValidateCategory(const std::string& category) {
  const std::string problem = RequestArgumentsProblem("0", category);
  if (!problem.empty()) Fail(problem);
}

void ValidateRequestArguments(const std::string& number, const std::string& category) {
  const std::string problem = RequestArgumentsProblem(number, category);
  if (!problem.empty()) Fail(problem);
}

}  // namespace pbxhost
