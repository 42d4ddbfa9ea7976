// Reading tariff files: what is refused (with the line and the reason), what
// is read, and today's [tariff] pricePerPulse as a tariff.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "host/rating/rating.h"
#include "testkit/test_dir.h"

namespace pbxhost::rating {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Lines 1 to 4 of every refused file below; each case's own text starts at
// line 5.
constexpr const char* kHead = R"(currency = "EUR"
[[destination]]
name = "mobile"
prefixes = ["091", "092"]
)";

// A rate that is fine on its own, for cases about something else.
constexpr const char* kRate = R"([[rate]]
destination = "mobile"
pricePerPulse = "0.05"
)";

// Returns the text of the refusal so that a table of cases can match on it. Another type of
// exception is not caught here: it leaves the function and fails the test instead of passing for a
// refusal.
std::string RefusalOf(const std::string& text) {
  try {
    ParseTariff(text, "refused.toml");
  } catch (const TariffError& e) {
    return e.what();
  }
  // Does not begin with "refused.toml:", so a file that is read where a refusal was expected fails
  // the StartsWith check below.
  return "(read without a complaint)";
}

TEST(TariffFileTest, RefusesFilesThatCannotMeanOneThing) {
  const struct {
    std::string text;
    int line;
    const char* reason;
  } kCases[] = {
      // two destinations with one prefix: at the second
      {std::string(kHead) + R"([[destination]]
name = "national"
prefixes = ["01", "091"]
)" + kRate,
       7, "prefix \"091\" is already a prefix of \"mobile\" at line 4"},
      {std::string(kHead) + R"([[destination]]
name = "premium"
prefixes = ["060",
            "060"]
)" + kRate,
       8, "prefix \"060\" is already listed at line 7"},
      // overlapping bands of one destination and version: at the second rate
      {std::string(kHead) + R"([[rate]]
destination = "mobile"
hours = "07:00-19:00"
pricePerPulse = "0.05"
[[rate]]
destination = "mobile"
days = "mon-fri"
hours = "18:00-20:00"
pricePerPulse = "0.04"
)",
       9, "overlaps the one at line 5"},
      {std::string(kHead) + R"([[rate]]
destination = "mobile"
days = "mon-fri"
hours = "19:00-07:00"
pricePerPulse = "0.05"
[[rate]]
destination = "mobile"
days = "mon-fri"
hours = "06:00-08:00"
pricePerPulse = "0.04"
)",
       10, "overlaps the one at line 5"},  // across midnight: 06:00-07:00 is in both
      {std::string(kHead) + R"([[rate]]
destination = "mobile"
validFrom = "2027-01-01"
pricePerPulse = "0.05"
[[rate]]
destination = "mobile"
validFrom = "2027-01-01"
days = "sat-sun"
pricePerPulse = "0.04"
)",
       9, "(sat-sun 00:00-24:00) overlaps the one at line 5 (every 00:00-24:00)"},
      // a negative price, a block of 0 s
      {std::string(kHead) + R"([[rate]]
destination = "mobile"
firstBlockSeconds = 60
firstBlockPrice = "0.20"
blockSeconds = 30
blockPrice = "-0.01"
)",
       10, "blockPrice \"-0.01\" is negative"},
      {std::string(kHead) + R"([[rate]]
destination = "mobile"
firstBlockSeconds = 60
firstBlockPrice = "0.20"
blockSeconds = 0
blockPrice = "0.10"
)",
       9, "blockSeconds must be 1 to 86400 seconds, not 0"},
      {std::string(kHead) + R"([[rate]]
destination = "mobile"
firstBlockSeconds = 0
firstBlockPrice = "0.20"
blockSeconds = 30
blockPrice = "0.10"
)",
       7, "firstBlockSeconds must be 1 to 86400 seconds, not 0"},
      {std::string(kHead) + R"([[rate]]
destination = "mobile"
firstBlockSeconds = "60"
firstBlockPrice = "0.20"
blockSeconds = 30
blockPrice = "0.10"
)",
       7, "firstBlockSeconds must be a whole number of seconds"},
      // a rate for an unknown destination
      {std::string(kHead) + R"([[rate]]
destination = "mobil"
pricePerPulse = "0.05"
)",
       6, "destination \"mobil\" has no [[destination]]"},
      // pulses and blocks, neither, half the blocks
      {std::string(kHead) + R"([[rate]]
destination = "mobile"
connectFee = "0.10"
pricePerPulse = "0.05"
)",
       8, "by pulses (pricePerPulse) or by duration"},
      {std::string(kHead) + R"([[rate]]
destination = "mobile"
minimumCharge = "0.20"
)",
       5, "a rate needs pricePerPulse, or firstBlockSeconds, firstBlockPrice"},
      {std::string(kHead) + R"([[rate]]
destination = "mobile"
firstBlockSeconds = 60
firstBlockPrice = "0.20"
)",
       5, "a rate by duration needs blockSeconds too"},
      // unknown keys, at the key
      {std::string(kHead) + R"([[rate]]
destination = "mobile"
conectFee = "0.10"
firstBlockSeconds = 60
firstBlockPrice = "0.20"
blockSeconds = 30
blockPrice = "0.10"
)",
       7, "unknown key \"conectFee\" in [[rate]]"},
      {std::string(kHead) + R"([[destination]]
name = "national"
prefix = ["01"]
)" + kRate,
       7, "unknown key \"prefix\" in [[destination]]"},
      {std::string(kHead) + "holiday = [\"2027-01-01\"]\n" + kRate,
       5, "unknown key \"holiday\" in [[destination]]"},  // TOML puts a key below a table in it
      {"holiday = [\"2027-01-01\"]\n" + std::string(kHead) + kRate, 1, "unknown key \"holiday\""},
      // bad dates and times
      {std::string(kHead) + R"([[rate]]
destination = "mobile"
validFrom = "2027-02-30"
pricePerPulse = "0.05"
)",
       7, "validFrom must be a date \"YYYY-MM-DD\", not \"2027-02-30\""},
      {"holidays = [\"2027-01-01\", \"2027-1-6\"]\n" + std::string(kHead) + kRate, 1,
       "a holiday must be a date \"YYYY-MM-DD\", not \"2027-1-6\""},
      {std::string(kHead) + R"([[rate]]
destination = "mobile"
hours = "25:00-07:00"
pricePerPulse = "0.05"
)",
       7, "hours must be \"HH:MM-HH:MM\""},
      {std::string(kHead) + R"([[rate]]
destination = "mobile"
hours = "7:00-19:00"
pricePerPulse = "0.05"
)",
       7, "not \"7:00-19:00\""},
      {std::string(kHead) + R"([[rate]]
destination = "mobile"
hours = "07:00-07:00"
pricePerPulse = "0.05"
)",
       7, "start where they end: for the whole day leave hours out"},
      {std::string(kHead) + R"([[rate]]
destination = "mobile"
days = "weekdays"
pricePerPulse = "0.05"
)",
       7, "days must be \"mon-fri\", \"sat-sun\" or \"every\", not \"weekdays\""},
      // prices that are not exact decimals
      {std::string(kHead) + R"([[rate]]
destination = "mobile"
pricePerPulse = 0.05
)",
       7, "a TOML number with a point is a binary fraction"},
      {std::string(kHead) + R"([[rate]]
destination = "mobile"
pricePerPulse = "0.0000001"
)",
       7, "with at most six decimals"},
      // the currency
      {std::string(kHead).substr(17) + kRate, 1, "currency is missing"},
      {"currency = \"euro\"\n" + std::string(kHead).substr(17) + kRate, 1,
       "currency must be a three-letter code such as \"EUR\", not \"euro\""},
      // destinations
      {std::string(kHead) + R"([[destination]]
name = "other"
prefixes = ["1"]
)" + kRate,
       6, "\"other\" is the destination of calls that no prefix matches"},
      {std::string(kHead) + R"([[destination]]
name = "mobile"
prefixes = ["095"]
)" + kRate,
       6, "destination \"mobile\" is already named at line 3"},
      {std::string(kHead) + R"([[destination]]
name = "national"
prefixes = ["01", "0x1"]
)" + kRate,
       7, "a prefix is 1 to 32 digits (or * and #), not \"0x1\""},
      {std::string(kHead) + R"([[destination]]
name = "national"
)" + kRate,
       5, "destination \"national\" needs prefixes"},
      // no rate at all; TOML itself
      {kHead, 1, "no [[rate]]"},
      {std::string(kHead) + R"([[rate]]
destination = "mobile
pricePerPulse = "0.05"
)",
       6, ""},  // toml++'s own words for a text without its closing quote
  };
  // The cases are independent, and the two EXPECT checks do not stop the loop, so one run shows
  // every case that went wrong.
  for (const auto& c : kCases) {
    // The cases have no names, so a failure prints the whole file text to tell which one it was.
    SCOPED_TRACE(c.text);
    const std::string refusal = RefusalOf(c.text);
    EXPECT_THAT(refusal, StartsWith("refused.toml:" + std::to_string(c.line) + ": "));
    EXPECT_THAT(refusal, HasSubstr(c.reason));
  }
}

TEST(TariffFileTest, ReadsDestinationsRatesAndHolidays) {
  const Tariff t = ParseTariff(R"(currency = "EUR"
holidays = ["2027-01-06", 2027-01-01]
[[destination]]
name = "mobile"
prefixes = ["091", "092"]
[[rate]]
destination = "mobile"
days = "mon-fri"
hours = "07:00-19:00"
connectFee = 0
firstBlockSeconds = 60
firstBlockPrice = "0.20"
blockSeconds = 30
blockPrice = "0.10"
minimumCharge = "0.25"
[[rate]]
destination = "mobile"
days = "mon-fri"
hours = "19:00-07:00"
pricePerPulse = "0.04"
[[rate]]
destination = "mobile"
validFrom = 2027-03-01
pricePerPulse = "0.03"
[[rate]]
destination = "other"
days = "sat-sun"
hours = "00:00-24:00"
pricePerPulse = 1
)",
                               "tariff.toml");
  EXPECT_EQ(t.currency(), "EUR");
  EXPECT_EQ(t.source(), "tariff.toml");
  // The file gives the 6th before the 1st, one as a string and the other as a TOML date. Both come
  // out as text, in the order of the calendar.
  EXPECT_EQ(t.holidays(), (std::vector<std::string>{"2027-01-01", "2027-01-06"}));
  // One and not two: the rate for "other" needs no [[destination]], and a file that declares one
  // by that name is refused.
  ASSERT_EQ(t.destinations().size(), 1u);
  EXPECT_EQ(t.destinations()[0].prefixes, (std::vector<std::string>{"091", "092"}));
  EXPECT_EQ(t.destinations()[0].line, 3);
  ASSERT_EQ(t.rates().size(), 4u);
  const RateRow& day = t.rates()[0];
  // An Id is made of destination, days and hours, with "from" and the date after the destination
  // when the rate has a validFrom. Days or hours left out of the file appear as "every" and
  // "00:00-24:00", as in the third rate.
  EXPECT_EQ(day.Id(), "mobile mon-fri 07:00-19:00");
  EXPECT_EQ(day.line, 6);
  // The block keys make this a rate by duration. The next rate has pricePerPulse instead, and a
  // rate with keys of both kinds is refused.
  EXPECT_FALSE(day.by_pulses);
  // The file has a bare 0 here. A whole number may stand without quotes, while a bare 0.05 is
  // refused, and Text fills the value up to two decimals.
  EXPECT_EQ(day.connect_fee.Text(), "0.00");
  EXPECT_EQ(day.first_block_seconds, 60);
  EXPECT_EQ(day.first_block_price.Text(), "0.20");
  EXPECT_EQ(day.block_seconds, 30);
  EXPECT_EQ(day.block_price.Text(), "0.10");
  EXPECT_EQ(day.minimum_charge.Text(), "0.25");
  // Bands that meet at 07:00 and 19:00 do not overlap; a new version may
  // repeat any band.
  EXPECT_EQ(t.rates()[1].Id(), "mobile mon-fri 19:00-07:00");
  EXPECT_EQ(t.rates()[1].price_per_pulse.Text(), "0.04");
  EXPECT_EQ(t.rates()[2].Id(), "mobile from 2027-03-01 every 00:00-24:00");  // a TOML date
  EXPECT_EQ(t.rates()[3].Id(), "other sat-sun 00:00-24:00");
  EXPECT_EQ(t.rates()[3].price_per_pulse.Text(), "1.00");  // a whole number is exact
}

// A rate for "other" needs no [[destination]], so four lines make a complete file.
TEST(TariffFileTest, LoadsAFileAndFingerprintsItsBytes) {
  const testing::TestDir dir;
  const std::string text =
      "currency = \"EUR\"\n[[rate]]\ndestination = \"other\"\npricePerPulse = \"0.05\"\n";
  testing::WriteFile(dir / "tariff.toml", text);
  const Tariff t = LoadTariffFile(dir / "tariff.toml");
  EXPECT_EQ(t.source(), dir / "tariff.toml");
  // The hash is over the text exactly as it was written to disk, so the loader has to take the
  // bytes unchanged. A converted line ending would already give another value.
  EXPECT_EQ(t.fingerprint(), Sha256Hex(text));
  // SHA-256 gives 32 bytes, written as two hex digits each.
  EXPECT_EQ(t.fingerprint().size(), 64u);

  // One byte more is another tariff, even when it means the same.
  testing::WriteFile(dir / "edited.toml", text + "\n");
  EXPECT_NE(LoadTariffFile(dir / "edited.toml").fingerprint(), t.fingerprint());
}

TEST(TariffFileTest, NamesTheFileInEveryRefusal) {
  const testing::TestDir dir;
  testing::WriteFile(dir / "bad.toml", "currency = \"EUR\"\n[[rate]]\ndestination = \"x\"\n");
  const struct {
    std::string path;
    std::string message;
  } kCases[] = {
      {dir / "bad.toml", dir / "bad.toml:3: destination \"x\" has no [[destination]]"},
      {dir / "missing.toml", "tariff file \"" + dir / "missing.toml\": No such file or directory"},
      {dir.path(), "tariff file \"" + dir.path() + "\": not a regular file"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    try {
      LoadTariffFile(c.path);
      // Reached when nothing was thrown. ADD_FAILURE records the failure and goes on, so the
      // remaining paths are still tried.
      ADD_FAILURE() << "loaded";
    } catch (const TariffError& e) {
      EXPECT_THAT(e.what(), StartsWith(c.message));
    }
  }
}

// This tariff has no destinations, so even 0912345678, which the prefix "091" would make a mobile
// number, is rated as "other". The cost is 7 pulses x 0.05 = 0.35; the 125 seconds play no part in
// it.
TEST(TariffPerPulseTest, TodaysPricePerPulseRatesEveryCallAsOther) {
  const Tariff t = Tariff::PerPulse("0.05", "EUR");
  EXPECT_EQ(t.currency(), "EUR");
  EXPECT_EQ(t.source(), "[tariff] pricePerPulse");
  // The hash is over a small TOML text built from the price and the currency, in exactly this
  // order and spelling. The price goes in as it was read, not as it was typed, which is why
  // "0.050" gives the same value further down. Changing the layout of this text changes the
  // fingerprint of every such tariff.
  EXPECT_EQ(t.fingerprint(), Sha256Hex("[tariff]\npricePerPulse = \"0.05\"\ncurrency = \"EUR\"\n"));
  const Rating r = t.Rate(Call{"0912345678", "2027-01-02", "03:00:00", 125, 7});
  EXPECT_EQ(r.destination, "other");
  // ASSERT ends the test here when there is no cost, because the next line dereferences the
  // optional.
  ASSERT_TRUE(r.cost.has_value());
  EXPECT_EQ(r.cost->Text(), "0.35");
  EXPECT_EQ(r.rate, "other every 00:00-24:00");
  // Lines of a file count from 1, so 0 says that this rate was not read from a file.
  EXPECT_EQ(r.rate_line, 0);
  // A rating carries the fingerprint of its tariff, so a cost can be matched later to the prices
  // it was made with.
  EXPECT_EQ(r.tariff, t.fingerprint());
  // The same price written otherwise is the same tariff.
  EXPECT_EQ(Tariff::PerPulse("0.050", "EUR").fingerprint(), t.fingerprint());
  EXPECT_NE(Tariff::PerPulse("0.06", "EUR").fingerprint(), t.fingerprint());
}

// These prices come without a file, so the messages point to [tariff] and its key instead of a
// path and line. 0.0000001 has seven decimals, one more than a price may have.
TEST(TariffPerPulseTest, RefusesWhatTodaysSettingsRefuse) {
  const struct {
    const char* price;
    const char* currency;
    const char* message;
  } kCases[] = {
      {"abc", "EUR", "[tariff] pricePerPulse \"abc\" must be a decimal such as 0.05"},
      {"-0.05", "EUR", "[tariff] pricePerPulse \"-0.05\" must be a decimal"},
      {"0.0000001", "EUR", "(at most six decimals)"},
      {"0.05", "", "[tariff] needs a currency with its price"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.price);
    try {
      Tariff::PerPulse(c.price, c.currency);
      ADD_FAILURE() << "accepted";
    } catch (const TariffError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

// install/tariff.toml.example: every destination has a price at any moment,
// and a few calls cost what its comments say.
TEST(TariffExampleTest, TheInstalledExampleLoadsAndPricesEveryDestination) {
  // The costs expected below follow from the prices in this file, so a price changed there has to
  // be changed here too.
  const Tariff t = LoadTariffFile(PBXHOST_EXAMPLE_TARIFF);
  EXPECT_EQ(t.currency(), "EUR");
  std::vector<std::string> names;
  std::vector<std::pair<std::string, std::string>> dialled;  // destination, a number of it
  for (const Destination& d : t.destinations()) {
    names.push_back(d.name);
    // Taking the first prefix is sound because loading refuses a destination that has none. The
    // digits after it must not lead into a longer prefix of another destination, which the
    // destination check below would show.
    dialled.emplace_back(d.name, d.prefixes.front() + "1234");
  }
  // A superset, so the example may gain destinations without breaking the test, and new ones are
  // still priced by the loop below.
  EXPECT_THAT(names, ::testing::IsSupersetOf({"local", "national", "mobile", "international",
                                              "premium"}));
  // Begins with no prefix of the example; 112, which is priced as an emergency call below, parts
  // from it at the third digit.
  dialled.emplace_back("other", "11888");
  for (const auto& [name, number] : dialled) {
    // A Monday night in 2026, a Tuesday by day and in the evening, a Saturday, Christmas Day, and
    // the first moment of July 2027, when the July prices already apply. A gap between bands or
    // versions shows up as a call without a cost.
    for (const char* moment : {"2026-06-01 03:00:00", "2027-03-02 10:00:00",
                               "2027-03-02 19:30:00", "2027-03-06 12:00:00",
                               "2027-12-25 10:00:00", "2027-07-01 00:00:00"}) {
      SCOPED_TRACE(number + " " + moment);
      const std::string at = moment;
      // The date is the first 10 characters and the time starts after the space, at 11. The call
      // has both 61 seconds and 2 pulses, so a rate of either kind has something to charge.
      const Rating r = t.Rate(Call{number, at.substr(0, 10), at.substr(11), 61, 2});
      EXPECT_EQ(r.destination, name);
      EXPECT_TRUE(r.cost.has_value()) << r.problem;
    }
  }

  // The mobile costs fit a first block of 60 s and then started blocks of 30 s. 95 s leaves 35 s,
  // which is 2 blocks; 61 s leaves 1 s, which is 1 block; 125 s leaves 65 s, which is 3 blocks.
  // Rounding comes last: 0.15 + 3 x 0.075 = 0.375 gives 0.38, while rounding each block to 0.08
  // first would give 0.39.
  const struct {
    // In order: number dialled, date, time, seconds and pulses. Premium costs 4 x 0.05 for its
    // pulses, whatever its 300 seconds.
    Call call;
    const char* cost;
  } kCases[] = {
      {{"0981234567", "2027-03-02", "10:00:00", 95, 0}, "0.40"},  // 0.20 + 2 x 0.10
      {{"0981234567", "2027-07-01", "00:00:00", 95, 0}, "0.30"},  // in July: 0.15 + 2 x 0.075
      {{"0981234567", "2027-07-01", "00:00:00", 61, 0}, "0.23"},  // 0.225, half a cent up
      {{"0981234567", "2027-07-01", "00:00:00", 20, 0}, "0.15"},  // the minimum charge
      {{"0981234567", "2027-07-01", "00:00:00", 125, 0}, "0.38"},  // README: 0.375 rounded once
      {{"4812345", "2027-03-02", "10:00:00", 61, 0}, "0.06"},     // local by day
      {{"4812345", "2027-03-06", "10:00:00", 61, 0}, "0.03"},     // local on a Saturday
      {{"0049301234", "2027-03-02", "10:00:00", 61, 0}, "0.60"},  // europe inside "00"
      {{"0044201234", "2027-03-02", "10:00:00", 30, 0}, "0.55"},  // international
      {{"112", "2027-03-02", "10:00:00", 300, 0}, "0.00"},        // emergency
      {{"0641234", "2027-03-02", "10:00:00", 300, 4}, "0.20"},    // premium by pulses
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.call.dialled_number + " " + c.call.start_date);
    const Rating r = t.Rate(c.call);
    // A cost of 0.00 is still a cost, so the emergency call passes here; an empty one means that
    // no price was found, and the next line could not read it.
    ASSERT_TRUE(r.cost.has_value()) << r.problem;
    EXPECT_EQ(r.cost->Text(), c.cost);
  }
}

}  // namespace
}  // namespace pbxhost::rating
