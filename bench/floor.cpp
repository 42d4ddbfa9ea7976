/*
 * Counts bytes through the driver's read callback and appends trace lines with bare system calls,
 * the file opened and closed again for each line.
 */
#include "bench/floor.h"

#include <fcntl.h>
#include <unistd.h>

namespace pbx::bench {

long long ReadEveryByte(const DriverContext& context) {
  long long count = 0;
  unsigned char byte = 0;
  while (context.ReadByte(context.host, &byte) == PBX_READ_BYTE) ++count;
  return count;
}

bool AppendLineDirectly(const char* path, const char* line, std::size_t length) {
  const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  static constexpr char kLineEnd[2] = {'\r', '\n'};
  // The && chain stops at the first failure, and a short write counts as one, so false can leave
  // part of a line in the file.
  const bool ok = lseek(fd, 0, SEEK_END) >= 0 &&
                  write(fd, line, length) == static_cast<ssize_t>(length) &&
                  write(fd, kLineEnd, sizeof kLineEnd) == static_cast<ssize_t>(sizeof kLineEnd);
  close(fd);
  return ok;
}

bool AppendLineInOneWrite(const char* path, const char* line, std::size_t length) {
  const int fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = write(fd, line, length) == static_cast<ssize_t>(length);
  close(fd);
  return ok;
}

}  // namespace pbx::bench
