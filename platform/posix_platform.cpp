#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/system_platform.h"
#include "values/datetime.h"

namespace pbx {

Timestamp SystemPlatform::Now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  Timestamp t = MakeTimestamp(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                              local.tm_hour, local.tm_min, local.tm_sec > 59 ? 59 : local.tm_sec);
  // Keep the milliseconds, as the Win32 clock does: elapsed-time tests
  // round, and whole seconds alone would bias them.
  t.value += (now.tv_nsec / 1000000) / (1000.0 * kSecondsPerDay);
  return t;
}

void SystemPlatform::Sleep(int milliseconds) {
  if (milliseconds <= 0) return;
  timespec left{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int SystemPlatform::ExecutablePath(char* buffer, int size) {
  if (size <= 0) return 0;
  if (executable_path_length_ < 0) {
    const ssize_t n = readlink("/proc/self/exe", executable_path_, sizeof executable_path_);
    if (n <= 0) return 0;  // not cached: a later call tries again
    executable_path_length_ = static_cast<int>(n);
  }
  const int n = executable_path_length_ < size ? executable_path_length_ : size;
  std::memcpy(buffer, executable_path_, static_cast<std::size_t>(n));
  return n;
}

char SystemPlatform::PathSeparator() const { return '/'; }

bool SystemPlatform::OpenShared(const char* path, FileHandle* file) {
  // POSIX has no share modes: every other handle may read and write anyway.
  const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  *file = fd;
  return true;
}

bool SystemPlatform::SeekToEnd(FileHandle file, std::int64_t* end) {
  const off_t at = lseek(static_cast<int>(file), 0, SEEK_END);
  if (at < 0) return false;
  if (end != nullptr) *end = at;
  return true;
}

int SystemPlatform::ReadTail(FileHandle file, std::int64_t end, void* buffer, int size) {
  if (end < 0 || size < 0) return -1;
  const std::int64_t want = end < size ? end : size;
  char* p = static_cast<char*>(buffer);
  std::int64_t done = 0;
  // pread leaves the position where it was: at the end.
  while (done < want) {
    const ssize_t n = pread(static_cast<int>(file), p + done, static_cast<std::size_t>(want - done),
                            static_cast<off_t>(end - want + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += n;
  }
  return static_cast<int>(want);
}

bool SystemPlatform::Write(FileHandle file, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(static_cast<int>(file), p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void SystemPlatform::Close(FileHandle file) { close(static_cast<int>(file)); }

}  // namespace pbx
