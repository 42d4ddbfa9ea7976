/*
 * Checks the argument rules, the working out of due times and the queuing of permits and bars, the
 * last against a store opened in a test directory. Tables of cases carry a piece of the expected
 * text, and a try/catch around the call tells an accepted case from a refused one. The fixture
 * gives the store and QueueRequest one fake clock, so "today" and "tomorrow" come out the same on
 * every run. Its CarriedOut helper takes a request through lease, delivery and finish, which
 * builds the history that a temporary change goes back to. Expected messages name request ids
 * outright, so the order in which a test queues things matters.
 */
#include "host/requests/requests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/settings/settings.h"
#include "testkit/fake_clock.h"
#include "testkit/test_dir.h"

// The cases name only the fields they set; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pbxhost {
namespace {

using ::testing::HasSubstr;

// The bounds are tried from both sides: 16 digits pass and 17 are refused. "201,CAT=1" and
// "1,DIR=2" try to bring a second field in with the value. "č" is short enough, so it is refused
// for its character and not for its length.
TEST(RequestArgumentsTest, NumbersAreDigitsAndCategoriesShortAlphanumerics) {
  for (const char* good : {"201", "0", "1234567890123456"}) {
    EXPECT_NO_THROW(ValidateDirectoryNumber(good)) << good;
  }
  for (const char* bad : {"", "20a", "201,CAT=1", "201;", "12345678901234567", " 201", "-1"}) {
    EXPECT_THROW(ValidateDirectoryNumber(bad), SettingsError) << bad;
  }
  for (const char* good : {"1", "20", "A7", "abcd1234"}) {
    EXPECT_NO_THROW(ValidateCategory(good)) << good;
  }
  for (const char* bad : {"", "1;", "1,DIR=2", "toolongcat", "č", "1 2"}) {
    EXPECT_THROW(ValidateCategory(bad), SettingsError) << bad;
  }
}

TEST(RequestArgumentsTest, AVerdictWordInTheCommandIsRefused) {
  // An exchange that echoes sends the command back; a verdict word in it
  // would read as the exchange's answer.
  EXPECT_EQ(RequestArgumentsProblem("201", "5"), "");
  // One letter short of the verdict word, so this pins that only the whole word is refused.
  EXPECT_EQ(RequestArgumentsProblem("201", "EXECUTE"), "");
  EXPECT_EQ(RequestArgumentsProblem("201", "executed"), "") << "the words are case-sensitive";
  // "EXECUTED" has exactly 8 letters and so meets the category rule; only the check for verdict
  // words can refuse it.
  EXPECT_THAT(RequestArgumentsProblem("201", "EXECUTED"), HasSubstr("verdict word \"EXECUTED\""));
  // With 9 characters both rules are broken, and the length rule is the one expected in the text.
  EXPECT_THAT(RequestArgumentsProblem("201", "xEXECUTED"), HasSubstr("must be 1 to 8"));
  EXPECT_THROW(ValidateRequestArguments("201", "EXECUTED"), SettingsError);
  // Rows put in by hand are checked with the same rules, texts shown escaped.
  EXPECT_THAT(RequestArgumentsProblem("201", "NOT ACCEPTED"), HasSubstr("category \"NOT ACCEPTED\""));
  // The real line break in the number must come out as a backslash and an "n", which keeps the
  // reason on one line.
  EXPECT_THAT(RequestArgumentsProblem("20\n1", "5"), HasSubstr("\"20\\n1\""));
}

// Uses the short overload, which takes a category and no profile. Two requests go in, three are
// refused, and the list at the end must hold just the two.
TEST(QueueRequestTest, QueuesTheCheckedRequestWithItsCode) {
  testing::TestDir dir;
  OpenOptions open;
  open.create = true;
  open.exchange = "main";
  const std::unique_ptr<Store> store = OpenStore(dir / "pbxhost.db", open);
  const QueuedRequest permit = QueueRequest(*store, "main", "permit", "201", "5");
  EXPECT_EQ(permit.message, "request #" + std::to_string(permit.id) +
                                " queued for exchange main: permit 201, category 5");
  QueueRequest(*store, "main", "bar", "202", "9");
  const struct {
    const char* action;
    const char* number;
    const char* category;
    const char* message;
  } kRefused[] = {
      {"allow", "201", "5", "action \"allow\" must be permit or bar"},
      {"bar", "20x", "5", "directory number \"20x\" must be 1 to 16 digits"},
      {"bar", "201", "EXECUTED", "verdict word \"EXECUTED\""},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.message);
    try {
      QueueRequest(*store, "main", c.action, c.number, c.category);
      // Reached only when QueueRequest returned instead of throwing. ADD_FAILURE records the
      // failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "queued";
    } catch (const SettingsError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
  const std::vector<Request> queued = store->ListRequests("");
  ASSERT_EQ(queued.size(), 2u) << "nothing refused was queued";
  std::vector<std::string> codes;
  for (const Request& r : queued) {
    // Code, number and category are joined into one string per row, so that a code paired with the
    // wrong number shows up, while the unordered match leaves the order of the rows open.
    codes.push_back(r.code + " " + r.directory_number + " " + r.category);
  }
  EXPECT_THAT(codes, ::testing::UnorderedElementsAre("66 201 5", "67 202 9"));
  EXPECT_EQ(RequestAction("66"), "permit");
  EXPECT_EQ(RequestAction("67"), "bar");
  EXPECT_EQ(RequestAction("68"), "68");
}

// With the clock at 12:00:00, "12:00" counts as passed and moves to the next day, while "12:00:01"
// is still today. Moving on must carry over month and year: "22:00" asked at 23:00 on 2026-12-31
// falls on 2027-01-01, and 2028-02-28 is followed by the 29th. A time with its own date is never
// moved: "2026-03-20 12:00" is refused as passed.
TEST(DueTimeTest, AnUntilIsTodayTomorrowOrADayOfItsOwn) {
  const LocalTime noon{2026, 3, 20, 12, 0, 0};
  const struct {
    LocalTime now;
    const char* until;
    const char* due;  // nullptr: refused
    bool tomorrow;
    const char* error;
  } kCases[] = {
      {noon, "18:00", "2026-03-20 18:00:00", false, ""},
      {noon, "12:00:01", "2026-03-20 12:00:01", false, ""},
      {noon, "12:00", "2026-03-21 12:00:00", true, ""},  // now has passed
      {noon, "11:59", "2026-03-21 11:59:00", true, ""},
      {noon, "00:00", "2026-03-21 00:00:00", true, ""},
      {{2026, 12, 31, 23, 0, 0}, "22:00", "2027-01-01 22:00:00", true, ""},
      {{2028, 2, 28, 23, 0, 0}, "01:30", "2028-02-29 01:30:00", true, ""},
      {noon, "2026-03-21 08:30", "2026-03-21 08:30:00", false, ""},
      {noon, "2026-03-20 12:00:30", "2026-03-20 12:00:30", false, ""},
      {noon, "2028-02-29 10:00", "2028-02-29 10:00:00", false, ""},
      {noon, "24:00", nullptr, false, "must be HH:MM or YYYY-MM-DD HH:MM"},
      {noon, "7:00", nullptr, false, "must be HH:MM"},
      {noon, "18:00:60", nullptr, false, "must be HH:MM"},
      {noon, "18h00", nullptr, false, "must be HH:MM"},
      {noon, "", nullptr, false, "must be HH:MM"},
      {noon, "tomorrow", nullptr, false, "--until \"tomorrow\" must be"},
      {noon, "2026-03-20T18:00", nullptr, false, "must be HH:MM or YYYY-MM-DD HH:MM"},
      {noon, "2026-3-20 18:00", nullptr, false, "must be HH:MM or YYYY-MM-DD HH:MM"},
      {noon, "2026-03-20 18:00\n", nullptr, false, "\"2026-03-20 18:00\\n\""},
      {noon, "2026-02-29 10:00", nullptr, false, "is not a day of the calendar"},
      {noon, "2026-04-31 10:00", nullptr, false, "is not a day of the calendar"},
      {noon, "2026-03-20 12:00", nullptr, false, "has passed (it is 2026-03-20 12:00:00)"},
      {noon, "2025-12-24 18:00", nullptr, false, "has passed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.until);
    // Starts as the opposite of what is expected, so a DueTime that leaves the flag alone fails.
    // It must write false as well as true.
    bool tomorrow = !c.tomorrow;
    try {
      const std::string due = DueTime(c.until, c.now, &tomorrow);
      // Must stand before the comparison below, because comparing a std::string with a null const
      // char* is undefined. A failed ASSERT also ends the whole test, so later cases are not run.
      ASSERT_NE(c.due, nullptr) << "taken as " << due;
      EXPECT_EQ(due, c.due);
      EXPECT_EQ(tomorrow, c.tomorrow);
    } catch (const SettingsError& e) {
      // An accepted case that threw is reported here, with the refusal's own words.
      EXPECT_EQ(c.due, nullptr) << e.what();
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
  }
}

// Holds a store for exchange "main", the profiles and the clock for the tests that queue a whole
// RequestAsk. Each test gets a fixture of its own, so request ids start afresh and can be written
// out in the expected messages.
class QueueAskTest : public ::testing::Test {
 protected:
  QueueAskTest() {
    OpenOptions open;
    open.create = true;
    open.exchange = "main";
    // The store gets the same clock that Queue hands to QueueRequest; with two clocks, the rows
    // and the due times could disagree about "now".
    open.clock = &clock;
    store = OpenStore(dir / "pbxhost.db", open);
  }

  // Takes the ask by value, so filling in the defaults leaves the caller's copy as it was; tests
  // change that copy and queue it again. An ask with only a profile becomes a permit of 201.
  QueuedRequest Queue(RequestAsk ask) {
    if (ask.action.empty()) ask.action = "permit";
    if (ask.directory_number.empty()) ask.directory_number = "201";
    return QueueRequest(*store, "main", profiles, ask, clock);
  }

  // A request for `number` that the exchange carried out.
  void CarriedOut(const std::string& action, const std::string& number, const std::string& profile,
                  const std::string& category = "") {
    RequestAsk ask;
    ask.action = action;
    ask.directory_number = number;
    ask.profile = profile;
    ask.category = category;
    const QueuedRequest q = Queue(ask);
    LeaseHolder holder;
    // The ASSERTs in this helper return from the helper only, not from the test that called it.
    // The generation of the lease obtained here goes into the token that TakeOldest and Finish are
    // called with.
    ASSERT_TRUE(store->AcquireLease("main", {"test:1", "test", 1, ""}, 15, &holder));
    const LeaseToken lease{"main", holder.generation};
    Request r;
    ASSERT_EQ(store->TakeOldest(lease, &r), DeliveryResult::kDone);
    // TakeOldest picks the request itself, so the helper works only while no earlier request is
    // waiting. This check catches a test that queued something first.
    ASSERT_EQ(r.id, q.id);
    // Finishing as executed is what makes this the request that a later temporary change goes back
    // to.
    ASSERT_EQ(store->Finish(lease, r.id, 0, Outcome::kExecuted), DeliveryResult::kDone);
  }

  // The order of these members matters: they are destroyed from the last to the first, so the
  // store goes before the clock whose address it was given and before the directory that holds its
  // file.
  testing::TestDir dir;
  testing::FakeClock clock;  // 2026-03-20 12:00:00
  std::vector<Profile> profiles = {{"barred", "9"}, {"local", "3"}, {"open", "5"}};
  std::unique_ptr<Store> store;
};

// What `pbxhost request` and the console may ask, and what is refused
// before anything is queued.
TEST_F(QueueAskTest, AProfileOrACategoryOnceAndAReasonOfOneLine) {
  // One character over the limit; the "a reason" case below uses exactly kReasonLength and must
  // pass.
  const std::string long_reason(kReasonLength + 1, 'x');
  const struct {
    const char* name;
    RequestAsk ask;
    const char* result;  // a part of the message, or of the refusal
    bool queued;
  } kCases[] = {
      {"a profile", {.profile = "open"}, "permit 201, profile open (category 5)", true},
      {"a category", {.category = "7"}, "permit 201, category 7", true},
      {"a bar", {.action = "bar", .profile = "barred"}, "bar 201, profile barred (category 9)",
       true},
      {"a reason", {.profile = "local", .reason = std::string(kReasonLength, 'r')}, "local", true},
      {"a reason in UTF-8", {.profile = "local", .reason = "posjet iz Đakova, čitav tjedan"},
       "local", true},
      {"both", {.profile = "open", .category = "5"}, "a profile or a category, not both", false},
      {"neither", {}, "a request needs a profile or a category", false},
      {"an unknown profile", {.profile = "vip"},
       "profile \"vip\" is not one of [profiles]: barred, local or open", false},
      {"a profile's name in another case", {.profile = "Open"}, "\"Open\" is not one of", false},
      {"a bad category", {.category = "5;"}, "category \"5;\" must be 1 to 8", false},
      {"a bad number", {.directory_number = "20x", .profile = "open"}, "must be 1 to 16 digits",
       false},
      {"a long reason", {.profile = "open", .reason = long_reason}, "one line of at most 200",
       false},
      {"a reason of two lines", {.profile = "open", .reason = "a\nb"}, "\"a\\nb\"", false},
      {"back to without until", {.profile = "open", .back_to = "local"},
       "--back-to needs --until", false},
      {"until with no history", {.profile = "open", .until = "18:00"},
       "no request for 201 has been carried out on exchange main, so the host cannot know what "
       "to take it back to; give --back-to PROFILE",
       false},
      {"back to an unknown profile", {.profile = "open", .until = "18:00", .back_to = "vip"},
       "--back-to \"vip\" is not one of [profiles]", false},
      {"until in a bad form", {.profile = "open", .until = "6pm", .back_to = "local"},
       "--until \"6pm\" must be HH:MM", false},
      {"until that has passed", {.profile = "open", .until = "2026-03-20 11:00",
                                 .back_to = "local"},
       "has passed", false},
  };
  // Counts the asks that were really accepted. Compared with the rows in the store afterwards, it
  // shows up a refusal that still left a row behind.
  size_t queued = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    try {
      const QueuedRequest q = Queue(c.ask);
      EXPECT_TRUE(c.queued) << q.message;
      EXPECT_THAT(q.message, HasSubstr(c.result));
      // The accepted cases have no `until`, so none of them may come with a way back.
      EXPECT_EQ(q.revert_id, 0);
      ++queued;
    } catch (const SettingsError& e) {
      EXPECT_FALSE(c.queued);
      EXPECT_THAT(e.what(), HasSubstr(c.result));
    }
  }
  const std::vector<Request> rows = store->ListRequests("");
  // An ASSERT, since the lines below index into the rows. Those indexes follow the accepted cases
  // in table order: rows[3] is "a reason", the fourth case. A case added before it would shift
  // them.
  ASSERT_EQ(rows.size(), queued) << "nothing refused was queued";
  EXPECT_EQ(rows[0].profile, "open");
  EXPECT_EQ(rows[0].category, "5");
  EXPECT_EQ(rows[1].profile, "") << "a category given as such";
  EXPECT_EQ(rows[3].reason, std::string(kReasonLength, 'r'));

  // Without [profiles] there are only categories.
  profiles.clear();
  // "open" was accepted in the first case above. QueueRequest is handed the profiles on each call,
  // so emptying the member is enough to have the same name refused.
  RequestAsk ask;
  ask.profile = "open";
  try {
    Queue(ask);
    ADD_FAILURE() << "queued";
  } catch (const SettingsError& e) {
    EXPECT_THAT(e.what(), HasSubstr("profile \"open\": the config file has no [profiles]"));
  }
}

TEST_F(QueueAskTest, ARequestCarriesWhoAskedAndWhy) {
  RequestAsk ask;
  ask.profile = "open";
  ask.origin = RequestOrigin::kConsole;
  ask.requested_by = "anna";
  ask.reason = "visitor";
  const QueuedRequest q = Queue(ask);
  const Request r = store->ListRequests("main")[0];
  EXPECT_EQ(r.id, q.id);
  EXPECT_EQ(r.origin, RequestOrigin::kConsole);
  EXPECT_EQ(r.requested_by, "anna");
  EXPECT_EQ(r.reason, "visitor");
  EXPECT_EQ(q.message, "request #1 queued for exchange main: permit 201, profile open (category 5)");
}

// A temporary change goes back to what the exchange last carried out for
// the extension, or to --back-to, by a request scheduled in the same go.
TEST_F(QueueAskTest, ATemporaryChangeSchedulesItsWayBack) {
  // Becomes request #1: a bar with category 3, carried out. It is the state that the first
  // temporary change below must return to.
  CarriedOut("bar", "201", "local");
  RequestAsk ask;
  ask.profile = "open";
  ask.until = "11:00";  // passed today: tomorrow
  ask.origin = RequestOrigin::kCommandLine;
  ask.requested_by = "alice";
  ask.reason = "a week of visitors";
  const QueuedRequest q = Queue(ask);
  EXPECT_EQ(q.message,
            "request #2 queued for exchange main: permit 201, profile open (category 5); request "
            "#3 takes 201 back to profile local (category 3), as request #1 set it, at "
            "2026-03-21 11:00:00 (tomorrow)");
  ASSERT_EQ(q.revert_id, 3);
  // Rows come in the order of their ids, so index 2 is request #3, the way back queued along with
  // #2.
  const Request back = store->ListRequests("main")[2];
  EXPECT_EQ(back.state, "scheduled");
  EXPECT_EQ(back.code, "67") << "as the request it goes back to";
  EXPECT_EQ(back.profile, "local");
  EXPECT_EQ(back.category, "3");
  EXPECT_EQ(back.due_at, "2026-03-21 11:00:00");
  // The way back names the request it belongs to instead of alice; her reason is kept behind a
  // fixed opening.
  EXPECT_EQ(back.requested_by, "revert of request #2");
  EXPECT_EQ(back.reason, "end of a temporary change: a week of visitors");
  EXPECT_EQ(ScheduledText(back), "request #3 scheduled for 2026-03-21 11:00:00: bar 201, profile "
                                 "local (category 3), the way back of request #2");

  // Another temporary change by a person cancels that way back, and takes
  // the extension back to what --back-to names (the other way: a
  // temporary bar ends with a permit).
  ask.action = "bar";
  ask.profile = "barred";
  ask.until = "2026-03-20 13:15:30";
  ask.back_to = "open";
  // The ask still carries alice, her reason and the command line as origin from the first call;
  // that makes it a person's request, which is what cancels #3.
  const QueuedRequest again = Queue(ask);
  // No "as request #1 set it" here, because the target comes from `back_to` and not from the
  // history, and no "(tomorrow)", because the day was given.
  EXPECT_EQ(again.message,
            "request #4 queued for exchange main: bar 201, profile barred (category 9); request "
            "#5 takes 201 back to profile open (category 5), at 2026-03-20 13:15:30; request #3, "
            "the way back of request #2 due at 2026-03-21 11:00:00, is cancelled");
  // Index 4 is request #5. The finished #1 and the cancelled #3 are still listed, otherwise the
  // index would be off.
  const Request permit_back = store->ListRequests("main")[4];
  EXPECT_EQ(permit_back.code, "66");
  EXPECT_EQ(permit_back.profile, "open");

}

// A category set without a profile goes back as that category.
TEST_F(QueueAskTest, ACategorySetWithoutAProfileGoesBackAsThatCategory) {
  // The empty profile makes this a request by category alone: request #1, a permit with category
  // 7.
  CarriedOut("permit", "202", "", "7");
  RequestAsk other;
  other.action = "bar";
  other.directory_number = "202";
  other.profile = "barred";
  other.until = "18:00";
  EXPECT_THAT(Queue(other).message,
              HasSubstr("takes 202 back to category 7, as request #1 set it, at 2026-03-20 "
                        "18:00:00"));
  // The way back was queued last, so it is the last row. Its code is "66" because request #1 was a
  // permit, although the temporary change is a bar.
  EXPECT_EQ(store->ListRequests("main").back().code, "66");
}

}  // namespace
}  // namespace pbxhost
