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
  now = Subtract(now, TimeSpan{-milliseconds / (1000.0 * kSecondsPerDay), 0});
}

Timestamp FakePlatform::Now() {
  const Timestamp t = now;
  if (now_step_ms != 0) AdvanceMs(now_step_ms);
  return t;
}

void FakePlatform::Sleep(int milliseconds) {
  sleeps.push_back(milliseconds);
  if (milliseconds > 0) AdvanceMs(milliseconds);
}

int FakePlatform::ExecutablePath(char* buffer, int size) {
  if (size <= 0) return 0;
  const int n = static_cast<int>(executable_path.size()) < size
                    ? static_cast<int>(executable_path.size())
                    : size;
  std::memcpy(buffer, executable_path.data(), static_cast<std::size_t>(n));
  return n;
}

bool FakePlatform::OpenShared(const char* path, FileHandle* file) {
  opened_paths.push_back(path);
  if (open_fault.Fails()) return false;
  files.try_emplace(path);
  handles_.push_back(Open{path, 0, false});
  ++open_count_;
  *file = static_cast<FileHandle>(handles_.size() - 1);
  return true;
}

bool FakePlatform::SeekToEnd(FileHandle file, std::int64_t* end) {
  Open& h = handles_.at(static_cast<std::size_t>(file));
  if (h.closed) throw std::logic_error("FakePlatform: seek on a closed file");
  if (seek_fault.Fails()) return false;
  h.position = files[h.path].size();
  if (end != nullptr) *end = static_cast<std::int64_t>(h.position);
  return true;
}

int FakePlatform::ReadTail(FileHandle file, std::int64_t end, void* buffer, int size) {
  Open& h = handles_.at(static_cast<std::size_t>(file));
  if (h.closed) throw std::logic_error("FakePlatform: read on a closed file");
  if (read_fault.Fails() || size < 0 || end < 0) return -1;
  const std::string& content = files[h.path];
  if (static_cast<std::size_t>(end) > content.size()) return -1;
  const std::size_t n = static_cast<std::size_t>(end < size ? end : size);
  std::memcpy(buffer, content.data() + end - n, n);
  return static_cast<int>(n);
}

bool FakePlatform::Write(FileHandle file, const void* data, std::size_t size) {
  Open& h = handles_.at(static_cast<std::size_t>(file));
  if (h.closed) throw std::logic_error("FakePlatform: write on a closed file");
  if (write_fault.Fails()) return false;
  std::string& content = files[h.path];
  if (content.size() < h.position + size) content.resize(h.position + size);
  content.replace(h.position, size, static_cast<const char*>(data), size);
  h.position += size;
  return true;
}

void FakePlatform::Close(FileHandle file) {
  Open& h = handles_.at(static_cast<std::size_t>(file));
  if (h.closed) throw std::logic_error("FakePlatform: file closed twice");
  h.closed = true;
  --open_count_;
}

}  // namespace pbx::testing
