#include "records/trace.h"

#include <cstring>

#include "driver/driver.h"
#include "records/framing.h"
#include "values/cp1250.h"
#include "values/datetime.h"
#include "values/text_format.h"

namespace pbx {
namespace {

constexpr auto kTraceFailed = Cp1250("Nije uspjelo zapisivanje u TRACE datoteku");

// The path buffer is 256 bytes; the platform is asked for at most 255
// characters so that the terminator always fits.
constexpr int kPathBufferSize = 256;
constexpr int kPathCapacity = 255;
constexpr int kTimePrefixLength = 10;  // "HH:MM:SS: "

// Cuts `path` at its last separator, looking from the end down to position 1;
// position 0 is never a cut point. Without one the directory is empty.
void CutToDirectory(char* path, int length, char separator) {
  for (int i = length - 1; i >= 1; --i) {
    if (path[i] == separator) {
      path[i] = '\0';
      return;
    }
  }
  path[0] = '\0';
}

}  // namespace

void AppendTrace(const DriverContext& context, Platform& platform, const char* bytes, int length) {
  const Timestamp stamp = platform.Now();
  if (length < 0) length = 0;

  char path[kPathBufferSize];
  int path_length = platform.ExecutablePath(path, kPathCapacity);
  if (path_length < 0) path_length = 0;
  if (path_length > kPathCapacity) path_length = kPathCapacity;
  path[path_length] = '\0';
  const char separator = platform.PathSeparator();
  CutToDirectory(path, path_length, separator);

  // One reading of the stamp's fields serves the file's day and the line's
  // time of day. (An invalid stamp, which the platform's clock never gives,
  // reads as zeros and still keeps the line's layout.)
  const CivilTime fields = Fields(stamp);
  char day[16];
  char time[16];
  FormatText(day, sizeof day, "%04d%02d%02d", fields.year, fields.month, fields.day);
  FormatText(time, sizeof time, "%02d:%02d:%02d", fields.hour, fields.minute, fields.second);

  char name[kPathBufferSize + 32];
  FormatText(name, sizeof name, "%s%c%s-comm.trace", path, separator, day);

  FileHandle file = 0;
  if (!platform.OpenShared(name, &file)) {
    LogLine(context, stamp, kTraceFailed.c_str());
    return;
  }

  static constexpr char kLineEnd[2] = {'\r', '\n'};
  std::int64_t end = 0;
  if (!platform.SeekToEnd(file, &end)) {
    LogLine(context, stamp, kTraceFailed.c_str());
    platform.Close(file);
    return;
  }
  // A line whose end an earlier failed write lost would swallow this one:
  // such a file gets its line end first, in the same write as this line.
  char tail[2] = {};
  const int tail_length = end > 0 ? platform.ReadTail(file, end, tail, sizeof tail) : 0;
  const bool end_owed = tail_length > 0 && !(tail_length == 2 && tail[0] == '\r' && tail[1] == '\n');

  // The framing hands at most 60 bytes, so the time and the line go out in
  // one write from a local buffer. A longer line (not from the framing) goes
  // out whole all the same: what does not fit follows straight from `bytes`.
  char line[sizeof kLineEnd + kTimePrefixLength + kLineBufferSize];
  std::size_t prefix = 0;
  if (end_owed) {
    std::memcpy(line, kLineEnd, sizeof kLineEnd);
    prefix = sizeof kLineEnd;
  }
  std::memcpy(line + prefix, time, 8);
  line[prefix + 8] = ':';
  line[prefix + 9] = ' ';
  prefix += kTimePrefixLength;
  const std::size_t total = static_cast<std::size_t>(length);
  const std::size_t room = sizeof line - prefix;
  const std::size_t head = total < room ? total : room;
  if (head > 0) std::memcpy(line + prefix, bytes, head);

  const bool ok = platform.Write(file, line, prefix + head) &&
                  (head == total || platform.Write(file, bytes + head, total - head)) &&
                  platform.Write(file, kLineEnd, sizeof kLineEnd);
  if (!ok) LogLine(context, stamp, kTraceFailed.c_str());
  platform.Close(file);
}

}  // namespace pbx
