// The SQLite store's reads of calls for a period or an extension walk an
// index: EXPLAIN QUERY PLAN of the very texts the store runs, with the
// same bindings, names an index and never a scan of the calls table; the
// reads that name the calls find each one's directory entries by the
// directory's primary key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "host/store/sqlite_call_queries.h"
#include "testkit/test_dir.h"

namespace pbxhost {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Asks SQLite how it would run the statements the store builds, and requires that they walk the
// intended index or key instead of a whole table. Plan puts EXPLAIN QUERY PLAN before a text,
// binds its parameters and joins the steps into one string, a line each, which the tests search
// for phrases. The first test covers reads of the calls themselves, the second the reports
// answered from totals. Both let OpenStore lay the schema and close, then open the file again with
// plain sqlite3, because Plan needs the raw handle.
std::string Plan(sqlite3* db, const char* sql, const CallFilter& filter, bool list,
                 const TotalsPeriod* period = nullptr) {
  sqlite3_stmt* stmt = nullptr;
  const std::string text = std::string("EXPLAIN QUERY PLAN ") + sql;
  // An ASSERT does not compile in a function that returns a value, so a text that fails to prepare
  // is reported here without stopping the test.
  EXPECT_EQ(sqlite3_prepare_v2(db, text.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  BindCallFilter(stmt, filter);
  if (list) {
    // Only the list texts have these two parameters. A limit of 0 or less is bound as -1, since
    // SQLite reads a negative LIMIT as none while 0 would return no rows.
    sqlite3_bind_int64(stmt, 8, filter.limit > 0 ? filter.limit : -1);
    sqlite3_bind_int64(stmt, 9, filter.offset);
  }
  if (period != nullptr) BindTotalsPeriod(stmt, *period);
  std::string plan;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    // Column 3 is the step's description. It is copied at once because the pointer holds only
    // until the next step.
    plan += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
    plan += "\n";
  }
  sqlite3_finalize(stmt);
  return plan;
}

TEST(CallQueryPlanTest, PeriodsAndExtensionsUseAnIndexAndNamesThePrimaryKey) {
  testing::TestDir dir;
  const std::string path = dir / "plan.db";
  OpenOptions create;
  create.create = true;
  OpenStore(path, create).reset();  // the schema at its current version
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // SQLite keeps SQL functions per connection, so those the store's texts call have to be
  // registered on this handle too.
  ASSERT_TRUE(AddCallFunctions(db));

  const auto filter = [](const char* from, const char* to, const char* extension,
                         const char* prefix = "") {
    CallFilter f;
    f.from = from;
    f.to = to;
    f.extension = extension;
    f.number_prefix = prefix;
    return f;
  };
  const auto searched = [](CallFilter f, const char* search, int hidden = 0) {
    f.search = search;
    f.hidden_digits = hidden;
    return f;
  };
  const struct {
    const char* what;
    CallFilter filter;
    // The index the filter must lead to: an extension takes calls_by_extension even beside a
    // month, and without one the dates take calls_by_date. A search or a prefix changes nothing in
    // this.
    const char* index;
  } kCases[] = {
      {"a month and a search", searched(filter("2026-06-01", "2026-06-30", ""), "ana"),
       "calls_by_date"},
      {"a search with digits hidden", searched(filter("2026-06-01", "2026-06-30", ""), "091", 3),
       "calls_by_date"},
      {"an extension and a search", searched(filter("", "", "237"), "091"), "calls_by_extension"},
      {"a day", filter("2026-06-15", "2026-06-15", ""), "calls_by_date"},
      {"a month", filter("2026-06-01", "2026-06-30", ""), "calls_by_date"},
      {"from a date on", filter("2026-06-01", "", ""), "calls_by_date"},
      {"up to a date", filter("", "2026-06-30", ""), "calls_by_date"},
      {"a day and a prefix", filter("2026-06-15", "2026-06-15", "", "0912"), "calls_by_date"},
      {"an extension", filter("", "", "237"), "calls_by_extension"},
      {"an extension in a month", filter("2026-06-01", "2026-06-30", "237"), "calls_by_extension"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Each read's plan, and whether it names the calls from the directory.
    struct Read {
      std::string what, plan;
      bool named;
    };
    // The flag inside Plan says whether to bind limit and offset, the last one whether the
    // directory is joined. They happen to agree here, but a report by person has false and true.
    std::vector<Read> plans = {{"list", Plan(db, ListCallsSql(c.filter), c.filter, true), true},
                               {"count", Plan(db, CountCallsSql(c.filter), c.filter, false), false},
                               {"week hours", Plan(db, DayHoursSql(c.filter), c.filter, false), false}};
    for (const ReportGroup g : {ReportGroup::kExtension, ReportGroup::kDay, ReportGroup::kMonth,
                                ReportGroup::kNumberPrefix, ReportGroup::kPerson,
                                ReportGroup::kDepartment, ReportGroup::kCostCentre,
                                ReportGroup::kDestination}) {
      ReportQuery q;
      q.filter = c.filter;
      q.group = g;
      const bool named = g == ReportGroup::kPerson || g == ReportGroup::kDepartment ||
                         g == ReportGroup::kCostCentre;
      plans.push_back({"report", Plan(db, ReportSql(q), c.filter, false), named});
    }
    // Another order makes another text, and the filter's index must still find the rows in it.
    CallFilter costliest = c.filter;
    costliest.order = CallOrder::kCostliest;
    plans.push_back({"costliest", Plan(db, ListCallsSql(costliest), costliest, true), true});
    for (const auto& [read, plan, named] : plans) {
      SCOPED_TRACE(read + ":\n" + plan);
      EXPECT_THAT(plan, HasSubstr(std::string("USING INDEX ") + c.index));
      // A walk of the entire index reads "SCAN calls USING INDEX" and would pass the check above,
      // so it is refused here.
      EXPECT_THAT(plan, Not(HasSubstr("SCAN calls")));
      // The line break is the one Plan adds; it ends the name, so longer names that begin with c
      // do not match.
      EXPECT_THAT(plan, Not(HasSubstr("SCAN c\n")));
      // A call's directory entries: its exchange's own and the shared one,
      // each one lookup by the whole key, never a walk of the directory.
      if (!named) continue;
      EXPECT_THAT(plan, HasSubstr("SEARCH de USING PRIMARY KEY (extension=? AND exchange=?)"));
      EXPECT_THAT(plan, HasSubstr("SEARCH ds USING PRIMARY KEY (extension=? AND exchange=?)"));
      EXPECT_THAT(plan, Not(HasSubstr("SCAN d")));
      // SQLite says AUTOMATIC when it builds a temporary index for one query, which means reading
      // the table through first.
      EXPECT_THAT(plan, Not(HasSubstr("AUTOMATIC")));
    }
  }
  sqlite3_close(db);
}

// A report from the totals walks their primary keys by the ranges of the
// period's months and days, whatever else the filter says.
TEST(CallQueryPlanTest, ReportsFromTheTotalsWalkTheirKeys) {
  testing::TestDir dir;
  const std::string path = dir / "plan.db";
  OpenOptions create;
  create.create = true;
  OpenStore(path, create).reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  CallFilter month;
  month.from = "2026-06-01";
  month.to = "2026-06-30";
  // 20 May to 10 August holds June and July whole and leaves loose days at both ends, so it needs
  // month totals and day totals together.
  CallFilter ragged = month;
  ragged.from = "2026-05-20";
  ragged.to = "2026-08-10";
  ragged.extension = "237";
  CallFilter exchange = month;
  exchange.exchange = "main";
  int exchange_totals = 0;
  for (const CallFilter& f : {month, ragged, exchange}) {
    for (const ReportGroup g : {ReportGroup::kExtension, ReportGroup::kDay, ReportGroup::kMonth,
                                ReportGroup::kDestination, ReportGroup::kPerson,
                                ReportGroup::kDepartment, ReportGroup::kCostCentre}) {
      ReportQuery q;
      q.filter = f;
      q.group = g;
      ASSERT_TRUE(TotalsCanAnswer(q));
      const bool named = g == ReportGroup::kPerson || g == ReportGroup::kDepartment ||
                         g == ReportGroup::kCostCentre;
      // Split for the same filter and group as the text, since Plan binds these ranges into it.
      const TotalsPeriod period = SplitPeriod(f, g);
      const std::string plan = Plan(db, TotalsReportSql(q), f, false, &period);
      SCOPED_TRACE(f.from + ".." + f.to + ":\n" + plan);
      if (ExchangeTotalsAnswer(q)) {
        ++exchange_totals;
        EXPECT_THAT(plan, HasSubstr("SEARCH exchange_totals_by_day USING PRIMARY KEY (day>? AND day<?)"));
      } else {
        // Names belong to extensions, so reports by person, department or cost centre need the
        // totals kept per extension, as the report by extension does.
        const std::string months = g == ReportGroup::kExtension || named
                                       ? "extension_totals_by_month"
                                       : "call_totals_by_month";
        const std::string days = g == ReportGroup::kExtension || named
                                     ? "extension_totals_by_day"
                                     : "call_totals_by_day";
        // SQLite prints > and < for inclusive bounds too, so these phrases prove a range on the
        // key but not where it ends. Both searches are expected even for a whole June.
        EXPECT_THAT(plan, HasSubstr("SEARCH " + months + " USING PRIMARY KEY (month>? AND month<?)"));
        EXPECT_THAT(plan, HasSubstr("SEARCH " + days + " USING PRIMARY KEY (day>? AND day<?)"));
      }
      // The names stop before _by_month and _by_day, so each check covers both tables.
      EXPECT_THAT(plan, Not(HasSubstr("SCAN call_totals")));
      EXPECT_THAT(plan, Not(HasSubstr("SCAN exchange_totals")));
      EXPECT_THAT(plan, Not(HasSubstr("SCAN extension_totals")));
      // Refuses any step on the calls table or its indexes, searches included: the totals must
      // answer alone.
      EXPECT_THAT(plan, Not(HasSubstr(" calls")));
      // Each extension's entries, one lookup by the whole key each.
      if (!named) continue;
      EXPECT_THAT(plan, HasSubstr("SEARCH de USING PRIMARY KEY (extension=? AND exchange=?)"));
      EXPECT_THAT(plan, HasSubstr("SEARCH ds USING PRIMARY KEY (extension=? AND exchange=?)"));
      EXPECT_THAT(plan, Not(HasSubstr("SCAN d")));
    }
  }
  // Two groups times the two filters without an extension make 4; ragged names 237. The count also
  // shows that the exchange branch was really taken.
  EXPECT_EQ(exchange_totals, 4) << "per day and per month, of every extension";
  sqlite3_close(db);
}

}  // namespace
}  // namespace pbxhost
