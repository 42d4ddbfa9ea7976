/*
 * Checks the conversion of OLE dates to calendar fields and back, the texts made from them and the
 * rounding of spans. Results are mostly compared through DateTimeText, so those checks lean on the
 * test that holds the texts against snprintf. No state is shared between the tests.
 */
#include "host/system/ole_time.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace pbxhost {
namespace {

// In -1.25 the whole part is one day back and 0.25 of a day is six hours. The value 0.4 ms short
// of midnight must carry into the next date, not give 24:00:00.
TEST(OleTimeTest, ReadsDatesAndTimesToTheNearestSecond) {
  const struct {
    double value;
    const char* expected;
  } kCases[] = {
      {0.0, "1899-12-30 00:00:00"},
      {2.0, "1900-01-01 00:00:00"},
      {36526.0, "2000-01-01 00:00:00"},
      {36526.5, "2000-01-01 12:00:00"},
      {-1.25, "1899-12-29 06:00:00"},                  // before the epoch: time is the magnitude
      {36526.0 + 86399.9996 / 86400, "2000-01-02 00:00:00"},  // a hair before midnight
      {36585.0, "2000-02-29 00:00:00"},                // leap day
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    const auto t = FromOleDate(Timestamp{c.value, 0});
    // An ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(DateTimeText(*t), c.expected);
  }
}

// A good date with a nonzero status, then two finite values out of range: -1e7 days is some 27,000
// years before 1899.
TEST(OleTimeTest, InvalidValuesHaveNoFields) {
  EXPECT_FALSE(FromOleDate(Timestamp{36526.0, 1}).has_value());
  EXPECT_FALSE(FromOleDate(Timestamp{1e300, 0}).has_value());
  EXPECT_FALSE(FromOleDate(Timestamp{-1e7, 0}).has_value());
}

// The 1899 case is negative (-1.25), so the inverse has to keep the day's sign apart from the
// time's.
TEST(OleTimeTest, RoundTripsAcrossTheCalendar) {
  for (const LocalTime t : {LocalTime{2024, 3, 15, 14, 32, 30}, LocalTime{1999, 12, 31, 23, 59, 59},
                            LocalTime{2100, 2, 28, 0, 0, 1}, LocalTime{1899, 12, 29, 6, 0, 0}}) {
    SCOPED_TRACE(DateTimeText(t));
    const auto back = FromOleDate(ToOleDate(t));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(DateTimeText(*back), DateTimeText(t));
  }
}

// The texts are written as "%04d-%02d-%02d %02d:%02d:%02d" writes them,
// fields out of their range included.
TEST(OleTimeTest, TextsAreWhatPrintfWrites) {
  // The widths are minimums: year 10000 keeps five digits, -5 becomes "-005" and hour 100 stays
  // "100".
  for (const LocalTime t : {LocalTime{2024, 3, 15, 14, 32, 30}, LocalTime{100, 1, 1, 0, 0, 0},
                            LocalTime{9999, 12, 31, 23, 59, 59}, LocalTime{0, 0, 0, 0, 0, 0},
                            LocalTime{10000, 1, 1, 0, 0, 0}, LocalTime{-5, 1, 1, 0, 0, 0},
                            LocalTime{2024, 123, 7, 100, -1, 61}}) {
    char date[64], time[64];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", t.year, t.month, t.day);
    std::snprintf(time, sizeof time, "%02d:%02d:%02d", t.hour, t.minute, t.second);
    SCOPED_TRACE(std::string(date) + " " + time);
    EXPECT_EQ(DateText(t), date);
    EXPECT_EQ(TimeText(t), time);
    EXPECT_EQ(DateTimeText(t), std::string(date) + " " + time);
  }
}

TEST(OleTimeTest, SpansRoundToWholeSeconds) {
  EXPECT_EQ(SpanSeconds(TimeSpan{150.0 / 86400, 0}), 150);
  // A hair under 138 s: truncating would give 137.
  EXPECT_EQ(SpanSeconds(TimeSpan{(138.0 - 1e-7) / 86400, 0}), 138);
  EXPECT_EQ(SpanSeconds(TimeSpan{-300.0 / 86400, 0}), -300);
}

}  // namespace
}  // namespace pbxhost
