/*
 * Backs the benchmarks with two platforms: one answers file calls with fixed results and tallies
 * them, the other passes them to the system but reports an executable inside a given directory.
 * Both hand out their path through CopyPath. The temporary directory is made on construction, can
 * be emptied and measured while in use, and is emptied again before its removal.
 */
#include "bench/bench_platform.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace pbx::bench {
namespace {

constexpr char kFakeExecutable[] = "/opt/pbx/host";

// Cuts a path that does not fit and adds no terminator, so callers must go by the returned length:
// "/opt/pbx/host" into 8 bytes gives "/opt/pbx" and 8.
int CopyPath(const char* path, std::size_t length, char* buffer, int size) {
  if (size <= 0) return 0;
  const std::size_t n = length < static_cast<std::size_t>(size) ? length : static_cast<std::size_t>(size);
  std::memcpy(buffer, path, n);
  return static_cast<int>(n);
}

}  // namespace

int CountingPlatform::ExecutablePath(char* buffer, int size) {
  return CopyPath(kFakeExecutable, sizeof kFakeExecutable - 1, buffer, size);
}

bool CountingPlatform::OpenForAppend(const char*, FileHandle* file) {
  ++opens;
  *file = 3;
  return true;
}

int CountingPlatform::ReadTail(FileHandle, void* buffer, int size) {
  ++tail_reads;
  // Every earlier line ended whole.
  static constexpr char kLineEnd[2] = {'\r', '\n'};
  const int n = size < 2 ? size : 2;
  // Copies the last n bytes of the pair, so size 1 gets just the '\n'.
  std::memcpy(buffer, kLineEnd + 2 - n, static_cast<std::size_t>(n));
  return n;
}

bool CountingPlatform::Append(FileHandle, const void*, std::size_t size) {
  ++writes;
  bytes_written += static_cast<long long>(size);
  return true;
}

void CountingPlatform::Close(FileHandle) { ++closes; }

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/pbx-bench-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  // rmdir removes only an empty directory, so the files must go first.
  Clear();
  rmdir(path_.c_str());
}

void TempDir::Clear() const {
  DIR* dir = opendir(path_.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    unlink((path_ + "/" + entry->d_name).c_str());
  }
  closedir(dir);
}

long long TempDir::Bytes() const {
  long long total = 0;
  DIR* dir = opendir(path_.c_str());
  if (dir == nullptr) return 0;
  while (const dirent* entry = readdir(dir)) {
    struct stat info {};
    if (stat((path_ + "/" + entry->d_name).c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      total += info.st_size;
    }
  }
  closedir(dir);
  return total;
}

TempDirPlatform::TempDirPlatform(const std::string& directory)
    : executable_(directory + "/host") {}

void TempDirPlatform::Sleep(int milliseconds) {
  if (skip_sleeps_) {
    slept_ms += milliseconds > 0 ? milliseconds : 0;
    return;
  }
  system_.Sleep(milliseconds);
}

int TempDirPlatform::ExecutablePath(char* buffer, int size) {
  return CopyPath(executable_.data(), executable_.size(), buffer, size);
}

const TempDir& ScratchDir() {
  // Made on the first call and removed at normal program exit.
  static TempDir dir;
  return dir;
}

}  // namespace pbx::bench
