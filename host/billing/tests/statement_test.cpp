// A month's statement: its totals equal the store's report for the same
// month and department or extension to the cent, its events are the
// policy's of the month, and its PDF is an A4 file with the office's name,
// page numbers, the totals and embedded fonts (read back with poppler-utils).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "host/billing/filter.h"
#include "host/billing/statement.h"
#include "testkit/test_dir.h"

namespace pbxhost {
namespace {

using ::testing::HasSubstr;

// Gives each test its own store with a small directory of extensions. Tests add priced calls with
// Call, make a statement with Build, and compare it with Reported, which gets the same figures
// through the store's report instead.
class StatementTest : public ::testing::Test {
 protected:
  // Sales has three extensions and Support one, so a department statement has something to leave
  // out. The name with a non-ASCII letter is looked for later in the HTML and in the text of the
  // PDF.
  void SetUp() override {
    OpenOptions open;
    open.create = true;
    open.exchange = "main";
    store = OpenStore(dir / "pbxhost.db", open);
    store->SetDirectoryEntry({"", "201", "Ana Horvat", "Sales", "", "ana@example.com"});
    store->SetDirectoryEntry({"", "202", "Ivo Kovač", "Sales", "", ""});
    store->SetDirectoryEntry({"", "203", "", "Sales", "", ""});  // no calls
    store->SetDirectoryEntry({"", "301", "Maja", "Support", "", ""});
  }

  // Adds one priced call. The counter n makes each key and dialled number unique and varies
  // duration and pulses: the first call of a test is k1, 10:00:11, 31 seconds, 2 pulses.
  void Call(const std::string& date, const std::string& extension, long long cents,
            const std::string& destination = "national") {
    CallRecord c;
    c.key = "k" + std::to_string(++n);
    c.exchange = "main";
    c.start_date = date;
    // 10 + n % 50 stays within 10 to 59, so the seconds have two digits and are valid without
    // padding.
    c.start_time = "10:00:" + std::to_string(10 + n % 50);
    c.duration_seconds = 30 + n;
    c.extension = extension;
    c.dialled_number = "0981234" + std::to_string(n);
    c.pulses = static_cast<int>(n % 7) + 1;
    c.received_at = date + " 10:05:00";
    c.price.destination = destination;
    c.price.cost_cents = cents;
    c.price.rate = destination + " every 00:00-24:00";
    c.price.tariff = "5e1f";
    c.price.rated_at = c.received_at;
    // A failed ASSERT returns from this helper only; the calling test is marked failed but runs
    // on.
    ASSERT_TRUE(store->AddCall(c).ok());
  }

  // The one store serves as all three sources BuildStatement reads from. Pass either a department
  // or an extension and leave the other empty.
  Statement Build(const std::string& month, const std::string& department,
                  const std::string& extension) {
    return BuildStatement(*store, *store, *store, {month, department, extension, "", "", ""}, "Ured d.o.o.",
                          Tariff{true, 10000, "EUR"});
  }

  // The store's report of the month, one group.
  ReportRow Reported(const std::string& month, ReportGroup group, const std::string& key) {
    // Both ends of the range count: a call on the 31st belongs to the month's report. When no row
    // has the key, an empty row is returned, so a missing group shows up as a mismatch in the
    // caller's comparison.
    ReportQuery q;
    q.filter.from = FirstDayOf(month);
    q.filter.to = LastDayOf(month);
    q.group = group;
    for (const ReportRow& r : store->Report(q)) {
      if (r.key == key) return r;
    }
    return {};
  }

  // Declared before the store, so it is built first and destroyed last: the database file's
  // directory object outlives the store that has the file open.
  testing::TestDir dir;
  std::unique_ptr<Store> store;
  long long n = 0;
};

TEST(StatementMonthTest, MonthsAreCheckedAndEndOnTheirLastDay) {
  EXPECT_EQ(AddDays("2026-02-28", 1), "2026-03-01");
  // 2024 is a leap year, so the step back from 1 March lands on the 29th; in 2026 the step forward
  // from 28 February goes straight to March.
  EXPECT_EQ(AddDays("2024-03-01", -1), "2024-02-29");
  EXPECT_EQ(AddDays("2026-12-31", 1), "2027-01-01");
  EXPECT_EQ(Weekday("2026-12-25"), 4);  // a Friday
  EXPECT_EQ(Weekday("2026-03-02"), 0);  // a Monday
  EXPECT_EQ(DaysOf("2026-02-27", "2026-03-02"),
            (std::vector<std::string>{"2026-02-27", "2026-02-28", "2026-03-01", "2026-03-02"}));
  EXPECT_EQ(LastDayOf("2026-02"), "2026-02-28");
  EXPECT_EQ(LastDayOf("2024-02"), "2024-02-29");
  EXPECT_EQ(LastDayOf("2026-12"), "2026-12-31");
  EXPECT_EQ(LastDayOf("2026-04"), "2026-04-30");
  // A query needs a month of the form YYYY-MM that exists, and exactly one of department and
  // extension: none or both is refused, as is an extension that is not all digits.
  const struct {
    StatementQuery query;
    bool ok;
  } kCases[] = {
      {{"2026-03", "Sales", "", "", "", ""}, true},
      {{"2026-03", "", "201", "", "", ""}, true},
      {{"2026-3", "Sales", "", "", "", ""}, false},
      {{"2026-13", "Sales", "", "", "", ""}, false},
      {{"2026-03", "", "", "", "", ""}, false},
      {{"2026-03", "Sales", "201", "", "", ""}, false},
      {{"2026-03", "", "20x", "", "", ""}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query.month + " " + c.query.department + " " + c.query.extension);
    if (c.ok) {
      EXPECT_NO_THROW(CheckStatementQuery(c.query));
    } else {
      EXPECT_THROW(CheckStatementQuery(c.query), FilterError);
    }
  }
}

TEST_F(StatementTest, TotalsEqualTheReportOfTheSameMonthToTheCent) {
  // The first and last day of March are both used, to catch a range that drops an end. The calls
  // that must stay out cost 500 or 10000 cents, so letting one in would change the total plainly.
  Call("2026-03-01", "201", 38);
  Call("2026-03-01", "201", 1, "mobile");
  Call("2026-03-15", "202", 1999, "international");
  Call("2026-03-31", "202", 7);
  Call("2026-03-10", "301", 500);       // another department
  Call("2026-02-28", "201", 10000);     // another month
  Call("2026-04-01", "202", 10000);

  const Statement sales = Build("2026-03", "Sales", "");
  EXPECT_EQ(sales.total.calls, 4);
  EXPECT_EQ(sales.total.cost_cents, 38 + 1 + 1999 + 7);
  ReportRow reported = Reported("2026-03", ReportGroup::kDepartment, "Sales");
  // The two rows are labelled differently, so the key is levelled first; the comparison then
  // covers all the other fields of the row, not just the cost.
  reported.key = sales.total.key;
  EXPECT_EQ(sales.total, reported);
  EXPECT_EQ(sales.calls.size(), 4u);
  // 203 is listed though it made no call: the extensions come from the directory, not from the
  // calls found.
  EXPECT_EQ(sales.extensions, (std::vector<std::string>{"201", "202", "203"}));
  // Each breakdown divides the same four calls, so each must add up to the full 2045 cents; a call
  // dropped or counted twice in one of them shows here.
  long long by_destination = 0, by_day = 0;
  for (const ReportRow& r : sales.by_destination) by_destination += r.cost_cents;
  for (const ReportRow& r : sales.by_day) by_day += r.cost_cents;
  EXPECT_EQ(by_destination, sales.total.cost_cents);
  EXPECT_EQ(by_day, sales.total.cost_cents);

  const Statement ana = Build("2026-03", "", "201");
  reported = Reported("2026-03", ReportGroup::kExtension, "201");
  reported.key = ana.total.key;
  EXPECT_EQ(ana.total, reported);
  EXPECT_EQ(ana.calls.size(), 2u);

  const std::string csv = StatementCsv(sales);
  EXPECT_THAT(csv, HasSubstr("total,2026-03,,,,,4,"));
  // 38 + 1 + 1999 + 7 = 2045 cents, written as 20.45.
  EXPECT_THAT(csv, HasSubstr(",20.45,EUR\r\n"));
  const std::string html = StatementHtml(sales);
  EXPECT_THAT(html, HasSubstr("Ured d.o.o."));
  EXPECT_THAT(html, HasSubstr("20.45 EUR"));
  EXPECT_THAT(html, HasSubstr("Ivo Kovač (202)"));
  EXPECT_THAT(html, HasSubstr("<svg"));
}

TEST_F(StatementTest, EventsAreTheBudgetAndRuleRequestsOfTheDepartmentsExtensions) {
  // An event is listed when both its origin and its extension fit: 202 is in Sales but its request
  // came from the command line, and 301 has a budget request but belongs to Support.
  const struct {
    const char* extension;
    RequestOrigin origin;
    bool listed;
  } kCases[] = {
      {"201", RequestOrigin::kBudget, true},
      {"203", RequestOrigin::kRule, true},  // in the department, though it made no call
      {"202", RequestOrigin::kCommandLine, false},
      {"301", RequestOrigin::kBudget, false},
  };
  for (const auto& c : kCases) {
    store->EnqueueRequest({"main", "67", c.extension, "9", "", c.origin, "policy", "over budget",
                           std::string("key-") + c.extension},
                          nullptr);
  }
  // The requests are queued now, by the store's clock: the statement of
  // this month lists them.
  const std::string month = store->FindRequests({}).front().queued_at.substr(0, 7);
  const Statement sales = Build(month, "Sales", "");
  std::vector<std::string> listed;
  for (const Request& r : sales.events) listed.push_back(r.directory_number);
  EXPECT_EQ(listed, (std::vector<std::string>{"201", "203"}));
  EXPECT_THAT(StatementCsv(sales), HasSubstr("event,"));
}

// Runs a shell command and returns its standard output, read in blocks of up to 4096 bytes. The
// exit status is not looked at, so a command that fails without printing gives an empty string;
// the check for pdftotext relies on that.
std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  pclose(pipe);
  return out;
}

TEST_F(StatementTest, ThePdfIsA4WithTheOfficePageNumbersTotalsAndEmbeddedFonts) {
  if (Output("command -v pdftotext").empty()) GTEST_SKIP() << "poppler-utils is not installed";
  // 28 days of three calls make 84, one a day for 201 and two for 202. A day's costs are 10, 11
  // and 12 cents on the 1st and 280, 281 and 282 on the 28th, 12264 cents in all.
  for (int day = 1; day <= 28; ++day) {
    for (int i = 0; i < 3; ++i) {
      Call("2026-03-" + std::string(day < 10 ? "0" : "") + std::to_string(day),
           i == 0 ? "201" : "202", day * 10 + i);
    }
  }
  const Statement sales = Build("2026-03", "Sales", "");
  const std::string pdf = dir / "sales.pdf";
  WriteStatementPdf(sales, pdf);

  const std::string info = Output("pdfinfo " + pdf);
  // 210 x 297 mm in points of 1/72 inch.
  EXPECT_THAT(info, HasSubstr("595.276 x 841.89 pts (A4)"));
  const std::string text = Output("pdftotext -layout " + pdf + " -");
  EXPECT_THAT(text, HasSubstr("Ured d.o.o."));
  EXPECT_THAT(text, HasSubstr("Department Sales, 2026-03"));
  EXPECT_THAT(text, HasSubstr("84 calls"));
  EXPECT_THAT(text, HasSubstr("cost " + FormatCents(sales.total.cost_cents) + " EUR"));
  EXPECT_THAT(text, HasSubstr("Ivo Kovač (202)"));
  // 84 calls do not fit one page: every page says its number of all.
  const int pages = std::stoi(info.substr(info.find("Pages:") + 6));
  // With a single page the loop below would prove little about the numbering, so the data must
  // fill at least two.
  EXPECT_GE(pages, 2);
  for (int p = 1; p <= pages; ++p) {
    EXPECT_THAT(text, HasSubstr("Page " + std::to_string(p) + " of " + std::to_string(pages)));
  }
  const std::string fonts = Output("pdffonts " + pdf);
  EXPECT_THAT(fonts, HasSubstr("DejaVuSans"));
  std::istringstream lines(fonts);
  std::string line;
  int listed = 0;
  while (std::getline(lines, line)) {
    // Skips the heading and the ruled line of the listing, which name no font.
    if (line.find("DejaVuSans") == std::string::npos) continue;
    ++listed;
    // The columns: name type encoding emb sub uni object ID.
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    ASSERT_GE(f.size(), 5u);
    // Counted from the end, because the type can be several words, such as "CID TrueType". The
    // object ID is two numbers, so the last five fields are emb, sub, uni and those two.
    EXPECT_EQ(f[f.size() - 5], "yes") << line;
  }
  // Without this, a listing with no matching font would pass, as the loop would have checked
  // nothing.
  EXPECT_GE(listed, 1);
}

}  // namespace
}  // namespace pbxhost

namespace pbxhost {
namespace {

TEST(StatementScheduleTest, EachScheduleOwesTheLatestPeriodDueByToday) {
  StatementSchedule monthly;
  monthly.name = "m";
  monthly.department = "Sales";
  monthly.day = 3;
  StatementSchedule weekly = monthly;
  // A copy of the monthly schedule, so day = 3 is still set; a weekly schedule must go by its
  // weekday alone.
  weekly.weekly = true;
  weekly.weekday = 0;  // Monday
  // Find the latest due day up to today, then take the full period before it. Monthly on
  // 2026-03-02: the 3rd is not reached, so the last due day was 3 February, which owes January.
  // Weekly on Sunday 2026-03-15: the last Monday was the 9th, which owes the 2nd to the 8th.
  const struct {
    const StatementSchedule* schedule;
    const char* today;
    const char* key;
    const char* from;  // the query's; "" a whole month
    const char* to;
  } kCases[] = {
      {&monthly, "2026-03-03", "2026-02", "", ""},   // its day: last month
      {&monthly, "2026-03-31", "2026-02", "", ""},
      {&monthly, "2026-03-02", "2026-01", "", ""},   // before its day: the month before
      {&monthly, "2026-01-10", "2025-12", "", ""},   // over the year's end
      {&monthly, "2026-01-01", "2025-11", "", ""},
      {&weekly, "2026-03-09", "2026-03-02", "2026-03-02", "2026-03-08"},  // a Monday
      {&weekly, "2026-03-15", "2026-03-02", "2026-03-02", "2026-03-08"},  // the Sunday after
      {&weekly, "2026-03-03", "2026-02-23", "2026-02-23", "2026-03-01"},  // over a month's end
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.schedule->weekly ? "weekly " : "monthly ") + c.today);
    const StatementPeriod p = DuePeriod(*c.schedule, c.today);
    // The key names the period: the month itself, or the Monday on which the week starts.
    EXPECT_EQ(p.key, c.key);
    EXPECT_EQ(p.query.from, c.from);
    EXPECT_EQ(p.query.to, c.to);
    EXPECT_EQ(p.query.department, "Sales");
    EXPECT_NO_THROW(CheckStatementQuery(p.query));
  }
}

TEST(StatementScheduleTest, TablesAreReadAndWhatIsWrongIsRefusedWithItsLine) {
  // Keys outside the [[statements]] tables, such as database, are passed over. The first table
  // names a manager and no addresses, which is enough of a recipient, and no format, which gives
  // pdf.
  const std::vector<StatementSchedule> read = ParseStatementSchedules(
      "database = \"x.db\"\n"
      "[[statements]]\nname = \"sales\"\ndepartment = \"Sales\"\nevery = \"month\"\nday = 2\n"
      "manager = \"201\"\n"
      "[[statements]]\nname = \"ana\"\nextension = \"201\"\nevery = \"week\"\n"
      "weekday = \"friday\"\nto = [\"a@example.com\", \"b@example.com\"]\nformat = \"csv\"\n",
      "p.toml");
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].department, "Sales");
  EXPECT_FALSE(read[0].weekly);
  EXPECT_EQ(read[0].day, 2);
  EXPECT_EQ(read[0].manager, "201");
  EXPECT_EQ(read[0].format, "pdf");
  EXPECT_TRUE(read[1].weekly);
  // Weekday names become the numbers Weekday returns, 0 for Monday, so friday is 4.
  EXPECT_EQ(read[1].weekday, 4);
  EXPECT_EQ(read[1].to, (std::vector<std::string>{"a@example.com", "b@example.com"}));
  EXPECT_EQ(read[1].format, "csv");

  // Complete but for "every", so the cases built on it add that key and, except for the first, one
  // more line that is wrong. The later cases spell out their own table to leave out or spoil a
  // basic key.
  const std::string good = "name = \"s\"\ndepartment = \"Sales\"\nto = [\"a@example.com\"]\n";
  const struct {
    std::string table;
    const char* why;
  } kCases[] = {
      {good + "every = \"day\"\n", "every must be"},
      {good + "every = \"month\"\nday = 29\n", "day must be"},
      {good + "every = \"week\"\nweekday = \"fri\"\n", "weekday must be"},
      {good + "every = \"month\"\nformat = \"doc\"\n", "format must be"},
      {good + "every = \"month\"\ncolour = 1\n", "has no key"},
      {"name = \"s\"\ndepartment = \"Sales\"\nevery = \"month\"\n", "say whom"},
      {"name = \"s\"\nextension = \"20x\"\nto = [\"a@example.com\"]\nevery = \"month\"\n", "s: "},
      {"name = \"s\"\nto = [\"a@example.com\"]\nevery = \"month\"\n", "one of department"},
      {"name = \"s\"\ndepartment = \"D\"\nto = [\"nobody\"]\nevery = \"month\"\n", "no e-mail"},
      {"name = \"s t\"\ndepartment = \"D\"\nto = [\"a@b.c\"]\nevery = \"month\"\n", "name must"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.table);
    try {
      ParseStatementSchedules("x = 1\n[[statements]]\n" + c.table, "p.toml");
      // Reached only when the table was accepted; an exception of another type is not caught here
      // and fails the test too.
      ADD_FAILURE() << "taken";
    } catch (const FilterError& e) {
      EXPECT_THAT(e.what(), HasSubstr("p.toml:2: [[statements]] "));
      EXPECT_THAT(e.what(), HasSubstr(c.why));
    }
  }
  // The two tables are alike and each is complete, so the repeated name is what gets them refused.
  EXPECT_THROW(ParseStatementSchedules("[[statements]]\n" + good + "every = \"month\"\n"
                                       "[[statements]]\n" + good + "every = \"month\"\n", "p.toml"),
               FilterError) << "a name twice";
}

}  // namespace
}  // namespace pbxhost
