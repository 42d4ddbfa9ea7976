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

#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/stat.h>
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
  ASSERT_TRUE(platform().OpenShared(path.c_str(), &file));
  platform().Close(file);
  EXPECT_TRUE(world->Exists(path));
  EXPECT_EQ(world->Contents(path), "");
}

TEST_P(FileContract, OpenKeepsTheContentsAndWritesStartAtTheBeginning) {
  const std::string path = world->Path("old.trace");
  world->Put(path, "abcdef");
  FileHandle file = -1;
  ASSERT_TRUE(platform().OpenShared(path.c_str(), &file));
  EXPECT_EQ(world->Contents(path), "abcdef");
  EXPECT_TRUE(platform().Write(file, "XY", 2));
  platform().Close(file);
  EXPECT_EQ(world->Contents(path), "XYcdef");
}

TEST_P(FileContract, SeekToEndAppends) {
  const std::string path = world->Path("append.trace");
  world->Put(path, "abc");
  FileHandle file = -1;
  ASSERT_TRUE(platform().OpenShared(path.c_str(), &file));
  EXPECT_TRUE(platform().SeekToEnd(file, nullptr));
  EXPECT_TRUE(platform().Write(file, "de", 2));
  EXPECT_TRUE(platform().Write(file, "f", 1));
  EXPECT_TRUE(platform().Write(file, "", 0));
  platform().Close(file);
  EXPECT_EQ(world->Contents(path), "abcdef");
}

TEST_P(FileContract, ReadTailGivesTheLastBytesAndLeavesThePositionAtTheEnd) {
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
    ASSERT_TRUE(platform().OpenShared(path.c_str(), &file));
    std::int64_t end = -1;
    ASSERT_TRUE(platform().SeekToEnd(file, &end));
    EXPECT_EQ(end, static_cast<std::int64_t>(std::strlen(c.contents)));
    char buffer[8] = {};
    const int n = platform().ReadTail(file, end, buffer, c.size);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0u), c.tail);
    EXPECT_TRUE(platform().Write(file, "!", 1));
    platform().Close(file);
    EXPECT_EQ(world->Contents(path), std::string(c.contents) + "!");
  }
}

TEST_P(FileContract, SecondHandleOpensTheSameFileMeanwhile) {
  const std::string path = world->Path("shared.trace");
  FileHandle first = -1;
  FileHandle second = -1;
  ASSERT_TRUE(platform().OpenShared(path.c_str(), &first));
  ASSERT_TRUE(platform().OpenShared(path.c_str(), &second));
  EXPECT_TRUE(platform().SeekToEnd(second, nullptr));
  EXPECT_TRUE(platform().Write(second, "1", 1));
  EXPECT_TRUE(platform().SeekToEnd(first, nullptr));
  EXPECT_TRUE(platform().Write(first, "2", 1));
  platform().Close(second);
  platform().Close(first);
  EXPECT_EQ(world->Contents(path), "12");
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
    ASSERT_TRUE(platform().OpenShared(path.c_str(), &file)) << "open " << i;
    platform().Close(file);
  }
}

TEST_P(FileContract, OpenFailsWhereTheFileCanNeitherBeOpenedNorCreated) {
  for (const std::string& path : world->UnopenablePaths()) {
    SCOPED_TRACE(path);
    FileHandle file = -1;
    EXPECT_FALSE(platform().OpenShared(path.c_str(), &file));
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
// space, fail a seek on a pipe, and read its executable's path.
TEST(SystemPlatform, FailedWritesAndSeeksAreReported) {
  SystemPlatform platform;
  FileHandle full = -1;
  // Every write to /dev/full fails for want of space.
  ASSERT_TRUE(platform.OpenShared("/dev/full", &full));
  EXPECT_TRUE(platform.SeekToEnd(full, nullptr));
  EXPECT_FALSE(platform.Write(full, "abc", 3));
  platform.Close(full);

  TemporaryDirectory dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  FileHandle pipe = -1;
  ASSERT_TRUE(platform.OpenShared(fifo.c_str(), &pipe));  // read-write: does not block
  EXPECT_FALSE(platform.SeekToEnd(pipe, nullptr));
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

// The real file layer under the trace writer, with a fixed clock and the
// executable placed in a temporary directory.
class RealFilesFixedClock final : public Platform {
 public:
  explicit RealFilesFixedClock(std::string executable) : executable_(std::move(executable)) {}
  Timestamp now = MakeTimestamp(2026, 3, 20, 14, 3, 7);

  Timestamp Now() override { return now; }
  void Sleep(int) override {}
  int ExecutablePath(char* buffer, int size) override {
    const int n = std::min(size, static_cast<int>(executable_.size()));
    executable_.copy(buffer, static_cast<std::size_t>(n));
    return n;
  }
  char PathSeparator() const override { return real_.PathSeparator(); }
  bool OpenShared(const char* path, FileHandle* file) override {
    return real_.OpenShared(path, file);
  }
  bool SeekToEnd(FileHandle file, std::int64_t* end) override {
    return real_.SeekToEnd(file, end);
  }
  int ReadTail(FileHandle file, std::int64_t end, void* buffer, int size) override {
    return real_.ReadTail(file, end, buffer, size);
  }
  bool Write(FileHandle file, const void* data, std::size_t size) override {
    return real_.Write(file, data, size);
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
  AppendTrace(host.context(), platform, record.data(), 60);
  platform.now = MakeTimestamp(2026, 3, 21, 0, 0, 1);
  AppendTrace(host.context(), platform, "next day", 8);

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
  AppendTrace(host.context(), platform, "line", 4);
  AppendTrace(host.context(), platform, "line", 4);
  EXPECT_THAT(host.Logs(), ElementsAre("Nije uspjelo zapisivanje u TRACE datoteku",
                                       "Nije uspjelo zapisivanje u TRACE datoteku"));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace pbx
