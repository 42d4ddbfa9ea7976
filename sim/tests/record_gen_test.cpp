/*
 * Pins down the 60-column text line that FormatRecord makes of a CallRecord, and the calls that
 * RecordGenerator invents. The first two tests fill records by hand and compare exact columns; the
 * other two pass Next an end time, format what comes back and compare the line with the record or
 * with another generator's line.
 */
#include "sim/record_gen.h"

#include <gtest/gtest.h>

#include <set>

namespace pbxsim {
namespace {

// std::tm counts months from 0 and years from 1900, so At(12, 31, 23, 59) holds month 11 of year
// 124, which is 2024.
std::tm At(int month, int day, int hour, int minute) {
  std::tm t{};
  t.tm_year = 124;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  return t;
}

TEST(FormatRecord, PutsEveryFieldInItsColumns) {
  CallRecord r;
  r.month = 3; r.day = 15; r.hour = 14; r.minute = 35;
  r.duration_seconds = 150;
  r.pulses = 12;
  r.type = 'M';
  r.trunk = "T01";
  r.dialled = "123";
  r.extension = "201";
  //                    0         1         2         3         4         5
  //                    012345678901234567890123456789012345678901234567890123456789
  const std::string k = "03151435 00230   12 M T01             123                201";
  EXPECT_EQ(FormatRecord(r), k);

  r.tenths_form = true;  // 2 min 18 s: three tenths of a minute, column 13 a space
  r.duration_seconds = 138;
  EXPECT_EQ(FormatRecord(r).substr(9, 5), "0023 ");
}

TEST(FormatRecord, CutsAndClampsWhatDoesNotFit) {
  CallRecord r;
  r.dialled = "12345678901234567890";
  r.extension = "1234567";
  r.pulses = 123456;
  r.duration_seconds = 99999;
  const std::string line = FormatRecord(r);
  // An assertion that ends the test, as the substr calls below only mean something at full length.
  ASSERT_EQ(line.size(), 60u);
  EXPECT_EQ(line.substr(38, 16), "1234567890123456");
  EXPECT_EQ(line.substr(55, 5), "12345");
  // Too many pulses give the largest number that fits, not the first four digits, 1234.
  EXPECT_EQ(line.substr(15, 4), "9999");
  // 99999 s is 27:46:39, but the hours have one digit, so the duration stops at 9:59:59.
  EXPECT_EQ(line.substr(9, 5), "95959");
}

// The generator's lines, read back column by column as the driver reads them.
TEST(RecordGenerator, GivesWellFormedPlausibleCalls) {
  RecordGenerator generator(7, DurationForm::kMixed);
  std::set<char> types;
  int tenths = 0, seconds = 0;
  for (int i = 0; i < 500; ++i) {
    const CallRecord call = generator.Next(At(12, 31, 23, 59));
    const std::string line = FormatRecord(call);
    SCOPED_TRACE(line);
    ASSERT_EQ(line.size(), 60u);
    EXPECT_EQ(line.substr(0, 8), "12312359");
    EXPECT_NE(line[0], ' ');
    EXPECT_NE(line[1], ' ');
    for (int column : {8, 14, 19, 54}) EXPECT_EQ(line[column], ' ') << column;
    types.insert(line[20]);
    const std::string ext = line.substr(55, 5);
    EXPECT_EQ(ext.substr(0, 2), "  ");
    EXPECT_GE(std::stoi(ext), 200);
    EXPECT_LE(std::stoi(ext), 299);
    EXPECT_NE(line[38], ' ');  // dialled number, left-aligned
    if (line[13] == ' ') {
      ++tenths;
      // A tenth of a minute is 6 s, so other durations could not be written in this form.
      EXPECT_EQ(call.duration_seconds % 6, 0);
      EXPECT_EQ(line[12] - '0', call.duration_seconds % 60 / 6);
    } else {
      ++seconds;
      EXPECT_EQ(std::stoi(line.substr(12, 2)), call.duration_seconds % 60);
    }
    EXPECT_EQ(std::stoi(line.substr(10, 2)), call.duration_seconds / 60 % 60);
    // Also keeps generated calls under ten hours, as one digit cannot equal 10.
    EXPECT_EQ(line[9] - '0', call.duration_seconds / 3600);
    const bool outgoing = line[20] == 'M' || line[20] == ' ';
    if (outgoing) {
      EXPECT_GT(std::stoi(line.substr(15, 4)), 0);
    } else {
      EXPECT_EQ(line.substr(15, 4), "   0");
    }
  }
  // Equality asks for each of the four types at least once and for no other.
  EXPECT_EQ(types, (std::set<char>{'M', ' ', 'I', 'D'}));
  EXPECT_GT(tenths, 100);
  EXPECT_GT(seconds, 100);
}

TEST(RecordGenerator, SameSeedSameCallsAndFormsCanBeForced) {
  RecordGenerator a(42, DurationForm::kMixed), b(42, DurationForm::kMixed),
      c(43, DurationForm::kMixed);
  RecordGenerator only_tenths(42, DurationForm::kTenths), only_seconds(42, DurationForm::kSeconds);
  bool differs = false;
  for (int i = 0; i < 50; ++i) {
    const std::tm end = At(6, 1, 8, i);
    const std::string line = FormatRecord(a.Next(end));
    EXPECT_EQ(line, FormatRecord(b.Next(end)));
    // One differing line in fifty is enough, as two seeds may agree by chance; |= evaluates its
    // right side each time, so c keeps step with a.
    differs |= line != FormatRecord(c.Next(end));
    EXPECT_EQ(FormatRecord(only_tenths.Next(end))[13], ' ');
    EXPECT_NE(FormatRecord(only_seconds.Next(end))[13], ' ');
  }
  EXPECT_TRUE(differs);
}

}  // namespace
}  // namespace pbxsim
