// The alert outbox's part of the store's contract (AlertOutbox), on every
// engine.
#include <string>
#include <vector>

#include "host/store/postgresql_migrations.h"
#include "host/store/sqlite_migrations.h"
#include "host/store/tests/store_contract.h"

namespace pbxhost::testing {
namespace {

// Takes alerts through their life in the store: added once per key, due while an enabled channel
// still lacks them and no back-off is running, stamped per channel, and at last acknowledged.
// SomeAlert builds the same content for a key each time, so a test changes only the part it is
// about. Time is the fixture's clock, moved by hand from 2026-03-20 12:00:00, and the expected
// stamps are counted from there. The last test uses no store and looks only at the migration
// texts.
NewAlert SomeAlert(const std::string& key) {
  NewAlert a;
  a.key = key;
  a.exchange = "central";
  a.kind = "budget-warn";
  a.subject = "Budget Prodaja: 80 % potrošeno (čćžšđ)";
  a.body = "Extension 201 spent 80.00 EUR of 100.00 EUR.\nSecond line: žabe";
  return a;
}

// Keeps the order of the rows, so comparing two id lists checks order as well as membership.
std::vector<std::int64_t> Ids(const std::vector<Alert>& alerts) {
  std::vector<std::int64_t> ids;
  for (const Alert& a : alerts) ids.push_back(a.id);
  return ids;
}

constexpr AlertChannels kBoth{true, true};

TEST_P(StoreContract, AnAlertAddedTwiceIsOneAlertAsFirstGiven) {
  bool added = false;
  const std::int64_t id = store->AddAlert(SomeAlert("budget:Sales:201:2026-03"), &added);
  EXPECT_TRUE(added);
  // Moves the clock so that a second add that rewrote created_at would show as 12:05:00 below
  // instead of 12:00:00.
  clock.Advance(std::chrono::minutes(5));
  NewAlert again = SomeAlert("budget:Sales:201:2026-03");
  again.subject = "raised again after a restart";
  EXPECT_EQ(store->AddAlert(again, &added), id);
  EXPECT_FALSE(added);

  const std::vector<Alert> all = store->ListAlerts(false);
  ASSERT_EQ(all.size(), 1u);
  const Alert& a = all[0];
  const NewAlert first = SomeAlert("budget:Sales:201:2026-03");
  EXPECT_EQ(a.id, id);
  EXPECT_EQ(a.key, first.key);
  EXPECT_EQ(a.exchange, "central");
  EXPECT_EQ(a.kind, "budget-warn");
  EXPECT_EQ(a.subject, first.subject);
  EXPECT_EQ(a.body, first.body);
  EXPECT_EQ(a.created_at, "2026-03-20 12:00:00");
  EXPECT_EQ(a.next_attempt_at, a.created_at);  // due at once
  EXPECT_EQ(a.attempts, 0);
  EXPECT_TRUE(a.open());
  EXPECT_EQ(a.email_sent_at, "");
  EXPECT_EQ(a.webhook_sent_at, "");
}

// A channel that took an alert is never asked again; the other still is,
// and a failed attempt waits its back-off.
TEST_P(StoreContract, DueAlertsLackAChannelAndWaitTheirBackOff) {
  const std::int64_t id = store->AddAlert(SomeAlert("a"), nullptr);
  EXPECT_EQ(Ids(store->DueAlerts(kBoth, 10)), std::vector<std::int64_t>{id});
  // With no channel enabled, no alert can lack one, so nothing is due.
  EXPECT_TRUE(store->DueAlerts({false, false}, 10).empty());

  EXPECT_TRUE(store->RecordDelivery(id, AlertChannel::kEmail));
  EXPECT_FALSE(store->RecordDelivery(id, AlertChannel::kEmail));  // stamped once
  const std::string email_at = store->GetAlert(id)->email_sent_at;
  EXPECT_EQ(email_at, "2026-03-20 12:00:00");
  // The answer depends on the channels asked for: email alone already has its stamp, webhook alone
  // still lacks one.
  EXPECT_TRUE(store->DueAlerts({true, false}, 10).empty());
  EXPECT_EQ(store->DueAlerts({false, true}, 10).size(), 1u);

  store->RecordAttempt(id, "webhook: connection refused", 30);
  const struct {
    int after_seconds;  // from the attempt
    // 29 and 30 stand on the two sides of the bound: the alert is due as soon as the clock reaches
    // next_attempt_at, not a second later.
    bool due;
  } kCases[] = {{0, false}, {29, false}, {30, true}, {3600, true}};
  int moved = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.after_seconds);
    // The cases count from the attempt but Advance counts from the present, so each step is the
    // difference: 0, 29, 1, then 3570 seconds. The cases must stay in ascending order for this.
    clock.Advance(std::chrono::seconds(c.after_seconds - moved));
    moved = c.after_seconds;
    EXPECT_EQ(store->DueAlerts(kBoth, 10).size(), c.due ? 1u : 0u);
  }
  // The clock is an hour on by now, yet the times are those of the attempt: 12:00:00 and, 30 s
  // later, 12:00:30. Asking for due alerts has not moved them.
  const Alert a = *store->GetAlert(id);
  EXPECT_EQ(a.attempts, 1);
  EXPECT_EQ(a.last_error, "webhook: connection refused");
  EXPECT_EQ(a.last_attempt_at, "2026-03-20 12:00:00");
  EXPECT_EQ(a.next_attempt_at, "2026-03-20 12:00:30");
  EXPECT_EQ(a.email_sent_at, email_at);

  EXPECT_TRUE(store->RecordDelivery(id, AlertChannel::kWebhook));
  EXPECT_TRUE(store->DueAlerts(kBoth, 10).empty());
  EXPECT_TRUE(store->GetAlert(id)->open());  // delivered, not yet acknowledged
}

TEST_P(StoreContract, DueAlertsComeOldestFirstUpToTheLimit) {
  std::vector<std::int64_t> ids;
  for (const char* key : {"k1", "k2", "k3"}) ids.push_back(store->AddAlert(SomeAlert(key), nullptr));
  EXPECT_EQ(Ids(store->DueAlerts(kBoth, 2)), (std::vector<std::int64_t>{ids[0], ids[1]}));
  // Puts k1 off for 60 s. The limit must count only alerts that are due: were it applied before
  // the back-off, k1 would use up a place and k2 would come alone.
  store->RecordAttempt(ids[0], "down", 60);
  EXPECT_EQ(Ids(store->DueAlerts(kBoth, 2)), (std::vector<std::int64_t>{ids[1], ids[2]}));
}

// Acknowledged: no longer open, no longer sent; once only.
TEST_P(StoreContract, AnAcknowledgedAlertIsNeitherOpenNorDue) {
  const std::int64_t first = store->AddAlert(SomeAlert("first"), nullptr);
  const std::int64_t second = store->AddAlert(SomeAlert("second"), nullptr);
  clock.Advance(std::chrono::seconds(90));
  EXPECT_TRUE(store->AcknowledgeAlert(first, "anna"));
  // The second try comes at 12:03:00 under another name, so an overwrite would show in either
  // field; 12:01:30 and anna must stay.
  clock.Advance(std::chrono::seconds(90));
  EXPECT_FALSE(store->AcknowledgeAlert(first, "bert"));
  EXPECT_FALSE(store->AcknowledgeAlert(second + 100, "anna"));

  const Alert a = *store->GetAlert(first);
  EXPECT_EQ(a.acknowledged_at, "2026-03-20 12:01:30");
  EXPECT_EQ(a.acknowledged_by, "anna");
  EXPECT_FALSE(a.open());
  EXPECT_EQ(Ids(store->ListAlerts(true)), std::vector<std::int64_t>{second});
  EXPECT_EQ(Ids(store->ListAlerts(false)), (std::vector<std::int64_t>{first, second}));
  // The first alert was delivered on neither channel, so its acknowledgement alone keeps it from
  // being due.
  EXPECT_EQ(Ids(store->DueAlerts(kBoth, 10)), std::vector<std::int64_t>{second});
  EXPECT_EQ(store->GetAlert(second + 100), std::nullopt);
}

// The outbox is the migration the tests pin, in both engines' files.
TEST(AlertOutboxSchema, MigrationsAreWhereTheTestsPinThem) {
  // Version n stands at index n - 1. These checks come first and stop the test, as a smaller
  // schema version would make the lookups below read past the migrations.
  ASSERT_GE(kSqliteSchemaVersion, kAlertOutboxVersion);
  ASSERT_GE(kPgSchemaVersion, kAlertOutboxVersion);
  EXPECT_NE(std::string(kSqliteMigrations[kAlertOutboxVersion - 1]).find("CREATE TABLE alert_outbox"),
            std::string::npos);
  EXPECT_NE(std::string(kPgMigrations[kAlertOutboxVersion - 1]).find("CREATE TABLE alert_outbox"),
            std::string::npos);
}

}  // namespace
}  // namespace pbxhost::testing
