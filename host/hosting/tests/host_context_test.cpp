// The callbacks as the driver calls them, against a real database and log.
#include "host/hosting/host_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "common/cp1250.h"
#include "host/requests/requests.h"
#include "host/system/system.h"
#include "pbxdriver_texts.h"
#include "testkit/fake_clock.h"
#include "testkit/pg_cluster.h"
#include "testkit/test_dir.h"

namespace pbxhost {
namespace {

using testing::TestDir;

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The driver's request record: six strings made empty, released at the end.
struct DriverRequest {
  CommandRequest r{};
  DriverRequest() {
    for (HostString* s : Strings()) HostStringMake(s);
  }
  ~DriverRequest() {
    for (HostString* s : Strings()) HostStringRelease(s);
  }
  std::vector<HostString*> Strings() {
    return {&r.code, &r.directoryNumber, &r.hostText1, &r.category, &r.hostText2, &r.hostText3};
  }
};

// The command host's side of the queue, counting what it asks of the store.
class CountingDelivery final : public RequestDelivery {
 public:
  explicit CountingDelivery(Store& store) : store_(store) {}
  int takes = 0;  // reads of the queue: TakeOldest
  int due_looks = 0;  // QueueDue

  std::string Describe() const override { return store_.Describe(); }
  DeliveryResult TakeOldest(const LeaseToken& lease, Request* taken) override {
    ++takes;
    return store_.TakeOldest(lease, taken);
  }
  DeliveryResult QueueDue(const LeaseToken& lease, std::vector<Request>* due) override {
    ++due_looks;
    return store_.QueueDue(lease, due);
  }
  DeliveryResult Requeue(const LeaseToken& lease, std::int64_t id, int attempts) override {
    return store_.Requeue(lease, id, attempts);
  }
  DeliveryResult SetResult(const LeaseToken& lease, std::int64_t id,
                           const std::string& result) override {
    return store_.SetResult(lease, id, result);
  }
  DeliveryResult Finish(const LeaseToken& lease, std::int64_t id, int attempts,
                        Outcome outcome) override {
    return store_.Finish(lease, id, attempts, outcome);
  }
  DeliveryResult SetLastMessage(const LeaseToken& lease, std::int64_t id,
                                const std::string& message) override {
    return store_.SetLastMessage(lease, id, message);
  }
  DeliveryResult RecoverDelivered(const LeaseToken& lease, DeliveredUnder which,
                                  int* recovered) override {
    return store_.RecoverDelivered(lease, which, recovered);
  }
  DeliveryResult CheckLease(const LeaseToken& lease) override { return store_.CheckLease(lease); }
  std::unique_ptr<QueueWatch> WatchQueue(const std::string& exchange) override {
    return store_.WatchQueue(exchange);
  }

 private:
  Store& store_;
};

class HostContextTest : public ::testing::Test {
 protected:
  HostContextTest() {
    settings.database = dir / "pbxhost.db";
    settings.log_file = dir / "pbxhost.log";
    settings.max_retries = 4;
    settings.response_timeout = 12;
    settings.mode = Mode::kCommand;
    settings.exchange = "central";
    texts.first = "oper";
    texts.second = std::string(255, 'k');
  }
  Host& MakeHost(std::optional<ChannelSettings> line = std::nullopt) {
    ChannelSettings pty;
    pty.kind = ChannelKind::kPty;
    pty.device = dir / "none";
    channel = MakeChannel(line.value_or(pty), 20, {&stop}, [](const std::string&) {}, clock);
    if (line) {
      std::string error;
      EXPECT_TRUE(channel->Open(&error)) << error;
    }
    log = std::make_unique<HostLog>(settings.log_file, false, clock);
    open.create = true;
    open.clock = &clock;
    store = OpenStore(settings.database, open);
    // A spool file belongs to one host at a time: the one before lets go
    // of it first.
    host.reset();
    spool.reset();
    spool = std::make_unique<Spool>(dir / "spool", *store, [](const std::string&) {});
    // The host's own lease, taken over from whoever held it before.
    LeaseHolder holder;
    EXPECT_TRUE(store->AcquireLease("central", {"vm:1:host", "vm", getpid(), ""}, -1, &holder));
    lease = {"central", holder.generation};
    host.reset();
    counted = std::make_unique<CountingDelivery>(*store);
    host = std::make_unique<Host>(settings, texts, *channel, *log, *counted,
                                  HeldLease{lease, [this] { ++leases_lost; }}, *spool,
                                  std::vector<const StopFlag*>{&stop}, clock);
    return *host;
  }

  // Another command host takes the lease over, as after this one's
  // heartbeat stopped.
  void TakeLeaseOver() {
    LeaseHolder holder;
    ASSERT_TRUE(store->AcquireLease("central", {"other:2:b", "other", 2, ""}, -1, &holder));
  }

  std::vector<CallRecord> Calls() {
    CallFilter all;
    all.include_suspect = true;
    return store->ListCalls(all);
  }

  TestDir dir;
  Settings settings;
  SignOnTexts texts;
  StopFlag stop;
  // The channel's back-off and the store's retries pass at once.
  testing::FakeClock clock;
  OpenOptions open;
  std::unique_ptr<Channel> channel;
  std::unique_ptr<HostLog> log;
  std::unique_ptr<Store> store;
  std::unique_ptr<CountingDelivery> counted;  // the host's way to the queue
  std::unique_ptr<Spool> spool;
  LeaseToken lease;
  int leases_lost = 0;  // how often the host was told its lease is lost
  std::unique_ptr<Host> host;
};

TEST_F(HostContextTest, SettingsReachTheContext) {
  settings.echo_mode = true;
  DriverContext& c = *MakeHost().context();
  EXPECT_EQ(c.host, host.get());
  EXPECT_EQ(c.commandMode, 1);
  EXPECT_EQ(c.echoMode, 1);
  EXPECT_EQ(c.maxRetries, 4);
  EXPECT_EQ(c.responseTimeout, 12);
  EXPECT_EQ(c.StopRequested(c.host), 0);
  stop.Raise();
  EXPECT_EQ(c.StopRequested(c.host), 1);
  unsigned char b = 0;
  EXPECT_EQ(c.ReadByte(c.host, &b), PBX_READ_STOP);
}

TEST_F(HostContextTest, SignOnTextsFitTheDriversBuffer) {
  DriverContext& c = *MakeHost().context();
  char buffer[256 + 1];
  std::memset(buffer, 'x', sizeof buffer);
  c.GetSignOnText1(c.host, buffer, 255);
  EXPECT_STREQ(buffer, "oper");
  c.GetSignOnText2(c.host, buffer, 255);
  EXPECT_EQ(std::strlen(buffer), 255u);
  EXPECT_EQ(buffer[256], 'x') << "nothing past the 256 bytes";
  EXPECT_EQ(testing::ReadFile(settings.log_file).find("kkkk"), std::string::npos);
}

TEST_F(HostContextTest, StoreCallRecordCommitsOneRow) {
  settings.mode = Mode::kCollect;
  DriverContext& c = *MakeHost().context();
  clock.Set({2024, 3, 15, 14, 35, 2});
  const Timestamp start = ToOleDate({2024, 3, 15, 14, 32, 30});
  const Timestamp start_copy = start;
  const TimeSpan duration{150.0 / 86400, 0};
  c.StoreCallRecord(c.host, 105, &start, &start_copy, &duration, "201", 12, 0, 0, "0915551234");
  const std::vector<CallRecord> rows = Calls();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].exchange, "central");
  EXPECT_FALSE(rows[0].suspect);
  EXPECT_EQ(rows[0].start_date, "2024-03-15");
  EXPECT_EQ(rows[0].start_time, "14:32:30");
  EXPECT_EQ(rows[0].duration_seconds, 150);
  EXPECT_EQ(rows[0].extension, "201");
  EXPECT_EQ(rows[0].dialled_number, "0915551234");
  EXPECT_EQ(rows[0].pulses, 12);
  EXPECT_EQ(rows[0].received_at, "2024-03-15 14:35:02") << "the clock's time";
  EXPECT_EQ(host->collector().calls_stored(), 1);
}

TEST_F(HostContextTest, ARequestGoesRoundTheQueue) {
  DriverContext& c = *MakeHost().context();
  DriverRequest request;
  EXPECT_LT(c.FetchRequest(c.host, &request.r), 0) << "nothing queued";
  const auto id = store->Enqueue("central", "67", "202", "9");

  ASSERT_EQ(c.FetchRequest(c.host, &request.r), 0);
  EXPECT_NE(request.r.active, 0);
  EXPECT_STREQ(request.r.code.text, "67");
  EXPECT_STREQ(request.r.directoryNumber.text, "202");
  EXPECT_STREQ(request.r.category.text, "9");
  EXPECT_EQ(request.r.attempts, 0);

  // A time-out: the driver counts the attempt and requeues.
  c.Log(c.host, &request.r.lastSent, "Istek vremena za odgovor");
  request.r.attempts = 1;
  c.RequeueRequest(c.host, &request.r);
  EXPECT_EQ(store->ListRequests("central")[0].state, "queued");

  ASSERT_EQ(c.FetchRequest(c.host, &request.r), 0);
  EXPECT_EQ(request.r.attempts, 1);
  request.r.attempts = 2;  // given up after the next time-out
  c.Log(c.host, &request.r.lastSent, PBX_TEXT_EXECUTED);
  c.SetRequestResult(c.host, "0001", &request.r);
  c.FinishRequest(c.host, &request.r);

  const Request done = store->ListRequests("central")[0];
  EXPECT_EQ(done.id, id);
  EXPECT_EQ(done.state, "finished");
  EXPECT_EQ(done.result, "0001");
  EXPECT_EQ(done.attempts, 2);
  EXPECT_EQ(done.last_message, pbxcommon::Cp1250ToUtf8(PBX_TEXT_EXECUTED));
  EXPECT_EQ(done.outcome, Outcome::kGivenUp) << "the result code decides";
  // Lines after the finish belong to no request.
  c.Log(c.host, &request.r.lastSent, "later");
  EXPECT_EQ(store->ListRequests("central")[0].last_message, pbxcommon::Cp1250ToUtf8(PBX_TEXT_EXECUTED));
  EXPECT_EQ(host->requests().requests_finished(), 1);
}

// Another process's write lock on the database while it lives.
class WriteLock {
 public:
  explicit WriteLock(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~WriteLock() { Release(); }
  void Release() {
    if (db_ == nullptr) return;
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

// A request's end must reach the queue: while the store fails, FinishRequest
// tries again every 250 ms for a minute, or until a stop.
TEST_F(HostContextTest, AFinishTheStoreRefusesIsTriedAgainForAMinute) {
  open.busy_timeout_ms = 0;  // a locked database fails each try at once
  DriverContext& c = *MakeHost().context();
  const struct {
    int locked_s;   // the other process lets go after this long
    int stop_at_s;  // a stop is raised then (0: none)
    bool finished;
    int gave_up_at_s;  // when it stopped trying, if it did
  } kCases[] = {
      {1, 0, true, 0},
      {59, 0, true, 0},
      {61, 0, false, 60},
      {3600, 10, false, 10},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.locked_s);
    const auto id = store->Enqueue("central", "66", "203", "5");
    DriverRequest request;
    ASSERT_EQ(c.FetchRequest(c.host, &request.r), 0);
    c.Log(c.host, &request.r.lastSent, "Promjena kategorije je izvr\x9A" "ena");
    auto lock = std::make_shared<WriteLock>(settings.database);
    clock.At(std::chrono::seconds(k.locked_s), [lock] { lock->Release(); });
    if (k.stop_at_s > 0) clock.At(std::chrono::seconds(k.stop_at_s), [this] { stop.Raise(); });
    const auto start = clock.elapsed();
    c.FinishRequest(c.host, &request.r);
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(clock.elapsed() - start);
    lock->Release();
    const Request r = store->ListRequests("central").back();
    EXPECT_EQ(r.id, id);
    if (k.finished) {
      EXPECT_EQ(r.state, "finished");
      EXPECT_EQ(r.outcome, Outcome::kExecuted);
      EXPECT_EQ(waited.count(), k.locked_s) << "tried again until the lock was gone";
    } else {
      EXPECT_EQ(r.state, "delivered") << "left for the queue to take back";
      EXPECT_EQ(waited.count(), k.gave_up_at_s);
      EXPECT_THAT(testing::ReadFile(settings.log_file),
                  ::testing::HasSubstr("cannot mark request #" + std::to_string(id) + " finished\n"));
    }
    clock.Advance(std::chrono::hours(2));  // every action of this case is over
  }
  EXPECT_EQ(Occurrences(testing::ReadFile(settings.log_file),
                        "finished yet (the store fails); trying again"),
            std::size(kCases))
      << "one line for each request, not one for each try";
}

// The record lines as the driver logs them (Windows-1250), each with what
// must become of it.
TEST_F(HostContextTest, EveryRecordLineIsKeptWithItsFate) {
  settings.mode = Mode::kCollect;
  DriverContext& c = *MakeHost().context();
  const Timestamp now = ToOleDate({2024, 3, 15, 14, 35, 0});
  const auto log = [&](const char* text) { c.Log(c.host, &now, text); };
  const Timestamp start = ToOleDate({2024, 3, 15, 14, 32, 30});
  const TimeSpan duration{150.0 / 86400, 0};

  log(PBX_TEXT_FULL_RECORD);
  log("0315143502 30   12 M ... 201");
  log(PBX_TEXT_OUTGOING_CALL "201, pozvano 0915551234, impulsi 12, po\xE8" "etak "
      "15.03.2024. 14:32");
  c.StoreCallRecord(c.host, 105, &start, &start, &duration, "201", 12, 0, 0, "0915551234");
  log(PBX_TEXT_FULL_RECORD);
  log("0315143502 30    0 I ... 202");
  log(PBX_TEXT_INTERNAL_CALL "202-203, impulsi 0, po\xE8" "etak "
      "15.03.2024. 14:32");
  log(PBX_TEXT_FULL_RECORD);
  log("1315143502 30    4 M ... 204");
  log(PBX_TEXT_WRONG_DATE_CALL "204, pozvano 0915, impulsi 4");
  log("031514");
  log(PBX_TEXT_SHORT_LINE);
  log(PBX_TEXT_PARTIAL_LINE);
  log("03151435");
  // Line noise where the extension should be: stored, and flagged.
  log(PBX_TEXT_FULL_RECORD);
  log("0315143502 30    3 M ... M T0");
  log(PBX_TEXT_OUTGOING_CALL "M T0, pozvano 0915551234, impulsi 3, po\xE8" "etak "
      "15.03.2024. 14:32");
  c.StoreCallRecord(c.host, 105, &start, &start, &duration, "M T0", 3, 0, 0, "0915551234");
  host->collector().FlushPendingLine();

  const std::vector<RecordLine> lines = store->ListLines("central");
  std::vector<std::string> fates;
  for (const RecordLine& l : lines) fates.push_back(l.text + " = " + LineFateName(l.fate));
  EXPECT_THAT(fates, ::testing::ElementsAre("0315143502 30   12 M ... 201 = stored",
                                            "0315143502 30    0 I ... 202 = internal",
                                            "1315143502 30    4 M ... 204 = wrong-date",
                                            "031514 = short", "03151435 = partial",
                                            "0315143502 30    3 M ... M T0 = stored"));
  const std::vector<CallRecord> calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].line_key, lines[0].key);
  EXPECT_EQ(lines[0].call_key, calls[0].key);
  EXPECT_FALSE(calls[0].suspect);
  EXPECT_EQ(calls[1].line_key, lines[5].key);
  EXPECT_TRUE(calls[1].suspect);
  EXPECT_EQ(store->CountCalls({}), 1) << "reports leave line noise out";
  EXPECT_EQ(store->UnbilledLines("central", "", "").size(), 4u);
}

TEST_F(HostContextTest, ACollectorsLogLinesGoOutBeforeItKeepsACallOrWaits) {
  settings.mode = Mode::kCollect;
  DriverContext& c = *MakeHost().context();
  log->HoldDriverLines();
  const Timestamp now = ToOleDate({2024, 3, 15, 14, 35, 0});
  const auto logged = [&] { return testing::ReadFile(settings.log_file); };
  const Timestamp start = ToOleDate({2024, 3, 15, 14, 32, 30});
  const TimeSpan duration{150.0 / 86400, 0};

  c.Log(c.host, &now, PBX_TEXT_FULL_RECORD);
  c.Log(c.host, &now, "0315143502 30   12 M ... 201");
  c.Log(c.host, &now, PBX_TEXT_OUTGOING_CALL "201, pozvano 0915551234, impulsi 12");
  EXPECT_EQ(Occurrences(logged(), "\n"), 0u);
  c.StoreCallRecord(c.host, 105, &start, &start, &duration, "201", 12, 0, 0, "0915551234");
  EXPECT_EQ(Occurrences(logged(), "\n"), 3u) << logged();
  EXPECT_EQ(Occurrences(logged(), "0315143502 30   12 M ... 201\n"), 1u) << logged();

  c.Log(c.host, &now, PBX_TEXT_FULL_RECORD);
  c.Log(c.host, &now, "0315143502 30    0 I ... 202");
  c.Log(c.host, &now, PBX_TEXT_INTERNAL_CALL "202-203, impulsi 0");
  EXPECT_EQ(Occurrences(logged(), "\n"), 3u);
  unsigned char b = 0;
  c.ReadByte(c.host, &b);  // nothing read yet: the host may wait here
  EXPECT_EQ(Occurrences(logged(), "\n"), 6u) << logged();
  EXPECT_EQ(Occurrences(logged(), "0315143502 30    0 I ... 202\n"), 1u) << logged();
}

TEST_F(HostContextTest, EachFinishedRequestHasTheOutcomeTheDriverReported) {
  DriverContext& c = *MakeHost().context();
  char given_up[128];
  std::snprintf(given_up, sizeof given_up, PBX_TEXT_GIVEN_UP_FORMAT, 4);
  const struct {
    const char* code;
    const char* message;  // the driver's last line, Windows-1250
    const char* result;   // nullptr: none set
    Outcome outcome;
  } kCases[] = {
      {"66", PBX_TEXT_EXECUTED, nullptr, Outcome::kExecuted},
      {"67", PBX_TEXT_REFUSED, nullptr, Outcome::kRefused},
      {"66", PBX_TEXT_NOT_SENDABLE, "0003", Outcome::kNotSent},
      {"67", given_up, "0001", Outcome::kGivenUp},
      {"67", "something the host does not know", nullptr, Outcome::kGivenUp},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.message);
    const auto id = store->Enqueue("central", k.code, "205", "4");
    DriverRequest request;
    ASSERT_EQ(c.FetchRequest(c.host, &request.r), 0);
    c.Log(c.host, &request.r.lastSent, k.message);
    if (k.result != nullptr) c.SetRequestResult(c.host, k.result, &request.r);
    c.FinishRequest(c.host, &request.r);
    const Request done = store->ListRequests("central").back();
    EXPECT_EQ(done.id, id);
    EXPECT_EQ(done.outcome, k.outcome);
  }
}

TEST_F(HostContextTest, AQueuedRowThatRequestWouldRefuseNeverReachesTheDriver) {
  DriverContext& c = *MakeHost().context();
  // As if put into the table by hand: `pbxhost request` refuses both.
  const auto bad_word = store->Enqueue("central", "67", "206", "EXECUTED");
  const auto bad_bytes = store->Enqueue("central", "66", "206\n1", "4");
  const auto good = store->Enqueue("central", "66", "207", "4");
  store->Enqueue("branch", "66", "208", "4");  // another exchange's
  DriverRequest request;
  ASSERT_EQ(c.FetchRequest(c.host, &request.r), 0);
  EXPECT_STREQ(request.r.directoryNumber.text, "207");
  const std::vector<Request> rows = store->ListRequests("central");
  ASSERT_EQ(rows.size(), 3u);
  for (const Request& r : rows) {
    if (r.id == good) continue;
    SCOPED_TRACE(r.id);
    EXPECT_TRUE(r.id == bad_word || r.id == bad_bytes);
    EXPECT_EQ(r.state, "finished");
    EXPECT_EQ(r.outcome, Outcome::kNotSent);
    EXPECT_THAT(r.last_message, ::testing::HasSubstr("not sent"));
  }
  EXPECT_EQ(testing::ReadFile(settings.log_file).find("206\n"), std::string::npos)
      << "no raw newline from the row in the log";
}

// A host whose lease another host took over (while it was stopped, or cut
// off) learns it at its next call on the queue, whichever the driver makes:
// it is told once, waits for nothing (a lost lease is no store failure),
// lets go of its request and touches the queue no more, so that the new
// holder's deliveries, finishes and queue stand.
TEST_F(HostContextTest, AHostWhoseLeaseWasTakenOverLeavesTheQueueAlone) {
  const struct {
    const char* call;
    std::function<void(DriverContext&, CommandRequest*)> make;
  } kCases[] = {
      {"a log line about it",
       [](DriverContext& c, CommandRequest* r) { c.Log(c.host, &r->lastSent, PBX_TEXT_EXECUTED); }},
      {"its result",
       [](DriverContext& c, CommandRequest* r) { c.SetRequestResult(c.host, "0001", r); }},
      {"its finish", [](DriverContext& c, CommandRequest* r) { c.FinishRequest(c.host, r); }},
      {"its requeue", [](DriverContext& c, CommandRequest* r) { c.RequeueRequest(c.host, r); }},
      {"the next fetch", [](DriverContext& c, CommandRequest* r) { c.FetchRequest(c.host, r); }},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.call);
    DriverContext& c = *MakeHost().context();
    leases_lost = 0;
    const auto id = store->Enqueue("central", "66", "201", "5");
    DriverRequest request;
    ASSERT_EQ(c.FetchRequest(c.host, &request.r), 0);
    ASSERT_FALSE(store->ListRequests("central").empty());
    store->Enqueue("central", "67", "202", "1");
    const std::string log_before = testing::ReadFile(settings.log_file);
    TakeLeaseOver();
    const std::vector<Request> before = store->ListRequests("central");
    const auto start = clock.elapsed();

    k.make(c, &request.r);
    EXPECT_EQ(leases_lost, 1);
    EXPECT_FALSE(host->requests().in_hand());
    EXPECT_TRUE(host->requests().lease_lost());
    // Whatever the driver does next changes nothing either.
    c.Log(c.host, &request.r.lastSent, PBX_TEXT_EXECUTED);
    c.FinishRequest(c.host, &request.r);
    c.RequeueRequest(c.host, &request.r);
    EXPECT_LT(c.FetchRequest(c.host, &request.r), 0);
    host->requests().CountBrokenDelivery();
    EXPECT_EQ(leases_lost, 1) << "told once";
    EXPECT_EQ(clock.elapsed(), start) << "no wait for a store that works";

    const std::vector<Request> after = store->ListRequests("central");
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
      SCOPED_TRACE(after[i].id);
      EXPECT_EQ(after[i].state, before[i].state);
      EXPECT_EQ(after[i].attempts, before[i].attempts);
      EXPECT_EQ(after[i].result, before[i].result);
      EXPECT_EQ(after[i].last_message, before[i].last_message);
      EXPECT_EQ(after[i].outcome, before[i].outcome);
    }
    EXPECT_EQ(after[after.size() - 2].id, id);
    EXPECT_EQ(after[after.size() - 2].state, "delivered") << "the new holder's to put back";
    EXPECT_EQ(after.back().state, "queued") << "the new holder's to deliver";
    const std::string log = testing::ReadFile(settings.log_file).substr(log_before.size());
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("the store fails")));
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("cannot")));
    // The next case's host takes the lease over again, with the requests
    // this one left.
    int recovered = 0;
    LeaseHolder holder;
    ASSERT_TRUE(store->AcquireLease("central", {"vm:9:clean", "vm", getpid(), ""}, -1, &holder));
    store->RecoverDelivered({"central", holder.generation}, DeliveredUnder::kEarlierGenerations,
                            &recovered);
    Request r;
    while (store->TakeOldest({"central", holder.generation}, &r) == DeliveryResult::kDone) {
      store->Finish({"central", holder.generation}, r.id, 0, Outcome::kRefused);
    }
  }
}

// What came out of a pseudo-terminal's master side within a moment.
std::string ReadAvailable(int master) {
  std::string out;
  pollfd p{master, POLLIN, 0};
  while (poll(&p, 1, 100) > 0) {
    char buffer[256];
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// A host that goes on after a pause long enough for its lease to pass on
// (it was stopped, its machine suspended) sends nothing more to the
// exchange: not the command the new holder may have sent already.
TEST_F(HostContextTest, AHostThatGoesOnAfterItsLeasePassedSendsNothingMore) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  ChannelSettings line;
  line.kind = ChannelKind::kPty;
  line.device = ptsname(master);
  DriverContext& c = *MakeHost(line).context();
  store->Enqueue("central", "66", "201", "5");
  DriverRequest request;
  ASSERT_EQ(c.FetchRequest(c.host, &request.r), 0);
  const unsigned char probe[] = {'S'};
  c.WriteBytes(c.host, probe, 1);
  EXPECT_EQ(ReadAvailable(master), "S") << "sent while it holds the lease";
  clock.Advance(std::chrono::seconds(1));
  c.WriteBytes(c.host, probe, 1);
  EXPECT_EQ(ReadAvailable(master), "S") << "the lease looked at, and held";

  clock.Advance(std::chrono::seconds(20));
  TakeLeaseOver();
  const std::string command = "EXCAC:DIR=201,CAT=5;\r";
  c.WriteBytes(c.host, reinterpret_cast<const unsigned char*>(command.data()),
               static_cast<int>(command.size()));
  c.WriteBytes(c.host, probe, 1);
  EXPECT_EQ(ReadAvailable(master), "") << "nothing after the lease passed on";
  EXPECT_EQ(leases_lost, 1);
  EXPECT_FALSE(host->requests().in_hand());
  EXPECT_EQ(store->ListRequests("central")[0].state, "delivered") << "the new holder's to put back";
  close(master);
}

// The exchange's side of a TCP line: accepts the host's connection, reads
// what came, and hangs up.
class HangingUpServer {
 public:
  HangingUpServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    line.kind = ChannelKind::kTcp;
    line.host = "127.0.0.1";
    line.port = ntohs(addr.sin_port);
  }
  ~HangingUpServer() { close(listener_); }
  void HangUp() {
    const int peer = accept(listener_, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    (void)!write(peer, "x", 1);  // a connection that carried data: reopened after 0.5 s
    close(peer);
  }
  ChannelSettings line;

 private:
  int listener_ = -1;
};

// Reads until the break, then until the line is open again.
void ReadThroughABreak(DriverContext& c, Channel& channel) {
  unsigned char b = 0;
  int result = 0;
  for (int i = 0; i < 100 && (result = c.ReadByte(c.host, &b)) != kReadFailed; ++i) {
  }
  EXPECT_EQ(result, kReadFailed);
  for (int i = 0; i < 200 && !channel.is_open(); ++i) c.ReadByte(c.host, &b);
  EXPECT_TRUE(channel.is_open());
}

TEST_F(HostContextTest, ABreakAfterBytesWentOutCountsAFailedAttempt) {
  settings.max_retries = 1;
  HangingUpServer server;
  DriverContext& c = *MakeHost(server.line).context();
  DriverRequest request;
  const unsigned char probe[] = {'S'};
  const auto a = store->Enqueue("central", "66", "201", "5");

  ASSERT_EQ(c.FetchRequest(c.host, &request.r), 0);
  c.WriteBytes(c.host, probe, 1);
  server.HangUp();
  ReadThroughABreak(c, *channel);
  host->requests().CountBrokenDelivery();
  Request r = store->ListRequests("central")[0];
  EXPECT_EQ(r.state, "queued");
  EXPECT_EQ(r.attempts, 1) << "its command may have been cut off";

  ASSERT_EQ(c.FetchRequest(c.host, &request.r), 0);
  EXPECT_EQ(request.r.attempts, 1);
  c.WriteBytes(c.host, probe, 1);
  server.HangUp();
  ReadThroughABreak(c, *channel);
  host->requests().CountBrokenDelivery();
  r = store->ListRequests("central")[0];
  EXPECT_EQ(r.id, a);
  EXPECT_EQ(r.state, "finished") << "past maxRetries";
  EXPECT_EQ(r.attempts, 2);
  EXPECT_EQ(r.outcome, Outcome::kGivenUp);
  EXPECT_EQ(r.result, "0001");

  // A break before any byte went out cannot have cut off a command: the
  // request is left as it is, for the queue to take back.
  store->Enqueue("central", "67", "202", "1");
  ASSERT_EQ(c.FetchRequest(c.host, &request.r), 0);
  server.HangUp();
  ReadThroughABreak(c, *channel);
  host->requests().CountBrokenDelivery();
  r = store->ListRequests("central")[1];
  EXPECT_EQ(r.state, "delivered");
  EXPECT_EQ(r.attempts, 0);
}

// A temporary change: the command host carries it out, and when its time
// comes queues its way back on its own at a fetch and carries that out
// too, once.
TEST_F(HostContextTest, ADueRevertIsQueuedAndCarriedOutByTheCommandHost) {
  DriverContext& c = *MakeHost().context();
  const std::vector<Profile> profiles = {{"local", "3"}, {"open", "5"}};
  // Carries out the oldest queued request: the exchange says executed.
  const auto carry_out = [&](const char* code, const char* category) {
    DriverRequest request;
    ASSERT_EQ(c.FetchRequest(c.host, &request.r), 0);
    EXPECT_STREQ(request.r.code.text, code);
    EXPECT_STREQ(request.r.directoryNumber.text, "201");
    EXPECT_STREQ(request.r.category.text, category);
    c.Log(c.host, &request.r.lastSent, PBX_TEXT_EXECUTED);
    c.FinishRequest(c.host, &request.r);
  };
  const auto nothing_to_fetch = [&] {
    DriverRequest request;
    return c.FetchRequest(c.host, &request.r) < 0;
  };
  RequestAsk ask;
  ask.action = "bar";
  ask.directory_number = "201";
  ask.profile = "local";
  QueueRequest(*store, "central", profiles, ask, clock);
  carry_out("67", "3");

  clock.Set({2026, 3, 20, 12, 0, 0});
  ask.action = "permit";
  ask.profile = "open";
  ask.until = "12:10";
  const QueuedRequest temporary = QueueRequest(*store, "central", profiles, ask, clock);
  carry_out("66", "5");
  EXPECT_TRUE(nothing_to_fetch());
  clock.Advance(std::chrono::minutes(9) + std::chrono::seconds(59));
  EXPECT_TRUE(nothing_to_fetch()) << "not yet due";
  EXPECT_EQ(store->ListRequests("central").back().state, "scheduled");
  clock.Advance(std::chrono::seconds(1));
  carry_out("67", "3");  // back to local, as the first request set it
  for (int i = 0; i < 3; ++i) {
    clock.Advance(std::chrono::seconds(5));
    EXPECT_TRUE(nothing_to_fetch()) << "queued once";
  }
  const Request back = store->ListRequests("central").back();
  EXPECT_EQ(back.id, temporary.revert_id);
  EXPECT_EQ(back.state, "finished");
  EXPECT_EQ(back.outcome, Outcome::kExecuted);
  EXPECT_EQ(back.queued_at, "2026-03-20 12:10:00");
  EXPECT_EQ(store->LastExecuted("central", "201")->id, back.id);
  EXPECT_EQ(Occurrences(testing::ReadFile(settings.log_file),
                        "request #" + std::to_string(back.id) + " (revert of request #" +
                            std::to_string(temporary.id) + ") was due at 2026-03-20 12:10:00: "
                            "queued"),
            1u);
}

// With the queue's watch, the driver's fetch at every step of its loop is
// answered from what the host knows: the queue is read at the first fetch,
// when the watch says something came, and at the slow refresh, so the
// reads follow the time that passed, not the steps; an idle fetch waits
// for news instead of answering at once. A request that another process
// queues is taken at the next fetch, and a stop ends a fetch's wait.
TEST_F(HostContextTest, AnIdleFetchReadsTheQueueOnlyWhenSomethingMayHaveCome) {
  DriverContext& c = *MakeHost().context();
  const std::unique_ptr<QueueWatch> watch = store->WatchQueue("central");
  host->WatchQueue(*watch);
  clock.poll_grace = std::chrono::milliseconds(0);
  DriverRequest request;
  const auto start = clock.elapsed();
  constexpr int kSteps = 60;
  for (int i = 0; i < kSteps; ++i) ASSERT_LT(c.FetchRequest(c.host, &request.r), 0) << i;
  const auto idle = clock.elapsed() - start;
  EXPECT_GE(idle, kSteps * RequestHandler::kLongestWait) << "each idle fetch waited for news";
  EXPECT_LE(counted->takes, 1 + idle / RequestHandler::kRefreshInterval)
      << "the queue was read at the first fetch and at each refresh only";
  EXPECT_LE(counted->due_looks, 1 + idle / std::chrono::seconds(1));

  // Another process queues.
  OpenOptions other;
  other.clock = &clock;
  const auto id = OpenStore(settings.database, other)->Enqueue("central", "66", "203", "4");
  const int takes_before = counted->takes;
  ASSERT_EQ(c.FetchRequest(c.host, &request.r), 0);
  EXPECT_STREQ(request.r.directoryNumber.text, "203");
  EXPECT_EQ(counted->takes, takes_before + 1) << "read once, when the watch saw it";
  c.Log(c.host, &request.r.lastSent, PBX_TEXT_EXECUTED);
  c.FinishRequest(c.host, &request.r);
  EXPECT_EQ(store->ListRequests("central").back().id, id);
  EXPECT_EQ(store->ListRequests("central").back().state, "finished");

  stop.Raise();
  const auto stopped_at = clock.elapsed();
  EXPECT_LT(c.FetchRequest(c.host, &request.r), 0);
  EXPECT_EQ(clock.elapsed(), stopped_at) << "a stop ends the wait at once";
}

// A request queued by another connection while the command host idles is
// taken in the fetch that waits for it, on either engine: the driver's loop
// (fetch after fetch on a thread, as the driver does) on the system's
// clock, and a generous deadline, not a timing.
TEST(QueueWatchTest, ARequestQueuedByAnotherConnectionIsTakenWhileTheHostIdles) {
  const struct {
    const char* engine;
    std::function<std::string(const TestDir&)> database;
  } kCases[] = {
      {"sqlite", [](const TestDir& dir) { return dir / "pbxhost.db"; }},
      {"postgresql", [](const TestDir&) { return testing::SharedPgCluster().NewDatabase(); }},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.engine);
    TestDir dir;
    std::string database;
    try {
      database = k.database(dir);
    } catch (const std::exception& e) {
      std::printf("skipped %s: %s\n", k.engine, e.what());
      continue;
    }
    SystemClock clock;
    OpenOptions open;
    open.create = true;
    open.clock = &clock;
    open.exchange = "central";
    const std::unique_ptr<Store> store = OpenStore(database, open);
    LeaseHolder holder;
    ASSERT_TRUE(store->AcquireLease("central", {"vm:1:host", "vm", getpid(), ""}, 15, &holder));
    Settings settings;
    settings.mode = Mode::kCommand;
    settings.exchange = "central";
    HostLog log(dir / "pbxhost.log", false, clock);
    StopFlag stop;
    RequestHandler handler(settings, *store, HeldLease{{"central", holder.generation}, {}}, log,
                           clock, [&] { return stop.raised(); });
    const std::unique_ptr<QueueWatch> watch = store->WatchQueue("central");
    handler.WatchQueue(*watch, {stop.wake_fd()});

    std::atomic<int> idle_fetches{0};
    std::atomic<bool> taken{false};
    std::string number;
    std::thread driver([&] {
      DriverRequest request;
      while (!stop.raised()) {
        if (handler.FetchRequest(&request.r) == 0) {
          number = request.r.directoryNumber.text;
          taken = true;
          return;
        }
        ++idle_fetches;
      }
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (idle_fetches < 1 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(idle_fetches, 1) << "the host idles before the request comes";
    OpenOptions other;
    other.exchange = "central";
    OpenStore(database, other)->Enqueue("central", "67", "204", "1");
    while (!taken && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop.Raise();
    driver.join();
    EXPECT_TRUE(taken);
    EXPECT_EQ(number, "204");
  }
}

TEST_F(HostContextTest, UntilIdleEndsTheCommandLoopOnAnEmptyQueue) {
  settings.until_idle = true;
  DriverContext& c = *MakeHost().context();
  DriverRequest request;
  EXPECT_GT(c.FetchRequest(c.host, &request.r), 0);
  EXPECT_TRUE(host->requests().ended_loop_on_empty_queue());
}

}  // namespace
}  // namespace pbxhost
