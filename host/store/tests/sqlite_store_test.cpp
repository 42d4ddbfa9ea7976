// The SQLite engine: the contract, and what only a database file has
// (creation, permissions, refusal of a bad file, migration, a file deleted
// or locked underneath the host).
#include "host/store/sqlite_store.h"

#include <gmock/gmock.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include "common/cp1250.h"
#include "host/store/sqlite_migrations.h"
#include "host/store/tests/store_contract.h"
#include "pbxdriver_texts.h"
#include "testkit/fake_clock.h"

namespace pbxhost::testing {
namespace {

using ::testing::HasSubstr;

std::unique_ptr<Store> OpenFreshSqlite(const TestDir& dir, Clock* clock) {
  OpenOptions open;
  open.clock = clock;
  open.create = true;
  open.exchange = "central";
  return OpenStore(dir / "contract.db", open);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, StoreContract,
                         ::testing::Values(StoreEngine{"sqlite", OpenFreshSqlite,
                                                       kSqliteSchemaVersion}),
                         [](const auto& info) { return info.param.name; });

std::string OpenError(const std::string& path, const OpenOptions& options) {
  try {
    OpenStore(path, options);
  } catch (const StoreError& e) {
    return e.what();
  }
  return "(opened)";
}

// Runs fixed SQL on a file the way another program would.
void Sql(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  const std::string why = message != nullptr ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << why;
}

CallRecord SomeCall(const std::string& key) {
  CallRecord c;
  c.key = key;
  c.exchange = "central";
  c.start_date = "2024-03-15";
  c.start_time = "14:32:30";
  c.duration_seconds = 150;
  c.extension = "201";
  c.dialled_number = "0915551234";
  c.pulses = 12;
  c.received_at = "2024-03-15 14:35:01";
  return c;
}

RecordLine SomeLine(const std::string& key) {
  RecordLine l;
  l.key = key;
  l.exchange = "central";
  l.received_at = "2024-03-15 14:35:01";
  l.text = "the line of " + key;
  l.fate = LineFate::kStored;
  return l;
}

class SqliteStoreTest : public ::testing::Test {
 protected:
  TestDir dir;
  std::string path = dir / "pbxhost.db";
};

// A reader (`pbxhost status`, the console) that opens the path while a
// starting host makes the database finds either none or a whole one, never
// an empty file that it would try to set up itself.
TEST_F(SqliteStoreTest, AReaderBesideTheHostThatMakesTheDatabaseFindsNoneOrAWholeOne) {
  constexpr int kDatabases = 100;
  const auto path_of = [&](int i) { return dir / ("made-" + std::to_string(i) + ".db"); };
  std::atomic<int> making{0};
  std::vector<std::string> errors;
  std::thread reader([&] {
    OpenOptions reading;
    reading.writable = false;
    for (int i = 0; (i = making.load()) < kDatabases;) {
      const std::string error = OpenError(path_of(i), reading);
      if (error != "(opened)" && error.find("no database at") == std::string::npos) {
        errors.push_back(error);
      }
    }
  });
  OpenOptions create;
  create.create = true;
  std::vector<std::string> host_errors;
  for (int i = 0; i < kDatabases; ++i) {
    making = i;
    if (const std::string error = OpenError(path_of(i), create); error != "(opened)") {
      host_errors.push_back(error);
    }
  }
  making = kDatabases;
  reader.join();
  EXPECT_THAT(errors, ::testing::IsEmpty());
  EXPECT_THAT(host_errors, ::testing::IsEmpty());
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_THAT(entry.path().string(), ::testing::Not(HasSubstr(".new-")));
  }
}

TEST_F(SqliteStoreTest, OnlyACreatingCommandMakesTheFileAndNobodyElseMayReadIt) {
  OpenOptions reading;
  reading.writable = false;
  EXPECT_THAT(OpenError(path, reading), HasSubstr("no database at " + path));
  EXPECT_THAT(OpenError(path, OpenOptions{}), HasSubstr("only `pbxhost run` and `pbxhost demo`"));
  EXPECT_FALSE(std::filesystem::exists(path));

  const mode_t old_mask = umask(0);  // the mode must not depend on the umask
  OpenOptions create;
  create.create = true;
  { EXPECT_EQ(OpenStore(path, create)->SchemaVersion(), kSqliteSchemaVersion); }
  umask(old_mask);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(OpenStore(path, reading)->SchemaVersion(), kSqliteSchemaVersion);
}

TEST_F(SqliteStoreTest, AFileTheHostCannotUseIsRefusedWithTheReason) {
  OpenOptions open;
  open.create = true;
  testing::WriteFile(dir / "text.db", std::string(4096, 'x'));
  EXPECT_THAT(OpenError(dir / "text.db", open), HasSubstr("not a database"));

  // A real database with a page overwritten in the middle.
  {
    auto store = OpenStore(path, open);
    for (int i = 0; i < 400; ++i) ASSERT_TRUE(store->AddCall(SomeCall(std::to_string(i))).ok());
  }
  Sql(path, "PRAGMA wal_checkpoint(TRUNCATE)");
  {
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 4096 * 2, SEEK_SET);  // two whole pages of calls
    const std::string junk(2 * 4096, '\x5a');
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
  }
  EXPECT_THAT(OpenError(path, open), HasSubstr("is damaged"));

  EXPECT_THAT(OpenError(dir.path(), open), HasSubstr("not a regular file"));
  EXPECT_THAT(OpenError(dir / "no/such/dir/pbxhost.db", open),
              HasSubstr("no/such/dir/pbxhost.db"));

  testing::WriteFile(dir / "newer.db", "");
  Sql(dir / "newer.db", "PRAGMA user_version = 99");
  EXPECT_THAT(OpenError(dir / "newer.db", open), HasSubstr("newer than this pbxhost knows"));
}

// A database of the version before status rows said since when a line is
// down: its row reads as a line that is up, and takes the time once
// migrated.
TEST_F(SqliteStoreTest, AStatusRowOfTheVersionBeforeLineDownSinceIsMigrated) {
  int before = 0;
  while (before < kSqliteSchemaVersion &&
         std::string(kSqliteMigrations[before]).find("line_down_since") == std::string::npos) {
    ++before;
  }
  ASSERT_LT(before, kSqliteSchemaVersion) << "a migration adds line_down_since";
  testing::WriteFile(path, "");
  for (int v = 0; v < before; ++v) Sql(path, kSqliteMigrations[v]);
  const std::string older =
      "PRAGMA user_version = " + std::to_string(before) +
      "; INSERT INTO host_status (exchange, mode, channel, connected, host_name, pid, "
      "started_at, heartbeat_at) VALUES ('central', 'collect', 'pty:/dev/x', 0, 'vm', 42, "
      "'2024-03-15 08:00:00', '2024-03-15 08:00:02');";
  Sql(path, older.c_str());
  OpenOptions open;
  open.exchange = "central";
  auto store = OpenStore(path, open);
  EXPECT_EQ(store->SchemaVersion(), kSqliteSchemaVersion);
  std::vector<HostStatus> rows = store->ReadHostStatus();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].channel, "pty:/dev/x");
  EXPECT_EQ(rows[0].heartbeat_at, "2024-03-15 08:00:02");
  EXPECT_EQ(rows[0].line_down_since, "");
  rows[0].line_down_since = "2024-03-15 08:00:01";
  ASSERT_TRUE(store->WriteHostStatus(rows[0]));
  EXPECT_EQ(store->ReadHostStatus()[0].line_down_since, "2024-03-15 08:00:01");
}

// The schema the host had before versioning, with rows it wrote.
TEST_F(SqliteStoreTest, ADatabaseOfTheFirstSchemaIsMigratedInPlace) {
  testing::WriteFile(path, "");
  Sql(path, kSqliteMigrations[0]);
  // The last messages as the older host kept them: the driver's, in UTF-8.
  char given_up[128];
  std::snprintf(given_up, sizeof given_up, PBX_TEXT_GIVEN_UP_FORMAT, 4);
  const auto quoted = [](const std::string& cp1250) { return "'" + pbxcommon::Cp1250ToUtf8(cp1250) + "'"; };
  const std::string rows =
      "INSERT INTO calls (start_date, start_time, duration_seconds, extension, dialled_number,"
      "                   pulses, received_at)"
      "  VALUES ('2024-03-15', '14:32:30', 150, '201', '0915551234', 12, '2024-03-15 14:35:01'),"
      "         ('2024-03-15', '15:00:00', 20, 'M T0', '0915551234', 1, '2024-03-15 15:01:00');"
      "INSERT INTO requests (code, directory_number, category, attempts, state, result,"
      "                      last_message, queued_at, finished_at) VALUES"
      "  ('66', '201', '5', 0, 'finished', '', " + quoted(PBX_TEXT_EXECUTED) + ", 'q', 'f'),"
      "  ('67', '202', '3', 0, 'finished', '', " + quoted(PBX_TEXT_REFUSED) + ", 'q', 'f'),"
      "  ('67', '203', '3', 4, 'finished', '0001', " + quoted(given_up) + ", 'q', 'f'),"
      "  ('66', '204', '3', 0, 'finished', '0003', " + quoted(PBX_TEXT_NOT_SENDABLE) + ", 'q', 'f'),"
      "  ('66', '205', '3', 1, 'delivered', '', '', 'q', '');";
  Sql(path, rows.c_str());
  OpenOptions open;
  open.exchange = "central";
  auto store = OpenStore(path, open);
  EXPECT_EQ(store->SchemaVersion(), kSqliteSchemaVersion);

  CallFilter all;
  all.include_suspect = true;
  const std::vector<CallRecord> calls = store->ListCalls(all);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].key, "v1-1");
  EXPECT_EQ(calls[0].exchange, "central");
  EXPECT_EQ(calls[0].dialled_number, "0915551234");
  EXPECT_EQ(calls[0].pulses, 12);
  EXPECT_FALSE(calls[0].suspect);
  EXPECT_TRUE(calls[1].suspect) << "line noise in the extension";
  EXPECT_EQ(store->CountCalls({}), 1);

  const std::vector<Request> r = store->ListRequests("central");
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].outcome, Outcome::kExecuted);
  EXPECT_EQ(r[1].outcome, Outcome::kRefused);
  EXPECT_EQ(r[2].outcome, Outcome::kGivenUp);
  EXPECT_EQ(r[3].outcome, Outcome::kNotSent);
  EXPECT_EQ(r[4].outcome, Outcome::kNone);
  // The request the older host left in hand goes back to the first holder.
  LeaseHolder holder;
  ASSERT_TRUE(store->AcquireLease("central", {"vm:1:x", "vm", getpid(), ""}, 15, &holder));
  int recovered = 0;
  EXPECT_EQ(store->RecoverDelivered({"central", holder.generation},
                                    DeliveredUnder::kEarlierGenerations, &recovered),
            DeliveryResult::kDone);
  EXPECT_EQ(recovered, 1);

  // New rows go on after the old ones, with keys.
  EXPECT_EQ(store->AddCall(SomeCall("new")).status, WriteStatus::kOk);
  EXPECT_EQ(store->CountCalls({}), 2);
}

// A database of the schema before calls were priced, with calls in it:
// they open unpriced (cost unknown until a re-rate), in the totals, and
// new calls go in priced beside them.
TEST_F(SqliteStoreTest, ADatabaseOfThePreviousSchemaOpensWithItsCallsUnpriced) {
  testing::WriteFile(path, "");
  const int before = testing::kCallPricesVersion - 1;
  for (int v = 0; v < before; ++v) Sql(path, kSqliteMigrations[v]);
  const std::string previous = "PRAGMA user_version = " + std::to_string(before);
  Sql(path, previous.c_str());
  Sql(path,
      "INSERT INTO calls (call_key, exchange, start_date, start_time, duration_seconds, "
      "extension, dialled_number, pulses, received_at, suspect) VALUES "
      "('old-1', 'central', '2024-03-15', '14:32:30', 150, '201', '0915551234', 12, "
      "'2024-03-15 14:35:01', 0), "
      "('old-2', 'central', '2024-03-16', '09:00:00', 20, '202', '021444555', 1, "
      "'2024-03-16 09:00:30', 0)");
  OpenOptions open;
  open.exchange = "central";
  auto store = OpenStore(path, open);
  EXPECT_EQ(store->SchemaVersion(), kSqliteSchemaVersion);

  const std::vector<CallRecord> calls = store->ListCalls({});
  ASSERT_EQ(calls.size(), 2u);
  for (const CallRecord& c : calls) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.price.destination, "");
    EXPECT_EQ(c.price.cost_cents, std::nullopt);
    EXPECT_EQ(c.price.rated_at, "");
  }
  CallRecord priced = SomeCall("new");
  priced.price = {"mobile", 75, "mobile every 00:00-24:00", "f00d", "2024-03-15 14:35:01"};
  ASSERT_EQ(store->AddCall(priced).status, WriteStatus::kOk);
  ReportQuery q;
  q.group = ReportGroup::kExtension;
  const std::vector<ReportRow> totals = store->Report(q);
  q.from_rows = true;
  EXPECT_EQ(totals, store->Report(q));
  ASSERT_EQ(totals.size(), 2u);
  EXPECT_EQ(totals[0], (ReportRow{"201", 2, 300, 24, 75, 1}));
  EXPECT_EQ(totals[1], (ReportRow{"202", 1, 20, 1, 0, 1}));
  // Days of a month, read from the totals of each extension's days: the
  // migrations built them from the calls that were there.
  q.filter.from = "2024-03-15";
  q.filter.to = "2024-03-20";
  for (const ReportGroup group : {ReportGroup::kExtension, ReportGroup::kPerson}) {
    q.group = group;
    q.from_rows = false;
    const std::vector<ReportRow> days = store->Report(q);
    q.from_rows = true;
    EXPECT_EQ(days, store->Report(q));
    EXPECT_EQ(days, (std::vector<ReportRow>{{"201", 2, 300, 24, 75, 1}, {"202", 1, 20, 1, 0, 1}}));
  }
}

// A database of the schema before the policy's ledger, with a request in
// it: the request opens with no policy key, and keyed requests go in once
// beside it.
TEST_F(SqliteStoreTest, ADatabaseOfTheSchemaBeforeThePolicyLedgerKeepsItsRequests) {
  testing::WriteFile(path, "");
  const int before = testing::kPolicyLedgerVersion - 1;
  for (int v = 0; v < before; ++v) Sql(path, kSqliteMigrations[v]);
  const std::string previous = "PRAGMA user_version = " + std::to_string(before);
  Sql(path, previous.c_str());
  Sql(path,
      "INSERT INTO requests (exchange, code, directory_number, category, queued_at, origin, "
      "requested_by) VALUES ('central', '67', '201', '9', '2024-03-15 14:35:01', "
      "'command-line', 'alice')");
  OpenOptions open;
  open.exchange = "central";
  auto store = OpenStore(path, open);
  EXPECT_EQ(store->SchemaVersion(), kSqliteSchemaVersion);
  NewRequest keyed;
  keyed.exchange = "central";
  keyed.code = "67";
  keyed.directory_number = "201";
  keyed.category = "9";
  keyed.origin = RequestOrigin::kRule;
  keyed.policy_key = "rule|premium|201|day 2024-03-15";
  EXPECT_FALSE(store->EnqueueRequest(keyed, nullptr).already);
  EXPECT_TRUE(store->EnqueueRequest(keyed, nullptr).already);
  const std::vector<Request> rows = store->ListRequests("central");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].requested_by, "alice");
  EXPECT_EQ(rows[0].policy_key, "");
  EXPECT_EQ(rows[1].policy_key, keyed.policy_key);
  EXPECT_TRUE(store->AddPolicyMark({"central", "k", "alert", "", ""}));
}

// A database of the version before the two unread indexes went, with a
// line and its call: both stay, the indexes are gone, and the next call
// goes in beside them.
TEST_F(SqliteStoreTest, ADatabaseOfTheVersionBeforeLosesItsUnreadIndexesAndKeepsItsCalls) {
  testing::WriteFile(path, "");
  const int before = testing::kFewerIndexesVersion - 1;
  for (int v = 0; v < before; ++v) Sql(path, kSqliteMigrations[v]);
  const std::string previous = "PRAGMA user_version = " + std::to_string(before);
  Sql(path, previous.c_str());
  OpenOptions open;
  open.exchange = "central";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* count = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND "
                                 "name IN ('record_lines_by_exchange', 'calls_by_start')",
                                 -1, &count, nullptr),
              SQLITE_OK);
    const auto indexes = [&] {
      const int n = sqlite3_step(count) == SQLITE_ROW ? sqlite3_column_int(count, 0) : -1;
      sqlite3_reset(count);
      return n;
    };
    EXPECT_EQ(indexes(), 2);
    Sql(path,
        "INSERT INTO record_lines (line_key, exchange, received_at, text, fate) VALUES "
        "('old-line', 'central', '2024-03-15 14:35:01', 'the text', 'stored')");
    Sql(path,
        "INSERT INTO calls (call_key, exchange, start_date, start_time, duration_seconds, "
        "extension, dialled_number, pulses, received_at, suspect, line_id) VALUES "
        "('old-1', 'central', '2024-03-15', '14:32:30', 150, '201', '0915551234', 12, "
        "'2024-03-15 14:35:01', 0, 1)");
    Sql(path, "UPDATE record_lines SET call_id = 1");
    auto store = OpenStore(path, open);
    EXPECT_EQ(store->SchemaVersion(), kSqliteSchemaVersion);
    EXPECT_EQ(indexes(), 0);
    sqlite3_finalize(count);
    sqlite3_close(db);
  }
  auto store = OpenStore(path, open);
  CallRecord call = SomeCall("new");
  call.line_key = "new-line";
  ASSERT_EQ(store->AddLineAndCall(SomeLine("new-line"), call).status, WriteStatus::kOk);
  CallFilter central;
  central.exchange = "central";
  const std::vector<CallRecord> calls = store->ListCalls(central);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].key, "old-1");
  EXPECT_EQ(calls[0].line_key, "old-line");
  const std::vector<RecordLine> lines = store->ListLines("central");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].call_key, "old-1");
}

// A database of the schema before archived months, with calls and lines in
// it: it opens with them, no month archived, and its months can go.
TEST_F(SqliteStoreTest, ADatabaseBeforeArchivedMonthsOpensWithItsRows) {
  testing::WriteFile(path, "");
  const int before = testing::kArchivedMonthsVersion - 1;
  for (int v = 0; v < before; ++v) Sql(path, kSqliteMigrations[v]);
  const std::string previous = "PRAGMA user_version = " + std::to_string(before);
  Sql(path, previous.c_str());
  Sql(path,
      "INSERT INTO record_lines (line_key, exchange, received_at, text, fate) VALUES "
      "('l-old', 'central', '2024-03-15 14:35:01', 'a line', 'internal');"
      "INSERT INTO calls (call_key, exchange, start_date, start_time, duration_seconds, "
      "extension, dialled_number, pulses, received_at, suspect) VALUES "
      "('old-1', 'central', '2024-03-15', '14:32:30', 150, '201', '0915551234', 12, "
      "'2024-03-15 14:35:01', 0)");
  OpenOptions open;
  open.exchange = "central";
  auto store = OpenStore(path, open);
  EXPECT_EQ(store->SchemaVersion(), kSqliteSchemaVersion);
  EXPECT_EQ(store->CountCalls({}), 1);
  EXPECT_TRUE(store->ArchivedMonths().empty());
  EXPECT_EQ(store->MonthsWithRows("2024-04"), std::vector<std::string>{"2024-03"});
  EXPECT_EQ(store->DeleteCalls({"old-1"}), 1);
  EXPECT_EQ(store->DeleteLines({"l-old"}), 1);
}

// A database of the version before the directory, with a call in it: the
// call stays, its directory is empty, and an entry names it.
TEST_F(SqliteStoreTest, ADatabaseOfTheVersionBeforeGetsAnEmptyDirectory) {
  testing::WriteFile(path, "");
  const int before = testing::kDirectoryVersion - 1;
  for (int v = 0; v < before; ++v) Sql(path, kSqliteMigrations[v]);
  const std::string rows =
      "PRAGMA user_version = " + std::to_string(before) + ";"
      "INSERT INTO calls (call_key, exchange, start_date, start_time, duration_seconds, "
      "extension, dialled_number, pulses, received_at) VALUES ('old', 'central', '2024-03-15', "
      "'14:32:30', 150, '201', '0915551234', 12, '2024-03-15 14:35:01');";
  Sql(path, rows.c_str());
  OpenOptions open;
  open.exchange = "central";
  auto store = OpenStore(path, open);
  EXPECT_EQ(store->SchemaVersion(), kSqliteSchemaVersion);
  EXPECT_TRUE(store->ListDirectory().empty());
  ASSERT_EQ(store->ListCalls({}).size(), 1u);
  EXPECT_EQ(store->ListCalls({})[0].name, "");
  store->SetDirectoryEntry({"", "201", "Ana Horvat", "Sales", "", ""});
  EXPECT_EQ(store->ListCalls({})[0].name, "Ana Horvat");
  EXPECT_EQ(store->ListCalls({})[0].key, "old");
}

// A database of the version before profiles, origins and scheduled
// requests, with a request carried out and one queued: both keep their
// ids, states and outcomes and are of no known origin; the new kinds of
// rows (scheduled, cancelled) go in beside them, and the table's checks
// still hold.
TEST_F(SqliteStoreTest, ADatabaseOfTheVersionBeforeTakesUpOriginsAndScheduledRequests) {
  testing::WriteFile(path, "");
  const int before = testing::kProfilesAndAuditVersion - 1;
  for (int v = 0; v < before; ++v) Sql(path, kSqliteMigrations[v]);
  const std::string rows =
      "PRAGMA user_version = " + std::to_string(before) + ";"
      "INSERT INTO requests (exchange, code, directory_number, category, state, outcome, "
      "last_message, queued_at, finished_at, delivered_generation) VALUES "
      "('central', '66', '201', '3', 'finished', 'executed', 'done', '2026-03-19 08:00:00', "
      "'2026-03-19 08:00:02', 4), "
      "('central', '67', '202', '9', 'queued', '', '', '2026-03-19 09:00:00', '', 0);";
  Sql(path, rows.c_str());
  FakeClock clock;
  OpenOptions open;
  open.exchange = "central";
  open.clock = &clock;
  auto store = OpenStore(path, open);
  EXPECT_EQ(store->SchemaVersion(), kSqliteSchemaVersion);
  const std::vector<Request> old = store->ListRequests("central");
  ASSERT_EQ(old.size(), 2u);
  EXPECT_EQ(old[0].outcome, Outcome::kExecuted);
  EXPECT_EQ(old[0].last_message, "done");
  EXPECT_EQ(old[0].finished_at, "2026-03-19 08:00:02");
  EXPECT_EQ(old[0].generation, 4);
  EXPECT_EQ(old[1].state, "queued");
  for (const Request& r : old) {
    EXPECT_EQ(r.origin, RequestOrigin::kUnknown);
    EXPECT_EQ(r.requested_by, "");
    EXPECT_EQ(r.profile, "");
    EXPECT_EQ(r.due_at, "");
    EXPECT_EQ(r.revert_of, 0);
  }
  EXPECT_EQ(store->LastExecuted("central", "201")->id, old[0].id);

  NewRequest permit;
  permit.exchange = "central";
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
  EXPECT_EQ(store->ListRequests("central")[3].outcome, Outcome::kCancelled);
  // The table's checks are there still.
  permit.code = "68";
  EXPECT_THROW(store->EnqueueRequest(permit, nullptr), StoreError);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_NE(sqlite3_exec(db, "UPDATE requests SET state = 'lost' WHERE id = 2", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

// Two connections to one file that queue the due requests at once never
// queue one twice.
TEST_F(SqliteStoreTest, TwoConnectionsNeverQueueAScheduledRequestTwice) {
  FakeClock clock;
  OpenOptions open;
  open.create = true;
  open.clock = &clock;
  auto a = OpenStore(path, open);
  open.create = false;
  auto b = OpenStore(path, open);
  constexpr int kTemporary = 100;
  NewRequest permit;
  permit.exchange = "central";
  permit.code = "66";
  permit.category = "5";
  for (int i = 0; i < kTemporary; ++i) {
    permit.directory_number = std::to_string(200 + i);
    const ScheduledRevert back{"67", "3", "", "", "2026-03-20 12:00:" + std::to_string(10 + i % 50)};
    a->EnqueueRequest(permit, &back);
  }
  LeaseHolder holder;
  ASSERT_TRUE(a->AcquireLease("central", {"vm:1:x", "vm", getpid(), ""}, 15, &holder));
  const LeaseToken lease{"central", holder.generation};
  std::vector<std::int64_t> queued[2];
  auto queue_due = [&](Store* store, std::vector<std::int64_t>* ids) {
    std::vector<Request> due;
    for (int round = 0; round < 60; ++round) {
      if (store->QueueDue(lease, &due) == DeliveryResult::kDone) {
        for (const Request& r : due) ids->push_back(r.id);
      }
    }
  };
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
}

TEST_F(SqliteStoreTest, AWriteFailsWhileAnotherProcessHoldsTheLockThenWorks) {
  OpenOptions open;
  open.create = true;
  open.busy_timeout_ms = 50;
  auto store = OpenStore(path, open);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const WriteResult locked = store->AddCall(SomeCall("1"));
  EXPECT_EQ(locked.status, WriteStatus::kFailed);
  EXPECT_THAT(locked.error, HasSubstr("locked"));
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_EQ(store->AddCall(SomeCall("1")).status, WriteStatus::kOk);
  EXPECT_EQ(store->CountCalls({}), 1);
}

// The file's lease times are the store's clock: a holder that renewed 15 s
// ago still holds it, one that has not renewed for 16 s is dead, and from
// the takeover on it can no longer finish the request it had in hand, which
// goes to the new holder. The times the store writes are the clock's too.
TEST_F(SqliteStoreTest, ALeaseNotRenewedForItsStaleTimeIsTakenOverAndFencesItsHolder) {
  FakeClock clock;
  clock.Set({2024, 3, 15, 23, 59, 50});  // the day changes on the way
  OpenOptions open;
  open.create = true;
  open.clock = &clock;
  auto store = OpenStore(path, open);
  // Holders on other machines: only the heartbeat tells whether they live.
  const LeaseHolder a{"vm-a:1:x", "vm-a", 1, "2024-03-15 23:00:00"};
  const LeaseHolder b{"vm-b:2:y", "vm-b", 2, "2024-03-15 23:30:00"};
  LeaseHolder holder;
  ASSERT_TRUE(store->AcquireLease("central", a, 15, &holder));
  EXPECT_EQ(holder.since, "2024-03-15 23:59:50");
  const LeaseToken a_lease{"central", holder.generation};
  const std::int64_t id = store->Enqueue("central", "66", "201", "5");
  Request r;
  ASSERT_EQ(store->TakeOldest(a_lease, &r), DeliveryResult::kDone);
  clock.Advance(std::chrono::seconds(10));
  EXPECT_TRUE(store->RenewLease("central", a));
  clock.Advance(std::chrono::seconds(15));
  EXPECT_FALSE(store->AcquireLease("central", b, 15, &holder)) << "renewed 15 s ago";
  EXPECT_EQ(holder.owner, a.owner);
  EXPECT_EQ(store->SetLastMessage(a_lease, id, "Poslano je"), DeliveryResult::kDone)
      << "still the holder";
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(store->AcquireLease("central", b, 15, &holder)) << "16 s without a renewal";
  EXPECT_EQ(holder.since, "2024-03-16 00:00:16");
  const LeaseToken b_lease{"central", holder.generation};
  EXPECT_FALSE(store->RenewLease("central", a)) << "taken over";
  EXPECT_EQ(store->Finish(a_lease, id, 0, Outcome::kExecuted), DeliveryResult::kLeaseLost);

  int recovered = 0;
  ASSERT_EQ(store->RecoverDelivered(b_lease, DeliveredUnder::kEarlierGenerations, &recovered),
            DeliveryResult::kDone);
  EXPECT_EQ(recovered, 1);
  ASSERT_EQ(store->TakeOldest(b_lease, &r), DeliveryResult::kDone);
  EXPECT_EQ(r.id, id);
  clock.Advance(std::chrono::seconds(4));
  ASSERT_EQ(store->Finish(b_lease, id, 0, Outcome::kExecuted), DeliveryResult::kDone);
  r = store->ListRequests("central")[0];
  EXPECT_EQ(r.queued_at, "2024-03-15 23:59:50");
  EXPECT_EQ(r.finished_at, "2024-03-16 00:00:20");
  EXPECT_EQ(r.generation, b_lease.generation);
  EXPECT_EQ(r.last_message, "Poslano je");
}

// A database of the version before lease generations, with a lease an
// older host holds and a request it has in hand: the first holder after
// the migration has generation 1 and gets that request back.
TEST_F(SqliteStoreTest, ADatabaseOfThePreviousVersionTakesUpLeaseGenerations) {
  testing::WriteFile(path, "");
  const int before = testing::kLeaseGenerationsVersion - 1;
  for (int v = 0; v < before; ++v) Sql(path, kSqliteMigrations[v]);
  const std::string version = "PRAGMA user_version = " + std::to_string(before);
  Sql(path, version.c_str());
  Sql(path,
      "INSERT INTO command_leases (exchange, owner, host_name, pid, since, heartbeat_at) "
      "VALUES ('central', 'old:1:x', 'old', 1, '2024-03-15 08:00:00', '2024-03-15 08:00:00');"
      "INSERT INTO requests (exchange, code, directory_number, category, state, queued_at) "
      "VALUES ('central', '66', '201', '5', 'delivered', '2024-03-15 08:00:01'), "
      "       ('central', '67', '202', '1', 'queued', '2024-03-15 08:00:02');");
  OpenOptions open;
  open.exchange = "central";
  auto store = OpenStore(path, open);
  EXPECT_EQ(store->SchemaVersion(), kSqliteSchemaVersion);
  std::vector<Request> requests = store->ListRequests("central");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].generation, 0);

  LeaseHolder holder;
  EXPECT_FALSE(store->AcquireLease("central", {"new:2:y", "new", 2, ""}, 1000000000, &holder));
  EXPECT_EQ(holder.owner, "old:1:x");
  EXPECT_EQ(holder.generation, 0);
  ASSERT_TRUE(store->AcquireLease("central", {"new:2:y", "new", 2, ""}, 15, &holder));
  EXPECT_EQ(holder.generation, 1);
  const LeaseToken lease{"central", holder.generation};
  int recovered = 0;
  ASSERT_EQ(store->RecoverDelivered(lease, DeliveredUnder::kEarlierGenerations, &recovered),
            DeliveryResult::kDone);
  EXPECT_EQ(recovered, 1);
  Request r;
  ASSERT_EQ(store->TakeOldest(lease, &r), DeliveryResult::kDone);
  EXPECT_EQ(r.directory_number, "201");
  EXPECT_EQ(r.generation, 1);
}

// A host that starts while another process holds the write lock opens
// all the same, its writes failing (it spools) until the lock is gone;
// then the first write migrates the database and goes in. Any other
// command is refused.
TEST_F(SqliteStoreTest, AHostStartedWhileAnotherProcessHoldsTheLockWritesOnceItIsGone) {
  const struct {
    const char* name;
    bool first_schema;  // a database that still needs its migrations
  } kCases[] = {{"at the current schema", false}, {"at the first schema", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    if (c.first_schema) {
      testing::WriteFile(path, "");
      Sql(path, "PRAGMA journal_mode = WAL");
      Sql(path, kSqliteMigrations[0]);
    } else {
      OpenOptions create;
      create.create = true;
      OpenStore(path, create);
    }
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    OpenOptions host;
    host.create = true;
    host.exchange = "central";
    host.busy_timeout_ms = 50;
    OpenOptions command = host;
    command.create = false;
    EXPECT_THAT(OpenError(path, command), HasSubstr("database is locked"));
    auto store = OpenStore(path, host);
    const WriteResult locked = store->AddCall(SomeCall("1"));
    EXPECT_EQ(locked.status, WriteStatus::kFailed);
    EXPECT_THAT(locked.error, HasSubstr("database is locked"));
    EXPECT_THROW(store->SchemaVersion(), StoreError);
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_EQ(store->AddCall(SomeCall("1")).status, WriteStatus::kOk);
    EXPECT_EQ(store->SchemaVersion(), kSqliteSchemaVersion);
    EXPECT_EQ(store->CountCalls({}), 1);
  }
}

TEST_F(SqliteStoreTest, ADeletedFileFailsTheNextWriteAndIsMadeAfresh) {
  OpenOptions open;
  open.create = true;
  auto store = OpenStore(path, open);
  ASSERT_EQ(store->AddCall(SomeCall("before")).status, WriteStatus::kOk);
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);

  const WriteResult lost = store->AddCall(SomeCall("after"));
  EXPECT_EQ(lost.status, WriteStatus::kFailed);
  EXPECT_THAT(lost.error, HasSubstr("deleted or replaced"));
  EXPECT_EQ(store->AddCall(SomeCall("after")).status, WriteStatus::kOk);
  EXPECT_TRUE(std::filesystem::exists(path));
  OpenOptions reading;
  reading.writable = false;
  CallFilter all;
  EXPECT_EQ(OpenStore(path, reading)->CountCalls(all), 1);

  // Without the right to create, the store waits for the file to be back.
  OpenOptions no_create;
  auto keeper = OpenStore(path, no_create);
  std::filesystem::rename(path, dir / "moved.db");
  EXPECT_FALSE(keeper->AddCall(SomeCall("x")).ok());
  EXPECT_FALSE(keeper->AddCall(SomeCall("x")).ok());
  EXPECT_FALSE(std::filesystem::exists(path));
}

// The host's writes are folded into the database file once the
// write-ahead log holds SqliteStore::kFoldPages pages, so that the log
// starts again from its beginning instead of growing: on a file system
// that fills up, the log never holds more pages than the database's room
// allocated ahead takes in.
TEST_F(SqliteStoreTest, TheWriteAheadLogIsFoldedOnceItHoldsItsPagesAndStaysSmall) {
  OpenOptions open;
  open.create = true;
  auto store = OpenStore(path, open);
  HostStatus status;
  status.exchange = "central";
  status.mode = "collect";
  for (int i = 0; i < 600; ++i) {
    ASSERT_TRUE(store->AddCall(SomeCall(std::to_string(i))).ok());
    if (i % 10 == 0) {
      status.spool_held = i;
      ASSERT_TRUE(store->WriteHostStatus(status));
    }
  }
  // At most the pages it folds at and one write's more: a call writes its
  // row, its indexes and its four totals rows (009), some 17 pages of
  // 4 KiB (and a frame header each) when their b-trees split at once; 600
  // writes unfolded would be megabytes.
  constexpr std::uintmax_t kFrameBytes = 4096 + 24;
  EXPECT_LT(std::filesystem::file_size(path + "-wal"),
            (SqliteStore::kFoldPages + 17) * kFrameBytes + 32);
  EXPECT_EQ(store->CountCalls({}), 600);
}

// A run that made the database and cannot start takes back the files
// DatabaseFiles names: all that an open SQLite database lays down, and
// nothing for a server's database.
TEST_F(SqliteStoreTest, DatabaseFilesAreTheFilesAnOpenDatabaseLaysDown) {
  const std::vector<std::string> files = DatabaseFiles(path);
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(files.front(), path);
  OpenOptions create;
  create.create = true;
  const auto store = OpenStore(path, create);
  ASSERT_TRUE(store->AddCall(SomeCall("a")).ok());
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    found.push_back(entry.path().string());
  }
  EXPECT_THAT(found, ::testing::UnorderedElementsAreArray(files));
  EXPECT_THAT(DatabaseFiles("postgresql:///pbx?host=/run/postgresql"), ::testing::IsEmpty());
}

}  // namespace
}  // namespace pbxhost::testing
