// What every store engine must do, whatever it is built on.
#include "host/store/tests/store_contract.h"

#include <gmock/gmock.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include "host/store/postgresql_migrations.h"
#include "host/store/sqlite_migrations.h"

// The filter cases name only the fields they set; the rest keep their
// defaults, which is the point.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pbxhost::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Leaves call_key empty: the tests expect the store to fill it in when a call naming this line in
// its line_key is stored. The key also goes into the text, so two lines with different keys differ
// in both fields and a mix-up of rows shows in either.
RecordLine Line(const std::string& key, const std::string& received_at, LineFate fate,
                const std::string& exchange = "central") {
  RecordLine l;
  l.key = key;
  l.exchange = exchange;
  l.received_at = received_at;
  l.text = "0315143205 2500 12 M ...  " + key;
  l.fate = fate;
  return l;
}

// Makes a call that is not suspect and has neither a line nor a price; a test sets those
// afterwards where it needs them. received_at is put together from the start, so a call of
// "2024-03-15" and "14:32:30" is received at "2024-03-15 14:32:30", whatever time the line stored
// with it carries.
CallRecord Call(const std::string& key, const std::string& date, const std::string& time,
                const std::string& extension, const std::string& dialled, long long seconds,
                int pulses, const std::string& exchange = "central") {
  CallRecord c;
  c.key = key;
  c.exchange = exchange;
  c.start_date = date;
  c.start_time = time;
  c.duration_seconds = seconds;
  c.extension = extension;
  c.dialled_number = dialled;
  c.pulses = pulses;
  c.received_at = date + " " + time;
  return c;
}

// The lease of `exchange` for a host of this machine named `owner`; the
// token its calls on the queue carry.
LeaseToken HoldLease(CommandLease& leases, const std::string& exchange,
                     const std::string& owner = "vm:100:a", int stale_seconds = 15) {
  // The pid is that of this live test process, so a lease taken here does not look like one left
  // by a dead process. With stale_seconds at -1 even a heartbeat of this very moment counts as too
  // old, which lets a test take over a lease at once instead of waiting.
  const LeaseHolder me{owner, "vm", getpid(), ""};
  LeaseHolder holder;
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so cannot
  // stand in a function that returns a LeaseToken. When the lease is refused, the test is marked
  // failed but goes on with whatever generation `holder` was given.
  EXPECT_TRUE(leases.AcquireLease(exchange, me, stale_seconds, &holder)) << owner;
  EXPECT_EQ(holder.owner, owner);
  return {exchange, holder.generation};
}

// `call` as the host stores it once priced: its destination and cost in
// cents (nullopt: no rate held).
CallRecord Priced(CallRecord call, const std::string& destination,
                  std::optional<long long> cents) {
  // With no cents the rate stays empty while destination, tariff and rated_at are still set. That
  // is a call which was rated but whose cost is unknown, and it differs from a call that did not
  // go through here, whose rated_at is empty. The tests on stored prices rely on that difference.
  call.price.destination = destination;
  call.price.cost_cents = cents;
  call.price.rate = cents ? destination + " every 00:00-24:00" : "";
  call.price.tariff = "f00d";
  call.price.rated_at = call.received_at;
  return call;
}

// Keeps the order of the calls, so a comparison of keys checks the sorting as well as the
// selection.
std::vector<std::string> Keys(const std::vector<CallRecord>& calls) {
  std::vector<std::string> out;
  for (const CallRecord& c : calls) out.push_back(c.key);
  return out;
}

// BillingArchive: a month's rows out and back (`pbxhost archive`).

TEST_P(StoreContract, AMonthsRowsAreItsCallsTheirLinesAndItsLinesOfNoCall) {
  // A January call whose line came on the 1st of February, a line of no
  // call in January, one in February, and a February call.
  RecordLine late = Line("l-jan", "2026-02-01 00:00:04", LineFate::kStored);
  // The call starts ten seconds before the end of January and its line is received four seconds
  // into February. This pair shows which month a line belongs to: a line with a call goes by the
  // start of its call, a line without one by the time it was received.
  CallRecord jan = Priced(Call("c-jan", "2026-01-31", "23:59:50", "201", "091555", 70, 2),
                          "mobile", 38);
  jan.line_key = late.key;
  ASSERT_TRUE(store->AddLineAndCall(late, jan).ok());
  ASSERT_TRUE(store->AddLine(Line("l-int", "2026-01-10 09:00:00", LineFate::kInternal)).ok());
  ASSERT_TRUE(store->AddLine(Line("l-feb", "2026-02-02 09:00:00", LineFate::kShort)).ok());
  ASSERT_TRUE(store->AddCall(Call("c-feb", "2026-02-03", "10:00:00", "202", "01", 5, 1)).ok());

  // The month given is a bound that is itself left out. February holds rows too, yet asking with
  // "2026-02" names January alone, and "2026-03" is needed to see both.
  EXPECT_THAT(store->MonthsWithRows("2026-02"), ElementsAre("2026-01"));
  EXPECT_THAT(store->MonthsWithRows("2026-03"), ElementsAre("2026-01", "2026-02"));
  EXPECT_TRUE(store->MonthsWithRows("2026-01").empty());

  std::vector<CallRecord> calls;
  // Months are read through a callback, one row at a time. c-feb must not turn up here, and the
  // January call must come back with its link and its price, since an archive made without them
  // could not restore them.
  store->ReadMonthCalls("2026-01", [&](const CallRecord& c) { calls.push_back(c); });
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].key, "c-jan");
  EXPECT_EQ(calls[0].line_key, "l-jan");
  EXPECT_EQ(calls[0].price.cost_cents, 38);
  std::vector<std::string> lines;
  store->ReadMonthLines("2026-01", [&](const RecordLine& l) { lines.push_back(l.key); });
  // l-jan comes before l-int although it was received three weeks later, so the time received is
  // not the order expected here. In February's lines below, l-jan must be missing: a line read for
  // two months would be archived twice.
  EXPECT_THAT(lines, ElementsAre("l-jan", "l-int"));
  lines.clear();
  store->ReadMonthLines("2026-02", [&](const RecordLine& l) { lines.push_back(l.key); });
  EXPECT_THAT(lines, ElementsAre("l-feb"));

  // Removed by key: a key not there is passed over; the totals stay.
  ReportQuery by_month;
  by_month.group = ReportGroup::kMonth;
  // Taken before anything is deleted. The query leaves from_rows unset, so it is answered from the
  // stored totals, and those have to outlive the rows: the same report is compared again after the
  // deletion and after the restoration.
  const std::vector<ReportRow> totals = store->Report(by_month);
  // The result counts the rows that were really removed, 1 for the two keys here. An unknown key
  // is no error, so a deletion that was cut short can be run again with the same keys.
  EXPECT_EQ(store->DeleteCalls({"c-jan", "nothing"}), 1);
  EXPECT_EQ(store->DeleteLines({"l-jan", "l-int"}), 2);
  EXPECT_EQ(store->Report(by_month), totals);
  EXPECT_THAT(store->MonthsWithRows("2026-02"), ::testing::IsEmpty());

  // Back by key, the line first, and linked; the second time nothing is new.
  for (const long long expected : {1, 0}) {
    // The count returned is of rows newly put back: 2 lines and 1 call on the first pass, 0 and 0
    // on the second. `late` carries no call_key, so the link found further down must come from the
    // restored call's line_key.
    EXPECT_EQ(store->RestoreLines({late, Line("l-int", "2026-01-10 09:00:00",
                                              LineFate::kInternal)}),
              expected * 2);
    // The false says not to add the call to the totals. January's totals still hold c-jan from
    // when it was first stored, and adding it again would count it twice, which the next
    // comparison would show.
    EXPECT_EQ(store->RestoreCalls({jan}, false), expected);
  }
  EXPECT_EQ(store->Report(by_month), totals);
  calls.clear();
  store->ReadMonthCalls("2026-01", [&](const CallRecord& c) { calls.push_back(c); });
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].line_key, "l-jan");
  const std::vector<RecordLine> all_lines = store->ListLines("");
  const auto back = std::find_if(all_lines.begin(), all_lines.end(),
                                 [](const RecordLine& l) { return l.key == "l-jan"; });
  // A fatal check, because the next line reads through the iterator; at the end of the list there
  // is no row to read.
  ASSERT_NE(back, all_lines.end());
  EXPECT_EQ(back->call_key, "c-jan");

  // A call put back with its totals counts in them as a new call does.
  EXPECT_EQ(store->RestoreCalls({Call("c-new", "2026-01-05", "08:00:00", "201", "01", 9, 1)},
                                true),
            1);
  // One row per month, January first. The totals held one January call, c-jan; c-new is restored
  // with true, so January now reports 1 + 1 = 2 calls while February keeps its own row.
  const std::vector<ReportRow> after = store->Report(by_month);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].calls, totals[0].calls + 1);
}

// One record is kept per month. February is written before January and the list still comes back
// by month. Writing February again with `deleting` turned off replaces the record as a whole
// instead of adding a second one, and a forgotten month is found neither in the list nor by name.
TEST_P(StoreContract, ArchivedMonthsAreRecordedOverwrittenAndForgotten) {
  EXPECT_TRUE(store->ArchivedMonths().empty());
  const ArchivedMonth feb{"2026-02", "/a/calls-2026-02.csv.zst", 5, 7, true, "2026-03-01 03:00:00"};
  const ArchivedMonth jan{"2026-01", "/a/calls-2026-01.csv.zst", 1, 2, false, "2026-03-01 02:00:00"};
  store->SetArchivedMonth(feb);
  store->SetArchivedMonth(jan);
  EXPECT_THAT(store->ArchivedMonths(), ElementsAre(jan, feb));
  ArchivedMonth done = feb;
  done.deleting = false;
  store->SetArchivedMonth(done);
  EXPECT_EQ(store->FindArchivedMonth("2026-02"), done);
  store->ForgetArchivedMonth("2026-01");
  EXPECT_THAT(store->ArchivedMonths(), ElementsAre(done));
  EXPECT_EQ(store->FindArchivedMonth("2026-01"), std::nullopt);
}

// BillingWriter and BillingReader: what the spool writes, and what the
// console, `calls` and `report` read back.

TEST_P(StoreContract, ACallAndItsLineAreStoredOnceWhateverIsReplayed) {
  const RecordLine line = Line("l1", "2024-03-15 14:35:01", LineFate::kStored);
  CallRecord call = Call("c1", "2024-03-15", "14:32:30", "201", "0915551234", 150, 12);
  // The link is set by the caller. The store derives the other direction from it, as the check of
  // the line's call_key at the end of this test shows.
  call.line_key = "l1";
  EXPECT_EQ(store->AddLineAndCall(line, call).status, WriteStatus::kOk);
  // A spool replayed after a kill hands the same keys again.
  EXPECT_EQ(store->AddLineAndCall(line, call).status, WriteStatus::kDuplicate);
  // The call and the line are also offered one at a time, so a key stored as part of a pair is
  // recognised by the single writes as well. The list further down holds two calls and one line,
  // which proves that none of the replays left a row.
  EXPECT_EQ(store->AddCall(call).status, WriteStatus::kDuplicate);
  EXPECT_EQ(store->AddLine(line).status, WriteStatus::kDuplicate);
  // Text that would change a statement built by hand stays data.
  const CallRecord odd = Call("c2'); DROP TABLE calls; --", "2024-03-15", "15:00:00", "202",
                              "1'); DROP TABLE calls; --", 10, 1);
  EXPECT_EQ(store->AddCall(odd).status, WriteStatus::kOk);

  CallFilter all;
  // Suspect calls are left out of a list by default. Asking for them here makes the count of two
  // cover whatever was stored, so a replayed row could not hide behind the flag.
  all.include_suspect = true;
  const std::vector<CallRecord> rows = store->ListCalls(all);
  ASSERT_EQ(rows.size(), 2u);
  const CallRecord& r = rows[0];
  EXPECT_EQ(r.key, "c1");
  EXPECT_EQ(r.exchange, "central");
  EXPECT_EQ(r.start_date, "2024-03-15");
  EXPECT_EQ(r.start_time, "14:32:30");
  EXPECT_EQ(r.duration_seconds, 150);
  EXPECT_EQ(r.extension, "201");
  EXPECT_EQ(r.dialled_number, "0915551234");
  EXPECT_EQ(r.pulses, 12);
  // This is the call's own received_at, which the Call helper takes from the start. The line keeps
  // 14:35:01, checked below, so neither time may be copied over the other when the two are stored
  // together.
  EXPECT_EQ(r.received_at, "2024-03-15 14:32:30");
  EXPECT_EQ(r.line_key, "l1");
  EXPECT_FALSE(r.suspect);
  EXPECT_GT(r.id, 0);
  EXPECT_EQ(rows[1].dialled_number, "1'); DROP TABLE calls; --");
  EXPECT_EQ(rows[1].line_key, "");

  const std::vector<RecordLine> lines = store->ListLines("");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].key, "l1");
  EXPECT_EQ(lines[0].fate, LineFate::kStored);
  // The line was handed over without a call_key; the store reports the link from the line's side
  // because the call named "l1".
  EXPECT_EQ(lines[0].call_key, "c1");
  EXPECT_EQ(lines[0].text, line.text);
  EXPECT_EQ(lines[0].received_at, "2024-03-15 14:35:01");
}

// Five calls on two exchanges and one line-noise call.
void AddSampleCalls(BillingWriter& store) {
  // The order here is chosen to make sorting visible: b is stored before c but starts an hour
  // later on the same day. d and e share one start on different exchanges, and the lists expect
  // them in the order they were stored.
  const CallRecord calls[] = {
        Call("a", "2024-02-28", "23:59:00", "201", "0915551234", 60, 2),
        Call("b", "2024-03-01", "08:00:00", "202", "0915559999", 300, 9),
        Call("c", "2024-03-01", "07:00:00", "201", "021444555", 30, 1),
        Call("d", "2024-03-15", "12:00:00", "203", "0038591222", 600, 20),
        Call("e", "2024-03-15", "12:00:00", "201", "0915550000", 5, 1, "branch"),
    };
  // A fatal assertion in a helper leaves the helper and not the test that called it. After a
  // failure here the test runs on with fewer calls, so the first failure reported is the one to
  // look at.
  for (const CallRecord& c : calls) ASSERT_TRUE(store.AddCall(c).ok());
  CallRecord noise = Call("n", "2024-03-02", "10:00:00", "M T0", "0915551111", 40, 3);
  noise.suspect = true;
  ASSERT_TRUE(store.AddCall(noise).ok());
}

TEST_P(StoreContract, FiltersSelectAndOrderCalls) {
  AddSampleCalls(*store);
  // The bounds take in their own values: a `to` of "2024-03-01" keeps that day's calls, and a
  // minimum of 300 keeps b, which lasts exactly 300 seconds. The prefix "%" finds nothing because
  // it is plain text and no wildcard. With offset 3 the list a, c, b, d, e leaves d and e.
  const struct {
    const char* name;
    CallFilter filter;
    std::vector<std::string> keys;
  } kCases[] = {
      {"all but noise", {}, {"a", "c", "b", "d", "e"}},
      {"with noise", {.include_suspect = true}, {"a", "c", "b", "n", "d", "e"}},
      {"exchange", {.exchange = "central"}, {"a", "c", "b", "d"}},
      {"from", {.from = "2024-03-01"}, {"c", "b", "d", "e"}},
      {"to", {.to = "2024-03-01"}, {"a", "c", "b"}},
      {"from and to", {.from = "2024-03-01", .to = "2024-03-01"}, {"c", "b"}},
      {"extension", {.extension = "201"}, {"a", "c", "e"}},
      {"prefix", {.number_prefix = "09155"}, {"a", "b", "e"}},
      {"no match", {.number_prefix = "%"}, {}},
      {"min duration", {.min_duration = 300}, {"b", "d"}},
      {"limit", {.limit = 2}, {"a", "c"}},
      {"limit and offset", {.limit = 2, .offset = 3}, {"d", "e"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Keys(store->ListCalls(c.filter)), c.keys);
    // The page is taken off the filter so that the list is as long as the count. With limit 2
    // still set, the list would have 2 rows where the count says 5.
    CallFilter uncut = c.filter;
    uncut.limit = 0;
    uncut.offset = 0;
    EXPECT_EQ(store->CountCalls(uncut), static_cast<long long>(store->ListCalls(uncut).size()));
    std::vector<std::string> each;
    // The reader returns true to ask for the next call. EachCall has to honour the same filter,
    // limit, offset and order as ListCalls, because exports walk the calls this way.
    store->EachCall(c.filter, [&](const CallRecord& call) {
      each.push_back(call.key);
      return true;
    });
    EXPECT_EQ(each, c.keys) << "EachCall";
  }
}

// ListCalls and EachCall sort by each column either way, ties by start,
// text by its bytes, calls of unknown cost last both ways.
TEST_P(StoreContract, CallsSortByEachColumnEitherWay) {
  const auto priced = [](CallRecord c, const std::string& destination,
                         std::optional<long long> cents) {
    c.price = {destination, cents, cents ? "r" : "", "t", c.received_at};
    return c;
  };
  // The calls are chosen so that columns have ties. k3 and k4 both last 60 seconds and k2 and k4
  // share extension 201; in either direction the earlier start comes first within a tie. So
  // duration descending gives k2, k3, k4, k1 and not k2, k4, k3, k1.
  for (const CallRecord& c :
       {priced(Call("k1", "2024-03-01", "10:00:00", "202", "0915", 30, 3), "mobile", 30),
        priced(Call("k2", "2024-03-01", "09:00:00", "201", "0800", 90, 1, "branch"), "free", 10),
        priced(Call("k3", "2024-03-02", "08:00:00", "210", "01", 60, 7), "zone", std::nullopt),
        priced(Call("k4", "2024-03-02", "11:00:00", "201", "0999", 60, 2), "local", 50)}) {
    ASSERT_TRUE(store->AddCall(c).ok());
  }
  // Both entries have an empty exchange and so serve every exchange without an entry of its own:
  // k2 on branch is Ana as well. Extension 210 has no entry, so k3 sorts with an empty name and
  // department, first going up and last going down.
  store->PutDirectoryEntries({{"", "201", "Ana", "Sales", "", ""}, {"", "202", "Zoe", "Admin", "", ""}});
  const struct {
    CallOrder order;
    bool descending;
    std::vector<std::string> keys;
  } kCases[] = {
      {CallOrder::kStart, false, {"k2", "k1", "k3", "k4"}},
      {CallOrder::kStart, true, {"k4", "k3", "k1", "k2"}},
      {CallOrder::kCostliest, false, {"k4", "k1", "k2", "k3"}},
      {CallOrder::kDuration, false, {"k1", "k3", "k4", "k2"}},
      {CallOrder::kDuration, true, {"k2", "k3", "k4", "k1"}},
      {CallOrder::kExtension, false, {"k2", "k4", "k1", "k3"}},
      {CallOrder::kExtension, true, {"k3", "k1", "k2", "k4"}},
      {CallOrder::kName, false, {"k3", "k2", "k4", "k1"}},
      {CallOrder::kName, true, {"k1", "k2", "k4", "k3"}},
      {CallOrder::kDepartment, false, {"k3", "k1", "k2", "k4"}},
      {CallOrder::kDepartment, true, {"k2", "k4", "k1", "k3"}},
      {CallOrder::kNumber, false, {"k3", "k2", "k1", "k4"}},
      {CallOrder::kNumber, true, {"k4", "k1", "k2", "k3"}},
      {CallOrder::kPulses, false, {"k2", "k4", "k1", "k3"}},
      {CallOrder::kPulses, true, {"k3", "k1", "k4", "k2"}},
      {CallOrder::kDestination, false, {"k2", "k4", "k1", "k3"}},
      {CallOrder::kDestination, true, {"k3", "k1", "k4", "k2"}},
      {CallOrder::kCost, false, {"k2", "k1", "k4", "k3"}},
      {CallOrder::kCost, true, {"k4", "k1", "k2", "k3"}},
      {CallOrder::kExchange, false, {"k2", "k1", "k3", "k4"}},
      {CallOrder::kExchange, true, {"k1", "k3", "k4", "k2"}},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(k.order)) + (k.descending ? " descending" : ""));
    CallFilter f;
    f.order = k.order;
    f.descending = k.descending;
    EXPECT_EQ(Keys(store->ListCalls(f)), k.keys);
    std::vector<std::string> each;
    store->EachCall(f, [&](const CallRecord& call) {
      each.push_back(call.key);
      return true;
    });
    EXPECT_EQ(each, k.keys) << "EachCall";
    f.limit = 2;
    f.offset = 1;
    // The page is the second and third key of the expected order. For the descending cost k4, k1,
    // k2, k3 it is k1 and k2. Each case has four keys, so the iterators stay inside the vector; a
    // case with fewer than three would run past its end.
    EXPECT_EQ(Keys(store->ListCalls(f)), std::vector<std::string>(k.keys.begin() + 1, k.keys.begin() + 3));
  }
}

// EachCall hands out every call of an export larger than what a store
// reads at a time, in the list's order, stops where its reader says, and
// leaves the store as it was when the reader throws.
TEST_P(StoreContract, EachCallStreamsTheListAndStopsWhenAsked) {
  constexpr int kCalls = 1100;
  for (int i = 0; i < kCalls; ++i) {
    char time[16];
    // Each call starts one second after the one before, from 00:00:00 to 00:18:19 for the last, so
    // the order by start has no ties and the walk can be compared with the list key by key. The
    // buffer holds the eight characters and the closing zero with room to spare.
    std::snprintf(time, sizeof time, "%02d:%02d:%02d", i / 3600, i / 60 % 60, i % 60);
    ASSERT_TRUE(store->AddCall(Call("k" + std::to_string(i), "2024-03-01", time, "201",
                                    "0915551234", 10 + i, 1))
                    .ok());
  }
  std::vector<std::string> keys;
  store->EachCall({}, [&](const CallRecord& call) {
    keys.push_back(call.key);
    return true;
  });
  EXPECT_EQ(keys, Keys(store->ListCalls({})));
  EXPECT_EQ(keys.size(), static_cast<size_t>(kCalls));

  int seen = 0;
  // The reader says stop on its third call, as 3 < 3 is false. A store that fetched further calls
  // and still handed them out would push `seen` past 3.
  store->EachCall({}, [&](const CallRecord&) { return ++seen < 3; });
  EXPECT_EQ(seen, 3);

  // The reader's own exception must come out unchanged. The count and the insert that follow prove
  // that the broken walk left no read or transaction open that would block later use of the same
  // store.
  EXPECT_THROW(store->EachCall({}, [](const CallRecord&) -> bool { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_EQ(store->CountCalls({}), kCalls);
  ASSERT_TRUE(store->AddCall(Call("after", "2024-03-02", "10:00:00", "201", "09", 5, 1)).ok());
  // No call in this test has a price, so the order by cost is nothing but ties. ListCalls and
  // EachCall must break them alike, or a page on the screen and the same page exported would show
  // different calls.
  CallFilter costliest{.limit = 2, .order = CallOrder::kCostliest};
  std::vector<std::string> top;
  store->EachCall(costliest, [&](const CallRecord& call) {
    top.push_back(call.key);
    return true;
  });
  EXPECT_EQ(top, Keys(store->ListCalls(costliest)));
}

TEST_P(StoreContract, ReportsGroupCallsSecondsAndPulses) {
  AddSampleCalls(*store);
  // Flattens each row to "key calls seconds pulses", so a failure prints the whole report at once.
  // Costs are left out here, as the sample calls have none.
  const auto rows = [this](ReportGroup group, CallFilter filter = {}, int prefix = 3) {
    ReportQuery q;
    q.filter = filter;
    q.group = group;
    q.prefix_length = prefix;
    std::vector<std::string> out;
    for (const ReportRow& r : store->Report(q)) {
      out.push_back(r.key + " " + std::to_string(r.calls) + " " + std::to_string(r.total_seconds) +
                    " " + std::to_string(r.pulses));
    }
    return out;
  };
  // Extension 201 sums a, c and e across both exchanges: 60 + 30 + 5 = 95 seconds and 2 + 1 + 1 =
  // 4 pulses. The noise call is missing until the last case asks for it, which raises March from
  // 935 to 975 seconds and from 31 to 34 pulses.
  EXPECT_THAT(rows(ReportGroup::kExtension),
              ElementsAre("201 3 95 4", "202 1 300 9", "203 1 600 20"));
  EXPECT_THAT(rows(ReportGroup::kDay),
              ElementsAre("2024-02-28 1 60 2", "2024-03-01 2 330 10", "2024-03-15 2 605 21"));
  EXPECT_THAT(rows(ReportGroup::kMonth), ElementsAre("2024-02 1 60 2", "2024-03 4 935 31"));
  EXPECT_THAT(rows(ReportGroup::kNumberPrefix, {}, 4),
              ElementsAre("0038 1 600 20", "0214 1 30 1", "0915 3 365 12"));
  EXPECT_THAT(rows(ReportGroup::kExtension, {.exchange = "branch"}), ElementsAre("201 1 5 1"));
  EXPECT_THAT(rows(ReportGroup::kMonth, {.include_suspect = true}),
              ElementsAre("2024-02 1 60 2", "2024-03 5 975 34"));
}

// Priced calls over three months and two exchanges, one of unknown cost,
// one of line noise, one never priced.
void AddPricedCalls(BillingWriter& store) {
  // p1 and p2 stand on either side of midnight between January and February, and p5 falls on a
  // leap day, so an error of one day in a period or a month shows up. p5 was rated with no cost
  // found and p7 was not rated; both count as unpriced.
  const CallRecord calls[] = {
      Priced(Call("p1", "2024-01-31", "23:59:00", "201", "0915551234", 60, 2), "mobile", 38),
      Priced(Call("p2", "2024-02-01", "00:00:00", "201", "021444555", 30, 1), "local", 5),
      Priced(Call("p3", "2024-02-14", "12:00:00", "202", "0038591222", 600, 20), "international",
             1250),
      Priced(Call("p4", "2024-02-14", "13:00:00", "202", "0915559999", 300, 9), "mobile", 110),
      Priced(Call("p5", "2024-02-29", "18:00:00", "201", "0601234", 10, 0), "premium",
             std::nullopt),
      Priced(Call("p6", "2024-03-01", "08:00:00", "201", "0915550000", 5, 1, "branch"), "mobile",
             20),
      Call("p7", "2024-03-15", "09:00:00", "203", "021333444", 40, 2),  // never priced
  };
  for (const CallRecord& c : calls) ASSERT_TRUE(store.AddCall(c).ok());
  CallRecord noise =
      Priced(Call("pn", "2024-02-14", "10:00:00", "M T0", "0915551111", 40, 3), "mobile", 25);
  noise.suspect = true;
  ASSERT_TRUE(store.AddCall(noise).ok());
}

TEST_P(StoreContract, ACallKeepsThePriceItWasStoredWith) {
  AddPricedCalls(*store);
  CallFilter all;
  all.include_suspect = true;
  const std::vector<CallRecord> rows = store->ListCalls(all);
  // Sorted by start, the noise call pn at 10:00 falls between p2 and p3. That makes p5 the sixth
  // row, index 5, which the checks below rely on; the fatal check of the size guards those
  // indexes.
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[0].key, "p1");
  EXPECT_EQ(rows[0].price.destination, "mobile");
  EXPECT_EQ(rows[0].price.cost_cents, 38);
  EXPECT_EQ(rows[0].price.rate, "mobile every 00:00-24:00");
  EXPECT_EQ(rows[0].price.tariff, "f00d");
  EXPECT_EQ(rows[0].price.rated_at, "2024-01-31 23:59:00");
  const CallRecord& unknown = rows[5];
  EXPECT_EQ(unknown.key, "p5");
  EXPECT_EQ(unknown.price.destination, "premium");
  EXPECT_EQ(unknown.price.cost_cents, std::nullopt) << "no rate held: unknown, not zero";
  // p5 has been rated, so it carries a time although its cost is unknown; p7 below has no time.
  // This is what tells "no rate held" from "not rated yet".
  EXPECT_FALSE(unknown.price.rated_at.empty());
  const CallRecord& never = rows.back();
  EXPECT_EQ(never.key, "p7");
  EXPECT_EQ(never.price.destination, "");
  EXPECT_EQ(never.price.cost_cents, std::nullopt);
  EXPECT_EQ(never.price.rated_at, "");

  // The costliest first, unknown costs last; the limit cuts that order.
  CallFilter costliest = all;
  costliest.order = CallOrder::kCostliest;
  // The costs run 1250, 110, 38, 25, 20, 5, and then the two unknown ones by start. An unknown
  // cost read as zero would land in the same place here, so the check for nullopt above is needed
  // as well.
  EXPECT_EQ(Keys(store->ListCalls(costliest)),
            (std::vector<std::string>{"p3", "p4", "p1", "pn", "p6", "p2", "p5", "p7"}));
  costliest.include_suspect = false;
  costliest.limit = 2;
  EXPECT_EQ(Keys(store->ListCalls(costliest)), (std::vector<std::string>{"p3", "p4"}));
  // The filter is applied before the limit. Among extension 201's calls p1 costs 38, p6 20 and p2
  // 5, so the two kept are p1 and p6; cutting the overall list to two first would have left none.
  costliest.extension = "201";
  EXPECT_EQ(Keys(store->ListCalls(costliest)), (std::vector<std::string>{"p1", "p6"}));
}

TEST_P(StoreContract, ReportsSumTheCallsCostsAndCountTheUnknownOnes) {
  AddPricedCalls(*store);
  const auto rows = [this](ReportGroup group, CallFilter filter = {}) {
    ReportQuery q;
    q.filter = filter;
    q.group = group;
    std::vector<std::string> out;
    for (const ReportRow& r : store->Report(q)) {
      out.push_back(r.key + " " + std::to_string(r.calls) + " " + std::to_string(r.cost_cents) +
                    " " + std::to_string(r.unpriced));
    }
    return out;
  };
  // The empty key is p7, which has no destination. An unknown cost adds 0 to the sum and 1 to the
  // last column, so a reader can see that a sum is incomplete. Mobile is 38 + 110 + 20 = 168
  // cents; the noise call's 25 are left out.
  EXPECT_THAT(rows(ReportGroup::kDestination),
              ElementsAre(" 1 0 1", "international 1 1250 0", "local 1 5 0", "mobile 3 168 0",
                          "premium 1 0 1"));
  // Extension 201 has p1, p2, p5 and p6: 38 + 5 + 20 = 63 cents over four calls, one of them of
  // unknown cost.
  EXPECT_THAT(rows(ReportGroup::kExtension),
              ElementsAre("201 4 63 1", "202 2 1360 0", "203 1 0 1"));
  EXPECT_THAT(rows(ReportGroup::kMonth, {.from = "2024-02-01", .to = "2024-02-29"}),
              ElementsAre("2024-02 4 1365 1"));
  EXPECT_THAT(rows(ReportGroup::kDestination, {.extension = "M T0", .include_suspect = true}),
              ElementsAre("mobile 1 25 0"));
}

// Every query the totals can answer, and its answer from the rows, for
// periods that start and end inside months, on month ends, and open.
void ExpectTotalsMatchRows(BillingReader& store) {
  // Whole months, single days, open ends and periods that cut a month are mixed on purpose, as an
  // answer put together from stored totals can go wrong at exactly those edges. The filters keep
  // to period, exchange, extension and suspect; the list below leaves out the report by number
  // prefix.
  const CallFilter filters[] = {
      {},
      {.include_suspect = true},
      {.exchange = "central"},
      {.extension = "201"},
      {.from = "2024-02-01", .to = "2024-02-29"},
      {.from = "2024-01-15", .to = "2024-03-10"},
      {.from = "2024-02-14", .to = "2024-02-14"},
      {.from = "2024-02-02"},
      {.to = "2024-02-28"},
      {.from = "2024-01-31", .to = "2024-03-01", .extension = "201", .include_suspect = true},
      {.from = "2023-01-01", .to = "2025-12-31"},
  };
  for (const CallFilter& f : filters) {
    for (const ReportGroup group :
         {ReportGroup::kExtension, ReportGroup::kDay, ReportGroup::kMonth,
          ReportGroup::kDestination, ReportGroup::kPerson, ReportGroup::kDepartment,
          ReportGroup::kCostCentre}) {
      SCOPED_TRACE(f.from + ".." + f.to + " " + f.exchange + " " + f.extension +
                   (f.include_suspect ? " suspect" : "") + " by " +
                   std::to_string(static_cast<int>(group)));
      ReportQuery q;
      q.filter = f;
      q.group = group;
      const std::vector<ReportRow> from_totals = store.Report(q);
      // The same query runs twice and this flag is the only difference between the runs. The
      // second answer is added up from the stored calls and serves as the truth for the first.
      q.from_rows = true;
      const std::vector<ReportRow> from_rows = store.Report(q);
      // Fatal, because the loop reads both vectors by one index. It leaves this helper at the
      // first query that differs in length, so later filters and groups go unchecked in that run.
      ASSERT_EQ(from_totals.size(), from_rows.size());
      for (size_t i = 0; i < from_rows.size(); ++i) {
        const ReportRow& t = from_totals[i];
        const ReportRow& r = from_rows[i];
        // The rows are compared whole, key included; the message spells out the figures of both
        // sides so that a failure shows which sum is off.
        EXPECT_EQ(t, r) << r.key << ": totals " << t.calls << " calls " << t.total_seconds
                        << " s " << t.pulses << " pulses " << t.cost_cents << " cents "
                        << t.unpriced << " unpriced; rows " << r.calls << " " << r.total_seconds
                        << " " << r.pulses << " " << r.cost_cents << " " << r.unpriced;
      }
    }
  }
}

TEST_P(StoreContract, TheTotalsAreTheSumOfTheRowsAfterInsertsADrainAndARerate) {
  // The two sets share days and extensions, such as 201 on 2024-03-01 on the branch and central
  // exchanges, so totals have to be added to as well as created. The replay further down also
  // shows that ok() holds for a duplicate, since the helper asserts it for calls already stored.
  AddPricedCalls(*store);
  AddSampleCalls(*store);
  // Replayed calls change nothing, in the rows or in the totals.
  AddPricedCalls(*store);
  {
    SCOPED_TRACE("after inserts");
    ExpectTotalsMatchRows(*store);
  }

  // Calls a spool held while the store failed, as its drain writes them
  // later: each with its line, in one write, in the order they came.
  for (int i = 0; i < 6; ++i) {
    RecordLine line = Line("held-line-" + std::to_string(i), "2024-02-20 10:00:00",
                           LineFate::kStored);
    // The first three calls fall in February and the rest on 31 March, while their lines are all
    // of 20 February. Totals kept by the line's date instead of the call's would therefore go
    // wrong. Seconds and cents differ from call to call, so a swapped or doubled one changes a
    // sum.
    CallRecord call = Priced(Call("held-" + std::to_string(i), i < 3 ? "2024-02-20" : "2024-03-31",
                                  "10:00:0" + std::to_string(i), "204", "0915552222", 61 + i, i),
                             "mobile", 20 + i);
    call.line_key = line.key;
    ASSERT_TRUE(store->AddLineAndCall(line, call).ok());
  }
  {
    SCOPED_TRACE("after a spool drain");
    ExpectTotalsMatchRows(*store);
  }

  // A re-rate of February: new destinations and costs, one unknown now.
  CallFilter february{.from = "2024-02-01", .to = "2024-02-29", .include_suspect = true};
  std::vector<BillingRepricer::Repriced> prices;
  for (const CallRecord& c : store->ListCalls(february)) {
    CallPrice p;
    p.destination = c.extension == "202" ? "national" : "mobile";
    // p2 goes from a known cost to an unknown one, the direction that is easy to miss: its 5 cents
    // must leave the sum and the count of unpriced calls must go up by one.
    if (c.key != "p2") p.cost_cents = c.duration_seconds * 2;
    p.tariff = "beef";
    p.rated_at = "2024-04-01 09:00:00";
    prices.push_back({c.id, p});
  }
  ASSERT_FALSE(prices.empty());
  // The old figures must leave the totals as the new ones enter. p3, for example, moves from
  // "international" with 1250 cents to "national" with 600 * 2 = 1200, and the old destination may
  // not keep a leftover row for the comparison that follows.
  store->Reprice(prices);
  {
    SCOPED_TRACE("after a re-rate");
    ExpectTotalsMatchRows(*store);
  }
  for (const CallRecord& c : store->ListCalls(february)) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.price.tariff, "beef");
    EXPECT_EQ(c.price.rated_at, "2024-04-01 09:00:00");
    EXPECT_EQ(c.price.cost_cents,
              c.key == "p2" ? std::nullopt : std::optional<long long>(c.duration_seconds * 2));
  }
  // The calls from March on were not in the list of new prices and must keep their old tariff. The
  // check that the list is not empty keeps the loop from passing without having looked at
  // anything.
  const std::vector<CallRecord> march = store->ListCalls({.from = "2024-03-01"});
  ASSERT_FALSE(march.empty());
  for (const CallRecord& c : march) EXPECT_NE(c.price.tariff, "beef") << c.key;
}

TEST_P(StoreContract, ABatchStoresItsEntriesInOrderOnceAndFlagsTheNewCalls) {
  // A call and its line that are in the store before the batch arrives. The batch brings the same
  // pair again, which must neither fail the batch nor be flagged as new.
  CallRecord before = Call("pre", "2024-03-15", "09:00:00", "201", "0915551234", 30, 1);
  before.line_key = "pre-line";
  ASSERT_TRUE(
      store->AddLineAndCall(Line("pre-line", "2024-03-15 09:00:31", LineFate::kStored), before)
          .ok());
  // A null pointer means the entry lacks that part. The has_line and has_call flags tell the store
  // which halves to read, so an entry can be a line alone, a call alone or both.
  const auto entry = [](const RecordLine* line, const CallRecord* call) {
    BillingEntry e;
    if (line != nullptr) {
      e.has_line = true;
      e.line = *line;
    }
    if (call != nullptr) {
      e.has_call = true;
      e.call = *call;
    }
    return e;
  };
  RecordLine internal = Line("b-l0", "2024-03-15 10:00:00", LineFate::kInternal);
  internal.text = "a \"quoted\" \\ {brace}, NULL";  // what an array literal quotes
  // The dialled number carries a double quote, so calls as well as lines test the quoting of a
  // batch. Start, date and extension are the same in each, which leaves only the order of storing
  // to sort them by.
  const auto linked = [](const std::string& n, int pulses, std::optional<long long> cents) {
    CallRecord c = Priced(Call("b-c" + n, "2024-03-15", "10:00:00", "205", "09155\"1", 60, pulses),
                          "mobile", cents);
    c.line_key = "b-l" + n;
    return c;
  };
  const CallRecord c1 = linked("1", 2, 40), c3 = linked("3", 3, std::nullopt);
  const CallRecord c4 = Priced(Call("b-c4", "2024-03-15", "10:00:00", "205", "0915", 5, 1),
                               "mobile", 7);
  const RecordLine l1 = Line("b-l1", "2024-03-15 10:01:00", LineFate::kStored);
  const RecordLine l3 = Line("b-l3", "2024-03-15 10:03:00", LineFate::kStored);
  const RecordLine pre_line = Line("pre-line", "2024-03-15 09:00:31", LineFate::kStored);
  const std::vector<BillingEntry> batch = {
      entry(&internal, nullptr), entry(&l1, &c1), entry(&pre_line, &before),
      entry(&l3, &c3),           entry(nullptr, &c4), entry(&l1, &c1)};
  std::vector<bool> new_calls;
  EXPECT_EQ(store->AddBatch(batch, &new_calls).status, WriteStatus::kOk);
  // There is one flag per entry, in the order of the batch, true where the entry's call was stored
  // for the first time. The line alone gives false, the pair stored earlier false, and b-c1 gives
  // true where it first appears and false when the batch repeats it.
  EXPECT_THAT(new_calls, ElementsAre(false, true, false, true, true, false));

  CallFilter all;
  all.include_suspect = true;
  // One start time: the ids alone order them, and they follow the batch.
  EXPECT_THAT(Keys(store->ListCalls(all)), ElementsAre("pre", "b-c1", "b-c3", "b-c4"));
  const std::vector<CallRecord> calls = store->ListCalls(all);
  EXPECT_EQ(calls[1].line_key, "b-l1");
  EXPECT_EQ(calls[1].dialled_number, "09155\"1");
  EXPECT_EQ(calls[1].price.cost_cents, 40);
  EXPECT_EQ(calls[2].price.cost_cents, std::nullopt);
  EXPECT_EQ(calls[3].line_key, "");
  std::vector<std::string> line_keys, call_keys;
  for (const RecordLine& l : store->ListLines("")) {
    line_keys.push_back(l.key);
    call_keys.push_back(l.call_key);
    if (l.key == "b-l0") {
      EXPECT_EQ(l.text, internal.text);
    }
  }
  // The repeated b-l1 appears once and pre-line keeps its place at the front. The call keys stand
  // beside the lines in the same order; the empty one belongs to b-l0, an internal call's line
  // with no call record.
  EXPECT_THAT(line_keys, ElementsAre("pre-line", "b-l0", "b-l1", "b-l3"));
  EXPECT_THAT(call_keys, ElementsAre("pre", "", "b-c1", "b-c3"));
  {
    SCOPED_TRACE("after a batch");
    ExpectTotalsMatchRows(*store);
  }

  // Shipped again after a kill: nothing new, nothing flagged.
  EXPECT_EQ(store->AddBatch(batch, &new_calls).status, WriteStatus::kDuplicate);
  EXPECT_THAT(new_calls, ::testing::Each(false));
  EXPECT_EQ(store->AddBatch({}, &new_calls).status, WriteStatus::kDuplicate);
  EXPECT_EQ(store->CountCalls(all), 4);
  SCOPED_TRACE("after the batch again");
  ExpectTotalsMatchRows(*store);
}

// Batches whose calls share some totals rows and not others (days of one
// month and of the next, exchanges, extensions, destinations, suspect,
// known and unknown costs), with calls stored already and a call twice:
// after each, every total is the sum of the rows.
TEST_P(StoreContract, ABatchAddsToEachTotalsRowWhatItsNewCallsAdd) {
  struct Made {
    const char* key;
    const char* date;
    const char* extension;
    const char* exchange;
    const char* destination;
    std::optional<long long> cents;
    bool suspect;
  };
  // The batches build on one another in one store. The first creates a totals row and adds to it,
  // the next two touch neighbouring rows that differ in one or more parts of the key, and the last
  // mixes new calls with a1 and b4, which are stored by then.
  const struct {
    const char* name;
    std::vector<Made> calls;
  } kBatches[] = {
      {"one row", {{"a1", "2024-02-14", "201", "central", "mobile", 10, false},
                   {"a2", "2024-02-14", "201", "central", "mobile", 12, false},
                   {"a3", "2024-02-14", "201", "central", "mobile", std::nullopt, false}}},
      {"days, months, destinations",
       {{"b1", "2024-02-14", "201", "central", "local", 3, false},
        {"b2", "2024-02-15", "201", "central", "mobile", 7, false},
        {"b3", "2024-02-29", "201", "central", "mobile", 8, false},
        {"b4", "2024-03-01", "201", "central", "mobile", std::nullopt, false},
        {"b5", "2024-01-31", "201", "central", "mobile", 9, false}}},
      {"extensions, exchanges, suspect",
       {{"c1", "2024-02-14", "202", "central", "mobile", 5, false},
        {"c2", "2024-02-14", "201", "north", "mobile", 6, false},
        {"c3", "2024-02-14", "201", "central", "mobile", 4, true},
        {"c4", "2024-02-14", "M T0", "central", "mobile", 4, true},
        {"c5", "2024-02-14", "202", "north", "premium", std::nullopt, false}}},
      {"calls stored already, and one twice",
       {{"a1", "2024-02-14", "201", "central", "mobile", 10, false},
        {"d1", "2024-02-14", "201", "central", "mobile", 11, false},
        {"b4", "2024-03-01", "201", "central", "mobile", std::nullopt, false},
        {"d1", "2024-02-14", "201", "central", "mobile", 11, false},
        {"d2", "2024-03-02", "203", "central", "local", 2, false}}},
  };
  // Counts on through the batches, so a call offered again carries another duration: d1 comes with
  // 44 seconds and then with 46 in the same batch. Whatever the row holds, the totals must hold
  // the same, so adding up the offered calls instead of the stored ones would show.
  long long seconds = 30;
  for (const auto& batch : kBatches) {
    SCOPED_TRACE(batch.name);
    std::vector<BillingEntry> entries;
    for (const Made& m : batch.calls) {
      BillingEntry e;
      e.has_call = true;
      e.call = Priced(Call(m.key, m.date, "10:00:00", m.extension, "0915", seconds++, 2,
                           m.exchange),
                      m.destination, m.cents);
      e.call.suspect = m.suspect;
      entries.push_back(e);
    }
    // No vector for the flags is given, so the store must accept a null pointer there. The totals
    // are compared after each batch and not just at the end, so a failure names the batch that
    // caused it.
    ASSERT_TRUE(store->AddBatch(entries, nullptr).ok());
    ExpectTotalsMatchRows(*store);
  }
  CallFilter all;
  all.include_suspect = true;
  // 3 + 5 + 5 calls from the first batches and 2 from the last, d1 and d2; the repeats add none.
  EXPECT_EQ(store->CountCalls(all), 15);
}

TEST_P(StoreContract, ARerateWithACallThatIsNotThereChangesNothing) {
  AddPricedCalls(*store);
  CallFilter all;
  all.include_suspect = true;
  const std::vector<CallRecord> before = store->ListCalls(all);
  ReportQuery q;
  q.group = ReportGroup::kExtension;
  const std::vector<ReportRow> totals = store->Report(q);
  CallPrice p;
  p.destination = "other";
  p.cost_cents = 1;
  p.rated_at = "2024-04-01 09:00:00";
  // The first price is for a call that exists and the second for an id far beyond those stored.
  // The valid one must be undone with the other, or a re-rate that failed would leave calls at
  // mixed prices; the loop and the report below compare both the rows and the totals.
  EXPECT_THROW(store->Reprice({{before[0].id, p}, {before.back().id + 1000, p}}), StoreError);
  const std::vector<CallRecord> after = store->ListCalls(all);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].price.cost_cents, before[i].price.cost_cents) << after[i].key;
    EXPECT_EQ(after[i].price.rated_at, before[i].price.rated_at) << after[i].key;
  }
  EXPECT_EQ(store->Report(q), totals);
  store->Reprice({});  // nothing to do
  EXPECT_EQ(store->Report(q), totals);
}

// Directory: who each extension is, and the names the calls and reports
// carry from it.

DirectoryEntry Entry(const std::string& exchange, const std::string& extension,
                     const std::string& name, const std::string& department = "",
                     const std::string& cost_centre = "", const std::string& email = "") {
  // The order of the arguments is that of the fields. An empty exchange makes the entry a shared
  // one, which serves the exchanges that have no entry of their own for the extension.
  return {exchange, extension, name, department, cost_centre, email};
}

TEST_P(StoreContract, DirectoryEntriesArePutSetGotAndRemovedByExchangeAndExtension) {
  Directory& directory = *store;
  EXPECT_TRUE(directory.ListDirectory().empty());
  directory.PutDirectoryEntries({Entry("", "202", "Ben Babić", "Sales", "4100", "ben@example.com"),
                                 Entry("", "201", "Ana Horvat, ing.", "Sales", "4100"),
                                 Entry("branch", "201", "Dora Đurić", "Support")});
  // The list goes by extension first and by exchange within it: both entries for 201 come before
  // 202, the shared one ahead of branch's. They were put in another order, so the store has to
  // sort them.
  EXPECT_EQ(directory.ListDirectory(),
            (std::vector<DirectoryEntry>{Entry("", "201", "Ana Horvat, ing.", "Sales", "4100"),
                                         Entry("branch", "201", "Dora Đurić", "Support"),
                                         Entry("", "202", "Ben Babić", "Sales", "4100",
                                               "ben@example.com")}));
  // An entry is looked up by the exact exchange and extension. Falling back on the shared entry is
  // done where calls are named, not here, so an editor of the directory sees what is really
  // stored.
  EXPECT_EQ(directory.GetDirectoryEntry("", "202")->email, "ben@example.com");
  EXPECT_EQ(directory.GetDirectoryEntry("branch", "201")->name, "Dora Đurić");
  EXPECT_FALSE(directory.GetDirectoryEntry("branch", "202")) << "the shared entry is not branch's own";
  EXPECT_FALSE(directory.GetDirectoryEntry("", "203"));

  // A put replaces what is there and adds what is not, in one go.
  directory.PutDirectoryEntries({Entry("", "202", "Ben Babić", "Finance"), Entry("", "203", "")});
  // The entry is replaced as a whole. The new one names no cost centre and no address, so the
  // earlier "4100" and the address are gone and not merged in. The entry for 203 shows that an
  // empty name is accepted, while an empty extension is refused further down.
  EXPECT_EQ(*directory.GetDirectoryEntry("", "202"), Entry("", "202", "Ben Babić", "Finance"));
  EXPECT_EQ(*directory.GetDirectoryEntry("", "203"), Entry("", "203", ""));
  directory.SetDirectoryEntry(Entry("", "203", "Cvita", "", "", "c@example.com"));
  EXPECT_EQ(directory.GetDirectoryEntry("", "203")->name, "Cvita");
  EXPECT_EQ(directory.ListDirectory().size(), 4u);

  // All or nothing: one entry the store refuses (no extension) keeps the
  // others out too.
  EXPECT_THROW(directory.PutDirectoryEntries({Entry("", "204", "New"), Entry("", "", "Nobody")}),
               StoreError);
  EXPECT_FALSE(directory.GetDirectoryEntry("", "204"));
  EXPECT_EQ(directory.ListDirectory().size(), 4u);

  // The result says whether there was an entry to remove, so the second attempt answers false
  // without being an error.
  EXPECT_TRUE(directory.RemoveDirectoryEntry("", "201"));
  EXPECT_FALSE(directory.RemoveDirectoryEntry("", "201"));
  EXPECT_FALSE(directory.RemoveDirectoryEntry("central", "202")) << "only the list it is in";
  EXPECT_TRUE(directory.GetDirectoryEntry("branch", "201")) << "branch's own stays";
  // Text that would change a statement built by hand stays data.
  directory.SetDirectoryEntry(Entry("", "9", "x'); DELETE FROM directory; --"));
  // Four again: 201 of the shared list is gone and extension "9" has been added. The name with the
  // statement inside it was stored as text.
  EXPECT_EQ(directory.ListDirectory().size(), 4u);
}

// The sample calls named: 201 and 202 in the shared list, 201 of branch
// with an entry of its own, 203 in none.
void AddSampleDirectory(Directory& directory) {
  // Each entry leaves a different gap: the shared 202 has no name, and branch's 201 has no
  // department. The tests use these to check what stands in for a missing name and that a gap in
  // an exchange's own entry is not filled from the shared one.
  directory.PutDirectoryEntries({Entry("", "201", "Ana Horvat", "Sales", "4100"),
                                 Entry("", "202", "", "Sales", "4200"),
                                 Entry("branch", "201", "Dora Đurić", "", "9000")});
}

TEST_P(StoreContract, CallsCarryTheNamesOfTheirExchangesEntryElseTheSharedOne) {
  AddSampleCalls(*store);
  AddSampleDirectory(*store);
  CallFilter all;
  all.include_suspect = true;
  // Each row becomes "key name/department/cost centre". The shared 201 is in Sales, but e on
  // branch has an empty department, because its own entry is used instead of the shared one and
  // not on top of it. d and the noise call have no entry, so their three names are empty.
  std::vector<std::string> named;
  for (const CallRecord& c : store->ListCalls(all)) {
    named.push_back(c.key + " " + c.name + "/" + c.department + "/" + c.cost_centre);
  }
  EXPECT_THAT(named, ElementsAre("a Ana Horvat/Sales/4100", "c Ana Horvat/Sales/4100",
                                 "b /Sales/4200", "n //", "d //",
                                 // branch's own entry, whole: no department
                                 "e Dora Đurić//9000"));
  CallFilter one;
  one.extension = "201";
  one.exchange = "branch";
  ASSERT_EQ(store->ListCalls(one).size(), 1u);
  EXPECT_EQ(store->ListCalls(one)[0].name, "Dora Đurić");
}

TEST_P(StoreContract, ReportsGroupByPersonDepartmentAndCostCentre) {
  AddSampleCalls(*store);
  AddSampleDirectory(*store);
  const auto rows = [this](ReportGroup group, CallFilter filter = {}) {
    ReportQuery q;
    q.filter = filter;
    q.group = group;
    std::vector<std::string> out;
    for (const ReportRow& r : store->Report(q)) {
      out.push_back(r.key + " " + std::to_string(r.calls) + " " + std::to_string(r.total_seconds) +
                    " " + std::to_string(r.pulses));
    }
    return out;
  };
  // No name: the extension stands for the person.
  EXPECT_THAT(rows(ReportGroup::kPerson),
              ElementsAre("202 1 300 9", "203 1 600 20", "Ana Horvat 2 90 3", "Dora Đurić 1 5 1"));
  // The empty key gathers calls with no entry and calls whose entry names no department: d with
  // 600 seconds and e with 5 make 605.
  EXPECT_THAT(rows(ReportGroup::kDepartment), ElementsAre(" 2 605 21", "Sales 3 390 12"));
  EXPECT_THAT(rows(ReportGroup::kCostCentre),
              ElementsAre(" 1 600 20", "4100 2 90 3", "4200 1 300 9", "9000 1 5 1"));
  EXPECT_THAT(rows(ReportGroup::kDepartment, {.from = "2024-03-01", .extension = "201"}),
              ElementsAre(" 1 5 1", "Sales 1 30 1"));
  EXPECT_THAT(rows(ReportGroup::kPerson, {.exchange = "central", .include_suspect = true}),
              ElementsAre("202 1 300 9", "203 1 600 20", "Ana Horvat 2 90 3", "M T0 1 40 3"));
  // Without a directory every call is its extension's, in no department.
  ASSERT_TRUE(store->RemoveDirectoryEntry("", "201"));
  ASSERT_TRUE(store->RemoveDirectoryEntry("", "202"));
  ASSERT_TRUE(store->RemoveDirectoryEntry("branch", "201"));
  EXPECT_THAT(rows(ReportGroup::kPerson), ElementsAre("201 3 95 4", "202 1 300 9", "203 1 600 20"));
  // With the directory emptied, the same calls are reported anew under one empty department: 60 +
  // 300 + 30 + 600 + 5 = 995 seconds. The names are looked up at the time of the report and are
  // not kept with the calls.
  EXPECT_THAT(rows(ReportGroup::kDepartment), ElementsAre(" 5 995 33"));
}

// A manager's view: only the calls of its departments, by each call's
// directory entry, in the list, its count and every report, before the
// page is cut, so that counts and totals hold for the calls shown.
TEST_P(StoreContract, DepartmentsSelectCallsBeforeTheyArePagedOrSummed) {
  AddSampleCalls(*store);
  AddSampleDirectory(*store);
  const auto keys = [this](const CallFilter& f) {
    std::vector<std::string> out;
    for (const CallRecord& c : store->ListCalls(f)) out.push_back(c.key);
    return out;
  };
  const auto report = [this](ReportGroup group, const CallFilter& f) {
    ReportQuery q;
    q.filter = f;
    q.group = group;
    std::vector<std::string> out;
    for (const ReportRow& r : store->Report(q)) {
      out.push_back(r.key + " " + std::to_string(r.calls) + " " + std::to_string(r.total_seconds));
    }
    return out;
  };
  // An absent list and an empty one are opposites: nullopt sets no limit, while an empty vector
  // selects no call. Code that treats an empty list as "no filter" would show everything to a
  // visitor who may see nothing. d and e have no department and so appear in the first case alone.
  const struct {
    const char* name;
    std::optional<std::vector<std::string>> departments;
    std::vector<std::string> calls;
    std::vector<std::string> per_extension;
    std::vector<std::string> per_month;
  } kCases[] = {
      {"every call", std::nullopt, {"a", "c", "b", "d", "e"},
       {"201 3 95", "202 1 300", "203 1 600"}, {"2024-02 1 60", "2024-03 4 935"}},
      {"Sales", std::vector<std::string>{"Sales"}, {"a", "c", "b"},
       {"201 2 90", "202 1 300"}, {"2024-02 1 60", "2024-03 2 330"}},
      {"Sales and one with no calls", std::vector<std::string>{"Nowhere", "Sales"}, {"a", "c", "b"},
       {"201 2 90", "202 1 300"}, {"2024-02 1 60", "2024-03 2 330"}},
      {"a department's start is not the department", std::vector<std::string>{"Sal"}, {}, {}, {}},
      {"no department", std::vector<std::string>{}, {}, {}, {}},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    CallFilter f;
    f.departments = k.departments;
    EXPECT_EQ(keys(f), k.calls);
    EXPECT_EQ(store->CountCalls(f), static_cast<long long>(k.calls.size()));
    EXPECT_EQ(report(ReportGroup::kExtension, f), k.per_extension);
    EXPECT_EQ(report(ReportGroup::kMonth, f), k.per_month);
    // The second call of those selected, or none if there are fewer than two. The count a few
    // lines below is asked with the same page and must still give the full number, since limit and
    // offset do not apply to it.
    CallFilter page = f;
    page.limit = 1;
    page.offset = 1;
    EXPECT_EQ(keys(page), k.calls.size() > 1 ? std::vector<std::string>{k.calls[1]}
                                               : std::vector<std::string>{});
    EXPECT_EQ(store->CountCalls(page), static_cast<long long>(k.calls.size()));
  }
  CallFilter sales;
  sales.departments = std::vector<std::string>{"Sales"};
  EXPECT_THAT(report(ReportGroup::kDepartment, sales), ElementsAre("Sales 3 390"));
  EXPECT_THAT(report(ReportGroup::kPerson, sales), ElementsAre("202 1 300", "Ana Horvat 2 90"));
  // The extension is added to the departments and both must hold. The order by cost is tried with
  // them too, so that no way of listing the calls goes round the departments.
  sales.extension = "202";
  EXPECT_EQ(keys(sales), std::vector<std::string>{"b"});
  sales.order = CallOrder::kCostliest;
  EXPECT_EQ(keys(sales), std::vector<std::string>{"b"});
}

// The search looks in the dialled number, the extension and the name of
// each call's entry, as text: '%' and '_' are themselves; with digits
// hidden from its visitor it sees a number's visible start alone. The
// count and every report follow it, and a manager's departments still
// hold.
TEST_P(StoreContract, SearchFindsNumberExtensionOrNameAndNoHiddenDigit) {
  for (const CallRecord& c :
       {Call("a", "2024-03-01", "09:00:00", "201", "0911234567", 60, 1),
        Call("b", "2024-03-01", "10:00:00", "202", "0038514800", 30, 2),
        Call("c", "2024-03-02", "11:00:00", "203", "0167778889", 20, 3),
        Call("d", "2024-03-02", "12:00:00", "204", "0219990000", 10, 4),
        Call("e", "2024-03-03", "13:00:00", "201", "38598765#", 5, 5, "branch"),
        Call("f", "2024-03-03", "14:00:00", "205", "0995550000", 1, 6)}) {
    ASSERT_EQ(store->AddCall(c).status, WriteStatus::kOk) << c.key;
  }
  store->PutDirectoryEntries({Entry("", "201", "Ana Horvat", "Sales", "4100"),
                              Entry("", "202", "Ivo Kovač", "R&D", "4200"),
                              Entry("", "204", "Desk_A", "Support", "4300"),
                              Entry("branch", "201", "Dora Đurić", "Sales", "9000")});
  const auto keys = [this](const CallFilter& f) {
    // The keys are single letters, so a list of calls becomes a short word such as "ae". The
    // length of the word is the number of calls, and the nth letter is the nth call; the checks
    // below use both.
    std::string out;
    for (const CallRecord& c : store->ListCalls(f)) out += c.key;
    return out;
  };
  const std::vector<std::string> sales = {"Sales"};
  // The search for "ana" finds a but not e: both are extension 201, but branch's own entry calls
  // its holder Dora Đurić. With three digits hidden, "38598765#" has eight digits and shows 8 - 3
  // = 5 characters, "38598", so "3859" finds it and "859876" does not.
  const struct {
    const char* name;
    const char* search;
    int hidden = 0;
    std::optional<std::vector<std::string>> departments;
    const char* calls;
  } kCases[] = {
      {"no search", "", 0, std::nullopt, "abcdef"},
      {"a number's start", "091", 0, std::nullopt, "a"},
      {"a part of a number", "5148", 0, std::nullopt, "b"},
      {"a number's end", "0000", 0, std::nullopt, "df"},
      {"an extension", "203", 0, std::nullopt, "c"},
      {"a part of a name in another case", "HORV", 0, std::nullopt, "a"},
      {"a name as written, beyond A to Z", "Kovač", 0, std::nullopt, "b"},
      {"an exchange's own entry replaces the shared name", "ana", 0, std::nullopt, "a"},
      {"the own entry's name", "dora", 0, std::nullopt, "e"},
      {"an underscore is itself", "_", 0, std::nullopt, "d"},
      {"a percent sign is itself", "%", 0, std::nullopt, ""},
      {"wildcards match nothing", "k%c", 0, std::nullopt, ""},
      {"nothing holds it", "777x", 0, std::nullopt, ""},
      {"a manager's departments hold", "5", 0, sales, "ae"},
      {"a name outside the departments", "ivo", 0, sales, ""},
      {"no department", "201", 0, std::vector<std::string>{}, ""},
      {"the visible start", "0911234", 3, std::nullopt, "a"},
      {"no hidden digit", "1234567", 3, std::nullopt, ""},
      {"the hidden end", "567", 3, std::nullopt, ""},
      {"the extension stays visible", "201", 3, std::nullopt, "ae"},
      {"the name stays visible", "desk", 3, std::nullopt, "d"},
      // "38598***#": a character besides digits never shows a hidden one.
      {"a hash at the end", "859876", 3, std::nullopt, ""},
      {"before the hash's hidden digits", "3859", 3, std::nullopt, "e"},
      {"every digit hidden", "9", 16, std::nullopt, ""},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    CallFilter f;
    f.search = k.search;
    f.hidden_digits = k.hidden;
    f.departments = k.departments;
    const std::string expected = k.calls;
    EXPECT_EQ(keys(f), expected);
    EXPECT_EQ(store->CountCalls(f), static_cast<long long>(expected.size()));
    // Each sum of the calls in a report must equal the length of the list. A report that
    // overlooked the search would count calls the visitor did not find, and could tell them about
    // digits that are hidden from them.
    long long per_day = 0, per_person = 0;
    ReportQuery q;
    q.filter = f;
    q.group = ReportGroup::kDay;
    for (const ReportRow& r : store->Report(q)) per_day += r.calls;
    q.group = ReportGroup::kPerson;
    for (const ReportRow& r : store->Report(q)) per_person += r.calls;
    EXPECT_EQ(per_day, static_cast<long long>(expected.size()));
    EXPECT_EQ(per_person, static_cast<long long>(expected.size()));
    long long per_hour = 0;
    const WeekHours week = store->CallsByWeekHour(f);
    for (const auto& day : week.calls) {
      for (const long long n : day) per_hour += n;
    }
    EXPECT_EQ(per_hour, static_cast<long long>(expected.size()));
    CallFilter page = f;
    page.limit = 1;
    page.offset = 1;
    // The second letter of the expected word, if there is one: for "df" the page holds d's
    // successor f. This shows that the search is applied before the page is cut.
    EXPECT_EQ(keys(page), expected.size() > 1 ? expected.substr(1, 1) : "");
    // Sorting by name uses the directory as the search does, so the two are tried together. The
    // size alone is checked, one call or none, as the order by name has its own test.
    page.order = CallOrder::kName;
    page.offset = 0;
    EXPECT_EQ(store->ListCalls(page).size(), expected.empty() ? 0u : 1u);
  }
}

// Numbers of every shape for the prefix filter and report of a visitor
// with digits hidden: whole digits, a short one, '*' and '#' among the
// digits, fewer digits than are hidden.
void AddNumbersToMask(Store& store) {
  // The numbers differ in how many digits they have and in where other characters stand. a and f
  // differ in their last digit alone, and b is the beginning of a, so a match that reaches one
  // character too far changes the set of calls found.
  for (const CallRecord& c :
       {Call("a", "2024-03-01", "09:00:00", "201", "0911234567", 60, 1),
        Call("b", "2024-03-01", "10:00:00", "202", "0911234", 30, 2),
        Call("c", "2024-03-02", "11:00:00", "203", "*31#0911234567", 20, 3),
        Call("d", "2024-03-02", "12:00:00", "204", "0911#23", 10, 4),
        Call("e", "2024-03-03", "13:00:00", "201", "12", 5, 5, "branch"),
        Call("f", "2024-03-03", "14:00:00", "205", "0911234568", 1, 6),
        Call("g", "2024-03-04", "15:00:00", "201", "09112345678", 2, 7)}) {
    ASSERT_EQ(store.AddCall(c).status, WriteStatus::kOk) << c.key;
  }
  // Only the shared 201 is named; the other extensions stand under their numbers in the report by
  // person. That still gives each call a row to be counted in.
  store.PutDirectoryEntries({Entry("", "201", "Ana Horvat", "Sales", "4100")});
}

// With digits hidden from its visitor the prefix matches a call only when
// it lies whole within the number's visible start (as many characters as
// the number has digits less those hidden), in every read that takes it:
// the list, the count, the exports' walk, the reports from the calls and
// the week's hours. With none hidden it matches as it always has.
TEST_P(StoreContract, NumberPrefixNeverReachesAHiddenDigit) {
  AddNumbersToMask(*store);
  // With three digits hidden, a has 10 - 3 = 7 visible characters, b 7 - 3 = 4, d 6 - 3 = 3 and g
  // 11 - 3 = 8, so "0911234" finds a, f and g. c has 12 digits and shows 9 characters,
  // "*31#09112", counting the star and the hash. e has fewer digits than are hidden and shows
  // nothing.
  const struct {
    const char* name;
    const char* prefix;
    int hidden;
    const char* calls;
  } kCases[] = {
      {"whole numbers, a start", "091", 0, "abdfg"},
      {"whole numbers, a whole number and a longer one", "0911234567", 0, "ag"},
      {"whole numbers, past a short one", "09112345", 0, "afg"},
      {"whole numbers, a star and a hash", "*31#0911234567", 0, "c"},
      {"whole numbers, a number of two digits", "1", 0, "e"},
      {"within every visible start", "091", 3, "abdfg"},
      {"the last visible character of the short ones", "0911", 3, "abfg"},
      {"the visible start of ten digits", "0911234", 3, "afg"},
      {"the visible start of eleven digits", "09112345", 3, "g"},
      {"reaching a hidden digit of eleven", "091123456", 3, ""},
      {"the whole number", "0911234567", 3, ""},
      {"a hash before the hidden digits", "0911#", 3, ""},
      {"the visible start after a star and a hash", "*31#09112", 3, "c"},
      {"a star and a hash take the place of visible digits", "*31#091123", 3, ""},
      {"a number of fewer digits than hidden", "1", 3, ""},
      {"every digit hidden", "0", 16, ""},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    CallFilter f;
    f.number_prefix = k.prefix;
    f.hidden_digits = k.hidden;
    const std::string expected = k.calls;
    const long long n = static_cast<long long>(expected.size());
    std::string listed, walked;
    for (const CallRecord& c : store->ListCalls(f)) listed += c.key;
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(store->CountCalls(f), n);
    store->EachCall(f, [&](const CallRecord& c) {
      walked += c.key;
      return true;
    });
    EXPECT_EQ(walked, expected);
    // Sorting by cost is checked by number alone. The calls have no price, so the case is there to
    // make sure the hidden digits are respected in that order as well.
    CallFilter costliest = f;
    costliest.order = CallOrder::kCostliest;
    EXPECT_EQ(store->ListCalls(costliest).size(), expected.size());
    // The groups are added up and compared with the count; their keys do not matter here. If one
    // of the reports ignored the hidden digits, its sum would tell a visitor whether a guessed
    // digit was right.
    for (const ReportGroup g : {ReportGroup::kExtension, ReportGroup::kDay, ReportGroup::kMonth,
                                ReportGroup::kPerson, ReportGroup::kDestination}) {
      ReportQuery q;
      q.filter = f;
      q.group = g;
      long long calls = 0;
      for (const ReportRow& r : store->Report(q)) calls += r.calls;
      EXPECT_EQ(calls, n) << "report " << static_cast<int>(g);
    }
    long long per_hour = 0;
    for (const auto& day : store->CallsByWeekHour(f).calls) {
      for (const long long c : day) per_hour += c;
    }
    EXPECT_EQ(per_hour, n);
  }
}

// The report per number prefix groups by the start of each number as its
// visitor sees it: the hidden digits as '*', so that calls whose numbers
// differ only there fall in one group and no key shows a hidden digit.
TEST_P(StoreContract, NumberPrefixReportKeysShowNoHiddenDigit) {
  AddNumbersToMask(*store);
  // The last hidden digits are replaced first and the key is cut to its length afterwards.
  // "0911#23" with three hidden becomes "091*#**", as the hash is no digit and stays. a and f both
  // become "0911234***" and fall in one group of 60 + 1 = 61 seconds.
  const struct {
    const char* name;
    int hidden;
    int length;
    const char* prefix;
    std::vector<std::string> rows;  // "key calls seconds"
  } kCases[] = {
      {"numbers whole", 0, 10, "",
       {"*31#091123 1 20", "0911#23 1 10", "0911234 1 30", "0911234567 2 62",
        "0911234568 1 1", "12 1 5"}},
      {"three hidden", 3, 10, "",
       {"** 1 5", "*31#091123 1 20", "091*#** 1 10", "0911*** 1 30", "0911234*** 2 61",
        "09112345** 1 2"}},
      {"three hidden, four characters", 3, 4, "",
       {"** 1 5", "*31# 1 20", "091* 1 10", "0911 4 93"}},
      {"three hidden, with a visible prefix", 3, 4, "0911", {"0911 4 93"}},
      {"three hidden, sixteen characters", 3, 16, "0911234",
       {"0911234*** 2 61", "09112345*** 1 2"}},
      {"every digit hidden", 16, 3, "", {"** 1 5", "*** 6 123"}},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    ReportQuery q;
    q.group = ReportGroup::kNumberPrefix;
    q.prefix_length = k.length;
    q.filter.hidden_digits = k.hidden;
    // A prefix filter and the masked key work together: the filter picks calls by their visible
    // start, then the report groups them. "0911" with three hidden leaves a, b, f and g, 60 + 30 +
    // 1 + 2 = 93 seconds in one row.
    q.filter.number_prefix = k.prefix;
    std::vector<std::string> rows;
    for (const ReportRow& r : store->Report(q)) {
      rows.push_back(r.key + " " + std::to_string(r.calls) + " " + std::to_string(r.total_seconds));
    }
    EXPECT_EQ(rows, k.rows);
  }
}

// The calls per weekday and hour of their start as stored (the exchange's
// local time, which every report counts by): the hour's first and last
// second, the week's last day and the next one's first, the period's ends,
// suspect calls left out unless asked for, a manager's departments.
TEST_P(StoreContract, CallsByWeekHourCountEachStartInItsDayAndHour) {
  // Marked as suspect after it is built, so this call at nine on a Friday appears just in the case
  // that asks for line noise, as the cell "4 9 1".
  CallRecord noise = Call("s", "2024-03-01", "09:00:00", "201", "09x1", 5, 1);
  noise.suspect = true;
  // mon0b at 00:59:59 and mon1 at 01:00:00 stand on either side of an hour, sun23 and mon0c on
  // either side of a week. "before" and "after" lie one day outside March at each end and must
  // stay out of its cells.
  for (const CallRecord& c : {Call("before", "2024-02-29", "12:30:00", "201", "01", 5, 1),
                              Call("first", "2024-03-01", "00:00:00", "201", "02", 5, 1),
                              Call("mon0", "2024-03-04", "00:00:00", "202", "03", 5, 1),
                              Call("mon0b", "2024-03-04", "00:59:59", "201", "04", 5, 1),
                              Call("mon1", "2024-03-04", "01:00:00", "201", "05", 5, 1),
                              Call("sun23", "2024-03-10", "23:59:59", "201", "06", 5, 1),
                              Call("mon0c", "2024-03-11", "00:00:00", "201", "07", 5, 1, "branch"),
                              Call("last", "2024-03-31", "23:00:00", "202", "08", 5, 1),
                              Call("after", "2024-04-01", "08:00:00", "201", "09", 5, 1),
                              noise}) {
    ASSERT_EQ(store->AddCall(c).status, WriteStatus::kOk) << c.key;
  }
  store->PutDirectoryEntries({Entry("", "201", "Ana Horvat", "Sales", "4100"),
                              Entry("", "202", "Ivo Kovač", "R&D", "4200")});
  // Each cell with calls as "weekday hour calls", Monday 0.
  const auto cells = [this](const CallFilter& f) {
    std::vector<std::string> out;
    const WeekHours week = store->CallsByWeekHour(f);
    for (int d = 0; d < 7; ++d) {
      for (int h = 0; h < 24; ++h) {
        // Empty cells are skipped, so an expected list names the cells that hold calls and a call
        // counted in the wrong cell shows up as an extra entry.
        if (week.calls[d][h] != 0) {
          out.push_back(std::to_string(d) + " " + std::to_string(h) + " " +
                        std::to_string(week.calls[d][h]));
        }
      }
    }
    return out;
  };
  // March has three calls in Monday's first hour: mon0, mon0b and mon0c, the last from a later
  // week, since the table adds the weeks together. Sales leaves out mon0 and "last", both of
  // extension 202, so that cell drops to 2 and Sunday's last hour from 2 to 1.
  const struct {
    const char* name;
    const char* from;
    const char* to;
    bool suspect = false;
    std::optional<std::vector<std::string>> departments;
    const char* exchange = "";
    std::vector<std::string> cells;
  } kCases[] = {
      {"March", "2024-03-01", "2024-03-31", false, std::nullopt, "",
       {"0 0 3", "0 1 1", "4 0 1", "6 23 2"}},
      {"with line noise", "2024-03-01", "2024-03-31", true, std::nullopt, "",
       {"0 0 3", "0 1 1", "4 0 1", "4 9 1", "6 23 2"}},
      {"one week, Monday to Sunday", "2024-03-04", "2024-03-10", false, std::nullopt, "",
       {"0 0 2", "0 1 1", "6 23 1"}},
      {"a leap day", "2024-02-29", "2024-02-29", false, std::nullopt, "", {"3 12 1"}},
      {"Sales", "2024-03-01", "2024-03-31", false, std::vector<std::string>{"Sales"}, "",
       {"0 0 2", "0 1 1", "4 0 1", "6 23 1"}},
      {"one exchange", "2024-03-01", "2024-03-31", false, std::nullopt, "branch", {"0 0 1"}},
      {"no calls", "2024-05-01", "2024-05-31", false, std::nullopt, "", {}},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    CallFilter f;
    f.from = k.from;
    f.to = k.to;
    f.include_suspect = k.suspect;
    f.departments = k.departments;
    f.exchange = k.exchange;
    EXPECT_EQ(cells(f), k.cells);
  }
}

TEST_P(StoreContract, TheAccountTrailKeepsEachEventInOrder) {
  AccountAudit& trail = *store;
  EXPECT_TRUE(trail.FindAccountEvents("", "").empty());
  // The first field is the id, given as 0 because the store assigns it. The times stand one second
  // before midnight and exactly at midnight, so that the ends of a day are tested, and the last
  // text has quotes in it.
  const AccountEvent events[] = {
      {0, "2026-03-19 23:59:59", "anna", "login", "127.0.0.1", "anna", ""},
      {0, "2026-03-20 08:00:00", "nobody", "login failed", "10.0.0.7", "", ""},
      {0, "2026-03-20 09:30:00", "ben", "account added", "", "root", "manager of Sales, R&D"},
      {0, "2026-03-21 00:00:00", "anna", "logout", "127.0.0.1", "anna", "it's 'quoted'"},
  };
  for (const AccountEvent& e : events) trail.AddAccountEvent(e);
  const std::vector<AccountEvent> all = trail.FindAccountEvents("", "");
  ASSERT_EQ(all.size(), 4u);
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    AccountEvent read = all[i];
    // Ids must grow in the order the events were added, which is what the trail is read back by.
    // The id is then set to 0, as in the events above, so that the rest of the event can be
    // compared in one go.
    EXPECT_GT(read.id, i == 0 ? 0 : all[i - 1].id);
    read.id = 0;
    EXPECT_EQ(read, events[i]);
  }
  const auto accounts = [&](const std::string& from, const std::string& to) {
    std::vector<std::string> out;
    for (const AccountEvent& e : trail.FindAccountEvents(from, to)) out.push_back(e.account);
    return out;
  };
  // Both days are included. The 20th takes the events at 08:00 and 09:30 but neither the one a
  // second before midnight nor the one at midnight that opens the 21st. An empty bound leaves that
  // side open.
  EXPECT_THAT(accounts("2026-03-20", "2026-03-20"), ElementsAre("nobody", "ben"));
  EXPECT_THAT(accounts("2026-03-20", ""), ElementsAre("nobody", "ben", "anna"));
  EXPECT_THAT(accounts("", "2026-03-19"), ElementsAre("anna"));
}

// The totals keep no names: a report per person, department or cost
// centre names each extension's totals by the directory as it is at the
// time of the report, and equals the one from the calls whatever the
// directory held when they were stored.
TEST_P(StoreContract, ReportsPerEntryFromTheTotalsFollowTheDirectoryOfNow) {
  AddPricedCalls(*store);
  AddSampleCalls(*store);
  const auto rows = [this](ReportGroup group, CallFilter filter) {
    ReportQuery q;
    q.filter = filter;
    q.group = group;
    std::vector<std::string> out;
    for (const ReportRow& r : store->Report(q)) {
      out.push_back(r.key + " " + std::to_string(r.calls) + " " + std::to_string(r.total_seconds) +
                    " " + std::to_string(r.cost_cents) + " " + std::to_string(r.unpriced));
    }
    return out;
  };
  // Half of January, February whole, ten days of March.
  const CallFilter ragged{.from = "2024-01-15", .to = "2024-03-10"};
  // Each step changes the directory that the step before left behind. The second one looks empty
  // because the sample directory is put in by the loop, at index 1. No call is added after the
  // start, so a change in a report can come from the directory alone.
  const struct {
    const char* what;
    std::vector<DirectoryEntry> put;
    std::vector<std::pair<std::string, std::string>> removed;  // exchange, extension
  } kSteps[] = {
      {"no directory", {}, {}},
      {"the sample directory", {}, {}},
      {"201 moves to Finance, central's own entry for 202",
       {Entry("", "201", "Ana Horvat", "Finance", "4100"),
        Entry("central", "202", "Ivo Kos", "Support", "4300")},
       {}},
      {"203 takes 201's name, branch's own entry goes",
       {Entry("", "203", "Ana Horvat", "Finance", "4100")},
       {{"branch", "201"}}},
  };
  for (size_t i = 0; i < std::size(kSteps); ++i) {
    const auto& step = kSteps[i];
    SCOPED_TRACE(step.what);
    if (i == 1) AddSampleDirectory(*store);
    if (!step.put.empty()) store->PutDirectoryEntries(step.put);
    for (const auto& [exchange, extension] : step.removed) {
      ASSERT_TRUE(store->RemoveDirectoryEntry(exchange, extension));
    }
    // Run after each change, so the totals and the calls are compared under four states of the
    // directory. The loop then goes on to exact figures for the third step only.
    ExpectTotalsMatchRows(*store);
    if (i != 2) continue;
    // The change shows at once: central's 202 by its own entry, branch's
    // 201 by its own (no department), central's 201 by the shared one.
    EXPECT_THAT(rows(ReportGroup::kDepartment, ragged),
                ElementsAre(" 1 5 20 0", "Finance 5 190 43 3", "Support 3 1200 1360 1"));
    EXPECT_THAT(rows(ReportGroup::kPerson, ragged),
                ElementsAre("Ana Horvat 5 190 43 3", "Dora Đurić 1 5 20 0", "Ivo Kos 3 1200 1360 1"));
    EXPECT_THAT(rows(ReportGroup::kCostCentre, {.exchange = "central", .from = "2024-02-14",
                                                .to = "2024-03-01"}),
                ElementsAre("4100 3 100 0 3", "4300 3 1200 1360 1"));
  }
  // Two extensions of one name are one person.
  EXPECT_THAT(rows(ReportGroup::kPerson, ragged),
              ElementsAre("Ana Horvat 6 195 63 3", "Ivo Kos 3 1200 1360 1"));
  EXPECT_THAT(rows(ReportGroup::kPerson, {}),
              ElementsAre("Ana Horvat 9 840 63 6", "Ivo Kos 3 1200 1360 1"));
}

// A line counts as unbilled by its fate: anything but kStored, whether the call was short,
// internal or had a wrong date. On the 15th central has l2, l3 and l4, and l2 became a call. With
// no exchange and no days given, the four unbilled lines of central and x1 of branch make five.
TEST_P(StoreContract, UnbilledLinesAreTheOnesThatBecameNoCall) {
  const struct {
    const char* key;
    const char* at;
    LineFate fate;
  } kLines[] = {
      {"l1", "2024-03-14 09:00:00", LineFate::kWrongDate},
      {"l2", "2024-03-15 09:00:00", LineFate::kStored},
      {"l3", "2024-03-15 10:00:00", LineFate::kShort},
      {"l4", "2024-03-15 11:00:00", LineFate::kInternal},
      {"l5", "2024-03-16 11:00:00", LineFate::kPartial},
  };
  for (const auto& l : kLines) ASSERT_TRUE(store->AddLine(Line(l.key, l.at, l.fate)).ok());
  ASSERT_TRUE(store->AddLine(Line("x1", "2024-03-15 10:30:00", LineFate::kIncoming, "branch")).ok());

  std::vector<std::string> keys;
  for (const RecordLine& l : store->UnbilledLines("central", "2024-03-15", "2024-03-15")) {
    keys.push_back(l.key + " " + LineFateName(l.fate));
  }
  EXPECT_THAT(keys, ElementsAre("l3 short", "l4 internal"));
  EXPECT_EQ(store->UnbilledLines("", "", "").size(), 5u);
  // ListLines takes lines of whatever fate, so central has five here as well, but a different
  // five: l2 is in and branch's x1 is not.
  EXPECT_EQ(store->ListLines("central").size(), 5u);
}

// RequestQueue and RequestDelivery: the operators queue, a command host
// takes and finishes.

TEST_P(StoreContract, TheQueueServesEachExchangeOldestFirst) {
  RequestQueue& queue = *store;        // the operators' side
  RequestDelivery& delivery = *store;  // the command host's side
  const LeaseToken central = HoldLease(*store, "central");
  // Exchanges number their leases separately, so this token can carry the same generation as
  // central's. The exchange in the token has to be compared as well, or the attempts made with
  // `branch` further down would reach central's request.
  const LeaseToken branch = HoldLease(*store, "branch");
  const auto first = queue.Enqueue("central", "66", "201", "5");
  const auto other = queue.Enqueue("branch", "67", "301", "1");
  const auto second = queue.Enqueue("central", "67", "202", "1");

  Request r;
  ASSERT_EQ(delivery.TakeOldest(central, &r), DeliveryResult::kDone);
  EXPECT_EQ(r.id, first);
  EXPECT_EQ(r.exchange, "central");
  EXPECT_EQ(r.code, "66");
  EXPECT_EQ(r.directory_number, "201");
  EXPECT_EQ(r.category, "5");
  EXPECT_EQ(r.attempts, 0);
  // Taking a request marks it as delivered and writes the holder's generation into it. The state
  // in the row is what lets a later holder find requests that were left in hand.
  EXPECT_EQ(r.state, "delivered");
  EXPECT_EQ(r.outcome, Outcome::kNone);
  EXPECT_EQ(r.generation, central.generation);
  EXPECT_FALSE(r.queued_at.empty());

  ASSERT_EQ(delivery.Requeue(central, first, 2), DeliveryResult::kDone);
  // The request is queued again at this point. The refused call would have set 3 attempts; the
  // next delivery shows 2, so a refusal changes nothing in the row.
  EXPECT_EQ(delivery.Requeue(central, first, 3), DeliveryResult::kUnchanged)
      << "only a delivered request goes back";
  ASSERT_EQ(delivery.TakeOldest(central, &r), DeliveryResult::kDone);
  // Put back, the first request is still served before the second. It keeps its place by age and
  // does not go to the end of the queue.
  EXPECT_EQ(r.id, first);
  EXPECT_EQ(r.attempts, 2);
  // Another exchange's holder cannot touch it.
  EXPECT_EQ(delivery.Finish(branch, first, 3, Outcome::kExecuted), DeliveryResult::kUnchanged);
  EXPECT_EQ(delivery.SetResult(branch, first, "0003"), DeliveryResult::kUnchanged);
  // The result and the message are recorded while the request is in hand, before Finish closes it.
  // They are expected to survive the finishing, which the list below checks.
  ASSERT_EQ(delivery.SetResult(central, first, "0001"), DeliveryResult::kDone);
  ASSERT_EQ(delivery.SetLastMessage(central, first, "Istek vremena"), DeliveryResult::kDone);
  ASSERT_EQ(delivery.Finish(central, first, 3, Outcome::kGivenUp), DeliveryResult::kDone);
  EXPECT_EQ(delivery.Finish(central, first, 3, Outcome::kExecuted), DeliveryResult::kUnchanged)
      << "finished once";

  ASSERT_EQ(delivery.TakeOldest(central, &r), DeliveryResult::kDone);
  EXPECT_EQ(r.id, second);
  EXPECT_EQ(delivery.TakeOldest(central, &r), DeliveryResult::kUnchanged) << "none queued";

  const std::vector<Request> all = queue.ListRequests("central");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].state, "finished");
  EXPECT_EQ(all[0].result, "0001");
  EXPECT_EQ(all[0].outcome, Outcome::kGivenUp);
  EXPECT_EQ(all[0].attempts, 3);
  EXPECT_EQ(all[0].last_message, "Istek vremena");
  EXPECT_EQ(all[0].generation, central.generation) << "the row keeps who delivered it";
  EXPECT_FALSE(all[0].finished_at.empty());
  EXPECT_EQ(all[1].state, "delivered");
  EXPECT_EQ(queue.ListRequests("").size(), 3u);

  // The day is cut from the time the store itself wrote, so the count does not depend on the date
  // the test runs on. `in_hand` is the second request, which was taken and not finished.
  const RequestCounts counts = queue.CountRequests("central", all[0].finished_at.substr(0, 10));
  EXPECT_EQ(counts.queued, 0);
  EXPECT_EQ(counts.in_hand, 1);
  EXPECT_EQ(counts.finished_today, 1);
  EXPECT_EQ(queue.CountRequests("central", "1999-01-01").finished_today, 0);

  // A holder's recovery at its exit touches only its own exchange.
  int recovered = -1;
  EXPECT_EQ(delivery.RecoverDelivered(central, DeliveredUnder::kThisGeneration, &recovered),
            DeliveryResult::kDone);
  EXPECT_EQ(recovered, 1);
  ASSERT_EQ(delivery.TakeOldest(branch, &r), DeliveryResult::kDone);
  // Central has nothing in hand any more, while branch's request was delivered just before. The 0
  // here and the count of branch below show that the recovery stayed within its own exchange.
  EXPECT_EQ(delivery.RecoverDelivered(central, DeliveredUnder::kThisGeneration, &recovered),
            DeliveryResult::kDone);
  EXPECT_EQ(recovered, 0);
  EXPECT_EQ(queue.CountRequests("branch", "").in_hand, 1);
  EXPECT_EQ(queue.ListRequests("branch")[0].id, other);
}

// What a command host's watch on its queue answers. A change may come to
// its descriptor (a server's notification, a poke) a moment after the
// write: the watch is asked until it says so, waiting on its descriptor and
// its look interval (on the store's clock too), for a generous while when
// a change is expected and for a second when none is.
TEST_P(StoreContract, TheQueuesWatchSeesWhatIsQueuedForItsExchange) {
  const LeaseToken central = HoldLease(*store, "central");
  const std::unique_ptr<QueueWatch> watch = store->WatchQueue("central");
  ASSERT_NE(watch, nullptr);
  EXPECT_GT(watch->look_interval().count(), 0);
  EXPECT_TRUE(watch->Changed()) << "the first look cannot know what came before";
  // Returns true as soon as the watch reports a change and false when the time is up. The long
  // limit costs nothing when a change comes, as the loop ends at once; where none is expected, the
  // full second is spent waiting for a false alarm.
  const auto answer = [&](bool expected) {
    const auto until = std::chrono::steady_clock::now() +
                       (expected ? std::chrono::seconds(30) : std::chrono::seconds(1));
    for (;;) {
      if (watch->Changed()) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      const std::chrono::milliseconds look = std::min(left, watch->look_interval());
      // A watch may have no descriptor and return a negative one. poll is then given no entries
      // and serves as a plain sleep for the look interval. Its result is ignored because Changed()
      // is asked next in either case.
      pollfd p{watch->wake_fd(), POLLIN, 0};
      poll(&p, p.fd >= 0 ? 1 : 0, static_cast<int>(look.count()));
      clock.Advance(look);  // the store's clock, which the watch's waits run on
    }
  };
  std::int64_t id = 0;
  Request r;
  // The cases run in order and share `id` and `r`: the request queued in one is taken, put back
  // and finished in the next ones. A change means that there is something to take, so queueing and
  // putting back count, while taking, finishing and writing to other tables do not.
  const struct {
    const char* what;
    std::function<void()> make;
    bool changed;
  } kCases[] = {
      {"nothing", [] {}, false},
      {"another exchange's request", [&] { store->Enqueue("branch", "66", "301", "1"); }, false},
      {"a status row and a record line",
       [&] {
         HostStatus status;
         status.exchange = "central";
         status.mode = "collect";
         EXPECT_TRUE(store->WriteHostStatus(status));
         RecordLine line;
         line.key = "l1";
         line.exchange = "central";
         EXPECT_TRUE(store->AddLine(line).ok());
       },
       false},
      {"a request queued", [&] { id = store->Enqueue("central", "66", "201", "5"); }, true},
      {"that request taken",
       [&] { ASSERT_EQ(store->TakeOldest(central, &r), DeliveryResult::kDone); }, false},
      {"it put back",
       [&] { ASSERT_EQ(store->Requeue(central, id, 1), DeliveryResult::kDone); }, true},
      {"it taken and finished",
       [&] {
         ASSERT_EQ(store->TakeOldest(central, &r), DeliveryResult::kDone);
         ASSERT_EQ(store->Finish(central, id, 1, Outcome::kExecuted), DeliveryResult::kDone);
       },
       false},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.what);
    k.make();
    EXPECT_EQ(answer(k.changed), k.changed);
  }
  // A request queued with its way back, by another connection of the
  // same process (the store's own), while nobody looked.
  NewRequest temporary;
  temporary.exchange = "central";
  temporary.code = "66";
  temporary.directory_number = "202";
  temporary.category = "5";
  // The last value is the due time. The way back is merely scheduled when the request is queued,
  // so the one change reported afterwards is for the temporary request itself.
  ScheduledRevert back{"67", "1", "", "", "2026-03-20 13:00:00"};
  store->EnqueueRequest(temporary, &back);
  EXPECT_TRUE(answer(true));
  EXPECT_FALSE(answer(false)) << "told once";
}

// The refusal comes from the store and not from its caller, as a code it does not know would
// otherwise reach the exchange. The count confirms that no row was left by the failed call.
TEST_P(StoreContract, OnlyKnownRequestCodesAreQueued) {
  EXPECT_THROW(store->Enqueue("central", "68", "201", "1"), StoreError);
  EXPECT_EQ(store->CountRequests("central", "").queued, 0);
}

// Who or what asked for a request and why, and the profile it named.

NewRequest Asked(const std::string& number, const std::string& code, const std::string& category,
                 RequestOrigin origin, const std::string& by = "",
                 const std::string& exchange = "central") {
  // Leaves profile, reason and policy_key empty. A test that needs them sets them on the result.
  NewRequest r;
  r.exchange = exchange;
  r.code = code;
  r.directory_number = number;
  r.category = category;
  r.origin = origin;
  r.requested_by = by;
  return r;
}

TEST_P(StoreContract, ARequestKeepsWhoAskedWhyAndItsProfile) {
  NewRequest permit = Asked("201", "66", "5", RequestOrigin::kCommandLine, "alice");
  permit.profile = "open";
  permit.reason = "visitor's week, see ticket 'T-1'); DROP TABLE requests; --";
  // A null second argument means there is no way back to schedule, and revert_id is then 0. The
  // list of cancelled requests is empty because this is the first request for the extension.
  const Enqueued queued = store->EnqueueRequest(permit, nullptr);
  EXPECT_GT(queued.id, 0);
  EXPECT_EQ(queued.revert_id, 0);
  EXPECT_TRUE(queued.cancelled.empty());
  store->EnqueueRequest(Asked("202", "67", "9", RequestOrigin::kConsole, "anna"), nullptr);
  store->Enqueue("central", "67", "203", "9");  // of no known origin

  const std::vector<Request> rows = store->ListRequests("central");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, queued.id);
  EXPECT_EQ(rows[0].profile, "open");
  EXPECT_EQ(rows[0].origin, RequestOrigin::kCommandLine);
  EXPECT_EQ(rows[0].requested_by, "alice");
  EXPECT_EQ(rows[0].reason, permit.reason);
  EXPECT_EQ(rows[0].state, "queued");
  // The test clock starts at noon on 20 March 2026 and stands still unless a test moves it, so
  // times written by the store can be compared exactly.
  EXPECT_EQ(rows[0].queued_at, "2026-03-20 12:00:00") << "the store's clock";
  EXPECT_EQ(rows[0].due_at, "");
  EXPECT_EQ(rows[0].revert_of, 0);
  EXPECT_EQ(rows[1].origin, RequestOrigin::kConsole);
  EXPECT_EQ(rows[1].requested_by, "anna");
  EXPECT_EQ(rows[1].profile, "");
  // The short form of Enqueue takes no origin. Such a request is stored as of unknown origin
  // instead of being given one, and that matters for the cancelling of scheduled reverts.
  EXPECT_EQ(rows[2].origin, RequestOrigin::kUnknown);
  EXPECT_EQ(rows[2].requested_by, "");
  EXPECT_EQ(rows[2].reason, "");
  EXPECT_THROW(store->EnqueueRequest(Asked("201", "68", "5", RequestOrigin::kConsole), nullptr),
               StoreError);
  EXPECT_EQ(store->ListRequests("").size(), 3u) << "a refused request leaves nothing behind";
}

// The policy's requests carry a key: one request per key and exchange,
// however often it is asked for (a restart, a store that failed between
// the call and the request), and found again by the key's beginning.
TEST_P(StoreContract, APolicysRequestIsQueuedOncePerKeyAndExchange) {
  NewRequest bar = Asked("201", "67", "9", RequestOrigin::kBudget, "budget Sales");
  bar.policy_key = "budget|Sales|201|month 2026-03|bar";
  bar.reason = "spent 101.20 of 100.00";
  const Enqueued first = store->EnqueueRequest(bar, nullptr);
  EXPECT_FALSE(first.already);
  // Asking again is no error: the answer points to the request that exists and says so through
  // `already`. A caller that restarted can therefore repeat its requests without remembering which
  // ones went through.
  const Enqueued again = store->EnqueueRequest(bar, nullptr);
  EXPECT_TRUE(again.already);
  EXPECT_EQ(again.id, first.id);
  NewRequest elsewhere = bar;
  elsewhere.exchange = "branch";
  EXPECT_FALSE(store->EnqueueRequest(elsewhere, nullptr).already) << "another exchange's key";
  NewRequest other = bar;
  other.directory_number = "202";
  other.policy_key = "budget|Sales|202|month 2026-03|bar";
  store->EnqueueRequest(other, nullptr);
  store->EnqueueRequest(Asked("203", "67", "9", RequestOrigin::kCommandLine, "alice"), nullptr);
  store->EnqueueRequest(Asked("203", "67", "9", RequestOrigin::kCommandLine, "alice"), nullptr);

  // bar and other, and the two equal requests for 203. An empty policy_key is no key, so people
  // may ask for the same thing twice.
  EXPECT_EQ(store->ListRequests("central").size(), 4u) << "unkeyed requests are never merged";
  const std::vector<Request> sales = store->PolicyRequests("central", "budget|Sales|");
  ASSERT_EQ(sales.size(), 2u);
  EXPECT_EQ(sales[0].id, first.id);
  EXPECT_EQ(sales[0].policy_key, bar.policy_key);
  EXPECT_EQ(sales[0].origin, RequestOrigin::kBudget);
  EXPECT_EQ(sales[0].reason, "spent 101.20 of 100.00");
  EXPECT_EQ(sales[1].directory_number, "202");
  // The prefix is matched as written. Ending it with a bar closes the part before it, so a search
  // for 201 cannot also take in a longer extension that begins with the same digits.
  EXPECT_EQ(store->PolicyRequests("central", "budget|Sales|201|").size(), 1u);
  EXPECT_TRUE(store->PolicyRequests("central", "rule|").empty());
  EXPECT_EQ(store->PolicyRequests("branch", "budget|").size(), 1u);
}

// A statement is noted sent once per name and period: the first note
// stands, with the store's time, and another period or name is its own.
TEST_P(StoreContract, AStatementIsNotedSentOncePerNameAndPeriod) {
  // Guards the test itself: the table of sent statements exists from this schema version on, and
  // an engine at an earlier version would fail below in ways harder to read.
  EXPECT_GE(store->SchemaVersion(), kSentStatementsVersion);
  EXPECT_FALSE(store->FindSentStatement("sales", "2026-02"));
  EXPECT_TRUE(store->AddSentStatement({"sales", "2026-02", "ana@example.com", ""}));
  // The clock is moved on before the second note. Had that note replaced the first, the time would
  // read 13:00:00 and the address would be the other one; both are checked below.
  clock.Advance(std::chrono::hours(1));
  EXPECT_FALSE(store->AddSentStatement({"sales", "2026-02", "other@example.com", ""}));
  EXPECT_TRUE(store->AddSentStatement({"sales", "2026-03", "ana@example.com", ""}));
  EXPECT_TRUE(store->AddSentStatement({"support", "2026-02", "", ""}));
  const std::optional<SentStatement> sent = store->FindSentStatement("sales", "2026-02");
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, (SentStatement{"sales", "2026-02", "ana@example.com", "2026-03-20 12:00:00"}));
  EXPECT_FALSE(store->FindSentStatement("sales", "2026-04"));
  EXPECT_FALSE(store->FindSentStatement("Sales", "2026-02")) << "names are exact";
}

TEST_P(StoreContract, APolicyMarkIsNotedOnceAndExemptionsReplaceEachOther) {
  // A mark is known by its exchange and key together. The second one for central is refused and
  // the same key on branch is accepted, so an alert given on one exchange does not silence the
  // other.
  EXPECT_TRUE(store->AddPolicyMark({"central", "budget|Sales|201|day 2026-03-20|warn", "alert",
                                    "spent 80 %", ""}));
  EXPECT_FALSE(store->AddPolicyMark({"central", "budget|Sales|201|day 2026-03-20|warn", "alert",
                                     "again", ""}));
  EXPECT_TRUE(store->AddPolicyMark({"branch", "budget|Sales|201|day 2026-03-20|warn", "alert",
                                    "", ""}));
  EXPECT_TRUE(store->AddPolicyMark({"central", "rule|premium|201|day 2026-03-20", "alert", "",
                                    ""}));
  const std::vector<PolicyMark> marks = store->PolicyMarks("central", "budget|");
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].text, "spent 80 %") << "the first one stands";
  EXPECT_EQ(marks[0].kind, "alert");
  EXPECT_EQ(marks[0].marked_at, "2026-03-20 12:00:00");
  // An empty prefix selects all marks of the exchange: the budget mark and the rule mark of
  // central, but not the one of branch.
  EXPECT_EQ(store->PolicyMarks("central", "").size(), 2u);

  store->PutExemption({"central", "201", "2026-03-31 00:00:00", "trade fair", "alice", ""});
  store->PutExemption({"central", "202", "2026-03-25 00:00:00", "", "bob", ""});
  // An hour passes so that the replacement can be told by its time. Unlike a mark, where the first
  // one stands, the later exemption for an extension wins and takes a new created_at along with
  // its new end, reason and author.
  clock.Advance(std::chrono::hours(1));
  store->PutExemption({"central", "201", "2026-04-02 00:00:00", "longer", "carol", ""});
  const std::vector<Exemption> exempt = store->Exemptions("central");
  ASSERT_EQ(exempt.size(), 2u);
  EXPECT_EQ(exempt[0].extension, "201");
  EXPECT_EQ(exempt[0].until, "2026-04-02 00:00:00");
  EXPECT_EQ(exempt[0].reason, "longer");
  EXPECT_EQ(exempt[0].requested_by, "carol");
  EXPECT_EQ(exempt[0].created_at, "2026-03-20 13:00:00");
  EXPECT_EQ(exempt[1].extension, "202");
  EXPECT_TRUE(store->Exemptions("branch").empty());
}

TEST_P(StoreContract, RequestsAreFoundByExchangeAndTheDayTheyWereQueued) {
  const struct {
    LocalTime at;
    const char* exchange;
  } kQueued[] = {
      {{2026, 3, 19, 23, 59, 59}, "central"},
      {{2026, 3, 20, 0, 0, 0}, "central"},
      {{2026, 3, 20, 12, 0, 0}, "branch"},
      {{2026, 3, 21, 8, 0, 0}, "central"},
  };
  for (const auto& q : kQueued) {
    // The clock is set before each request because the store stamps queued_at from it. The first
    // two stand one second apart across midnight, so the filters by day have an edge to get wrong.
    clock.Set(q.at);
    store->Enqueue(q.exchange, "66", "201", "5");
  }
  const struct {
    const char* name;
    RequestFilter filter;
    std::vector<std::int64_t> ids;
  } kCases[] = {
      {"all", {}, {1, 2, 3, 4}},
      {"exchange", {"central", "", ""}, {1, 2, 4}},
      {"from", {"", "2026-03-20", ""}, {2, 3, 4}},
      {"to", {"", "", "2026-03-20"}, {1, 2, 3}},
      {"one day", {"", "2026-03-20", "2026-03-20"}, {2, 3}},
      {"one day of one exchange", {"central", "2026-03-20", "2026-03-20"}, {2}},
      {"no such exchange", {"north", "", ""}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int64_t> ids;
    for (const Request& r : store->FindRequests(c.filter)) ids.push_back(r.id);
    EXPECT_EQ(ids, c.ids);
  }
}

TEST_P(StoreContract, TheLastExecutedRequestIsTheExtensionsLastChangeCarriedOut) {
  const LeaseToken lease = HoldLease(*store, "central");
  const LeaseToken branch = HoldLease(*store, "branch");
  // Asked before anything has been carried out, so that an extension without a history gives no
  // value instead of an empty request.
  EXPECT_FALSE(store->LastExecuted("central", "201")) << "none yet";
  // In the order the exchange finishes them: executed, refused, executed
  // for another extension, given up.
  const struct {
    const char* exchange;
    const char* number;
    const char* category;
    Outcome outcome;
  } kDone[] = {
      {"central", "201", "3", Outcome::kExecuted}, {"central", "201", "9", Outcome::kExecuted},
      {"central", "201", "7", Outcome::kRefused},  {"central", "202", "1", Outcome::kExecuted},
      {"central", "201", "8", Outcome::kGivenUp},  {"branch", "201", "2", Outcome::kExecuted},
  };
  for (const auto& d : kDone) {
    SCOPED_TRACE(d.category);
    const LeaseToken& token = std::string(d.exchange) == "central" ? lease : branch;
    store->EnqueueRequest(Asked(d.number, "66", d.category, RequestOrigin::kConsole, "anna",
                                d.exchange),
                          nullptr);
    Request r;
    ASSERT_EQ(store->TakeOldest(token, &r), DeliveryResult::kDone);
    // Moves the clock between taking and finishing, so the requests are finished at different
    // seconds and "last" is not a matter of ties.
    clock.Advance(std::chrono::seconds(1));
    ASSERT_EQ(store->Finish(token, r.id, 0, d.outcome), DeliveryResult::kDone);
  }
  store->Enqueue("central", "67", "201", "4");  // queued, not carried out
  const std::optional<Request> last = store->LastExecuted("central", "201");
  ASSERT_TRUE(last);
  // Category 9 was the second request carried out for central's 201. The refused 7 and the
  // given-up 8 came later but changed nothing on the exchange, the 4 is still waiting, and the 2
  // belongs to branch.
  EXPECT_EQ(last->category, "9");
  EXPECT_EQ(last->requested_by, "anna");
  EXPECT_EQ(store->LastExecuted("branch", "201")->category, "2");
  EXPECT_EQ(store->LastExecuted("central", "202")->category, "1");
  EXPECT_FALSE(store->LastExecuted("central", "203"));
}

// A temporary change: the request now, and its way back scheduled.
Enqueued QueueTemporary(RequestQueue& queue, const std::string& number, const std::string& due,
                        const std::string& by = "alice") {
  // Made as a person's request from the command line. The origin matters: a second temporary
  // change for the same extension cancels the first one's way back, and a request of unknown
  // origin would not.
  NewRequest permit = Asked(number, "66", "5", RequestOrigin::kCommandLine, by);
  permit.profile = "open";
  ScheduledRevert back;
  back.code = "67";
  back.category = "3";
  back.profile = "local";
  back.reason = "end of a temporary change";
  back.due_at = due;
  return queue.EnqueueRequest(permit, &back);
}

// One word-like row per request in the order of the list, such as "2 scheduled" or "1 queued"; the
// outcome is added once there is one.
std::vector<std::string> States(RequestQueue& queue) {
  std::vector<std::string> out;
  for (const Request& r : queue.ListRequests("")) {
    out.push_back(std::to_string(r.id) + " " + r.state +
                  (r.outcome == Outcome::kNone ? "" : std::string(" ") + OutcomeName(r.outcome)));
  }
  return out;
}

TEST_P(StoreContract, AScheduledRevertIsQueuedOnceWhenItIsDue) {
  const LeaseToken lease = HoldLease(*store, "central");
  const LeaseToken branch = HoldLease(*store, "branch");
  const Enqueued temporary = QueueTemporary(*store, "201", "2026-03-20 12:30:00");
  // Two rows are written by one call, the request first and its revert after it, which is why the
  // revert can be read at index 1 below.
  ASSERT_GT(temporary.revert_id, temporary.id);
  const Request revert = store->ListRequests("central")[1];
  EXPECT_EQ(revert.id, temporary.revert_id);
  EXPECT_EQ(revert.state, "scheduled");
  EXPECT_EQ(revert.code, "67");
  EXPECT_EQ(revert.directory_number, "201");
  EXPECT_EQ(revert.category, "3");
  EXPECT_EQ(revert.profile, "local");
  EXPECT_EQ(revert.origin, RequestOrigin::kRevert);
  EXPECT_EQ(revert.requested_by, "revert of request #" + std::to_string(temporary.id));
  EXPECT_EQ(revert.reason, "end of a temporary change");
  EXPECT_EQ(revert.revert_of, temporary.id);
  EXPECT_EQ(revert.due_at, "2026-03-20 12:30:00");
  EXPECT_EQ(revert.queued_at, revert.due_at) << "queued at its due time";

  Request r;
  ASSERT_EQ(store->TakeOldest(lease, &r), DeliveryResult::kDone);
  EXPECT_EQ(r.id, temporary.id);
  EXPECT_EQ(store->TakeOldest(lease, &r), DeliveryResult::kUnchanged) << "not queued before it is due";
  EXPECT_EQ(store->CountRequests("central", "").queued, 0);

  // Filled with a dummy request on purpose. The check that it is empty afterwards shows that
  // QueueDue clears the vector even when nothing is due, so a caller can reuse it without handling
  // old rows again.
  std::vector<Request> due = {Request{}};
  clock.Set({2026, 3, 20, 12, 29, 59});
  EXPECT_EQ(store->QueueDue(lease, &due), DeliveryResult::kUnchanged) << "not yet due";
  EXPECT_TRUE(due.empty());
  // Some time past the due time, as a host that was busy would find it. The lease has not been
  // renewed for half an hour of the store's clock and the token still works; what ends it is the
  // takeover at the end of this test.
  clock.Set({2026, 3, 20, 12, 31, 5});
  EXPECT_EQ(store->QueueDue(branch, &due), DeliveryResult::kUnchanged) << "another exchange's";
  ASSERT_EQ(store->QueueDue(lease, &due), DeliveryResult::kDone);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].id, temporary.revert_id);
  EXPECT_EQ(due[0].state, "queued");
  // Until now queued_at showed the planned time. It is overwritten when the request really enters
  // the queue, and due_at keeps the plan, so the delay of 65 seconds can be read from the row.
  EXPECT_EQ(due[0].queued_at, "2026-03-20 12:31:05") << "when it entered the queue";
  EXPECT_EQ(due[0].due_at, "2026-03-20 12:30:00");
  // Asked again, at once or later: it was queued once.
  for (int again = 0; again < 3; ++again) {
    EXPECT_EQ(store->QueueDue(lease, &due), DeliveryResult::kUnchanged);
    EXPECT_TRUE(due.empty());
    clock.Advance(std::chrono::minutes(1));
  }
  ASSERT_EQ(store->TakeOldest(lease, &r), DeliveryResult::kDone);
  EXPECT_EQ(r.id, temporary.revert_id);
  EXPECT_EQ(r.origin, RequestOrigin::kRevert);
  EXPECT_EQ(store->TakeOldest(lease, &r), DeliveryResult::kUnchanged) << "taken once";

  // A holder whose lease was taken over queues nothing.
  QueueTemporary(*store, "202", "2026-03-20 13:00:00");
  // Taken over with -1 while the revert for 202 is still waiting. The earlier token then gets
  // kLeaseLost and the row stays scheduled, so the revert is not lost: the successor queues it in
  // the next step.
  const LeaseToken successor = HoldLease(*store, "central", "vm:200:b", -1);
  clock.Set({2026, 3, 20, 14, 0, 0});
  EXPECT_EQ(store->QueueDue(lease, &due), DeliveryResult::kLeaseLost);
  EXPECT_EQ(store->ListRequests("central").back().state, "scheduled");
  ASSERT_EQ(store->QueueDue(successor, &due), DeliveryResult::kDone);
  EXPECT_EQ(due.size(), 1u);
}

// A person's newer request for the extension cancels the way back of an
// earlier temporary change; the host's own requests do not.
TEST_P(StoreContract, APersonsNewerRequestCancelsTheScheduledRevert) {
  const LeaseToken lease = HoldLease(*store, "central");
  const Enqueued first = QueueTemporary(*store, "201", "2026-03-20 18:00:00");
  const Enqueued other = QueueTemporary(*store, "202", "2026-03-20 18:00:00");
  const Enqueued branch = store->EnqueueRequest(
      Asked("201", "67", "9", RequestOrigin::kConsole, "anna", "branch"), nullptr);
  // An unknown origin does not count as a person, so this request for 201 leaves the revert alone.
  // The states below confirm it: row 2 is still scheduled after rows 5 and 6 were queued.
  store->Enqueue("central", "67", "201", "9");  // of no known origin
  EXPECT_TRUE(branch.cancelled.empty()) << "another exchange's 201";
  EXPECT_EQ(States(*store),
            (std::vector<std::string>{"1 queued", "2 scheduled", "3 queued", "4 scheduled",
                                      "5 queued", "6 queued"}));

  clock.Set({2026, 3, 20, 15, 0, 0});
  // The answer to the newer request carries the reverts it cancelled, so the caller can tell the
  // person at once. Such a row is finished without having been delivered, with its own outcome and
  // a message naming both requests.
  const Enqueued newer =
      store->EnqueueRequest(Asked("201", "67", "9", RequestOrigin::kConsole, "anna"), nullptr);
  ASSERT_EQ(newer.cancelled.size(), 1u);
  const Request& cancelled = newer.cancelled[0];
  EXPECT_EQ(cancelled.id, first.revert_id);
  EXPECT_EQ(cancelled.state, "finished");
  EXPECT_EQ(cancelled.outcome, Outcome::kCancelled);
  EXPECT_EQ(cancelled.finished_at, "2026-03-20 15:00:00");
  EXPECT_EQ(cancelled.last_message, "cancelled: request #" + std::to_string(newer.id) +
                                        " for 201 was queued by anna after request #" +
                                        std::to_string(first.id));
  EXPECT_EQ(store->ListRequests("central")[1].outcome, Outcome::kCancelled);

  // A new temporary change of the same extension cancels the earlier way
  // back too, and schedules its own.
  const Enqueued second = QueueTemporary(*store, "202", "2026-03-20 19:00:00", "bob");
  ASSERT_EQ(second.cancelled.size(), 1u);
  EXPECT_EQ(second.cancelled[0].id, other.revert_id);
  EXPECT_THAT(second.cancelled[0].last_message, HasSubstr("queued by bob"));

  // At the due times only the way back still scheduled is queued.
  clock.Set({2026, 3, 20, 20, 0, 0});
  std::vector<Request> due;
  // At 20:00 the times of all the reverts have passed: two of 18:00, both cancelled, and one of
  // 19:00. One row comes back, so being overdue does not revive a cancelled revert.
  ASSERT_EQ(store->QueueDue(lease, &due), DeliveryResult::kDone);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].id, second.revert_id);
  EXPECT_EQ(store->QueueDue(lease, &due), DeliveryResult::kUnchanged);
  int scheduled = 0, cancelled_rows = 0;
  for (const Request& r : store->ListRequests("")) {
    scheduled += r.state == "scheduled" ? 1 : 0;
    cancelled_rows += r.outcome == Outcome::kCancelled ? 1 : 0;
  }
  EXPECT_EQ(scheduled, 0);
  EXPECT_EQ(cancelled_rows, 2) << "a cancelled revert is never queued";
}

// CommandLease: one live command host per exchange.

TEST_P(StoreContract, OneLiveHostHoldsTheCommandLease) {
  // The two holders use the pids of this process and of its parent, both alive. With a pid that
  // does not exist, the lease would be free for the taking at once and the refusals below could
  // not be tested.
  const LeaseHolder first{"vm:100:a", "vm", getpid(), "2024-03-15 08:00:00"};
  const LeaseHolder second{"vm:200:b", "vm", getppid(), "2024-03-15 09:00:00"};
  LeaseHolder holder;
  ASSERT_TRUE(store->AcquireLease("central", first, 15, &holder));
  EXPECT_TRUE(store->AcquireLease("central", first, 15, &holder)) << "its own lease again";
  // When the lease is refused, `holder` describes the one who has it. The checks that follow read
  // the owner, machine and pid of `first` from a call made by `second`.
  EXPECT_FALSE(store->AcquireLease("central", second, 15, &holder));
  EXPECT_EQ(holder.owner, first.owner);
  EXPECT_EQ(holder.host_name, "vm");
  EXPECT_EQ(holder.pid, getpid());
  EXPECT_FALSE(holder.since.empty());
  EXPECT_TRUE(store->AcquireLease("branch", second, 15, &holder)) << "one lease per exchange";
  EXPECT_TRUE(store->RenewLease("central", first));

  // A heartbeat older than the stale time: the holder is dead.
  ASSERT_TRUE(store->AcquireLease("central", second, -1, &holder));
  EXPECT_FALSE(store->RenewLease("central", first)) << "taken over";
  // Releasing goes by owner, so a host that lost its lease can run its normal shutdown without
  // freeing the lease of its successor. The refused attempt below shows that `second` still holds
  // it.
  store->ReleaseLease("central", first);  // not its lease any more: no effect
  EXPECT_FALSE(store->AcquireLease("central", first, 15, &holder));
  EXPECT_EQ(holder.owner, second.owner);
  store->ReleaseLease("central", second);
  EXPECT_TRUE(store->AcquireLease("central", first, 15, &holder));
}

TEST_P(StoreContract, ALeaseOfAProcessThatIsGoneOnThisMachineIsTakenAtOnce) {
  const pid_t child = fork();
  // _exit ends the child without running exit handlers or flushing buffers copied from the parent,
  // which would repeat the test's output.
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  // The child must be reaped. Until then it remains as a zombie whose pid still exists, and a
  // check of the process would take it for alive.
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const LeaseHolder dead{"vm:dead", "vm", child, "2024-03-15 08:00:00"};
  const LeaseHolder me{"vm:me", "vm", getpid(), "2024-03-15 09:00:00"};
  LeaseHolder holder;
  ASSERT_TRUE(store->AcquireLease("central", dead, 15, &holder));
  // The stale time is 15 seconds and the heartbeat is fresh, so age cannot be the reason the lease
  // is given. It is the pid, looked up on the machine both holders name.
  EXPECT_TRUE(store->AcquireLease("central", me, 15, &holder));
  EXPECT_EQ(holder.owner, "vm:me");
  // The same pid on another machine is someone else's live process.
  const LeaseHolder elsewhere{"other:1", "other", child, "2024-03-15 09:00:00"};
  store->ReleaseLease("central", me);
  ASSERT_TRUE(store->AcquireLease("central", elsewhere, 15, &holder));
  EXPECT_FALSE(store->AcquireLease("central", me, 15, &holder));
}

// Each holding of a lease has a number of its own, higher than every one
// before it, also after the lease was let go of.
TEST_P(StoreContract, EveryAcquisitionOfTheLeaseHasAHigherGeneration) {
  const LeaseHolder first{"vm:100:a", "vm", getpid(), ""};
  const LeaseHolder second{"vm:200:b", "vm", getppid(), ""};
  LeaseHolder holder;
  ASSERT_TRUE(store->AcquireLease("central", first, 15, &holder));
  const std::int64_t g1 = holder.generation;
  EXPECT_GE(g1, 1);
  ASSERT_TRUE(store->AcquireLease("central", first, 15, &holder)) << "its own lease again";
  // Taking its own lease again also counts as a new holding. A token from before that carries the
  // older number, so a host has to use the one it got last.
  EXPECT_EQ(holder.generation, g1 + 1);
  EXPECT_FALSE(store->AcquireLease("central", second, 15, &holder));
  EXPECT_EQ(holder.owner, first.owner);
  EXPECT_EQ(holder.generation, g1 + 1) << "the holder's, as it is";
  ASSERT_TRUE(store->AcquireLease("central", second, -1, &holder)) << "taken over";
  EXPECT_EQ(holder.generation, g1 + 2);
  store->ReleaseLease("central", second);
  ASSERT_TRUE(store->AcquireLease("central", first, 15, &holder)) << "let go of: free";
  EXPECT_EQ(holder.generation, g1 + 3) << "never back to a number that was held";
  // The refused attempt did not use up a number, as the takeover went to g1 + 2. The new exchange
  // starts at 1 whatever central has reached.
  ASSERT_TRUE(store->AcquireLease("branch", second, 15, &holder));
  EXPECT_EQ(holder.generation, 1) << "each exchange counts its own";
}

// After a takeover, the host that held the lease before (stopped, cut off,
// its heartbeat late) changes nothing in the queue: not the request it had
// in hand, not the queued ones, not the new holder's. Each call answers
// that the lease is lost.
TEST_P(StoreContract, AnEarlierGenerationChangesNothingAfterATakeover) {
  // The old holder takes one request and leaves another queued before the lease passes on. That
  // gives the calls below both kinds of row to try to change.
  const LeaseToken old_holder = HoldLease(*store, "central", "vm:100:a");
  const auto in_hand = store->Enqueue("central", "66", "201", "5");
  const auto queued = store->Enqueue("central", "67", "202", "1");
  Request r;
  ASSERT_EQ(store->TakeOldest(old_holder, &r), DeliveryResult::kDone);
  ASSERT_EQ(r.id, in_hand);
  const LeaseToken new_holder = HoldLease(*store, "central", "vm:200:b", -1);
  ASSERT_GT(new_holder.generation, old_holder.generation);
  EXPECT_EQ(store->CheckLease(new_holder), DeliveryResult::kDone);

  // Each entry is one call of the delivery side, run with the old token. They aim at the request
  // in hand, at the one still queued, at the recovery and at the bare lease check, so that a
  // single call missing its check would be found.
  const struct {
    const char* call;
    std::function<DeliveryResult(const LeaseToken&)> run;
  } kCalls[] = {
      {"take", [&](const LeaseToken& t) { return store->TakeOldest(t, &r); }},
      {"finish",
       [&](const LeaseToken& t) { return store->Finish(t, in_hand, 0, Outcome::kExecuted); }},
      {"requeue", [&](const LeaseToken& t) { return store->Requeue(t, in_hand, 1); }},
      {"set result", [&](const LeaseToken& t) { return store->SetResult(t, in_hand, "0001"); }},
      {"set last message",
       [&](const LeaseToken& t) { return store->SetLastMessage(t, in_hand, "late"); }},
      {"set the queued one's message",
       [&](const LeaseToken& t) { return store->SetLastMessage(t, queued, "late"); }},
      {"recover its own",
       [&](const LeaseToken& t) {
         int n = 0;
         return store->RecoverDelivered(t, DeliveredUnder::kThisGeneration, &n);
       }},
      {"recover earlier ones",
       [&](const LeaseToken& t) {
         int n = 0;
         return store->RecoverDelivered(t, DeliveredUnder::kEarlierGenerations, &n);
       }},
      {"check its lease", [&](const LeaseToken& t) { return store->CheckLease(t); }},
  };
  // A picture of the queue with state, attempts, result, message and generation. Comparing it
  // before and after each refused call shows that the answer kLeaseLost was not given after a
  // change had already been made.
  const auto rows = [&] {
    std::vector<std::string> out;
    for (const Request& q : store->ListRequests("")) {
      out.push_back(std::to_string(q.id) + " " + q.state + " " + std::to_string(q.attempts) +
                    " " + q.result + " " + q.last_message + " g" +
                    std::to_string(q.generation));
    }
    return out;
  };
  // Before the new holder puts the old one's request back, and after it
  // has taken it again.
  for (const bool recovered : {false, true}) {
    SCOPED_TRACE(recovered ? "after the recovery" : "before the recovery");
    if (recovered) {
      int n = 0;
      ASSERT_EQ(store->RecoverDelivered(new_holder, DeliveredUnder::kEarlierGenerations, &n),
                DeliveryResult::kDone);
      EXPECT_EQ(n, 1);
      ASSERT_EQ(store->TakeOldest(new_holder, &r), DeliveryResult::kDone);
      ASSERT_EQ(r.id, in_hand);
      EXPECT_EQ(r.generation, new_holder.generation);
    }
    const std::vector<std::string> before = rows();
    for (const auto& c : kCalls) {
      SCOPED_TRACE(c.call);
      EXPECT_EQ(c.run(old_holder), DeliveryResult::kLeaseLost);
      EXPECT_EQ(rows(), before);
    }
  }
  // The new holder's work stands: finished once, never queued again.
  ASSERT_EQ(store->Finish(new_holder, in_hand, 0, Outcome::kExecuted), DeliveryResult::kDone);
  const std::vector<Request> after = store->ListRequests("central");
  EXPECT_EQ(after[0].state, "finished");
  EXPECT_EQ(after[0].outcome, Outcome::kExecuted);
  EXPECT_EQ(after[1].state, "queued");
  // A lease let go of holds for nobody, its last holder included.
  store->ReleaseLease("central", {"vm:200:b", "vm", getpid(), ""});
  EXPECT_EQ(store->TakeOldest(new_holder, &r), DeliveryResult::kLeaseLost);
}

// A new holder puts back what earlier holders left delivered, and nothing
// delivered under its own generation; at its exit it puts back its own.
TEST_P(StoreContract, RecoveryPutsBackOnlyWhatItsGenerationsLeftInHand) {
  const LeaseToken a = HoldLease(*store, "central", "vm:100:a");
  for (const char* number : {"201", "202", "203"}) store->Enqueue("central", "66", number, "5");
  Request r;
  ASSERT_EQ(store->TakeOldest(a, &r), DeliveryResult::kDone);
  const LeaseToken b = HoldLease(*store, "central", "vm:200:b", -1);
  // Per request: "-" queued, else the holder it was delivered under.
  const auto holders = [&] {
    std::string out;
    // Gives one character per request in the order queued. A request is put down to a or b by the
    // generation in its row, which stays there after delivery, so queued ones are marked before
    // the generation is looked at.
    for (const Request& q : store->ListRequests("central")) {
      out += q.state == "queued" ? '-' : q.generation == a.generation ? 'a' : 'b';
    }
    return out;
  };
  // The steps follow on from each other. b takes 202 while a's 201 is still out, then the recovery
  // frees 201, and b's next take gets 201 again and not 203, as it is older. At its exit b puts
  // back both, which is the 2.
  const struct {
    const char* step;
    std::function<DeliveryResult(int*)> run;
    int recovered;
    const char* holders;  // after the step
  } kSteps[] = {
      {"b takes one", [&](int*) { return store->TakeOldest(b, &r); }, 0, "ab-"},
      {"b recovers the earlier holder's",
       [&](int* n) { return store->RecoverDelivered(b, DeliveredUnder::kEarlierGenerations, n); },
       1, "-b-"},
      {"again: its own are left alone",
       [&](int* n) { return store->RecoverDelivered(b, DeliveredUnder::kEarlierGenerations, n); },
       0, "-b-"},
      {"b takes another", [&](int*) { return store->TakeOldest(b, &r); }, 0, "bb-"},
      {"b at its exit",
       [&](int* n) { return store->RecoverDelivered(b, DeliveredUnder::kThisGeneration, n); }, 2,
       "---"},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.step);
    // Set to zero for each step because the steps that take a request do not write it; their
    // expected count is 0.
    int n = 0;
    EXPECT_EQ(step.run(&n), DeliveryResult::kDone);
    EXPECT_EQ(n, step.recovered);
    EXPECT_EQ(holders(), step.holders);
  }
}

// StatusBoard: what `pbxhost status` and the console show of each host.

TEST_P(StoreContract, HostStatusRowsAreOnePerExchangeAndMode) {
  HostStatus s;
  s.exchange = "central";
  s.mode = "collect";
  s.channel = "pty:/tmp/x";
  s.connected = true;
  s.host_name = "vm";
  s.pid = 42;
  s.started_at = "2024-03-15 08:00:00";
  s.heartbeat_at = "2024-03-15 08:00:02";
  ASSERT_TRUE(store->WriteHostStatus(s));
  // Written again for the same exchange and mode, the row is replaced: the two writes for
  // "collect" leave one row with the later heartbeat, the held calls and the store's error.
  s.heartbeat_at = "2024-03-15 08:00:04";
  s.last_line_at = "2024-03-15 08:00:03";
  s.last_call_at = "2024-03-15 08:00:03";
  s.spool_held = 7;
  s.store_state = "cannot write";
  s.store_error = "database or disk is full";
  s.connected = false;
  s.line_down_since = "2024-03-15 08:00:03";
  ASSERT_TRUE(store->WriteHostStatus(s));
  // Changing the mode alone makes a second row. The line's down time is cleared here and must stay
  // in the first row, which shows that the hosts of one exchange do not overwrite each other.
  s.mode = "command";
  s.line_down_since = "";
  ASSERT_TRUE(store->WriteHostStatus(s));

  const std::vector<HostStatus> rows = store->ReadHostStatus();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].mode, "collect");
  EXPECT_EQ(rows[0].heartbeat_at, "2024-03-15 08:00:04");
  EXPECT_EQ(rows[0].last_line_at, "2024-03-15 08:00:03");
  EXPECT_EQ(rows[0].last_call_at, "2024-03-15 08:00:03");
  EXPECT_EQ(rows[0].spool_held, 7);
  EXPECT_EQ(rows[0].store_state, "cannot write");
  EXPECT_EQ(rows[0].store_error, "database or disk is full");
  EXPECT_FALSE(rows[0].connected);
  EXPECT_EQ(rows[0].channel, "pty:/tmp/x");
  EXPECT_EQ(rows[0].pid, 42);
  EXPECT_EQ(rows[0].line_down_since, "2024-03-15 08:00:03");
  EXPECT_EQ(rows[1].mode, "command");
  EXPECT_EQ(rows[1].line_down_since, "") << "a line that is up";
}

// Store: where it is and what schema it is at.

TEST_P(StoreContract, DescribesItselfAndItsSchema) {
  // The name and the schema version come from the parameter the suite is run with, one per engine.
  // A migration that raises an engine's version therefore needs its parameter raised too, or this
  // test fails.
  EXPECT_THAT(store->Describe(), HasSubstr(GetParam().name));
  EXPECT_EQ(store->SchemaVersion(), GetParam().schema_version);
}

}  // namespace
}  // namespace pbxhost::testing
