/*
 * Drives the command loop against a fake host, a fake clock and a scripted exchange, and judges it
 * mainly by the order of the host callbacks. A queued request is fetched into a record, sent as a
 * command, then finished on a verdict or watched until a time-out counts a failed attempt, which
 * requeues it or gives it up. Single-step tests call ProcessRequest and carry the record and the
 * in-hand flag between steps themselves; whole runs call RunCommandLoop, which ends on a stop or a
 * positive fetch result.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "commands/request_loop.h"
#include "pbxdriver_texts.h"
#include "tests/support/fake_host.h"
#include "tests/support/fake_platform.h"
#include "tests/support/scripted_exchange.h"
#include "values/datetime.h"

namespace pbx {
namespace {

constexpr StepResult kGoOn = StepResult::kGoOn;
constexpr StepResult kEnd = StepResult::kEnd;

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FakeHost;
using testing::FakePlatform;
using testing::HostCall;
using testing::QueuedRequest;
using testing::ScriptedExchange;

// The expected lines start with "Log " because Events puts that before a logged text, so they
// compare directly with its entries.
const std::string kPermit = "Log Poslano je: Dozvola vanjske linije za 1234";
const std::string kBar = "Log Poslano je: Zabrana vanjske linije za 1234";
// The literal is split after the escape because "e" is a hex digit: joined, \xC8e would be read as
// one escape. kResend is split for the same reason.
const std::string kAwaiting = "Log \xC8" "ekanje na odgovor Telefonske centrale";
const std::string kTimedOut = "Log Istek vremena za odgovor: Telefonska Centrala se ne odaziva";
const std::string kResend = "Log Zahtjev \xE6" "e ponovo biti poslan";
const std::string kExecuted = "Log " PBX_TEXT_EXECUTED;
const std::string kNotDone = "Log Telefonska centrala nije izvr\x9A" "ila promjenu kategorije";
const std::string kNotSendable = "Log " PBX_TEXT_NOT_SENDABLE;

std::string GivenUp(int attempts) {
  char text[128];
  std::snprintf(text, sizeof text, PBX_TEXT_GIVEN_UP_FORMAT, attempts);
  return std::string("Log ") + text;
}

// The host callbacks of the loop, with their arguments; the dialogue's reads,
// writes and sign-on texts are left out.
std::vector<std::string> Events(const FakeHost& host) {
  // Keeps the calls in the order the host received them. The number in Requeue and Finish is the
  // attempts count, in Fetch the result; SetResult is the one rendered from its text, which holds
  // the code.
  std::vector<std::string> out;
  for (const HostCall& c : host.calls) {
    const std::string v = std::to_string(c.value);
    switch (c.kind) {
      case HostCall::kSetWaiting: out.push_back("SetWaiting(" + v + ")"); break;
      case HostCall::kFetch: out.push_back("Fetch(" + v + ")"); break;
      case HostCall::kStopPoll: out.push_back("Stop"); break;
      case HostCall::kLog: out.push_back("Log " + c.text); break;
      case HostCall::kRequeue: out.push_back("Requeue(" + v + ")"); break;
      case HostCall::kFinish: out.push_back("Finish(" + v + ")"); break;
      case HostCall::kSetResult: out.push_back("SetResult(" + c.text + ")"); break;
      default: break;
    }
  }
  return out;
}

int Count(const std::vector<std::string>& events, const std::string& what) {
  // Compares whole strings, so "Requeue(1)" does not count "Requeue(10)".
  return static_cast<int>(std::count(events.begin(), events.end(), what));
}

// A request record as the loop makes it, for driving single steps.
struct Record {
  CommandRequest r{};
  Record() {
    // The strings must be made before anything is assigned to them or a host callback fills them;
    // the destructor releases the same six.
    for (HostString* s : Strings()) HostStringMake(s);
  }
  ~Record() {
    for (HostString* s : Strings()) HostStringRelease(s);
  }
  // The destructor releases the strings, so they need a single owner.
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  std::vector<HostString*> Strings() {
    return {&r.code, &r.directoryNumber, &r.hostText1, &r.category, &r.hostText2, &r.hostText3};
  }
  // A delivered "66" for 1234 that got no verdict.
  void MakePending() {
    // Sets neither attempts nor lastSent: attempts stays 0, so the first failure is counted as 1,
    // and a test that depends on the age sets lastSent itself.
    r.active = 1;
    HostStringAssign(&r.code, "66");
    HostStringAssign(&r.directoryNumber, "1234");
    HostStringAssign(&r.category, "5");
  }
};

QueuedRequest Request(const std::string& code, const std::string& number = "1234",
                      int attempts = 0) {
  return {code, number, "5", attempts};
}

class RequestLoopTest : public ::testing::Test {
 protected:
  FakeHost host;
  FakePlatform platform;
  // Declared after host because it is constructed from it, and members are initialised in the
  // order of their declaration.
  ScriptedExchange exchange{host};

  void SetUp() override {
    host.context().commandMode = 1;
    host.context().maxRetries = 3;
    host.context().responseTimeout = 5;
  }
  // Raises the stop when the driver writes the CR after its command.
  void StopOnCommand() {
    auto model = host.on_write;
    host.on_write = [this, model](const std::string& bytes) {
      model(bytes);
      if (bytes == "\r" && !exchange.commands.empty()) host.RaiseStop();
    };
  }
};

TEST_F(RequestLoopTest, OneStepFromEachState) {
  const struct {
    const char* name;
    bool pending;            // the record holds a sent request, lastSent `age_ms` ago
    int age_ms;
    int max_retries;
    // Empty in the pending rows. A requeue puts the request back here, which is why the row that
    // sends again in the same step sees "Fetch(0)" and not the answer for an empty queue.
    std::vector<QueuedRequest> queue;
    int fetch_when_empty;
    bool silent;             // the exchange gives no verdict
    bool stop_on_command;
    // The poll from which the stop is answered, counted from 1; 0 means never. In a step that
    // fetches, poll 1 follows the fetch and poll 2 the finish; in a step that times out, poll 1
    // follows the requeue or the give-up.
    int stop_at_poll;
    StepResult result;
    std::vector<std::string> events;
    int active;  // afterwards; nonzero: pending
    // Whether the loop still holds the request, which is not the same as active: after a time-out
    // has requeued it and a stop follows, active is still nonzero but in_hand is false, since the
    // host has the request back. A second requeue at the end of the loop would duplicate it.
    bool in_hand;
  } kCases[] = {
      {"empty, none waiting", false, 0, 3, {}, -1, false, false, 0, kGoOn,
       {"SetWaiting(0)", "Fetch(-1)", "Stop"}, 0, false},
      {"empty, positive fetch", false, 0, 3, {}, 1000, false, false, 0, kEnd,
       {"SetWaiting(0)", "Fetch(1000)", "Stop"}, 0, false},
      {"66 carried out", false, 0, 3, {Request("66")}, -1, false, false, 0, kGoOn,
       {"SetWaiting(0)", "Fetch(0)", "Stop", kPermit, kExecuted, "Finish(0)", "Stop"}, 0, false},
      {"67 without verdict", false, 0, 3, {Request("67")}, -1, true, false, 0, kGoOn,
       {"SetWaiting(0)", "Fetch(0)", "Stop", kBar, kNotDone, kAwaiting}, 1, true},
      {"stop inside the dialogue", false, 0, 3, {Request("66")}, -1, false, true, 0, kEnd,
       {"SetWaiting(0)", "Fetch(0)", "Stop", kPermit}, 1, true},
      {"stop right after the fetch", false, 0, 3, {Request("66")}, -1, false, false, 1, kEnd,
       {"SetWaiting(0)", "Fetch(0)", "Stop"}, 1, true},
      {"stop after finishing", false, 0, 3, {Request("66")}, -1, false, false, 2, kEnd,
       {"SetWaiting(0)", "Fetch(0)", "Stop", kPermit, kExecuted, "Finish(0)", "Stop"}, 0, false},
      {"unknown code", false, 0, 3, {Request("68")}, -1, false, false, 0, kGoOn,
       {"SetWaiting(0)", "Fetch(0)", "Stop", "Log Nije poslano: Nepoznata komanda 6 za 1234",
        "SetResult(0003)", "Finish(0)", "Stop"},
       0, false},
      {"texts that would change the command", false, 0, 3, {Request("66", "12;34")}, -1, false,
       false, 0, kGoOn,
       {"SetWaiting(0)", "Fetch(0)", "Stop", "Log Poslano je: Dozvola vanjske linije za 12;34",
        kNotSendable, "SetResult(0003)", "Finish(0)", "Stop"},
       0, false},
      {"pending, time not out", true, 1000, 3, {}, -1, false, false, 0, kGoOn, {"SetWaiting(1)"}, 1,
       true},
      {"pending, requeued and sent again in the same step", true, 5000, 3, {}, -1, true, false, 0,
       kGoOn,
       {"SetWaiting(1)", kTimedOut, "Requeue(1)", "Stop", kResend, "SetWaiting(0)", "Fetch(0)",
        "Stop", kPermit, kNotDone, kAwaiting},
       1, true},
      {"pending, given up", true, 5000, 0, {}, -1, false, false, 0, kGoOn,
       {"SetWaiting(1)", kTimedOut, "SetResult(0001)", "Finish(1)", "Stop", GivenUp(1),
        "SetWaiting(0)", "Fetch(-1)", "Stop"},
       0, false},
      {"pending, time-out then stop", true, 5000, 3, {}, -1, false, false, 1, kEnd,
       {"SetWaiting(1)", kTimedOut, "Requeue(1)", "Stop"}, 1, false},
      {"pending, given up then stop", true, 5000, 0, {}, -1, false, false, 1, kEnd,
       {"SetWaiting(1)", kTimedOut, "SetResult(0001)", "Finish(1)", "Stop"}, 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own host, clock and exchange, so poll counts, queues and recorded calls
    // start afresh.
    FakeHost h;
    FakePlatform p;
    ScriptedExchange x(h);
    h.context().maxRetries = c.max_retries;
    h.context().responseTimeout = 5;
    h.queue.assign(c.queue.begin(), c.queue.end());
    h.fetch_when_empty = c.fetch_when_empty;
    h.stop_at_poll = c.stop_at_poll;
    // With an empty answer the dialogue ends without a verdict, so the request is logged as not
    // done and stays in hand.
    if (c.silent) x.answer = "";
    if (c.stop_on_command) {
      auto model = h.on_write;
      // The model sees the bytes first, so the command is already in x.commands when its CR is
      // examined. While that list is empty a CR belongs to the sign-on and must not raise the
      // stop.
      h.on_write = [&, model](const std::string& bytes) {
        model(bytes);
        if (bytes == "\r" && !x.commands.empty()) h.RaiseStop();
      };
    }
    Record record;
    bool in_hand = false;
    if (c.pending) {
      record.MakePending();
      in_hand = true;
      // A TimeSpan counts days, and a day has 86400000 ms. An age of 5000 ms thus puts lastSent
      // five seconds back, which reaches the time-out of 5, while 1000 ms does not.
      record.r.lastSent = Subtract(p.now, TimeSpan{c.age_ms / 86400000.0, 0});
    }
    EXPECT_EQ(ProcessRequest(h.context(), p, &record.r, in_hand), c.result);
    EXPECT_EQ(Events(h), c.events);
    // Only zero against nonzero matters, so the exact value of active is not compared.
    EXPECT_EQ(record.r.active != 0, c.active != 0);
    EXPECT_EQ(in_hand, c.in_hand);
  }
}

TEST_F(RequestLoopTest, RequestInHandIsWatchedEvenWhenTheHostClearedActive) {
  // Fetching now would overwrite the request that still awaits its verdict.
  Record record;
  record.MakePending();
  record.r.active = 0;
  // Sent just now, so the time-out cannot fire and the step has nothing to do but watch.
  record.r.lastSent = platform.now;
  // Bait for a wrong fetch: it would show up as a Fetch event and replace 1234 with 999 in the
  // record.
  host.queue.push_back(Request("67", "999"));
  bool in_hand = true;
  EXPECT_EQ(ProcessRequest(host.context(), platform, &record.r, in_hand), kGoOn);
  EXPECT_THAT(Events(host), ElementsAre("SetWaiting(1)"));
  EXPECT_TRUE(in_hand);
  EXPECT_STREQ(record.r.directoryNumber.text, "1234");
}

TEST_F(RequestLoopTest, StopRightAfterTheFetchLeavesLastSentAndSendsNothing) {
  Record record;
  // A marker value. Stamping lastSent before the poll that follows the fetch would overwrite it.
  const Timestamp before{12345.5, 0};
  record.r.lastSent = before;
  host.queue.push_back(Request("66"));
  host.stop_at_poll = 1;
  bool in_hand = false;
  EXPECT_EQ(ProcessRequest(host.context(), platform, &record.r, in_hand), kEnd);
  EXPECT_EQ(record.r.lastSent.value, before.value);
  // Not even the sign-on has begun, as that would have written to the exchange.
  EXPECT_EQ(host.Written(), "");
}

TEST_F(RequestLoopTest, LinesOfADispatchShareTheFetchTimeAndLinesOfATimeOutShareTheirOwn) {
  // With a clock that stood still the equal times below would prove nothing; here two lines agree
  // only if they were given the same reading.
  platform.now_step_ms = 1000;  // every reading of the clock differs
  exchange.answer = "";
  host.context().maxRetries = 0;
  host.queue.push_back(Request("66"));
  Record record;
  bool in_hand = false;
  ASSERT_EQ(ProcessRequest(host.context(), platform, &record.r, in_hand), kGoOn);
  // Six seconds exceed the fixture's time-out of five, and with maxRetries 0 the first failure
  // already gives the request up.
  platform.AdvanceMs(6000);
  ASSERT_EQ(ProcessRequest(host.context(), platform, &record.r, in_hand), kGoOn);

  std::vector<HostCall> logs;
  for (const HostCall& c : host.calls) {
    if (c.kind == HostCall::kLog) logs.push_back(c);
  }
  ASSERT_EQ(logs.size(), 5u);  // sent, not done, awaiting; timed out, given up
  EXPECT_EQ(logs[0].time.value, logs[2].time.value);
  EXPECT_LT(logs[0].time.value, logs[1].time.value);  // the dialogue's own time
  EXPECT_EQ(logs[3].time.value, logs[4].time.value);
}

TEST_F(RequestLoopTest, ResponseTimeOutBoundary) {
  // The clock reads whole seconds, truncated: the step's sleep of 10 ms
  // before it reads the clock stays within the second it began in.
  const struct {
    const char* name;
    int timeout;
    double age_ms;
    // True when the age, cut to whole seconds, is at least the time-out. 4999 ms gives 4, below 5,
    // so the request keeps waiting; -500 ms gives 0, which reaches a time-out of 0; an hour back
    // gives -3600, which does not.
    bool out;
  } kCases[] = {
      {"exactly the time-out", 5, 5000, true},
      {"a millisecond short", 5, 4999, false},
      {"long past", 5, 864000000.0, true},
      {"time-out 0", 0, 0, true},
      {"negative time-out", -5, 0, true},
      {"clock set back an hour", 5, -3600000, false},
      {"clock set back, time-out 0", 0, -3600000, false},
      {"set back under a second, time-out 0", 0, -500, true},  // truncated toward zero
      {"largest time-out", INT_MAX, 864000000.0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeHost h;
    FakePlatform p;
    ScriptedExchange x(h);
    h.context().responseTimeout = c.timeout;
    // After a time-out the step goes on to fetch. A negative answer means none waiting and lets it
    // return kGoOn, where a positive one would end the loop.
    h.fetch_when_empty = -1;
    Record record;
    record.MakePending();
    record.r.lastSent = Subtract(p.now, TimeSpan{c.age_ms / 86400000.0, 0});
    bool in_hand = true;
    EXPECT_EQ(ProcessRequest(h.context(), p, &record.r, in_hand), kGoOn);
    EXPECT_EQ(Count(Events(h), kTimedOut), c.out ? 1 : 0);
    // The one sleep comes before the clock is read. A row that sent its request again would add
    // the sign-on's 100 ms.
    EXPECT_THAT(p.sleeps, ElementsAre(10));
  }
}

TEST_F(RequestLoopTest, OnlyTheWholeTextsAreKnownCodes) {
  const struct {
    std::string code;
    // The log names just the first character of the code, so "676" is reported as 6. For an empty
    // code that character is the terminating NUL, which cuts the line before the number.
    std::string log;
  } kCases[] = {
      {"066", "Log Nije poslano: Nepoznata komanda 0 za 1234"},
      {"66 ", "Log Nije poslano: Nepoznata komanda 6 za 1234"},
      {"6", "Log Nije poslano: Nepoznata komanda 6 za 1234"},
      {"676", "Log Nije poslano: Nepoznata komanda 6 za 1234"},
      {"", "Log Nije poslano: Nepoznata komanda "},  // the NUL ends the line
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE("\"" + c.code + "\"");
    FakeHost h;
    FakePlatform p;
    ScriptedExchange x(h);
    h.queue.push_back(Request(c.code));
    Record record;
    bool in_hand = false;
    EXPECT_EQ(ProcessRequest(h.context(), p, &record.r, in_hand), kGoOn);
    // An unknown code is finished at once with result 0003. It is not a failed attempt, so the
    // count stays 0 and nothing is requeued.
    EXPECT_THAT(Events(h), ElementsAre("SetWaiting(0)", "Fetch(0)", "Stop", c.log,
                                       "SetResult(0003)", "Finish(0)", "Stop"));
    EXPECT_EQ(h.Written(), "");
  }
}

TEST_F(RequestLoopTest, LoopSleepsAndPolls) {
  // Two answers of "none waiting" keep the loop going; the positive third one ends it.
  host.fetch_results = {-1, -1, 1};
  EXPECT_EQ(RunCommandLoop(host.context(), platform), 0);
  // 1000 at the start, then 10 before and 10 after each step. The third step ends the loop, so its
  // closing 10 is missing: one long sleep and five short ones.
  EXPECT_THAT(platform.sleeps, ElementsAre(1000, 10, 10, 10, 10, 10));
  EXPECT_THAT(Events(host),
              ElementsAre("Stop", "SetWaiting(0)", "Fetch(-1)", "Stop", "Stop", "SetWaiting(0)",
                          "Fetch(-1)", "Stop", "Stop", "SetWaiting(0)", "Fetch(1)", "Stop"));
}

TEST_F(RequestLoopTest, StopBeforeTheFirstStep) {
  host.RaiseStop();
  EXPECT_EQ(RunCommandLoop(host.context(), platform), 0);
  // The opening sleep comes before the first poll, so even a stop that was raised beforehand waits
  // for it.
  EXPECT_THAT(platform.sleeps, ElementsAre(1000));
  EXPECT_THAT(host.Sequence(), ElementsAre("Stop"));
}

TEST_F(RequestLoopTest, RetriesUpToMaxRetriesThenGivesUp) {
  const struct {
    int max_retries;
    // One send more than the retries allowed. With 3, failures 1 to 3 requeue the request and the
    // fourth exceeds the limit. A negative limit still gives one send, because a failure is
    // counted after the sending.
    int sends;
  } kCases[] = {{0, 1}, {3, 4}, {-1, 1}, {INT_MIN, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.max_retries);
    FakeHost h;
    FakePlatform p;
    ScriptedExchange x(h);
    x.answer = "";
    h.context().maxRetries = c.max_retries;
    h.context().responseTimeout = 1;
    h.queue.push_back(Request("66"));
    // Once the request has been given up the queue is empty, and this positive answer ends the
    // loop.
    h.fetch_when_empty = 1;
    EXPECT_EQ(RunCommandLoop(h.context(), p), 0);
    const std::vector<std::string> events = Events(h);
    EXPECT_EQ(static_cast<int>(x.commands.size()), c.sends);
    EXPECT_EQ(Count(events, kPermit), c.sends);
    // Each failure before the last requeues with its own count, so every number from 1 up to sends
    // - 1 must occur exactly once.
    for (int attempt = 1; attempt < c.sends; ++attempt) {
      EXPECT_EQ(Count(events, "Requeue(" + std::to_string(attempt) + ")"), 1);
    }
    EXPECT_EQ(Count(events, kResend), c.sends - 1);
    EXPECT_EQ(Count(events, "SetResult(0001)"), 1);
    EXPECT_EQ(Count(events, "Finish(" + std::to_string(c.sends) + ")"), 1);
    EXPECT_EQ(Count(events, GivenUp(c.sends)), 1);
    // The give-up is the last thing that happens to the request.
    ASSERT_GE(events.size(), 7u);
    // The give-up line is logged after the poll that follows Finish; a stop at that poll ends the
    // step without it, as the row "pending, given up then stop" shows.
    EXPECT_THAT(std::vector<std::string>(events.end() - 7, events.end()),
                ElementsAre("SetResult(0001)", "Finish(" + std::to_string(c.sends) + ")", "Stop",
                            GivenUp(c.sends), "SetWaiting(0)", "Fetch(1)", "Stop"));
  }
}

TEST_F(RequestLoopTest, PendingStepsSleepThreeTimes) {
  exchange.answer = "";
  // Sleeping moves the fake clock, so one second of time-out spans many pending steps.
  host.context().responseTimeout = 1;
  host.context().maxRetries = 0;
  host.queue.push_back(Request("66"));
  host.fetch_when_empty = 1;
  RunCommandLoop(host.context(), platform);
  // 1000, then 10 before the step that sends, 100 in the sign-on, 10 after;
  // then 10, 10 (in the step), 10 per pending step.
  ASSERT_GE(platform.sleeps.size(), 7u);
  EXPECT_THAT(std::vector<int>(platform.sleeps.begin(), platform.sleeps.begin() + 7),
              ElementsAre(1000, 10, 100, 10, 10, 10, 10));
  const int pending_steps = Count(Events(host), "SetWaiting(1)");
  // The last pending step gives up and fetches a positive result: it ends
  // the loop before the step's closing sleep.
  EXPECT_EQ(static_cast<int>(platform.sleeps.size()), 3 + 3 * pending_steps);
}

TEST_F(RequestLoopTest, NoRequestIsLostAtAStop) {
  // Polls: 1 before the first step, 2 after each fetch, 3 after a step,
  // and one after each counted attempt. The request comes with 2 attempts.
  const struct {
    const char* name;
    bool silent;
    bool stop_on_command;
    // For example, 4 in the time-out row: poll 1 before the first step, 2 after the fetch, 3 after
    // the step that sent, 4 after the failed attempt was counted.
    int stop_at_poll;
    // A time-out of 0 has run out at the first pending step.
    int timeout;
    // Answers given ahead of fetch_when_empty: {0, 7} delivers the request once, then returns 7
    // although the requeued request is in the queue again.
    std::vector<int> fetch_results;
    // A stop is not a failed attempt, so the loop hands back the request it holds with its count
    // unchanged, Requeue(2). After a time-out the request has already gone back as Requeue(3) and
    // must not be handed back twice.
    int requeues;                   // RequeueRequest calls in all
    std::vector<std::string> tail;  // the last events
  } kCases[] = {
      {"stop right after the fetch", false, false, 2, 5, {}, 1,
       {"Fetch(0)", "Stop", "Requeue(2)"}},
      {"stop inside the dialogue", false, true, 0, 5, {}, 1, {kPermit, "Requeue(2)"}},
      {"stop while pending", true, false, 3, 5, {}, 1, {kAwaiting, "Stop", "Requeue(2)"}},
      {"stop after the time-out requeued it", true, false, 4, 0, {}, 1,
       {kTimedOut, "Requeue(3)", "Stop"}},
      {"positive fetch after the requeue", true, false, 0, 0, {0, 7}, 1,
       {"Requeue(3)", "Stop", kResend, "SetWaiting(0)", "Fetch(7)", "Stop"}},
      {"stop after it was finished", false, false, 3, 5, {}, 0, {kExecuted, "Finish(2)", "Stop"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeHost h;
    FakePlatform p;
    ScriptedExchange x(h);
    if (c.silent) x.answer = "";
    // Well above the 2 attempts the request brings, so a time-out requeues it as attempt 3 instead
    // of giving it up.
    h.context().maxRetries = 5;
    h.context().responseTimeout = c.timeout;
    h.queue.push_back(Request("66", "1234", 2));
    h.fetch_when_empty = 1;
    h.fetch_results.assign(c.fetch_results.begin(), c.fetch_results.end());
    h.stop_at_poll = c.stop_at_poll;
    if (c.stop_on_command) {
      auto model = h.on_write;
      h.on_write = [&, model](const std::string& bytes) {
        model(bytes);
        if (bytes == "\r" && !x.commands.empty()) h.RaiseStop();
      };
    }
    EXPECT_EQ(RunCommandLoop(h.context(), p), 0);
    const std::vector<std::string> events = Events(h);
    int requeues = 0;
    // rfind from position 0 matches only at the start of the event, and the comparison adds 1 or
    // 0.
    for (const std::string& e : events) requeues += e.rfind("Requeue(", 0) == 0;
    EXPECT_EQ(requeues, c.requeues);
    ASSERT_GE(events.size(), c.tail.size());
    EXPECT_EQ(std::vector<std::string>(events.end() - static_cast<long>(c.tail.size()),
                                       events.end()),
              c.tail);
    // A requeued request is back in the host's queue, with the count the
    // record held.
    EXPECT_EQ(static_cast<int>(h.queue.size()), c.requeues);
  }
}

TEST(CountFailedAttempt, RaisesAttemptsWithoutOverflow) {
  const struct {
    int attempts;
    int max_retries;
    // Given up when attempts + 1 exceeds max_retries: 2 of 3 gives 3 and goes on, 3 of 3 gives 4
    // and ends. At INT_MAX the sum counts as one more than an int holds, so the request is given
    // up while the stored count stays at INT_MAX.
    bool given_up;
    int after;
  } kCases[] = {
      {0, 0, true, 1},
      {0, 1, false, 1},
      {2, 3, false, 3},
      {3, 3, true, 4},
      {0, -1, true, 1},
      {INT_MAX - 1, INT_MAX, false, INT_MAX},
      {INT_MAX, INT_MAX, true, INT_MAX},  // counted as INT_MAX + 1
      {INT_MIN, INT_MIN, true, INT_MIN + 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.attempts) + " of " + std::to_string(c.max_retries));
    FakeHost host;
    FakePlatform platform;
    host.context().maxRetries = c.max_retries;
    Record record;
    record.MakePending();
    record.r.attempts = c.attempts;
    CountFailedAttempt(host.context(), platform, &record.r);
    EXPECT_EQ(record.r.attempts, c.after);
    // The time is stamped in both outcomes, also when the request is given up.
    EXPECT_EQ(record.r.lastSent.value, platform.now.value);
    if (c.given_up) {
      EXPECT_THAT(Events(host),
                  ElementsAre("SetResult(0001)", "Finish(" + std::to_string(c.after) + ")"));
      // Giving up clears active, whereas a requeue leaves it set.
      EXPECT_EQ(record.r.active, 0);
    } else {
      EXPECT_THAT(Events(host), ElementsAre("Requeue(" + std::to_string(c.after) + ")"));
      EXPECT_NE(record.r.active, 0);
    }
  }
}

// A host whose FetchRequest leaves strings without storage (NULL text) or
// assigns every string of the record, and ends the loop on the second call.
struct OddHost : FakeHost {
  int fetches = 0;
  bool null_code = false;
  bool null_number_and_category = false;
  bool assign_all = false;
};

void ReleaseText(HostString* s) { HostStringRelease(s); }

int PBX_CALLBACK OddFetch(void* host, CommandRequest* request) {
  // The void pointer has to go back to FakeHost, the type the context was given, before it can be
  // cast down to OddHost.
  OddHost& self = static_cast<OddHost&>(*static_cast<FakeHost*>(host));
  // The first call delivers the request; any later one returns 1 and ends the loop.
  const int result = self.fetches++ == 0 ? 0 : 1;
  self.calls.push_back({HostCall::kFetch, result, {}, {}});
  if (result != 0) return result;
  request->active = 1;
  request->attempts = 0;
  HostStringAssign(&request->code, "66");
  HostStringAssign(&request->directoryNumber, "1234");
  HostStringAssign(&request->category, "5");
  // Released after being assigned, which leaves the string with a null text as if the host had
  // never filled it.
  if (self.null_code) ReleaseText(&request->code);
  if (self.null_number_and_category) {
    ReleaseText(&request->directoryNumber);
    ReleaseText(&request->category);
  }
  if (self.assign_all) {
    // The tests expect no trace of these three in the log or the command, yet the host has given
    // them storage, which the loop's record must release.
    HostStringAssign(&request->hostText1, "one");
    HostStringAssign(&request->hostText2, "two");
    HostStringAssign(&request->hostText3, "three");
  }
  return 0;
}

TEST(RunCommandLoop, StringsThatTheHostLeftWithoutStorageOrAssigned) {
  const struct {
    const char* name;
    bool null_code;
    bool null_number_and_category;
    bool assign_all;
    std::vector<std::string> logs;
    std::vector<std::string> commands;
  } kCases[] = {
      {"code without storage", true, false, false,
       {"Nije poslano: Nepoznata komanda "}, {}},
      {"number and category without storage", false, true, false,
       {"Poslano je: Dozvola vanjske linije za ", PBX_TEXT_EXECUTED},
       {"EXCAC:DIR=,CAT=;"}},
      // Released when the loop ends; LeakSanitizer would report a leak.
      {"every string assigned", false, false, true,
       {"Poslano je: Dozvola vanjske linije za 1234", PBX_TEXT_EXECUTED},
       {"EXCAC:DIR=1234,CAT=5;"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    OddHost host;
    FakePlatform platform;
    ScriptedExchange exchange(host);
    // Replaces the fake's own fetch, so the queue plays no part; it must be in place before the
    // loop starts.
    host.context().FetchRequest = &OddFetch;
    host.null_code = c.null_code;
    host.null_number_and_category = c.null_number_and_category;
    host.assign_all = c.assign_all;
    EXPECT_EQ(RunCommandLoop(host.context(), platform), 0);
    // A null text is treated like an empty one: a null code is unknown and its log line ends at
    // the NUL, while a null number and category leave empty fields in the command.
    EXPECT_EQ(host.Logs(), c.logs);
    EXPECT_EQ(exchange.commands, c.commands);
    // One fetch delivers and the next ends the loop, so the request was settled in its first step
    // and never came back.
    EXPECT_EQ(host.fetches, 2);
  }
}

TEST(RunCommandLoop, SignOnTextsNeverReachTheLog) {
  for (bool accepted : {true, false}) {
    SCOPED_TRACE(accepted ? "accepted" : "refused");
    FakeHost host;
    FakePlatform platform;
    ScriptedExchange exchange(host);
    exchange.accepts_sign_on = accepted;
    // With both limits at 0, a request left without a verdict times out at the first pending step
    // and is given up there, so the loop ends whether or not the sign-on is accepted.
    host.context().responseTimeout = 0;
    host.context().maxRetries = 0;
    host.sign_on_text1 = "operator7";
    host.sign_on_text2 = "pa55word";
    host.queue.push_back(Request("67"));
    host.fetch_when_empty = 1;
    EXPECT_EQ(RunCommandLoop(host.context(), platform), 0);
    // Shows that the first text really went to the exchange, closed by a semicolon; otherwise its
    // absence from the log would prove nothing.
    EXPECT_EQ(exchange.sign_on_lines.front(), "operator7;");
    for (const std::string& line : host.Logs()) {
      EXPECT_EQ(line.find("operator7"), std::string::npos) << line;
      EXPECT_EQ(line.find("pa55word"), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace pbx
