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

  // The current local date and time in whole seconds, as a valid Timestamp:
  // the fraction of the current second is dropped, as the host's own clock
  // drops it, so a time read at 23:59:59.6 is still that day's 23:59:59.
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

  // Opens `path` for reading and appending, creating it when it is missing
  // and keeping its contents when it exists; other handles and programs may
  // read and write it meanwhile. Every Append goes to the end of the file as
  // it is at that moment, whoever else appends. Returns false when the file
  // can be neither opened nor created.
  virtual bool OpenForAppend(const char* path, FileHandle* file) = 0;

  // Reads the last `size` bytes of the file (all of them when it is
  // shorter) into `buffer`: the number of bytes read, 0 for an empty file,
  // -1 on failure.
  virtual int ReadTail(FileHandle file, void* buffer, int size) = 0;

  // Appends `size` bytes at the end in one write, so that the bytes of
  // another writer's append never come between them. Returns false when
  // fewer than `size` bytes were stored.
  virtual bool Append(FileHandle file, const void* data, std::size_t size) = 0;

  // Closes a file that OpenForAppend opened.
  virtual void Close(FileHandle file) = 0;
};

}  // namespace pbx
