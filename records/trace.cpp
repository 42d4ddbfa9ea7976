#include "records/trace.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "platform/host_calls.h"
#include "values/cp1250.h"
#include "values/datetime.h"

namespace pbx {
namespace {

constexpr auto kTraceFailed = Cp1250("Nije uspjelo zapisivanje u TRACE datoteku");

// The path buffer is 256 bytes; the platform is asked for at most 255
// characters so that the terminator always fits.
constexpr int kPathCapacity = 255;
constexpr char kNameEnd[] = "-comm.trace";
constexpr int kDateLength = 8;        // YYYYMMDD
constexpr int kTimePrefixLength = 10;  // "HH:MM:SS: "
constexpr char kLineEnd[2] = {'\r', '\n'};
// A framed line with its time, its line end and the line end owed to an
// earlier line: the most a trace line from the framing needs.
constexpr int kLineRoom = sizeof kLineEnd + kTimePrefixLength + kLineBufferSize + sizeof kLineEnd;

// Cuts `path` at its last separator, looking from the end down to position 1;
// position 0 is never a cut point. Returns the directory's length (0 when
// there is no such separator).
int DirectoryLength(const char* path, int length, char separator) {
  for (int i = length - 1; i >= 1; --i) {
    if (path[i] == separator) return i;
  }
  return 0;
}

void PutTwoDigits(char* out, int value) {
  out[0] = static_cast<char>('0' + value / 10 % 10);
  out[1] = static_cast<char>('0' + value % 10);
}

// CR LF at `out`; returns the position after it.
char* PutLineEnd(char* out) {
  out[0] = kLineEnd[0];
  out[1] = kLineEnd[1];
  return out + sizeof kLineEnd;
}

// "HH:MM:SS: " at `out`; returns the position after it.
char* PutTimeOfDay(char* out, int of_day) {
  PutTwoDigits(out, of_day / 3600);
  out[2] = ':';
  PutTwoDigits(out + 3, of_day / 60 % 60);
  out[5] = ':';
  PutTwoDigits(out + 6, of_day % 60);
  out[8] = ':';
  out[9] = ' ';
  return out + kTimePrefixLength;
}

// How long the trace waits before it looks at an unended last line again.
constexpr int kSecondLookMs = 20;

// The bytes of a trace line: the line end owed to the file's last line, the
// time of day, the `length` bytes and CR LF.
std::size_t LineSize(bool end_owed, int length) {
  return (end_owed ? sizeof kLineEnd : 0) + kTimePrefixLength +
         static_cast<std::size_t>(length) + sizeof kLineEnd;
}

// Writes the LineSize(end_owed, length) bytes of the line at `out`.
void BuildLine(char* out, bool end_owed, int of_day, const char* bytes, int length) {
  if (end_owed) out = PutLineEnd(out);
  out = PutTimeOfDay(out, of_day);
  if (length > 0) std::memcpy(out, bytes, static_cast<std::size_t>(length));
  PutLineEnd(out + length);
}

}  // namespace

TraceFile::TraceFile(const DriverContext& context, Platform& platform)
    : context_(context), platform_(platform) {
  int length = platform_.ExecutablePath(name_, kPathCapacity);
  if (length < 0) length = 0;
  if (length > kPathCapacity) length = kPathCapacity;
  const int directory = DirectoryLength(name_, length, platform_.PathSeparator());
  name_[directory] = platform_.PathSeparator();
  date_at_ = directory + 1;
  std::memset(name_ + date_at_, '0', kDateLength);
  std::memcpy(name_ + date_at_ + kDateLength, kNameEnd, sizeof kNameEnd);
}

void TraceFile::NameTheDay(std::int64_t day, int year, int month, int day_of_month) {
  char* date = name_ + date_at_;
  PutTwoDigits(date, year / 100);
  PutTwoDigits(date + 2, year % 100);
  PutTwoDigits(date + 4, month);
  PutTwoDigits(date + 6, day_of_month);
  named_day_ = day;
  ended_ = false;  // a new file for this run: its end is not known yet
}

int TraceFile::SecondOfDay(const Timestamp& stamp) {
  // The clock repeats a stamp for a whole second.
  if (stamp.value == last_stamp_.value && stamp.status == 0 && last_stamp_.status == 0) {
    return last_of_day_;
  }
  return SecondOfNewStamp(stamp);
}

int TraceFile::SecondOfNewStamp(const Timestamp& stamp) {
  // An invalid stamp, which the platform's clock never gives, reads as zeros
  // and still keeps the line's layout.
  if (!IsValid(stamp) || !std::isfinite(stamp.value)) {
    last_stamp_ = Timestamp{0.0, 1};
    if (named_day_ != INT64_MIN + 1) NameTheDay(INT64_MIN + 1, 0, 0, 0);
    return 0;
  }
  const std::int64_t seconds = LinearSeconds(stamp);
  std::int64_t day = seconds / kSecondsPerDay;
  int of_day = static_cast<int>(seconds % kSecondsPerDay);
  if (of_day < 0) {
    of_day += kSecondsPerDay;
    --day;
  }
  if (day != named_day_) {
    const CivilTime date = FieldsOfSeconds(day * kSecondsPerDay);
    NameTheDay(day, date.year, date.month, date.day);
  }
  last_stamp_ = stamp;
  last_of_day_ = of_day;
  return of_day;
}

bool TraceFile::LineEndOwed(FileHandle file) {
  if (ended_) return false;
  char last = 0;
  if (platform_.ReadTail(file, &last, 1) != 1 || last == '\n') return false;
  // Another writer's line that crosses a page of the file can be seen half
  // written, its first part in and the rest not yet, for as long as that
  // writer is held up: a line end is owed only when a second look, a
  // moment later, finds the last line unended too. Rare: a run's first
  // line into a file whose end it does not know, or one after a failure.
  platform_.Sleep(kSecondLookMs);
  return platform_.ReadTail(file, &last, 1) == 1 && last != '\n';
}

void TraceFile::Append(const char* bytes, int length) {
  const Timestamp stamp = platform_.Now();
  if (length < 0) length = 0;
  // One reading of the stamp serves the file's day and the line's time.
  const int of_day = SecondOfDay(stamp);

  FileHandle file = 0;
  if (!platform_.OpenForAppend(name_, &file)) {
    ended_ = false;
    LogLine(context_, stamp, kTraceFailed.c_str());
    return;
  }
  const bool end_owed = LineEndOwed(file);

  // The framing hands at most 60 bytes, so the line is built on the stack.
  // A longer one (not from the framing) gets a buffer of its own, so that it
  // still goes out in one write.
  const std::size_t size = LineSize(end_owed, length);
  char local[kLineRoom];
  std::unique_ptr<char[]> heap;
  char* line = local;
  if (size > sizeof local) {
    heap.reset(new (std::nothrow) char[size]);
    line = heap.get();
  }
  if (line != nullptr) BuildLine(line, end_owed, of_day, bytes, length);
  ended_ = line != nullptr && platform_.Append(file, line, size);
  if (!ended_) LogLine(context_, stamp, kTraceFailed.c_str());
  platform_.Close(file);
}

}  // namespace pbx
