// The daily trace file beside the host executable: every framed line,
// stamped with its time of day, appended to <dir>/<YYYYMMDD>-comm.trace.
#pragma once

#include <cstdint>

#include "pbxdriver.h"
#include "platform/platform.h"
#include "records/record_line.h"

namespace pbx {

// The trace of one collection run. The executable's directory is read once,
// when the run begins; the file's name is built once per day.
//
// Each Append opens the file for appending, writes the whole trace line
// (time of day, ": ", the bytes, CR LF) in one write, and closes it, so a
// line of another writer of the same file never comes between the parts of
// ours. Failures are logged ("Nije uspjelo zapisivanje u TRACE datoteku")
// and never reach the caller.
//
// A line that an earlier run left without its line end (a crash, a full
// disk) would swallow the next one: on its first append to a file, and
// after an append that failed, the trace reads the file's last byte, and
// unless it is LF (a line ended, by us or by another program) the line end
// goes first, in the same write. A last byte that is not LF is read again
// 20 ms later: another writer's line can be seen half in for a moment.
class TraceFile {
 public:
  TraceFile(const DriverContext& context, Platform& platform);
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;

  // Appends the first `length` bytes of `bytes` (none for 0 or less) as one
  // trace line stamped with the time of this call.
  void Append(const char* bytes, int length);

 private:
  // "<directory><separator>YYYYMMDD-comm.trace": the directory fits in 255
  // characters, the rest in 22.
  static constexpr int kNameSize = 256 + 24;

  void NameTheDay(std::int64_t day, int year, int month, int day_of_month);
  // The stamp's second of the day (0 for an invalid stamp); names the file
  // for the stamp's day when the day changed.
  int SecondOfDay(const Timestamp& stamp);
  int SecondOfNewStamp(const Timestamp& stamp);  // one that last_stamp_ is not
  // Whether the open file's last byte, read unless this run knows the file
  // ends with a line end, is anything but LF.
  bool LineEndOwed(FileHandle file);

  const DriverContext& context_;
  Platform& platform_;
  char name_[kNameSize];
  int date_at_ = 0;  // where YYYYMMDD begins in name_
  std::int64_t named_day_ = INT64_MIN;
  // The last stamp and its second of the day: the clock repeats a stamp for
  // a whole second.
  Timestamp last_stamp_{0.0, 1};
  int last_of_day_ = 0;
  // Whether the named file ends with a line end, as far as this run knows:
  // true after our own append to it succeeded.
  bool ended_ = false;
};

}  // namespace pbx
