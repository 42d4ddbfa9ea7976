// Each call priced as it is stored, on both stores: straight in, and
// through the spool while the store fails (priced when it reaches the
// store); the tariff the settings name.
#include "host/hosting/call_pricing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/spool/spool.h"
#include "host/system/system.h"
#include "testkit/fake_clock.h"
#include "testkit/pg_cluster.h"
#include "testkit/test_dir.h"

namespace pbxhost {
namespace {

using ::testing::HasSubstr;
using testing::FakeClock;
using testing::TestDir;

constexpr const char* kTariff = R"(currency = "EUR"
[[destination]]
name = "mobile"
prefixes = ["091"]
[[destination]]
name = "premium"
prefixes = ["060"]
[[rate]]
destination = "mobile"
firstBlockSeconds = 60
firstBlockPrice = "0.15"
blockSeconds = 30
blockPrice = "0.075"
[[rate]]
destination = "other"
pricePerPulse = "0.0025"
)";

// Every call gets the same start and arrival time, so tests tell calls apart by key. line_key and
// price stay unset: a test links the line itself, and the price must come from the code under
// test.
CallRecord Call(const std::string& key, const std::string& number, long long seconds,
                int pulses) {
  CallRecord c;
  c.key = key;
  c.exchange = "central";
  c.start_date = "2027-03-15";
  c.start_time = "10:00:00";
  c.duration_seconds = seconds;
  c.extension = "201";
  c.dialled_number = number;
  c.pulses = pulses;
  c.received_at = "2027-03-15 10:05:00";
  return c;
}

// Fails while `failing` is set.
class FailingWriter : public BillingWriter {
 public:
  // Keeps only a reference, so `store` must outlive this writer. `failing` is read at each write,
  // which lets a test break and mend the store while the spool and the pricing writer go on using
  // it.
  explicit FailingWriter(BillingWriter& store) : store_(store) {}
  bool failing = false;
  std::string Describe() const override { return "failing"; }
  WriteResult AddLine(const RecordLine& l) override { return failing ? Failed() : store_.AddLine(l); }
  WriteResult AddCall(const CallRecord& c) override { return failing ? Failed() : store_.AddCall(c); }
  WriteResult AddLineAndCall(const RecordLine& l, const CallRecord& c) override {
    return failing ? Failed() : store_.AddLineAndCall(l, c);
  }

 private:
  static WriteResult Failed() { return {WriteStatus::kFailed, "database is locked"}; }
  BillingWriter& store_;
};

class CallPricingTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    OpenOptions o;
    o.create = true;
    o.exchange = "central";
    o.clock = &clock;
    // The parameter picks the engine. Either way the database is a new one, so the counts and
    // totals the tests expect include no other test's rows.
    store = OpenStore(GetParam() == "sqlite" ? dir / "pbxhost.db"
                                             : testing::SharedPgCluster().NewDatabase(),
                      o);
  }

  // Suspect calls are included so that a call flagged by mistake still shows up instead of
  // silently shortening the list.
  std::vector<CallRecord> Stored() {
    CallFilter all;
    all.include_suspect = true;
    return store->ListCalls(all);
  }

  // Members are destroyed in reverse order: `store` goes before the clock it was given a pointer
  // to and before the directory that holds its SQLite file.
  TestDir dir;
  FakeClock clock;
  std::unique_ptr<Store> store;
  const rating::Tariff tariff = rating::ParseTariff(kTariff, "tariff.toml");
};

INSTANTIATE_TEST_SUITE_P(Stores, CallPricingTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

TEST_P(CallPricingTest, EachCallIsPricedInTheTransactionThatStoresIt) {
  FailingWriter failing(*store);
  // Writes run from the spool through pricing and then the failing writer to the store. With the
  // failure placed after pricing, a refused call may already have been priced once; the test
  // checks that the price finally stored is the one made at the drain.
  PricingWriter pricing(failing, &tariff, clock);
  Spool spool(dir / "pbxhost.spool", pricing, [](const std::string&) {});
  const std::string stored_at = DateTimeText(clock.Now());
  // 125 s to a mobile: 0.15 + 3 x 0.075 = 0.375, rounded once to 0.38.
  RecordLine line;
  line.key = "line-1";
  line.exchange = "central";
  line.received_at = "2027-03-15 10:05:00";
  line.text = "the record line";
  line.fate = LineFate::kStored;
  CallRecord mobile = Call("c1", "0915551234", 125, 0);
  mobile.line_key = line.key;
  ASSERT_TRUE(spool.Keep(&line, &mobile));
  // No rate for premium: its cost is unknown, its destination known.
  const CallRecord premium = Call("c2", "0601234", 30, 2);
  ASSERT_TRUE(spool.Keep(nullptr, &premium));

  // Held while the store fails, priced when the spool drains into it.
  failing.failing = true;
  const CallRecord other = Call("c3", "021444555", 300, 6);  // 6 x 0.0025 = 0.015: 0.02
  // Keep succeeds although the store refuses the write, because the spool now holds the call;
  // held_calls() confirms it.
  ASSERT_TRUE(spool.Keep(nullptr, &other));
  ASSERT_EQ(spool.held_calls(), 1);
  // The hour separates the two possible rating times. Without it, c3's rated_at could not show
  // whether it was priced when kept or when drained.
  clock.Advance(std::chrono::hours(1));
  ASSERT_FALSE(spool.Drain());
  failing.failing = false;
  const std::string drained_at = DateTimeText(clock.Now());
  ASSERT_TRUE(spool.Drain());

  const std::vector<CallRecord> calls = Stored();
  ASSERT_EQ(calls.size(), 3u);
  // A missing cost is nullopt, not 0, which would read as a free call. c2 still carries its
  // destination, the tariff's fingerprint and a rating time.
  const struct {
    const char* key;
    const char* destination;
    std::optional<long long> cents;
    const char* rate;
    std::string rated_at;
  } kExpected[] = {
      {"c1", "mobile", 38, "mobile every 00:00-24:00", stored_at},
      {"c2", "premium", std::nullopt, "", stored_at},
      {"c3", "other", 2, "other every 00:00-24:00", drained_at},
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    const auto& e = kExpected[i];
    SCOPED_TRACE(e.key);
    EXPECT_EQ(calls[i].key, e.key);
    EXPECT_EQ(calls[i].price.destination, e.destination);
    EXPECT_EQ(calls[i].price.cost_cents, e.cents);
    EXPECT_EQ(calls[i].price.rate, e.rate);
    EXPECT_EQ(calls[i].price.tariff, tariff.fingerprint());
    EXPECT_EQ(calls[i].price.rated_at, e.rated_at);
  }
  EXPECT_NE(stored_at, drained_at);
  EXPECT_EQ(store->ListLines("")[0].call_key, "c1") << "the line and its priced call, together";

  // The totals took each call as it went in.
  ReportQuery q;
  q.group = ReportGroup::kDestination;
  const std::vector<ReportRow> rows = store->Report(q);
  ASSERT_EQ(rows.size(), 3u);
  // Rows come by destination name, not in the order stored. For premium the unknown cost adds 0 to
  // the cents and 1 to the last field, so a total shows that a call is missing from it.
  EXPECT_EQ(rows[0], (ReportRow{"mobile", 1, 125, 0, 38, 0}));
  EXPECT_EQ(rows[1], (ReportRow{"other", 1, 300, 6, 2, 0}));
  EXPECT_EQ(rows[2], (ReportRow{"premium", 1, 30, 2, 0, 1}));
}

TEST_P(CallPricingTest, WithoutATariffCallsAreStoredWithoutAPrice) {
  PricingWriter pricing(*store, nullptr, clock);
  ASSERT_TRUE(pricing.AddCall(Call("c1", "0915551234", 125, 3)).ok());
  const std::vector<CallRecord> calls = Stored();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].price.destination, "");
  EXPECT_EQ(calls[0].price.cost_cents, std::nullopt);
  EXPECT_EQ(calls[0].price.rated_at, "");
}

TEST(LoadTariffTest, TheFileElseThePricePerPulseElseNone) {
  TestDir dir;
  Settings s;
  EXPECT_FALSE(LoadTariff(s).has_value());

  s.tariff.price_per_pulse = "0.05";
  s.tariff.currency = "EUR";
  const std::optional<rating::Tariff> per_pulse = LoadTariff(s);
  ASSERT_TRUE(per_pulse.has_value());
  EXPECT_EQ(per_pulse->source(), "[tariff] pricePerPulse");
  // 3 pulses x 0.05 = 0.15, so 15 cents; the 60 seconds play no part.
  EXPECT_EQ(PriceCall(*per_pulse, Call("c", "0915551234", 60, 3), "now").cost_cents, 15);

  testing::WriteFile(dir / "tariff.toml", kTariff);
  // The price per pulse stays set, so getting the file's tariff here proves that the file comes
  // first.
  s.tariff_file = dir / "tariff.toml";
  const std::optional<rating::Tariff> file = LoadTariff(s);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->source(), dir / "tariff.toml");
  EXPECT_EQ(file->currency(), "EUR");

  // A file that cannot mean one thing: its path, line and reason.
  testing::WriteFile(dir / "tariff.toml", std::string(kTariff) + "[[rate]]\ndestination = \"x\"\n"
                                                                  "pricePerPulse = \"1\"\n");
  // A plain EXPECT_THROW would not check the message, hence the try block; ADD_FAILURE catches a
  // load that returns normally.
  try {
    LoadTariff(s);
    ADD_FAILURE() << "a rate for an unknown destination was taken";
  } catch (const SettingsError& e) {
    EXPECT_THAT(e.what(), HasSubstr(dir / "tariff.toml:18: destination \"x\""));
  }
  // The price per pulse is still valid here: a named file that is absent is an error, not a reason
  // to fall back.
  s.tariff_file = dir / "absent.toml";
  EXPECT_THROW(LoadTariff(s), SettingsError);
  s.tariff_file.clear();
  s.tariff.currency.clear();
  EXPECT_THROW(LoadTariff(s), SettingsError) << "a price without its currency";
}

}  // namespace
}  // namespace pbxhost
