// Whole months archived to files and restored, on both stores: the rows
// come back as they were and the totals never move; a failure at any file
// step removes nothing; a run stopped while it removes rows goes on the
// next time; a writer on another connection keeps writing during an
// archive.
#include "host/billing/archive.h"

#include "host/billing/output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zstd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "host/store/store.h"
#include "testkit/fake_clock.h"
#include "testkit/pg_cluster.h"
#include "testkit/test_dir.h"

namespace pbxhost {

// Rows compared field by field (ids aside: a restored row gets a new one).
bool operator==(const CallRecord& a, const CallRecord& b) {
  // The tests compare whole vectors with this, so a field left out here could be lost in an
  // archive without any test failing. A new field of CallRecord belongs in the list.
  return a.key == b.key && a.exchange == b.exchange && a.start_date == b.start_date &&
         a.start_time == b.start_time && a.duration_seconds == b.duration_seconds &&
         a.extension == b.extension && a.dialled_number == b.dialled_number &&
         a.pulses == b.pulses && a.received_at == b.received_at && a.line_key == b.line_key &&
         a.suspect == b.suspect && a.price.destination == b.price.destination &&
         a.price.cost_cents == b.price.cost_cents && a.price.rate == b.price.rate &&
         a.price.tariff == b.price.tariff && a.price.rated_at == b.price.rated_at &&
         a.name == b.name && a.department == b.department && a.cost_centre == b.cost_centre;
}
bool operator==(const RecordLine& a, const RecordLine& b) {
  return a.key == b.key && a.exchange == b.exchange && a.received_at == b.received_at &&
         a.text == b.text && a.fate == b.fate && a.call_key == b.call_key;
}

// GoogleTest finds PrintTo through the namespace of its argument, so these functions stand in
// pbxhost itself and not in the unnamed namespace below.
inline void PrintTo(const CallRecord& c, std::ostream* out) {
  *out << c.key << " " << c.start_date << " line " << c.line_key << " " << c.received_at;
}
inline void PrintTo(const RecordLine& l, std::ostream* out) {
  *out << l.key << " " << l.received_at << " call " << l.call_key;
}
inline void PrintTo(const ReportRow& r, std::ostream* out) {
  *out << r.key << ":" << r.calls << "/" << r.total_seconds << "/" << r.pulses << "/"
       << r.cost_cents << "/" << r.unpriced;
}

namespace {

using ::testing::HasSubstr;
using testing::FakeClock;
using testing::TestDir;

// Texts a CSV file must carry exactly: separators, quotes, line ends,
// formula starts and apostrophes, UTF-8.
const char* const kOddTexts[] = {"plain", "a,b", "say \"hi\"", "two\r\nlines", "=SUM(A1)",
                                 "'quoted", "''=x", "-5", "Đurđevac ščž", ""};

// `lines` is the longer list: it also holds lines that gave no call. The calls stand in the same
// order as the lines with fate kStored, and SetUp pairs them by that order.
struct Fixture {
  std::vector<CallRecord> calls;
  std::vector<RecordLine> lines;
};

std::vector<CallRecord> WithoutIds(std::vector<CallRecord> calls) {
  for (CallRecord& c : calls) c.id = 0;
  return calls;
}
std::vector<RecordLine> WithoutIds(std::vector<RecordLine> lines) {
  for (RecordLine& l : lines) l.id = 0;
  return lines;
}

// TotalsReports asks for these groups without `from_rows`. RowReports covers them too, along with
// four more that it reads from the calls.
constexpr ReportGroup kTotalsGroups[] = {ReportGroup::kExtension, ReportGroup::kDay,
                                         ReportGroup::kMonth, ReportGroup::kDestination};

// Fails the file step `fail_at` (0: none) with `error`.
class FailingFiles : public ArchiveFiles {
 public:
  enum Step { kNone, kCreate, kWrite, kSync, kClose, kRename, kSyncFolder };
  FailingFiles(Step step, int error) : step_(step), error_(error) {}
  int CreateTemporary(std::string* path) override {
    return Fails(kCreate) ? -1 : ArchiveFiles::CreateTemporary(path);
  }
  // A step told to fail never reaches the real one, so a failed write has written nothing.
  bool Write(int fd, const void* data, std::size_t size) override {
    return !Fails(kWrite) && ArchiveFiles::Write(fd, data, size);
  }
  bool Sync(int fd) override { return !Fails(kSync) && ArchiveFiles::Sync(fd); }
  bool Close(int fd) override {
    if (Fails(kClose)) {
      // The descriptor is really closed before the failure is reported, or each such case would
      // leak one. The real close may change errno, so it is set afterwards.
      ArchiveFiles::Close(fd);
      errno = error_;
      return false;
    }
    return ArchiveFiles::Close(fd);
  }
  bool RenameNew(const std::string& from, const std::string& to) override {
    return !Fails(kRename) && ArchiveFiles::RenameNew(from, to);
  }
  bool SyncFolder(const std::string& folder) override {
    return !Fails(kSyncFolder) && ArchiveFiles::SyncFolder(folder);
  }

 private:
  // Sets errno as a failing system call would, because the error text is built from it: the ENOSPC
  // write case expects "No space left on device" in the message.
  bool Fails(Step step) {
    if (step != step_) return false;
    errno = error_;
    return true;
  }
  Step step_;
  int error_;
};

// Lets `allowed` batches of calls go, then fails as a killed run would
// have stopped.
class StoppingArchive : public BillingArchive {
 public:
  // Keeps a reference, so the store has to outlive this object. Everything but DeleteCalls goes
  // straight to the store, so whatever was done before the stop stays done.
  StoppingArchive(Store& store, int allowed) : store_(store), allowed_(allowed) {}
  std::string Describe() const override { return store_.Describe(); }
  std::vector<std::string> MonthsWithRows(const std::string& before) override {
    return store_.MonthsWithRows(before);
  }
  void ReadMonthCalls(const std::string& m,
                      const std::function<void(const CallRecord&)>& each) override {
    store_.ReadMonthCalls(m, each);
  }
  void ReadMonthLines(const std::string& m,
                      const std::function<void(const RecordLine&)>& each) override {
    store_.ReadMonthLines(m, each);
  }
  long long DeleteCalls(const std::vector<std::string>& keys) override {
    // The count is tested before it is lowered: with 1 allowed, the first batch passes and the
    // second throws, as does each one after it. The throw comes before the store is asked, so the
    // refused batch stays whole.
    if (allowed_-- <= 0) throw StoreError("the database server is gone");
    return store_.DeleteCalls(keys);
  }
  long long DeleteLines(const std::vector<std::string>& keys) override {
    return store_.DeleteLines(keys);
  }
  long long RestoreLines(const std::vector<RecordLine>& lines) override {
    return store_.RestoreLines(lines);
  }
  long long RestoreCalls(const std::vector<CallRecord>& calls, bool totals) override {
    return store_.RestoreCalls(calls, totals);
  }
  bool DropMonth(const std::string& m) override { return store_.DropMonth(m); }
  void PrepareMonths(const std::string& m, int ahead) override { store_.PrepareMonths(m, ahead); }
  std::vector<ArchivedMonth> ArchivedMonths() override { return store_.ArchivedMonths(); }
  void SetArchivedMonth(const ArchivedMonth& m) override { store_.SetArchivedMonth(m); }
  void ForgetArchivedMonth(const std::string& m) override { store_.ForgetArchivedMonth(m); }

 private:
  Store& store_;
  int allowed_;
};

// Each test starts from a new database holding the same 36 calls and their lines. `store` is the
// connection that the helpers below read, so a test that puts another store there moves all of
// them to it.
class ArchiveTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    database = GetParam() == "sqlite" ? dir / "pbxhost.db"
                                      : testing::SharedPgCluster().NewDatabase();
    store = Open();
    // Partitions of the months (PostgreSQL), as a host running then made.
    store->PrepareMonths("2026-01", 2);
    // The second department starts with an apostrophe, so a text from the directory needs the same
    // care in the CSV as those in kOddTexts.
    store->PutDirectoryEntries({{"", "201", "Ana Kovač", "Sales", "CC-1", ""},
                                {"branch", "202", "Ivo", "'Ops", "", ""}});
    rows = MakeFixture();
    // `c` moves on only at a stored line, which keeps each call beside its own line although lines
    // without a call stand between them.
    for (size_t i = 0, c = 0; i < rows.lines.size(); ++i) {
      const RecordLine& l = rows.lines[i];
      if (l.fate == LineFate::kStored) {
        ASSERT_TRUE(store->AddLineAndCall(l, rows.calls[c++]).ok());
      } else {
        ASSERT_TRUE(store->AddLine(l).ok());
      }
    }
    options.batch_rows = 5;  // several batches a month
    options.currency = "EUR";
  }

  // Makes 12 calls on the first 12 days of each of three months. `i` counts within the month and
  // `n` runs on from 0 to 35, so January has calls 0 to 11, a split that other tests rely on.
  static Fixture MakeFixture() {
    Fixture f;
    int n = 0;
    for (const std::string month : {"2026-01", "2026-02", "2026-03"}) {
      for (int i = 0; i < 12; ++i, ++n) {
        // The list has ten texts and `n` reaches 35, so each text is used at least three times,
        // and the months begin at different places in it.
        const std::string odd = kOddTexts[n % std::size(kOddTexts)];
        const std::string day = month + "-" + (i < 9 ? "0" : "") + std::to_string(i + 1);
        RecordLine l;
        l.key = "line-" + std::to_string(n);
        l.exchange = n % 2 == 0 ? "central" : "branch";
        // The last call of each month reached the host on the next month's
        // first day: its line goes with the call.
        const int next = std::stoi(month.substr(5)) + 1;
        // January's last call is dated 2026-01-12 and received 2026-02-01. The single "0" is
        // enough because the next month is 2, 3 or 4.
        l.received_at = (i == 11 ? "2026-0" + std::to_string(next) + "-01" : day) + " 10:00:00";
        l.text = "record " + odd;
        l.fate = LineFate::kStored;
        CallRecord c;
        c.key = "call-" + std::to_string(n);
        c.exchange = l.exchange;
        c.start_date = day;
        c.start_time = "09:59:0" + std::to_string(i % 10);
        c.duration_seconds = 30 + n;
        c.extension = i % 3 == 0 ? "201" : "202";
        // The sixth call of each month is the suspect one and has an odd text for its number: for
        // n = 5, 17 and 29 these are "'quoted", "-5" and the empty text.
        c.dialled_number = i == 5 ? odd : "0915551" + std::to_string(n);
        c.suspect = i == 5;
        c.pulses = n % 4;
        c.received_at = l.received_at;
        c.line_key = l.key;
        // Every fifth call stays without a price, so that unpriced calls make the trip too. Among
        // the others, a multiple of 7 costs -5 cents, which brings a negative amount in: n = 7
        // gives -5, n = 8 gives 104.
        if (n % 5 != 0) {
          c.price.cost_cents = n % 7 == 0 ? -5 : n * 13;
          c.price.destination = i % 2 == 0 ? "mobile" : odd;
          c.price.rate = "mobile#1";
          c.price.tariff = "abc123";
          c.price.rated_at = c.received_at;
        }
        f.lines.push_back(l);
        f.calls.push_back(c);
        // Three more lines a month, at i = 0, 4 and 8, belong to no call. They make 15 lines a
        // month and have only their time of receipt to say which month they are in.
        if (i % 4 == 0) {
          RecordLine other;
          other.key = "internal-" + std::to_string(n);
          other.exchange = l.exchange;
          other.received_at = l.received_at;
          other.text = odd;
          other.fate = i == 4 ? LineFate::kShort : LineFate::kInternal;
          f.lines.push_back(other);
        }
      }
    }
    return f;
  }

  // Each call opens one more connection to whatever `database` names at that moment. Tests use
  // this for a second writer, and for another database after changing the name.
  std::unique_ptr<Store> Open(int busy_timeout_ms = 5000) {
    OpenOptions o;
    o.create = true;
    o.exchange = "central";
    o.clock = &clock;
    o.busy_timeout_ms = busy_timeout_ms;
    return OpenStore(database, o);
  }

  std::vector<CallRecord> Calls() {
    CallFilter all;
    // Suspect calls are asked for as well; the counts of 36, 24 and 12 in the tests include them.
    all.include_suspect = true;
    return WithoutIds(store->ListCalls(all));
  }
  // By key: a restored line has a new id.
  std::vector<RecordLine> Lines() {
    std::vector<RecordLine> lines = WithoutIds(store->ListLines(""));
    std::sort(lines.begin(), lines.end(),
              [](const RecordLine& a, const RecordLine& b) { return a.key < b.key; });
    return lines;
  }

  // Every report from the totals, over the whole time and over January.
  std::vector<std::vector<ReportRow>> TotalsReports() {
    // Sixteen reports: four groups, with and without suspect calls, over the whole time and over
    // January alone. The January ones would show a total lost with the first month archived.
    std::vector<std::vector<ReportRow>> out;
    for (const ReportGroup group : kTotalsGroups) {
      for (const bool suspect : {false, true}) {
        ReportQuery q;
        q.group = group;
        q.filter.include_suspect = suspect;
        out.push_back(store->Report(q));
        q.filter.from = "2026-01-01";
        q.filter.to = "2026-01-31";
        out.push_back(store->Report(q));
      }
    }
    return out;
  }
  // Every report from the calls themselves.
  std::vector<std::vector<ReportRow>> RowReports() {
    std::vector<std::vector<ReportRow>> out;
    for (const ReportGroup group :
         {ReportGroup::kExtension, ReportGroup::kDay, ReportGroup::kMonth,
          ReportGroup::kNumberPrefix, ReportGroup::kPerson, ReportGroup::kDepartment,
          ReportGroup::kCostCentre, ReportGroup::kDestination}) {
      ReportQuery q;
      q.group = group;
      q.filter.include_suspect = true;
      // Makes the report from the calls, so it changes once a month is archived. Tests can
      // therefore compare it only after the calls are back.
      q.from_rows = true;
      out.push_back(store->Report(q));
    }
    return out;
  }

  std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // With the error code passed in, a folder that does not exist gives an empty list and no
    // exception. The names are sorted because a folder is read in no fixed order.
    for (const auto& e : std::filesystem::directory_iterator(folder, error)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Members are destroyed in reverse order, so the store goes before the clock it was given a
  // pointer to and before the folder its file lies in.
  TestDir dir;
  FakeClock clock;
  std::string database;
  std::unique_ptr<Store> store;
  Fixture rows;
  ArchiveOptions options;
};

// Each TEST_P runs once per store. The parameter becomes part of the test's name, where GoogleTest
// accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Stores, ArchiveTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

// Takes a picture of rows and reports first, archives two of the three months, checks what is
// left, and then restores and compares with the picture. The totals have to be equal at each
// stage, the rows only at the end.
TEST_P(ArchiveTest, ArchiveThenRestoreGivesBackTheSameRowsAndTheTotalsNeverMove) {
  const std::vector<CallRecord> calls = Calls();
  const std::vector<RecordLine> lines = Lines();
  const auto totals = TotalsReports();
  const auto from_rows = RowReports();
  ASSERT_EQ(calls.size(), 36u);

  const std::string folder = dir / "archive";
  // The month given is a bound that is not itself included: March has rows but is not listed.
  ASSERT_EQ(store->MonthsWithRows("2026-03"), (std::vector<std::string>{"2026-01", "2026-02"}));
  for (const std::string month : {"2026-01", "2026-02"}) {
    const MonthArchive a = ArchiveMonth(*store, month, folder, clock, options);
    EXPECT_EQ(a.calls, 12);
    EXPECT_EQ(a.calls_removed, 12);
    EXPECT_EQ(a.lines_removed, a.lines);
    EXPECT_EQ(a.calls_file, ArchiveCallsFile(std::filesystem::absolute(folder), month));
    // The month's emptied partitions are gone.
    EXPECT_EQ(a.partitions_dropped, GetParam() == "postgresql");
  }
  EXPECT_EQ(FilesIn(folder),
            (std::vector<std::string>{"calls-2026-01.csv.zst", "calls-2026-02.csv.zst",
                                      "lines-2026-01.csv.zst", "lines-2026-02.csv.zst"}));
  // The calls' columns are those of `calls --format csv` with a tariff, first.
  {
    std::ifstream in(ArchiveCallsFile(folder, "2026-01"), std::ios::binary);
    const std::string packed((std::istreambuf_iterator<char>(in)), {});
    // The unpacked file has to fit these 64 KiB. If the fixture outgrows them, ZSTD_decompress
    // returns an error and the assertion below stops the test.
    std::string text(1 << 16, '\0');
    const size_t n = ZSTD_decompress(text.data(), text.size(), packed.data(), packed.size());
    ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
    text.resize(n);
    Tariff tariff;
    tariff.set = true;
    // With no calls, only the header line comes back; the tariff is marked as set so that the
    // price columns are in it.
    const std::string header = CallsCsv({}, tariff);
    // The last two characters, the line end, are left out of the comparison because the archive's
    // header goes on with more columns at that point.
    EXPECT_EQ(text.substr(0, header.size() - 2), header.substr(0, header.size() - 2));
    EXPECT_THAT(text, HasSubstr(",call_key,line_key,received_at,suspect,rate,tariff,rated_at\r\n"));
    EXPECT_THAT(text, HasSubstr(",Ana Kovač,Sales,CC-1,"));
  }
  // Only March is left, with its lines; the totals answer as before.
  for (const CallRecord& c : Calls()) EXPECT_EQ(c.start_date.substr(0, 7), "2026-03") << c.key;
  EXPECT_EQ(Calls().size(), 12u);
  std::map<std::string, std::string> month_of_call;
  // A line with a call belongs to the month of the call, not to that of its receipt. February's
  // last line was received on 2026-03-01 but must be gone with February; judged by its own date it
  // would be expected among March's.
  for (const CallRecord& c : calls) month_of_call[c.key] = c.start_date.substr(0, 7);
  std::vector<RecordLine> march;
  for (const RecordLine& l : lines) {
    const std::string month =
        l.call_key.empty() ? l.received_at.substr(0, 7) : month_of_call[l.call_key];
    if (month == "2026-03") march.push_back(l);
  }
  // Both sides are in order of key: `march` was picked from a list that Lines() had already
  // sorted.
  EXPECT_EQ(Lines(), march);
  EXPECT_GT(march.size(), 12u);
  EXPECT_EQ(TotalsReports(), totals);
  EXPECT_TRUE(store->MonthsWithRows("2026-03").empty());
  const std::vector<ArchivedMonth> archived = store->ArchivedMonths();
  ASSERT_EQ(archived.size(), 2u);
  EXPECT_EQ(archived[0].month, "2026-01");
  EXPECT_FALSE(archived[0].deleting);
  EXPECT_EQ(archived[0].calls, 12);
  // A period that only touches part of a month finds it, and an empty bound is open: from
  // 2026-02-01 with no end finds February alone, no bounds find both.
  EXPECT_EQ(ArchivedInPeriod(archived, "2026-01-15", "2026-01-20").size(), 1u);
  EXPECT_EQ(ArchivedInPeriod(archived, "2026-02-01", "").size(), 1u);
  EXPECT_EQ(ArchivedInPeriod(archived, "", "").size(), 2u);
  EXPECT_TRUE(ArchivedInPeriod(archived, "2026-03-01", "2026-03-31").empty());

  // Back, twice: the second time finds every key there.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (const ArchivedMonth& m : archived) {
      // `archived` was read before the first restore, so it still names the files in the second
      // round, when the store's own list is empty. That is also why `was_archived` holds only in
      // the first round.
      const MonthRestore r = RestoreArchive(*store, m.file, clock, options);
      EXPECT_EQ(r.calls, 12);
      EXPECT_EQ(r.calls_added, round == 0 ? 12 : 0);
      EXPECT_EQ(r.lines_added, round == 0 ? m.lines : 0);
      EXPECT_EQ(r.was_archived, round == 0);
    }
    EXPECT_EQ(Calls(), calls);
    EXPECT_EQ(Lines(), lines);
    EXPECT_EQ(TotalsReports(), totals);
    // These come from the calls, names and departments included, so they show that restored rows
    // also report as before.
    EXPECT_EQ(RowReports(), from_rows);
    EXPECT_TRUE(store->ArchivedMonths().empty());
  }
}

// The opposite of restoring where the month was archived: there the totals were kept and must not
// be added again, here the store never counted January and they have to be.
TEST_P(ArchiveTest, AFileIntoAStoreThatNeverHadItsMonthAddsItsTotals) {
  const auto totals = TotalsReports();
  const MonthArchive a = ArchiveMonth(*store, "2026-01", dir / "a", clock, options);
  // Another database, of the same calls but January.
  database = GetParam() == "sqlite" ? dir / "other.db" : testing::SharedPgCluster().NewDatabase();
  std::unique_ptr<Store> other = Open();
  // Calls 0 to 11 are January's, so the copy starts at 12. It gets neither lines nor directory
  // entries, and the reports compared here do not need them.
  for (size_t i = 12; i < rows.calls.size(); ++i) ASSERT_TRUE(other->AddCall(rows.calls[i]).ok());
  // TotalsReports reads `store`, so the new database has to take that place. The first store stays
  // open in `other` until the test ends.
  std::swap(store, other);
  RestoreArchive(*store, a.calls_file, clock, options);
  EXPECT_EQ(TotalsReports(), totals);
}

// Two separate refusals: a file already in the way, and a month the store has on record as
// archived.
TEST_P(ArchiveTest, AnArchiveThereIsNotOverwrittenNorAMonthArchivedTwice) {
  const std::string folder = dir / "archive";
  std::filesystem::create_directories(folder);
  { std::ofstream(ArchiveCallsFile(folder, "2026-01")) << "someone's file"; }
  const std::vector<CallRecord> calls = Calls();
  try {
    ArchiveMonth(*store, "2026-01", folder, clock, options);
    FAIL() << "archived over a file";
  } catch (const ArchiveError& e) {
    EXPECT_THAT(e.what(), HasSubstr("exists already: it is not overwritten; nothing of 2026-01 "
                                    "was removed from the store"));
  }
  EXPECT_EQ(Calls(), calls);
  std::ifstream kept(ArchiveCallsFile(folder, "2026-01"));
  // The message alone would not prove it, so the file is read back to see that its content was
  // left as it was.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "someone's file");

  ArchiveMonth(*store, "2026-02", folder, clock, options);
  try {
    // Another folder is used on purpose: no file is in the way there, so the refusal can only come
    // from the store's record of the month.
    ArchiveMonth(*store, "2026-02", dir / "elsewhere", clock, options);
    FAIL() << "archived a month twice";
  } catch (const ArchiveError& e) {
    EXPECT_THAT(e.what(), HasSubstr("2026-02 was archived already"));
  }
}

// All cases share one store and one folder, one after the other. Whatever a failed run left behind
// would show in the checks at the end of its own round.
TEST_P(ArchiveTest, AFailureAtAnyFileStepRemovesNothingAndLeavesNoFile) {
  const struct {
    FailingFiles::Step step;
    int error;
    const char* says;
  } kCases[] = {
      {FailingFiles::kCreate, EACCES, "cannot create a file in"},
      {FailingFiles::kWrite, ENOSPC, "No space left on device"},
      {FailingFiles::kSync, EIO, "cannot sync"},
      {FailingFiles::kClose, ENOSPC, "cannot close"},
      {FailingFiles::kRename, EXDEV, "in place"},
      {FailingFiles::kSyncFolder, EIO, "cannot sync the folder"},
  };
  const std::vector<CallRecord> calls = Calls();
  const std::vector<RecordLine> lines = Lines();
  const std::string folder = dir / "archive";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.says);
    // The options hold only a pointer to this object, so it has to live until ArchiveMonth
    // returns.
    FailingFiles files(c.step, c.error);
    ArchiveOptions failing = options;
    failing.files = &files;
    try {
      ArchiveMonth(*store, "2026-01", folder, clock, failing);
      FAIL() << "archived";
    } catch (const ArchiveError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.says));
      EXPECT_THAT(e.what(), HasSubstr("nothing of 2026-01 was removed from the store"));
    }
    EXPECT_EQ(Calls(), calls);
    EXPECT_EQ(Lines(), lines);
    EXPECT_TRUE(store->ArchivedMonths().empty());
    // The list takes in files of any name, so a forgotten temporary file fails the test just as a
    // finished archive would.
    EXPECT_TRUE(FilesIn(folder).empty());
  }
  // A folder that cannot be made (a file stands in its way).
  { std::ofstream(dir / "plain") << "x"; }
  // "plain" is an ordinary file, so no folder can be made beneath it and the run has to end before
  // any row is touched.
  EXPECT_THROW(ArchiveMonth(*store, "2026-01", dir / "plain/archive", clock, options),
               ArchiveError);
  EXPECT_EQ(Calls(), calls);
  // Once nothing fails, the month goes.
  ArchiveMonth(*store, "2026-01", folder, clock, options);
  // 36 calls less January's 12. This also shows that none of the failed runs left a record that
  // would make the month count as archived.
  EXPECT_EQ(Calls().size(), 24u);
}

// Stops January's removal twice. The first time the file is restored over the half-removed month,
// the second time a new run finishes the removal.
TEST_P(ArchiveTest, ARunStoppedWhileRemovingRowsLosesNothingAndTheNextGoesOn) {
  const std::vector<CallRecord> calls = Calls();
  const std::string folder = dir / "archive";
  // One batch is let through. With 12 calls in the month and 5 rows a batch, some calls are then
  // gone and some are still there.
  StoppingArchive stopping(*store, 1);
  try {
    ArchiveMonth(stopping, "2026-01", folder, clock, options);
    FAIL() << "did not stop";
  } catch (const ArchiveError& e) {
    EXPECT_THAT(e.what(), HasSubstr("the next `pbxhost archive` of the month goes on"));
  }
  ASSERT_EQ(store->ArchivedMonths().size(), 1u);
  // The mark says that the month's files are there but its rows are not all removed; it is what a
  // later run has to go by.
  EXPECT_TRUE(store->ArchivedMonths()[0].deleting);
  // Every call of January is in the store or in the file, none in neither.
  std::set<std::string> keys;
  for (const CallRecord& c : Calls()) keys.insert(c.key);
  // What is missing from the store was removed by the stopped run. It must be more than none and
  // less than the whole month, or the stop did not come in the middle.
  const long long gone = 36 - static_cast<long long>(keys.size());  // one batch
  EXPECT_GT(gone, 0);
  EXPECT_LT(gone, 12);
  const MonthRestore back = RestoreArchive(*store, ArchiveCallsFile(
      std::filesystem::absolute(folder), "2026-01"), clock, options);
  // Only the missing calls are added, since the others are found by their keys. The record of the
  // month goes too, so January can be archived afresh below.
  EXPECT_EQ(back.calls_added, gone);
  EXPECT_EQ(Calls(), calls);
  EXPECT_TRUE(store->ArchivedMonths().empty());

  // Stopped again, and then gone on with.
  std::filesystem::remove_all(folder);
  // The folder was emptied first because the files of the first run would still be there, and an
  // existing archive is not overwritten.
  StoppingArchive again(*store, 1);
  EXPECT_THROW(ArchiveMonth(again, "2026-01", folder, clock, options), ArchiveError);
  // February and March make up 24 calls, so the rest is what the stopped run left of January.
  const long long left = static_cast<long long>(Calls().size()) - 24;
  EXPECT_LT(left, 12);
  // The file of the stopped run is in the folder, yet this is no refusal: the mark in the store
  // makes the run go on with it. `calls_removed` counts only what this run removed.
  const MonthArchive resumed = ArchiveMonth(*store, "2026-01", folder, clock, options);
  EXPECT_TRUE(resumed.resumed);
  EXPECT_EQ(resumed.calls_removed, left);
  EXPECT_EQ(Calls().size(), 24u);
  // The month stays on record as archived; only the mark is cleared.
  EXPECT_FALSE(store->ArchivedMonths()[0].deleting);
}

TEST_P(ArchiveTest, AWriterOnAnotherConnectionKeepsWritingDuringAnArchive) {
  // A month of a few thousand calls, loaded in bulk.
  store->PrepareMonths("2025-11", 0);
  std::vector<CallRecord> bulk;
  for (int i = 0; i < 3000; ++i) {
    // Copies one call with its price and extension and changes the key, without which they would
    // all be the same call. The line key is emptied because no line is stored for them.
    CallRecord c = rows.calls[0];
    c.key = "bulk-" + std::to_string(i);
    c.line_key = "";
    // 3000 calls over 30 days make 100 a day. The zero is put before days 1 to 9: i % 30 = 8 gives
    // "09" and 9 gives "10".
    c.start_date = "2025-11-" + std::string(i % 30 < 9 ? "0" : "") + std::to_string(i % 30 + 1);
    bulk.push_back(c);
  }
  for (size_t i = 0; i < bulk.size(); i += 500) {
    // Every slice is a full 500, so the number of calls has to stay a multiple of 500 or the last
    // one would run past the end. `true` has the calls counted in the totals.
    store->RestoreCalls({bulk.begin() + i, bulk.begin() + i + 500}, true);
  }
  // The writer waits at most a second for a lock, as a collector's write
  // would before it spools.
  std::unique_ptr<Store> writer = Open(1000);
  // The flag and counters are used by both threads and so are atomic. `failure` is a plain string:
  // the collector writes it once, and it is read only after the join.
  std::atomic<bool> done{false};
  std::atomic<int> written{0}, failed{0};
  std::string failure;
  std::thread collector([&] {
    for (int i = 0; !done; ++i) {
      CallRecord c = rows.calls[0];
      c.key = "live-" + std::to_string(i);
      c.line_key = "";
      // Now and then a late call of the very month being archived.
      c.start_date = i % 10 == 0 ? "2025-11-15" : "2026-04-01";
      const WriteResult r = writer->AddCall(c);
      if (r.ok()) {
        ++written;
      } else if (failed++ == 0) {
        failure = r.error;
      }
      // Paced as a busy collector at twice the fastest line's rate (a
      // writer with no pause at all leaves SQLite's lock to nobody else).
      std::this_thread::sleep_for(std::chrono::microseconds(2500));
    }
  });
  // The other tests pass the fake clock. Here a second thread works in real time, so the archive
  // is given the real clock as well.
  SystemClock real;
  ArchiveOptions small = options;
  small.batch_rows = 200;
  small.pause = std::chrono::milliseconds(20);
  MonthArchive a;
  try {
    a = ArchiveMonth(*store, "2025-11", dir / "archive", real, small);
  } catch (...) {
    // The thread must be stopped and joined before the exception leaves: destroying a thread that
    // can still be joined ends the whole program.
    done = true;
    collector.join();
    throw;
  }
  // Some writes after the archive, so that it surely ran beside them.
  const int at_end = written;
  while (written < at_end + 20) std::this_thread::yield();
  done = true;
  collector.join();
  EXPECT_EQ(failed, 0) << failure;
  // The late calls keep the month's partitions (PostgreSQL).
  EXPECT_FALSE(a.partitions_dropped);
  EXPECT_EQ(a.calls_removed, a.calls);
  // Late calls that came in before the month was read are in the file as well, so the number can
  // be above 3000 but not below.
  EXPECT_GE(a.calls, 3000);
  // The late calls the archive did not write stay; those it wrote are gone.
  CallFilter november;
  november.from = "2025-11-01";
  november.to = "2025-11-30";
  // Every tenth write, starting with the first, was a November call, so their number is written /
  // 10 rounded up: 21 writes have three, at i = 0, 10 and 20. This relies on no write having
  // failed, since only then do `i` and `written` keep step.
  EXPECT_EQ(store->CountCalls(november), 3000 + (written + 9) / 10 - a.calls);

}

// The month is read from a file name only if the whole name fits. The bad ones each miss in one
// way: month 13, a lines file, no .zst, a month of one digit, and a temporary ending.
TEST(ArchiveNames, MonthsFilesAndTheRetentionRule) {
  EXPECT_EQ(ArchiveMonthOf("/x/calls-2026-01.csv.zst"), "2026-01");
  for (const char* bad : {"/x/calls-2026-13.csv.zst", "lines-2026-01.csv.zst", "calls-2026-01.csv",
                          "calls-2026-1.csv.zst", "calls-2026-01.csv.zst.tmp-abc"}) {
    EXPECT_EQ(ArchiveMonthOf(bad), std::nullopt) << bad;
  }
  const struct {
    LocalTime now;
    int months;
    const char* start;
  } kCases[] = {
      {{2027, 3, 15}, 12, "2026-03"}, {{2027, 3, 15}, 0, ""},  {{2027, 1, 1}, 1, "2026-12"},
      {{2027, 12, 31}, 11, "2027-01"}, {{2027, 1, 31}, 25, "2024-12"},
  };
  // The start is the current month less the months to keep, whatever the day: March 2027 less 12
  // is 2026-03, January 2027 less 25 is 2024-12. Zero months gives an empty text, which is no
  // start at all.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.months);
    EXPECT_EQ(RetentionStart(c.now, c.months), c.start);
  }
}

}  // namespace
}  // namespace pbxhost
