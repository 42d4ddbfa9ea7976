// The real platform of the build's operating system: POSIX or Win32, chosen
// by the build (one implementation file each).
#pragma once

#include "platform/platform.h"

namespace pbx {

class SystemPlatform final : public Platform {
 public:
  Timestamp Now() override;
  void Sleep(int milliseconds) override;
  int ExecutablePath(char* buffer, int size) override;
  char PathSeparator() const override;
  bool OpenShared(const char* path, FileHandle* file) override;
  int ReadTail(FileHandle file, std::int64_t end, void* buffer, int size) override;
  bool SeekToEnd(FileHandle file, std::int64_t* end) override;
  bool Write(FileHandle file, const void* data, std::size_t size) override;
  void Close(FileHandle file) override;

 private:
  // The executable's path, read once per platform object: it cannot change
  // while the process runs, and on POSIX reading it costs more than the rest
  // of a trace append. (Unused where the system call is cheap.)
  char executable_path_[4096] = {};
  int executable_path_length_ = -1;
};

}  // namespace pbx
