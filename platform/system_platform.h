// The real platform of the build's operating system: POSIX or Win32, chosen
// by the build (one implementation file each).
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace pbx {

class SystemPlatform final : public Platform {
 public:
  Timestamp Now() override;
  void Sleep(int milliseconds) override;
  int ExecutablePath(char* buffer, int size) override;
  char PathSeparator() const override;
  bool OpenForAppend(const char* path, FileHandle* file) override;
  int ReadTail(FileHandle file, void* buffer, int size) override;
  bool Append(FileHandle file, const void* data, std::size_t size) override;
  void Close(FileHandle file) override;

 private:
  // The executable's path, read once per platform object: it cannot change
  // while the process runs, and on POSIX reading it costs more than the rest
  // of a trace append. (Unused where the system call is cheap.)
  char executable_path_[4096] = {};
  int executable_path_length_ = -1;

  // The last second Now() converted to local time, and what it gave: the
  // collection path reads the clock three times per record, mostly within
  // one second, and the conversion costs more than all the rest of a
  // reading.
  std::int64_t cached_second_ = INT64_MIN;
  Timestamp cached_now_{};
};

}  // namespace pbx
