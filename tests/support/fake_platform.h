// A platform for tests: a clock the test sets, whose sleep advances it; an
// executable path the test chooses; files kept in memory that fail on
// demand. Nothing here sleeps for real or reads today's date.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace pbx::testing {

// When an operation fails: every call (`always`), or the Nth call counted
// from 1 (`at`), and with `persistent` every call from the Nth on.
struct Fault {
  bool always = false;
  int at = 0;
  bool persistent = false;
  int calls = 0;

  bool Fails() {
    ++calls;
    if (always) return true;
    if (at <= 0) return false;
    return calls == at || (persistent && calls > at);
  }
};

class FakePlatform final : public Platform {
 public:
  FakePlatform();

  // --- Clock ---------------------------------------------------------------
  // The clock itself, to the millisecond; Now() reads it in whole seconds,
  // truncated, as the real platforms do.
  Timestamp now{};
  // Milliseconds added to the clock after every Now() (0: a still clock).
  int now_step_ms = 0;
  void SetNow(int year, int month, int day, int hour, int minute, int second);
  void AdvanceMs(double milliseconds);
  std::vector<int> sleeps;  // every Sleep, in order

  // --- Executable path -----------------------------------------------------
  std::string executable_path = "/opt/pbx/host";
  char separator = '/';

  // --- Files ---------------------------------------------------------------
  std::map<std::string, std::string> files;
  Fault open_fault;
  Fault read_fault;
  Fault write_fault;
  int tail_reads() const { return read_fault.calls; }
  int open_files() const { return open_count_; }
  int opens() const { return open_fault.calls; }
  std::vector<std::string> opened_paths;

  Timestamp Now() override;
  void Sleep(int milliseconds) override;
  int ExecutablePath(char* buffer, int size) override;
  char PathSeparator() const override { return separator; }
  bool OpenForAppend(const char* path, FileHandle* file) override;
  int ReadTail(FileHandle file, void* buffer, int size) override;
  bool Append(FileHandle file, const void* data, std::size_t size) override;
  void Close(FileHandle file) override;

 private:
  struct Open {
    std::string path;
    bool closed = false;
  };
  std::vector<Open> handles_;
  int open_count_ = 0;
};

}  // namespace pbx::testing
