// What a re-rate shows: per extension the old and new costs and their
// difference, with the calls of unknown cost counted apart.
#include "host/billing/reprice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pbxhost {
namespace {

// Builds the stored side of a comparison. nullopt means a call of unknown cost, which is counted
// but not summed as 0.
CallRecord Stored(const std::string& extension, std::optional<long long> cents) {
  CallRecord c;
  c.extension = extension;
  c.price.cost_cents = cents;
  return c;
}

// The re-rated side: prices[i] belongs to calls[i], so both lists must keep the same order and
// length.
CallPrice Now(std::optional<long long> cents) {
  CallPrice p;
  p.cost_cents = cents;
  return p;
}

TEST(RepriceTest, EachExtensionsOldAndNewCostsAndTheirDifference) {
  // The calls are interleaved and start with 202, so rows in the order 201, 202 cannot just echo
  // the input.
  const std::vector<CallRecord> calls = {Stored("202", 38), Stored("201", 20),
                                         Stored("202", std::nullopt), Stored("201", 5)};
  const std::vector<CallPrice> prices = {Now(35), Now(20), Now(110), Now(std::nullopt)};
  const std::vector<RepriceRow> rows = CompareByExtension(calls, prices);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].extension, "201");
  EXPECT_EQ(rows[0].calls, 2);
  EXPECT_EQ(rows[0].old_cents, 25);
  EXPECT_EQ(rows[0].new_cents, 20);
  EXPECT_EQ(rows[0].new_unpriced, 1);
  // 20 - 25: the 5-cent call that lost its price still counts in the old sum.
  EXPECT_EQ(rows[0].difference(), -5);
  EXPECT_EQ(rows[1].extension, "202");
  EXPECT_EQ(rows[1].old_cents, 38);
  EXPECT_EQ(rows[1].old_unpriced, 1);
  EXPECT_EQ(rows[1].new_cents, 145);
  // (35 + 110) - 38: the 110 had no old cost, so it enters the difference whole.
  EXPECT_EQ(rows[1].difference(), 107);

  EXPECT_EQ(ListingCsv(RepriceListing(rows, "EUR")),
            "extension,calls,old_cost,new_cost,difference,old_unpriced_calls,new_unpriced_calls,"
            "currency\r\n"
            "201,2,0.25,0.20,-0.05,0,1,EUR\r\n"
            "202,2,0.38,1.45,1.07,1,0,EUR\r\n");
  // Unlike the CSV, unknown calls stand inside the cost cell and gains carry a plus sign.
  EXPECT_EQ(RepriceTable(rows, "EUR"),
            "extension  calls           old EUR           new EUR  difference\n"
            "201            2              0.25  0.20 + 1 unknown       -0.05\n"
            "202            2  0.38 + 1 unknown              1.45       +1.07\n"
            "total          4  0.63 + 1 unknown  1.65 + 1 unknown       +1.02\n");
  EXPECT_EQ(RepriceTable({}, "EUR"),
            "extension  calls  old EUR  new EUR  difference\n"
            "total          0     0.00     0.00        0.00\n");
}

}  // namespace
}  // namespace pbxhost
