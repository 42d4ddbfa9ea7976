// Billing output and filters: the formats scripts read, money in fixed
// point, and the checks shared by the command line and the console.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/billing/filter.h"
#include "host/billing/output.h"
#include "testkit/test_dir.h"

namespace pbxhost {
namespace {

using ::testing::HasSubstr;

// Makes a call of exchange "main" that counts as received at the moment it started. Price and
// directory fields stay at their defaults, so a call that has not been through Priced has no known
// cost, and its name has to come from the extension.
CallRecord Call(const std::string& date, const std::string& time, long long seconds,
                const std::string& extension, const std::string& number, int pulses) {
  CallRecord c;
  c.exchange = "main";
  c.start_date = date;
  c.start_time = time;
  c.duration_seconds = seconds;
  c.extension = extension;
  c.dialled_number = number;
  c.pulses = pulses;
  c.received_at = date + " " + time;
  return c;
}

// `c` as the host priced it when it stored it.
CallRecord Priced(CallRecord c, const std::string& destination, std::optional<long long> cents) {
  c.price.destination = destination;
  c.price.cost_cents = cents;
  // Without a cost there is no rate either, but the destination and the tariff are still filled
  // in. That is the state of a call whose destination is known and whose price is not.
  c.price.rate = cents ? destination + " every 00:00-24:00" : "";
  c.price.tariff = "5e1f";
  c.price.rated_at = c.received_at;
  return c;
}

// The price is in millionths, so Euro(125000) is 0.125 EUR a pulse. Euro(0) is still a tariff that
// is set, which is what makes the outputs show their cost columns.
Tariff Euro(long long micros) { return Tariff{true, micros, "EUR"}; }

TEST(CsvTest, FieldsAreQuotedOnlyWhenTheyMustBe) {
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"201", "201"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\r", "\"cr\r\""},
      {"Čakovec", "Čakovec"},  // UTF-8 passes as it is
  };
  // Quotes are added for a comma, a quote, a line feed or a carriage return, and a quote inside is
  // doubled. Other texts, the empty one among them, come back unchanged.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CsvField(c.in), c.out);
  }
}

TEST(CsvTest, CallsHaveAHeaderAndCrLfLinesAndDestinationAndCostOnlyWithATariff) {
  // The first call has 3 pulses but a stored cost of 38 cents. At the 0.125 used below, 3 pulses
  // would come to 0.375, so the cost is also told apart from an unrounded product. The second call
  // has a destination and no cost.
  const std::vector<CallRecord> calls = {
      Priced(Call("2026-12-01", "08:00:05", 65, "201", "0981234", 3), "mobile", 38),
      Priced(Call("2026-12-01", "09:00:00", 20, "202", "0601234", 1), "premium", std::nullopt)};
  // The calls carry prices, yet an unset tariff leaves the cost, currency and destination columns
  // out altogether. The name column shows the extension because no directory entry was joined to
  // these calls.
  EXPECT_EQ(CallsCsv(calls, Tariff{}),
            "start_date,start_time,duration_seconds,extension,dialled_number,pulses,exchange,"
            "name,department,cost_centre\r\n"
            "2026-12-01,08:00:05,65,201,0981234,3,main,201,,\r\n"
            "2026-12-01,09:00:00,20,202,0601234,1,main,202,,\r\n");
  // The cost each call was stored with, not pulses x price; unknown: empty.
  // Cost and currency stay where they were; the destination comes last.
  EXPECT_EQ(CallsCsv(calls, Euro(125000)),
            "start_date,start_time,duration_seconds,extension,dialled_number,pulses,exchange,cost,"
            "currency,name,department,cost_centre,destination\r\n"
            "2026-12-01,08:00:05,65,201,0981234,3,main,0.38,EUR,201,,,mobile\r\n"
            "2026-12-01,09:00:00,20,202,0601234,1,main,,EUR,202,,,premium\r\n");
  // Line noise that a spreadsheet would run as a formula is kept as text.
  CallRecord noise = Call("2026-12-01", "08:00:05", 65, "=1+2", "+385,1", 3);
  noise.exchange = "@x";
  // CallsCsv without calls is the header alone, so cutting off its length leaves the row. The
  // guard goes in before the quoting: +385,1 becomes '+385,1 and is then quoted for its comma. The
  // extension appears a second time as the name and is guarded there too.
  EXPECT_EQ(CallsCsv({noise}, Tariff{}).substr(CallsCsv({}, Tariff{}).size()),
            "2026-12-01,08:00:05,65,'=1+2,\"'+385,1\",3,'@x,'=1+2,,\r\n");
  EXPECT_EQ(ReportCsv({{"-1", 1, 1, 1}}, ReportGroup::kNumberPrefix, Tariff{}),
            "prefix,calls,total_seconds,average_seconds,pulses\r\n'-1,1,1,1,1\r\n");
  // The row reads as key, calls, total seconds, pulses, cost in cents and calls without a price.
  // So 10 seconds over 2 calls average 5, and 1234 cents show as 12.34 although the tariff's price
  // is zero: the cost comes from the row.
  EXPECT_EQ(ReportCsv({{"=x", 2, 10, 1, 1234, 1}}, ReportGroup::kDestination, Euro(0)),
            "destination,calls,total_seconds,average_seconds,pulses,cost,currency,unpriced_calls\r\n"
            "'=x,2,10,5,1,12.34,EUR,1\r\n");
  // An empty result still has its header, so a script can find the columns whether or not there
  // were calls.
  EXPECT_EQ(CallsCsv({}, Tariff{}),
            "start_date,start_time,duration_seconds,extension,dialled_number,pulses,exchange,"
            "name,department,cost_centre\r\n");
}

TEST(JsonTest, CallsAreOneArrayOfObjects) {
  // The second call is left unpriced on purpose, to show in one array how a known and an unknown
  // cost differ.
  const nlohmann::ordered_json j =
      CallsJson({Priced(Call("2026-12-01", "08:00:05", 65, "201", "0981234", 3), "mobile", 38),
                 Call("2026-12-01", "09:00:00", 20, "202", "0601234", 1)},
                Euro(125000));
  ASSERT_TRUE(j.is_array());
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["start_date"], "2026-12-01");
  EXPECT_EQ(j[0]["start_time"], "08:00:05");
  EXPECT_EQ(j[0]["duration_seconds"], 65);
  EXPECT_EQ(j[0]["extension"], "201");
  EXPECT_EQ(j[0]["pulses"], 3);
  EXPECT_EQ(j[0]["destination"], "mobile");
  EXPECT_EQ(j[0]["cost"], "0.38") << "a decimal text, never a binary fraction";
  EXPECT_EQ(j[0]["currency"], "EUR");
  EXPECT_EQ(j[0]["rate"], "mobile every 00:00-24:00");
  EXPECT_EQ(j[0]["tariff"], "5e1f");
  EXPECT_EQ(j[0]["rated_at"], "2026-12-01 08:00:05");
  // A call stored before it could be priced: cost unknown.
  EXPECT_EQ(j[1]["destination"], "");
  // An unknown cost is null and not "0.00" or an empty text, so a reader cannot take it for a free
  // call. The key is still there; it goes missing only when no tariff is set, as the count further
  // down shows.
  EXPECT_TRUE(j[1]["cost"].is_null());
  EXPECT_EQ(j[1]["rated_at"], "");
  EXPECT_EQ(CallsJson({Call("2026-12-01", "08:00:05", 65, "201", "0981234", 3)}, Tariff{})[0]
                .count("cost"),
            0u);
  // An nlohmann value that nothing was put into is null, so the empty list has to be made an array
  // explicitly for scripts to be able to loop over it.
  EXPECT_TRUE(CallsJson({}, Tariff{}).is_array());
}

TEST(ListingTest, AnyListingIsWrittenAsCallsAre) {
  using json = nlohmann::ordered_json;
  Listing l;
  l.columns = {"id", "last_message", "running", "age_seconds"};
  // The cells are JSON values of different types: number, text, true or false, and null. Each row
  // follows the order of the columns, as the cells have no names of their own.
  l.rows.push_back({7, "said \"no\", twice", true, 3});
  l.rows.push_back({8, "=HYPERLINK(\"x\")", false, nullptr});
  // Numbers and booleans are written bare and null becomes an empty field. The text that starts
  // with '=' gets its apostrophe first, and is then quoted with its inner quotes doubled.
  EXPECT_EQ(ListingCsv(l),
            "id,last_message,running,age_seconds\r\n"
            "7,\"said \"\"no\"\", twice\",true,3\r\n"
            "8,\"'=HYPERLINK(\"\"x\"\")\",false,\r\n");
  const json j = ListingJson(l);
  ASSERT_TRUE(j.is_array());
  ASSERT_EQ(j.size(), 2u);
  // The whole text can be compared because ordered_json keeps keys in the order they were added,
  // here that of the columns. A plain nlohmann::json would sort them by name.
  EXPECT_EQ(j[0].dump(), R"({"id":7,"last_message":"said \"no\", twice","running":true,"age_seconds":3})");
  EXPECT_EQ(j[1]["last_message"], "=HYPERLINK(\"x\")") << "JSON is no spreadsheet";
  EXPECT_TRUE(j[1]["age_seconds"].is_null());
  // No rows: the header alone, an empty array.
  l.rows.clear();
  EXPECT_EQ(ListingCsv(l), "id,last_message,running,age_seconds\r\n");
  EXPECT_EQ(ListingJson(l).dump(), "[]");
}

TEST(AuditTest, WhoAskedSaysWhetherAPersonOrWhichPartOfThePolicy) {
  const struct {
    RequestOrigin origin;
    // For a person this is the login name, and the origin is added behind it in brackets. For a
    // rule, budget or schedule it is the name of that item, and the kind goes in front. A revert's
    // text already says what it is and is shown as it stands.
    const char* by;
    const char* shown;
  } kCases[] = {
      {RequestOrigin::kCommandLine, "alice", "alice (command line)"},
      {RequestOrigin::kConsole, "anna", "anna (console)"},
      {RequestOrigin::kRevert, "revert of request #7", "revert of request #7"},
      {RequestOrigin::kRule, "premium", "rule premium"},
      {RequestOrigin::kBudget, "sales-month", "budget sales-month"},
      {RequestOrigin::kSchedule, "night", "schedule night"},
      {RequestOrigin::kUnknown, "", "(not recorded)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.shown);
    Request r;
    r.origin = c.origin;
    r.requested_by = c.by;
    EXPECT_EQ(RequestedByText(r), c.shown);
    // The name of each origin must parse back to the same origin, so a name changed on one side
    // alone fails here.
    EXPECT_EQ(ParseRequestOrigin(RequestOriginName(c.origin)), c.origin) << "read back";
  }
}

TEST(ReportTest, EachGroupCarriesItsKeyCallsAndAverage) {
  // The first group is fully priced at 70 cents. The second has one call and no cost for it, which
  // gives a sum of 0 and an unpriced count of 1.
  const std::vector<ReportRow> rows = {{"201", 3, 100, 7, 70, 0}, {"202", 1, 61, 2, 0, 1}};
  const nlohmann::ordered_json j = ReportJson(rows, ReportGroup::kExtension, Euro(100000));
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["extension"], "201");
  EXPECT_EQ(j[0]["calls"], 3);
  EXPECT_EQ(j[0]["total_seconds"], 100);
  EXPECT_EQ(j[0]["average_seconds"], 33);  // 33.3 rounds down
  EXPECT_EQ(j[0]["pulses"], 7);
  EXPECT_EQ(j[0]["cost"], "0.70");
  EXPECT_EQ(j[0]["unpriced_calls"], 0);
  // The cost is the sum of what is known, so a group with nothing priced shows "0.00". The
  // unpriced_calls beside it is what tells this apart from calls that cost nothing.
  EXPECT_EQ(j[1]["cost"], "0.00");
  EXPECT_EQ(j[1]["unpriced_calls"], 1);
  // The group chooses the name of the key field and does not check the value, so "202" passes as a
  // day here.
  EXPECT_EQ(ReportJson(rows, ReportGroup::kDay, Tariff{})[1]["day"], "202");
  EXPECT_EQ(ReportJson(rows, ReportGroup::kNumberPrefix, Tariff{})[0].count("cost"), 0u);
  EXPECT_EQ(ReportCsv(rows, ReportGroup::kMonth, Tariff{}),
            "month,calls,total_seconds,average_seconds,pulses\r\n201,3,100,33,7\r\n202,1,61,61,2\r\n");
}

// A call's person is its entry's name, else the extension; a group of no
// department or cost centre is "(none)", in every format.
TEST(DirectoryOutputTest, CallsAndReportsShowNamesAndDepartments) {
  // One call with a directory entry's fields and one without. They are set by hand here, as no
  // store takes part in this test.
  CallRecord named = Call("2026-12-01", "08:00:05", 65, "201", "0981234", 3);
  named.name = "Horvat, Ana";
  named.department = "Sales";
  named.cost_centre = "4100";
  const CallRecord unnamed = Call("2026-12-01", "09:00:00", 5, "202", "01", 1);
  EXPECT_EQ(CallPerson(named), "Horvat, Ana");
  EXPECT_EQ(CallPerson(unnamed), "202");
  EXPECT_EQ(CallsCsv({named, unnamed}, Tariff{}).substr(CallsCsv({}, Tariff{}).size()),
            "2026-12-01,08:00:05,65,201,0981234,3,main,\"Horvat, Ana\",Sales,4100\r\n"
            "2026-12-01,09:00:00,5,202,01,1,main,202,,\r\n");
  const nlohmann::ordered_json j = CallsJson({named, unnamed}, Tariff{});
  EXPECT_EQ(j[0]["name"], "Horvat, Ana");
  EXPECT_EQ(j[0]["department"], "Sales");
  EXPECT_EQ(j[0]["cost_centre"], "4100");
  EXPECT_EQ(j[1]["name"], "202");
  EXPECT_EQ(j[1]["department"], "");
  EXPECT_EQ(j[1]["cost_centre"], "");
  // The gaps are part of the check: columns are padded to their widest cell or heading and parted
  // by two spaces. "201" is filled up to the nine characters of "extension" plus two, and "Sales"
  // to the ten of "department" plus two.
  EXPECT_THAT(CallsTable({named, unnamed}, Tariff{}),
              HasSubstr("201        Horvat, Ana  Sales       0981234"));

  // The cost and the unpriced count are left out and take their defaults, which is enough because
  // these outputs have no tariff. The empty key stands for calls without a department or cost
  // centre.
  const std::vector<ReportRow> rows = {{"", 2, 70, 4}, {"Sales", 1, 65, 3}};
  EXPECT_EQ(ReportCsv(rows, ReportGroup::kDepartment, Tariff{}),
            "department,calls,total_seconds,average_seconds,pulses\r\n"
            "(none),2,70,35,4\r\nSales,1,65,65,3\r\n");
  EXPECT_EQ(ReportJson(rows, ReportGroup::kCostCentre, Tariff{})[0]["cost_centre"], "(none)");
  EXPECT_EQ(ReportJson(rows, ReportGroup::kPerson, Tariff{})[1]["person"], "Sales");
  // Numbers are aligned to the right under their headings, and the 70 seconds of the group show as
  // 0:01:10.
  EXPECT_THAT(ReportTable(rows, ReportGroup::kDepartment, Tariff{}),
              HasSubstr("department  calls    total  average  pulses\n(none)          2  0:01:10"));
  // Only a department's or cost centre's empty key means none.
  EXPECT_EQ(ReportKeyText(ReportGroup::kPerson, ""), "");
  EXPECT_EQ(ReportKeyText(ReportGroup::kCostCentre, "4100"), "4100");
}

TEST(ReportTest, AverageRoundsHalfUpAndIsZeroWithoutCalls) {
  EXPECT_EQ(AverageSeconds({"", 2, 3, 0}), 2);  // 1.5
  EXPECT_EQ(AverageSeconds({"", 3, 4, 0}), 1);  // 1.33
  // A row without calls must not lead to a division by zero.
  EXPECT_EQ(AverageSeconds({"", 0, 0, 0}), 0);
}

TEST(TableTest, ColumnsLineUpAndTheReportEndsWithATotal) {
  const std::string table = CallsTable({Call("2026-12-01", "08:00:05", 65, "201", "0981234", 3),
                                        Call("2026-12-01", "09:10:00", 3725, "2101", "01", 12)},
                                       Tariff{});
  // Compared in full, so widths, alignment and line ends are all fixed. Text is aligned to the
  // left and durations and pulses to the right, and the last column has no spaces after it. The
  // 3725 seconds are 1 hour, 2 minutes and 5 seconds.
  EXPECT_EQ(table,
            "date        time      duration  extension  name  department  number   pulses  exchange\n"
            "2026-12-01  08:00:05   0:01:05  201        201               0981234       3  main\n"
            "2026-12-01  09:10:00   1:02:05  2101       2101              01           12  main\n");
  const std::string report = ReportTable({{"201", 3, 100, 7, 70}, {"202", 1, 61, 2, 20}},
                                         ReportGroup::kExtension, Euro(100000));
  EXPECT_THAT(report, HasSubstr("extension  calls    total  average  pulses  cost EUR\n"));
  // The total's average is taken over all the calls: 161 seconds by 4 calls is 40.25, shown as
  // 0:00:40. Averaging the two group averages, 33 and 61, would give 47 instead.
  EXPECT_THAT(report, HasSubstr("total          4  0:02:41  0:00:40       9      0.90\n"));
  // Calls of unknown cost are said, in their group and in the total.
  const std::string gaps = ReportTable({{"201", 3, 100, 7, 70, 1}, {"202", 1, 61, 2, 20}},
                                       ReportGroup::kExtension, Euro(100000));
  // The known sum comes first and the number of calls it leaves out follows, so 0.70 is not read
  // as the whole cost of the group.
  EXPECT_THAT(gaps, HasSubstr("201            3  0:01:40  0:00:33       7  0.70 + 1 unknown\n"));
  EXPECT_THAT(gaps, HasSubstr("total          4  0:02:41  0:00:40       9  0.90 + 1 unknown\n"));
  const std::string priced =
      CallsTable({Priced(Call("2026-12-01", "08:00:05", 65, "201", "0981234", 3), "mobile", 38),
                  Call("2026-12-01", "09:10:00", 20, "2101", "01", 1)},
                 Euro(0));
  // With a tariff, destination and cost come after the exchange, which now needs padding as it is
  // no longer last. The cost is aligned to the right, and a call without one shows "unknown" in
  // its place.
  EXPECT_EQ(priced,
            "date        time      duration  extension  name  department  number   pulses  exchange  "
            "destination  cost EUR\n"
            "2026-12-01  08:00:05   0:01:05  201        201               0981234       3  main      "
            "mobile           0.38\n"
            "2026-12-01  09:10:00   0:00:20  2101       2101              01            1  main      "
            "              unknown\n");
}

// Every duration in one form, H:MM:SS, however short or long: a table of
// them never mixes 55:12 with 2:45:35.
TEST(TableTest, DurationsAreAlwaysHoursMinutesSeconds) {
  const struct {
    long long seconds;
    const char* shown;
  } kCases[] = {{0, "0:00:00"},       {59, "0:00:59"},      {60, "0:01:00"},
                {3312, "0:55:12"},    {3599, "0:59:59"},    {3600, "1:00:00"},
                {9935, "2:45:35"},    {360000, "100:00:00"}};
  // Minutes and seconds have two digits and hours as many as they need, with no turn to days:
  // 360000 seconds are 100:00:00. The 9935 seconds are 2 x 3600 + 45 x 60 + 35, shown as 2:45:35.
  for (const auto& c : kCases) EXPECT_EQ(FormatDuration(c.seconds), c.shown) << c.seconds;
}

TEST(MoneyTest, PricesParseIntoMillionthsAndShowWithTwoDecimals) {
  const struct {
    const char* text;
    // Empty where the text must be refused. A price needs digits on both sides of the point when
    // there is one, so "1." and ".5" fail, as do a sign, an exponent and a decimal comma.
    std::optional<long long> micros;
  } kPrices[] = {
      {"0.05", 50000},  {"12", 12000000}, {"0.000125", 125}, {"1.5", 1500000},
      {"", std::nullopt}, {"-1", std::nullopt}, {"1.", std::nullopt}, {".5", std::nullopt},
      {"0.0000001", std::nullopt},  // finer than a millionth
      {"1e3", std::nullopt},        {"1,5", std::nullopt},
  };
  for (const auto& c : kPrices) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParsePrice(c.text), c.micros);
  }
  // FormatMoney takes millionths and rounds to whole cents, each of them 10000. So 4999 is just
  // under half a cent and goes to 0.00, while 1235000 lies exactly on the half and goes up.
  EXPECT_EQ(FormatMoney(0), "0.00");
  EXPECT_EQ(FormatMoney(1234567), "1.23");
  EXPECT_EQ(FormatMoney(1235000), "1.24");  // half up
  EXPECT_EQ(FormatMoney(4999), "0.00");
  EXPECT_EQ(FormatMoney(123456789012), "123456.79");
  // The negative cases matter because -5 / 100 is 0 in whole numbers, and 0 has no sign. The minus
  // of -0.05 therefore has to be written separately from the whole part.
  const struct {
    long long cents;
    const char* text;
  } kCents[] = {{0, "0.00"},     {5, "0.05"},          {38, "0.38"},   {100, "1.00"},
                {-5, "-0.05"},   {-1234, "-12.34"},    {123456789, "1234567.89"}};
  for (const auto& c : kCents) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatCents(c.cents), c.text);
  }
  // The type is spelled out because FormatCost also takes a ReportRow. An empty value is
  // "unknown", while a row always has a sum and adds the number of its unpriced calls when there
  // are any.
  EXPECT_EQ(FormatCost(std::optional<long long>()), "unknown");
  EXPECT_EQ(FormatCost(ReportRow{"x", 2, 0, 0, 120, 0}), "1.20");
  EXPECT_EQ(FormatCost(ReportRow{"x", 4, 0, 0, 120, 2}), "1.20 + 2 unknown");
}

TEST(ReportTest, TheCostliestGroupsComeFirstTiesByKey) {
  // 201 and 203 tie at 50 cents, and 204 has three calls of unknown cost and a known sum of zero.
  const std::vector<ReportRow> rows = {
      {"201", 1, 0, 0, 50}, {"202", 1, 0, 0, 700}, {"203", 1, 0, 0, 50}, {"204", 1, 0, 0, 0, 3}};
  const auto keys = [](const std::vector<ReportRow>& r) {
    std::vector<std::string> out;
    for (const ReportRow& row : r) out.push_back(row.key);
    return out;
  };
  // The limit cuts through the tie, so the order by key decides that 201 stays and 203 goes.
  EXPECT_EQ(keys(CostliestGroups(rows, 2)), (std::vector<std::string>{"202", "201"}));
  // A limit above the number of rows gives them all. 204 comes last, as unknown costs add nothing
  // to its place.
  EXPECT_EQ(keys(CostliestGroups(rows, 10)), (std::vector<std::string>{"202", "201", "203", "204"}));
  EXPECT_TRUE(CostliestGroups(rows, 0).empty());
}

TEST(FilterTest, DatesAreCalendarDates) {
  // Leap years follow the Gregorian rule: 2000 divides by 400 and has a 29 February, while 1900
  // divides by 100 but not by 400 and has none, so that date is among the bad ones.
  for (const char* good : {"2026-12-24", "2024-02-29", "2000-02-29", "1900-01-01"}) {
    EXPECT_TRUE(IsDate(good)) << good;
  }
  for (const char* bad : {"2026-02-29", "1900-02-29", "2026-13-01", "2026-00-10", "2026-1-01",
                          "26-12-24", "2026-12-24 ", "2026/12/24", ""}) {
    EXPECT_FALSE(IsDate(bad)) << bad;
  }
  // The range runs from the first to the last day, both included, and the last follows the length
  // of the month: 29 in February 2024. A month that does not exist gives no range.
  EXPECT_EQ(MonthRange("2024-02"), std::make_pair(std::string("2024-02-01"), std::string("2024-02-29")));
  EXPECT_EQ(MonthRange("2026-12")->second, "2026-12-31");
  EXPECT_FALSE(MonthRange("2026-13"));
}

TEST(FilterTest, EachBadFieldIsNamed) {
  // Builds a filter in one line for the table. An empty text leaves that condition out, and the
  // minimum duration defaults to 0 because a single case needs it.
  const auto filter = [](const char* from, const char* to, const char* extension,
                          const char* prefix, long long min_duration = 0) {
    CallFilter f;
    f.from = from;
    f.to = to;
    f.extension = extension;
    f.number_prefix = prefix;
    f.min_duration = min_duration;
    return f;
  };
  const struct {
    CallFilter filter;
    // A part of the message is enough. Each one names the field and quotes the value given, so
    // someone who filled in several can tell which was refused.
    const char* error;  // nullptr: accepted
  } kCases[] = {
      {filter("", "", "", ""), nullptr},
      {filter("2026-12-01", "2026-12-31", "201", "09*#"), nullptr},
      {filter("2026-12-01", "2026-12-01", "", ""), nullptr},  // one day
      {filter("2026-12-32", "", "", ""), "from date \"2026-12-32\" must be YYYY-MM-DD"},
      {filter("", "yesterday", "", ""), "to date \"yesterday\" must be YYYY-MM-DD"},
      {filter("2026-12-02", "2026-12-01", "", ""), "from date 2026-12-02 is after to date 2026-12-01"},
      {filter("", "", "20 1", ""), "extension \"20 1\" must be 1 to 16 digits, '*' or '#'"},
      {filter("", "", "", "12345678901234567"), "number prefix \"12345678901234567\" must be"},
      {filter("", "", "", "1' OR 1=1"), "number prefix \"1' OR 1=1\" must be"},
      {filter("", "", "", "", -1), "the minimum duration must not be negative"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error == nullptr ? "accepted" : c.error);
    if (c.error == nullptr) {
      // An exception here is recorded as a failure of this case, and the loop goes on with the
      // others.
      EXPECT_NO_THROW(CheckCallFilter(c.filter));
    } else {
      try {
        CheckCallFilter(c.filter);
        ADD_FAILURE() << "accepted";
      } catch (const FilterError& e) {
        EXPECT_THAT(e.what(), HasSubstr(c.error));
      }
    }
  }
  // The numbers after the text are the lowest and highest value allowed, and the last argument
  // names the value for the message.
  EXPECT_EQ(ParseNumber("42", 0, 100, "limit"), 42);
  EXPECT_THROW(ParseNumber("101", 0, 100, "limit"), FilterError);
  EXPECT_THROW(ParseNumber("-1", 0, 100, "limit"), FilterError);
  EXPECT_THROW(ParseNumber("4x", 0, 100, "limit"), FilterError);
  // Twenty digits are more than a 64-bit integer holds, so this must be refused as out of range
  // and not wrap to some value that fits.
  EXPECT_THROW(ParseNumber("99999999999999999999", 0, 100, "limit"), FilterError);
  EXPECT_EQ(ParseReportGroup("number-prefix"), ReportGroup::kNumberPrefix);
  EXPECT_FALSE(ParseReportGroup("week"));
  // The list is written by hand, so a new group is tested only once it is added here. Each name
  // must parse back to its group and appear in the text that lists the choices.
  for (const ReportGroup g : {ReportGroup::kExtension, ReportGroup::kDay, ReportGroup::kMonth,
                              ReportGroup::kNumberPrefix, ReportGroup::kPerson,
                              ReportGroup::kDepartment, ReportGroup::kCostCentre}) {
    SCOPED_TRACE(ReportGroupName(g));
    EXPECT_EQ(ParseReportGroup(ReportGroupName(g)), g) << "a name reads back";
    EXPECT_THAT(ReportGroupChoices(), HasSubstr(ReportGroupName(g)));
  }
  // The key name is the heading in CSV and the field name in JSON, written with an underscore.
  // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare pointers.
  EXPECT_STREQ(ReportKeyName(ReportGroup::kCostCentre), "cost_centre");
}

}  // namespace
}  // namespace pbxhost

namespace pbxhost {
namespace {

TEST(TariffTest, TheSectionsOfTheConfigFile) {
  testing::TestDir dir;
  const std::string config = dir / "pbxhost.toml";
  testing::WriteFile(config,
                     "[tariff]\npricePerPulse = 0.05\ncurrency = \"EUR\"\n"
                     "[web]\nlisten = \"127.0.0.1:9000\"\nusersFile = \"accounts\"\n"
                     "readWithoutLogin = true\n");
  Settings s;
  // Settings are filled in from the file into the object given. The price stays as the text that
  // was written, and MakeTariff is what turns it into a number.
  LoadSettingsFile(config, &s);
  EXPECT_EQ(s.tariff.price_per_pulse, "0.05");
  EXPECT_EQ(s.web.listen, "127.0.0.1:9000");
  EXPECT_EQ(s.web.users_file, dir / "accounts");  // beside the config file
  EXPECT_TRUE(s.web.read_without_login);
  const Tariff t = MakeTariff(s.tariff);
  EXPECT_TRUE(t.set);
  // The text "0.05" in millionths: 0.05 x 1000000 = 50000.
  EXPECT_EQ(t.micros_per_pulse, 50000);
  EXPECT_EQ(t.currency, "EUR");

  // No price at all is allowed and means that no tariff is set. Once there is a price it must
  // parse, so a decimal comma is an error, and it must come with a currency.
  EXPECT_FALSE(MakeTariff(TariffSettings{}).set);
  EXPECT_THROW(MakeTariff(TariffSettings{"0,05", "EUR"}), SettingsError);
  EXPECT_THROW(MakeTariff(TariffSettings{"0.05", ""}), SettingsError);
  // The same path is written again with a key that [tariff] does not have. Refusing unknown keys
  // makes a typing mistake show at loading, where otherwise the price would just stay unset; the
  // [web] section below is held to the same rule.
  testing::WriteFile(config, "[tariff]\nprice = 1\n");
  EXPECT_THROW(LoadSettingsFile(config, &s), SettingsError);  // a misspelt key
  testing::WriteFile(config, "[web]\nport = 1\n");
  EXPECT_THROW(LoadSettingsFile(config, &s), SettingsError);
}

}  // namespace
}  // namespace pbxhost
