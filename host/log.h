// The host's log: every line the driver logs, with its time, and the host's
// own lines, to standard output and to a log file.
//
// The driver's texts are Windows-1250; they are converted to UTF-8 here and
// nowhere else. The file is opened for appending and flushed after every
// line, so a killed host loses no line it had written.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "pbxdriver.h"

namespace pbxhost {

// Windows-1250 to UTF-8. The five byte values the code page leaves undefined
// become U+FFFD. Control characters other than tab become '?', so that no
// byte from the exchange can steer the operator's terminal.
std::string Cp1250ToUtf8(std::string_view text);

class HostLog {
 public:
  // Appends to `path` (created if missing). Throws std::runtime_error with
  // a clear message when the file cannot be opened. `to_stdout` false keeps
  // the lines out of standard output (the demo prints a summary instead).
  HostLog(const std::string& path, bool to_stdout);
  ~HostLog();
  HostLog(const HostLog&) = delete;
  HostLog& operator=(const HostLog&) = delete;

  // One line from the driver: its time and its Windows-1250 text.
  void DriverLine(const Timestamp& time, const char* text);
  // One line of the host's own, in UTF-8, stamped with the current time.
  void HostLine(std::string_view text);

  const std::string& path() const { return path_; }

 private:
  void Write(const std::string& stamp, std::string_view utf8_text);

  std::string path_;
  std::FILE* file_ = nullptr;
  bool to_stdout_;
};

}  // namespace pbxhost
