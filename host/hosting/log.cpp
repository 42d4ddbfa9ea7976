#include "host/hosting/log.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "common/cp1250.h"
#include "common/text.h"
#include "host/system/system.h"

namespace pbxhost {
namespace {

// Raised by SIGHUP; each log compares it with the value it saw last.
std::atomic<unsigned> g_reopen_requests{0};
static_assert(std::atomic<unsigned>::is_always_lock_free);

extern "C" void OnReopenSignal(int) { RequestLogReopen(); }

int OpenLogFile(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
}

// All of `data` in as few write(2)s as it takes; false at the first error
// (errno tells it) or when nothing more can be written.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void ToStandardError(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

void RequestLogReopen() { g_reopen_requests.fetch_add(1); }

void InstallLogReopenSignal() {
  struct sigaction action {};
  action.sa_handler = OnReopenSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // a reopen interrupts nothing
  sigaction(SIGHUP, &action, nullptr);
}

void UninstallLogReopenSignal() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGHUP, &action, nullptr);
}

HostLog::HostLog(const std::string& path, bool to_stdout, Clock& clock)
    : path_(path), to_stdout_(to_stdout), clock_(clock), reopen_seen_(g_reopen_requests.load()) {
  fd_ = OpenLogFile(path);
  if (fd_ < 0) {
    throw std::runtime_error("cannot open the log file " + path + ": " + std::strerror(errno));
  }
}

HostLog::~HostLog() {
  Flush();
  if (fd_ >= 0) close(fd_);
}

void HostLog::Flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  EmitWaiting();
}

void HostLog::EmitWaiting() {
  if (waiting_lines_ == 0) return;
  const std::string text = std::move(waiting_);
  const long long lines = waiting_lines_;
  waiting_.clear();
  waiting_lines_ = 0;
  Emit(waiting_stamp_, text, lines);
}

void HostLog::DriverLine(const Timestamp& time, const char* text) {
  DriverLineInUtf8(time, pbxcommon::Cp1250CStringToUtf8(text));
}

void HostLog::DriverLineInUtf8(const Timestamp& time, std::string_view utf8_text) {
  const std::optional<LocalTime> t = FromOleDate(time);
  Write(t ? DateTimeText(*t) : "(invalid time)     ", utf8_text, true);
}

void HostLog::HostLine(std::string_view text) {
  // Stamped under the lock (Write): a line stamped before another thread's
  // cannot be written after it.
  Write("", pbxcommon::EscapeControls(text), false);
}

void HostLog::ReopenIfAsked(const std::string& stamp) {
  const unsigned asked = g_reopen_requests.load();
  if (asked == reopen_seen_) return;
  reopen_seen_ = asked;
  const int fd = OpenLogFile(path_);
  if (fd < 0) {
    // The old file keeps the lines: better a rotated file than none.
    ToStandardError("pbxhost: cannot reopen the log file " + path_ + ": " +
                    std::strerror(errno) + "; writing on to the file it had open\n");
    return;
  }
  close(fd_);
  fd_ = fd;
  // The stamp of the line that follows: the new file starts in order.
  WriteToFile(stamp, stamp + "  pbxhost: log file reopened\n", 1);
}

bool HostLog::WriteToFile(const std::string& stamp, const std::string& text, long long lines) {
  const std::string spare = to_stdout_ ? "standard output" : "standard error";
  if (WriteAll(fd_, text)) {
    if (failing_) {
      failing_ = false;
      ToStandardError("pbxhost: the log file " + path_ + " is written again; " +
                      std::to_string(missed_) + " line(s) went to " + spare + " only\n");
      const std::string note = stamp + "  pbxhost: " + std::to_string(missed_) +
                               " line(s) could not be written here; they went to " + spare + "\n";
      missed_ = 0;
      WriteAll(fd_, note);
    }
    return true;
  }
  if (!failing_) {
    failing_ = true;
    ToStandardError("pbxhost: cannot write the log file " + path_ + ": " + std::strerror(errno) +
                    "; its lines go to " + spare + " until it can be written again\n");
  }
  missed_ += lines;
  return false;
}

void HostLog::Write(const std::string& given_stamp, std::string_view utf8_text,
                    bool driver_line) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string stamp = given_stamp.empty() ? DateTimeText(clock_.Now()) : given_stamp;
  std::string line = stamp;
  line += "  ";
  line += utf8_text;
  line += '\n';
  // A driver line of no valid time gives its notes the clock's.
  const std::string note_stamp = stamp[0] == '(' ? DateTimeText(clock_.Now()) : stamp;
  const bool held = driver_line && hold_driver_lines_;
  if (!held && waiting_lines_ == 0) {
    Emit(note_stamp, line, 1);
    return;
  }
  if (waiting_lines_ == 0) waiting_stamp_ = note_stamp;
  waiting_ += line;
  ++waiting_lines_;
  // A host line goes at once, after the lines that wait, in the same write.
  if (!held) EmitWaiting();
}

void HostLog::Emit(const std::string& note_stamp, const std::string& text, long long lines) {
  ReopenIfAsked(note_stamp);
  const bool written = WriteToFile(note_stamp, text, lines);
  if (to_stdout_) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  } else if (!written) {
    ToStandardError(text);
  }
}

}  // namespace pbxhost
