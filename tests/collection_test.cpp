/*
 * Follows call records from the exchange's bytes to the log, the day's trace file and the billing
 * store. The fake host plays back bytes and read results in the order they were fed and records
 * every call made to it, while the fake platform supplies the clock and keeps the files.
 * ReadRecordLine is tested first for how it cuts bytes into lines, then RunCallRecordLoop for the
 * path of a line and the points where it polls for a stop, and last RunDriver for its choice
 * between collection and command mode.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/driver.h"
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
using ::testing::ElementsAreArray;
using testing::FakeHost;
using testing::FakePlatform;
using testing::HostCall;

constexpr LineResult kFull = LineResult::kFullRecord;
constexpr LineResult kNone = LineResult::kNoRecord;
constexpr LineResult kStop = LineResult::kStop;

const std::string kFullHeader = PBX_TEXT_FULL_RECORD;
const std::string kShort = PBX_TEXT_SHORT_LINE;
const std::string kPartial = PBX_TEXT_PARTIAL_LINE;

// Runs through 26 letters and starts over, so a lost or moved character shows. Starting at 'a'
// gives a second piece that can be told from the first.
std::string Chars(int n, char first = 'A') {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>(first + i % 26);
  return s;
}

// One call of ReadRecordLine against a script.
struct Framed {
  LineResult result;
  std::vector<std::string> logs;
  std::string buffer;  // all 64 bytes
  // Counts the read that ended the line too, whether it gave CR, a time-out or a stop.
  int reads;
};

Framed FrameOnce(FakeHost& host, FakePlatform& platform) {
  char line[kLineBufferSize];
  // Filled with a nonzero byte so that the test notices if ReadRecordLine leaves the bytes after
  // the text as they were.
  std::memset(line, 0x55, sizeof line);
  TraceFile trace(host.context(), platform);
  const LineResult result = ReadRecordLine(host.context(), platform, trace, line);
  // The explicit length keeps the NULs, which a string made from the pointer alone would lose.
  return {result, host.Logs(), std::string(line, sizeof line), host.reads()};
}

TEST(ReadRecordLine, FramingCases) {
  const std::string sixty = Chars(60);
  struct Step {
    std::string bytes;
    int then_result;  // a read result after the bytes (0: none)
  };
  // The read counts show where a line ends: 60 characters and CR make 61, with the LF left unread.
  // In the control byte row 1 + 30 + 3 + 29 + 1 = 64 bytes are read and 60 stored, since 0x7F is
  // kept while tab, 0x01 and 0x1B are not. A full or partial line is logged after its heading, a
  // short one before its remark.
  const struct {
    const char* name;
    std::vector<Step> script;
    LineResult result;
    std::vector<std::string> logs;
    std::string line;  // what the buffer holds, NUL-padded after it
    int reads;         // ReadByte calls made
  } kCases[] = {
      {"full record ended by CR LF", {{sixty + "\r\n", 0}}, kFull, {kFullHeader, sixty}, sixty, 61},
      {"75 characters keep the first 60", {{Chars(75) + "\r", 0}}, kFull, {kFullHeader, sixty}, sixty, 76},
      {"tabs and control bytes are skipped",
       {{"\t" + sixty.substr(0, 30) + "\x01\x1b\x7f" + sixty.substr(30, 29) + "\r", 0}},
       kFull, {kFullHeader, sixty.substr(0, 30) + "\x7f" + sixty.substr(30, 29)},
       sixty.substr(0, 30) + "\x7f" + sixty.substr(30, 29), 64},
      {"0x80-0xFF are stored", {{std::string(60, '\xE8') + "\n", 0}}, kFull,
       {kFullHeader, std::string(60, '\xE8')}, std::string(60, '\xE8'), 61},
      {"leading spaces are skipped", {{"   " + sixty + "\r", 0}}, kFull, {kFullHeader, sixty}, sixty, 64},
      {"'* ' restarts the line", {{"* " + sixty + "\r", 0}}, kFull, {kFullHeader, sixty}, sixty, 63},
      {"a space after two characters is kept", {{"AB C\r", 0}}, kNone, {"AB C", kShort}, "AB C", 5},
      {"59 characters make a short line", {{Chars(59) + "\r\n", 0}}, kNone, {Chars(59), kShort},
       Chars(59), 60},
      {"time-out after 30 characters", {{Chars(30), -3}}, kNone, {kPartial, Chars(30)}, Chars(30), 31},
      {"60 characters then a time-out", {{sixty, -3}}, kNone, {kPartial, sixty}, sixty, 61},
      {"stop with nothing held", {{"", -99}}, kStop, {}, "", 1},
      {"stop with characters held", {{"ABC", -99}}, kStop, {kPartial, "ABC"}, "ABC", 4},
      {"empty lines are skipped", {{"\r\n\r\n" + Chars(3) + "\r", 0}}, kNone, {Chars(3), kShort},
       Chars(3), 8},
      {"failure code 1 with nothing held", {{"", 1}}, kNone, {}, "", 1},
      {"failure code -1 mid-line", {{"XY", -1}}, kNone, {kPartial, "XY"}, "XY", 3},
      {"failure code -2 mid-line", {{"XYZ", -2}}, kNone, {kPartial, "XYZ"}, "XYZ", 4},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    FakePlatform platform;
    for (const Step& s : c.script) {
      host.Feed(s.bytes);
      if (s.then_result != 0) host.Read(s.then_result);
    }
    const Framed f = FrameOnce(host, platform);
    EXPECT_EQ(f.result, c.result);
    EXPECT_EQ(f.logs, c.logs);
    std::string want = c.line;
    // Pads the expected text with NULs to the buffer's size, so the comparison covers every byte.
    want.resize(kLineBufferSize, '\0');
    EXPECT_EQ(f.buffer, want);
    EXPECT_EQ(f.reads, c.reads);
  }
}

TEST(ReadRecordLine, EveryLogLineCarriesTheStampTakenOnEntry) {
  FakeHost host;
  FakePlatform platform;
  platform.SetNow(2026, 5, 4, 10, 0, 0);
  const Timestamp entry = platform.now;
  // A second clock reading for a later log line would differ from `entry` by at least a minute.
  platform.now_step_ms = 60000;  // the clock moves a minute per reading
  host.Feed(Chars(12) + "\r");
  char line[kLineBufferSize];
  TraceFile trace(host.context(), platform);
  ReadRecordLine(host.context(), platform, trace, line);
  int logs = 0;
  for (const HostCall& c : host.calls) {
    if (c.kind != HostCall::kLog) continue;
    ++logs;
    // EXPECT_EQ takes its arguments by reference, and a reference cannot be bound to a packed
    // member; hence the copies.
    const double logged = c.time.value;  // a packed member: read by value
    const double entered = entry.value;
    EXPECT_EQ(logged, entered);
  }
  // Without this count the test would also pass if nothing had been logged.
  EXPECT_EQ(logs, 2);
}

TEST(ReadRecordLine, LateLineEndIsSkippedByTheNextCall) {
  FakeHost host;
  FakePlatform platform;
  // The time-out ends the first call, and its 60 characters count as partial because no line end
  // came. The second call meets CR LF while it holds nothing, skips them as empty lines and
  // returns the five characters.
  host.Feed(Chars(60)).Read(-3).Feed("\r\n" + Chars(5) + "\r");
  char line[kLineBufferSize];
  TraceFile trace(host.context(), platform);
  EXPECT_EQ(ReadRecordLine(host.context(), platform, trace, line), kNone);
  EXPECT_EQ(ReadRecordLine(host.context(), platform, trace, line), kNone);
  EXPECT_THAT(host.Logs(), ElementsAre(kPartial, Chars(60), Chars(5), kShort));
}

TEST(ReadRecordLine, PiecesCutByATimeOutAreNeverJoined) {
  FakeHost host;
  FakePlatform platform;
  // The pieces are 30 + 30 = 60 characters: joined, they would pass for a full record.
  host.Feed(Chars(30)).Read(-3).Feed(Chars(30, 'a') + "\r");
  char line[kLineBufferSize];
  TraceFile trace(host.context(), platform);
  ReadRecordLine(host.context(), platform, trace, line);
  ReadRecordLine(host.context(), platform, trace, line);
  EXPECT_THAT(host.Logs(), ElementsAre(kPartial, Chars(30), Chars(30, 'a'), kShort));
}

// A line of the exchange's record layout; the decoder reads it.
std::string OutgoingRecord() {
  // The decoder takes the first field as the end, 15 March 14:35, and the second as 0:02:30, so
  // the call starts at 14:32:30. The year comes from the clock.
  return testing::RecordLine("03151435", "00230", "  12", 'M', "123", "201");
}

// The order of log lines, trace append and decoding is shown by the clock in
// the next test; this one shows what reaches the day's file.
TEST(RunCallRecordLoop, EveryReportedLineReachesTheDaysTrace) {
  FakeHost host;
  FakePlatform platform;
  platform.SetNow(2026, 3, 20, 9, 0, 0);
  // The LF after the record is left for the next line, which skips it. The -99 ends the loop.
  host.Feed(OutgoingRecord() + "\r\n").Feed(Chars(10) + "\r").Read(-99);
  RunCallRecordLoop(host.context(), platform);

  const std::string trace = platform.files.at("/opt/pbx/20260320-comm.trace");
  // Each line is stamped and gets a CR LF of its own; the headings and remarks of the log do not
  // go into the trace.
  EXPECT_EQ(trace, "09:00:00: " + OutgoingRecord() + "\r\n" + "09:00:00: " + Chars(10) + "\r\n");
  const std::vector<std::string> logs = host.Logs();
  ASSERT_GE(logs.size(), 4u);
  EXPECT_EQ(logs[0], kFullHeader);
  EXPECT_EQ(logs[1], OutgoingRecord());
}

TEST(RunCallRecordLoop, OneRecordTravelsFromTheBytesToTheBillingStore) {
  FakeHost host;
  FakePlatform platform;
  platform.SetNow(2026, 3, 20, 9, 0, 0);
  // The readings are 09:00:00 for framing, 09:00:01 for the trace and 09:00:02 for the decoder, so
  // each stamp below tells which step took it, and in what order.
  platform.now_step_ms = 1000;  // framing, trace and decoder each read the clock once
  host.Feed(OutgoingRecord() + "\r\n").Read(-99);
  RunCallRecordLoop(host.context(), platform);

  EXPECT_EQ(platform.files.at("/opt/pbx/20260320-comm.trace"),
            "09:00:01: " + OutgoingRecord() + "\r\n");
  // The literal is split after \xE8 because the e that follows is a hex digit and would join the
  // escape.
  EXPECT_THAT(host.Logs(),
              ElementsAre(kFullHeader, OutgoingRecord(),
                          PBX_TEXT_OUTGOING_CALL "201, pozvano 123, impulsi 12, "
                          "po\xE8" "etak 15.03.2026. 14:32"));
  const std::vector<std::string> sequence = host.Sequence();
  std::vector<std::string> besides_reads;
  std::vector<int> log_seconds;
  // Sequence() has one entry per host call, so one index serves both lists. Reads are passed over,
  // as there is one for each byte.
  for (std::size_t i = 0; i < host.calls.size(); ++i) {
    if (host.calls[i].kind == HostCall::kRead) continue;
    besides_reads.push_back(sequence[i]);
    if (host.calls[i].kind == HostCall::kLog) log_seconds.push_back(Fields(host.calls[i].time).second);
  }
  // The first two log lines come from framing and the third from the decoder, which logs the call
  // before it is stored. The second poll comes after the whole line is dealt with.
  EXPECT_THAT(besides_reads, ElementsAre("Stop", "Log", "Log", "Log", "Store", "Stop"));
  // The decoder's line carries its own reading, taken after the trace's.
  EXPECT_THAT(log_seconds, ElementsAre(0, 0, 2));
  ASSERT_EQ(host.stored.size(), 1u);
  EXPECT_EQ(host.stored[0].kind, 105);
  EXPECT_EQ(host.stored[0].extension, "201");
  EXPECT_EQ(host.stored[0].dialled_number, "123");
  EXPECT_EQ(host.stored[0].pulses, 12);
  EXPECT_EQ(Fields(host.stored[0].start_time).second, 30);
}

TEST(RunCallRecordLoop, StopBeforeTheFirstLineReadsNothing) {
  FakeHost host;
  FakePlatform platform;
  // The very first poll answers stop, so the full line that is waiting must stay unread.
  host.stop_at_poll = 1;
  host.Feed(Chars(60) + "\r");
  EXPECT_EQ(RunCallRecordLoop(host.context(), platform), 0);
  EXPECT_EQ(host.reads(), 0);
  EXPECT_THAT(host.Sequence(), ElementsAre("Stop"));
}

TEST(RunCallRecordLoop, PollsBetweenLinesAndNotAfterAStopRead) {
  FakeHost host;
  FakePlatform platform;
  // Four calls of ReadRecordLine: a short line, a time-out with nothing held, a short line and the
  // stop. That makes 1 + 3 = 4 polls.
  host.Feed(Chars(5) + "\r").Read(-3).Feed(Chars(7) + "\r").Read(-99);
  RunCallRecordLoop(host.context(), platform);
  // One poll before the first line, one after each line that returned 0 or
  // 1, none after the stop read.
  EXPECT_EQ(host.stop_polls(), 4);
  EXPECT_EQ(host.calls.back().kind, HostCall::kRead);
  EXPECT_EQ(host.calls.back().value, PBX_READ_STOP);
}

TEST(RunCallRecordLoop, StopPollEndsTheLoopAfterALine) {
  FakeHost host;
  FakePlatform platform;
  // The second poll comes after the first line, so the second line, though already fed, is neither
  // read nor logged.
  host.stop_at_poll = 2;
  host.Feed(Chars(5) + "\r" + Chars(5) + "\r");
  RunCallRecordLoop(host.context(), platform);
  EXPECT_THAT(host.Logs(), ElementsAre(Chars(5), kShort));
  EXPECT_EQ(host.stop_polls(), 2);
}

TEST(RunDriver, CommandModeIsChosenByAnyNonzeroValue) {
  // The values 2 and -1 would fail a test for exactly 1 or for greater than 0.
  for (int mode : {1, 2, -1}) {
    SCOPED_TRACE(mode);
    FakeHost host;
    FakePlatform platform;
    host.context().commandMode = mode;
    // Raised before the start, so that the command loop ends instead of waiting for requests.
    host.RaiseStop();
    EXPECT_EQ(RunDriver(host.context(), platform), 0);
    // Collection would poll before reading without sleeping; the command
    // loop sleeps a second before it looks at anything.
    ASSERT_FALSE(platform.sleeps.empty());
    EXPECT_EQ(platform.sleeps.front(), 1000);
  }
}

TEST(RunDriver, ZeroChoosesCollection) {
  FakeHost host;
  FakePlatform platform;
  host.Feed(Chars(3) + "\r").Read(-99);
  EXPECT_EQ(RunDriver(host.context(), platform), 0);
  // Collection does not sleep, so an empty list shows that the command loop was not entered.
  EXPECT_TRUE(platform.sleeps.empty());
  EXPECT_THAT(host.Logs(), ElementsAre(Chars(3), kShort));
}

}  // namespace
}  // namespace pbx
