// What only the PostgreSQL store has to get right: its URI and password
// rules, the texts the server refuses, the schema's migration, a server
// that goes away and comes back, the lease between hosts on different
// connections and its fence, and two connections taking from one queue.
// The behaviour both stores share is the contract suite's
// (store_contract_test.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <pqxx/pqxx>
#include <set>
#include <thread>

#include "common/cp1250.h"
#include "host/store/pg_store.h"
#include "host/store/postgresql_migrations.h"
#include "host/store/pg_uri.h"
#include "host/store/tests/store_contract.h"
#include "pbxdriver_texts.h"
#include "testkit/fake_clock.h"
#include "testkit/pg_cluster.h"
#include "testkit/test_dir.h"

namespace pbxhost::testing {
namespace {

// Each case of the contract in a new database of the process's cluster.
std::unique_ptr<Store> OpenFreshPg(const TestDir&, Clock* clock) {
  OpenOptions open;
  open.clock = clock;
  open.create = true;
  open.exchange = "central";
  return OpenStore(SharedPgCluster().NewDatabase(), open);
}

INSTANTIATE_TEST_SUITE_P(Postgresql, StoreContract,
                         ::testing::Values(StoreEngine{"postgresql", OpenFreshPg,
                                                       kPgSchemaVersion}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace pbxhost::testing

namespace pbxhost {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using std::chrono::milliseconds;
using testing::FakeClock;
using testing::PgCluster;
using testing::ReadFile;
using testing::SharedPgCluster;
using testing::TestDir;
using testing::WriteFile;

// Sets an environment variable for one scope, restoring it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_.has_value()) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PgUriTest, TakesLibpqUrisAndRefusesPasswordsInThem) {
  const struct {
    const char* uri;
    const char* error;  // nullptr: accepted
    const char* in_conninfo;
  } kCases[] = {
      {"postgresql://billing@db.example.net:5432/pbx", nullptr, "host='db.example.net'"},
      {"postgresql:///pbx?host=/run/postgresql&port=5433", nullptr, "host='/run/postgresql'"},
      {"postgresql:///pbx?host=/run/postgresql&port=5433", nullptr, "port='5433'"},
      {"postgres://db/pbx", nullptr, "dbname='pbx'"},
      {"postgresql://db/pbx", nullptr, "client_encoding='UTF8'"},
      {"postgresql://db/pbx", nullptr, "connect_timeout='5'"},
      {"postgresql://db/pbx?connect_timeout=2", nullptr, "connect_timeout='2'"},
      {"postgresql://db/it's", nullptr, "dbname='it\\'s'"},  // quoted for libpq
      {"postgresql://billing:s3cret@db/pbx", "holds a password", nullptr},
      {"postgresql://db/pbx?password=s3cret", "holds a password parameter", nullptr},
      {"postgresql://db/pbx?pass%77ord=s3cret", "holds a password parameter", nullptr},
      {"postgresql://db/pbx?sslpassword=s3cret", "holds a sslpassword", nullptr},
      {"postgresql://db/pbx?password=s3cret%zz", "holds a password parameter", nullptr},
      {"postgresql://db/pbx?nonsense=1", "bad database URI", nullptr},
      {"/var/lib/pbxhost/pbxhost.db", "not a postgresql:// URI", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.uri);
    if (c.error == nullptr) {
      const PgTarget target = ParsePgUri(c.uri);
      EXPECT_THAT(target.conninfo, HasSubstr(c.in_conninfo));
      EXPECT_EQ(target.description, c.uri);
    } else {
      try {
        ParsePgUri(c.uri);
        ADD_FAILURE() << "accepted";
      } catch (const StoreError& e) {
        EXPECT_THAT(e.what(), HasSubstr(c.error));
        EXPECT_THAT(e.what(), Not(HasSubstr("s3cret")));
      }
    }
  }
}

TEST(PgUriTest, PasswordFileMustBeTheOwnersAlone) {
  TestDir dir;
  const std::string file = dir / "pgpass";
  WriteFile(file, "*:*:*:billing:s3cret\n", 0600);
  EXPECT_NO_THROW(ParsePgUri("postgresql://db/pbx?passfile=" + file));

  WriteFile(file, "*:*:*:billing:s3cret\n", 0640);
  try {
    ParsePgUri("postgresql://db/pbx?passfile=" + file);
    ADD_FAILURE() << "a group-readable password file was taken";
  } catch (const StoreError& e) {
    EXPECT_THAT(e.what(), HasSubstr("chmod 600"));
  }
  {
    ScopedEnv env("PGPASSFILE", file.c_str());
    EXPECT_THROW(ParsePgUri("postgresql://db/pbx"), StoreError);
  }
  {
    ScopedEnv env("PGPASSFILE", (dir / "missing").c_str());
    EXPECT_THROW(ParsePgUri("postgresql://db/pbx"), StoreError);
  }
}

TEST(PgStoreTextTest, BytesTheServerRefusesBecomeReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string in, out;
  } kCases[] = {
      {"", ""},
      {"0612 1530 201 0038517", "0612 1530 201 0038517"},
      {"izvr\xC5\xA1\x65na", "izvr\xC5\xA1\x65na"},    // valid two-byte sequence
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},         // valid four-byte sequence
      {std::string("a\0b", 3), "a" + r + "b"},          // NUL
      {"izvr\x9A\x65na", "izvr" + r + "ena"},           // a Windows-1250 byte
      {"\xC0\xAF", r + r},                              // overlong
      {"\xED\xA0\x80", r + r + r},                      // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},              // past U+10FFFF
      {"ab\xE2\x82", "ab" + r + r},                     // cut off at the end
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ServerText(c.in), c.out);
  }
}

// The database's name in a URI of PgCluster.
std::string NameOf(const std::string& uri) {
  const std::string start = "postgresql:///";
  return uri.substr(start.size(), uri.find('?') - start.size());
}

CallRecord Call(const std::string& key, const std::string& exchange) {
  CallRecord c;
  c.key = key;
  c.exchange = exchange;
  c.start_date = "2024-06-15";
  c.start_time = "12:00:00";
  c.duration_seconds = 65;
  c.extension = "201";
  c.dialled_number = "0038517";
  c.pulses = 3;
  c.received_at = "2024-06-15 12:01:05";
  return c;
}

// The lease of `exchange` for a host of its own; the token of its calls.
LeaseToken HoldLease(CommandLease& leases, const std::string& exchange) {
  LeaseHolder holder;
  EXPECT_TRUE(leases.AcquireLease(exchange, {"test:1", "test", 1, ""}, 3600, &holder));
  return {exchange, holder.generation};
}

OpenOptions Creating(const std::string& exchange = "zagreb-1") {
  OpenOptions o;
  o.create = true;
  o.exchange = exchange;
  return o;
}

TEST(PgStoreTest, OpensOnlyWhatItMayAndDescribesWithoutThePassword) {
  PgCluster& cluster = SharedPgCluster();
  const std::string uri = cluster.NewDatabase();
  try {
    OpenPgStore(uri, OpenOptions());
    ADD_FAILURE() << "an empty database was taken without create";
  } catch (const StoreError& e) {
    EXPECT_THAT(e.what(), HasSubstr("holds no pbxhost tables"));
  }
  auto store = OpenPgStore(uri, Creating());
  EXPECT_EQ(store->SchemaVersion(), kPgSchemaVersion);
  EXPECT_EQ(store->Describe(), "postgresql " + uri);
  const std::string pgpass = ReadFile(cluster.password_file());
  const std::string password = pgpass.substr(pgpass.rfind(':') + 1, 32);
  EXPECT_THAT(store->Describe(), Not(HasSubstr(password)));

  cluster.Execute(NameOf(uri), "UPDATE schema_version SET version = 99");
  try {
    OpenPgStore(uri, OpenOptions());
    ADD_FAILURE() << "a newer schema was taken";
  } catch (const StoreError& e) {
    EXPECT_THAT(e.what(), HasSubstr("newer than this pbxhost knows"));
  }
}

// An empty database and one of the first version with a call in it: four
// hosts that start together bring it to the newest version once (a second
// migration would fail on tables that are there, or copy the call).
TEST(PgStoreTest, HostsStartingTogetherMigrateOnce) {
  const struct {
    const char* name;
    bool stale;
  } kCases[] = {{"empty", false}, {"version one", true}};
  PgCluster& cluster = SharedPgCluster();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string uri = cluster.NewDatabase();
    if (c.stale) {
      cluster.Execute(NameOf(uri), std::string(kPgMigrations[0]) +
                                       "CREATE TABLE schema_version (version integer NOT NULL);"
                                       "INSERT INTO schema_version VALUES (1);"
                                       "INSERT INTO calls (start_date, start_time, "
                                       "duration_seconds, extension, dialled_number, pulses, "
                                       "received_at) VALUES ('2024-06-15', '12:00:00', 65, "
                                       "'201', '0038517', 3, '2024-06-15 12:01:05');");
    }
    std::vector<std::thread> hosts;
    std::vector<std::string> errors(4);
    for (int i = 0; i < 4; ++i) {
      hosts.emplace_back([&, i] {
        try {
          OpenPgStore(uri, Creating());
        } catch (const std::exception& e) {
          errors[i] = e.what();
        }
      });
    }
    for (auto& h : hosts) h.join();
    for (const auto& e : errors) EXPECT_EQ(e, "");
    auto store = OpenPgStore(uri, OpenOptions());
    EXPECT_EQ(store->SchemaVersion(), kPgSchemaVersion);
    CallFilter all;
    all.include_suspect = true;
    EXPECT_EQ(store->ListCalls(all).size(), c.stale ? 1u : 0u);
  }
}

// A database that is up to date is opened without the migration's lock:
// a session that holds it does not hold up the open.
TEST(PgStoreTest, AnUpToDateDatabaseOpensWhileAnotherHoldsTheMigrationLock) {
  const std::string uri = SharedPgCluster().NewDatabase();
  OpenPgStore(uri, Creating());
  pqxx::connection holder(uri);
  pqxx::nontransaction(holder).exec("SELECT pg_advisory_lock(7089227364119401)");
  auto opened = std::async(std::launch::async, [&] { return OpenPgStore(uri, OpenOptions()); });
  const bool in_time = opened.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  pqxx::nontransaction(holder).exec("SELECT pg_advisory_unlock_all()");
  ASSERT_TRUE(in_time) << "the open waited for the lock";
  EXPECT_EQ(opened.get()->SchemaVersion(), kPgSchemaVersion);
}

// A database of the version before status rows said since when a line is
// down: its row reads as a line that is up, and takes the time once
// migrated.
TEST(PgStoreTest, AStatusRowOfTheVersionBeforeLineDownSinceIsMigrated) {
  int before = 0;
  while (before < kPgSchemaVersion &&
         std::string(kPgMigrations[before]).find("line_down_since") == std::string::npos) {
    ++before;
  }
  ASSERT_LT(before, kPgSchemaVersion) << "a migration adds line_down_since";
  PgCluster& cluster = SharedPgCluster();
  const std::string uri = cluster.NewDatabase();
  std::string older = "SELECT set_config('pbxhost.exchange', 'zagreb-1', false);";
  for (int v = 0; v < before; ++v) older += kPgMigrations[v];
  older += "CREATE TABLE schema_version (version integer NOT NULL);"
           "INSERT INTO schema_version VALUES (" + std::to_string(before) + ");"
           "INSERT INTO host_status (exchange, mode, channel, connected, host_name, pid, "
           "started_at, heartbeat_at) VALUES ('zagreb-1', 'collect', 'pty:/dev/x', 0, 'vm', 42, "
           "'2024-06-15 08:00:00', '2024-06-15 08:00:02');";
  cluster.Execute(NameOf(uri), older);
  auto store = OpenPgStore(uri, Creating("zagreb-1"));
  EXPECT_EQ(store->SchemaVersion(), kPgSchemaVersion);
  std::vector<HostStatus> rows = store->ReadHostStatus();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].channel, "pty:/dev/x");
  EXPECT_EQ(rows[0].heartbeat_at, "2024-06-15 08:00:02");
  EXPECT_EQ(rows[0].line_down_since, "");
  rows[0].line_down_since = "2024-06-15 08:00:01";
  ASSERT_TRUE(store->WriteHostStatus(rows[0]));
  EXPECT_EQ(store->ReadHostStatus()[0].line_down_since, "2024-06-15 08:00:01");
}

TEST(PgStoreTest, MigratesAVersionOneDatabase) {
  PgCluster& cluster = SharedPgCluster();
  const std::string uri = cluster.NewDatabase();
  cluster.Execute(NameOf(uri), std::string(kPgMigrations[0]) +
                            "CREATE TABLE schema_version (version integer NOT NULL);"
                            "INSERT INTO schema_version VALUES (1);"
                            "INSERT INTO calls (start_date, start_time, duration_seconds, "
                            "extension, dialled_number, pulses, received_at) VALUES "
                            "('2024-06-15', '12:00:00', 65, '201', '0038517', 3, "
                            "'2024-06-15 12:01:05'), "
                            "('2024-06-15', '12:05:00', 5, '2?1', '0038517', 1, "
                            "'2024-06-15 12:05:05');"
                            "INSERT INTO requests (code, directory_number, category, state, "
                            "result, last_message, queued_at) VALUES "
                            "('66', '201', '5', 'finished', '0001', '', '2024-06-15 12:00:00'), "
                            "('67', '202', '9', 'finished', '', '" +
                            pbxcommon::Cp1250ToUtf8(PBX_TEXT_EXECUTED) + "', '2024-06-15 12:00:00'), "
                            "('66', '203', '5', 'queued', '', '', '2024-06-15 12:00:00');");

  auto store = OpenPgStore(uri, Creating("zagreb-1"));
  EXPECT_EQ(store->SchemaVersion(), kPgSchemaVersion);
  CallFilter all;
  all.include_suspect = true;
  const auto calls = store->ListCalls(all);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].key, "v1-1");
  EXPECT_EQ(calls[0].exchange, "zagreb-1");
  EXPECT_FALSE(calls[0].suspect);
  EXPECT_EQ(calls[1].key, "v1-2");
  EXPECT_TRUE(calls[1].suspect);

  const auto requests = store->ListRequests("zagreb-1");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].outcome, Outcome::kGivenUp);
  EXPECT_EQ(requests[1].outcome, Outcome::kExecuted);
  EXPECT_EQ(requests[2].outcome, Outcome::kNone);
  Request taken;
  EXPECT_EQ(store->TakeOldest(HoldLease(*store, "zagreb-1"), &taken), DeliveryResult::kDone);
  EXPECT_EQ(taken.id, requests[2].id);

  // The identity goes on after the ids the old rows kept.
  ASSERT_EQ(store->AddCall(Call("new", "zagreb-1")).status, WriteStatus::kOk);
  EXPECT_EQ(store->ListCalls(all)[1].key, "new");
  EXPECT_EQ(store->ListCalls(all)[1].id, 3);
}

// The schema before the policy's ledger, with a request in it: it opens
// with no policy key, and keyed requests go in once beside it.
TEST(PgStoreTest, ADatabaseOfTheSchemaBeforeThePolicyLedgerKeepsItsRequests) {
  PgCluster& cluster = SharedPgCluster();
  const std::string uri = cluster.NewDatabase();
  std::string sql = "SELECT set_config('pbxhost.exchange', 'zagreb-1', false);";
  const int before = testing::kPolicyLedgerVersion - 1;
  for (int v = 0; v < before; ++v) sql += kPgMigrations[v];
  sql += "CREATE TABLE schema_version (version integer NOT NULL);"
         "INSERT INTO schema_version VALUES (" + std::to_string(before) + ");"
         "INSERT INTO requests (exchange, code, directory_number, category, queued_at, origin, "
         "requested_by) VALUES ('zagreb-1', '67', '201', '9', '2024-03-15 14:35:01', "
         "'command-line', 'alice');";
  cluster.Execute(NameOf(uri), sql);

  auto store = OpenPgStore(uri, Creating("zagreb-1"));
  EXPECT_EQ(store->SchemaVersion(), kPgSchemaVersion);
  NewRequest keyed;
  keyed.exchange = "zagreb-1";
  keyed.code = "67";
  keyed.directory_number = "201";
  keyed.category = "9";
  keyed.origin = RequestOrigin::kRule;
  keyed.policy_key = "rule|premium|201|day 2024-03-15";
  EXPECT_FALSE(store->EnqueueRequest(keyed, nullptr).already);
  EXPECT_TRUE(store->EnqueueRequest(keyed, nullptr).already);
  const std::vector<Request> rows = store->ListRequests("zagreb-1");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].requested_by, "alice");
  EXPECT_EQ(rows[0].policy_key, "");
  EXPECT_EQ(rows[1].policy_key, keyed.policy_key);
}

// The schema before calls were priced, with calls in it: they open
// unpriced, in the totals, and new calls go in priced beside them.
TEST(PgStoreTest, ADatabaseOfThePreviousSchemaOpensWithItsCallsUnpriced) {
  PgCluster& cluster = SharedPgCluster();
  const std::string uri = cluster.NewDatabase();
  std::string sql = "SELECT set_config('pbxhost.exchange', 'zagreb-1', false);";
  const int before = testing::kCallPricesVersion - 1;
  for (int v = 0; v < before; ++v) sql += kPgMigrations[v];
  sql += "CREATE TABLE schema_version (version integer NOT NULL);"
         "INSERT INTO schema_version VALUES (" + std::to_string(before) + ");"
         "INSERT INTO calls (call_key, exchange, start_date, start_time, duration_seconds, "
         "extension, dialled_number, pulses, received_at) VALUES "
         "('old-1', 'zagreb-1', '2024-06-15', '10:00:00', 150, '201', '0915551234', 12, "
         "'2024-06-15 10:03:00'), "
         "('old-2', 'zagreb-1', '2024-06-16', '09:00:00', 20, '202', '021444555', 1, "
         "'2024-06-16 09:00:30');";
  cluster.Execute(NameOf(uri), sql);

  auto store = OpenPgStore(uri, Creating("zagreb-1"));
  EXPECT_EQ(store->SchemaVersion(), kPgSchemaVersion);
  const std::vector<CallRecord> calls = store->ListCalls({});
  ASSERT_EQ(calls.size(), 2u);
  for (const CallRecord& c : calls) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.price.destination, "");
    EXPECT_EQ(c.price.cost_cents, std::nullopt);
    EXPECT_EQ(c.price.rated_at, "");
  }
  CallRecord priced = Call("new", "zagreb-1");
  priced.price = {"international", 75, "international every 00:00-24:00", "f00d",
                  "2024-06-15 12:01:05"};
  ASSERT_EQ(store->AddCall(priced).status, WriteStatus::kOk);
  ReportQuery q;
  q.group = ReportGroup::kExtension;
  const std::vector<ReportRow> totals = store->Report(q);
  q.from_rows = true;
  EXPECT_EQ(totals, store->Report(q));
  ASSERT_EQ(totals.size(), 2u);
  EXPECT_EQ(totals[0], (ReportRow{"201", 2, 215, 15, 75, 1}));
  EXPECT_EQ(totals[1], (ReportRow{"202", 1, 20, 1, 0, 1}));
  // Days of a month, read from the totals of each extension's days: the
  // migrations built them from the calls that were there.
  q.filter.from = "2024-06-15";
  q.filter.to = "2024-06-20";
  for (const ReportGroup group : {ReportGroup::kExtension, ReportGroup::kPerson}) {
    q.group = group;
    q.from_rows = false;
    const std::vector<ReportRow> days = store->Report(q);
    q.from_rows = true;
    EXPECT_EQ(days, store->Report(q));
    EXPECT_EQ(days, (std::vector<ReportRow>{{"201", 2, 215, 15, 75, 1}, {"202", 1, 20, 1, 0, 1}}));
  }
}

// A database of the version before lease generations, with a lease an
// older host holds and a request it has in hand: the first holder after
// the migration has generation 1 and gets that request back.
TEST(PgStoreTest, ADatabaseOfThePreviousVersionTakesUpLeaseGenerations) {
  PgCluster& cluster = SharedPgCluster();
  const std::string uri = cluster.NewDatabase();
  std::string sql = "SELECT set_config('pbxhost.exchange', 'zagreb-1', false);";
  const int before = testing::kLeaseGenerationsVersion - 1;
  for (int v = 0; v < before; ++v) sql += kPgMigrations[v];
  sql += "CREATE TABLE schema_version (version integer NOT NULL);"
         "INSERT INTO schema_version VALUES (" + std::to_string(before) + ");"
         "INSERT INTO command_leases (exchange, owner, host_name, pid, since, heartbeat_at) "
         "VALUES ('zagreb-1', 'old:1:x', 'old', 1, '2024-06-15 12:00:00', "
         "'2024-06-15 12:00:00');"
         "INSERT INTO requests (exchange, code, directory_number, category, state, queued_at) "
         "VALUES ('zagreb-1', '66', '201', '5', 'delivered', '2024-06-15 12:00:01'), "
         "       ('zagreb-1', '67', '202', '1', 'queued', '2024-06-15 12:00:02');";
  cluster.Execute(NameOf(uri), sql);

  auto store = OpenPgStore(uri, Creating("zagreb-1"));
  EXPECT_EQ(store->SchemaVersion(), kPgSchemaVersion);
  EXPECT_EQ(store->ListRequests("zagreb-1")[0].generation, 0);
  LeaseHolder holder;
  ASSERT_TRUE(store->AcquireLease("zagreb-1", {"new:2:y", "new", 2, ""}, 60, &holder))
      << "the old holder's heartbeat is long stale";
  EXPECT_EQ(holder.generation, 1);
  const LeaseToken lease{"zagreb-1", holder.generation};
  int recovered = 0;
  ASSERT_EQ(store->RecoverDelivered(lease, DeliveredUnder::kEarlierGenerations, &recovered),
            DeliveryResult::kDone);
  EXPECT_EQ(recovered, 1);
  Request r;
  ASSERT_EQ(store->TakeOldest(lease, &r), DeliveryResult::kDone);
  EXPECT_EQ(r.directory_number, "201");
  EXPECT_EQ(r.generation, 1);
}

// A database of the version before the directory, with a call in it: the
// call stays, its directory is empty, and an entry names it.
TEST(PgStoreTest, ADatabaseOfTheVersionBeforeGetsAnEmptyDirectory) {
  PgCluster& cluster = SharedPgCluster();
  const std::string uri = cluster.NewDatabase();
  const int before = testing::kDirectoryVersion - 1;
  std::string sql = "SELECT set_config('pbxhost.exchange', 'zagreb-1', false);";
  for (int v = 0; v < before; ++v) sql += kPgMigrations[v];
  sql += "CREATE TABLE schema_version (version integer NOT NULL);"
         "INSERT INTO schema_version VALUES (" + std::to_string(before) + ");"
         "INSERT INTO calls (call_key, exchange, start_date, start_time, duration_seconds, "
         "extension, dialled_number, pulses, received_at) VALUES ('old', 'zagreb-1', "
         "'2024-06-15', '12:00:00', 65, '201', '0038517', 3, '2024-06-15 12:01:05');";
  cluster.Execute(NameOf(uri), sql);

  auto store = OpenPgStore(uri, Creating());
  EXPECT_EQ(store->SchemaVersion(), kPgSchemaVersion);
  EXPECT_TRUE(store->ListDirectory().empty());
  ASSERT_EQ(store->ListCalls({}).size(), 1u);
  EXPECT_EQ(store->ListCalls({})[0].name, "");
  store->SetDirectoryEntry({"", "201", "Ana Horvat", "Sales", "", ""});
  EXPECT_EQ(store->ListCalls({})[0].name, "Ana Horvat");
  EXPECT_EQ(store->ListCalls({})[0].key, "old");
}

// A password file whose password is wrong, then the password from
// PGPASSWORD alone.
TEST(PgStoreTest, TakesThePasswordFromTheFileOrTheEnvironmentOnly) {
  PgCluster& cluster = SharedPgCluster();
  const std::string uri = cluster.NewDatabase();
  const std::string pgpass = ReadFile(cluster.password_file());
  const std::string password = pgpass.substr(pgpass.rfind(':') + 1, 32);
  TestDir dir;
  WriteFile(dir / "wrong", "*:*:*:pbxtest:not-the-password-xyz\n", 0600);
  const std::string base = uri.substr(0, uri.find("&passfile="));
  try {
    OpenPgStore(base + "&passfile=" + (dir / "wrong"), Creating());
    ADD_FAILURE() << "a wrong password was taken";
  } catch (const StoreError& e) {
    EXPECT_THAT(e.what(), HasSubstr("password authentication failed"));
    EXPECT_THAT(e.what(), Not(HasSubstr("not-the-password-xyz")));
  }
  ScopedEnv no_file("PGPASSFILE", nullptr);
  ScopedEnv home("HOME", dir.path().c_str());
  ScopedEnv env("PGPASSWORD", password.c_str());
  EXPECT_EQ(OpenPgStore(base, Creating())->SchemaVersion(), kPgSchemaVersion);
}

// The server stops under an open store and starts again: the calls made
// meanwhile fail quickly, as the spool needs, and the store works again
// by itself.
TEST(PgStoreTest, FailsWhileTheServerIsAwayAndRecoversByItself) {
  PgCluster cluster;
  auto store = OpenPgStore(cluster.NewDatabase(), Creating(), PgRetry{{}, {}});
  ASSERT_EQ(store->AddCall(Call("before", "zagreb-1")).status, WriteStatus::kOk);
  const std::int64_t id = store->Enqueue("zagreb-1", "66", "201", "5");
  LeaseHolder me{"me", "here", 1, ""};
  LeaseHolder holder;
  ASSERT_TRUE(store->AcquireLease("zagreb-1", me, 60, &holder));
  const LeaseToken lease{"zagreb-1", holder.generation};
  Request taken;

  cluster.Stop();
  const auto started = std::chrono::steady_clock::now();
  const WriteResult failed = store->AddCall(Call("while-away", "zagreb-1"));
  EXPECT_EQ(failed.status, WriteStatus::kFailed);
  EXPECT_NE(failed.error, "");
  RecordLine line;
  line.key = "l1";
  line.exchange = "zagreb-1";
  EXPECT_FALSE(store->AddLine(line).ok());
  EXPECT_THROW(store->TakeOldest(lease, &taken), StoreError);
  EXPECT_THROW(store->ListCalls(CallFilter()), StoreError);
  EXPECT_EQ(store->Requeue(lease, id, 1), DeliveryResult::kFailed) << "not a lost lease";
  EXPECT_TRUE(store->RenewLease("zagreb-1", me));  // cannot tell it was lost
  HostStatus status;
  status.exchange = "zagreb-1";
  status.mode = "collect";
  EXPECT_FALSE(store->WriteHostStatus(status));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  cluster.Start();
  EXPECT_EQ(store->AddCall(Call("while-away", "zagreb-1")).status, WriteStatus::kOk);
  EXPECT_EQ(store->AddCall(Call("before", "zagreb-1")).status, WriteStatus::kDuplicate);
  EXPECT_EQ(store->CountCalls(CallFilter()), 2);
  EXPECT_TRUE(store->RenewLease("zagreb-1", me));
  EXPECT_EQ(store->TakeOldest(lease, &taken), DeliveryResult::kDone);
  EXPECT_EQ(taken.id, id);
}

// A command host's watch on the queue outlives a restart of the server:
// the end of its connection wakes the host, every look while the server is
// away (and the first on the new connection) answers that the queue may
// have changed, so that the host reads the queue instead of trusting a
// silence, and once it listens again it hears of a request queued by
// another connection. New connections are tried as the store tries its
// own, on the store's clock.
TEST(PgStoreTest, TheQueuesWatchListensAgainAfterTheServerRestarts) {
  PgCluster cluster;
  FakeClock clock;
  OpenOptions options = Creating();
  options.clock = &clock;
  const std::string uri = cluster.NewDatabase();
  const auto store = OpenPgStore(uri, options);
  const std::unique_ptr<QueueWatch> watch = store->WatchQueue("zagreb-1");
  EXPECT_TRUE(watch->Changed());
  EXPECT_FALSE(watch->Changed());
  const auto heard = [&] {
    pollfd p{watch->wake_fd(), POLLIN, 0};
    return p.fd >= 0 && poll(&p, 1, 30000) == 1;
  };

  cluster.Stop();
  EXPECT_TRUE(heard()) << "the connection's end wakes the host";
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(watch->Changed()) << "in doubt while away, look " << i;
  EXPECT_EQ(watch->wake_fd(), -1);

  cluster.Start();
  EXPECT_TRUE(watch->Changed()) << "still in doubt before its next attempt";
  EXPECT_EQ(watch->wake_fd(), -1) << "no attempt before its time";
  clock.Advance(PgRetry().last);
  EXPECT_TRUE(watch->Changed()) << "listening again: what came meanwhile is read from the queue";
  ASSERT_GE(watch->wake_fd(), 0);
  EXPECT_FALSE(watch->Changed());
  OpenPgStore(uri, options)->Enqueue("zagreb-1", "66", "201", "5");
  EXPECT_TRUE(heard());
  EXPECT_TRUE(watch->Changed());
}

// While the server stays away the store does not dial it at every call:
// the attempts are 0.5 s apart, then 1, 2, 4 and at most 8 s, and the calls
// in between fail at once. Once an attempt gets through, the next outage
// starts at 0.5 s again. On a clock that moves only when told.
TEST(PgStoreTest, AServerThatStaysAwayIsDialledWithBackOffUpTo8Seconds) {
  PgCluster cluster;
  FakeClock clock;
  OpenOptions options = Creating();
  options.clock = &clock;
  auto store = OpenPgStore(cluster.NewDatabase(), options);
  int n = 0;
  const auto add = [&] { return store->AddCall(Call("c" + std::to_string(++n), "zagreb-1")); };
  ASSERT_TRUE(add().ok());
  const auto expect_dialled = [&](bool dialled) {
    const WriteResult r = add();
    EXPECT_EQ(r.status, WriteStatus::kFailed);
    EXPECT_THAT(r.error, dialled ? HasSubstr("cannot connect to the database")
                                 : HasSubstr("unreachable (")) << r.error;
  };

  for (int outage = 0; outage < 2; ++outage) {
    SCOPED_TRACE(outage);
    cluster.Stop();
    // The call in flight may fail on the connection that breaks; the first
    // dial of the outage is the call after it at the latest.
    if (add().error.find("cannot connect") == std::string::npos) expect_dialled(true);
    for (const int wait_ms : {500, 1000, 2000, 4000, 8000, 8000}) {
      SCOPED_TRACE(wait_ms);
      clock.Advance(milliseconds(wait_ms - 1));
      expect_dialled(false);
      clock.Advance(milliseconds(1));
      expect_dialled(true);
    }
    cluster.Start();
    clock.Advance(milliseconds(8000 - 1));
    expect_dialled(false);  // the server is back, but the wait is not over
    clock.Advance(milliseconds(1));
    EXPECT_TRUE(add().ok());
  }
  EXPECT_EQ(store->CountCalls(CallFilter()), 3);
}

// `run` starts while the server is down: the store opens, its writes fail
// (the spool takes them) until the server is back, and then it migrates
// the database; every other command is refused at once.
TEST(PgStoreTest, OpensForRunWhileTheServerIsAwayAndSetsUpOnceItIsBack) {
  PgCluster cluster;
  const std::string uri = cluster.NewDatabase();
  cluster.Stop();
  EXPECT_THROW(OpenPgStore(uri, OpenOptions(), PgRetry{{}, {}}), StoreError);
  auto store = OpenPgStore(uri, Creating(), PgRetry{{}, {}});
  EXPECT_EQ(store->AddCall(Call("early", "zagreb-1")).status, WriteStatus::kFailed);
  EXPECT_THROW(store->SchemaVersion(), StoreError);

  cluster.Start();
  EXPECT_EQ(store->AddCall(Call("early", "zagreb-1")).status, WriteStatus::kOk);
  EXPECT_EQ(store->SchemaVersion(), kPgSchemaVersion);
  EXPECT_EQ(store->CountCalls(CallFilter()), 1);
}

TEST(PgStoreTest, AServerThatAnswersAndRefusesIsAnErrorAtOnce) {
  PgCluster& cluster = SharedPgCluster();
  try {
    OpenPgStore(cluster.Uri("no_such_database"), Creating());
    ADD_FAILURE() << "opened a database that is not there";
  } catch (const StoreError& e) {
    EXPECT_THAT(e.what(), HasSubstr("no_such_database"));
  }
}

long long Query(const std::string& uri, const std::string& sql) {
  pqxx::connection c(uri);
  pqxx::nontransaction t(c);
  return t.exec1(sql)[0].as<long long>();
}

// The lease passes on when its holder's connection is gone or its
// heartbeat stopped (the server's clock); each time, the host that lost it
// can no longer finish the request it had in hand, which the new holder
// takes back.
TEST(PgStoreTest, TheLeasePassesWhenItsHolderIsGoneOrSilentAndFencesIt) {
  const std::string uri = SharedPgCluster().NewDatabase();
  auto a = OpenPgStore(uri, Creating());
  auto b = OpenPgStore(uri, Creating());
  const LeaseHolder host_a{"a:1", "host-a", 11, ""};
  const LeaseHolder host_b{"b:2", "host-b", 22, ""};

  LeaseHolder holder;
  ASSERT_TRUE(a->AcquireLease("zagreb-1", host_a, 3600, &holder));
  LeaseToken a_lease{"zagreb-1", holder.generation};
  EXPECT_FALSE(b->AcquireLease("zagreb-1", host_b, 3600, &holder));
  EXPECT_EQ(holder.owner, "a:1");
  EXPECT_EQ(holder.host_name, "host-a");
  EXPECT_EQ(holder.pid, 11);
  EXPECT_EQ(holder.generation, a_lease.generation);
  EXPECT_TRUE(b->AcquireLease("split-2", host_b, 3600, nullptr));  // another exchange
  EXPECT_TRUE(a->RenewLease("zagreb-1", host_a));
  const std::int64_t id = a->Enqueue("zagreb-1", "66", "201", "5");
  Request r;
  ASSERT_EQ(a->TakeOldest(a_lease, &r), DeliveryResult::kDone);

  // Host a's connection is gone (its machine went down): b takes over at
  // once, though the heartbeat is fresh, and a learns it lost the lease.
  EXPECT_EQ(Query(uri,
                  "SELECT count(*) FILTER (WHERE pg_terminate_backend(backend_pid, 10000)) "
                  "FROM command_leases WHERE exchange = 'zagreb-1'"),
            1);
  ASSERT_TRUE(b->AcquireLease("zagreb-1", host_b, 3600, &holder));
  const LeaseToken b_lease{"zagreb-1", holder.generation};
  EXPECT_EQ(b_lease.generation, a_lease.generation + 1);
  EXPECT_EQ(a->Finish(a_lease, id, 0, Outcome::kExecuted), DeliveryResult::kLeaseLost);
  EXPECT_FALSE(a->RenewLease("zagreb-1", host_a));
  EXPECT_FALSE(a->AcquireLease("zagreb-1", host_a, 3600, &holder));
  EXPECT_EQ(holder.owner, "b:2");
  int recovered = 0;
  ASSERT_EQ(b->RecoverDelivered(b_lease, DeliveredUnder::kEarlierGenerations, &recovered),
            DeliveryResult::kDone);
  EXPECT_EQ(recovered, 1);
  ASSERT_EQ(b->TakeOldest(b_lease, &r), DeliveryResult::kDone);
  EXPECT_EQ(r.generation, b_lease.generation);

  // Host b's connection lives but its heartbeat stopped.
  Query(uri,
        "WITH u AS (UPDATE command_leases SET heartbeat_at = '2000-01-01 00:00:00' "
        "WHERE exchange = 'zagreb-1' RETURNING 1) SELECT count(*) FROM u");
  EXPECT_FALSE(a->AcquireLease("zagreb-1", host_a, 1000000000, nullptr));
  ASSERT_TRUE(a->AcquireLease("zagreb-1", host_a, 60, &holder));
  a_lease.generation = holder.generation;
  EXPECT_EQ(a_lease.generation, b_lease.generation + 1);
  EXPECT_EQ(b->Finish(b_lease, id, 0, Outcome::kExecuted), DeliveryResult::kLeaseLost);
  EXPECT_EQ(b->RecoverDelivered(b_lease, DeliveredUnder::kThisGeneration, &recovered),
            DeliveryResult::kLeaseLost);
  EXPECT_EQ(a->ListRequests("zagreb-1")[0].state, "delivered") << "not put back by b";

  a->ReleaseLease("zagreb-1", host_a);
  ASSERT_TRUE(b->AcquireLease("zagreb-1", host_b, 3600, &holder));
  EXPECT_EQ(holder.generation, a_lease.generation + 1) << "higher after a release, too";
}

// A change under the lease that meets a takeover under way (its
// transaction not yet committed) waits for it, and then finds the lease
// lost: it does not go by the row as it was before.
TEST(PgStoreTest, AChangeThatMeetsATakeoverUnderWayWaitsForItAndIsRefused) {
  const std::string uri = SharedPgCluster().NewDatabase();
  auto a = OpenPgStore(uri, Creating());
  LeaseHolder holder;
  ASSERT_TRUE(a->AcquireLease("zagreb-1", {"a:1", "host-a", 11, ""}, 3600, &holder));
  const LeaseToken lease{"zagreb-1", holder.generation};
  a->Enqueue("zagreb-1", "66", "201", "5");

  pqxx::connection other(uri);
  pqxx::work takeover(other);
  takeover.exec0(
      "UPDATE command_leases SET owner = 'b:2', generation = generation + 1 "
      "WHERE exchange = 'zagreb-1'");
  std::atomic<bool> answered{false};
  DeliveryResult taken = DeliveryResult::kFailed;
  std::thread host_a([&] {
    Request r;
    try {
      taken = a->TakeOldest(lease, &r);
    } catch (const StoreError& e) {
      ADD_FAILURE() << e.what();
    }
    answered = true;
  });
  // Until a's statement waits for the takeover's lock, or has answered
  // without waiting.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  while (!answered && std::chrono::steady_clock::now() < until &&
         Query(uri,
               "SELECT count(*) FROM pg_stat_activity "
               "WHERE datname = current_database() AND wait_event_type = 'Lock'") == 0) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  takeover.commit();
  host_a.join();
  EXPECT_EQ(taken, DeliveryResult::kLeaseLost);
  EXPECT_EQ(a->ListRequests("zagreb-1")[0].state, "queued");
}

// Two connections that take from one queue at once (under one lease: only
// its holder may take) never get the same request.
TEST(PgStoreTest, TwoConnectionsNeverTakeTheSameRequest) {
  const std::string uri = SharedPgCluster().NewDatabase();
  auto a = OpenPgStore(uri, Creating());
  auto b = OpenPgStore(uri, Creating());
  constexpr int kRequests = 300;
  for (int i = 0; i < kRequests; ++i) a->Enqueue("zagreb-1", "66", std::to_string(200 + i), "5");
  const std::int64_t other = a->Enqueue("split-2", "67", "301", "9");
  const LeaseToken lease = HoldLease(*a, "zagreb-1");
  const LeaseToken split = HoldLease(*a, "split-2");

  std::vector<std::int64_t> taken[2];
  auto take_all = [&lease](RequestDelivery* store, std::vector<std::int64_t>* ids) {
    Request r;
    while (store->TakeOldest(lease, &r) == DeliveryResult::kDone) ids->push_back(r.id);
  };
  std::thread ta(take_all, a.get(), &taken[0]);
  std::thread tb(take_all, b.get(), &taken[1]);
  ta.join();
  tb.join();
  std::set<std::int64_t> all(taken[0].begin(), taken[0].end());
  all.insert(taken[1].begin(), taken[1].end());
  EXPECT_EQ(taken[0].size() + taken[1].size(), static_cast<size_t>(kRequests));
  EXPECT_EQ(all.size(), static_cast<size_t>(kRequests));
  EXPECT_EQ(all.count(other), 0u);

  int recovered = -1;
  EXPECT_EQ(b->RecoverDelivered(split, DeliveredUnder::kThisGeneration, &recovered),
            DeliveryResult::kDone);
  EXPECT_EQ(recovered, 0);
  EXPECT_EQ(b->RecoverDelivered(lease, DeliveredUnder::kThisGeneration, &recovered),
            DeliveryResult::kDone);
  EXPECT_EQ(recovered, kRequests);
  Request r;
  ASSERT_EQ(a->TakeOldest(split, &r), DeliveryResult::kDone);
  EXPECT_EQ(r.id, other);
}

// Two connections that queue the due requests at once never queue one
// twice: each scheduled request comes out of one QueueDue, once.
TEST(PgStoreTest, TwoConnectionsNeverQueueAScheduledRequestTwice) {
  const std::string uri = SharedPgCluster().NewDatabase();
  FakeClock clock;
  OpenOptions open = Creating();
  open.clock = &clock;
  auto a = OpenPgStore(uri, open);
  auto b = OpenPgStore(uri, open);
  constexpr int kTemporary = 100;
  NewRequest permit;
  permit.exchange = "zagreb-1";
  permit.code = "66";
  permit.category = "5";
  for (int i = 0; i < kTemporary; ++i) {
    permit.directory_number = std::to_string(200 + i);
    ScheduledRevert back{"67", "3", "", "", "2026-03-20 12:00:" + std::to_string(10 + i % 50)};
    a->EnqueueRequest(permit, &back);
  }
  const LeaseToken lease = HoldLease(*a, "zagreb-1");
  std::vector<std::int64_t> queued[2];
  auto queue_due = [&](RequestDelivery* store, std::vector<std::int64_t>* ids) {
    std::vector<Request> due;
    for (int round = 0; round < 60; ++round) {
      if (store->QueueDue(lease, &due) == DeliveryResult::kDone) {
        for (const Request& r : due) ids->push_back(r.id);
      }
    }
  };
  // The due times pass while both ask.
  std::thread moving([&] {
    for (int i = 0; i < 60; ++i) {
      clock.Advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread ta(queue_due, a.get(), &queued[0]);
  std::thread tb(queue_due, b.get(), &queued[1]);
  moving.join();
  ta.join();
  tb.join();
  std::vector<Request> rest;
  a->QueueDue(lease, &rest);
  std::set<std::int64_t> all(queued[0].begin(), queued[0].end());
  all.insert(queued[1].begin(), queued[1].end());
  for (const Request& r : rest) all.insert(r.id);
  EXPECT_EQ(queued[0].size() + queued[1].size() + rest.size(), static_cast<size_t>(kTemporary));
  EXPECT_EQ(all.size(), static_cast<size_t>(kTemporary));
  EXPECT_EQ(a->CountRequests("zagreb-1", "").queued, 2 * kTemporary);
}

// A database of the version before profiles, origins and scheduled
// requests, with a request carried out and one queued: both keep their
// ids, states and outcomes and are of no known origin; the new kinds of
// rows (scheduled, cancelled) go in beside them.
TEST(PgStoreTest, ADatabaseOfTheVersionBeforeTakesUpOriginsAndScheduledRequests) {
  PgCluster& cluster = SharedPgCluster();
  const std::string uri = cluster.NewDatabase();
  const int before = testing::kProfilesAndAuditVersion - 1;
  std::string sql = "SELECT set_config('pbxhost.exchange', 'zagreb-1', false);";
  for (int v = 0; v < before; ++v) sql += kPgMigrations[v];
  sql += "CREATE TABLE schema_version (version integer NOT NULL);"
         "INSERT INTO schema_version VALUES (" + std::to_string(before) + ");"
         "INSERT INTO requests (exchange, code, directory_number, category, state, outcome, "
         "queued_at, finished_at, delivered_generation) VALUES "
         "('zagreb-1', '66', '201', '3', 'finished', 'executed', '2026-03-19 08:00:00', "
         "'2026-03-19 08:00:02', 4), "
         "('zagreb-1', '67', '202', '9', 'queued', '', '2026-03-19 09:00:00', '', 0);";
  cluster.Execute(NameOf(uri), sql);

  FakeClock clock;
  OpenOptions open = Creating();
  open.clock = &clock;
  auto store = OpenPgStore(uri, open);
  EXPECT_EQ(store->SchemaVersion(), kPgSchemaVersion);
  const std::vector<Request> old = store->ListRequests("zagreb-1");
  ASSERT_EQ(old.size(), 2u);
  EXPECT_EQ(old[0].outcome, Outcome::kExecuted);
  EXPECT_EQ(old[0].generation, 4);
  EXPECT_EQ(old[1].state, "queued");
  for (const Request& r : old) {
    EXPECT_EQ(r.origin, RequestOrigin::kUnknown);
    EXPECT_EQ(r.requested_by, "");
    EXPECT_EQ(r.profile, "");
    EXPECT_EQ(r.due_at, "");
    EXPECT_EQ(r.revert_of, 0);
  }
  EXPECT_EQ(store->LastExecuted("zagreb-1", "201")->id, old[0].id);

  NewRequest permit;
  permit.exchange = "zagreb-1";
  permit.code = "66";
  permit.directory_number = "201";
  permit.category = "5";
  permit.origin = RequestOrigin::kCommandLine;
  permit.requested_by = "alice";
  const ScheduledRevert back{"66", "3", "", "", "2026-03-20 18:00:00"};
  const Enqueued temporary = store->EnqueueRequest(permit, &back);
  EXPECT_EQ(temporary.id, 3) << "the ids go on";
  const Enqueued newer = store->EnqueueRequest(permit, nullptr);
  ASSERT_EQ(newer.cancelled.size(), 1u);
  EXPECT_EQ(store->ListRequests("zagreb-1")[3].outcome, Outcome::kCancelled);
}

TEST(PgStoreTest, KeepsALineWithBytesTheServerWouldRefuse) {
  auto store = OpenPgStore(SharedPgCluster().NewDatabase(), Creating());
  RecordLine line;
  line.key = "l1";
  line.exchange = "zagreb-1";
  line.received_at = "2024-06-15 12:00:00";
  line.text = std::string("06\x9A\0x", 5);
  const WriteResult written = store->AddLine(line);
  ASSERT_EQ(written.status, WriteStatus::kOk) << written.error;
  const auto lines = store->ListLines("zagreb-1");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "06\xEF\xBF\xBD\xEF\xBF\xBDx");
}

// An archived month's emptied partitions go while a writer is in the
// middle of a call: the writer holds the lines' lock (its line is in)
// and asks for the calls' next. The drop waits in no lock queue, so it
// holds nothing the writer needs: the writer's call goes in, and the drop
// gets its locks once the writer has committed.
TEST(PgStoreTest, AMonthsPartitionsAreDroppedWhileAWriterIsBetweenItsLineAndItsCall) {
  const std::string uri = SharedPgCluster().NewDatabase();
  auto store = OpenPgStore(uri, Creating("zagreb-1"));
  EXPECT_GE(store->SchemaVersion(), testing::kDropMonthNowaitVersion);
  store->PrepareMonths("2024-03", 0);

  pqxx::connection writer(uri);
  pqxx::work w(writer);
  w.exec("INSERT INTO record_lines (line_key, exchange, received_at, text, fate) "
         "VALUES ('w-1', 'zagreb-1', '2026-06-01 10:00:00', 'a line', 'stored')");
  std::future<bool> dropped =
      std::async(std::launch::async, [&] { return store->DropMonth("2024-03"); });
  // The drop tries meanwhile; the writer then takes the calls' lock.
  std::this_thread::sleep_for(milliseconds(200));
  w.exec("INSERT INTO calls (call_key, exchange, start_date, start_time, duration_seconds, "
         "extension, dialled_number, pulses, received_at) VALUES ('c-1', 'zagreb-1', "
         "'2026-06-01', '09:58:00', 120, '201', '0915551234', 10, '2026-06-01 10:00:00')");
  w.commit();
  EXPECT_TRUE(dropped.get());
  EXPECT_EQ(store->ListLines("zagreb-1").size(), 1u);
  CallFilter all;
  EXPECT_EQ(store->ListCalls(all).size(), 1u);
  pqxx::nontransaction look(writer);
  EXPECT_TRUE(look.exec1("SELECT to_regclass('calls_2024_03') IS NULL "
                         "AND to_regclass('record_lines_2024_03') IS NULL")[0]
                  .as<bool>());
}

}  // namespace
// The schema before archived months (unpartitioned tables), with calls and
// lines in it: it opens with every row, id, key and link, each row in the
// partition of its month (an odd date in the default one), replays of its
// keys change nothing, new rows take the next ids, and no month is
// archived.
TEST(PgStoreTest, ADatabaseOfUnpartitionedTablesMigratesWithItsRows) {
  PgCluster& cluster = SharedPgCluster();
  const std::string uri = cluster.NewDatabase();
  std::string sql = "SELECT set_config('pbxhost.exchange', 'zagreb-1', false);";
  const int before = testing::kArchivedMonthsVersion - 1;
  for (int v = 0; v < before; ++v) sql += kPgMigrations[v];
  sql += "CREATE TABLE schema_version (version integer NOT NULL);"
         "INSERT INTO schema_version VALUES (" + std::to_string(before) + ");"
         "INSERT INTO record_lines (line_key, exchange, received_at, text, fate) VALUES "
         "('l-old', 'zagreb-1', '2024-06-15 10:03:00', 'a line', 'stored'), "
         "('l-int', 'zagreb-1', '2024-07-01 00:00:02', 'internal', 'internal');"
         "INSERT INTO calls (call_key, exchange, start_date, start_time, duration_seconds, "
         "extension, dialled_number, pulses, received_at, line_id, destination, cost_cents) "
         "VALUES ('old-1', 'zagreb-1', '2024-06-15', '10:00:00', 150, '201', '0915551234', 12, "
         "'2024-06-15 10:03:00', 1, 'mobile', 38), "
         "('odd', 'zagreb-1', '2024-6-x', '10:00:00', 1, '201', '01', 1, "
         "'2024-06-16 10:00:00', NULL, '', NULL);"
         "UPDATE record_lines SET call_id = 1 WHERE line_key = 'l-old';";
  cluster.Execute(NameOf(uri), sql);

  auto store = OpenPgStore(uri, Creating("zagreb-1"));
  EXPECT_EQ(store->SchemaVersion(), kPgSchemaVersion);
  CallFilter all;
  all.include_suspect = true;
  const std::vector<CallRecord> calls = store->ListCalls(all);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].key, "old-1");
  EXPECT_EQ(calls[0].id, 1);
  EXPECT_EQ(calls[0].line_key, "l-old");
  EXPECT_EQ(calls[0].price.cost_cents, 38);
  const std::vector<RecordLine> lines = store->ListLines("");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].call_key, "old-1");
  EXPECT_TRUE(store->ArchivedMonths().empty());
  // Each row in its month's partition; the odd date in the default one.
  cluster.Execute(NameOf(uri),
                  "DO $$ BEGIN "
                  "IF (SELECT count(*) FROM calls_2024_06) <> 1 "
                  "OR (SELECT count(*) FROM calls_other) <> 1 "
                  "OR (SELECT count(*) FROM record_lines_2024_06) <> 1 "
                  "OR (SELECT count(*) FROM record_lines_2024_07) <> 1 "
                  "OR to_regclass('calls_unpartitioned') IS NOT NULL "
                  "THEN RAISE EXCEPTION 'rows not in their partitions'; END IF; END $$");

  // A replay of the old keys changes nothing; a new call takes the next id.
  RecordLine line;
  line.key = "l-old";
  line.exchange = "zagreb-1";
  line.received_at = "2024-06-15 10:03:00";
  line.text = "a line";
  line.fate = LineFate::kStored;
  CallRecord replay = calls[0];
  EXPECT_EQ(store->AddLineAndCall(line, replay).status, WriteStatus::kDuplicate);
  ASSERT_EQ(store->AddCall(Call("new", "zagreb-1")).status, WriteStatus::kOk);
  const std::vector<CallRecord> after = store->ListCalls(all);
  ASSERT_EQ(after.size(), 3u);
  for (const CallRecord& c : after) {
    if (c.key == "new") {
      EXPECT_GT(c.id, 2);
    }
  }
  EXPECT_EQ(store->MonthsWithRows("2024-08"),
            (std::vector<std::string>{"2024-06", "2024-07"}));
}

}  // namespace pbxhost
