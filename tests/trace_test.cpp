#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pbxdriver_texts.h"
#include "records/collection.h"
#include "records/record_line.h"
#include "records/trace.h"
#include "tests/support/fake_host.h"
#include "tests/support/fake_platform.h"
#include "tests/support/record_line.h"
#include "values/datetime.h"

namespace pbx {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Fault;
using testing::FakeHost;
using testing::FakePlatform;
using testing::HostCall;

// Timestamp is packed to 4 bytes for the host, so its double may sit
// misaligned: read it by value, never bind a reference to it.
double Days(const Timestamp& t) { return t.value; }

const std::string kTraceFailed = "Nije uspjelo zapisivanje u TRACE datoteku";
const std::string kFile = "/opt/pbx/20260320-comm.trace";

std::string Chars(int n, char first = 'A') {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>(first + i % 26);
  return s;
}

// One append through a trace of its own: a run's first append.
void AppendAlone(FakeHost& host, FakePlatform& platform, const std::string& bytes) {
  TraceFile trace(host.context(), platform);
  trace.Append(bytes.data(), static_cast<int>(bytes.size()));
}

class AppendTraceTest : public ::testing::Test {
 protected:
  void SetUp() override { platform.SetNow(2026, 3, 20, 14, 3, 7); }
  void TearDown() override { EXPECT_EQ(platform.open_files(), 0) << "a trace file stayed open"; }
  // An append of the run that `trace` stands for.
  void Append(const std::string& bytes) { trace.Append(bytes.data(), static_cast<int>(bytes.size())); }

  FakeHost host;
  FakePlatform platform;
  TraceFile trace{host.context(), platform};
};

TEST_F(AppendTraceTest, FullRecordMakesOneLineOf72Bytes) {
  const std::string record = Chars(60);
  Append(record);
  ASSERT_EQ(platform.files.count(kFile), 1u);
  EXPECT_EQ(platform.files[kFile], "14:03:07: " + record + "\r\n");
  EXPECT_EQ(platform.files[kFile].size(), 72u);
  EXPECT_THAT(platform.opened_paths, ElementsAre(kFile));
  EXPECT_THAT(host.Logs(), IsEmpty());
}

TEST_F(AppendTraceTest, ExistingFileIsAppendedTo) {
  platform.files[kFile] = "09:00:00: earlier\r\n";
  Append("later");
  EXPECT_EQ(platform.files[kFile], "09:00:00: earlier\r\n14:03:07: later\r\n");
}

TEST_F(AppendTraceTest, BytesGoOutUnchanged) {
  std::string bytes;
  for (int b = 0x20; b <= 0xFF; b += 3) bytes += static_cast<char>(b);
  Append(bytes.substr(0, 60));
  EXPECT_EQ(platform.files[kFile], "14:03:07: " + bytes.substr(0, 60) + "\r\n");
}

TEST_F(AppendTraceTest, NoBytesLeaveTheTimeAlone) {
  for (int length : {0, -5}) {
    SCOPED_TRACE(length);
    trace.Append("ignored", length);
  }
  EXPECT_EQ(platform.files[kFile], "14:03:07: \r\n14:03:07: \r\n");
}

TEST_F(AppendTraceTest, LongerLineThanTheFramingGivesGoesOutWhole) {
  const std::string long_line = Chars(200);
  Append(long_line);
  EXPECT_EQ(platform.files[kFile], "14:03:07: " + long_line + "\r\n");
}

TEST_F(AppendTraceTest, FileSitsBesideTheExecutable) {
  const std::string too_long_dir = "/" + std::string(200, 'd');
  const struct {
    const char* name;
    std::string executable;
    char separator;
    std::string file;
  } kCases[] = {
      {"POSIX path", "/opt/pbx/host", '/', "/opt/pbx/20260320-comm.trace"},
      {"Windows path", "D:\\Calls\\host.exe", '\\', "D:\\Calls\\20260320-comm.trace"},
      {"the other separator does not cut", "D:\\Calls\\host.exe", '/', "/20260320-comm.trace"},
      {"no separator", "host.exe", '\\', "\\20260320-comm.trace"},
      {"separator only at position 0", "\\host.exe", '\\', "\\20260320-comm.trace"},
      {"empty path", "", '/', "/20260320-comm.trace"},
      {"separator at position 1", "a/host", '/', "a/20260320-comm.trace"},
      {"trailing separator", "/opt/pbx/", '/', "/opt/pbx/20260320-comm.trace"},
      {"cut by the 255 limit", too_long_dir + "/" + std::string(52, 'e') + "/" + Chars(100),
       '/', too_long_dir + "/" + std::string(52, 'e') + "/20260320-comm.trace"},
      {"last separator beyond the limit", too_long_dir + "/" + std::string(60, 'e') + "/host",
       '/', too_long_dir + "/20260320-comm.trace"},
      {"no separator within the limit", "/" + std::string(254, 'x') + "/host", '/',
       "/20260320-comm.trace"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakePlatform p;
    p.SetNow(2026, 3, 20, 14, 3, 7);
    p.executable_path = c.executable;
    p.separator = c.separator;
    AppendAlone(host, p, "X");
    EXPECT_THAT(p.opened_paths, ElementsAre(c.file));
    EXPECT_EQ(p.files[c.file], "14:03:07: X\r\n");
  }
}

TEST_F(AppendTraceTest, EachFailureLogsOnceWithTheAppendStampAndClosesTheFile) {
  const struct {
    const char* name;
    Fault FakePlatform::*fault;
  } kCases[] = {
      {"open", &FakePlatform::open_fault},
      {"write", &FakePlatform::write_fault},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeHost h;
    FakePlatform p;
    p.SetNow(2026, 3, 20, 14, 3, 7);
    const Timestamp stamp = p.now;
    p.now_step_ms = 1000;  // only the first reading may stamp anything
    (p.*c.fault).at = 1;
    p.files[kFile] = "old\r\n";
    AppendAlone(h, p, "line");

    EXPECT_THAT(h.Logs(), ElementsAre(kTraceFailed));
    EXPECT_EQ(Days(h.calls[0].time), Days(stamp));
    EXPECT_EQ(p.open_files(), 0);
    EXPECT_EQ(p.files[kFile], "old\r\n");  // nothing of the line: it is one write
  }
}

TEST_F(AppendTraceTest, OpenFailureCreatesNoFile) {
  platform.open_fault.at = 1;
  Append("line");
  EXPECT_EQ(platform.files.count(kFile), 0u);
  EXPECT_THAT(host.Logs(), ElementsAre(kTraceFailed));
}

TEST_F(AppendTraceTest, EachLineGoesOutInOneWrite) {
  // The fake fails the Nth write whole: with one write per line, a failed
  // append leaves nothing of its line, and the lines around it stay whole.
  platform.write_fault.at = 2;
  Append("first");
  Append("second");
  Append("third");
  EXPECT_EQ(platform.files[kFile], "14:03:07: first\r\n14:03:07: third\r\n");
  EXPECT_THAT(host.Logs(), ElementsAre(kTraceFailed));
}

TEST_F(AppendTraceTest, LineThatAnEarlierRunLeftOpenIsEndedByTheFirstAppend) {
  platform.files[kFile] = "14:03:06: cut by a crash";
  Append("next");
  Append("after");
  EXPECT_EQ(platform.files[kFile],
            "14:03:06: cut by a crash\r\n14:03:07: next\r\n14:03:07: after\r\n");
  EXPECT_THAT(host.Logs(), IsEmpty());
}

TEST_F(AppendTraceTest, TailIsReadOnTheFirstAppendToAFileAndAfterAFailedOne) {
  Append("one");
  Append("two");
  EXPECT_EQ(platform.tail_reads(), 1);  // ours since: known to be ended

  platform.write_fault.at = 3;  // the next append's write
  Append("three");
  EXPECT_EQ(platform.tail_reads(), 1);
  Append("four");
  EXPECT_EQ(platform.tail_reads(), 2);  // after the failure
  Append("five");
  EXPECT_EQ(platform.tail_reads(), 2);

  platform.open_fault.at = 6;
  Append("six");
  Append("seven");
  EXPECT_EQ(platform.tail_reads(), 3);  // after the failed open

  platform.SetNow(2026, 3, 21, 0, 0, 1);  // the next day's file: its first append
  Append("eight");
  EXPECT_EQ(platform.tail_reads(), 4);
  EXPECT_EQ(platform.files["/opt/pbx/20260321-comm.trace"], "00:00:01: eight\r\n");
}

TEST_F(AppendTraceTest, HalfWrittenLineAndForeignTextAreEndedFirst) {
  const struct {
    const char* before;
    const char* after;
  } kCases[] = {
      {"", "14:03:07: x\r\n"},                          // a new file
      {"12:00:00: ok\r\n", "12:00:00: ok\r\n14:03:07: x\r\n"},
      {"12:00:00: hal", "12:00:00: hal\r\n14:03:07: x\r\n"},  // a short write
      {"\r", "\r\r\n14:03:07: x\r\n"},
      {"\n", "\n14:03:07: x\r\n"},                      // LF ends a line
      {"abc\n", "abc\n14:03:07: x\r\n"},                // as another program ends it
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.before)));
    FakeHost h;
    FakePlatform p;
    p.SetNow(2026, 3, 20, 14, 3, 7);
    p.executable_path = platform.executable_path;
    if (*c.before != '\0') p.files[kFile] = c.before;
    AppendAlone(h, p, "x");
    EXPECT_EQ(p.files[kFile], c.after);
    EXPECT_TRUE(h.Logs().empty());
  }
}

TEST_F(AppendTraceTest, InvalidStampKeepsTheLayoutAndTheNextValidOneItsDay) {
  // The platform's clock never gives an invalid value; should one come, the
  // line keeps its layout with zeros, and the next valid stamp finds its
  // own day's file again.
  Append("a");
  const Timestamp valid = platform.now;
  platform.now = Timestamp{valid.value, 1};
  Append("b");
  platform.now = valid;
  Append("c");
  EXPECT_EQ(platform.files[kFile], "14:03:07: a\r\n14:03:07: c\r\n");
  EXPECT_EQ(platform.files["/opt/pbx/00000000-comm.trace"], "00:00:00: b\r\n");
}

TEST_F(AppendTraceTest, UnreadableTailDoesNotStopTheAppend) {
  platform.files[kFile] = "12:00:00: cut";
  platform.read_fault.always = true;
  Append("x");
  EXPECT_EQ(platform.files[kFile], "12:00:00: cut14:03:07: x\r\n");
  EXPECT_TRUE(host.Logs().empty());
}

// Through the framing: what reaches the file when the day changes while a
// line is read, and what collection does when nothing can be traced.
std::string FullRecord() {
  return testing::RecordLine("03191435", "00230", "  12", 'I', "123", "201");
}

TEST(TraceThroughTheFraming, LineBegunBeforeMidnightGoesToTheNewDaysFile) {
  FakeHost host;
  FakePlatform platform;
  platform.SetNow(2026, 3, 20, 23, 59, 59);
  const Timestamp line_stamp = platform.now;
  platform.now_step_ms = 1000;  // the framing's reading is the day's last second
  host.Feed(Chars(12) + "\r");
  char line[kLineBufferSize];
  TraceFile trace(host.context(), platform);
  ReadRecordLine(host.context(), platform, trace, line);

  EXPECT_EQ(platform.files.count("/opt/pbx/20260320-comm.trace"), 0u);
  EXPECT_EQ(platform.files["/opt/pbx/20260321-comm.trace"], "00:00:00: " + Chars(12) + "\r\n");
  for (const HostCall& c : host.calls) {
    if (c.kind == HostCall::kLog) {
      EXPECT_EQ(Days(c.time), Days(line_stamp));
    }
  }
}

TEST(TraceThroughTheFraming, LineAppendedInTheDaysLastSecondStaysInThatDay) {
  // The clock stands 0.4 s before midnight: the line belongs to the day on
  // which it is appended, at the second the clock shows, not the next one.
  FakeHost host;
  FakePlatform platform;
  platform.SetNow(2026, 3, 20, 23, 59, 59);
  platform.AdvanceMs(600);
  host.Feed(Chars(12) + "\r");
  char line[kLineBufferSize];
  TraceFile trace(host.context(), platform);
  ReadRecordLine(host.context(), platform, trace, line);

  EXPECT_EQ(platform.files.count("/opt/pbx/20260321-comm.trace"), 0u);
  EXPECT_EQ(platform.files["/opt/pbx/20260320-comm.trace"], "23:59:59: " + Chars(12) + "\r\n");
}

TEST(TraceThroughTheFraming, UnwritableDirectoryLogsOneFailurePerLineAndCollectionGoesOn) {
  FakeHost host;
  FakePlatform platform;
  platform.open_fault.always = true;
  host.Feed(FullRecord() + "\r\n" + Chars(5) + "\r").Feed("AB").Read(-3).Feed(FullRecord() + "\r");
  EXPECT_EQ(RunCallRecordLoop(host.context(), platform), 0);

  const std::string decoded =
      PBX_TEXT_INTERNAL_CALL "201-123, impulsi 12, po\xE8" "etak "
      "19.03.2026. 14:32";
  EXPECT_THAT(host.Logs(),
              ElementsAre(PBX_TEXT_FULL_RECORD, FullRecord(), kTraceFailed, decoded,
                          Chars(5), PBX_TEXT_SHORT_LINE, kTraceFailed,
                          PBX_TEXT_PARTIAL_LINE, "AB", kTraceFailed,
                          PBX_TEXT_FULL_RECORD, FullRecord(), kTraceFailed, decoded));
  EXPECT_EQ(platform.opens(), 4);
  EXPECT_EQ(platform.open_files(), 0);
  EXPECT_TRUE(platform.files.empty());
}

}  // namespace
}  // namespace pbx
