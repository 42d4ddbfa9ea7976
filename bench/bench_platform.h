// Platforms for the benchmarks.
//
// CountingPlatform: the system's real clock (or, on request, a fixed one), a
// sleep that only adds up, and a file layer that does nothing but count, so
// that the collection loop is timed without the file system but with the
// clock it really reads.
//
// TempDirPlatform: the system's own platform, except that the executable is
// said to lie in a temporary directory (the trace goes there), the clock may
// be fixed, and the sleep may be made to only add up.
//
// TempDir: a fresh directory under $TMPDIR (or /tmp), removed with its
// files when the object goes.
#pragma once

#include <optional>
#include <string>

#include "platform/system_platform.h"

namespace pbx::bench {

class CountingPlatform final : public Platform {
 public:
  CountingPlatform() = default;
  explicit CountingPlatform(Timestamp fixed_now) : fixed_now_(fixed_now) {}

  Timestamp Now() override { return fixed_now_ ? *fixed_now_ : clock_.Now(); }
  void Sleep(int milliseconds) override { slept_ms += milliseconds > 0 ? milliseconds : 0; }
  int ExecutablePath(char* buffer, int size) override;
  char PathSeparator() const override { return '/'; }
  bool OpenForAppend(const char* path, FileHandle* file) override;
  int ReadTail(FileHandle file, void* buffer, int size) override;
  bool Append(FileHandle file, const void* data, std::size_t size) override;
  void Close(FileHandle file) override;

  void ClearCounts() {
    slept_ms = opens = tail_reads = writes = bytes_written = closes = 0;
  }

  long long slept_ms = 0;
  long long opens = 0;
  long long tail_reads = 0;
  long long writes = 0;
  long long bytes_written = 0;
  long long closes = 0;

 private:
  SystemPlatform clock_;  // only its clock is used
  std::optional<Timestamp> fixed_now_;
};

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Removes every file in the directory (it holds no subdirectories).
  void Clear() const;
  // The total size of its files, in bytes.
  long long Bytes() const;

 private:
  std::string path_;
};

class TempDirPlatform final : public Platform {
 public:
  // The executable is `<directory>/host`.
  explicit TempDirPlatform(const std::string& directory);

  // Now() gives `now` from here on instead of the system's clock.
  void FixClock(Timestamp now) { fixed_now_ = now; }
  // Sleep() adds to slept_ms and returns at once.
  void SkipSleeps() { skip_sleeps_ = true; }

  Timestamp Now() override { return fixed_now_ ? *fixed_now_ : system_.Now(); }
  void Sleep(int milliseconds) override;
  int ExecutablePath(char* buffer, int size) override;
  char PathSeparator() const override { return system_.PathSeparator(); }
  bool OpenForAppend(const char* path, FileHandle* file) override {
    return system_.OpenForAppend(path, file);
  }
  int ReadTail(FileHandle file, void* buffer, int size) override {
    return system_.ReadTail(file, buffer, size);
  }
  bool Append(FileHandle file, const void* data, std::size_t size) override {
    return system_.Append(file, data, size);
  }
  void Close(FileHandle file) override { system_.Close(file); }

  long long slept_ms = 0;

 private:
  SystemPlatform system_;
  std::string executable_;
  std::optional<Timestamp> fixed_now_;
  bool skip_sleeps_ = false;
};

// The one scratch directory of the benchmark program.
const TempDir& ScratchDir();

}  // namespace pbx::bench
