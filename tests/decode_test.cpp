/*
 * Checks how one fixed-width call record becomes a log line and, for an outgoing call with a valid
 * date, a stored call. Record builds the line, Decode runs it through DecodeCallRecord with a fake
 * clock, and Decoded brings back what the fake host received. The expected log texts come from
 * three helpers, so the tables list little more than the parts that vary. The clock has to be set
 * before decoding, because a record carries no year and the decoder infers it from the current
 * month. The last test does without a host and drives TrimLeft and TrimRight on a plain buffer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pbxdriver_texts.h"
#include "records/decode.h"
#include "records/record_line.h"
#include "tests/support/fake_host.h"
#include "tests/support/fake_platform.h"
#include "values/datetime.h"

namespace pbx {
namespace {

using ::testing::ElementsAre;
using testing::FakeHost;
using testing::FakePlatform;
using testing::HostCall;
using testing::StoredCall;

// Timestamp is packed to 4 bytes for the host, so its double may sit
// misaligned: read it by value, never bind a reference to it.
double Days(const Timestamp& t) { return t.value; }

// The columns of one record line; every column not named here holds
// `filler`, which the decoder must never read.
struct Record {
  // End, duration and pulses go into the line unpadded, so a value must have exactly the width of
  // its columns: 8, 5 and 4. Any other length would shift everything after it.
  std::string end = "03151435";   // 0-7: month, day, hour, minute
  std::string duration = "00230"; // 9-13: hours, minutes, seconds
  std::string pulses = "  12";    // 15-18
  char type = 'M';                // 20
  std::string dialled = "123";    // 38-53, padded with spaces
  std::string extension = "  201";  // 55-59, padded with spaces
  char filler = ' ';

  // Lays the fields over a line full of filler, so columns 8, 14, 19, 21-37 and 54 keep the
  // filler.
  std::string Line() const {
    std::string r(kRecordLength, filler);
    r.replace(0, 8, end);
    r.replace(9, 5, duration);
    r.replace(15, 4, pulses);
    r[20] = type;
    r.replace(38, 16, Padded(dialled, 16));
    r.replace(55, 5, Padded(extension, 5));
    return r;
  }
  // Resizing pads a short value and also cuts one that is too long, which keeps the line at its
  // fixed length: "123" becomes three digits and 13 spaces in the 16-column field.
  static std::string Padded(std::string s, std::size_t width) {
    s.resize(width, ' ');
    return s;
  }
};

// The decoder's three lines, spelt out in Windows-1250 bytes after the
// public prefixes.
std::string OutgoingLine(const std::string& ext, const std::string& dialled, int pulses,
                         const std::string& start) {
  // The literal is split after \xE8 because a hex escape takes in every hex digit that follows,
  // and the "e" of "etak" is one.
  return PBX_TEXT_OUTGOING_CALL + ext + ", pozvano " + dialled + ", impulsi " +
         std::to_string(pulses) + ", po\xE8" "etak " + start;
}
std::string InternalLine(const std::string& ext, const std::string& dialled, int pulses,
                         const std::string& start) {
  return PBX_TEXT_INTERNAL_CALL + ext + "-" + dialled + ", impulsi " +
         std::to_string(pulses) + ", po\xE8" "etak " + start;
}
// Carries no start time: without a valid end there is nothing to subtract the duration from.
std::string WrongDateLine(const std::string& ext, const std::string& dialled, int pulses) {
  return PBX_TEXT_WRONG_DATE_CALL + ext + ", pozvano " +
         dialled + ", impulsi " + std::to_string(pulses);
}

struct Day {
  int year, month, day;
};

// Copies of what the host recorded, so that a test can look at them after Decode's local host is
// gone.
struct Decoded {
  std::vector<std::string> logs;
  std::vector<StoredCall> stored;
  std::vector<std::string> sequence;
  std::vector<HostCall> calls;
};

// The default day lies in the same month as Record's default end, so a test that passes no date
// gets the year 2026. Host, clock and cache are new on each call, which keeps the rows of a table
// independent of one another.
Decoded Decode(const std::string& record, Day today = {2026, 3, 20}) {
  FakeHost host;
  FakePlatform platform;
  platform.SetNow(today.year, today.month, today.day, 9, 30, 0);
  // Zeroed first, since the copy takes the record's columns without the string's terminator.
  char line[kLineBufferSize] = {};
  std::memcpy(line, record.data(), record.size());
  ClockMonthCache clock_month;
  DecodeCallRecord(host.context(), platform, line, clock_month);
  return {host.Logs(), host.stored, host.Sequence(), host.calls};
}

// Traced through: the end, 15 March 14:35:00, minus 0 h 02 min 30 s gives 14:32:30. The log line
// shows this as 14:32, while the stored call keeps the 30 seconds.
TEST(DecodeCallRecord, WorkedExampleLogsThenStoresTheOutgoingCall) {
  FakeHost host;
  FakePlatform platform;
  platform.SetNow(2026, 3, 20, 9, 30, 0);
  // Taken before decoding, because with the step set below a reading moves the fake clock on.
  const Timestamp entry = platform.now;
  platform.now_step_ms = 1000;  // a second reading would show in the log's time
  char line[kLineBufferSize] = {};
  const std::string record = Record{}.Line();
  std::memcpy(line, record.data(), record.size());

  ClockMonthCache clock_month;
  DecodeCallRecord(host.context(), platform, line, clock_month);

  EXPECT_THAT(host.Sequence(), ElementsAre("Log", "Store"));
  EXPECT_THAT(host.Logs(), ElementsAre(OutgoingLine("201", "123", 12, "15.03.2026. 14:32")));
  // An exact comparison works here: the log's time is the value read at entry, passed on with no
  // arithmetic.
  EXPECT_EQ(Days(host.calls[0].time), Days(entry));
  ASSERT_EQ(host.stored.size(), 1u);
  const StoredCall& s = host.stored[0];
  EXPECT_EQ(s.kind, 105);
  // The host gets the start as two separate objects that hold the same full timestamp; neither is
  // reduced to its date or its time part.
  EXPECT_TRUE(s.start_objects_distinct);
  EXPECT_EQ(Days(s.start_date), Days(s.start_time));
  EXPECT_EQ(s.start_date.status, 0);
  EXPECT_EQ(s.start_time.status, 0);
  const CivilTime start = Fields(s.start_date);
  EXPECT_EQ(start.year, 2026);
  EXPECT_EQ(start.month, 3);
  EXPECT_EQ(start.day, 15);
  EXPECT_EQ(start.hour, 14);
  EXPECT_EQ(start.minute, 32);
  EXPECT_EQ(start.second, 30);
  EXPECT_EQ(s.duration.status, 0);
  // A duration is a fraction of a day, here 150 / 86400, which has no exact binary form; hence the
  // tolerance.
  EXPECT_NEAR(s.duration.value * kSecondsPerDay, 150.0, 1e-6);
  EXPECT_EQ(s.extension, "201");
  EXPECT_EQ(s.pulses, 12);
  EXPECT_EQ(s.zero1, 0);
  EXPECT_EQ(s.zero2, 0);
  EXPECT_EQ(s.dialled_number, "123");
}

TEST(DecodeCallRecord, YearFollowsTheClockAcrossNewYearWithinOneRun) {
  // One cache for the run: what it kept from the old year must not outlive
  // the clock's move into the new one.
  FakeHost host;
  FakePlatform platform;
  ClockMonthCache clock_month;
  Record r;
  r.end = "12311435";
  // On 31 December the record's month equals the clock's and the year is 2026. On 1 January 2027
  // month 12 is later than month 1, so the year is the clock's minus one, 2026 again. The repeated
  // day decodes once more with a cache that has already seen January.
  for (const Day& today : {Day{2026, 12, 31}, Day{2027, 1, 1}, Day{2027, 1, 1}}) {
    platform.SetNow(today.year, today.month, today.day, 9, 30, 0);
    char line[kLineBufferSize] = {};
    const std::string record = r.Line();
    std::memcpy(line, record.data(), record.size());
    DecodeCallRecord(host.context(), platform, line, clock_month);
  }
  EXPECT_THAT(host.Logs(), ElementsAre(OutgoingLine("201", "123", 12, "31.12.2026. 14:32"),
                                       OutgoingLine("201", "123", 12, "31.12.2026. 14:32"),
                                       OutgoingLine("201", "123", 12, "31.12.2026. 14:32")));
  // Same clock and same cache, but now the record's month is January too, so the year has to be
  // 2027 and not the 2026 of the three records before.
  r.end = "01011435";
  platform.SetNow(2027, 1, 1, 9, 30, 0);
  char line[kLineBufferSize] = {};
  const std::string record = r.Line();
  std::memcpy(line, record.data(), record.size());
  DecodeCallRecord(host.context(), platform, line, clock_month);
  EXPECT_EQ(host.Logs().back(), OutgoingLine("201", "123", 12, "01.01.2027. 14:32"));
}

// The year is inferred for the end, and the start then follows by subtraction on the full
// timestamp. It can therefore cross midnight, a month end or a year end: 01.01.2026 00:01 minus 5
// minutes is 31.12.2025 23:56.
TEST(DecodeCallRecord, StartIsEndMinusDurationInTheInferredYear) {
  const struct {
    const char* name;
    Day today;
    // A month later than today's belongs to last year, another month to this year. "12312359"
    // decoded on 2 January 2026 is thus 31.12.2025, while "03251000" decoded on 20 March stays in
    // 2026 although that day is still to come: the day takes no part in the choice.
    const char* end;
    // Column 9 holds hours, 10-11 minutes, 12-13 seconds, and a part above 59 is taken as it is:
    // "07599" is 75 * 60 + 99 = 4599 s. A space in column 13 turns column 12 into tenths of a
    // minute, so "0023 " is 120 + 3 * 6 = 138 s. With "0023x" the 3 counts as plain seconds,
    // giving 123 s.
    const char* duration;
    const char* shown;  // the start as the log line shows it
    int year, month, day, hour, minute, second;
    // Signed, because a minus within the minutes or seconds columns counts: "0-500" is -300 s and
    // moves the start from 14:35 to 14:40.
    int duration_seconds;
  } kCases[] = {
      {"worked example", {2026, 3, 20}, "03151435", "00230", "15.03.2026. 14:32",
       2026, 3, 15, 14, 32, 30, 150},
      {"tenths of a minute", {2026, 3, 20}, "03151435", "0023 ", "15.03.2026. 14:32",
       2026, 3, 15, 14, 32, 42, 138},
      {"column 13 neither space nor digit", {2026, 3, 20}, "03151435", "0023x",
       "15.03.2026. 14:32", 2026, 3, 15, 14, 32, 57, 123},
      {"non-digit tenths", {2026, 3, 20}, "03151435", "002x ", "15.03.2026. 14:33",
       2026, 3, 15, 14, 33, 0, 120},
      {"non-digit seconds", {2026, 3, 20}, "03151435", "002xy", "15.03.2026. 14:33",
       2026, 3, 15, 14, 33, 0, 120},
      {"blank duration", {2026, 3, 20}, "03151435", "     ", "15.03.2026. 14:35",
       2026, 3, 15, 14, 35, 0, 0},
      {"start on a minute boundary", {2026, 3, 20}, "03151435", "00200", "15.03.2026. 14:33",
       2026, 3, 15, 14, 33, 0, 120},
      {"75 minutes 99 seconds", {2026, 3, 20}, "03151435", "07599", "15.03.2026. 13:18",
       2026, 3, 15, 13, 18, 21, 4599},
      {"9 hours", {2026, 3, 20}, "03151435", "90000", "15.03.2026. 05:35",
       2026, 3, 15, 5, 35, 0, 9 * 3600},
      {"negative minutes put the start after the end", {2026, 3, 20}, "03151435", "0-500",
       "15.03.2026. 14:40", 2026, 3, 15, 14, 40, 0, -300},
      {"negative seconds", {2026, 3, 20}, "03151435", "000-9", "15.03.2026. 14:35",
       2026, 3, 15, 14, 35, 9, -9},
      {"across midnight", {2026, 3, 20}, "03150001", "00500", "14.03.2026. 23:56",
       2026, 3, 14, 23, 56, 0, 300},
      {"across a month end", {2026, 5, 20}, "05010002", "00300", "30.04.2026. 23:59",
       2026, 4, 30, 23, 59, 0, 180},
      {"across a year end", {2026, 1, 5}, "01010001", "00500", "31.12.2025. 23:56",
       2025, 12, 31, 23, 56, 0, 300},
      {"back into 29 February", {2024, 3, 5}, "03010010", "01500", "29.02.2024. 23:55",
       2024, 2, 29, 23, 55, 0, 900},
      {"later month is last year's", {2026, 1, 2}, "12312359", "00000", "31.12.2025. 23:59",
       2025, 12, 31, 23, 59, 0, 0},
      {"same month, day after today", {2026, 3, 20}, "03251000", "00000", "25.03.2026. 10:00",
       2026, 3, 25, 10, 0, 0, 0},
      {"29 February of a leap year", {2024, 3, 10}, "02291200", "00000", "29.02.2024. 12:00",
       2024, 2, 29, 12, 0, 0, 0},
      {"29 February decoded in January after it", {2025, 1, 10}, "02291200", "00000",
       "29.02.2024. 12:00", 2024, 2, 29, 12, 0, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Record r;
    r.end = c.end;
    r.duration = c.duration;
    const Decoded d = Decode(r.Line(), c.today);
    EXPECT_THAT(d.logs, ElementsAre(OutgoingLine("201", "123", 12, c.shown)));
    ASSERT_EQ(d.stored.size(), 1u);
    // The stored value is split into its fields because the log line leaves out the seconds.
    const CivilTime start = Fields(d.stored[0].start_date);
    EXPECT_EQ(start.year, c.year);
    EXPECT_EQ(start.month, c.month);
    EXPECT_EQ(start.day, c.day);
    EXPECT_EQ(start.hour, c.hour);
    EXPECT_EQ(start.minute, c.minute);
    EXPECT_EQ(start.second, c.second);
    EXPECT_EQ(Days(d.stored[0].start_time), Days(d.stored[0].start_date));
    EXPECT_NEAR(d.stored[0].duration.value * kSecondsPerDay, c.duration_seconds, 1e-6);
  }
}

// The columns between the fields hold a blank, a digit and a high byte in turn. The digit shows a
// field read too wide: with column 19 taken in, 12 pulses would become 129.
TEST(DecodeCallRecord, UnreadColumnsChangeNothing) {
  for (char filler : {' ', '9', '\xFF'}) {
    // Goes through unsigned char so that 0xFF is reported as 255 and not as -1 where char is
    // signed.
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(filler)));
    Record r;
    r.filler = filler;
    r.dialled = std::string(16, '5');  // fills its field, so column 54 is its neighbour
    // Fills columns 55-59 completely, so a read that begins one column early would bring the
    // filler into the text.
    r.extension = "20199";
    const Decoded d = Decode(r.Line());
    EXPECT_THAT(d.logs,
                ElementsAre(OutgoingLine("20199", std::string(16, '5'), 12, "15.03.2026. 14:32")));
    ASSERT_EQ(d.stored.size(), 1u);
    EXPECT_NEAR(d.stored[0].duration.value * kSecondsPerDay, 150.0, 1e-6);
  }
}

// The date is validated in the inferred year, which the two 29 February rows depend on. On 10
// March 2026 the year is 2026; on 10 January 2024 month 2 is later than month 1, so it is 2023.
// Both are common years. A wrong date takes precedence over the call type, so an outgoing call is
// not stored either.
TEST(DecodeCallRecord, InvalidEndGivesOnlyTheWrongDateLineForEveryCallType) {
  const struct {
    const char* name;
    Day today;
    const char* end;
  } kCases[] = {
      {"month 00", {2026, 3, 20}, "00151435"},
      {"month 13", {2026, 3, 20}, "13151435"},
      {"month without digits", {2026, 3, 20}, "  151435"},
      {"day 00", {2026, 3, 20}, "03001435"},
      {"31 April", {2026, 5, 20}, "04311435"},
      {"hour 24", {2026, 3, 20}, "03152400"},
      {"minute 60", {2026, 3, 20}, "03151460"},
      {"negative minute", {2026, 3, 20}, "031514-1"},
      {"29 February of a common year", {2026, 3, 10}, "02291200"},
      {"29 February decoded in January of a leap year", {2024, 1, 10}, "02291200"},
  };
  for (const auto& c : kCases) {
    // Two outgoing types and two internal ones.
    for (char type : {'M', ' ', 'I', 'm'}) {
      SCOPED_TRACE(std::string(c.name) + ", type '" + type + "'");
      Record r;
      r.end = c.end;
      r.type = type;
      r.duration = "xx-9!";  // never read
      const Decoded d = Decode(r.Line(), c.today);
      EXPECT_THAT(d.logs, ElementsAre(WrongDateLine("201", "123", 12)));
      EXPECT_THAT(d.sequence, ElementsAre("Log"));
    }
  }
}

// The comparison is on the exact byte. Lower-case 'm' is internal, and so is 0xCD, which is 'M'
// (0x4D) with the top bit set. An internal call is logged in its own wording and not stored.
TEST(DecodeCallRecord, OnlyMAndSpaceAreOutgoing) {
  const struct {
    char type;
    bool outgoing;
  } kCases[] = {
      {'M', true}, {' ', true}, {'m', false}, {'I', false}, {'0', false}, {'\xCD', false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string("type '") + c.type + "'");
    Record r;
    r.type = c.type;
    const Decoded d = Decode(r.Line());
    if (c.outgoing) {
      EXPECT_THAT(d.logs, ElementsAre(OutgoingLine("201", "123", 12, "15.03.2026. 14:32")));
      EXPECT_THAT(d.sequence, ElementsAre("Log", "Store"));
    } else {
      EXPECT_THAT(d.logs, ElementsAre(InternalLine("201", "123", 12, "15.03.2026. 14:32")));
      EXPECT_THAT(d.sequence, ElementsAre("Log"));
    }
  }
}

// The number rule: skip leading spaces, take one optional sign, then read digits up to the first
// other byte; with no digits there the value is 0. So "1 2 " gives 1, " +3 " gives 3, and "--3 "
// and " - 5" give 0 because no digit follows the first sign directly.
TEST(DecodeCallRecord, PulsesFollowTheNumberRuleWithinTheirColumns) {
  const struct {
    const char* pulses;
    int want;
  } kCases[] = {
      {"    ", 0},          {"  12", 12},         {"12ab", 12},        {"1 2 ", 1},
      {"0042", 42},         {"9999", 9999},       {"-7  ", -7},        {" +3 ", 3},
      {"--3 ", 0},          {" - 5", 0},          {"\xA0" "12 ", 0},  // 0xA0 is no space
      {"1\xB2" "3 ", 1},   // 0xB2 is no digit
      {"\xFF" "999", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pulses);
    Record r;
    r.pulses = c.pulses;
    r.filler = '7';  // digits around the field must not join it
    const Decoded d = Decode(r.Line());
    EXPECT_THAT(d.logs, ElementsAre(OutgoingLine("201", "123", c.want, "15.03.2026. 14:32")));
    ASSERT_EQ(d.stored.size(), 1u);
    EXPECT_EQ(d.stored[0].pulses, c.want);
  }
}

// Bytes from 0x80 up are stripped at the ends but kept inside, so the 0xE8 between "12" and "3"
// survives. A field of nothing but blanks becomes an empty text, and the call is still logged and
// stored.
TEST(DecodeCallRecord, DialledNumberAndExtensionAreTrimmedAtBothEnds) {
  const struct {
    const char* name;
    std::string dialled;    // 16 columns
    std::string extension;  // 5 columns
    std::string want_dialled;
    std::string want_extension;
  } kCases[] = {
      {"spaces around", "   123 456", " 201 ", "123 456", "201"},
      {"only blanks", "", "     ", "", ""},
      {"0x80-0xFF at the ends", "\xA0\xFF" "12\xE8" "3\x80\x80", "\x80" "2\x9A" "1\xFF",
       "12\xE8" "3", "2\x9A" "1"},
      {"only 0x80-0xFF", "\x80\x81\xFE\xFF", "\x80\x80\x80\x80\x80", "", ""},
      {"inner spaces stay", "0 1 2", "20  1", "0 1 2", "20  1"},
      {"full width", "0123456789012345", "12345", "0123456789012345", "12345"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Record r;
    // Line() pads this to 16 columns, so the shorter rows also test trimming on the right where
    // the table shows no trailing blank.
    r.dialled = c.dialled;
    r.extension = c.extension;
    const Decoded d = Decode(r.Line());
    EXPECT_THAT(d.logs, ElementsAre(OutgoingLine(c.want_extension, c.want_dialled, 12,
                                                 "15.03.2026. 14:32")));
    ASSERT_EQ(d.stored.size(), 1u);
    EXPECT_EQ(d.stored[0].dialled_number, c.want_dialled);
    EXPECT_EQ(d.stored[0].extension, c.want_extension);
  }
}

// As signed chars the bytes 0x80-0xFF are negative (0xE8 is -24), so both ranges together are
// simply the values up to 0x20. Accented letters in that upper range count as blanks too, which is
// why "\xA0\xE8" trims to nothing.
TEST(Trim, BlanksAreBytesUpTo0x20AndFrom0x80) {
  const struct {
    std::string text;
    std::string left;   // after TrimLeft
    std::string right;  // after TrimRight
  } kCases[] = {
      {"", "", ""},
      {"   ", "", ""},
      {"abc", "abc", "abc"},
      {"  a b  ", "a b  ", "  a b"},
      {"\x01\x1F" "a\x09", "a\x09", "\x01\x1F" "a"},
      {"\x7F", "\x7F", "\x7F"},  // DEL is above 0x20 and below 0x80: no blank
      {"\x80x\xFF", "x\xFF", "\x80x"},
      {"\xA0\xE8", "", ""},
      {"a\x80\x20" "b", "a\x80\x20" "b", "a\x80\x20" "b"},
  };
  for (const auto& c : kCases) {
    // Prints bytes outside ASCII as escapes, which keeps the trace readable.
    SCOPED_TRACE(::testing::PrintToString(c.text));
    char buffer[32];
    // The '#' fill makes a write past the terminator visible.
    std::memset(buffer, '#', sizeof buffer);
    std::memcpy(buffer, c.text.c_str(), c.text.size() + 1);
    TrimLeft(buffer);
    EXPECT_EQ(std::string(buffer), c.left);
    // TrimLeft has changed the buffer in place, so TrimRight needs the original text again, with
    // its terminator.
    std::memcpy(buffer, c.text.c_str(), c.text.size() + 1);
    TrimRight(buffer);
    EXPECT_EQ(std::string(buffer), c.right);
    // Nothing is written after the text's terminator.
    EXPECT_EQ(buffer[c.text.size() + 1], '#');
  }
}

}  // namespace
}  // namespace pbx
