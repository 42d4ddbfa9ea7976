// A PostgreSQL server behind a link that goes silent (the test's proxy
// stops forwarding and closes nothing, as a partition that drops packets):
// the write in flight fails within the store's bound, the calls go to the
// spool with one line said, and once the link is back the spool's own
// drain stores them in order, each once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "host/spool/spool.h"
#include "testkit/pg_cluster.h"
#include "testkit/tcp_proxy.h"
#include "testkit/test_dir.h"

namespace pbxhost::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

CallRecord Call(int n) {
  CallRecord c;
  c.key = "call-" + std::to_string(n);
  c.exchange = "central";
  c.start_date = "2024-03-15";
  c.start_time = "14:32:30";
  c.duration_seconds = 150 + n;
  c.extension = "201";
  c.dialled_number = "0915" + std::to_string(n);
  c.pulses = n;
  c.received_at = "2024-03-15 14:35:01";
  return c;
}

// Into the spool (the store or the file).
bool Keep(Spool& spool, int n) {
  const CallRecord call = Call(n);
  return spool.Keep(nullptr, &call);
}

std::string DatabaseName(const std::string& uri) {
  const size_t start = uri.rfind('/', uri.find('?')) + 1;
  return uri.substr(start, uri.find('?') - start);
}

TEST(SpoolBeforeASilentServer, SpoolsWithinTenSecondsAndDrainsInOrderOnceTheLinkIsBack) {
  PgClusterOptions over_tcp;
  over_tcp.tcp = true;
  PgCluster cluster(over_tcp);
  const std::string name = DatabaseName(cluster.NewDatabase());
  TcpProxy proxy(cluster.tcp_port());
  OpenOptions open;
  open.create = true;
  open.exchange = "central";
  // The URI's defaults: the bounds are what the host gets unless told.
  auto store = OpenStore(cluster.TcpUri(name, proxy.port()), open);
  TestDir dir;
  std::vector<std::string> notes;
  Spool spool(dir / "central.spool", *store, [&](const std::string& t) { notes.push_back(t); });
  ASSERT_TRUE(Keep(spool, 1));
  ASSERT_EQ(spool.held(), 0);

  proxy.Hold();
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(Keep(spool, 2));
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_EQ(spool.held_calls(), 1);
  for (int n = 3; n <= 5; ++n) ASSERT_TRUE(Keep(spool, n));
  EXPECT_FALSE(spool.Drain());  // still silent: fails (at once or within its bound)
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_THAT(notes[0], HasSubstr("billing store failed"));
  EXPECT_THAT(notes[0], HasSubstr("did not answer"));

  proxy.Release();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!spool.Drain() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(spool.held(), 0);

  auto reader = OpenStore(cluster.Uri(name), OpenOptions());
  CallFilter all;
  all.include_suspect = true;
  std::vector<std::string> numbers;
  for (const CallRecord& c : reader->ListCalls(all)) numbers.push_back(c.dialled_number);
  EXPECT_THAT(numbers, ElementsAre("09151", "09152", "09153", "09154", "09155"));
}

}  // namespace
}  // namespace pbxhost::testing
