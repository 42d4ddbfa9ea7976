// The operating-system operations the driver needs, behind one interface.
//
// The driver never reaches the operating system any other way: Run makes a
// SystemPlatform on its stack and passes it down, and tests hand in their own
// (a fake clock whose sleep advances time, files that fail on demand).
// Nothing here is global.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pbxdriver.h"

namespace pbx {

// An open file, as the implementation knows it. Meaningless to callers.
using FileHandle = std::intptr_t;

class Platform {
 public:
  virtual ~Platform() = default;

  // The current local date and time, as a valid Timestamp.
  virtual Timestamp Now() = 0;

  // Blocks the calling thread for `milliseconds` (0 or less: returns at once).
  virtual void Sleep(int milliseconds) = 0;

  // The full path of the executable of the current process, as
  // GetModuleFileNameA(NULL, buffer, size) gives it: at most `size`
  // characters are stored, a longer path arrives cut, and the result is the
  // number of characters stored (0 on failure). No terminator is promised;
  // the caller ends the text at the returned length.
  virtual int ExecutablePath(char* buffer, int size) = 0;

  // The character that separates the directories of a path here.
  virtual char PathSeparator() const = 0;

  // Opens `path` for reading and writing, creating it when it is missing and
  // keeping its contents when it exists; other handles may read and write it
  // meanwhile. Returns false when it can be neither opened nor created.
  virtual bool OpenShared(const char* path, FileHandle* file) = 0;

  // Positions `file` at its end and stores the file's length, the offset of
  // that end, in `*end` (when `end` is not null). false on failure.
  virtual bool SeekToEnd(FileHandle file, std::int64_t* end) = 0;

  // Reads the last `size` bytes (all of them when the file is shorter) of a
  // file whose end SeekToEnd just reported as `end`, into `buffer`: the
  // number of bytes read, 0 for an empty file, -1 on failure. The position
  // stays at the end.
  virtual int ReadTail(FileHandle file, std::int64_t end, void* buffer, int size) = 0;
  // Writes `size` bytes at the current position. Returns false when fewer
  // than `size` bytes were stored.
  virtual bool Write(FileHandle file, const void* data, std::size_t size) = 0;

  // Closes a file that OpenShared opened.
  virtual void Close(FileHandle file) = 0;
};

}  // namespace pbx
