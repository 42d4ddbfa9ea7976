// The host's log: every line the driver logs, with its time, and the host's
// own lines, to a log file and (when asked) to standard output.
//
// The driver's texts are Windows-1250; they are converted to UTF-8
// (common/cp1250.h) as they are written. The file is opened for appending
// (created 0640: it holds dialled numbers) and lines go to it whole, each in
// one write(2) with those that wait with it (below), so a killed host loses
// no line it had written. A line that cannot be written (disk
// full, file system gone) is noticed: standard error says so once, the
// lines go to standard error until the file takes them again, and then one
// line says how many the file missed. Nothing stops for it.
//
// SIGHUP (InstallLogReopenSignal) reopens the file by its path before the
// next line, as log rotation expects: the old file is let go, a new one
// made.
//
// The host's lines are stamped as they are written, under the log's lock,
// so that they are in the order of their stamps whichever thread logs; the
// log's own notes (the reopen, the lines a failing file missed) take the
// stamp of the line they come with. A driver line carries the driver's own
// time.
//
// A collector's driver lines may wait (HoldDriverLines): they are kept in
// memory until Flush, or until a host line comes (which takes them first),
// and then go to the file together, in one write(2). The host flushes
// before it waits for the exchange's next byte and before it keeps a call,
// so a record's lines (its header, the line, the call) cost one write, and
// a line waits no longer than the driver's work on the bytes already read.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "pbxdriver.h"
#include "host/system/system.h"

namespace pbxhost {

// Makes every HostLog reopen its file before its next line. Safe in a
// signal handler and from any thread.
void RequestLogReopen();
// SIGHUP calls RequestLogReopen (from then until UninstallLogReopenSignal,
// which makes SIGHUP end the process again, its default).
void InstallLogReopenSignal();
void UninstallLogReopenSignal();

class HostLog {
 public:
  // Appends to `path` (created 0640 if missing). Throws std::runtime_error
  // with a clear message when the file cannot be opened. `to_stdout` false
  // keeps the lines out of standard output (a service, --quiet, the demo).
  // The host's own lines are stamped with `clock`'s time; it outlives the
  // log.
  HostLog(const std::string& path, bool to_stdout, Clock& clock);
  ~HostLog();
  HostLog(const HostLog&) = delete;
  HostLog& operator=(const HostLog&) = delete;

  // One line from the driver: its time and its Windows-1250 text.
  void DriverLine(const Timestamp& time, const char* text);
  // The same, its text converted to UTF-8 already (Cp1250ToUtf8).
  void DriverLineInUtf8(const Timestamp& time, std::string_view utf8_text);
  // One line of the host's own, in UTF-8, stamped with the current time.
  // Its control bytes are escaped (EscapeControls): a text from outside
  // cannot forge a line.
  void HostLine(std::string_view text);

  // From now on the driver's lines wait for Flush (see above).
  void HoldDriverLines() { hold_driver_lines_ = true; }
  // The waiting lines to the file, in one write; nothing when none wait.
  // The destructor flushes too.
  void Flush();

  const std::string& path() const { return path_; }

 private:
  // `stamp` "" for the clock's time, read under the lock. The notes the log
  // writes of itself (reopened, lines missed) take the stamp of the line
  // they come with, so that the file's lines stay in the order of their
  // stamps.
  void Write(const std::string& stamp, std::string_view utf8_text, bool driver_line);
  // With mutex_ held: `lines` whole lines (`text`) to the file, and to
  // standard output when asked (standard error when the file failed).
  void Emit(const std::string& note_stamp, const std::string& text, long long lines);
  // With mutex_ held: the waiting lines, Emit'ted in one write.
  void EmitWaiting();
  void ReopenIfAsked(const std::string& stamp);  // with mutex_ held
  bool WriteToFile(const std::string& stamp, const std::string& text, long long lines);

  std::string path_;
  bool to_stdout_;
  Clock& clock_;
  std::mutex mutex_;  // the driver's thread and the host's may both log
  int fd_ = -1;
  unsigned reopen_seen_ = 0;
  bool failing_ = false;
  long long missed_ = 0;  // lines the file did not take while failing
  std::atomic<bool> hold_driver_lines_{false};
  std::string waiting_;  // driver lines held for the next write
  long long waiting_lines_ = 0;
  std::string waiting_stamp_;  // the first one's, for the log's notes
};

}  // namespace pbxhost
