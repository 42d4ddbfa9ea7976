// A platform between the driver and another one (the fake or the real):
// forwards every operation, makes trace opens, positionings and writes fail
// on demand, and checks how the trace file is used:
//
//   - a file is only ever appended to: every write goes to the end that a
//     successful positioning found in the same append, and what the file held
//     before stays as it was;
//   - each append opens the day's file of its stamp, writes the stamp's time,
//     ": ", the framed line, then CR LF, and closes every handle it opened;
//     a CR LF may come first in the first write, and only when the file's
//     last line lacks its end;
//   - nothing follows a failed step of an append but the close.
//
// One Append record per OpenShared call tells what happened to each line.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/support/fake_platform.h"

namespace pbx::sweeps {

class Watch;

class WatchedPlatform final : public Platform {
 public:
  explicit WatchedPlatform(Platform& inner) : inner_(inner) {}

  // Faults, as FakePlatform's: the Nth call fails, once or from then on.
  testing::Fault open_fault;
  testing::Fault seek_fault;
  testing::Fault write_fault;
  // A failing write stores the first half of its bytes, as a full disk does.
  bool short_writes = false;
  // Reads a file's current contents ("" when it does not exist); without it
  // the contents are not compared.
  std::function<std::string(const std::string&)> read_back;

  struct Append {
    std::string path;
    Timestamp stamp{};     // the last Now() before the open
    bool opened = false;
    bool failed = false;   // the open, the positioning or a write failed
    bool closed = false;
    bool starts_line = true;  // the file was empty or ended with CR LF before
    bool ended_previous = false;  // the append wrote the earlier line's CR LF first
    // Whether this append's line stands on a line of its own.
    bool own_line() const { return starts_line || ended_previous; }
    std::string stored;    // the bytes that reached the file
  };
  const std::vector<Append>& appends() const { return appends_; }
  // Whether the current append failed and its failure line is still due.
  bool failure_unlogged() const { return failure_unlogged_; }

  Timestamp Now() override;
  void Sleep(int milliseconds) override;
  int ExecutablePath(char* buffer, int size) override { return inner_.ExecutablePath(buffer, size); }
  char PathSeparator() const override { return inner_.PathSeparator(); }
  bool OpenShared(const char* path, FileHandle* file) override;
  int ReadTail(FileHandle file, std::int64_t end, void* buffer, int size) override;
  bool SeekToEnd(FileHandle file, std::int64_t* end) override;
  bool Write(FileHandle file, const void* data, std::size_t size) override;
  void Close(FileHandle file) override;

 private:
  friend class Watch;
  void Violation(std::string what);
  void EndAppend();

  Platform& inner_;
  Watch* watch_ = nullptr;
  Timestamp last_now_{};
  std::vector<Append> appends_;
  std::vector<std::string> own_violations_;
  bool failure_unlogged_ = false;
  // State of the current append.
  FileHandle handle_ = 0;
  bool positioned_ = false;
  int writes_in_append_ = 0;
};

}  // namespace pbx::sweeps
