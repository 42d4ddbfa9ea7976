// The spool in front of a store that fails and recovers at the test's word.
#include "host/spool/spool.h"

#include <gmock/gmock.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "testkit/fake_clock.h"
#include "testkit/test_dir.h"

namespace pbxhost::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The billing writes of a real SQLite store, failing while `failing` is set.
class FlakyStore : public BillingWriter {
 public:
  explicit FlakyStore(const std::string& path) {
    OpenOptions open;
    open.create = true;
    store_ = OpenStore(path, open);
  }
  Store& real() { return *store_; }
  bool failing = false;

  std::string Describe() const override { return "flaky"; }
  WriteResult AddLine(const RecordLine& l) override {
    return failing ? Failed() : store_->AddLine(l);
  }
  WriteResult AddCall(const CallRecord& c) override {
    return failing ? Failed() : store_->AddCall(c);
  }
  WriteResult AddLineAndCall(const RecordLine& l, const CallRecord& c) override {
    return failing ? Failed() : store_->AddLineAndCall(l, c);
  }
  // The sizes of the batches asked for, failed ones too.
  std::vector<size_t> batches;
  WriteResult AddBatch(const std::vector<BillingEntry>& entries,
                       std::vector<bool>* new_calls) override {
    batches.push_back(entries.size());
    return failing ? Failed() : store_->AddBatch(entries, new_calls);
  }

 private:
  static WriteResult Failed() { return {WriteStatus::kFailed, "database is locked"}; }
  std::unique_ptr<Store> store_;
};

RecordLine Line(int n) {
  RecordLine l;
  l.key = "line-" + std::to_string(n);
  l.exchange = "central";
  l.received_at = "2024-03-15 14:35:01";
  l.text = "0315143205 2500\t12 \\ M\n" + std::to_string(n);  // every byte the format escapes
  l.fate = LineFate::kStored;
  return l;
}

CallRecord Call(int n) {
  CallRecord c;
  c.key = "call-" + std::to_string(n);
  c.exchange = "central";
  c.start_date = "2024-03-15";
  c.start_time = "14:32:30";
  c.duration_seconds = 150 + n;
  c.extension = "201";
  c.dialled_number = "09155" + std::to_string(n);
  c.pulses = n;
  c.received_at = "2024-03-15 14:35:01";
  c.line_key = "line-" + std::to_string(n);
  return c;
}

std::vector<std::string> StoredNumbers(BillingReader& store) {
  CallFilter all;
  all.include_suspect = true;
  std::vector<std::string> out;
  for (const CallRecord& c : store.ListCalls(all)) out.push_back(c.dialled_number);
  return out;
}

// The call keys of the entries in a spool file, in the file's order.
std::vector<std::string> CallsInFile(const std::string& path) {
  std::vector<std::string> keys;
  std::istringstream in(testing::ReadFile(path));
  std::string text;
  while (std::getline(in, text)) {
    RecordLine l;
    CallRecord c;
    bool has_line = false, has_call = false;
    if (DecodeSpoolEntry(text, &l, &has_line, &c, &has_call) && has_call) keys.push_back(c.key);
  }
  return keys;
}

class SpoolTest : public ::testing::Test {
 protected:
  std::unique_ptr<Spool> Open() {
    return std::make_unique<Spool>(spool_path, flaky,
                                   [this](const std::string& n) { notes.push_back(n); });
  }
  void Keep(Spool& spool, int n) {
    const RecordLine l = Line(n);
    const CallRecord c = Call(n);
    ASSERT_TRUE(spool.Keep(&l, &c));
  }

  TestDir dir;
  std::string spool_path = dir / "pbxhost.db.spool";
  FlakyStore flaky{dir / "pbxhost.db"};
  std::vector<std::string> notes;
};

TEST_F(SpoolTest, AHealthyStoreTakesEachCallAtOnce) {
  auto spool = Open();
  Keep(*spool, 1);
  EXPECT_EQ(spool->held(), 0);
  EXPECT_THAT(StoredNumbers(flaky.real()), ElementsAre("091551"));
  EXPECT_EQ(std::filesystem::file_size(spool_path), 0u);
  EXPECT_TRUE(notes.empty());
}

TEST_F(SpoolTest, CallsHeldWhileTheStoreFailsGoInInOrderWithOneLineEachWay) {
  auto spool = Open();
  Keep(*spool, 1);
  flaky.failing = true;
  for (int n = 2; n <= 5; ++n) Keep(*spool, n);
  EXPECT_EQ(spool->held_calls(), 4);
  EXPECT_FALSE(spool->Drain());
  EXPECT_EQ(spool->held_calls(), 4);
  flaky.failing = false;
  // Order is kept: a call that comes while calls are held waits its turn.
  Keep(*spool, 6);
  EXPECT_EQ(spool->held_calls(), 5);
  EXPECT_THAT(StoredNumbers(flaky.real()), ElementsAre("091551"));
  EXPECT_TRUE(spool->Drain());
  EXPECT_EQ(spool->held(), 0);
  EXPECT_THAT(StoredNumbers(flaky.real()),
              ElementsAre("091551", "091552", "091553", "091554", "091555", "091556"));
  EXPECT_EQ(std::filesystem::file_size(spool_path), 0u);
  ASSERT_EQ(notes.size(), 2u) << ::testing::PrintToString(notes);
  EXPECT_THAT(notes[0], HasSubstr("billing store failed (database is locked)"));
  EXPECT_THAT(notes[0], HasSubstr(spool_path));
  EXPECT_THAT(notes[1], HasSubstr("works again (flaky)"));
  EXPECT_THAT(notes[1], HasSubstr("5 held call(s) stored"));
  // The lines came with them, with their text whole.
  const std::vector<RecordLine> lines = flaky.real().ListLines("");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[3].text, Line(4).text);
  EXPECT_EQ(lines[3].call_key, "call-4");
}

TEST_F(SpoolTest, WhatAKilledRunHeldIsStoredOnceByTheNextRun) {
  {
    auto spool = Open();
    flaky.failing = true;
    for (int n = 1; n <= 3; ++n) Keep(*spool, n);
  }  // killed: nothing more happens to the file
  // The first entry got into the store before the kill took the rest.
  ASSERT_TRUE(flaky.real().AddLineAndCall(Line(1), Call(1)).ok());
  flaky.failing = false;
  auto spool = Open();
  EXPECT_EQ(spool->held_calls(), 3);
  EXPECT_TRUE(spool->Drain());
  EXPECT_THAT(StoredNumbers(flaky.real()), ElementsAre("091551", "091552", "091553"));
  EXPECT_THAT(notes, Contains(HasSubstr("holds 3 call(s) from an earlier run")));
}

TEST_F(SpoolTest, AnEntryCutOffByAKillIsSkippedAndTheOthersKept) {
  {
    auto spool = Open();
    flaky.failing = true;
    Keep(*spool, 1);
    Keep(*spool, 2);
  }
  {
    std::FILE* f = std::fopen(spool_path.c_str(), "ab");
    const CallRecord cut = Call(9);
    const std::string whole = EncodeSpoolEntry(nullptr, &cut);
    std::fwrite(whole.data(), 1, whole.size() / 2, f);
    std::fclose(f);
  }
  flaky.failing = true;
  {
    auto spool = Open();
    EXPECT_EQ(spool->held_calls(), 2);
    Keep(*spool, 3);  // after the cut-off entry, on a line of its own
  }
  flaky.failing = false;
  auto spool = Open();
  EXPECT_EQ(spool->held_calls(), 3);
  EXPECT_TRUE(spool->Drain());
  EXPECT_THAT(StoredNumbers(flaky.real()), ElementsAre("091551", "091552", "091553"));
  EXPECT_THAT(notes, Contains(HasSubstr("1 damaged or unfinished entry skipped")));
}

// A line that became no call (internal, say).
RecordLine NoCallLine(int n) {
  RecordLine l = Line(n);
  l.key = "line-" + std::to_string(n);
  l.fate = LineFate::kInternal;
  return l;
}

std::vector<std::string> StoredLineKeys(BillingReader& store) {
  std::vector<std::string> keys;
  for (const RecordLine& l : store.ListLines("")) keys.push_back(l.key);
  return keys;
}

// A line that became no call is not committed on its own: it waits in the
// line journal, written before Keep returns, and goes in with the next
// call, in one transaction and in its order; or with the next drain.
TEST_F(SpoolTest, ALineThatBecameNoCallWaitsInTheJournalForTheNextWrite) {
  auto spool = Open();
  const RecordLine internal = NoCallLine(1);
  ASSERT_TRUE(spool->Keep(&internal, nullptr));
  EXPECT_EQ(spool->waiting_lines(), 1);
  EXPECT_TRUE(StoredLineKeys(flaky.real()).empty());
  // In the journal already: a kill now loses nothing.
  EXPECT_THAT(testing::ReadFile(spool_path + ".lines"), HasSubstr("line-1"));
  Keep(*spool, 2);
  EXPECT_EQ(spool->waiting_lines(), 0);
  EXPECT_THAT(StoredLineKeys(flaky.real()), ElementsAre("line-1", "line-2"));
  EXPECT_THAT(StoredNumbers(flaky.real()), ElementsAre("091552"));

  const RecordLine later = NoCallLine(3);
  ASSERT_TRUE(spool->Keep(&later, nullptr));
  EXPECT_TRUE(spool->Drain());
  EXPECT_EQ(spool->waiting_lines(), 0);
  EXPECT_THAT(StoredLineKeys(flaky.real()), ElementsAre("line-1", "line-2", "line-3"));
  EXPECT_EQ(std::filesystem::file_size(spool_path), 0u);
  EXPECT_EQ(spool->held(), 0);
  EXPECT_TRUE(notes.empty()) << ::testing::PrintToString(notes);
  spool.reset();
  EXPECT_FALSE(std::filesystem::exists(spool_path + ".lines")) << "nothing waits at the end";
}

// The store fails while lines wait: they are held in the spool file,
// synced, before the call that found it failing, and go in in that order.
TEST_F(SpoolTest, LinesWaitingWhenTheStoreFailsAreHeldBeforeTheCall) {
  auto spool = Open();
  const RecordLine internal = NoCallLine(1);
  ASSERT_TRUE(spool->Keep(&internal, nullptr));
  flaky.failing = true;
  Keep(*spool, 2);
  EXPECT_EQ(spool->waiting_lines(), 0);
  EXPECT_EQ(spool->held(), 2);
  EXPECT_EQ(spool->held_calls(), 1);
  EXPECT_THAT(CallsInFile(spool_path), ElementsAre("call-2"));
  // While calls are held, a line that became no call waits its turn in the
  // file too.
  const RecordLine later = NoCallLine(3);
  ASSERT_TRUE(spool->Keep(&later, nullptr));
  EXPECT_EQ(spool->held(), 3);
  flaky.failing = false;
  EXPECT_TRUE(spool->Drain());
  EXPECT_THAT(StoredLineKeys(flaky.real()), ElementsAre("line-1", "line-2", "line-3"));
  ASSERT_EQ(notes.size(), 2u) << ::testing::PrintToString(notes);
  EXPECT_THAT(notes[0], HasSubstr("billing store failed"));
  EXPECT_THAT(notes[1], HasSubstr("1 held call(s) stored"));
}

// What a killed run left in its journal is stored by the next start:
// a line already in the store once more as its own duplicate, a line cut
// off by the kill is skipped.
TEST_F(SpoolTest, WhatAKilledRunsJournalHeldIsStoredByTheNextStart) {
  ASSERT_TRUE(flaky.real().AddLine(NoCallLine(1)).ok());
  const RecordLine in_store = NoCallLine(1);
  const RecordLine waiting = NoCallLine(2);
  const std::string cut = EncodeSpoolEntry(&waiting, nullptr);
  testing::WriteFile(spool_path + ".lines", EncodeSpoolEntry(&in_store, nullptr) + "\n" +
                                                EncodeSpoolEntry(&waiting, nullptr) + "\n" +
                                                cut.substr(0, cut.size() / 2));
  auto spool = Open();
  EXPECT_EQ(spool->waiting_lines(), 2);
  EXPECT_TRUE(spool->Drain());
  EXPECT_THAT(StoredLineKeys(flaky.real()), ElementsAre("line-1", "line-2"));
  EXPECT_EQ(spool->waiting_lines(), 0);
  EXPECT_TRUE(notes.empty()) << ::testing::PrintToString(notes);
}

// The file a spool holds its calls in is removed, renamed or replaced
// under it: the next append (or drain) notices, says so once, and writes
// every held entry again into a new file at the path, so that a kill then
// loses nothing and the next run stores each call once, in order.
TEST(SpoolFileTest, ASpoolFileTakenAwayIsWrittenAgainAtItsPathWithEveryEntry) {
  // A file of another's making: a call the spool holds too, and one of its own.
  const auto replace_with_other = [](const std::string& path) {
    const CallRecord held = Call(1), own = Call(9);
    testing::WriteFile(path + ".other",
                       EncodeSpoolEntry(nullptr, &held) + "\n" + EncodeSpoolEntry(nullptr, &own) +
                           "\n",
                       0600);
    std::filesystem::rename(path + ".other", path);
  };
  const auto remove = [](const std::string& path) { std::filesystem::remove(path); };
  const struct {
    const char* name;
    int held_before;  // calls in the file when it is taken away
    bool noticed_by_drain;
    std::function<void(const std::string& path)> take_away;
    const char* said;
    std::vector<std::string> file_after;  // call keys at the path, in order
  } kCases[] = {
      {"removed", 3, false, remove, "was removed",
       {"call-1", "call-2", "call-3", "call-4", "call-5"}},
      {"removed, noticed by a drain", 3, true, remove, "was removed",
       {"call-1", "call-2", "call-3", "call-4", "call-5"}},
      {"renamed", 3, false,
       [](const std::string& path) { std::filesystem::rename(path, path + ".moved"); },
       "was removed", {"call-1", "call-2", "call-3", "call-4", "call-5"}},
      {"removed while empty", 0, false, remove, "was removed", {"call-4", "call-5"}},
      {"replaced", 3, false, replace_with_other, "was replaced",
       {"call-1", "call-2", "call-3", "call-9", "call-4", "call-5"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    const std::string path = dir / "pbxhost.db.spool";
    FlakyStore flaky(dir / "pbxhost.db");
    std::vector<std::string> notes;
    const auto open = [&] {
      return std::make_unique<Spool>(path, flaky,
                                     [&](const std::string& n) { notes.push_back(n); });
    };
    const auto keep = [](Spool& spool, int n) {
      const RecordLine l = Line(n);
      const CallRecord call = Call(n);
      return spool.Keep(&l, &call);
    };
    {
      auto spool = open();
      flaky.failing = true;
      for (int n = 1; n <= c.held_before; ++n) ASSERT_TRUE(keep(*spool, n));
      c.take_away(path);
      if (c.noticed_by_drain) {
        EXPECT_FALSE(spool->Drain());
        EXPECT_THAT(CallsInFile(path), ElementsAre("call-1", "call-2", "call-3"));
      }
      ASSERT_TRUE(keep(*spool, 4));
      ASSERT_TRUE(keep(*spool, 5));
      EXPECT_THAT(CallsInFile(path), ::testing::ElementsAreArray(c.file_after));
      EXPECT_EQ(spool->held_calls(), static_cast<long long>(c.file_after.size()));
      struct stat st {};
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }  // killed: the file at the path is all that is left
    EXPECT_EQ(std::count_if(notes.begin(), notes.end(),
                            [&](const std::string& n) {
                              return n.find(path + " " + c.said) != std::string::npos;
                            }),
              1)
        << ::testing::PrintToString(notes);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      EXPECT_THAT(entry.path().string(), ::testing::Not(HasSubstr(".new-")));
    }
    flaky.failing = false;
    auto spool = open();
    EXPECT_TRUE(spool->Drain());
    CallFilter all;
    all.include_suspect = true;
    std::vector<std::string> stored;
    for (const CallRecord& call : flaky.real().ListCalls(all)) stored.push_back(call.key);
    EXPECT_THAT(stored, ::testing::ElementsAreArray(c.file_after));
  }
}

// A spool belongs to one host: a second one on the same file is refused,
// naming the holder, also once the file was made afresh under the first.
// Journal first: Keep writes the file, Ship the store.
class JournalFirstTest : public SpoolTest {
 protected:
  std::unique_ptr<Spool> OpenJournal() {
    return std::make_unique<Spool>(
        spool_path, flaky, [this](const std::string& n) { notes.push_back(n); },
        WritePath::kJournalFirst);
  }
  void KeepLine(Spool& spool, int n) {
    RecordLine l = Line(n);
    l.fate = LineFate::kInternal;
    ASSERT_TRUE(spool.Keep(&l, nullptr));
  }
};

TEST_F(JournalFirstTest, KeepWritesTheFileAndShipSendsItInBatchesInOrder) {
  auto spool = OpenJournal();
  ASSERT_TRUE(spool->journal_first());
  Keep(*spool, 1);
  KeepLine(*spool, 2);
  Keep(*spool, 3);
  // Accepted, synced, and not yet in the store.
  EXPECT_EQ(spool->held(), 3);
  EXPECT_EQ(spool->store_failure(), std::nullopt);
  EXPECT_THAT(CallsInFile(spool_path), ElementsAre("call-1", "call-3"));
  EXPECT_TRUE(StoredNumbers(flaky.real()).empty());
  EXPECT_TRUE(spool->Ship());
  EXPECT_THAT(flaky.batches, ElementsAre(3u));
  EXPECT_EQ(spool->held(), 0);
  EXPECT_THAT(StoredNumbers(flaky.real()), ElementsAre("091551", "091553"));
  EXPECT_EQ(flaky.real().ListLines("").size(), 3u);
  EXPECT_EQ(std::filesystem::file_size(spool_path), 0u);

  // More than a batch: the oldest kBatchEntries first.
  const int many = static_cast<int>(Spool::kBatchEntries) + 5;
  for (int n = 10; n < 10 + many; ++n) Keep(*spool, n);
  EXPECT_TRUE(spool->Ship());
  EXPECT_EQ(spool->held(), 5);
  EXPECT_THAT(CallsInFile(spool_path).size(), static_cast<size_t>(many));  // not compacted yet
  EXPECT_TRUE(spool->Drain());
  EXPECT_THAT(flaky.batches, ElementsAre(3u, Spool::kBatchEntries, 5u));
  const std::vector<std::string> stored = StoredNumbers(flaky.real());
  ASSERT_EQ(stored.size(), static_cast<size_t>(many + 2));
  EXPECT_EQ(stored.back(), "09155" + std::to_string(9 + many));
  EXPECT_TRUE(notes.empty()) << ::testing::PrintToString(notes);
}

TEST_F(JournalFirstTest, ABatchTheStoreRefusedStaysHeldAndIsSentAgainOnce) {
  auto spool = OpenJournal();
  Keep(*spool, 1);
  flaky.failing = true;
  EXPECT_FALSE(spool->Ship());
  Keep(*spool, 2);
  EXPECT_FALSE(spool->Ship());
  EXPECT_EQ(spool->held_calls(), 2);
  EXPECT_EQ(spool->store_failure(), "database is locked");
  flaky.failing = false;
  EXPECT_TRUE(spool->Ship());
  EXPECT_EQ(spool->store_failure(), std::nullopt);
  EXPECT_THAT(StoredNumbers(flaky.real()), ElementsAre("091551", "091552"));
  // One line when it failed, one when it works again.
  ASSERT_EQ(notes.size(), 2u) << ::testing::PrintToString(notes);
  EXPECT_THAT(notes[0], HasSubstr("billing store failed (database is locked)"));
  EXPECT_THAT(notes[1], HasSubstr("works again"));
}

TEST_F(JournalFirstTest, ShippedEntriesLeaveTheFileAndARestartShipsTheRestOnce) {
  // Entries a killed run had shipped but not yet dropped, and entries it
  // had not shipped: the next run ships both, and the store keeps one of each.
  {
    auto spool = OpenJournal();
    for (int n = 1; n <= 4; ++n) Keep(*spool, n);
    ASSERT_TRUE(flaky.real().AddLineAndCall(Line(1), Call(1)).ok());  // as if shipped
  }
  auto spool = OpenJournal();
  EXPECT_EQ(spool->held_calls(), 4);
  EXPECT_EQ(spool->store_failure(), std::nullopt);  // a backlog, not a failure
  EXPECT_TRUE(spool->Drain());
  EXPECT_THAT(StoredNumbers(flaky.real()), ElementsAre("091551", "091552", "091553", "091554"));

  // A long run while the store keeps up with a backlog that never empties:
  // the file is written afresh with only what is held.
  const RecordLine sample_line = Line(1000);
  const CallRecord sample_call = Call(1000);
  const long long per_entry =
      static_cast<long long>(EncodeSpoolEntry(&sample_line, &sample_call).size() + 1);
  const int rounds = static_cast<int>(2 * Spool::kCompactBytes / per_entry / 50) + 2;
  int n = 100;
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < 50; ++i) Keep(*spool, n++);
    ASSERT_TRUE(spool->Ship());
    Keep(*spool, n++);  // one that comes while the batch is shipped
  }
  EXPECT_LT(static_cast<long long>(std::filesystem::file_size(spool_path)),
            Spool::kCompactBytes + 60 * per_entry);
  EXPECT_EQ(CallsInFile(spool_path).size(), static_cast<size_t>(spool->held_calls()));
  spool.reset();
  spool = OpenJournal();
  EXPECT_TRUE(spool->Drain());
  EXPECT_EQ(StoredNumbers(flaky.real()).size(), static_cast<size_t>(4 + n - 100));
}

TEST_F(JournalFirstTest, TheShipperSendsWhatIsKeptWithoutBeingAsked) {
  auto spool = OpenJournal();
  SystemClock clock;
  Shipper shipper(*spool, clock);
  for (int n = 1; n <= 3; ++n) Keep(*spool, n);
  for (int i = 0; i < 500 && StoredNumbers(flaky.real()).size() < 3; ++i) {
    clock.Sleep(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(StoredNumbers(flaky.real()), ElementsAre("091551", "091552", "091553"));
}

// A kill -9 once Keep has returned and before the shipper ran: what Keep
// took (calls synced, a line that became none only written) is in the
// file, and the next start stores it, once.
TEST_F(JournalFirstTest, WhatKeepTookBeforeAKillIsStoredOnceByTheNextStart) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A store this run never reaches: it is killed before any shipping.
    class Unreached : public BillingWriter {
     public:
      std::string Describe() const override { return "unreached"; }
      WriteResult AddLine(const RecordLine&) override { _exit(3); }
      WriteResult AddCall(const CallRecord&) override { _exit(3); }
      WriteResult AddLineAndCall(const RecordLine&, const CallRecord&) override { _exit(3); }
      WriteResult AddBatch(const std::vector<BillingEntry>&, std::vector<bool>*) override {
        _exit(3);
      }
    } unreached;
    Spool spool(spool_path, unreached, [](const std::string&) {}, WritePath::kJournalFirst);
    const RecordLine l1 = Line(1), l3 = Line(3);
    const CallRecord c1 = Call(1), c3 = Call(3);
    RecordLine internal = Line(2);
    internal.fate = LineFate::kInternal;
    if (!spool.Keep(&l1, &c1) || !spool.Keep(&internal, nullptr) || !spool.Keep(&l3, &c3)) {
      _exit(4);
    }
    kill(getpid(), SIGKILL);
    _exit(5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  EXPECT_THAT(CallsInFile(spool_path), ElementsAre("call-1", "call-3"));

  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    auto spool = OpenJournal();
    EXPECT_TRUE(spool->Drain());
    EXPECT_THAT(StoredNumbers(flaky.real()), ElementsAre("091551", "091553"));
    std::vector<std::string> lines;
    for (const RecordLine& l : flaky.real().ListLines("")) lines.push_back(l.key);
    EXPECT_THAT(lines, ElementsAre("line-1", "line-2", "line-3"));
    EXPECT_EQ(spool->held(), 0);
  }
}

// With a gather time the shipper stores what came within it in one batch;
// without, each batch goes as soon as there is something to send. The
// entries after the first come 100 ms of the clock's time later.
TEST_F(JournalFirstTest, AShipperWithAGatherTimeSendsWhatCameWithinItInOneBatch) {
  const struct {
    const char* name;
    std::chrono::milliseconds gather;
    std::vector<size_t> batches;
  } kCases[] = {
      {"none", std::chrono::milliseconds{0}, {1, 2}},
      {"half a second", Shipper::kLocalGather, {3}},
      {"a fifth of a second", Shipper::kServerGather, {3}},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    flaky.batches.clear();
    FakeClock clock;
    auto spool = OpenJournal();
    Keep(*spool, ++n);
    const int second = ++n, third = ++n;
    clock.At(std::chrono::milliseconds{100}, [&, second, third] {
      Keep(*spool, second);
      Keep(*spool, third);
    });
    {
      Shipper shipper(*spool, clock, c.gather);
      for (int i = 0; i < 1000 && StoredNumbers(flaky.real()).size() < static_cast<size_t>(n);
           ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    EXPECT_THAT(flaky.batches, ElementsAreArray(c.batches));
    EXPECT_EQ(spool->held(), 0);
  }
  EXPECT_EQ(StoredNumbers(flaky.real()).size(), 3 * std::size(kCases));
}

TEST_F(SpoolTest, ASecondSpoolOnTheFileIsRefusedWithItsHolderNamed) {
  const auto second_open_error = [&]() -> std::string {
    try {
      Open();
    } catch (const SpoolInUse& e) {
      return e.what();
    }
    return "(opened)";
  };
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  const std::string holder = "pid " + std::to_string(getpid()) + " on " + host + " since ";
  auto first = Open();
  flaky.failing = true;
  Keep(*first, 1);
  EXPECT_THAT(second_open_error(), HasSubstr("the spool file " + spool_path +
                                             " is in use by another host: " + holder));
  std::filesystem::remove(spool_path);
  Keep(*first, 2);  // made afresh, and locked again
  EXPECT_THAT(second_open_error(), HasSubstr(holder));
  EXPECT_THAT(CallsInFile(spool_path), ElementsAre("call-1", "call-2")) << "nothing emptied";
  first.reset();
  flaky.failing = false;
  auto next = Open();
  EXPECT_TRUE(next->Drain());
  EXPECT_THAT(StoredNumbers(flaky.real()), ElementsAre("091551", "091552"));
}

// The file is removed under a host and another host takes the path for
// its spool before the first notices: neither's calls are lost, and the
// first says where its own are.
TEST_F(SpoolTest, AHostWhosePathAnotherHostTookKeepsItsCallsBesideIt) {
  auto first = Open();
  flaky.failing = true;
  Keep(*first, 1);
  std::filesystem::remove(spool_path);
  auto second = Open();
  Keep(*second, 7);
  Keep(*first, 2);
  EXPECT_THAT(CallsInFile(spool_path), ElementsAre("call-7")) << "the other host's file is its own";
  ASSERT_NE(first->path(), spool_path);
  EXPECT_THAT(first->path(), HasSubstr(spool_path + ".new-"));
  EXPECT_THAT(CallsInFile(first->path()), ElementsAre("call-1", "call-2"));
  EXPECT_THAT(notes, Contains(HasSubstr("are in " + first->path() + " instead")));
  Keep(*first, 3);
  EXPECT_THAT(CallsInFile(first->path()), ElementsAre("call-1", "call-2", "call-3"));
}

// Earlier versions kept the spool of every exchange on a database in one
// file beside it. A host on its own default spool takes in what that file
// holds (into the store, or into its own file) and removes it; a file
// another host holds is left to that host.
TEST(SpoolFileTest, TheSharedSpoolOfEarlierVersionsIsTakenInAndRemoved) {
  const struct {
    const char* name;
    bool store_fails;
  } kCases[] = {{"the store works", false}, {"the store fails", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    const std::string database = dir / "pbxhost.db";
    const std::string shared = Spool::SharedDefaultPath(database);
    const std::string own = Spool::DefaultPath(database, "central");
    ASSERT_NE(shared, own);
    EXPECT_EQ(Spool::DefaultPath(database, "split"), database + ".split.spool");
    FlakyStore flaky(database);
    std::string text;
    for (int n = 1; n <= 3; ++n) {
      const RecordLine l = Line(n);
      const CallRecord call = Call(n);
      text += EncodeSpoolEntry(&l, &call) + "\n";
    }
    testing::WriteFile(shared, text, 0600);
    std::vector<std::string> notes;
    flaky.failing = c.store_fails;
    Spool spool(own, flaky, [&](const std::string& n) { notes.push_back(n); });
    EXPECT_EQ(spool.TakeIn(shared), 3);
    EXPECT_FALSE(std::filesystem::exists(shared));
    EXPECT_THAT(notes, Contains(HasSubstr("spool file " + shared)));
    if (c.store_fails) {
      EXPECT_THAT(CallsInFile(own), ElementsAre("call-1", "call-2", "call-3"));
      flaky.failing = false;
      EXPECT_TRUE(spool.Drain());
    }
    EXPECT_THAT(StoredNumbers(flaky.real()), ElementsAre("091551", "091552", "091553"));
    EXPECT_EQ(spool.TakeIn(shared), 0) << "nothing left to take in";
  }

  TestDir dir;
  const std::string database = dir / "pbxhost.db";
  FlakyStore flaky(database);
  flaky.failing = true;
  std::vector<std::string> notes;
  const auto note = [&](const std::string& n) { notes.push_back(n); };
  Spool other_host(Spool::SharedDefaultPath(database), flaky, note);
  const CallRecord held = Call(1);
  ASSERT_TRUE(other_host.Keep(nullptr, &held));
  Spool spool(Spool::DefaultPath(database, "central"), flaky, note);
  EXPECT_EQ(spool.TakeIn(Spool::SharedDefaultPath(database)), 0);
  EXPECT_THAT(notes, Contains(HasSubstr("its calls are left to that host")));
  EXPECT_THAT(CallsInFile(Spool::SharedDefaultPath(database)), ElementsAre("call-1"));
}

TEST(SpoolEntryTest, EveryFieldSurvivesTheRoundTripAndDamageIsSeen) {
  const RecordLine line = Line(7);
  CallRecord call = Call(7);
  call.suspect = true;
  call.extension = "M\tT0\\";
  const std::string text = EncodeSpoolEntry(&line, &call);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  RecordLine l;
  CallRecord c;
  bool has_line = false, has_call = false;
  ASSERT_TRUE(DecodeSpoolEntry(text, &l, &has_line, &c, &has_call));
  EXPECT_TRUE(has_line);
  EXPECT_TRUE(has_call);
  EXPECT_EQ(l.key, line.key);
  EXPECT_EQ(l.text, line.text);
  EXPECT_EQ(l.fate, LineFate::kStored);
  EXPECT_EQ(c.key, call.key);
  EXPECT_EQ(c.extension, "M\tT0\\");
  EXPECT_EQ(c.duration_seconds, 157);
  EXPECT_EQ(c.pulses, 7);
  EXPECT_EQ(c.line_key, "line-7");
  EXPECT_TRUE(c.suspect);

  std::string damaged = text;
  damaged[20] ^= 1;
  EXPECT_FALSE(DecodeSpoolEntry(damaged, &l, &has_line, &c, &has_call));
  EXPECT_FALSE(DecodeSpoolEntry(text.substr(0, text.size() - 3), &l, &has_line, &c, &has_call));
  EXPECT_FALSE(DecodeSpoolEntry("", &l, &has_line, &c, &has_call));
}

}  // namespace
}  // namespace pbxhost::testing
