/*
 * Checks the conversation with the exchange, from single bytes sent up to the complete sign-on.
 * The lower steps (SendBytes, CheckLine, WaitForPrompt) run against reads queued in advance by
 * Script, while SignOn runs against a scripted exchange that reacts to what is written. Both ways
 * leave their calls in the fake host, and Writes and Traffic turn that list into something a table
 * can state. In the reads, -3 stands for silence and -99 for a stop. Where an exchange takes part,
 * its echo flag and the host's echoMode must agree, since the code under test reads an echo only
 * when echoMode is set.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "commands/dialogue.h"
#include "tests/support/fake_host.h"
#include "tests/support/fake_platform.h"
#include "tests/support/scripted_exchange.h"

namespace pbx {
namespace {

constexpr DialogueResult kOk = DialogueResult::kOk;
constexpr DialogueResult kNoAnswer = DialogueResult::kNoAnswer;
constexpr DialogueResult kStop = DialogueResult::kStop;

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::FakeHost;
using testing::FakePlatform;
using testing::HostCall;
using testing::ScriptedExchange;

const std::string kLineDown = "Linija prema telefonskoj centrali nije aktivna";
// Split after \xE6 because the next letter, "a", is a hex digit and would become part of the
// escape.
const std::string kNoPrompt = "Telefonska centrala ne prihva\xE6" "a komande";

// One scripted read: bytes (each a successful read) or one nonzero result.
struct Step {
  std::string bytes;
  int result = 0;
};
Step Bytes(const std::string& b) { return {b, 0}; }
Step Result(int r) { return {"", r}; }

void Script(FakeHost& host, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    // Emptiness decides, not content: a string holding one NUL is still fed as a byte, whereas an
    // empty Bytes("") would be queued as a read with result 0.
    if (s.bytes.empty()) {
      host.Read(s.result);
    } else {
      host.Feed(s.bytes);
    }
  }
}

// Every WriteBytes call, one entry each.
std::vector<std::string> Writes(const FakeHost& host) {
  std::vector<std::string> out;
  for (const HostCall& c : host.calls) {
    // One entry per call keeps the boundaries between writes visible, so a text sent whole can be
    // told from one sent byte by byte.
    if (c.kind == HostCall::kWrite) out.push_back(c.text);
  }
  return out;
}

// "W" for a write, "R" for a read, in order.
std::string Traffic(const FakeHost& host) {
  // Leaves out other calls such as logs, so the string shows just how writes and reads alternate.
  std::string out;
  for (const HostCall& c : host.calls) {
    if (c.kind == HostCall::kWrite) out += 'W';
    if (c.kind == HostCall::kRead) out += 'R';
  }
  return out;
}

// An echo is read but not compared, so silence, a failure value or a wrong byte lets the sending
// go on. A stop ends it at once: with -99 on the third echo of "ABCDE" the traffic is WRWRWR, and
// D and E are not written.
TEST(SendBytes, OneWritePerByteAndOneEchoReadAfterEachWhenEchoing) {
  const struct {
    const char* name;
    int echo;
    std::string data;
    std::vector<Step> script;
    DialogueResult result;
    std::string traffic;
  } kCases[] = {
      {"no echo never reads", 0, "SSSS;", {}, kOk, "WWWWW"},
      {"length 0 writes nothing", 1, "", {}, kOk, ""},
      {"echo swallowed after each byte", 1, "AB", {Bytes("AB")}, kOk, "WRWR"},
      {"time-out, failure and a wrong byte do not stop", 1, "ABC",
       {Result(-3), Result(7), Bytes("x")}, kOk, "WRWRWR"},
      {"-99 on the third of five echoes", 1, "ABCDE",
       {Bytes("AB"), Result(-99), Bytes("DE")}, kStop, "WRWRWR"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    FakePlatform platform;
    host.context().echoMode = c.echo;
    // Reads beyond the script time out.
    host.after_script = -3;
    Script(host, c.script);
    const auto* data = reinterpret_cast<const unsigned char*>(c.data.data());
    EXPECT_EQ(SendBytes(host.context(), data, static_cast<int>(c.data.size())), c.result);
    EXPECT_EQ(Traffic(host), c.traffic);
    for (const std::string& w : Writes(host)) EXPECT_EQ(w.size(), 1u);
    // With echo a sent byte costs two letters of traffic, W and R, without echo one. WRWRWR is 6 /
    // 2 = 3 bytes, so "ABC" must have gone out.
    EXPECT_EQ(host.Written(), c.data.substr(0, c.traffic.size() / (c.echo ? 2 : 1)));
  }
}

// A negative length counts as nothing to send: the result is kOk and the host is not called.
TEST(SendBytes, NegativeLengthWritesNothing) {
  FakeHost host;
  FakePlatform platform;
  const unsigned char byte = 'A';
  EXPECT_EQ(SendBytes(host.context(), &byte, -1), kOk);
  EXPECT_TRUE(host.calls.empty());
}

// Input is read until it falls silent; any other nonzero result there ends the check with kStop,
// even a plain failure such as 5. If bytes came in and echo is on, that proves the line alive and
// no probe follows. Otherwise "S" is sent, up to ten times, until an "S" comes back. After a probe
// a failure value merely counts as a failed probe, while -99 still stops.
TEST(CheckLine, EmptiesInputThenProbes) {
  // The leading R is the read that finds the input empty; then each probe is one write and one
  // read, 21 calls altogether.
  std::string ten_silent_probes = "R";
  for (int i = 0; i < 10; ++i) ten_silent_probes += "WR";
  const struct {
    const char* name;
    int echo;
    std::vector<Step> script;  // after it: silence (-3)
    DialogueResult result;
    std::string traffic;
    std::vector<std::string> logs;
  } kCases[] = {
      {"pending input with echo: no probe", 1, {Bytes("xyz"), Result(-3)}, kOk, "RRRR", {}},
      {"pending input without echo still probes", 0, {Bytes("xyz"), Result(-3), Bytes("S")}, kOk,
       "RRRRWR", {}},
      {"no input with echo probes, no echo swallowed", 1, {Result(-3), Bytes("S")}, kOk, "RWR", {}},
      {"emptying ends in a failure value", 0, {Bytes("x"), Result(5)}, kStop, "RR", {}},
      {"emptying ends in a stop", 1, {Bytes("x"), Result(-99)}, kStop, "RR", {}},
      {"wrong answer, then one byte per probe", 0, {Result(-3), Bytes("XS")}, kOk, "RWRWR", {}},
      {"failure value after a probe is a failed probe", 0, {Result(-3), Result(5), Bytes("S")}, kOk,
       "RWRWR", {}},
      {"stop after a probe", 0, {Result(-3), Result(-3), Result(-99)}, kStop, "RWRWR", {}},
      {"ten silent probes", 0, {Result(-3)}, kNoAnswer, ten_silent_probes, {kLineDown}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    FakePlatform platform;
    host.context().echoMode = c.echo;
    // One scripted -3 is enough for the ten silent probes, because later reads give the same
    // result.
    host.after_script = -3;
    Script(host, c.script);
    EXPECT_EQ(CheckLine(host.context(), platform), c.result);
    EXPECT_EQ(Traffic(host), c.traffic);
    // With echo on as well, the probe's returning "S" is itself the answer, so no extra read
    // swallows it.
    for (const std::string& w : Writes(host)) EXPECT_EQ(w, "S");
    EXPECT_EQ(host.Logs(), c.logs);
  }
}

// Three misses without a printable byte between them end the wait. In the reset row -3 makes one
// miss, "A" sets the count back to 0, two more -3 make two, and "<" arrives in time on the fifth
// read. NUL, a line feed or a byte above 0x7F leaves the count alone, so the third -3 in those
// rows is final. A stop returns at once and logs nothing.
TEST(WaitForPrompt, MissCounterIsResetOnlyByPrintableBytes) {
  const struct {
    const char* name;
    std::vector<Step> script;
    DialogueResult result;
    int reads;
  } kCases[] = {
      {"prompt at once", {Bytes("<")}, kOk, 1},
      {"prompt after other output", {Bytes("\r\nREADY <")}, kOk, 9},
      {"control bytes do not reset",
       {Result(-3), Bytes(std::string(1, '\0')), Result(-3), Bytes("\n"), Result(-3)}, kNoAnswer, 5},
      {"bytes above 0x7F do not reset",
       {Result(-3), Bytes("\x80"), Result(-3), Bytes("\xFF"), Result(-3)}, kNoAnswer, 5},
      {"a printable byte resets", {Result(-3), Bytes("A"), Result(-3), Result(-3), Bytes("<")}, kOk,
       5},
      {"0x7F is printable", {Result(-3), Bytes("\x7F"), Result(-3), Result(-3), Bytes("<")}, kOk, 5},
      {"failure values count as misses", {Result(5), Result(-1), Result(-2)}, kNoAnswer, 3},
      {"stop", {Result(-3), Result(-3), Result(-99)}, kStop, 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    FakePlatform platform;
    host.after_script = -3;
    Script(host, c.script);
    EXPECT_EQ(WaitForPrompt(host.context(), platform), c.result);
    EXPECT_EQ(host.reads(), c.reads);
    EXPECT_EQ(host.Logs(), c.result == kNoAnswer ? std::vector<std::string>{kNoPrompt}
                                         : std::vector<std::string>{});
  }
}

// The clock moves on a second when read, so the log can carry the starting value only if its time
// comes from the first reading. Reading the clock earlier in the wait would make this fail.
TEST(WaitForPrompt, LogLineCarriesTheTimeOfTheGivingUp) {
  FakeHost host;
  FakePlatform platform;
  host.after_script = -3;
  platform.now_step_ms = 1000;
  const Timestamp before = platform.now;
  EXPECT_EQ(WaitForPrompt(host.context(), platform), kNoAnswer);
  ASSERT_EQ(host.calls.back().kind, HostCall::kLog);
  EXPECT_EQ(host.calls.back().time.value, before.value);
}

// The sign-on against the scripted exchange.
class SignOnTest : public ::testing::Test {
 protected:
  FakeHost host;
  FakePlatform platform;
  // Must be declared after host: members are initialised in declaration order, and the exchange is
  // built on the host.
  ScriptedExchange exchange{host};

  void SetEcho(bool on) {
    host.context().echoMode = on ? 1 : 0;
    exchange.echo = on;
  }
  DialogueResult Run() { return SignOn(host.context(), platform); }
};

// One wake-up as the host sees it: six separate writes of one byte. The sign-on texts, by
// contrast, go out in one write together with their semicolon, followed by a separate "\r".
const std::vector<std::string> kWakeUpWrites = {"S", "S", "S", "S", ";", "\r"};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An empty text is skipped altogether, with no bare ";" sent in its place. With only the second
// text given, "secret2;" follows the wake-up directly.
TEST_F(SignOnTest, TextsAreWrittenWholeWithSemicolonAndAfterTheWakeUp) {
  const struct {
    const char* name;
    std::string text1;
    std::string text2;
    bool echo;
    std::vector<std::string> after_wake_up;
  } kCases[] = {
      {"no texts", "", "", false, {}},
      {"only the second text", "", "secret2", false, {"secret2;", "\r"}},
      {"only the first text", "user", "", false, {"user;", "\r"}},
      {"both texts", "user", "secret2", false, {"user;", "\r", "secret2;", "\r"}},
      {"both texts with echo", "user", "secret2", true, {"user;", "\r", "secret2;", "\r"}},
      {"a text of 255 characters", std::string(255, 'p'), "", false,
       {std::string(255, 'p') + ";", "\r"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new host, clock and exchange per row; the fixture's own would carry the calls of earlier
    // rows along.
    FakeHost h;
    FakePlatform p;
    ScriptedExchange x(h);
    h.context().echoMode = c.echo;
    x.echo = c.echo;
    h.sign_on_text1 = c.text1;
    h.sign_on_text2 = c.text2;
    EXPECT_EQ(SignOn(h.context(), p), kOk);
    // The first "S" is CheckLine's probe, the next six writes are the wake-up.
    EXPECT_EQ(Writes(h), Join(Join({"S"}, kWakeUpWrites), c.after_wake_up));
    EXPECT_THAT(p.sleeps, ElementsAre(100));
    EXPECT_THAT(h.Logs(), IsEmpty());
    // Both texts are asked for, with the capacity 255.
    int asked = 0;
    for (const HostCall& call : h.calls) {
      if (call.kind == HostCall::kSignOnText1 || call.kind == HostCall::kSignOnText2) {
        EXPECT_EQ(call.value, 255);
        ++asked;
      }
    }
    // Holds for the rows with empty texts too: the host is asked first, and the answer decides
    // whether anything is sent.
    EXPECT_EQ(asked, 2);
  }
}

// An attempt is a line check, the wake-up, a pause of 100 and the wait for the prompt. Each of the
// three failures logs its own line, hence three lines and three pauses.
TEST_F(SignOnTest, ThreeAttemptsWhenThePromptNeverComes) {
  exchange.prompts = false;
  host.sign_on_text1 = "user";
  EXPECT_EQ(Run(), kNoAnswer);
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i) expected = Join(Join(expected, {"S"}), kWakeUpWrites);
  EXPECT_EQ(Writes(host), expected);
  EXPECT_THAT(host.Logs(), ElementsAre(kNoPrompt, kNoPrompt, kNoPrompt));
  EXPECT_THAT(platform.sleeps, ElementsAre(100, 100, 100));
  // The sign-on texts are not requested from the host before a prompt has been seen.
  EXPECT_THAT(host.Sequence(), Not(Contains("SignOnText1")));
}

// The second attempt starts again from the line check, which gives two wake-ups and two pauses but
// one log line, from the attempt that failed.
TEST_F(SignOnTest, PromptOnTheSecondAttempt) {
  exchange.prompts_left = 0;
  host.on_idle_read = [this] {
    // After the first attempt gave up, the exchange comes round.
    if (exchange.wake_ups.size() == 1) exchange.prompts_left = -1;
  };
  EXPECT_EQ(Run(), kOk);
  EXPECT_EQ(exchange.wake_ups.size(), 2u);
  EXPECT_THAT(host.Logs(), ElementsAre(kNoPrompt));
  EXPECT_THAT(platform.sleeps, ElementsAre(100, 100));
}

// A missing prompt is worth another attempt, a dead line is not. The ten probes of one CheckLine
// are the whole traffic, and the pause is not reached because no wake-up is sent.
TEST_F(SignOnTest, DeadLineOnTheFirstCheckMakesNoFurtherAttempt) {
  exchange.line_alive = false;
  EXPECT_EQ(Run(), kNoAnswer);
  EXPECT_EQ(Writes(host), std::vector<std::string>(10, "S"));
  EXPECT_THAT(host.Logs(), ElementsAre(kLineDown));
  EXPECT_THAT(platform.sleeps, IsEmpty());
}

TEST_F(SignOnTest, StopWhileWakingEndsAtTheNextLineCheck) {
  // The stop comes during the wait for the first prompt; the second
  // attempt's CheckLine sees it while emptying the input.
  exchange.prompts = false;
  // The exchange listens through this hook. The replacement has to pass the bytes on to it, or the
  // exchange would no longer see what is written.
  auto model = host.on_write;
  host.on_write = [&](const std::string& bytes) {
    model(bytes);
    if (bytes == "\r") host.RaiseStop();
  };
  EXPECT_EQ(Run(), kStop);
  // Nothing is written in the second attempt: emptying the input comes before the probe and
  // already meets the stop.
  EXPECT_EQ(Writes(host), Join({"S"}, kWakeUpWrites));
  EXPECT_THAT(platform.sleeps, ElementsAre(100));
  // One stop read in the prompt wait, one in the next attempt's CheckLine.
  int stops = 0;
  // For a read call, value holds the result, so the comparison adds 1 for each read that returned
  // -99.
  for (const HostCall& call : host.calls) stops += call.kind == HostCall::kRead && call.value == -99;
  EXPECT_EQ(stops, 2);
  EXPECT_EQ(exchange.wake_ups.size(), 1u);
}

TEST_F(SignOnTest, StopOnTheEchoAfterATextsCarriageReturn) {
  // After the first text the CR's result is not looked at: the prompt wait
  // reads once more and decides. After the second text it ends SignOn.
  const struct {
    const char* name;
    std::string text1;
    std::string text2;
    std::string stop_after;
    // Counts the reads that return -99. After "user;" these are the echo of the carriage return
    // and the first read of the prompt wait, so 2; after "secret2;" the echo alone settles it, so
    // 1.
    int reads_after_stop;
  } kCases[] = {
      {"first text", "user", "secret2", "user;", 2},
      {"second text", "user", "secret2", "secret2;", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeHost h;
    FakePlatform p;
    ScriptedExchange x(h);
    h.context().echoMode = 1;
    x.echo = true;
    h.sign_on_text1 = c.text1;
    h.sign_on_text2 = c.text2;
    auto model = h.on_write;
    h.on_write = [&](const std::string& bytes) {
      model(bytes);
      // Raised while the text itself goes out, before its carriage return is written.
      if (bytes == c.stop_after) h.RaiseStop();
    };
    EXPECT_EQ(SignOn(h.context(), p), kStop);
    int stops = 0;
    for (const HostCall& call : h.calls) stops += call.kind == HostCall::kRead && call.value == -99;
    EXPECT_EQ(stops, c.reads_after_stop);
    // The carriage return still follows the text, although the stop is already pending.
    EXPECT_EQ(Writes(h).back(), "\r");
  }
}

// Once a text has been sent, a missing prompt ends the sign-on. There is one log line rather than
// three, and the second text is not sent.
TEST_F(SignOnTest, RefusedSignOnLogsNoCredentials) {
  exchange.accepts_sign_on = false;
  host.sign_on_text1 = "operator";
  host.sign_on_text2 = "s3cret";
  EXPECT_EQ(Run(), kNoAnswer);
  EXPECT_THAT(host.Logs(), ElementsAre(kNoPrompt));
  EXPECT_EQ(exchange.sign_on_lines, std::vector<std::string>{"operator;"});
}

// A host that fills the whole buffer and stores no terminator.
void PBX_CALLBACK FillWithoutTerminator(void*, char* buffer, int) {
  // Fills the entire buffer and ignores the capacity it is given, so no NUL is left anywhere in
  // it.
  std::memset(buffer, 'A', kSignOnTextBufferSize);
}

// SignOn has to terminate the text itself, or reading it would run on past the buffer. What
// remains is 255 characters, the capacity announced to the host.
TEST_F(SignOnTest, TextWithoutTerminatorIsCutAtTheBuffersEnd) {
  host.context().GetSignOnText1 = &FillWithoutTerminator;
  EXPECT_EQ(Run(), kOk);
  EXPECT_EQ(exchange.sign_on_lines, std::vector<std::string>{std::string(255, 'A') + ";"});
}

}  // namespace
}  // namespace pbx
