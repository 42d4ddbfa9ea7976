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
  // time(): whole seconds, truncated, and on Linux the cheapest reading of
  // the wall clock there is (it does not ask the clock source).
  const time_t now = time(nullptr);
  if (now == cached_second_) return cached_now_;
  tm local{};
  localtime_r(&now, &local);
  cached_now_ = MakeTimestamp(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                              local.tm_min, local.tm_sec > 59 ? 59 : local.tm_sec);
  cached_second_ = now;
  return cached_now_;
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

bool SystemPlatform::OpenForAppend(const char* path, FileHandle* file) {
  // POSIX has no share modes: every other handle may read and write anyway.
  // O_APPEND makes each write land at the end as the file is then, in one
  // step with the write, so two writers' lines never overwrite each other.
  const int fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  *file = fd;
  return true;
}

int SystemPlatform::ReadTail(FileHandle file, void* buffer, int size) {
  if (size < 0) return -1;
  struct stat info{};
  if (fstat(static_cast<int>(file), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  const off_t end = info.st_size;
  const off_t want = end < size ? end : size;
  char* p = static_cast<char*>(buffer);
  off_t done = 0;
  while (done < want) {
    const ssize_t n = pread(static_cast<int>(file), p + done, static_cast<std::size_t>(want - done),
                            end - want + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += n;
  }
  return static_cast<int>(want);
}

bool SystemPlatform::Append(FileHandle file, const void* data, std::size_t size) {
  // One write: a second one for the rest of a short write could land after
  // another writer's line. An interruption before anything was written is
  // tried again; it cannot have stored a part.
  for (;;) {
    const ssize_t n = write(static_cast<int>(file), data, size);
    if (n < 0 && errno == EINTR) continue;
    return n >= 0 && static_cast<std::size_t>(n) == size;
  }
}

void SystemPlatform::Close(FileHandle file) { close(static_cast<int>(file)); }

}  // namespace pbx
