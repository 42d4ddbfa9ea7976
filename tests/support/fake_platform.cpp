/*
 * Simulates the platform with one adjustable clock and an in-memory map of files. Sleeping,
 * explicit advances and the optional step per reading all move that clock through AdvanceMs.
 * Opening yields a handle that reading, appending and closing look up in a shared table. Contents
 * belong to the path, so handles on the same path see the same bytes.
 */
#include "tests/support/fake_platform.h"

#include <cstring>
#include <stdexcept>

#include "values/datetime.h"

namespace pbx::testing {

FakePlatform::FakePlatform() { SetNow(2026, 3, 20, 12, 0, 0); }

void FakePlatform::SetNow(int year, int month, int day, int hour, int minute, int second) {
  now = MakeTimestamp(year, month, day, hour, minute, second);
  if (!IsValid(now)) throw std::invalid_argument("FakePlatform::SetNow: invalid date");
}

void FakePlatform::AdvanceMs(double milliseconds) {
  // Spans are in days, so time is added by subtracting a negative span: 1500 ms becomes -1.5 /
  // 86400 days.
  now = Subtract(now, TimeSpan{-milliseconds / (1000.0 * kSecondsPerDay), 0});
}

Timestamp FakePlatform::Now() {
  // Read to the nearest second after moving back by a hair under half a
  // second: the clock's second, truncated, whatever the double's error.
  Timestamp t = now;
  if (IsValid(now)) {
    // 12:00:00.000 moves to 11:59:59.5001 and 12:00:00.700 to 12:00:00.2001; both round to
    // 12:00:00.
    const Timestamp shifted = Subtract(now, TimeSpan{(0.5 - 1e-4) / kSecondsPerDay, 0});
    const CivilTime f = FieldsOfSeconds(LinearSeconds(shifted));
    t = MakeTimestamp(f.year, f.month, f.day, f.hour, f.minute, f.second);
  }
  // The step comes after the reading, so the caller gets the time before it.
  if (now_step_ms != 0) AdvanceMs(now_step_ms);
  return t;
}

void FakePlatform::Sleep(int milliseconds) {
  sleeps.push_back(milliseconds);
  if (milliseconds > 0) AdvanceMs(milliseconds);
}

int FakePlatform::ExecutablePath(char* buffer, int size) {
  if (size <= 0) return 0;
  // A longer path is cut to size bytes, and no terminator is added.
  const int n = static_cast<int>(executable_path.size()) < size
                    ? static_cast<int>(executable_path.size())
                    : size;
  std::memcpy(buffer, executable_path.data(), static_cast<std::size_t>(n));
  return n;
}

bool FakePlatform::OpenForAppend(const char* path, FileHandle* file) {
  opened_paths.push_back(path);
  if (open_fault.Fails()) return false;
  files.try_emplace(path);
  // Entries are never erased, so a handle's index is not reused and a closed one can still be
  // recognised.
  handles_.push_back(Open{path, false});
  ++open_count_;
  *file = static_cast<FileHandle>(handles_.size() - 1);
  return true;
}

int FakePlatform::ReadTail(FileHandle file, void* buffer, int size) {
  Open& h = handles_.at(static_cast<std::size_t>(file));
  if (h.closed) throw std::logic_error("FakePlatform: read on a closed file");
  if (read_fault.Fails() || size < 0) return -1;
  const std::string& content = files[h.path];
  // Only the end is wanted: of 100 bytes with size 16, copying starts at offset 84.
  const std::size_t n = content.size() < static_cast<std::size_t>(size) ? content.size()
                                                                         : static_cast<std::size_t>(size);
  std::memcpy(buffer, content.data() + content.size() - n, n);
  return static_cast<int>(n);
}

bool FakePlatform::Append(FileHandle file, const void* data, std::size_t size) {
  Open& h = handles_.at(static_cast<std::size_t>(file));
  if (h.closed) throw std::logic_error("FakePlatform: write on a closed file");
  if (write_fault.Fails()) return false;
  files[h.path].append(static_cast<const char*>(data), size);
  return true;
}

void FakePlatform::Close(FileHandle file) {
  Open& h = handles_.at(static_cast<std::size_t>(file));
  if (h.closed) throw std::logic_error("FakePlatform: file closed twice");
  h.closed = true;
  --open_count_;
}

}  // namespace pbx::testing
