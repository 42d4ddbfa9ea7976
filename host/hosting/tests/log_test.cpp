#include "common/cp1250.h"
#include "host/hosting/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "host/system/system.h"
#include "testkit/fake_clock.h"
#include "testkit/test_dir.h"

namespace pbxhost {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadFile;
using testing::TestDir;

TEST(Cp1250ToUtf8Test, ConvertsTheCodePage) {
  const struct {
    const char* cp1250;
    const char* utf8;
  } kCases[] = {
      {"Primljeni su podaci premale du\x9Eine", "Primljeni su podaci premale dužine"},
      {"\x8A\x9A\xC8\xE8\xC6\xE6\xD0\xF0\x8E\x9E", "ŠšČčĆćĐđŽž"},
      {"\x80 \xA9 \xFF", "€ © ˙"},
      {"a\x81z", "a\xEF\xBF\xBDz"},  // undefined in the code page
      {"\x1B[2J\x07", "?[2J?"},      // no terminal control from the exchange
      {"tab\there", "tab\there"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(pbxcommon::Cp1250ToUtf8(c.cp1250), c.utf8);
    EXPECT_EQ(pbxcommon::Cp1250CStringToUtf8(c.cp1250), c.utf8);
  }
  EXPECT_EQ(pbxcommon::Cp1250CStringToUtf8(nullptr), "") << "a text the driver did not give";
}

TEST(HostLogTest, WritesStampedUtf8LinesAndAppends) {
  testing::FakeClock clock;
  TestDir dir;
  const std::string path = dir / "host.log";
  {
    HostLog log(path, false, clock);
    log.DriverLine(ToOleDate({2024, 3, 15, 14, 32, 30}), "Primljeno je - razgovor, po\xE8" "etak");
    log.DriverLine(Timestamp{0.0, 1}, "bad time");
  }
  {
    HostLog log(path, false, clock);
    log.HostLine("second run");
  }
  const std::string text = ReadFile(path);
  EXPECT_EQ(text.find("2024-03-15 14:32:30  Primljeno je - razgovor, početak\n"), 0u) << text;
  EXPECT_NE(text.find("(invalid time)       bad time\n"), std::string::npos) << text;
  EXPECT_NE(text.find("2026-03-20 12:00:00  second run\n"), std::string::npos)
      << "stamped with the clock's time: " << text;
}

TEST(HostLogTest, HeldDriverLinesWaitForAFlushOrTheNextHostLine) {
  testing::FakeClock clock;
  TestDir dir;
  const std::string path = dir / "host.log";
  const Timestamp at = ToOleDate({2024, 3, 15, 14, 32, 30});
  HostLog log(path, false, clock);
  log.HostLine("before");
  log.HoldDriverLines();
  log.DriverLine(at, "header");
  log.DriverLine(at, "line");
  EXPECT_THAT(ReadFile(path), Not(HasSubstr("header")));
  log.Flush();
  log.Flush();  // nothing waits: nothing more
  log.DriverLine(at, "call");
  log.HostLine("host");  // takes the waiting line first
  log.DriverLine(at, "last");
  EXPECT_EQ(ReadFile(path),
            "2026-03-20 12:00:00  before\n"
            "2024-03-15 14:32:30  header\n"
            "2024-03-15 14:32:30  line\n"
            "2024-03-15 14:32:30  call\n"
            "2026-03-20 12:00:00  host\n");
}

TEST(HostLogTest, HeldLinesReachTheFileWhenTheLogCloses) {
  testing::FakeClock clock;
  TestDir dir;
  const std::string path = dir / "host.log";
  {
    HostLog log(path, false, clock);
    log.HoldDriverLines();
    log.DriverLine(ToOleDate({2024, 3, 15, 14, 32, 30}), "kept");
  }
  EXPECT_EQ(ReadFile(path), "2024-03-15 14:32:30  kept\n");
}

TEST(HostLogTest, AnUnopenableFileIsAClearError) {
  testing::FakeClock clock;
  TestDir dir;
  try {
    HostLog log(dir / "missing/host.log", false, clock);
    FAIL() << "opened";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("missing/host.log"), std::string::npos);
  }
}

TEST(HostLogTest, TheFileIsCreatedForOwnerAndGroupOnly) {
  testing::FakeClock clock;
  TestDir dir;
  const mode_t old_mask = umask(0);  // what the process allows plays no part
  { HostLog log(dir / "host.log", false, clock); }
  umask(old_mask);
  struct stat st {};
  ASSERT_EQ(stat((dir / "host.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(HostLogTest, HostLinesCannotForgeALine) {
  testing::FakeClock clock;
  TestDir dir;
  {
    HostLog log(dir / "host.log", false, clock);
    log.HostLine("request #4 category \"5\n2024-03-15 10:00:00  forged\"");
  }
  const std::string text = ReadFile(dir / "host.log");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_THAT(text, HasSubstr("\"5\\n2024-03-15 10:00:00  forged\""));
}

TEST(HostLogTest, AReopenRequestMakesANewFileAtThePath) {
  testing::FakeClock clock;
  // What log rotation does: move the file away, then SIGHUP.
  TestDir dir;
  const std::string path = dir / "host.log";
  HostLog log(path, false, clock);
  log.HostLine("before rotation");
  std::filesystem::rename(path, dir / "host.log.1");
  log.HostLine("still in the moved file");
  RequestLogReopen();
  log.HostLine("after rotation");
  EXPECT_THAT(ReadFile(dir / "host.log.1"), HasSubstr("before rotation\n"));
  EXPECT_THAT(ReadFile(dir / "host.log.1"), HasSubstr("still in the moved file\n"));
  const std::string fresh = ReadFile(path);
  EXPECT_THAT(fresh, HasSubstr("log file reopened\n"));
  EXPECT_THAT(fresh, HasSubstr("after rotation\n"));
  EXPECT_THAT(fresh, Not(HasSubstr("before rotation")));
}

// The stamps of a log file's lines, in the order they were written.
std::vector<std::string> Stamps(const std::string& text) {
  std::vector<std::string> stamps;
  size_t at = 0;
  while (at < text.size()) {
    stamps.push_back(text.substr(at, 19));
    at = text.find('\n', at);
    if (at == std::string::npos) break;
    ++at;
  }
  return stamps;
}

// A file written after a reopen starts in order: the reopen note takes the
// stamp of the line it comes with, a driver's line a second behind the
// host's clock included.
TEST(HostLogTest, TheLinesAfterAReopenAreInTheOrderOfTheirStamps) {
  testing::FakeClock clock;  // 2026-03-20 12:00:00
  TestDir dir;
  const std::string path = dir / "host.log";
  HostLog log(path, false, clock);
  log.HostLine("before");
  std::filesystem::rename(path, dir / "host.log.1");
  clock.Advance(std::chrono::seconds(5));
  RequestLogReopen();
  log.DriverLine(ToOleDate({2026, 3, 20, 12, 0, 4}), "the driver's line, stamped by the driver");
  log.HostLine("the host's line");
  const std::string text = ReadFile(path);
  EXPECT_EQ(text,
            "2026-03-20 12:00:04  pbxhost: log file reopened\n"
            "2026-03-20 12:00:04  the driver's line, stamped by the driver\n"
            "2026-03-20 12:00:05  the host's line\n");
}

// Several threads log while the clock moves and the file is rotated: every
// file holds its lines in the order of their stamps.
TEST(HostLogTest, LinesOfManyThreadsAreWrittenInTheOrderOfTheirStamps) {
  testing::FakeClock clock;
  TestDir dir;
  const std::string path = dir / "host.log";
  HostLog log(path, false, clock);
  std::atomic<bool> done{false};
  std::thread mover([&] {
    for (int i = 0; i < 400; ++i) {
      clock.Advance(std::chrono::milliseconds(700));
      if (i % 100 == 50) {
        std::filesystem::rename(path, dir / ("host.log." + std::to_string(i)));
        RequestLogReopen();
        // The writers may be done already: the next rename needs a file.
        log.HostLine("rotated");
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));  // real time, for the writers
    }
    done = true;
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; !done && i < 5000; ++i) log.HostLine("writer " + std::to_string(w));
    });
  }
  mover.join();
  for (std::thread& t : writers) t.join();
  // The writers may have finished before the last rename: a line after it
  // opens the file again, whatever the scheduler did.
  log.HostLine("after the last rename");
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    SCOPED_TRACE(entry.path().string());
    const std::vector<std::string> stamps = Stamps(ReadFile(entry.path()));
    EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
    ++files;
  }
  EXPECT_EQ(files, 5);
}

// Standard error into a file for the length of a test.
class CapturedStandardError {
 public:
  explicit CapturedStandardError(const std::string& path) : path_(path) {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~CapturedStandardError() { Restore(); }
  std::string Text() {
    Restore();
    return ReadFile(path_);
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

TEST(HostLogTest, AFileThatCannotBeWrittenIsNoticedAndItsLinesKept) {
  testing::FakeClock clock;
  // /dev/full opens and refuses every write with ENOSPC, as a full disk.
  TestDir dir;
  CapturedStandardError err(dir / "stderr");
  {
    HostLog log("/dev/full", false, clock);
    log.HostLine("call one");
    log.HostLine("call two");
  }
  const std::string text = err.Text();
  EXPECT_THAT(text, HasSubstr("pbxhost: cannot write the log file /dev/full: No space left"));
  EXPECT_EQ(text.find("cannot write the log file"), text.rfind("cannot write the log file"))
      << "said once, not per line: " << text;
  EXPECT_THAT(text, HasSubstr("  call one\n"));
  EXPECT_THAT(text, HasSubstr("  call two\n"));
}

TEST(HostLogTest, AFileWrittenAgainSaysHowManyLinesItMissed) {
  testing::FakeClock clock;
  // A file that fails, then takes lines again: a descriptor swapped under
  // the log through a reopen onto /dev/full and back.
  TestDir dir;
  const std::string path = dir / "host.log";
  CapturedStandardError err(dir / "stderr");
  HostLog log(path, false, clock);
  std::filesystem::remove(path);
  std::filesystem::create_symlink("/dev/full", path);
  RequestLogReopen();
  log.HostLine("lost from the file");
  // Held lines that a failing file refused count one each.
  log.HoldDriverLines();
  log.DriverLine(ToOleDate({2024, 3, 15, 14, 32, 30}), "held one");
  log.DriverLine(ToOleDate({2024, 3, 15, 14, 32, 30}), "held two");
  log.Flush();
  std::filesystem::remove(path);
  RequestLogReopen();
  log.HostLine("back in the file");
  const std::string text = err.Text();
  // The file missed its reopen note and the three lines.
  EXPECT_THAT(text, HasSubstr("  held one\n"));
  EXPECT_THAT(text, HasSubstr("is written again; 4 line(s) went to standard error only"));
  const std::string file = ReadFile(path);
  EXPECT_THAT(file, HasSubstr("4 line(s) could not be written here"));
  EXPECT_THAT(file, HasSubstr("back in the file\n"));
}

}  // namespace
}  // namespace pbxhost
