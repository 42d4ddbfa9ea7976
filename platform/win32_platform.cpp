#include <windows.h>

#include "platform/system_platform.h"
#include "values/datetime.h"

namespace pbx {

namespace {

HANDLE AsHandle(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

}  // namespace

Timestamp SystemPlatform::Now() {
  // GetLocalTime rather than time_t: time_t is 32 bits on this target, and
  // the wall clock carries the milliseconds that elapsed-time checks round.
  SYSTEMTIME local;
  GetLocalTime(&local);
  Timestamp t = MakeTimestamp(local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute,
                              local.wSecond > 59 ? 59 : local.wSecond);
  t.value += local.wMilliseconds / (1000.0 * kSecondsPerDay);
  return t;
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

bool SystemPlatform::OpenShared(const char* path, FileHandle* file) {
  const HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  *file = reinterpret_cast<FileHandle>(h);
  return true;
}

bool SystemPlatform::SeekToEnd(FileHandle file, std::int64_t* end) {
  LARGE_INTEGER zero{};
  LARGE_INTEGER at{};
  if (SetFilePointerEx(AsHandle(file), zero, &at, FILE_END) == 0) return false;
  if (end != nullptr) *end = at.QuadPart;
  return true;
}

int SystemPlatform::ReadTail(FileHandle file, std::int64_t end, void* buffer, int size) {
  if (end < 0 || size < 0) return -1;
  const std::int64_t want = end < size ? end : size;
  if (want == 0) return 0;
  // Reading the last bytes leaves the position at the end again.
  LARGE_INTEGER from{};
  from.QuadPart = end - want;
  if (SetFilePointerEx(AsHandle(file), from, nullptr, FILE_BEGIN) == 0) return -1;
  DWORD read = 0;
  if (ReadFile(AsHandle(file), buffer, static_cast<DWORD>(want), &read, nullptr) == 0 ||
      read != static_cast<DWORD>(want)) {
    SeekToEnd(file, nullptr);
    return -1;
  }
  return static_cast<int>(want);
}

bool SystemPlatform::Write(FileHandle file, const void* data, std::size_t size) {
  if (size > MAXDWORD) return false;
  DWORD written = 0;
  const DWORD wanted = static_cast<DWORD>(size);
  // A disk file takes the whole block or fails; fewer bytes than asked is a
  // failure here, not a reason to try again.
  return WriteFile(AsHandle(file), data, wanted, &written, nullptr) != 0 && written == wanted;
}

void SystemPlatform::Close(FileHandle file) { CloseHandle(AsHandle(file)); }

}  // namespace pbx
