/*
 * Checks the policy end to end: text is parsed into a Policy, or refused with the line at fault,
 * and an engine then applies that policy to calls kept in a real SQLite store. In the engine tests
 * a call goes through the writer, which stores it and lets the engine see it, while Tick does the
 * work that depends on the time. What the engine decided is read back from the store's requests
 * and from the alert sink. A fake clock moves only when a test moves it. The store outlives the
 * engine, so building a new engine over it stands for a restart and shows that no action is taken
 * twice.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/policy/policy.h"
#include "host/requests/requests.h"
#include "testkit/fake_clock.h"
#include "testkit/test_dir.h"

namespace pbxhost::policy {
namespace {

using pbxhost::testing::FakeClock;
using pbxhost::testing::TestDir;

// Each profile name stands with its category code. A policy may name only these, and a queued
// request carries the code: a bar to "local" is stored with category "3".
const std::vector<Profile> kProfiles = {
    {"barred", "9"}, {"local", "3"}, {"night", "4"}, {"open", "5"}};

// Keeps the alerts in the order they were raised. The fixture owns the sink and hands the same one
// to each new engine, so counts made after a restart cover the runs before it too.
class RecordingSink : public AlertSink {
 public:
  void Raise(const PolicyAlert& alert) override { raised.push_back(alert); }
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    for (const PolicyAlert& a : raised) keys.push_back(a.key);
    return keys;
  }
  std::vector<PolicyAlert> raised;
};

// ---- reading the policy ----

TEST(PolicyFileTest, APolicyThatCannotMeanOneThingIsRefusedWithItsLine) {
  const struct {
    const char* name;
    const char* text;
    const char* says;
  } kCases[] = {
      {"unknown profile",
       "[[budget]]\nname = \"b\"\nperiod = \"day\"\nlimit = \"1.00\"\nbarProfile = \"closed\"\n"
       "restoreProfile = \"open\"\n",
       "p.toml:5: budget \"b\": barProfile \"closed\" is not one of [profiles]"},
      {"bad period",
       "[[budget]]\nname = \"b\"\nperiod = \"year\"\nlimit = \"1.00\"\nbarProfile = \"local\"\n"
       "restoreProfile = \"open\"\n",
       "p.toml:3: budget \"b\": period \"year\" must be day, week or month"},
      {"limit a float",
       "[[budget]]\nname = \"b\"\nperiod = \"day\"\nlimit = 1.5\nbarProfile = \"local\"\n"
       "restoreProfile = \"open\"\n",
       "p.toml:4: budget \"b\": limit must be a decimal"},
      {"limit not a decimal",
       "[[budget]]\nname = \"b\"\nperiod = \"day\"\nlimit = \"1,50\"\nbarProfile = \"local\"\n"
       "restoreProfile = \"open\"\n",
       "p.toml:4: budget \"b\": limit must be a decimal"},
      {"limit and pulses",
       "[[budget]]\nname = \"b\"\nperiod = \"day\"\nlimit = \"1\"\nlimitPulses = 5\n"
       "barProfile = \"local\"\nrestoreProfile = \"open\"\n",
       "p.toml:1: budget \"b\" needs a limit"},
      {"unknown key",
       "[[rule]]\nname = \"r\"\naction = \"alert\"\nseconds = 60\nmaxCost = \"3\"\n",
       "p.toml:5: unknown key \"maxCost\" in a [[rule]]"},
      {"two conditions",
       "[[rule]]\nname = \"r\"\naction = \"alert\"\nseconds = 60\nprefixes = [\"0900\"]\n",
       "p.toml:1: rule \"r\" needs one condition"},
      {"bar without a profile", "[[rule]]\nname = \"r\"\naction = \"bar\"\nseconds = 60\n",
       "p.toml:1: rule \"r\" needs barProfile"},
      {"bad hours",
       "[[rule]]\nname = \"r\"\naction = \"alert\"\noutside = \"mon-fri 7-19\"\n",
       "p.toml:4: rule \"r\": outside \"mon-fri 7-19\" must be [DAYS ]HH:MM-HH:MM"},
      {"bad range",
       "[[schedule]]\nname = \"s\"\nextensions = [\"219-210\"]\nat = \"19:00\"\n"
       "profile = \"night\"\n",
       "p.toml:3: schedule \"s\": range \"219-210\" must be"},
      {"bad days",
       "[[schedule]]\nname = \"s\"\nextensions = [\"201\"]\nat = \"weekdays 19:00\"\n"
       "profile = \"night\"\n",
       "p.toml:4: schedule \"s\": at \"weekdays 19:00\" must be [DAYS ]HH:MM"},
      {"schedules meet at one time",
       "[[schedule]]\nname = \"night\"\nextensions = [\"201\", \"210-219\"]\n"
       "at = \"mon-fri 19:00\"\nprofile = \"night\"\n"
       "[[schedule]]\nname = \"late\"\nextensions = [\"215\"]\nat = \"fri-sun 19:00\"\n"
       "profile = \"local\"\n",
       "p.toml:6: schedules \"night\" (line 1) and \"late\" both set 215 at 19:00 on fri, to "
       "night and to local"},
      {"two budgets of one name",
       "[[budget]]\nname = \"b\"\nperiod = \"day\"\nlimit = \"1\"\nbarProfile = \"local\"\n"
       "restoreProfile = \"open\"\n[[budget]]\nname = \"b\"\nperiod = \"day\"\nlimit = \"1\"\n"
       "barProfile = \"local\"\nrestoreProfile = \"open\"\n",
       "p.toml:8: two [[budget]] are named \"b\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    try {
      // ParsePolicy has to throw here. The next line is reached only when it took the text, and it
      // records a failure without ending the loop, so the remaining cases still run.
      ParsePolicy(c.text, "p.toml", kProfiles);
      ADD_FAILURE() << "taken";
    } catch (const PolicyError& e) {
      // A search, not a comparison, because some cases give only the start of the message, such as
      // the one for a bad range.
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

// The example's policy, commented out as the rest of its settings, reads
// as it stands once its tables are uncommented.
TEST(PolicyFileTest, TheInstalledExamplesPolicyMeansOneThing) {
  const std::string text = pbxhost::testing::ReadFile(PBXHOST_EXAMPLE_CONFIG);
  // The leading newline makes the heading match only at the start of a line. The text cut from
  // here begins with that newline, so the first line read is an empty one.
  const size_t from = text.find("\n# The policy:");
  ASSERT_NE(from, std::string::npos);
  std::string policy;
  std::stringstream lines(text.substr(from));
  std::string line;
  while (std::getline(lines, line)) {
    // A setting is commented out with no space after the sign, while prose has one. "#name = ..."
    // loses its sign and becomes a setting, "# The policy" stays a comment, and a lone "#" is left
    // as it is by the size check.
    if (line.size() > 1 && line[0] == '#' && line[1] != ' ') line.erase(0, 1);
    policy += line + "\n";
  }
  const Policy p = ParsePolicy(policy, "pbxhost.toml.example", kProfiles);
  EXPECT_EQ(p.budgets.size(), 2u);
  EXPECT_EQ(p.rules.size(), 3u);
  EXPECT_EQ(p.schedules.size(), 2u);
  EXPECT_EQ(p.budgets[0].covers.department, "Sales");
  EXPECT_EQ(p.schedules[0].covers.Listed().size(), 11u);
}

// Schedules a and b set 201 at 19:00 to different profiles but share no day. Schedules a and c
// share Friday but set the same profile. Neither pair contradicts itself, so all three are taken.
TEST(PolicyFileTest, SchedulesAtOneTimeToOneProfileOrOnOtherDaysMeanOneThing) {
  const Policy p = ParsePolicy(
      "[[schedule]]\nname = \"a\"\nextensions = [\"201\"]\nat = \"mon-fri 19:00\"\n"
      "profile = \"night\"\n"
      "[[schedule]]\nname = \"b\"\nextensions = [\"201\"]\nat = \"sat-sun 19:00\"\n"
      "profile = \"local\"\n"
      "[[schedule]]\nname = \"c\"\nextensions = [\"201\"]\nat = \"fri 19:00\"\n"
      "profile = \"night\"\n",
      "p.toml", kProfiles);
  ASSERT_EQ(p.schedules.size(), 3u);
  // The days are a bit mask with Monday as bit 0: Monday to Friday are bits 0 to 4, 0x1f, and
  // Saturday and Sunday are bits 5 and 6, 0x60.
  EXPECT_EQ(p.schedules[0].days, 0x1fu);
  EXPECT_EQ(p.schedules[1].days, 0x60u);
  // The time of day is kept in minutes since midnight, so 19:00 is 1140.
  EXPECT_EQ(p.schedules[0].minute, 19 * 60);
}

// A date may come with or without a time of day. Weeks run from Monday to Sunday, so the Monday,
// the Friday and the Sunday of one week give the same name, and 2027-01-01 falls in a week that
// began in the year before. The month cases cover a leap year's February and the end of a year.
TEST(PolicyFileTest, PeriodsRunFromTheirFirstDay) {
  const struct {
    Period period;
    const char* date;
    const char* name;
    const char* first;
    const char* last;
  } kCases[] = {
      {Period::kDay, "2026-03-20 12:00:00", "day 2026-03-20", "2026-03-20", "2026-03-20"},
      {Period::kWeek, "2026-03-20", "week 2026-03-16", "2026-03-16", "2026-03-22"},
      {Period::kWeek, "2026-03-16", "week 2026-03-16", "2026-03-16", "2026-03-22"},
      {Period::kWeek, "2026-03-22", "week 2026-03-16", "2026-03-16", "2026-03-22"},
      {Period::kWeek, "2027-01-01", "week 2026-12-28", "2026-12-28", "2027-01-03"},
      {Period::kMonth, "2028-02-10", "month 2028-02", "2028-02-01", "2028-02-29"},
      {Period::kMonth, "2026-12-31", "month 2026-12", "2026-12-01", "2026-12-31"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.date);
    EXPECT_EQ(PeriodOf(c.period, c.date), c.name);
    std::string first, last;
    // Both dates belong to the period, so a day begins and ends on the same date.
    PeriodDates(c.period, c.date, &first, &last);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(last, c.last);
  }
}

// ---- the engine over a real store ----

class PolicyEngineTest : public ::testing::Test {
 protected:
  PolicyEngineTest() {
    OpenOptions open;
    open.create = true;
    open.exchange = "main";
    // The store takes its time from the same fake clock as the engine, so moving the clock moves
    // both.
    open.clock = &clock;
    store = OpenStore(dir / "policy.db", open);
  }

  // Changes the policy but not the store: calls and requests from an earlier policy in the same
  // test are still there and still count.
  void Use(const std::string& text) {
    policy = std::make_unique<Policy>(ParsePolicy(text, "p.toml", kProfiles));
    Restart();
  }
  // A new engine over the same store: as after a restart of the host.
  void Restart() {
    engine = std::make_unique<PolicyEngine>(*policy, *store, "main", kProfiles, sink, clock,
                                            [this](const std::string& line) {
                                              log.push_back(line);
                                            });
    // The writer is built on one engine, so a new engine needs a new writer. With the old one,
    // stored calls would go to an engine that no longer exists.
    writer = std::make_unique<PolicyWriter>(*store, *engine);
  }

  // A call of `extension` now (or at `at`), costing `cents`.
  CallRecord Call(const std::string& extension, long long cents, const std::string& number = "021555",
                  const std::string& at = "", long long seconds = 60, int pulses = 1) {
    CallRecord c;
    // The counter makes each key unique, so two records made here are never duplicates. To store a
    // duplicate, a test has to pass the same record twice.
    c.key = "call-" + std::to_string(++calls);
    c.exchange = "main";
    // The time must be written in full, as "2026-03-20 12:00:00": characters 0 to 9 are the date
    // and 11 to 18 the time. A date alone would make the second substr throw.
    const std::string when = at.empty() ? DateTimeText(clock.Now()) : at;
    c.start_date = when.substr(0, 10);
    c.start_time = when.substr(11, 8);
    c.duration_seconds = seconds;
    c.extension = extension;
    c.dialled_number = number;
    c.pulses = pulses;
    c.received_at = when;
    // The destination follows from the number as dialled: "0044207" starts with "00" and is
    // international, while "021555" and "0901555" are national.
    c.price.destination = number.rfind("00", 0) == 0 ? "international" : "national";
    c.price.cost_cents = cents;
    c.price.rated_at = when;
    return c;
  }
  void Store(const CallRecord& call) {
    // ASSERT_EQ leaves only this helper, not the test that called it. A failed store is recorded,
    // but the test goes on.
    ASSERT_EQ(writer->AddCall(call).status, WriteStatus::kOk);
  }

  // "bar 201 local budget day", one per request, oldest first.
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    for (const Request& r : store->FindRequests({"main", "", ""})) {
      // Code 66 reads as "permit" and any other code as "bar". The last word is whoever asked: the
      // name of a budget, rule or schedule, or the user of a command, as in "permit 201 open
      // command-line alice".
      out.push_back(std::string(r.code == "66" ? "permit " : "bar ") + r.directory_number + " " +
                    r.profile + " " + RequestOriginName(r.origin) + " " + r.requested_by);
    }
    return out;
  }

  // The order of the members matters. They are destroyed from the last to the first, so the writer
  // goes before the engine, the engine before the policy and store it was built on, and the store
  // before the clock it points to and the directory that holds its file.
  TestDir dir;
  FakeClock clock;  // Friday 2026-03-20 12:00:00
  // The type is written with its namespace because the method Store hides the plain name inside
  // this class.
  std::unique_ptr<pbxhost::Store> store;
  std::unique_ptr<Policy> policy;
  RecordingSink sink;
  std::vector<std::string> log;
  std::unique_ptr<PolicyEngine> engine;
  std::unique_ptr<PolicyWriter> writer;
  int calls = 0;
};

// In cents the limit is 100 and the warning comes at 50 percent of it, 50. The budget names no
// extensions or department, and it is kept for each extension by itself.
constexpr const char* kDayBudget =
    "[[budget]]\nname = \"daily\"\nperiod = \"day\"\nlimit = \"1.00\"\nwarnPercent = 50\n"
    "barProfile = \"local\"\nrestoreProfile = \"open\"\n";

TEST_F(PolicyEngineTest, ABudgetWarnsOnceBarsOnceAndRestoresAtTheNextPeriodsStart) {
  Use(kDayBudget);
  // Both lists are totals so far, not what the step added. The calls bring the spend to 40, 70,
  // 110 and 150 cents: 70 passes the warning at 50, 110 passes the limit of 100, and 150 adds
  // nothing because both actions were taken for this day.
  const struct {
    const char* step;
    long long cents;  // a call of 201 of this cost; -1: a day later, a tick
    std::vector<std::string> requests;
    std::vector<std::string> alerts;
  } kSteps[] = {
      {"under the warning", 40, {}, {}},
      {"past the warning", 30, {}, {"budget|daily|201|day 2026-03-20|warn"}},
      {"over the limit",
       40,
       {"bar 201 local budget daily"},
       {"budget|daily|201|day 2026-03-20|warn", "budget|daily|201|day 2026-03-20|bar"}},
      {"over it again",
       40,
       {"bar 201 local budget daily"},
       {"budget|daily|201|day 2026-03-20|warn", "budget|daily|201|day 2026-03-20|bar"}},
      {"the next day",
       -1,
       {"bar 201 local budget daily", "permit 201 open budget daily"},
       {"budget|daily|201|day 2026-03-20|warn", "budget|daily|201|day 2026-03-20|bar"}},
      {"and a minute later",
       -1,
       {"bar 201 local budget daily", "permit 201 open budget daily"},
       {"budget|daily|201|day 2026-03-20|warn", "budget|daily|201|day 2026-03-20|bar"}},
  };
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.step);
    if (s.cents >= 0) {
      Store(Call("201", s.cents));
    } else {
      // The first of the two steps finds the clock on the 20th and moves it to 00:00:30 of the
      // 21st. The second finds the 21st and moves it one minute on, to show that the permit is not
      // queued again.
      clock.Set(clock.Now().day == 20 ? LocalTime{2026, 3, 21, 0, 0, 30}
                                      : LocalTime{2026, 3, 21, 0, 1, 30});
      // No call arrives on the new day, so the restoring permit can come only from the tick.
      engine->Tick();
    }
    EXPECT_EQ(Requests(), s.requests);
    EXPECT_EQ(sink.Keys(), s.alerts);
  }
  const std::vector<Request> rows = store->FindRequests({"main", "", ""});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].reason, "spent 1.10 of 1.00 (110 %) in day 2026-03-20");
  EXPECT_EQ(rows[0].category, "3");
  EXPECT_EQ(rows[1].reason, "a new day (day 2026-03-21): the bar of day 2026-03-20 ends");
  // The warning was raised first, so the bar's alert is the second in the sink.
  EXPECT_NE(sink.raised[1].body.find("Barred to local: 201"), std::string::npos)
      << sink.raised[1].body;
}

// One call of 120 cents passes both the warning at 50 and the limit at 100, so it raises two
// alerts and queues one bar. Nothing that follows on the same day may add to either.
TEST_F(PolicyEngineTest, EachActionIsTakenOnceAcrossARestartAndACallStoredAgain) {
  Use(kDayBudget);
  Store(Call("201", 120));
  ASSERT_EQ(Requests().size(), 1u);
  ASSERT_EQ(sink.raised.size(), 2u);
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    Restart();
    // The same spend seen again: another call, and one the spool hands
    // in once more (the store took it already).
    Store(Call("201", 10));
    const CallRecord again = Call("201", 10);
    // This goes to the engine directly and not through the writer, so the engine is told of a call
    // while the store's spend stays as it was.
    engine->OnCallStored(again);
    engine->Tick();
    EXPECT_EQ(Requests(), (std::vector<std::string>{"bar 201 local budget daily"}));
    EXPECT_EQ(sink.raised.size(), 2u);
  }
  const CallRecord same = Call("201", 50);
  Store(same);
  // The second AddCall carries the same key, so the store reports a duplicate.
  EXPECT_EQ(writer->AddCall(same).status, WriteStatus::kDuplicate);
  clock.Set({2026, 3, 21, 0, 0, 5});
  // The first run after midnight queues the permit. The second starts with no memory of it and
  // must learn from the store that the day's bar has been ended.
  for (int run = 0; run < 2; ++run) {
    Restart();
    engine->Tick();
  }
  EXPECT_EQ(Requests(), (std::vector<std::string>{"bar 201 local budget daily",
                                                  "permit 201 open budget daily"}));
}

TEST_F(PolicyEngineTest, ABudgetOfListedExtensionsBarsEveryOneOfThemOnItsPulses) {
  // The listed extensions share one limit: 60 pulses of 210 and 41 of 201 make 101 of 100. The bar
  // then covers the whole list, including 211 and 212, which made no call, and one alert stands
  // for all four.
  Use("[[budget]]\nname = \"team\"\nextensions = [\"201\", \"210-212\"]\nperiod = \"month\"\n"
      "limitPulses = 100\nbarProfile = \"local\"\nrestoreProfile = \"open\"\n");
  Store(Call("210", 0, "021555", "", 60, 60));
  Store(Call("299", 0, "021555", "", 60, 500));  // not covered
  EXPECT_TRUE(Requests().empty());
  Store(Call("201", 0, "021555", "", 60, 41));
  EXPECT_EQ(Requests(), (std::vector<std::string>{
                            "bar 201 local budget team", "bar 210 local budget team",
                            "bar 211 local budget team", "bar 212 local budget team"}));
  ASSERT_EQ(sink.raised.size(), 1u);
  EXPECT_EQ(sink.raised[0].key, "budget|team|listed|month 2026-03|bar");
  EXPECT_NE(sink.raised[0].subject.find("101 pulses of 100 pulses"), std::string::npos);
  const std::vector<BudgetState> states = engine->Budgets();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].state, "barred");
  EXPECT_EQ(states[0].percent, 101);
  // The period, and its kind and first day for a page that words it.
  EXPECT_EQ(states[0].period, "month 2026-03");
  EXPECT_EQ(states[0].period_kind, Period::kMonth);
  EXPECT_EQ(states[0].period_first, "2026-03-01");
}

TEST_F(PolicyEngineTest, ADepartmentBudgetCoversTheDirectorysDepartment) {
  // An entry for the exchange itself goes before one with an empty exchange. On "main", 202
  // therefore belongs to Support, and its call does not count for Sales.
  store->PutDirectoryEntries({{"", "201", "Ann", "Sales", "", ""},
                              {"", "202", "Bob", "Sales", "", ""},
                              {"", "203", "Cy", "Support", "", ""},
                              {"main", "202", "Bob", "Support", "", ""}});
  Use("[[budget]]\nname = \"sales\"\ndepartment = \"Sales\"\nperiod = \"week\"\nlimit = \"2\"\n"
      "barProfile = \"local\"\nrestoreProfile = \"open\"\n");
  EXPECT_NO_THROW(CheckAgainstDirectory(*policy, *store, "main"));
  Store(Call("202", 150));  // Support on this exchange
  Store(Call("201", 150));
  EXPECT_TRUE(Requests().empty());
  // 201 now stands at 1.50 + 0.60 = 2.10, over the limit of 2.
  Store(Call("201", 60));
  EXPECT_EQ(Requests(), (std::vector<std::string>{"bar 201 local budget sales"}));

  // Parsing knows nothing of the directory, so a department that does not exist passes here and is
  // refused only by CheckAgainstDirectory.
  const Policy unknown = ParsePolicy(
      "[[budget]]\nname = \"hr\"\ndepartment = \"HR\"\nperiod = \"week\"\nlimit = \"2\"\n"
      "barProfile = \"local\"\nrestoreProfile = \"open\"\n",
      "p.toml", kProfiles);
  try {
    CheckAgainstDirectory(unknown, *store, "main");
    ADD_FAILURE() << "taken";
  } catch (const PolicyError& e) {
    EXPECT_NE(std::string(e.what()).find("p.toml:1: budget \"hr\": department \"HR\" is not in "
                                         "the directory of exchange main"),
              std::string::npos)
        << e.what();
  }
  // The text alone does not show that these schedules meet. Only the directory tells that 201 is
  // in Sales, so that both would set it at 19:00, to night and to local.
  const Policy meet = ParsePolicy(
      "[[schedule]]\nname = \"a\"\ndepartment = \"Sales\"\nat = \"19:00\"\nprofile = \"night\"\n"
      "[[schedule]]\nname = \"b\"\nextensions = [\"201\"]\nat = \"19:00\"\nprofile = \"local\"\n",
      "p.toml", kProfiles);
  EXPECT_THROW(CheckAgainstDirectory(meet, *store, "main"), PolicyError);
}

TEST_F(PolicyEngineTest, AnExemptExtensionIsNotBarredAgainBeforeItsExemptionEnds) {
  Use(kDayBudget);
  Settings settings;
  settings.exchange = "main";
  settings.profiles = kProfiles;
  Store(Call("201", 120));
  ASSERT_EQ(Requests().size(), 1u);
  // Exempt is given the store and not the engine, so the running engine has to find the exemption
  // in the store. The end is read as 15:00:00, and a permit is queued at once because 201 is
  // barred.
  const std::string said = Exempt(*policy, *store, settings, "201", "2026-03-20 15:00",
                                  "visitor from HQ", "", "alice", clock);
  EXPECT_NE(said.find("201 is exempt from the budgets until 2026-03-20 15:00:00"),
            std::string::npos)
      << said;
  EXPECT_EQ(Requests(), (std::vector<std::string>{"bar 201 local budget daily",
                                                  "permit 201 open command-line alice"}));
  // The spend rises to 2.20 of 1.00. While the exemption lasts this raises an alert but queues no
  // bar.
  Store(Call("201", 100));
  engine->Tick();
  EXPECT_EQ(Requests().size(), 2u) << "exempt";
  EXPECT_EQ(engine->Budgets()[0].state, "exempt");
  // Half a minute past the end of the exemption. The first tick bars 201 again for the spend it
  // already has; the second tick and the next call must add nothing.
  clock.Set({2026, 3, 20, 15, 0, 30});
  engine->Tick();
  engine->Tick();
  Store(Call("201", 10));
  EXPECT_EQ(Requests(), (std::vector<std::string>{"bar 201 local budget daily",
                                                  "permit 201 open command-line alice",
                                                  "bar 201 local budget daily"}))
      << "barred again, once, when the exemption ended";
  // Each bar has its alert, and the call while it was exempt one that says
  // it was not barred.
  std::vector<std::string> said_of_bars;
  for (const PolicyAlert& a : sink.raised) {
    // The subject is cut at its first comma, which leaves the budget, the extension and what was
    // done, without the figures.
    if (a.kind == "budget-bar") said_of_bars.push_back(a.subject.substr(0, a.subject.find(',')));
  }
  EXPECT_EQ(said_of_bars, (std::vector<std::string>{
                              "budget daily: 201 barred",
                              "budget daily: 201 over the limit",
                              "budget daily: 201 barred"}));
  // The clock stands at 2026-03-20, so an exemption that would end on the 19th is refused.
  EXPECT_THROW(Exempt(*policy, *store, settings, "201", "2026-03-19", "", "", "alice", clock),
               SettingsError);
}

TEST_F(PolicyEngineTest, RulesCatchTheCallsTheyDescribe) {
  // A rule is judged by the call's own start time, not by the clock. The cases sit on the edges:
  // 19:00:00 is already outside 07:00-19:00 while 18:59:59 is not, and a call of 3600 seconds does
  // not trip "seconds = 3600" while 3601 does. Where a rule has both hours and a destination, both
  // must fit.
  const struct {
    const char* name;
    const char* rule;
    const char* number;
    const char* at;
    long long seconds;
    bool trips;
  } kCases[] = {
      {"premium", "prefixes = [\"0900\", \"0901\"]", "0901555", "2026-03-20 10:00:00", 30, true},
      {"not premium", "prefixes = [\"0900\"]", "0190055", "2026-03-20 10:00:00", 30, false},
      {"at night", "outside = \"mon-fri 07:00-19:00\"", "021555", "2026-03-20 19:00:00", 30, true},
      {"in the day", "outside = \"mon-fri 07:00-19:00\"", "021555", "2026-03-20 18:59:59", 30,
       false},
      {"on a Saturday", "outside = \"mon-fri 07:00-19:00\"", "021555", "2026-03-21 10:00:00", 30,
       true},
      {"international at night",
       "outside = \"07:00-19:00\"\ndestination = \"international\"", "0044207", "2026-03-20 "
       "22:00:00", 30, true},
      {"national at night", "outside = \"07:00-19:00\"\ndestination = \"international\"",
       "021555", "2026-03-20 22:00:00", 30, false},
      {"long", "seconds = 3600", "021555", "2026-03-20 10:00:00", 3601, true},
      {"not so long", "seconds = 3600", "021555", "2026-03-20 10:00:00", 3600, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Use(std::string("[[rule]]\nname = \"r\"\naction = \"bar\"\nbarProfile = \"barred\"\n") +
        c.rule + "\n");
    // The cases share one store, so requests pile up and each case is measured by the growth it
    // causes.
    const size_t before = Requests().size();
    // Read before Call raises the counter, so the cases use 300, 301 and so on. A fresh extension
    // keeps the bar of an earlier case from affecting this one.
    const std::string extension = std::to_string(300 + calls);
    Store(Call(extension, 10, c.number, c.at, c.seconds));
    const std::vector<std::string> now = Requests();
    ASSERT_EQ(now.size(), before + (c.trips ? 1 : 0));
    if (c.trips) {
      EXPECT_EQ(now.back(), "bar " + extension + " barred rule r");
    }
  }
}

TEST_F(PolicyEngineTest, ABurstOfCallsWithinTheWindowTripsARuleOnce) {
  Use("[[rule]]\nname = \"burst\"\naction = \"alert\"\ncalls = 3\nwithinMinutes = 10\n");
  Store(Call("201", 10, "021555", "2026-03-20 11:40:00"));
  Store(Call("201", 10, "021555", "2026-03-20 11:51:00"));
  Store(Call("202", 10, "021555", "2026-03-20 11:52:00"));
  // For 201 the ten minutes before 11:55 hold the call of 11:51 but not that of 11:40, and the
  // call of 202 counts only for 202. That makes two calls of the three needed.
  Store(Call("201", 10, "021555", "2026-03-20 11:55:00"));
  EXPECT_TRUE(sink.raised.empty()) << "the first call lies outside the window";
  // Now 11:51, 11:55 and 11:58 lie within the window and trip the rule. The call of 11:59 finds
  // enough calls too, but the alert's key names the day, so the day gets one alert.
  Store(Call("201", 10, "021555", "2026-03-20 11:58:00"));
  Store(Call("201", 10, "021555", "2026-03-20 11:59:00"));
  ASSERT_EQ(sink.Keys(), (std::vector<std::string>{"rule|burst|201|day 2026-03-20|alert"}));
  EXPECT_NE(sink.raised[0].subject.find("3 calls within 10 min"), std::string::npos);
  EXPECT_TRUE(Requests().empty()) << "an alert only";
}

TEST_F(PolicyEngineTest, SchedulesSetTheirProfileAtTheirTimeAndNeverLiftABar) {
  Use("[[schedule]]\nname = \"evening\"\nextensions = [\"201\", \"202\"]\n"
      "at = \"mon-fri 19:00\"\nprofile = \"night\"\n"
      "[[schedule]]\nname = \"morning\"\nextensions = [\"201\", \"202\"]\n"
      "at = \"mon-fri 07:00\"\nprofile = \"open\"\n"
      "[[rule]]\nname = \"premium\"\naction = \"bar\"\nbarProfile = \"barred\"\n"
      "prefixes = [\"0900\"]\n");
  clock.Set({2026, 3, 20, 18, 0, 0});
  engine->Tick();  // the morning's time today, not yet carried out
  EXPECT_EQ(Requests(), (std::vector<std::string>{"permit 201 open schedule morning",
                                                  "permit 202 open schedule morning"}));
  // The rule bars 202 between the two schedules. At 19:00 the evening schedule may then set only
  // 201.
  Store(Call("202", 100, "0900123"));
  clock.Set({2026, 3, 20, 18, 59, 1});
  engine->Tick();
  clock.Set({2026, 3, 20, 19, 0, 1});
  engine->Tick();
  engine->Tick();
  Restart();
  engine->Tick();
  EXPECT_EQ(Requests(), (std::vector<std::string>{
                            "permit 201 open schedule morning", "permit 202 open schedule morning",
                            "bar 202 barred rule premium", "permit 201 night schedule evening"}));
  // The schedule's turn for 202 was skipped because of its bar, and the store keeps a mark of
  // that, so a later tick or a restarted engine does not take it up again. 201 was set by a
  // request and has no such mark.
  const std::vector<PolicyMark> passed = store->PolicyMarks("main", "schedule|");
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_EQ(passed[0].kind, "passed");
  EXPECT_EQ(passed[0].key, "schedule|evening|202|2026-03-20 19:00");
  // Saturday and Sunday: nothing; Monday 07:00 the morning again.
  clock.Set({2026, 3, 23, 6, 59, 0});
  engine->Tick();
  EXPECT_EQ(Requests().size(), 4u);
  // The seventh hour exactly is enough: the schedule acts in the minute it names. Friday's bar of
  // 202 came from a rule, and neither the new day nor the new week has ended it.
  clock.Set({2026, 3, 23, 7, 0, 0});
  engine->Tick();
  EXPECT_EQ(Requests().back(), "permit 201 open schedule morning");
  EXPECT_EQ(Requests().size(), 5u) << "202 stays barred";
}

// A store that cannot take the request when the call comes (another
// process holds its write lock): the rule acts at the next tick, once.
TEST_F(PolicyEngineTest, ARequestTheStoreCouldNotTakeIsQueuedAtTheNextTickOnce) {
  OpenOptions open;
  open.exchange = "main";
  open.clock = &clock;
  // With a short wait for the lock, the blocked writes fail quickly. The store is opened again
  // before Use, so the engine is built on this one and not on the one it replaces.
  open.busy_timeout_ms = 50;
  store = OpenStore(dir / "policy.db", open);
  Use("[[rule]]\nname = \"premium\"\naction = \"bar\"\nbarProfile = \"barred\"\n"
      "prefixes = [\"0900\"]\n");
  const CallRecord call = Call("201", 100, "0900123");
  // Stored without the writer, so the engine has not seen the call yet. It is handed over below,
  // once the lock is held.
  ASSERT_EQ(store->AddCall(call).status, WriteStatus::kOk);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "policy.db").c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes SQLite's write lock at once, without waiting for a first write. The call
  // and the tick that follow both meet a store they cannot write to.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  engine->OnCallStored(call);
  engine->Tick();
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_TRUE(Requests().empty());
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.front().find("policy: rule premium, call of 201: cannot queue the request"),
            std::string::npos)
      << log.front();
  // With the lock gone, the first tick queues the bar that was held back and the second finds
  // nothing left to do. All the attempts together raise one alert.
  engine->Tick();
  engine->Tick();
  EXPECT_EQ(Requests(), (std::vector<std::string>{"bar 201 barred rule premium"}));
  EXPECT_EQ(sink.raised.size(), 1u);
}

// A run that stored a call but could not queue its bar (the store failed
// for the policy's reads) and then stopped: the next run holds the calls
// of the last hour against the rules again and queues the bar, once.
TEST_F(PolicyEngineTest, ARunThatStoppedBeforeItsBarHandsItToTheNextRun) {
  OpenOptions open;
  open.exchange = "main";
  open.clock = &clock;
  open.busy_timeout_ms = 50;
  store = OpenStore(dir / "policy.db", open);
  Use("[[rule]]\nname = \"premium\"\naction = \"bar\"\nbarProfile = \"barred\"\n"
      "prefixes = [\"0900\"]\n");
  // At 12:00 this call is 90 minutes old. It matches the rule's prefix, so only the 60 minutes
  // given to RecheckRecent keep 202 from being barred.
  const CallRecord old_call = Call("202", 100, "0900555", "2026-03-20 10:30:00");
  ASSERT_EQ(store->AddCall(old_call).status, WriteStatus::kOk);  // before the window
  const CallRecord call = Call("201", 100, "0900123");
  ASSERT_EQ(store->AddCall(call).status, WriteStatus::kOk);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "policy.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // No tick follows before the restart, so the engine gets no chance to try again and the pending
  // bar is lost with it.
  engine->OnCallStored(call);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ASSERT_TRUE(Requests().empty());
  // The first run finds the call of 201 in the store and queues its bar. The next two check the
  // same call again and must see that it has been dealt with.
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    Restart();  // what the stopped run held in memory is gone
    ASSERT_TRUE(engine->RecheckRecent(std::chrono::minutes(60)));
    engine->Tick();
    EXPECT_EQ(Requests(), (std::vector<std::string>{"bar 201 barred rule premium"}));
  }
  EXPECT_EQ(sink.raised.size(), 1u);
}

// A request given up leaves the extension's state unknown: once the
// exchange has answered another request, the intended one is sent again,
// once.
TEST_F(PolicyEngineTest, ARequestGivenUpIsSentAgainOnceTheExchangeAnswers) {
  Use(kDayBudget);
  LeaseHolder holder;
  ASSERT_TRUE(store->AcquireLease("main", {"test:1", "test", 1, "", 0}, 15, &holder));
  const LeaseToken lease{"main", holder.generation};
  // Plays the part of the exchange's side: takes the oldest waiting request under the lease and
  // ends it with the given outcome. An ASSERT inside leaves only the lambda.
  const auto finish = [&](Outcome outcome) {
    pbxhost::Request taken;
    ASSERT_EQ(store->TakeOldest(lease, &taken), DeliveryResult::kDone);
    ASSERT_EQ(store->Finish(lease, taken.id, 3, outcome), DeliveryResult::kDone);
  };
  Store(Call("201", 150));  // a bar of 201
  finish(Outcome::kGivenUp);
  engine->Tick();
  EXPECT_EQ(Requests().size(), 1u) << "the exchange has not answered since";
  // Moves time on so that the exchange's answer comes later than the request that was given up.
  clock.Advance(std::chrono::seconds(5));
  // A request for another extension is enough: its execution shows that the exchange answers
  // again. The bar of 201 is already finished, so this is the one the next finish takes.
  QueueRequest(*store, "main", kProfiles,
               {"permit", "202", "open", "", "", "", RequestOrigin::kCommandLine, "alice", "", ""},
               clock);
  finish(Outcome::kExecuted);
  engine->Tick();
  engine->Tick();
  Restart();
  engine->Tick();
  EXPECT_EQ(Requests(), (std::vector<std::string>{"bar 201 local budget daily",
                                                  "permit 202 open command-line alice",
                                                  "bar 201 local budget daily"}));
  EXPECT_NE(store->FindRequests({"main", "", ""}).back().reason.find("request #1 was given up"),
            std::string::npos);
}

// The collection host's sink: the budget's warning and bar reach the
// store's alert outbox, each once, however often the engine starts again
// and sees the spend.
TEST_F(PolicyEngineTest, AlertsGoToTheOutboxOnceEach) {
  policy = std::make_unique<Policy>(ParsePolicy(kDayBudget, "p.toml", kProfiles));
  // The engine is built by hand in this test because Restart would give it the recording sink
  // instead of the outbox.
  OutboxAlertSink outbox(*store, "main", [this](const std::string& line) { log.push_back(line); });
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    engine = std::make_unique<PolicyEngine>(*policy, *store, "main", kProfiles, outbox, clock,
                                            [this](const std::string& line) {
                                              log.push_back(line);
                                            });
    writer = std::make_unique<PolicyWriter>(*store, *engine);
    Store(Call("201", 60));
    std::vector<std::string> kinds;
    for (const Alert& a : store->ListAlerts(true)) kinds.push_back(a.kind + " " + a.key);
    // 0.60 of 1.00 warns; 1.20 bars; 1.80 raises nothing new.
    std::vector<std::string> want = {"budget-warn budget|daily|201|day 2026-03-20|warn"};
    if (run > 0) want.push_back("budget-bar budget|daily|201|day 2026-03-20|bar");
    EXPECT_EQ(kinds, want);
  }
  // A key the outbox holds already is the same alert, however it is raised.
  outbox.Raise({"budget|daily|201|day 2026-03-20|warn", "budget-warn", "again", ""});
  EXPECT_EQ(store->ListAlerts(false).size(), 2u);
  // A new alert writes one line to the log. The repeat just raised and those of the three runs
  // write none, which leaves one for the warning and one for the bar.
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.rfind("alert (", 0) == 0; }),
            2);
}

}  // namespace
}  // namespace pbxhost::policy
