/*
 * Tests ChangeCategory against a scripted exchange behind a fake host, and the field check
 * IsSendableCommand by itself. A change first checks its two texts, then signs on, sends
 * EXCAC:DIR=number,CAT=category; one byte per write, and looks for a verdict word in the lines
 * that come back. The tests set what the exchange answers or where a stop arrives, run one change,
 * and compare the result, the log lines and the commands the exchange received.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/category.h"
#include "pbxdriver_texts.h"
#include "tests/support/fake_host.h"
#include "tests/support/fake_platform.h"
#include "tests/support/scripted_exchange.h"
#include "values/host_string.h"

namespace pbx {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FakeHost;
using testing::FakePlatform;
using testing::HostCall;
using testing::ScriptedExchange;

const std::string kExecuted = PBX_TEXT_EXECUTED;
// The escape ends after 9A because the next letter, i, is not a hex digit; otherwise the literal
// would have to be split there.
const std::string kNotDoneText = "Telefonska centrala nije izvr\x9Aila promjenu kategorije";
const std::string kRefused = PBX_TEXT_REFUSED;
const std::string kNotSendable = PBX_TEXT_NOT_SENDABLE;
const std::string kLineDown = "Linija prema telefonskoj centrali nije aktivna";

class ChangeCategoryTest : public ::testing::Test {
 protected:
  FakeHost host;
  FakePlatform platform;
  // Takes `host` in its initializer, so it has to stay declared after it.
  ScriptedExchange exchange{host};
  // Runs one change on the fixture's own host. The tests that loop over cases build a fresh host
  // per case instead, since calls and logs add up in it.
  CategoryResult Change(const char* number, const char* category) {
    ScopedHostString n, c;
    HostStringAssign(n.get(), number);
    HostStringAssign(c.get(), category);
    return ChangeCategory(host.context(), platform, *n, *c);
  }
};

// Gives the writes expected for a text sent byte by byte: "AB" becomes {"A", "B"}.
std::vector<std::string> OneWritePerByte(const std::string& s) {
  std::vector<std::string> out;
  for (char c : s) out.emplace_back(1, c);
  return out;
}

TEST_F(ChangeCategoryTest, CommandGoesOutByteByByteWithItsOwnCarriageReturn) {
  for (bool echo : {false, true}) {
    SCOPED_TRACE(echo ? "echo" : "no echo");
    FakeHost h;
    FakePlatform p;
    ScriptedExchange x(h);
    h.context().echoMode = echo;
    // Both sides have to agree: the driver's echoMode and the scripted exchange's echo are set to
    // the same value.
    x.echo = echo;
    ScopedHostString n, c;
    HostStringAssign(n.get(), "1234");
    HostStringAssign(c.get(), "5");
    EXPECT_EQ(ChangeCategory(h.context(), p, *n, *c), CategoryResult::kVerdict);
    EXPECT_EQ(x.commands, std::vector<std::string>{"EXCAC:DIR=1234,CAT=5;"});
    std::vector<std::string> expected = OneWritePerByte("EXCAC:DIR=1234,CAT=5;");
    // The carriage return is a write of its own after the 21 command bytes, which makes 22 writes.
    expected.push_back("\r");
    std::vector<std::string> writes;
    for (const HostCall& call : h.calls) {
      if (call.kind == HostCall::kWrite) writes.push_back(call.text);
    }
    // Stops the test here if there are too few writes, as the iterator below would then point
    // before the start.
    ASSERT_GE(writes.size(), expected.size());
    // Compares the last 22 writes only, because the sign-on writes come earlier in the same list.
    EXPECT_EQ(std::vector<std::string>(writes.end() - static_cast<long>(expected.size()),
                                       writes.end()),
              expected);
    EXPECT_THAT(h.Logs(), ElementsAre(kExecuted));
  }
}

TEST_F(ChangeCategoryTest, VerdictLines) {
  // The line buffer's edge: 1016 + 8 letters of EXECUTED = 1024 still counts, though an LF stands
  // between them, so the LF takes no place. After 1020 characters only "EXEC" fits and no verdict
  // is found.
  const std::string filler1016(1016, 'x');
  const std::string filler1020(1020, 'x');
  // A line ends at CR; LF, control bytes and bytes above 0x7F inside it are dropped before the
  // search. The NUL row gives its length, 14, because a plain literal would end at the NUL. Of the
  // after_answer values, -3 is a time-out, -99 a stop and 5 a failure.
  const struct {
    const char* name;
    std::string answer;  // what the exchange sends after the command
    int after_answer;    // the channel once that is used up
    CategoryResult result;
    std::vector<std::string> logs;
  } kCases[] = {
      {"executed", "\r\nEXECUTED\r\n<", -3, CategoryResult::kVerdict, {kExecuted}},
      {"not accepted", "\r\nNOT ACCEPTED\r\n<", -3, CategoryResult::kVerdict, {kRefused}},
      {"both words: executed wins", "NOT ACCEPTED EXECUTED\r", -3, CategoryResult::kVerdict, {kExecuted}},
      {"inside a longer phrase", "CATEGORY CHANGE EXECUTEDOK\r", -3, CategoryResult::kVerdict, {kExecuted}},
      {"lower case does not count", "executed\r<", -3, CategoryResult::kNoVerdict, {kNotDoneText}},
      {"split by a control byte", std::string("EXEC\x01UTED\r"), -3, CategoryResult::kVerdict, {kExecuted}},
      {"split by a NUL", std::string("NOT ACC\0EPTED\r", 14), -3, CategoryResult::kVerdict, {kRefused}},
      {"split by a byte above 0x7F", "NOT ACCEPT\xC8" "ED\r", -3, CategoryResult::kVerdict, {kRefused}},
      {"split by LF: one line", "EXEC\nUTED\r", -3, CategoryResult::kVerdict, {kExecuted}},
      {"verdict wholly within 1024 characters", filler1016 + "\nEXECUTED\r", -3, CategoryResult::kVerdict, {kExecuted}},
      {"verdict beyond 1024 characters", filler1020 + "\nEXECUTED\r", -3, CategoryResult::kNoVerdict, {kNotDoneText}},
      {"next line after a long one is fresh", filler1020 + "\r\nEXECUTED\r", -3, CategoryResult::kVerdict, {kExecuted}},
      {"empty lines give no verdict", "\r\r\r\nNOT ACCEPTED\r", -3, CategoryResult::kVerdict, {kRefused}},
      {"an empty line, then silence", "\r", -3, CategoryResult::kNoVerdict, {kNotDoneText}},
      {"silence", "", -3, CategoryResult::kNoVerdict, {kNotDoneText}},
      {"time-out before the CR", "EXECUTED", -3, CategoryResult::kNoVerdict, {kNotDoneText}},
      {"failure value before the CR", "EXECUTED", 5, CategoryResult::kNoVerdict, {kNotDoneText}},
      {"stop before the CR", "EXECUTED", -99, CategoryResult::kStop, {}},
      {"stop while the input is emptied", "\r\nEXECUTED\r\n<", -99, CategoryResult::kVerdict, {kExecuted}},
      {"failure while the input is emptied", "\r\nNOT ACCEPTED\r\n<", 5, CategoryResult::kVerdict, {kRefused}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeHost h;
    FakePlatform p;
    ScriptedExchange x(h);
    x.answer = c.answer;
    // Keeps the exchange's own handler, which the next statement replaces and then calls.
    auto model = h.on_write;
    h.on_write = [&](const std::string& bytes) {
      model(bytes);
      // Set only once the command has arrived: from the start, a -99 or a 5 could already end the
      // sign-on and the answer would not be reached.
      if (!x.commands.empty()) h.after_script = c.after_answer;
    };
    ScopedHostString n, cat;
    HostStringAssign(n.get(), "1234");
    HostStringAssign(cat.get(), "5");
    EXPECT_EQ(ChangeCategory(h.context(), p, *n, *cat), c.result);
    // Compares the whole list, so the row for a stop before the CR also shows that nothing is
    // logged.
    EXPECT_EQ(h.Logs(), c.logs);
    // After a verdict, everything the exchange said was read.
    if (c.result == CategoryResult::kVerdict) {
      // The last call has to be a read with a nonzero result. The verdict was therefore logged
      // before the input was emptied, and a stop or failure met while emptying it does not change
      // the result.
      EXPECT_NE(h.calls.back().value, 0);
      EXPECT_EQ(h.calls.back().kind, HostCall::kRead);
    }
  }
}

TEST_F(ChangeCategoryTest, FailedSignOnSendsAndLogsNothingOfItsOwn) {
  exchange.line_alive = false;
  EXPECT_EQ(Change("1234", "5"), CategoryResult::kNoVerdict);
  EXPECT_TRUE(exchange.commands.empty());
  // The one line is about the dead line; the text for a change not carried out is not added to it.
  EXPECT_THAT(host.Logs(), ElementsAre(kLineDown));
}

TEST_F(ChangeCategoryTest, StopWhileSendingTheCommand) {
  // With echo, the -99 comes on the echo read of a command byte or of its CR.
  const struct {
    const char* name;
    const char* stop_on;
  } kCases[] = {{"a byte of the command", "="}, {"the command's CR", "\r"}};
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    FakeHost h;
    FakePlatform p;
    ScriptedExchange x(h);
    h.context().echoMode = 1;
    x.echo = true;
    auto model = h.on_write;
    // The exchange's handler has to run first, since it updates the `awake` and `commands` that
    // are tested next. They tell the command's bytes from those of the sign-on, which also go
    // through on_write.
    h.on_write = [&](const std::string& bytes) {
      model(bytes);
      // The model knows the command once its CR has come.
      const bool in_command = k.stop_on[0] == '=' ? x.awake : !x.commands.empty();
      if (bytes == k.stop_on && in_command) h.RaiseStop();
    };
    ScopedHostString n, c;
    HostStringAssign(n.get(), "1234");
    HostStringAssign(c.get(), "5");
    EXPECT_EQ(ChangeCategory(h.context(), p, *n, *c), CategoryResult::kStop);
    // A stop while sending is logged as not carried out, unlike a stop while waiting for the
    // answer, which logs nothing.
    EXPECT_THAT(h.Logs(), ElementsAre(kNotDoneText));
  }
}

TEST_F(ChangeCategoryTest, TextsThatWouldChangeTheCommandAreNotSent) {
  // On a 7-bit line the top bit is lost: 0xBB & 0x7F = 0x3B, a semicolon, and 0x8D becomes 0x0D,
  // CR. Literals such as "\xC8" "1" are split because the escape would otherwise take the 1 as a
  // further hex digit.
  const struct {
    const char* name;
    std::string number;
    std::string category;
  } kCases[] = {
      {"semicolon in the number", "12;34", "5"},
      {"comma in the number", "12,CAT=9", "5"},
      {"equals sign in the category", "1234", "5=6"},
      {"CR in the category", "1234", "5\r"},
      {"LF in the number", "12\n34", "5"},
      {"tab in the number", "12\t34", "5"},
      {"semicolon alone as category", "1234", ";"},
      {"DEL in the number", "201\x7F", "5"},
      {"0xBB reads as a semicolon on a 7-bit line", "201\xBB", "5"},
      {"0xAC reads as a comma on a 7-bit line", "201", "5\xAC" "CAT=9"},
      {"0xBD reads as an equals sign on a 7-bit line", "201", "5\xBD" "6"},
      {"0x8D reads as CR on a 7-bit line", "20\x8D" "1", "5"},
      {"a letter above 0x7F", "\xC8" "1", "5"},
      {"verdict word in the number", "EXECUTED", "5"},
      {"verdict word in the category", "1234", "X NOT ACCEPTED"},
      {"one byte too long", std::string(1000, '1'), std::string(8, '2')},  // 16 + 1008 + NUL
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeHost h;
    FakePlatform p;
    ScriptedExchange x(h);
    ScopedHostString n, cat;
    HostStringAssign(n.get(), c.number.c_str());
    HostStringAssign(cat.get(), c.category.c_str());
    EXPECT_EQ(ChangeCategory(h.context(), p, *n, *cat), CategoryResult::kNotSendable);
    EXPECT_THAT(h.Logs(), ElementsAre(kNotSendable));
    // A single log call means that the texts are checked before the sign-on begins.
    EXPECT_THAT(h.Sequence(), ElementsAre("Log"));  // nothing read or written
  }
}

// One character less than the row refused as too long above, so the two fix the limit from both
// sides.
TEST_F(ChangeCategoryTest, CommandThatExactlyFillsItsBufferIsSent) {
  const std::string number(1000, '1');
  const std::string category(7, '2');  // 16 + 1007 characters and the NUL: 1024
  EXPECT_EQ(Change(number.c_str(), category.c_str()), CategoryResult::kVerdict);
  EXPECT_EQ(exchange.commands,
            std::vector<std::string>{"EXCAC:DIR=" + number + ",CAT=" + category + ";"});
}

TEST_F(ChangeCategoryTest, TextsWithoutStorageReadAsEmpty) {
  // A null text pointer counts as "", and empty fields may be sent, so the command goes out and
  // gets its verdict.
  EXPECT_EQ(ChangeCategory(host.context(), platform, HostString{nullptr}, HostString{nullptr}),
            CategoryResult::kVerdict);
  EXPECT_EQ(exchange.commands, std::vector<std::string>{"EXCAC:DIR=,CAT=;"});
}

TEST(IsSendableCommand, FieldRuleAndLength) {
  // The fixed parts take 10 + 5 + 1 = 16 characters, so with the NUL 1007 are left for both fields
  // in 1024 bytes. Allowed bytes run from 0x20 to 0x7E, apart from the separators; 0x1F and 0x7F
  // are the first ones outside.
  const struct {
    std::string number;
    std::string category;
    bool sendable;
  } kCases[] = {
      {"1234", "5", true},
      {"", "", true},
      {"12 34", "A-5", true},                       // spaces and other punctuation stay
      {"~1", "5", true},                            // 0x7E is the last byte that may go
      {"\xC8" "1", "5", false},                     // 0x80-0xFF may not
      {"12\x7F", "5", false},                       // nor DEL
      {"EXECUTE", "NOT ACCEPT", true},               // parts of verdict words may
      {"1EXECUTED", "5", false},                     // whole ones may not
      {"1", "NOT ACCEPTED", false},
      {std::string(1007, '1'), "", true},           // exact fit
      {std::string(1008, '1'), "", false},          // one over
      {"1234", std::string(1, '\x1F'), false},
  };
  for (const auto& c : kCases) {
    // Cut to 20 characters so that a failure in a row of 1008 digits stays readable.
    SCOPED_TRACE(c.number.substr(0, 20) + "/" + c.category);
    EXPECT_EQ(IsSendableCommand(c.number.c_str(), c.category.c_str()), c.sendable);
  }
}

}  // namespace
}  // namespace pbx
