// The PostgreSQL store through a pooler in transaction mode (pgbouncer,
// started by the test): more stores than the server takes connections,
// each transaction on whichever server connection is free. The URI says
// pooler=transaction: no named prepared statements, no session settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "host/store/pg_store.h"
#include "host/store/postgresql_migrations.h"
#include "host/system/system.h"
#include "testkit/pg_cluster.h"
#include "testkit/test_dir.h"

namespace pbxhost {
namespace {

using testing::PgCluster;
using testing::PgClusterOptions;
using testing::ReadFile;
using testing::WriteFile;

constexpr const char* kPgbouncer = "/usr/sbin/pgbouncer";

CallRecord Call(int store, int n) {
  CallRecord c;
  c.key = "s" + std::to_string(store) + "-" + std::to_string(n);
  c.exchange = "office-" + std::to_string(store);
  c.start_date = "2024-06-15";
  c.start_time = "12:00:00";
  c.duration_seconds = 60 + n;
  c.extension = "201";
  c.dialled_number = "0038517";
  c.pulses = 1;
  c.received_at = "2024-06-15 12:01:05";
  c.line_key = c.key;
  return c;
}

RecordLine Line(const CallRecord& c) {
  RecordLine l;
  l.key = c.key;
  l.exchange = c.exchange;
  l.received_at = c.received_at;
  l.text = "line " + c.key;
  l.fate = LineFate::kStored;
  return l;
}

TEST(PgPoolerTest, SixtyStoresThroughATransactionPoolerToThirtyConnectionsWriteEachCallOnce) {
  if (access(kPgbouncer, X_OK) != 0) GTEST_SKIP() << "no " << kPgbouncer << " (Debian's pgbouncer)";
  PgClusterOptions o;
  o.tcp = true;
  o.max_connections = 30;
  PgCluster cluster(o);
  const std::string local = cluster.NewDatabase();
  {
    // Laid over the socket: the stores find it up to date.
    OpenOptions create;
    create.create = true;
    create.exchange = "office-0";
    OpenPgStore(local, create);
  }
  const std::string name =
      local.substr(std::string("postgresql:///").size(),
                   local.find('?') - std::string("postgresql:///").size());

  // The pooler: 20 server connections at most, for any number of clients.
  const std::string password = [&] {
    std::string line = ReadFile(cluster.password_file());
    line = line.substr(line.rfind(':') + 1);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }();
  const std::string dir = cluster.dir();
  const std::string users = dir + "/pooler-users.txt";
  WriteFile(users, "\"" + std::string(PgCluster::kUser) + "\" \"" + password + "\"\n", 0600);
  cluster.GiveToServer(users);
  const int pooler_port = cluster.tcp_port() + 1;
  const std::string ini = dir + "/pooler.ini";
  WriteFile(ini,
            "[databases]\n* = host=127.0.0.1 port=" + std::to_string(cluster.tcp_port()) +
                "\n[pgbouncer]\nlisten_addr = 127.0.0.1\nlisten_port = " +
                std::to_string(pooler_port) +
                "\nunix_socket_dir =\nauth_type = scram-sha-256\nauth_file = " + users +
                "\npool_mode = transaction\ndefault_pool_size = 20\nmax_db_connections = 20\n"
                "max_client_conn = 200\nlogfile = " + dir + "/pooler.log\npidfile =\n",
            0600);
  cluster.GiveToServer(ini);
  SystemClock clock;
  ChildProcess pooler(cluster.AsServerUser({kPgbouncer, ini}), dir + "/pooler.out", clock);
  ASSERT_TRUE(pooler.started()) << pooler.error();

  const std::string uri = "postgresql://127.0.0.1:" + std::to_string(pooler_port) + "/" + name +
                          "?user=" + PgCluster::kUser + "&passfile=" + cluster.password_file() +
                          "&pooler=transaction";
  // The pooler listens once it has read its file.
  for (int i = 0;; ++i) {
    try {
      OpenPgStore(uri, OpenOptions());
      break;
    } catch (const StoreError& e) {
      ASSERT_TRUE(pooler.running())
          << ReadFile(dir + "/pooler.out") << ReadFile(dir + "/pooler.log");
      ASSERT_LT(i, 100) << e.what() << ReadFile(dir + "/pooler.log");
      clock.Sleep(std::chrono::milliseconds(100));
    }
  }

  constexpr int kStores = 60;
  constexpr int kCalls = 20;
  std::vector<std::thread> hosts;
  std::vector<std::string> errors(kStores);
  for (int s = 0; s < kStores; ++s) {
    hosts.emplace_back([&, s] {
      try {
        OpenOptions open;
        open.create = true;
        open.exchange = "office-" + std::to_string(s);
        auto store = OpenPgStore(uri, open);
        for (int n = 0; n < kCalls; ++n) {
          const CallRecord call = Call(s, n);
          const WriteResult r = store->AddLineAndCall(Line(call), call);
          if (!r.ok()) {
            errors[s] += r.error + "; ";
            return;
          }
        }
        // Sent again, as a spool's drain may: nothing twice.
        const CallRecord again = Call(s, 0);
        if (store->AddLineAndCall(Line(again), again).status != WriteStatus::kDuplicate) {
          errors[s] += "a second write was not a duplicate; ";
        }
      } catch (const std::exception& e) {
        errors[s] += e.what();
      }
    });
  }
  for (auto& h : hosts) h.join();
  for (int s = 0; s < kStores; ++s) EXPECT_EQ(errors[s], "") << "store " << s;

  auto reader = OpenPgStore(local, OpenOptions());
  CallFilter all;
  all.include_suspect = true;
  const auto calls = reader->ListCalls(all);
  std::set<std::string> keys;
  for (const CallRecord& c : calls) keys.insert(c.key);
  EXPECT_EQ(calls.size(), static_cast<size_t>(kStores * kCalls));
  EXPECT_EQ(keys.size(), calls.size());
  EXPECT_EQ(reader->ListLines("").size(), static_cast<size_t>(kStores * kCalls));

  // A lease taken through the pooler stays with its holder when the
  // pooler's server connections are replaced.
  OpenOptions open;
  open.exchange = "office-1";
  auto first = OpenPgStore(uri, open);
  auto second = OpenPgStore(uri, open);
  LeaseHolder holder;
  ASSERT_TRUE(first->AcquireLease("office-1", {"first:1", "first", 1, ""}, 3600, &holder));
  cluster.Execute("postgres",
                  "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" +
                      name + "' AND pid <> pg_backend_pid()");
  EXPECT_FALSE(second->AcquireLease("office-1", {"second:2", "second", 2, ""}, 3600, &holder));
  EXPECT_EQ(holder.owner, "first:1");

  // A command host's watch of its queue cannot LISTEN through the pooler:
  // it answers every look, so the host reads its queue each interval and
  // still takes a new request within it.
  auto watch = first->WatchQueue("office-1");
  EXPECT_EQ(watch->wake_fd(), -1);
  EXPECT_LE(watch->look_interval(), std::chrono::milliseconds(100));
  EXPECT_TRUE(watch->Changed());
  EXPECT_TRUE(watch->Changed());
  pooler.Terminate();
}

}  // namespace
}  // namespace pbxhost
