/*
 * Runs BillingStore and RequestQueue against a database file, with a new directory for each test.
 * A second Database on the same path plays the part of a restarted host, so what it reads must
 * have reached the file. The queue tests follow a request from queued to delivered to finished,
 * and back to queued through Requeue or RecoverDelivered.
 */
#include "host/store.h"

#include <gtest/gtest.h>

#include "host/tests/test_dir.h"

namespace pbxhost {
namespace {

using testing::TestDir;

CallRecord Call(const std::string& dialled, int pulses) {
  CallRecord c;
  c.start_date = "2024-03-15";
  c.start_time = "14:32:30";
  c.duration_seconds = 150;
  c.extension = "201";
  c.dialled_number = dialled;
  c.pulses = pulses;
  c.received_at = "2024-03-15 14:35:01";
  return c;
}

class StoreTest : public ::testing::Test {
 protected:
  // `dir` must stay declared before `path`: members are initialised in declaration order, and
  // `path` is built from `dir`.
  TestDir dir;
  std::string path = dir / "pbxhost.db";
};

TEST_F(StoreTest, EveryCallIsCommittedWhenStoreReturns) {
  Database db(path);
  BillingStore store(db);
  ASSERT_TRUE(store.Store(Call("0915551234", 12)));
  // A text that would change an SQL statement built by hand stays data.
  ASSERT_TRUE(store.Store(Call("1'); DROP TABLE calls; --", 3)));

  // Another connection, as after a killed host, sees both rows.
  Database other(path);
  // `db` is still open here, so the rows cannot owe their presence to its destructor.
  const std::vector<CallRecord> rows = BillingStore(other).All();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].start_date, "2024-03-15");
  EXPECT_EQ(rows[0].start_time, "14:32:30");
  EXPECT_EQ(rows[0].duration_seconds, 150);
  EXPECT_EQ(rows[0].extension, "201");
  EXPECT_EQ(rows[0].dialled_number, "0915551234");
  EXPECT_EQ(rows[0].pulses, 12);
  EXPECT_EQ(rows[0].received_at, "2024-03-15 14:35:01");
  EXPECT_EQ(rows[1].dialled_number, "1'); DROP TABLE calls; --");
}

TEST_F(StoreTest, QueueDeliversOldestFirstAndKeepsAttempts) {
  Database db(path);
  RequestQueue queue(db);
  const auto first = queue.Enqueue("66", "201", "5");
  const auto second = queue.Enqueue("67", "202", "1");

  // Taking a request also marks it delivered, but leaves the attempts count to the caller, who
  // passes it to Requeue and Finish.
  auto r = queue.TakeOldest();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->id, first);
  EXPECT_EQ(r->code, "66");
  EXPECT_EQ(r->directory_number, "201");
  EXPECT_EQ(r->category, "5");
  EXPECT_EQ(r->attempts, 0);
  EXPECT_EQ(r->state, "delivered");

  ASSERT_TRUE(queue.Requeue(first, 2));
  // The refused call must change nothing: the attempts read back below are 2, not 3.
  EXPECT_FALSE(queue.Requeue(first, 3)) << "only a delivered request goes back";
  // The requeued request comes out before `second`, so going back does not cost it its place.
  r = queue.TakeOldest();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->id, first);
  EXPECT_EQ(r->attempts, 2);
  ASSERT_TRUE(queue.SetResult(first, "0001"));
  ASSERT_TRUE(queue.SetLastMessage(first, "Istek vremena"));
  ASSERT_TRUE(queue.Finish(first, 3));
  // A finished request cannot be finished again.
  EXPECT_FALSE(queue.Finish(first, 3));

  r = queue.TakeOldest();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->id, second);
  // One request is finished and the other delivered, so nothing is left in the queued state.
  EXPECT_FALSE(queue.TakeOldest().has_value());

  const std::vector<Request> all = queue.All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].state, "finished");
  EXPECT_EQ(all[0].result, "0001");
  EXPECT_EQ(all[0].attempts, 3);
  EXPECT_EQ(all[0].last_message, "Istek vremena");
  EXPECT_FALSE(all[0].finished_at.empty());
  EXPECT_EQ(all[1].state, "delivered");
}

TEST_F(StoreTest, RequestsInHandAtAKillGoBackToTheQueue) {
  std::int64_t id = 0;
  {
    Database db(path);
    RequestQueue queue(db);
    id = queue.Enqueue("67", "230", "2");
    queue.Enqueue("66", "231", "3");
    ASSERT_TRUE(queue.TakeOldest().has_value());
  }  // the host is gone with the request in hand
  Database db(path);
  RequestQueue queue(db);
  // Reopening alone moves nothing: of the two requests, the one taken stays delivered until
  // RecoverDelivered puts it back and returns how many it moved.
  EXPECT_EQ(queue.CountQueued(), 1);
  EXPECT_EQ(queue.RecoverDelivered(), 1);
  EXPECT_EQ(queue.CountQueued(), 2);
  const auto r = queue.TakeOldest();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->id, id);
}

TEST_F(StoreTest, OnlyKnownRequestCodesAreQueued) {
  Database db(path);
  RequestQueue queue(db);
  // The refusal must come without a row left behind, which the count below checks.
  EXPECT_THROW(queue.Enqueue("68", "201", "1"), StoreError);
  EXPECT_EQ(queue.CountQueued(), 0);
}

TEST_F(StoreTest, AnUnusableFileIsAClearError) {
  try {
    Database db(dir / "no/such/dir/pbxhost.db");
    FAIL() << "opened";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("no/such/dir/pbxhost.db"), std::string::npos);
  }
}

}  // namespace
}  // namespace pbxhost
