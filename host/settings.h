// The host's settings: a small TOML file, then command-line overrides, then
// one validation pass. A bad setting is one SettingsError with a message
// that names it; main prints that line and exits before anything starts.
//
// The sign-on texts are not settings: they come from a file that only its
// owner may read, or from the environment (LoadSignOnTexts).
#pragma once

#include <stdexcept>
#include <string>

namespace pbxhost {

class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Mode { kCollect, kCommand };
enum class ChannelKind { kSerial, kTcp, kPty };

struct ChannelSettings {
  ChannelKind kind = ChannelKind::kSerial;
  std::string device = "/dev/ttyS0";  // serial and pty
  std::string host;                   // tcp
  int port = 0;                       // tcp
  int baud = 9600;
  int data_bits = 8;
  std::string parity = "none";        // none, odd, even, mark, space
  int stop_bits = 1;
  std::string flow_control = "none";  // none, xonxoff, rtscts, dtrdsr
};

struct Settings {
  Mode mode = Mode::kCollect;
  ChannelSettings channel;
  int read_timeout_ms = 1000;
  bool echo_mode = false;
  int max_retries = 3;
  int response_timeout = 30;  // seconds
  std::string database = "pbxhost.db";
  std::string log_file = "pbxhost.log";
  std::string driver;         // empty: ../driver/libpbxdriver.so from the executable
  std::string sign_on_file;   // empty: the environment
  // Command mode: end the run once no request is queued or in hand.
  bool until_idle = false;
};

// Reads `path` into `settings`, over the values it already holds. Unknown
// keys are errors (a misspelt key must not pass silently).
void LoadSettingsFile(const std::string& path, Settings* settings);

// Parses "serial:/dev/ttyUSB0", "tcp:host:port" or "pty:/dev/pts/3" into
// the kind and address of `channel`, keeping its line settings.
void ParseChannel(const std::string& text, ChannelSettings* channel);
std::string DescribeChannel(const ChannelSettings& channel);

// Throws SettingsError for the first setting out of range.
void Validate(const Settings& settings);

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

// Request arguments, checked at `pbxhost request` time.
void ValidateDirectoryNumber(const std::string& number);
void ValidateCategory(const std::string& category);

}  // namespace pbxhost
