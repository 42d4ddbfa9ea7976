#include <windows.h>

#include "platform/system_platform.h"
#include "values/datetime.h"

namespace pbx {

namespace {

HANDLE AsHandle(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

constexpr ULONGLONG kFileTimeTicksPerSecond = 10000000;

}  // namespace

Timestamp SystemPlatform::Now() {
  // One reading of the system clock gives both the second (the cache's key)
  // and the local fields, so the two cannot straddle a second boundary.
  // FILETIME rather than time_t: time_t is 32 bits on this target. The
  // milliseconds are dropped: whole seconds, truncated.
  FILETIME utc_file{};
  GetSystemTimeAsFileTime(&utc_file);
  ULARGE_INTEGER ticks{};
  ticks.LowPart = utc_file.dwLowDateTime;
  ticks.HighPart = utc_file.dwHighDateTime;
  const std::int64_t second = static_cast<std::int64_t>(ticks.QuadPart / kFileTimeTicksPerSecond);
  if (second == cached_second_) return cached_now_;
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  if (FileTimeToSystemTime(&utc_file, &utc) == 0 ||
      SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) == 0) {
    GetLocalTime(&local);
  }
  cached_now_ = MakeTimestamp(local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute,
                              local.wSecond > 59 ? 59 : local.wSecond);
  cached_second_ = second;
  return cached_now_;
}

void SystemPlatform::Sleep(int milliseconds) {
  if (milliseconds <= 0) return;
  ::Sleep(static_cast<DWORD>(milliseconds));
}

int SystemPlatform::ExecutablePath(char* buffer, int size) {
  if (size <= 0) return 0;
  return static_cast<int>(GetModuleFileNameA(nullptr, buffer, static_cast<DWORD>(size)));
}

char SystemPlatform::PathSeparator() const { return '\\'; }

bool SystemPlatform::OpenForAppend(const char* path, FileHandle* file) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: the system puts every write
  // at the end of the file as it is then, in one step with the write.
  // Others may read and write the file meanwhile.
  const HANDLE h = CreateFileA(path, GENERIC_READ | FILE_APPEND_DATA,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  *file = reinterpret_cast<FileHandle>(h);
  return true;
}

int SystemPlatform::ReadTail(FileHandle file, void* buffer, int size) {
  if (size < 0) return -1;
  LARGE_INTEGER end{};
  if (GetFileSizeEx(AsHandle(file), &end) == 0) return -1;
  const LONGLONG want = end.QuadPart < size ? end.QuadPart : size;
  if (want == 0) return 0;
  // The offset goes with the read; appends do not depend on the position.
  OVERLAPPED at{};
  const ULONGLONG from = static_cast<ULONGLONG>(end.QuadPart - want);
  at.Offset = static_cast<DWORD>(from & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(from >> 32);
  DWORD read = 0;
  if (ReadFile(AsHandle(file), buffer, static_cast<DWORD>(want), &read, &at) == 0 ||
      read != static_cast<DWORD>(want)) {
    return -1;
  }
  return static_cast<int>(want);
}

bool SystemPlatform::Append(FileHandle file, const void* data, std::size_t size) {
  if (size > MAXDWORD) return false;
  DWORD written = 0;
  const DWORD wanted = static_cast<DWORD>(size);
  // Writers of ours also take turns through a lock on one byte far beyond
  // any end the file will reach (no one writes there, so the lock hinders
  // no reader or writer of the file's bytes): the system's append is one
  // step on a local disk, but not under every file system or emulation
  // (two Wine processes were seen to overwrite each other's lines). Without
  // the lock the write goes out all the same.
  OVERLAPPED turn{};
  turn.OffsetHigh = 0x7FFFFFFF;
  const bool locked = LockFileEx(AsHandle(file), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &turn) != 0;
  // A disk file takes the whole block or fails; fewer bytes than asked is a
  // failure here, not a reason to write again.
  const bool ok =
      WriteFile(AsHandle(file), data, wanted, &written, nullptr) != 0 && written == wanted;
  if (locked) UnlockFileEx(AsHandle(file), 0, 1, 0, &turn);
  return ok;
}

void SystemPlatform::Close(FileHandle file) { CloseHandle(AsHandle(file)); }

}  // namespace pbx
