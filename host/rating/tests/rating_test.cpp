// What calls cost: cases a clerk can check by hand against the tariff below.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "host/rating/rating.h"

namespace pbxhost::rating {
namespace {

using ::testing::HasSubstr;

// 2027-01-01 is a Friday; 2027-01-06, a Wednesday, is a holiday.
constexpr const char* kTariff = R"(currency = "EUR"
holidays = ["2027-01-06"]

[[destination]]
name = "local"
prefixes = ["2", "3", "4"]

[[destination]]
name = "national"
prefixes = ["01", "02", "09"]

[[destination]]
name = "mobile"
prefixes = ["091", "092"]

[[destination]]
name = "international"
prefixes = ["00"]

[[destination]]
name = "premium"
prefixes = ["0900"]

# national by day: the first minute 0.20, then 0.10 per 30 s begun
[[rate]]
destination = "national"
days = "mon-fri"
hours = "07:00-19:00"
firstBlockSeconds = 60
firstBlockPrice = "0.20"
blockSeconds = 30
blockPrice = "0.10"

# national at night: the first minute 0.10, then 0.05 per minute begun
[[rate]]
destination = "national"
days = "mon-fri"
hours = "19:00-07:00"
firstBlockSeconds = 60
firstBlockPrice = "0.10"
blockSeconds = 60
blockPrice = "0.05"

# national at the weekend and on holidays: 0.05 per minute begun
[[rate]]
destination = "national"
days = "sat-sun"
firstBlockSeconds = 60
firstBlockPrice = "0.05"
blockSeconds = 60
blockPrice = "0.05"

# local: 0.10 to connect, three minutes for 0.20, then 0.05 per minute
[[rate]]
destination = "local"
connectFee = "0.10"
firstBlockSeconds = 180
firstBlockPrice = "0.20"
blockSeconds = 60
blockPrice = "0.05"

# mobile in January: the first minute 0.20, then 0.10 per 30 s, at least 0.25
[[rate]]
destination = "mobile"
validFrom = "2027-01-01"
firstBlockSeconds = 60
firstBlockPrice = "0.20"
blockSeconds = 30
blockPrice = "0.10"
minimumCharge = "0.25"

# mobile from February: 0.15 per minute begun
[[rate]]
destination = "mobile"
validFrom = "2027-02-01"
firstBlockSeconds = 60
firstBlockPrice = "0.15"
blockSeconds = 60
blockPrice = "0.15"

# international: 0.50 to connect, then 0.30 per minute begun
[[rate]]
destination = "international"
connectFee = "0.50"
firstBlockSeconds = 60
firstBlockPrice = "0.30"
blockSeconds = 60
blockPrice = "0.30"

# premium: by the exchange's meter pulses
[[rate]]
destination = "premium"
pricePerPulse = "0.35"

# any other number: a quarter of a cent per pulse
[[rate]]
destination = "other"
pricePerPulse = "0.0025"
)";

// Parses kTariff on the first call and keeps the result until the program ends, so the returned
// reference stays valid and the tests that use it share one const Tariff.
const Tariff& TestTariff() {
  static const Tariff tariff = ParseTariff(kTariff, "test.toml");
  return tariff;
}

// Each row is one call with the destination, cost and rate label expected for it. The number picks
// the destination, the start date the version, and the day and time of the start the band. A block
// rate then adds the connect fee, the first block and each further block begun, and lifts the sum
// to the minimum charge. Mobile in January for 61 s is 0.20 + 0.10 = 0.30; for 10 s it is 0.20,
// lifted to 0.25.
TEST(RatingTest, PricesCallsAsAClerkWould) {
  // The numbers most cases dial, and the rates' names.
  constexpr const char* kNational = "014567890";
  // This number matches both "09" (national) and "091" (mobile); the longer prefix wins, wherever
  // the two stand in the tariff.
  constexpr const char* kMobile = "0912345678";
  // A label joins the destination, the validFrom date if there is one, the days and the hours. It
  // must match the text Rate builds, character for character.
  constexpr const char* kDay = "national mon-fri 07:00-19:00";
  // One band that wraps past midnight: it holds at 19:00:00, 00:00:00 and 06:59:59, but not at
  // 07:00:00, because the end of a band is exclusive.
  constexpr const char* kNight = "national mon-fri 19:00-07:00";
  // This rate gives no hours, so its label shows the whole day. A holiday counts as a sat-sun day,
  // which is why Wednesday 2027-01-06 gets it.
  constexpr const char* kWeekend = "national sat-sun 00:00-24:00";
  // The two mobile labels differ only in their start date, so they show which version priced a
  // call.
  constexpr const char* kJanuary = "mobile from 2027-01-01 every 00:00-24:00";
  constexpr const char* kFebruary = "mobile from 2027-02-01 every 00:00-24:00";
  constexpr const char* kLocal = "local every 00:00-24:00";
  // 121 s begin two blocks after the first minute: 0.50 + 0.30 + 2 x 0.30 = 1.40. A call of 0 s
  // costs nothing, not even the connect fee.
  constexpr const char* kAbroad = "international every 00:00-24:00";
  constexpr const char* kPremium = "premium every 00:00-24:00";
  // No [[destination]] defines "other"; it is what a number gets when no listed prefix fits, such
  // as 112 or an empty number.
  constexpr const char* kOther = "other every 00:00-24:00";
  const struct {
    const char* number;
    const char* date;
    const char* time;
    int64_t seconds;
    // Pulse rates multiply this count and ignore the duration, so 4 pulses at 0 s still cost 4 x
    // 0.0025 = 0.01.
    int64_t pulses;
    const char* destination;
    const char* cost;  // nullptr: no rate
    // Empty where no rate applies.
    const char* rate;
  } kCases[] = {
      // increments at the edges (national, a Tuesday by day)
      {kNational, "2027-01-05", "10:00:00", 0, 0, "national", "0.00", kDay},
      {kNational, "2027-01-05", "10:00:00", 1, 0, "national", "0.20", kDay},
      {kNational, "2027-01-05", "10:00:00", 60, 0, "national", "0.20", kDay},
      {kNational, "2027-01-05", "10:00:00", 61, 0, "national", "0.30", kDay},
      {kNational, "2027-01-05", "10:00:00", 90, 0, "national", "0.30", kDay},
      {kNational, "2027-01-05", "10:00:00", 91, 0, "national", "0.40", kDay},
      // the night band, at its edges; the band at the start prices it all
      {kNational, "2027-01-05", "18:59:59", 600, 0, "national", "2.00", kDay},  // 0.20 + 18 x 0.10
      {kNational, "2027-01-05", "19:00:00", 600, 0, "national", "0.55", kNight},  // 0.10 + 9 x 0.05
      {kNational, "2027-01-05", "00:00:00", 60, 0, "national", "0.10", kNight},
      {kNational, "2027-01-05", "06:59:59", 60, 0, "national", "0.10", kNight},
      {kNational, "2027-01-05", "07:00:00", 60, 0, "national", "0.20", kDay},
      {kNational, "2027-01-08", "23:50:00", 3600, 0, "national", "3.05", kNight},  // into Saturday
      // a weekend and a holiday
      {kNational, "2027-01-02", "10:00:00", 120, 0, "national", "0.10", kWeekend},
      {kNational, "2027-01-02", "22:00:00", 120, 0, "national", "0.10", kWeekend},
      {kNational, "2027-01-06", "10:00:00", 120, 0, "national", "0.10", kWeekend},  // a holiday
      {kNational, "2027-01-07", "10:00:00", 120, 0, "national", "0.40", kDay},
      // the minimum charge (mobile in January: at least 0.25)
      {kMobile, "2027-01-05", "10:00:00", 10, 0, "mobile", "0.25", kJanuary},
      {kMobile, "2027-01-05", "10:00:00", 60, 0, "mobile", "0.25", kJanuary},  // not 0.20
      {kMobile, "2027-01-05", "10:00:00", 61, 0, "mobile", "0.30", kJanuary},
      {kMobile, "2027-01-05", "10:00:00", 0, 0, "mobile", "0.00", kJanuary},  // no minimum for 0 s
      // a new version from midnight; a call is priced by the version of its start
      {kMobile, "2027-01-31", "23:59:59", 120, 0, "mobile", "0.40", kJanuary},  // ends in February
      {kMobile, "2027-02-01", "00:00:00", 120, 0, "mobile", "0.30", kFebruary},
      {kMobile, "2026-12-31", "23:59:59", 120, 0, "mobile", nullptr, ""},  // before any version
      // a prefix inside a longer one: 09 national, 091 mobile, 0900 premium
      {"0931234567", "2027-01-05", "10:00:00", 60, 0, "national", "0.20", kDay},
      {"0921234567", "2027-01-05", "10:00:00", 60, 0, "mobile", "0.25", kJanuary},
      {"0900123456", "2027-01-05", "10:00:00", 60, 3, "premium", "1.05", kPremium},  // 3 x 0.35
      // the connect fee
      {"00441234567", "2027-01-05", "10:00:00", 1, 0, "international", "0.80", kAbroad},
      {"00441234567", "2027-01-05", "10:00:00", 121, 0, "international", "1.40", kAbroad},
      {"00441234567", "2027-01-05", "10:00:00", 0, 0, "international", "0.00", kAbroad},
      // 0.1 + 0.2, connect fee and first block: 0.30000000000000004 in binary
      {"2345678", "2027-01-05", "10:00:00", 1, 0, "local", "0.30", kLocal},
      {"2345678", "2027-01-05", "10:00:00", 180, 0, "local", "0.30", kLocal},
      {"2345678", "2027-01-05", "10:00:00", 181, 0, "local", "0.35", kLocal},
      // pulse pricing, and half cents rounded away from zero (0.0025 a pulse)
      {"112", "2027-01-05", "10:00:00", 30, 0, "other", "0.00", kOther},
      {"112", "2027-01-05", "10:00:00", 30, 1, "other", "0.00", kOther},  // 0.0025
      {"112", "2027-01-05", "10:00:00", 30, 2, "other", "0.01", kOther},  // 0.005
      {"112", "2027-01-05", "10:00:00", 30, 3, "other", "0.01", kOther},  // 0.0075
      {"112", "2027-01-05", "10:00:00", 30, 6, "other", "0.02", kOther},  // 0.015: 0.01 in binary
      {"112", "2027-01-05", "10:00:00", 0, 4, "other", "0.01", kOther},  // pulses, not seconds
      {"", "2027-01-05", "10:00:00", 30, 2, "other", "0.01", kOther},
  };
  for (const auto& c : kCases) {
    // Many rows share a number and a date, so the trace spells out all the call's inputs to tell
    // them apart.
    SCOPED_TRACE(std::string(c.number) + " " + c.date + " " + c.time + " " +
                 std::to_string(c.seconds) + " s " + std::to_string(c.pulses) + " pulses");
    // The braces fill Call in member order. Seconds and pulses are both plain integers, so
    // swapping them would still compile.
    const Rating r = TestTariff().Rate(Call{c.number, c.date, c.time, c.seconds, c.pulses});
    // Checked ahead of the cost because the destination is known even when no rate holds, as for
    // the mobile call of 2026-12-31.
    EXPECT_EQ(r.destination, c.destination);
    if (c.cost == nullptr) {
      // The streamed part runs only when the expectation fails, that is when a cost is present, so
      // the dereference has a value to read.
      EXPECT_FALSE(r.cost.has_value()) << r.cost->Text();
      // A part of the message is enough here; the last test compares whole messages.
      EXPECT_THAT(r.problem, HasSubstr("no rate"));
    } else {
      ASSERT_TRUE(r.cost.has_value()) << r.problem;
      // Comparing text also pins the rounding to cents: one pulse must give "0.00", where the
      // unrounded amount would print "0.0025".
      EXPECT_EQ(r.cost->Text(), c.cost);
      EXPECT_EQ(r.problem, "");
    }
    EXPECT_EQ(r.rate, c.rate);
    // The fingerprint covers the raw tariff text, so even an edited comment in kTariff changes it.
    EXPECT_EQ(r.tariff, Sha256Hex(kTariff));
  }
}

TEST(RatingTest, NamesTheRateRowThatPricedTheCall) {
  // The first day of the second mobile version, so a lookup that stopped at the first mobile row
  // would report the wrong line.
  const Rating r = TestTariff().Rate(Call{"0912345678", "2027-02-01", "00:00:00", 120, 0});
  ASSERT_TRUE(r.cost.has_value());
  // The line of its [[rate]] in the file.
  int line = 1;
  const std::string text = kTariff;
  for (size_t i = 0; i < text.find("# mobile from February"); ++i) line += text[i] == '\n';
  EXPECT_EQ(r.rate_line, line + 1);
}

TEST(RatingTest, ACallNoRateHoldsForHasNoCostAndSaysWhy) {
  // A tariff with gaps: one destination, one version, one weekday band, and no rate for "other".
  // Blocks of one second at 0.10 let a huge duration run past what Money can hold.
  const Tariff t = ParseTariff(R"(currency = "EUR"
[[destination]]
name = "mobile"
prefixes = ["091"]
[[rate]]
destination = "mobile"
validFrom = "2027-01-01"
days = "mon-fri"
hours = "07:00-19:00"
firstBlockSeconds = 1
firstBlockPrice = "0.01"
blockSeconds = 1
blockPrice = "0.10"
)",
                               "gaps.toml");
  const struct {
    Call call;
    // The whole message, so any change to its wording in Rate must be made here too. The rows
    // cover a weekend, the exclusive end of the band, a date before the first version, an unlisted
    // number, an hour of 25, 29 February in a common year, a negative duration and an overflow.
    const char* problem;
  } kCases[] = {
      {{"0912345", "2027-01-02", "10:00:00", 60, 0},
       "no rate for mobile from 2027-01-01 at 2027-01-02 10:00:00 (a sat-sun day): no band holds "
       "then"},
      {{"0912345", "2027-01-05", "19:00:00", 60, 0},
       "no rate for mobile from 2027-01-01 at 2027-01-05 19:00:00 (a mon-fri day): no band holds "
       "then"},
      {{"0912345", "2026-12-31", "10:00:00", 60, 0},
       "no rate for mobile at 2026-12-31 10:00:00: the first is from 2027-01-01"},
      {{"5551234", "2027-01-05", "10:00:00", 60, 0}, "no rate for other: the tariff has none"},
      {{"0912345", "2027-01-05", "25:00:00", 60, 0},
       "no rate: the start \"2027-01-05 25:00:00\" is not a date and time"},
      {{"0912345", "2027-02-29", "10:00:00", 60, 0},
       "no rate: the start \"2027-02-29 10:00:00\" is not a date and time"},
      {{"0912345", "2027-01-05", "10:00:00", -1, 0}, "no rate: a negative duration or pulse count"},
      {{"0912345", "2027-01-05", "10:00:00", std::numeric_limits<int64_t>::max(), 0},
       "no cost: the call's cost by mobile from 2027-01-01 mon-fri 07:00-19:00 is beyond what "
       "money holds"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.problem);
    // Failures come back inside the Rating rather than as exceptions: even the overflow row, where
    // Money arithmetic would throw MoneyOverflow, must return a problem.
    const Rating r = t.Rate(c.call);
    EXPECT_FALSE(r.cost.has_value());  // unknown, not zero
    EXPECT_EQ(r.problem, c.problem);
    // Stays empty even in the overflow row, where a rate did match and only the message names it.
    EXPECT_EQ(r.rate, "");
    EXPECT_EQ(r.tariff, t.fingerprint());  // the tariff that could not price it
  }
}

}  // namespace
}  // namespace pbxhost::rating
