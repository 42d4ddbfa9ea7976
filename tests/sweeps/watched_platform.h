// A platform between the driver and another one (the fake or the real):
// forwards every operation, makes trace opens and writes fail on demand,
// and checks how the trace file is used:
//
//   - a file is only ever appended to, and what it held before stays as it
//     was;
//   - each append opens the day's file of its stamp, writes in one write the
//     stamp's time, ": ", the framed line and CR LF, and closes every handle
//     it opened; a CR LF may come first in that write, and must exactly when
//     the file's last line lacks its end (its last byte is not LF);
//   - nothing follows a failed step of an append but the close.
//
// One TraceAppend record per OpenForAppend call tells what happened to each
// line.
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
  testing::Fault write_fault;
  // A failing write stores the first half of its bytes, as a full disk does.
  bool short_writes = false;
  // Reads a file's current contents ("" when it does not exist); without it
  // the contents are not compared.
  std::function<std::string(const std::string&)> read_back;

  struct TraceAppend {
    std::string path;
    Timestamp stamp{};     // the last Now() before the open
    bool opened = false;
    bool failed = false;   // the open or the write failed
    bool closed = false;
    bool starts_line = true;  // the file was empty or ended with LF before
    bool ended_previous = false;  // the append wrote the earlier line's CR LF first
    // Whether this append's line stands on a line of its own.
    bool own_line() const { return starts_line || ended_previous; }
    std::string stored;    // the bytes that reached the file
  };
  const std::vector<TraceAppend>& appends() const { return appends_; }
  // Whether the current append failed and its failure line is still due.
  bool failure_unlogged() const { return failure_unlogged_; }

  Timestamp Now() override;
  void Sleep(int milliseconds) override;
  int ExecutablePath(char* buffer, int size) override { return inner_.ExecutablePath(buffer, size); }
  char PathSeparator() const override { return inner_.PathSeparator(); }
  bool OpenForAppend(const char* path, FileHandle* file) override;
  int ReadTail(FileHandle file, void* buffer, int size) override;
  bool Append(FileHandle file, const void* data, std::size_t size) override;
  void Close(FileHandle file) override;

 private:
  friend class Watch;
  void Violation(std::string what);
  void EndAppend();

  Platform& inner_;
  Watch* watch_ = nullptr;
  Timestamp last_now_{};
  std::vector<TraceAppend> appends_;
  std::vector<std::string> own_violations_;
  bool failure_unlogged_ = false;
  // State of the current append.
  FileHandle handle_ = 0;
  int writes_in_append_ = 0;
};

}  // namespace pbx::sweeps
