#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>

#include <thread>
#else
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif

#include "platform/system_platform.h"
#include "records/trace.h"
#include "tests/support/fake_host.h"
#include "tests/support/fake_platform.h"
#include "values/datetime.h"

namespace pbx {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FakeHost;
using testing::FakePlatform;

// A fresh directory of the real file system, removed with everything in it.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    std::random_device random;
    std::error_code error;
    const fs::path base = fs::temp_directory_path(error);
    for (int attempt = 0; attempt < 100 && path_.empty() && !error; ++attempt) {
      const fs::path candidate = base / ("pbx-platform-" + std::to_string(random()));
      if (fs::create_directory(candidate, error)) path_ = candidate.string();
    }
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadRealFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The file operations as a test sees them, for one platform.
class FileWorld {
 public:
  virtual ~FileWorld() = default;
  virtual Platform& platform() = 0;
  // A path in a directory that may be written.
  virtual std::string Path(const std::string& name) = 0;
  virtual void Put(const std::string& path, const std::string& contents) = 0;
  virtual bool Exists(const std::string& path) = 0;
  virtual std::string Contents(const std::string& path) = 0;
  // Paths that can be neither opened nor created from now on.
  virtual std::vector<std::string> UnopenablePaths() = 0;
};

class RealWorld final : public FileWorld {
 public:
  RealWorld() { EXPECT_FALSE(dir_.path().empty()) << "no temporary directory"; }
  Platform& platform() override { return platform_; }
  std::string Path(const std::string& name) override {
    return dir_.path() + platform_.PathSeparator() + name;
  }
  void Put(const std::string& path, const std::string& contents) override {
    std::ofstream(path, std::ios::binary) << contents;
  }
  bool Exists(const std::string& path) override { return fs::exists(path); }
  std::string Contents(const std::string& path) override { return ReadRealFile(path); }
  std::vector<std::string> UnopenablePaths() override {
    // The tests run as root, so permissions cannot be relied on: a missing
    // directory, a plain file standing where a directory should, and a
    // directory itself.
    Put(Path("plain"), "x");
    fs::create_directory(Path("subdir"));
    const char sep = platform_.PathSeparator();
    return {Path(std::string("missing") + sep + "x.trace"),
            Path(std::string("plain") + sep + "x.trace"), Path("subdir")};
  }

 private:
  TemporaryDirectory dir_;
  SystemPlatform platform_;
};

class FakeWorld final : public FileWorld {
 public:
  Platform& platform() override { return platform_; }
  std::string Path(const std::string& name) override { return "/fake/" + name; }
  void Put(const std::string& path, const std::string& contents) override {
    platform_.files[path] = contents;
  }
  bool Exists(const std::string& path) override { return platform_.files.count(path) != 0; }
  std::string Contents(const std::string& path) override { return platform_.files.at(path); }
  std::vector<std::string> UnopenablePaths() override {
    // The fake knows no directories; its open fails on demand.
    platform_.open_fault.always = true;
    return {Path("x.trace")};
  }

 private:
  FakePlatform platform_;
};

struct WorldKind {
  const char* name;
  std::function<std::unique_ptr<FileWorld>()> make;
};

class FileContract : public ::testing::TestWithParam<WorldKind> {
 protected:
  void SetUp() override { world = GetParam().make(); }
  Platform& platform() { return world->platform(); }

  std::unique_ptr<FileWorld> world;
};

TEST_P(FileContract, OpenCreatesAMissingFileEmpty) {
  const std::string path = world->Path("new.trace");
  FileHandle file = -1;
  ASSERT_TRUE(platform().OpenForAppend(path.c_str(), &file));
  platform().Close(file);
  EXPECT_TRUE(world->Exists(path));
  EXPECT_EQ(world->Contents(path), "");
}

TEST_P(FileContract, OpenKeepsTheContentsAndEveryAppendGoesToTheEnd) {
  const std::string path = world->Path("old.trace");
  world->Put(path, "abc");
  FileHandle file = -1;
  ASSERT_TRUE(platform().OpenForAppend(path.c_str(), &file));
  EXPECT_EQ(world->Contents(path), "abc");
  EXPECT_TRUE(platform().Append(file, "de", 2));
  EXPECT_TRUE(platform().Append(file, "f", 1));
  EXPECT_TRUE(platform().Append(file, "", 0));
  platform().Close(file);
  EXPECT_EQ(world->Contents(path), "abcdef");
}

TEST_P(FileContract, ReadTailGivesTheLastBytes) {
  const struct {
    const char* contents;
    int size;
    const char* tail;
  } kCases[] = {
      {"", 2, ""},
      {"a", 2, "a"},
      {"line\r\n", 2, "\r\n"},
      {"abcdef", 3, "def"},
      {"abc", 0, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.contents)));
    const std::string path = world->Path("tail.trace");
    world->Put(path, c.contents);
    FileHandle file = -1;
    ASSERT_TRUE(platform().OpenForAppend(path.c_str(), &file));
    char buffer[8] = {};
    const int n = platform().ReadTail(file, buffer, c.size);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0u), c.tail);
    // Reading does not move where the appends go.
    EXPECT_TRUE(platform().Append(file, "!", 1));
    platform().Close(file);
    EXPECT_EQ(world->Contents(path), std::string(c.contents) + "!");
  }
}

TEST_P(FileContract, AppendsThroughTwoHandlesFollowEachOther) {
  const std::string path = world->Path("shared.trace");
  FileHandle first = -1;
  FileHandle second = -1;
  ASSERT_TRUE(platform().OpenForAppend(path.c_str(), &first));
  ASSERT_TRUE(platform().OpenForAppend(path.c_str(), &second));
  EXPECT_TRUE(platform().Append(second, "1", 1));
  EXPECT_TRUE(platform().Append(first, "22", 2));
  EXPECT_TRUE(platform().Append(second, "333", 3));
  platform().Close(second);
  platform().Close(first);
  EXPECT_EQ(world->Contents(path), "122333");
}

// Lowers the number of descriptors this process may hold, for one scope
// (POSIX; Windows has no such limit to lower).
#if defined(_WIN32)
class DescriptorLimit {
 public:
  explicit DescriptorLimit(int) {}
};
#else
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t limit) {
    ok_ = getrlimit(RLIMIT_NOFILE, &saved_) == 0;
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(limit, saved_.rlim_cur);
    ok_ = ok_ && setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~DescriptorLimit() {
    if (ok_) setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  bool ok_ = false;
};
#endif

TEST_P(FileContract, ClosedHandlesAreGivenBack) {
  // More opens than the process may hold at once: a close that kept its
  // descriptor would make the later opens fail.
  const DescriptorLimit limit(256);
  const std::string path = world->Path("cycle.trace");
  for (int i = 0; i < 1000; ++i) {
    FileHandle file = -1;
    ASSERT_TRUE(platform().OpenForAppend(path.c_str(), &file)) << "open " << i;
    platform().Close(file);
  }
}

TEST_P(FileContract, OpenFailsWhereTheFileCanNeitherBeOpenedNorCreated) {
  for (const std::string& path : world->UnopenablePaths()) {
    SCOPED_TRACE(path);
    FileHandle file = -1;
    EXPECT_FALSE(platform().OpenForAppend(path.c_str(), &file));
    if (path.find("subdir") == std::string::npos) {
      EXPECT_FALSE(world->Exists(path));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Platforms, FileContract,
    ::testing::Values(WorldKind{"System", [] { return std::make_unique<RealWorld>(); }},
                      WorldKind{"Fake", [] { return std::make_unique<FakeWorld>(); }}),
    [](const ::testing::TestParamInfo<WorldKind>& info) { return std::string(info.param.name); });

#if !defined(_WIN32)
// What only the POSIX layer can be made to do: fail a write for want of
// space, fail a tail read on a pipe, and read its executable's path.
TEST(SystemPlatform, FailedWritesAndTailReadsAreReported) {
  SystemPlatform platform;
  FileHandle full = -1;
  // Every write to /dev/full fails for want of space.
  ASSERT_TRUE(platform.OpenForAppend("/dev/full", &full));
  EXPECT_FALSE(platform.Append(full, "abc", 3));
  platform.Close(full);

  TemporaryDirectory dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  FileHandle pipe = -1;
  ASSERT_TRUE(platform.OpenForAppend(fifo.c_str(), &pipe));  // read-write: does not block
  char tail[2];
  EXPECT_EQ(platform.ReadTail(pipe, tail, 2), -1);
  platform.Close(pipe);
}

TEST(SystemPlatform, ExecutablePathIsCutAtTheGivenSize) {
  SystemPlatform platform;
  const std::string real = fs::read_symlink("/proc/self/exe").string();
  ASSERT_GT(real.size(), 4u);
  char buffer[4096];
  const int n = platform.ExecutablePath(buffer, static_cast<int>(sizeof buffer));
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), real);
  EXPECT_EQ(platform.ExecutablePath(buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), real.substr(0, 4));
  EXPECT_EQ(platform.ExecutablePath(buffer, 0), 0);
  EXPECT_EQ(platform.PathSeparator(), '/');
}
#endif

// The real file layer under the trace writer, with a fixed clock (or, on
// request, the real one) and the executable placed in a temporary directory.
class RealFilesFixedClock final : public Platform {
 public:
  explicit RealFilesFixedClock(std::string executable) : executable_(std::move(executable)) {}
  Timestamp now = MakeTimestamp(2026, 3, 20, 14, 3, 7);
  bool real_clock = false;  // the system's clock instead of `now`
  bool real_sleep = false;  // the system's sleep instead of none

  Timestamp Now() override { return real_clock ? real_.Now() : now; }
  void Sleep(int milliseconds) override {
    if (real_sleep) real_.Sleep(milliseconds);
  }
  int ExecutablePath(char* buffer, int size) override {
    const int n = std::min(size, static_cast<int>(executable_.size()));
    executable_.copy(buffer, static_cast<std::size_t>(n));
    return n;
  }
  char PathSeparator() const override { return real_.PathSeparator(); }
  bool OpenForAppend(const char* path, FileHandle* file) override {
    return real_.OpenForAppend(path, file);
  }
  int ReadTail(FileHandle file, void* buffer, int size) override {
    return real_.ReadTail(file, buffer, size);
  }
  bool Append(FileHandle file, const void* data, std::size_t size) override {
    return real_.Append(file, data, size);
  }
  void Close(FileHandle file) override { real_.Close(file); }

 private:
  std::string executable_;
  SystemPlatform real_;
};

TEST(TraceOnRealFiles, LinesAreAppendedToTheDaysFileBesideTheExecutable) {
  TemporaryDirectory dir;
  SystemPlatform system;
  const std::string sep(1, system.PathSeparator());
  RealFilesFixedClock platform(dir.path() + sep + "host");
  FakeHost host;
  const std::string file = dir.path() + sep + "20260320-comm.trace";
  std::ofstream(file, std::ios::binary) << "earlier\r\n";

  const std::string record(60, '\xE8');
  TraceFile trace(host.context(), platform);
  trace.Append(record.data(), 60);
  platform.now = MakeTimestamp(2026, 3, 21, 0, 0, 1);
  trace.Append("next day", 8);

  EXPECT_EQ(ReadRealFile(file), "earlier\r\n14:03:07: " + record + "\r\n");
  EXPECT_EQ(ReadRealFile(dir.path() + sep + "20260321-comm.trace"), "00:00:01: next day\r\n");
  EXPECT_THAT(host.Logs(), IsEmpty());
}

TEST(TraceOnRealFiles, MissingDirectoryLogsTheFailureAndCreatesNothing) {
  TemporaryDirectory dir;
  SystemPlatform system;
  const std::string sep(1, system.PathSeparator());
  RealFilesFixedClock platform(dir.path() + sep + "gone" + sep + "host");
  FakeHost host;
  TraceFile trace(host.context(), platform);
  trace.Append("line", 4);
  trace.Append("line", 4);
  EXPECT_THAT(host.Logs(), ElementsAre("Nije uspjelo zapisivanje u TRACE datoteku",
                                       "Nije uspjelo zapisivanje u TRACE datoteku"));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The wall clock's local time to the second, read through the system's own
// call rather than through the platform.
struct WallSecond {
  int year, month, day, hour, minute, second;
};
WallSecond ReadWallSecond() {
#if defined(_WIN32)
  SYSTEMTIME t;
  GetLocalTime(&t);
  return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
#else
  const time_t now = time(nullptr);
  tm t{};
  localtime_r(&now, &t);
  return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
#endif
}
std::string TimeOfDay(const WallSecond& w) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", w.hour, w.minute, w.second);
  return text;
}

// Whole seconds, truncated: a trace line carries the second that the wall
// clock shows while it is appended, never the next one.
TEST(TraceOnRealFiles, LineCarriesTheWallClocksSecond) {
  TemporaryDirectory dir;
  SystemPlatform system;
  const std::string sep(1, system.PathSeparator());
  RealFilesFixedClock platform(dir.path() + sep + "host");
  platform.real_clock = true;
  FakeHost host;
  TraceFile trace(host.context(), platform);
  const WallSecond before = ReadWallSecond();
  trace.Append("now", 3);
  const WallSecond after = ReadWallSecond();

  char day[16];
  std::snprintf(day, sizeof day, "%04d%02d%02d", after.year, after.month, after.day);
  std::string contents = ReadRealFile(dir.path() + sep + day + "-comm.trace");
  if (contents.empty()) {  // midnight came between the two readings
    std::snprintf(day, sizeof day, "%04d%02d%02d", before.year, before.month, before.day);
    contents = ReadRealFile(dir.path() + sep + day + "-comm.trace");
  }
  ASSERT_EQ(contents.size(), 15u) << contents;
  const std::string stamp = contents.substr(0, 8);
  EXPECT_TRUE(stamp == TimeOfDay(before) || stamp == TimeOfDay(after))
      << stamp << " read between " << TimeOfDay(before) << " and " << TimeOfDay(after);
  EXPECT_EQ(contents.substr(8), ": now\r\n");

  // The platform's own reading, likewise.
  const WallSecond first = ReadWallSecond();
  const CivilTime now = Fields(system.Now());
  const WallSecond last = ReadWallSecond();
  const std::string own = TimeOfDay({now.year, now.month, now.day, now.hour, now.minute, now.second});
  EXPECT_TRUE(own == TimeOfDay(first) || own == TimeOfDay(last))
      << own << " read between " << TimeOfDay(first) << " and " << TimeOfDay(last);
}

// Two writers of one trace file (two hosts started from one folder) lose and
// tear no line of each other's: every line goes to the end in one write.
// POSIX: two processes; Windows: two threads, each with handles of its own.
TEST(TraceOnRealFiles, TwoWritersAtOnceLoseAndTearNoLine) {
  constexpr int kLinesEach = 3000;
  TemporaryDirectory dir;
  SystemPlatform system;
  const std::string sep(1, system.PathSeparator());
  const std::string executable = dir.path() + sep + "host";
  auto write_lines = [&executable](char writer) {
    RealFilesFixedClock platform(executable);
    platform.real_sleep = true;  // the other writer goes on meanwhile
    FakeHost host;
    TraceFile trace(host.context(), platform);
    for (int i = 0; i < kLinesEach; ++i) {
      char line[64];
      const int n = std::snprintf(line, sizeof line, "%c%05d%054d", writer, i, 0);
      trace.Append(line, n);
    }
    return host.Logs().empty();
  };
#if defined(_WIN32)
  bool ok_a = false;
  bool ok_b = false;
  std::thread a([&] { ok_a = write_lines('A'); });
  std::thread b([&] { ok_b = write_lines('B'); });
  a.join();
  b.join();
  EXPECT_TRUE(ok_a && ok_b);
#else
  pid_t children[2];
  for (int k = 0; k < 2; ++k) {
    children[k] = fork();
    ASSERT_GE(children[k], 0);
    if (children[k] == 0) _exit(write_lines(k == 0 ? 'A' : 'B') ? 0 : 1);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
#endif
  const std::string contents = ReadRealFile(dir.path() + sep + "20260320-comm.trace");
  std::vector<int> seen_a(kLinesEach, 0);
  std::vector<int> seen_b(kLinesEach, 0);
  int torn = 0;
  std::size_t at = 0;
  while (at < contents.size()) {
    const std::size_t end = contents.find("\r\n", at);
    if (end == std::string::npos) {
      ++torn;
      break;
    }
    const std::string line = contents.substr(at, end - at);
    at = end + 2;
    if (line.size() != 70 || line.compare(0, 10, "14:03:07: ") != 0 ||
        (line[10] != 'A' && line[10] != 'B')) {
      ++torn;
      continue;
    }
    const int i = std::atoi(line.substr(11, 5).c_str());
    if (i < 0 || i >= kLinesEach || line.substr(16) != std::string(54, '0')) {
      ++torn;
      continue;
    }
    ++(line[10] == 'A' ? seen_a : seen_b)[static_cast<std::size_t>(i)];
  }
  EXPECT_EQ(torn, 0);
  int lost = 0;
  for (int i = 0; i < kLinesEach; ++i) {
    lost += (seen_a[static_cast<std::size_t>(i)] != 1) + (seen_b[static_cast<std::size_t>(i)] != 1);
  }
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(contents.size(), 2u * kLinesEach * 72);
}

}  // namespace
}  // namespace pbx
