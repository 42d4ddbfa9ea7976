/*
 * Checks a trace file's use while each operation passes on to an inner platform. OpenForAppend
 * starts a record and the calls up to Close fill it, so the last record and handle_ stand for the
 * append in progress. What can only be judged once an append is over, a missing close or failure
 * line, waits for EndAppend, which the next open runs first. Broken rules go to the attached
 * watch, or to a list kept here.
 */
#include "tests/sweeps/watched_platform.h"

#include "tests/sweeps/watch.h"
#include "tests/support/value_helpers.h"
#include "values/datetime.h"

namespace pbx::sweeps {

void WatchedPlatform::Violation(std::string what) {
  if (watch_ != nullptr) {
    watch_->Violation("trace: " + what);
  } else {
    own_violations_.push_back(std::move(what));
  }
}

// Keeps the reading because the next open copies it as the append's stamp; a later reading no
// longer changes that append.
Timestamp WatchedPlatform::Now() {
  last_now_ = inner_.Now();
  return last_now_;
}

void WatchedPlatform::Sleep(int milliseconds) { inner_.Sleep(milliseconds); }

void WatchedPlatform::EndAppend() {
  if (appends_.empty()) return;
  const TraceAppend& a = appends_.back();
  if (a.opened && !a.closed) Violation("append left its file open: " + a.path);
  if (failure_unlogged_) Violation("failed append without a failure line: " + a.path);
  failure_unlogged_ = false;
}

bool WatchedPlatform::OpenForAppend(const char* path, FileHandle* file) {
  EndAppend();
  TraceAppend a;
  a.path = path;
  a.stamp = last_now_;
  char day[16];
  // A stamp of 20 March 2026 with separator '/' requires a path ending in "/20260320-comm.trace".
  if (Format(a.stamp, "%Y%m%d", day, sizeof day) == 8) {
    const std::string expected = std::string(1, inner_.PathSeparator()) + day + "-comm.trace";
    if (a.path.size() < expected.size() ||
        a.path.compare(a.path.size() - expected.size(), expected.size(), expected) != 0) {
      Violation("line stamped " + std::string(day) + " went to " + a.path);
    }
  }
  // Read before the open, so that starts_line tells what the append found.
  if (read_back) {
    const std::string before = read_back(a.path);
    a.starts_line = before.empty() || before.back() == '\n';
  }
  writes_in_append_ = 0;
  // An injected fault short-circuits, so the inner platform is not asked and no file can appear.
  const bool ok = !open_fault.Fails() && inner_.OpenForAppend(path, file);
  a.opened = ok;
  a.failed = !ok;
  if (ok) handle_ = *file;
  failure_unlogged_ = !ok;
  appends_.push_back(std::move(a));
  return ok;
}

int WatchedPlatform::ReadTail(FileHandle file, void* buffer, int size) {
  // A stale or foreign handle is reported and not forwarded.
  if (appends_.empty() || !appends_.back().opened || appends_.back().closed || file != handle_) {
    Violation("reading a handle that is not open");
    return -1;
  }
  if (writes_in_append_ != 0) Violation("reading the tail after the line was written");
  return inner_.ReadTail(file, buffer, size);
}

bool WatchedPlatform::Append(FileHandle file, const void* data, std::size_t size) {
  if (appends_.empty() || !appends_.back().opened || appends_.back().closed || file != handle_) {
    Violation("write to a handle that is not open");
    return false;
  }
  TraceAppend& a = appends_.back();
  if (a.failed) Violation("write after a failed step of the same append");
  const std::string bytes(static_cast<const char*>(data), size);
  if (++writes_in_append_ > 1) Violation("more than one write in one append");
  std::string line = bytes;
  // The owed line end is taken off the copy only, so the text checks below see the line from its
  // time on; the full bytes are still written.
  if (line.compare(0, 2, "\r\n") == 0) {
    // The end of a line that an earlier failed write cut.
    if (read_back && a.starts_line) Violation("line end written where none was owed: " + a.path);
    a.ended_previous = true;
    line.erase(0, 2);
  } else if (read_back && !a.starts_line) {
    Violation("line appended to a line that lacks its end: " + a.path);
  }
  char time[16];
  std::string expected = Format(a.stamp, "%H:%M:%S", time, sizeof time) == 8 ? time : "?";
  expected += ": ";
  // With framed lines to compare, the match is exact: "later" at 14:03:07 must give "14:03:07:
  // later" and CR LF. Otherwise only the time and the end are checked.
  if (watch_ != nullptr && !watch_->framed().empty()) {
    expected += watch_->framed().back().text;
    expected += "\r\n";
    if (line != expected) Violation("trace line \"" + line + "\", expected \"" + expected + "\"");
  } else if (line.compare(0, expected.size(), expected) != 0 ||
             line.size() < expected.size() + 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
    Violation("trace line without its time or its end: " + line);
  }

  const std::string before = read_back ? read_back(a.path) : std::string();
  bool ok = false;
  std::size_t stored = 0;
  if (write_fault.Fails()) {
    if (short_writes && size > 1) {
      // A 17-byte line keeps 8 bytes, "14:03:07", without an end, so the next append owes a CR LF.
      stored = size / 2;
      if (!inner_.Append(file, data, stored)) stored = 0;
    }
  } else {
    ok = inner_.Append(file, data, size);
    stored = ok ? size : 0;
  }
  a.stored.append(bytes, 0, stored);
  if (read_back) {
    const std::string after = read_back(a.path);
    // This holds for failed writes too; the exact growth is required only after success.
    if (after.compare(0, before.size(), before) != 0) {
      Violation("earlier contents of " + a.path + " changed");
    } else if (ok && after.size() != before.size() + size) {
      Violation("write did not append exactly its bytes to " + a.path);
    }
  }
  if (!ok) {
    a.failed = true;
    failure_unlogged_ = true;
  }
  return ok;
}

void WatchedPlatform::Close(FileHandle file) {
  if (appends_.empty() || !appends_.back().opened || appends_.back().closed || file != handle_) {
    Violation("closing a handle that is not open");
    return;
  }
  appends_.back().closed = true;
  inner_.Close(file);
}

}  // namespace pbx::sweeps
