// What every store engine must do, whatever it is built on.
#include "host/store/tests/store_contract.h"

#include <gmock/gmock.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/store/spool.h"

// The filter cases name only the fields they set; the rest keep their
// defaults, which is the point.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pbxhost::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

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

// `call` as the host stores it once priced: its destination and cost in
// cents (nullopt: no rate held).
CallRecord Priced(CallRecord call, const std::string& destination,
                  std::optional<long long> cents) {
  call.price.destination = destination;
  call.price.cost_cents = cents;
  call.price.rate = cents ? destination + " every 00:00-24:00" : "";
  call.price.tariff = "f00d";
  call.price.rated_at = call.received_at;
  return call;
}

std::vector<std::string> Keys(const std::vector<CallRecord>& calls) {
  std::vector<std::string> out;
  for (const CallRecord& c : calls) out.push_back(c.key);
  return out;
}

// BillingWriter and BillingReader: what the spool writes, and what the
// console, `calls` and `report` read back.

TEST_P(StoreContract, ACallAndItsLineAreStoredOnceWhateverIsReplayed) {
  const RecordLine line = Line("l1", "2024-03-15 14:35:01", LineFate::kStored);
  CallRecord call = Call("c1", "2024-03-15", "14:32:30", "201", "0915551234", 150, 12);
  call.line_key = "l1";
  EXPECT_EQ(store->AddLineAndCall(line, call).status, WriteStatus::kOk);
  // A spool replayed after a kill hands the same keys again.
  EXPECT_EQ(store->AddLineAndCall(line, call).status, WriteStatus::kDuplicate);
  EXPECT_EQ(store->AddCall(call).status, WriteStatus::kDuplicate);
  EXPECT_EQ(store->AddLine(line).status, WriteStatus::kDuplicate);
  // Text that would change a statement built by hand stays data.
  const CallRecord odd = Call("c2'); DROP TABLE calls; --", "2024-03-15", "15:00:00", "202",
                              "1'); DROP TABLE calls; --", 10, 1);
  EXPECT_EQ(store->AddCall(odd).status, WriteStatus::kOk);

  CallFilter all;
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
  EXPECT_EQ(lines[0].call_key, "c1");
  EXPECT_EQ(lines[0].text, line.text);
  EXPECT_EQ(lines[0].received_at, "2024-03-15 14:35:01");
}

// Five calls on two exchanges and one line-noise call.
void AddSampleCalls(BillingWriter& store) {
  const CallRecord calls[] = {
        Call("a", "2024-02-28", "23:59:00", "201", "0915551234", 60, 2),
        Call("b", "2024-03-01", "08:00:00", "202", "0915559999", 300, 9),
        Call("c", "2024-03-01", "07:00:00", "201", "021444555", 30, 1),
        Call("d", "2024-03-15", "12:00:00", "203", "0038591222", 600, 20),
        Call("e", "2024-03-15", "12:00:00", "201", "0915550000", 5, 1, "branch"),
    };
  for (const CallRecord& c : calls) ASSERT_TRUE(store.AddCall(c).ok());
  CallRecord noise = Call("n", "2024-03-02", "10:00:00", "M T0", "0915551111", 40, 3);
  noise.suspect = true;
  ASSERT_TRUE(store.AddCall(noise).ok());
}

TEST_P(StoreContract, FiltersSelectAndOrderCalls) {
  AddSampleCalls(*store);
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
    CallFilter uncut = c.filter;
    uncut.limit = 0;
    uncut.offset = 0;
    EXPECT_EQ(store->CountCalls(uncut), static_cast<long long>(store->ListCalls(uncut).size()));
  }
}

TEST_P(StoreContract, ReportsGroupCallsSecondsAndPulses) {
  AddSampleCalls(*store);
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
  EXPECT_FALSE(unknown.price.rated_at.empty());
  const CallRecord& never = rows.back();
  EXPECT_EQ(never.key, "p7");
  EXPECT_EQ(never.price.destination, "");
  EXPECT_EQ(never.price.cost_cents, std::nullopt);
  EXPECT_EQ(never.price.rated_at, "");

  // The costliest first, unknown costs last; the limit cuts that order.
  CallFilter costliest = all;
  costliest.order = CallOrder::kCostliest;
  EXPECT_EQ(Keys(store->ListCalls(costliest)),
            (std::vector<std::string>{"p3", "p4", "p1", "pn", "p6", "p2", "p5", "p7"}));
  costliest.include_suspect = false;
  costliest.limit = 2;
  EXPECT_EQ(Keys(store->ListCalls(costliest)), (std::vector<std::string>{"p3", "p4"}));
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
  EXPECT_THAT(rows(ReportGroup::kDestination),
              ElementsAre(" 1 0 1", "international 1 1250 0", "local 1 5 0", "mobile 3 168 0",
                          "premium 1 0 1"));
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
    for (const ReportGroup group : {ReportGroup::kExtension, ReportGroup::kDay,
                                    ReportGroup::kMonth, ReportGroup::kDestination}) {
      SCOPED_TRACE(f.from + ".." + f.to + " " + f.exchange + " " + f.extension +
                   (f.include_suspect ? " suspect" : "") + " by " +
                   std::to_string(static_cast<int>(group)));
      ReportQuery q;
      q.filter = f;
      q.group = group;
      const std::vector<ReportRow> from_totals = store.Report(q);
      q.from_rows = true;
      const std::vector<ReportRow> from_rows = store.Report(q);
      ASSERT_EQ(from_totals.size(), from_rows.size());
      for (size_t i = 0; i < from_rows.size(); ++i) {
        const ReportRow& t = from_totals[i];
        const ReportRow& r = from_rows[i];
        EXPECT_EQ(t, r) << r.key << ": totals " << t.calls << " calls " << t.total_seconds
                        << " s " << t.pulses << " pulses " << t.cost_cents << " cents "
                        << t.unpriced << " unpriced; rows " << r.calls << " " << r.total_seconds
                        << " " << r.pulses << " " << r.cost_cents << " " << r.unpriced;
      }
    }
  }
}

// Fails while `failing` is set; else writes to the store.
class FailingWriter : public BillingWriter {
 public:
  explicit FailingWriter(BillingWriter& store) : store_(store) {}
  bool failing = true;
  std::string Describe() const override { return "failing"; }
  WriteResult AddLine(const RecordLine& l) override {
    return failing ? Failed() : store_.AddLine(l);
  }
  WriteResult AddCall(const CallRecord& c) override {
    return failing ? Failed() : store_.AddCall(c);
  }
  WriteResult AddLineAndCall(const RecordLine& l, const CallRecord& c) override {
    return failing ? Failed() : store_.AddLineAndCall(l, c);
  }

 private:
  static WriteResult Failed() { return {WriteStatus::kFailed, "database is locked"}; }
  BillingWriter& store_;
};

TEST_P(StoreContract, TheTotalsAreTheSumOfTheRowsAfterInsertsADrainAndARerate) {
  AddPricedCalls(*store);
  AddSampleCalls(*store);
  // Replayed calls change nothing, in the rows or in the totals.
  AddPricedCalls(*store);
  {
    SCOPED_TRACE("after inserts");
    ExpectTotalsMatchRows(*store);
  }

  // Calls held in a spool while the store fails, then drained.
  FailingWriter failing(*store);
  Spool spool(dir / "held.spool", failing, [](const std::string&) {});
  for (int i = 0; i < 6; ++i) {
    RecordLine line = Line("held-line-" + std::to_string(i), "2024-02-20 10:00:00",
                           LineFate::kStored);
    CallRecord call = Priced(Call("held-" + std::to_string(i), i < 3 ? "2024-02-20" : "2024-03-31",
                                  "10:00:0" + std::to_string(i), "204", "0915552222", 61 + i, i),
                             "mobile", 20 + i);
    call.line_key = line.key;
    ASSERT_TRUE(spool.Keep(&line, &call));
  }
  ASSERT_EQ(spool.held_calls(), 6);
  ASSERT_FALSE(spool.Drain());
  failing.failing = false;
  ASSERT_TRUE(spool.Drain());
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
    if (c.key != "p2") p.cost_cents = c.duration_seconds * 2;
    p.tariff = "beef";
    p.rated_at = "2024-04-01 09:00:00";
    prices.push_back({c.id, p});
  }
  ASSERT_FALSE(prices.empty());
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
  const std::vector<CallRecord> march = store->ListCalls({.from = "2024-03-01"});
  ASSERT_FALSE(march.empty());
  for (const CallRecord& c : march) EXPECT_NE(c.price.tariff, "beef") << c.key;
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
  EXPECT_EQ(store->ListLines("central").size(), 5u);
}

// RequestQueue and RequestDelivery: the operators queue, a command host
// takes and finishes.

TEST_P(StoreContract, TheQueueServesEachExchangeOldestFirst) {
  RequestQueue& queue = *store;        // the operators' side
  RequestDelivery& delivery = *store;  // the command host's side
  const auto first = queue.Enqueue("central", "66", "201", "5");
  const auto other = queue.Enqueue("branch", "67", "301", "1");
  const auto second = queue.Enqueue("central", "67", "202", "1");

  auto r = delivery.TakeOldest("central");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->id, first);
  EXPECT_EQ(r->exchange, "central");
  EXPECT_EQ(r->code, "66");
  EXPECT_EQ(r->directory_number, "201");
  EXPECT_EQ(r->category, "5");
  EXPECT_EQ(r->attempts, 0);
  EXPECT_EQ(r->state, "delivered");
  EXPECT_EQ(r->outcome, Outcome::kNone);
  EXPECT_FALSE(r->queued_at.empty());

  ASSERT_TRUE(delivery.Requeue(first, 2));
  EXPECT_FALSE(delivery.Requeue(first, 3)) << "only a delivered request goes back";
  r = delivery.TakeOldest("central");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->id, first);
  EXPECT_EQ(r->attempts, 2);
  ASSERT_TRUE(delivery.SetResult(first, "0001"));
  ASSERT_TRUE(delivery.SetLastMessage(first, "Istek vremena"));
  ASSERT_TRUE(delivery.Finish(first, 3, Outcome::kGivenUp));
  EXPECT_FALSE(delivery.Finish(first, 3, Outcome::kExecuted)) << "finished once";

  r = delivery.TakeOldest("central");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->id, second);
  EXPECT_FALSE(delivery.TakeOldest("central").has_value());

  const std::vector<Request> all = queue.ListRequests("central");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].state, "finished");
  EXPECT_EQ(all[0].result, "0001");
  EXPECT_EQ(all[0].outcome, Outcome::kGivenUp);
  EXPECT_EQ(all[0].attempts, 3);
  EXPECT_EQ(all[0].last_message, "Istek vremena");
  EXPECT_FALSE(all[0].finished_at.empty());
  EXPECT_EQ(all[1].state, "delivered");
  EXPECT_EQ(queue.ListRequests("").size(), 3u);

  const RequestCounts counts = queue.CountRequests("central", all[0].finished_at.substr(0, 10));
  EXPECT_EQ(counts.queued, 0);
  EXPECT_EQ(counts.in_hand, 1);
  EXPECT_EQ(counts.finished_today, 1);
  EXPECT_EQ(queue.CountRequests("central", "1999-01-01").finished_today, 0);

  // Recovery touches only the exchange it is asked for.
  EXPECT_EQ(delivery.RecoverDelivered("central"), 1);
  ASSERT_TRUE(delivery.TakeOldest("branch").has_value());
  EXPECT_EQ(delivery.RecoverDelivered("central"), 0);
  EXPECT_EQ(queue.CountRequests("branch", "").in_hand, 1);
  EXPECT_EQ(queue.ListRequests("branch")[0].id, other);
}

TEST_P(StoreContract, OnlyKnownRequestCodesAreQueued) {
  EXPECT_THROW(store->Enqueue("central", "68", "201", "1"), StoreError);
  EXPECT_EQ(store->CountRequests("central", "").queued, 0);
}

// CommandLease: one live command host per exchange.

TEST_P(StoreContract, OneLiveHostHoldsTheCommandLease) {
  const LeaseHolder first{"vm:100:a", "vm", getpid(), "2024-03-15 08:00:00"};
  const LeaseHolder second{"vm:200:b", "vm", getppid(), "2024-03-15 09:00:00"};
  LeaseHolder holder;
  ASSERT_TRUE(store->AcquireLease("central", first, 15, &holder));
  EXPECT_TRUE(store->AcquireLease("central", first, 15, &holder)) << "its own lease again";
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
  store->ReleaseLease("central", first);  // not its lease any more: no effect
  EXPECT_FALSE(store->AcquireLease("central", first, 15, &holder));
  EXPECT_EQ(holder.owner, second.owner);
  store->ReleaseLease("central", second);
  EXPECT_TRUE(store->AcquireLease("central", first, 15, &holder));
}

TEST_P(StoreContract, ALeaseOfAProcessThatIsGoneOnThisMachineIsTakenAtOnce) {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const LeaseHolder dead{"vm:dead", "vm", child, "2024-03-15 08:00:00"};
  const LeaseHolder me{"vm:me", "vm", getpid(), "2024-03-15 09:00:00"};
  LeaseHolder holder;
  ASSERT_TRUE(store->AcquireLease("central", dead, 15, &holder));
  EXPECT_TRUE(store->AcquireLease("central", me, 15, &holder));
  EXPECT_EQ(holder.owner, "vm:me");
  // The same pid on another machine is someone else's live process.
  const LeaseHolder elsewhere{"other:1", "other", child, "2024-03-15 09:00:00"};
  store->ReleaseLease("central", me);
  ASSERT_TRUE(store->AcquireLease("central", elsewhere, 15, &holder));
  EXPECT_FALSE(store->AcquireLease("central", me, 15, &holder));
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
  s.heartbeat_at = "2024-03-15 08:00:04";
  s.last_line_at = "2024-03-15 08:00:03";
  s.last_call_at = "2024-03-15 08:00:03";
  s.spool_held = 7;
  s.connected = false;
  ASSERT_TRUE(store->WriteHostStatus(s));
  s.mode = "command";
  ASSERT_TRUE(store->WriteHostStatus(s));

  const std::vector<HostStatus> rows = store->ReadHostStatus();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].mode, "collect");
  EXPECT_EQ(rows[0].heartbeat_at, "2024-03-15 08:00:04");
  EXPECT_EQ(rows[0].last_line_at, "2024-03-15 08:00:03");
  EXPECT_EQ(rows[0].last_call_at, "2024-03-15 08:00:03");
  EXPECT_EQ(rows[0].spool_held, 7);
  EXPECT_FALSE(rows[0].connected);
  EXPECT_EQ(rows[0].channel, "pty:/tmp/x");
  EXPECT_EQ(rows[0].pid, 42);
  EXPECT_EQ(rows[1].mode, "command");
}

// Store: where it is and what schema it is at.

TEST_P(StoreContract, DescribesItselfAndItsSchema) {
  EXPECT_THAT(store->Describe(), HasSubstr(GetParam().name));
  EXPECT_EQ(store->SchemaVersion(), 4);
}

}  // namespace
}  // namespace pbxhost::testing
