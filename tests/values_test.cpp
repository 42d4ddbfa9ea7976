/*
 * Checks date arithmetic, text conversion and formatting against known results, partly through
 * tables of cases. The timestamp tests build a value from calendar fields, change it if needed and
 * read it back with Fields, so an error in either direction shows. The text tests compare exact
 * bytes, return values and what a buffer holds after a refused or cut write. Each test builds its
 * own values and needs no other test to run first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support/value_helpers.h"
#include "values/cp1250.h"
#include "values/datetime.h"
#include "values/host_string.h"

namespace pbx {
namespace {

TEST(Timestamp, FreshValuesAreZeroAndValid) {
  const Timestamp t = MakeTimestamp();
  const TimeSpan s = MakeTimeSpan();
  EXPECT_EQ(t.value, 0.0);
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(s.value, 0.0);
  EXPECT_EQ(s.status, 0);
}

// The raw numbers are compared here because a round trip through Fields would miss an epoch error
// made equally in both directions.
TEST(Timestamp, KnownOleDates) {
  const struct {
    int y, mo, d, h, mi, s;
    double ole;
  } kCases[] = {
      {1899, 12, 30, 0, 0, 0, 0.0},
      {1899, 12, 31, 0, 0, 0, 1.0},
      {1900, 1, 1, 0, 0, 0, 2.0},
      {1900, 3, 1, 0, 0, 0, 61.0},     // 1900 is not a leap year
      {2000, 1, 1, 12, 0, 0, 36526.5},
      {2026, 12, 22, 6, 0, 0, 46378.25},
      {1899, 12, 29, 6, 0, 0, -1.25},  // before the epoch: negative day, positive time
      {1800, 1, 1, 0, 0, 0, -36522.0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.y * 10000 + c.mo * 100 + c.d);
    const Timestamp t = MakeTimestamp(c.y, c.mo, c.d, c.h, c.mi, c.s);
    EXPECT_EQ(t.status, 0);
    // One second is about 1.16e-5 of a day, so 1e-9 absorbs floating-point error but no wrong
    // second.
    EXPECT_NEAR(t.value, c.ole, 1e-9);
  }
}

// Each rejected row has one field just outside its range and the others valid, so a failure points
// to a single check.
TEST(Timestamp, ValidityOfFields) {
  const struct {
    int y, mo, d, h, mi, s;
    bool valid;
  } kCases[] = {
      {2024, 2, 29, 0, 0, 0, true},    // leap year
      {2023, 2, 29, 0, 0, 0, false},   // common year
      {1900, 2, 29, 0, 0, 0, false},   // century, not leap
      {2000, 2, 29, 0, 0, 0, true},    // 400-year leap
      {2026, 4, 30, 0, 0, 0, true},
      {2026, 4, 31, 0, 0, 0, false},
      {2026, 1, 31, 23, 59, 59, true},
      {2026, 0, 10, 0, 0, 0, false},
      {2026, 13, 10, 0, 0, 0, false},
      {2026, 5, 0, 0, 0, 0, false},
      {2026, 5, 1, 24, 0, 0, false},
      {2026, 5, 1, 0, 60, 0, false},
      {2026, 5, 1, 0, 0, 60, false},
      {2026, 5, 1, -1, 0, 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":"
                                    << c.mi << ":" << c.s);
    EXPECT_EQ(IsValid(MakeTimestamp(c.y, c.mo, c.d, c.h, c.mi, c.s)), c.valid);
  }
}

TEST(Timestamp, FieldsRoundTripOverFourCenturies) {
  // Every 7th day and a moving time of day, from 1800 to 2200.
  int checked = 0;
  for (int y = 1800; y <= 2200; y += 1) {
    for (int mo = 1; mo <= 12; ++mo) {
      for (int d = 1; d <= DaysInMonth(y, mo); d += 7) {
        // The remainders keep each part in range while it changes with the date; 1 January 1800
        // gets 01:08:02.
        const int h = (y + d) % 24, mi = (mo * 7 + d) % 60, s = (y + mo + d) % 60;
        const CivilTime c = Fields(MakeTimestamp(y, mo, d, h, mi, s));
        ASSERT_EQ(c.year, y);
        ASSERT_EQ(c.month, mo);
        ASSERT_EQ(c.day, d);
        ASSERT_EQ(c.hour, h);
        ASSERT_EQ(c.minute, mi);
        ASSERT_EQ(c.second, s);
        ++checked;
      }
    }
  }
  // The loops make 401 * 12 * 5 = 24060 passes, less one for each of 304 common-year Februaries:
  // 23756. A DaysInMonth that returned 0 would skip the checks and fail here.
  EXPECT_GT(checked, 20000);
}

TEST(Timestamp, FieldsRoundToTheNearestSecond) {
  const Timestamp minute = MakeTimestamp(2026, 3, 15, 14, 35, 0);
  // 0.4 s early is 14:34:59.6, which must round up; cutting off the fraction would give 14:34:59.
  const Timestamp below{minute.value - 0.4 / kSecondsPerDay, 0};
  CivilTime c = Fields(below);
  EXPECT_EQ(c.hour, 14);
  EXPECT_EQ(c.minute, 35);
  EXPECT_EQ(c.second, 0);

  const Timestamp midnight = MakeTimestamp(2027, 1, 1, 0, 0, 0);
  // 1e-9 of a day is about 86 microseconds, so the rounding has to carry through every field up to
  // the year.
  c = Fields(Timestamp{midnight.value - 1e-9, 0});
  EXPECT_EQ(c.year, 2027);
  EXPECT_EQ(c.month, 1);
  EXPECT_EQ(c.day, 1);
  EXPECT_EQ(c.hour, 0);

  c = Fields(Timestamp{minute.value - 0.6 / kSecondsPerDay, 0});
  EXPECT_EQ(c.minute, 34);
  EXPECT_EQ(c.second, 59);
}

TEST(Timestamp, InvalidHasNoFields) {
  // 30 February gives a nonzero status; without that check in Fields, the stored 0.0 would read as
  // 30 December 1899.
  const CivilTime c = Fields(MakeTimestamp(2026, 2, 30, 0, 0, 0));
  EXPECT_EQ(c.year, 0);
  EXPECT_EQ(c.month, 0);
}

TEST(TimeSpan, FromDaysHoursMinutesSeconds) {
  EXPECT_DOUBLE_EQ(MakeTimeSpan(1, 12, 0, 0).value, 1.5);
  EXPECT_DOUBLE_EQ(MakeTimeSpan(0, 0, 2, 30).value, 150.0 / 86400);
  // Parts are summed without range checks or carries: 75 minutes and 99 seconds make 4599 seconds.
  EXPECT_DOUBLE_EQ(MakeTimeSpan(0, 0, 75, 99).value, (75 * 60 + 99) / 86400.0);
  EXPECT_DOUBLE_EQ(MakeTimeSpan(0, 0, -2, 0).value, -120.0 / 86400);
}

TEST(Arithmetic, SubtractSpanAcrossBoundaries) {
  const struct {
    int from[6];
    int minutes, seconds;
    int want[6];
  } kCases[] = {
      {{2026, 3, 15, 14, 35, 0}, 2, 30, {2026, 3, 15, 14, 32, 30}},
      {{2027, 1, 1, 0, 1, 0}, 5, 0, {2026, 12, 31, 23, 56, 0}},  // year end
      {{2024, 3, 1, 0, 0, 0}, 1, 0, {2024, 2, 29, 23, 59, 0}},   // leap month end
      {{2026, 3, 15, 14, 35, 0}, -2, 0, {2026, 3, 15, 14, 37, 0}},  // negative span
      {{1900, 1, 1, 0, 0, 0}, 3 * 1440, 0, {1899, 12, 29, 0, 0, 0}},  // across the epoch
      {{1899, 12, 30, 3, 0, 0}, 6 * 60, 0, {1899, 12, 29, 21, 0, 0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.from[0] * 10000 + c.from[1] * 100 + c.from[2]);
    const Timestamp from = MakeTimestamp(c.from[0], c.from[1], c.from[2], c.from[3], c.from[4], c.from[5]);
    // In the last row 0.125 less 0.25 is -0.125 on the linear count, stored as -1.875, and must
    // read as 21:00 of the day before.
    const Timestamp got = Subtract(from, MakeTimeSpan(0, 0, c.minutes, c.seconds));
    // An invalid result has all fields 0, so stopping here avoids a string of misleading
    // differences.
    ASSERT_TRUE(IsValid(got));
    const CivilTime f = Fields(got);
    EXPECT_EQ(f.year, c.want[0]);
    EXPECT_EQ(f.month, c.want[1]);
    EXPECT_EQ(f.day, c.want[2]);
    EXPECT_EQ(f.hour, c.want[3]);
    EXPECT_EQ(f.minute, c.want[4]);
    EXPECT_EQ(f.second, c.want[5]);
    // Subtracting the two timestamps gives the span back.
    EXPECT_NEAR(Subtract(from, got).value * kSecondsPerDay, c.minutes * 60 + c.seconds, 1e-4);
  }
}

TEST(Arithmetic, InvalidOperandGivesInvalidResult) {
  const Timestamp bad = MakeTimestamp(2026, 13, 1, 0, 0, 0);
  const Timestamp good = MakeTimestamp(2026, 1, 1, 0, 0, 0);
  EXPECT_FALSE(IsValid(Subtract(bad, MakeTimeSpan(0, 0, 1, 0))));
  // The span's value is a usable 0.0, so only its status can make the result invalid.
  EXPECT_FALSE(IsValid(Subtract(good, TimeSpan{0.0, 1})));
  EXPECT_FALSE(IsValid(Subtract(good, bad)));
}

TEST(Format, DateAndTimePatterns) {
  char out[32];
  const Timestamp t = MakeTimestamp(2026, 3, 5, 4, 3, 7);
  EXPECT_EQ(Format(t, "%Y%m%d", out, sizeof out), 8);
  EXPECT_STREQ(out, "20260305");
  EXPECT_EQ(Format(t, "%H:%M:%S", out, sizeof out), 8);
  EXPECT_STREQ(out, "04:03:07");
  EXPECT_EQ(Format(MakeTimestamp(987, 1, 2, 0, 0, 0), "%Y", out, sizeof out), 4);
  EXPECT_STREQ(out, "0987");
  EXPECT_EQ(Format(t, "100%%", out, sizeof out), 4);
  EXPECT_STREQ(out, "100%");
}

TEST(Format, RefusesInvalidValuesAndSmallBuffers) {
  // The buffer starts full, so the empty text after the refusal shows that the call wrote a
  // terminator.
  char out[8] = "xxxxxxx";
  EXPECT_EQ(Format(MakeTimestamp(2026, 2, 30, 0, 0, 0), "%Y", out, sizeof out), -1);
  EXPECT_STREQ(out, "");
  char small[8];
  // The eight characters of 20260305 need a ninth byte for the terminator, and the text is refused
  // whole rather than cut.
  EXPECT_EQ(Format(MakeTimestamp(2026, 3, 5, 0, 0, 0), "%Y%m%d", small, sizeof small), -1);
  EXPECT_STREQ(small, "");
}

TEST(HostString, MakeAssignCopyFindRelease) {
  HostString a{};
  ASSERT_EQ(HostStringMake(&a), 0);
  ASSERT_NE(a.text, nullptr);
  EXPECT_STREQ(a.text, "");
  ASSERT_EQ(HostStringAssign(&a, "EXECUTED here"), 0);
  HostString b{};
  HostStringMake(&b);
  ASSERT_EQ(Copy(&b, a), 0);
  EXPECT_NE(a.text, b.text);  // a copy owns its own text
  EXPECT_STREQ(b.text, "EXECUTED here");
  EXPECT_EQ(Find(b, "EXECUTED"), 0);
  EXPECT_EQ(Find(b, "here"), 9);
  EXPECT_EQ(Find(b, "executed"), -1);
  ASSERT_EQ(Format(&b, "%s-%d", "x", 42), 0);
  EXPECT_STREQ(Text(b), "x-42");
  HostStringRelease(&a);
  HostStringRelease(&b);
  // Text tests this pointer, so release must clear it or the next line would read freed memory.
  EXPECT_EQ(a.text, nullptr);
  EXPECT_STREQ(Text(a), "");  // a string without storage reads as empty
}

TEST(Cp1250, CroatianLettersBecomeTheirBytes) {
  constexpr auto text = Cp1250("žšćčČđŠŽĆĐ");
  // Ten letters of two UTF-8 bytes each become ten single bytes.
  EXPECT_EQ(std::string(text.c_str(), text.size()),
            "\x9E\x9A\xE6\xE8\xC8\xF0\x8A\x8E\xC6\xD0");
  constexpr auto message = Cp1250("Primljeni su podaci premale dužine");
  EXPECT_EQ(message.size(), 34u);
  // The hex escape ends at the i because that is no hex digit; a following letter from a to f
  // would be taken into it.
  EXPECT_STREQ(message.c_str(), "Primljeni su podaci premale du\x9Eine");
  static_assert(Cp1250("abc").size() == 3);
}

}  // namespace
}  // namespace pbx

namespace pbx {
namespace {

// The message formatter must agree with the C library's for what it knows.
TEST(FormatText, AgreesWithSnprintf) {
  // Both buffers must hold every text below in full: snprintf returns the uncut length but
  // FormatText the length it kept, so the two agree only when nothing is cut.
  char want[128];
  char got[128];
// The arguments are evaluated twice, so they must have no side effects.
#define PBX_SAME(...)                                                   \
  do {                                                                  \
    const int n = std::snprintf(want, sizeof want, __VA_ARGS__);        \
    EXPECT_EQ(FormatText(got, sizeof got, __VA_ARGS__), n);             \
    EXPECT_STREQ(got, want);                                            \
  } while (0)
  PBX_SAME("plain text");
  PBX_SAME("%s-%s, impulsi %d", "201", "", 0);
  PBX_SAME("%02d.%02d.%04d. %02d:%02d", 5, 3, 2026, 0, 9);
  // The width counts the minus sign, so -5 gives -5 and then -005. The smallest int is written as
  // a subtraction because 2147483648 does not fit an int.
  PBX_SAME("%02d %04d %d", -5, -5, -2147483647 - 1);
  PBX_SAME("%d %d", 2147483647, 123456);
  PBX_SAME("%02d", 12345);
  PBX_SAME("100%% %c", 'x');
  PBX_SAME("%3d|%s", 7, "\x9E\xE8");
#undef PBX_SAME
}

TEST(FormatText, CutsAtTheBufferAndAlwaysTerminates) {
  char small[6];
  EXPECT_EQ(FormatText(small, sizeof small, "%s", "abcdefgh"), 5);
  EXPECT_STREQ(small, "abcde");
  char one[1] = {'x'};
  EXPECT_EQ(FormatText(one, sizeof one, "%d", 42), 0);
  EXPECT_EQ(one[0], '\0');
  char guard[8];
  std::memset(guard, 0x55, sizeof guard);
  // 202 and its terminator fill indexes 0 to 3, so index 4 must keep the fill byte.
  FormatText(guard, 4, "%04d", 2026);
  EXPECT_STREQ(guard, "202");
  EXPECT_EQ(guard[4], 0x55);  // nothing past the given size
}

}  // namespace
}  // namespace pbx
