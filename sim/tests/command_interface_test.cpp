/*
 * Drives the command interface byte by byte, with no channel and no real clock, and checks its
 * answers either as exact bytes or as the driver would see them. Dialogue holds one interface, a
 * time that a test moves by hand and a fixed clock text, so results do not depend on when the
 * tests run. Send pushes characters in, returns what is due at once and leaves delayed output in
 * later. A dialogue goes from idle through the wake-up and the sign-on texts to a command, whose
 * verdict ends it, so a further command needs a new sign-on. The directory table's parser is
 * tested by itself at the end.
 */
#include "sim/command_interface.h"

#include <gtest/gtest.h>

namespace pbxsim {
namespace {

// Feeds text to the interface at a given time and collects what comes back,
// split into what is due at once and what is due later.
class Dialogue {
 public:
  // WithClock changes the config before the interface is built from it, so the fixed clock is in
  // place from the start.
  explicit Dialogue(InterfaceConfig config, DirectoryTable table = DirectoryTable::Default())
      : interface(WithClock(std::move(config)), std::move(table)) {}

  // All bytes of one call arrive at the same clock_ms; a test that wants time to pass moves
  // clock_ms between calls. later holds the delayed bytes of the last call alone, while
  // last_delay_ms keeps the largest delay seen over the object's life.
  std::string Send(const std::string& text) {
    std::string now;
    later.clear();
    std::vector<Output> out;
    for (char c : text) interface.Receive(static_cast<std::uint8_t>(c), clock_ms, out);
    // Order is kept within each of the two strings, but not how immediate and delayed pieces were
    // interleaved.
    for (const Output& o : out) (o.delay_ms > 0 ? later : now) += o.bytes;
    for (const Output& o : out) last_delay_ms = std::max(last_delay_ms, o.delay_ms);
    return now;
  }

  // Wake-up and sign-on as the driver sends them, answers discarded.
  void SignOn(const std::vector<std::string>& texts) {
    // The probe's S stays in the input line, so the wake-up is read as "SSSSS;". Since the answers
    // are dropped, a failed sign-on shows only in state() or in the answer to the next command.
    Send("S");
    Send("SSSS;\r");
    // The ';' is added here, so callers pass the bare texts. With no texts configured, the wake-up
    // alone leads to the command state.
    for (const std::string& t : texts) Send(t + ";\r");
  }

  // The time appears in the answer's header line; a fixed one lets a test compare a whole answer.
  static InterfaceConfig WithClock(InterfaceConfig c) {
    c.clock_text = [] { return std::string("2024-03-15 14:35:02"); };
    return c;
  }

  CommandInterface interface;
  std::int64_t clock_ms = 1000;
  std::string later;
  std::int64_t last_delay_ms = 0;
};

// The bytes the driver looks at in an answer: 0x20-0x7F, lines cut at CR.
std::vector<std::string> DriverLines(const std::string& bytes) {
  // Starting with one empty line means the bytes after the last CR are kept as the final element.
  // LF is below 0x20 and drops out, so "\r\n<" gives "" and "<".
  std::vector<std::string> lines(1);
  for (unsigned char c : bytes) {
    if (c == '\r') lines.emplace_back();
    else if (c >= 0x20 && c <= 0x7f) lines.back() += static_cast<char>(c);
  }
  return lines;
}

// Counts lines, not occurrences: a line that holds the word twice adds 1.
int CountContaining(const std::vector<std::string>& lines, const std::string& word) {
  int n = 0;
  for (const std::string& l : lines) n += l.find(word) != std::string::npos;
  return n;
}

TEST(CommandInterface, ProbeWakeUpAndSignOnWithoutEcho) {
  Dialogue d({.sign_on_texts = {"oper", "secret"}});
  EXPECT_EQ(d.Send("S"), "S");          // the line probe
  EXPECT_EQ(d.Send("S"), "S");          // every S in idle is answered
  EXPECT_EQ(d.Send("SSSS;"), "SSSS");   // the wake-up's S's too, the ';' is not
  EXPECT_EQ(d.Send("\r"), "\r\n<");     // "SSSSSS;" wakes the interface
  EXPECT_EQ(d.interface.state(), CommandInterface::State::kSignOn);
  EXPECT_EQ(d.Send("oper;\r"), "\r\n<");
  EXPECT_EQ(d.Send("S"), "");           // inside the dialogue an S is just input
  EXPECT_EQ(d.Send("\r"), "");          // "S" is not the second text: refused
  EXPECT_EQ(d.interface.state(), CommandInterface::State::kIdle);

  d.SignOn({"oper", "secret"});
  EXPECT_EQ(d.interface.state(), CommandInterface::State::kCommand);
}

TEST(CommandInterface, WrongSignOnGetsNoPromptAndGoesIdle) {
  const struct {
    const char* name;
    std::vector<std::string> sent;
  } kCases[] = {
      {"wrong first text", {"oper1"}},
      {"first text without ;", {"oper"}},  // the driver always appends ';'
      {"wrong second text", {"oper;", "secreT;"}},
      {"empty line for a text", {""}},
      {"texts swapped", {"secret;", "oper;"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Dialogue d({.sign_on_texts = {"oper", "secret"}});
    // The prompt that answers the wake-up is thrown away here, so a '<' in answers can come only
    // from a sign-on text.
    d.Send("SSSS;\r");
    std::string answers;
    for (const std::string& text : c.sent) answers += d.Send(text + "\r");
    // A right first text earns one prompt, "\r\n<", with its '<' at index 2, and the wrong second
    // text adds nothing. With the texts swapped the first one is already refused, so "oper;"
    // arrives in idle and gets no prompt either.
    EXPECT_EQ(answers.find('<'), c.sent.size() == 2 && c.sent[0] == "oper;" ? 2u : std::string::npos);
    EXPECT_EQ(d.interface.state(), CommandInterface::State::kIdle);
    // The command contains no S, so an idle interface has nothing to answer.
    EXPECT_EQ(d.Send("EXCAC:DIR=201,CAT=5;\r"), "");  // no command is taken
  }
}

TEST(CommandInterface, IdleIgnoresWhatIsNotAWakeUp) {
  for (const char* line : {"SSS;", "SSSS", "SSSS;;", "xSSSS;", "SSSS; ", "EXCAC:DIR=201,CAT=5;"}) {
    SCOPED_TRACE(line);
    Dialogue d({});
    const std::string answer = d.Send(std::string(line) + "\r");
    // Idle still answers each S, so the answer need not be empty; the missing '<' is what shows
    // that no wake-up was taken.
    EXPECT_EQ(answer.find('<'), std::string::npos);
    EXPECT_EQ(d.interface.state(), CommandInterface::State::kIdle);
  }
  EXPECT_TRUE(IsWakeUp("SSSSSSSSSSSSSS;"));  // ten unanswered probes, then the wake-up
}

TEST(CommandInterface, EchoesEveryByteAndMasksSignOnTexts) {
  Dialogue d({.echo = true, .sign_on_texts = {"oper"}});
  EXPECT_EQ(d.Send("S"), "S");  // the echo is the probe's answer, not sent twice
  // The x and the CR finish off the line begun by the probe, so the wake-up below starts on an
  // empty one.
  EXPECT_EQ(d.Send("x"), "x");
  EXPECT_EQ(d.Send("\r"), "\r");
  EXPECT_EQ(d.Send("SSSS;\r"), "SSSS;\r\r\n<");
  // Five stars for "oper;": the ';' is masked as well. The CR is echoed as it is, and the prompt
  // brings its own CR LF.
  EXPECT_EQ(d.Send("oper;\r"), "*****\r\r\n<");
  const std::string answer = d.Send("EXCAC:DIR=201,CAT=5;\r");
  // The command is 20 characters and its CR makes 21. Cutting the echo off leaves the interface's
  // own answer for the count below.
  EXPECT_EQ(answer.substr(0, 21), "EXCAC:DIR=201,CAT=5;\r");
  EXPECT_EQ(CountContaining(DriverLines(answer.substr(21)), "EXECUTED"), 1);
}

TEST(CommandInterface, VerdictsFollowTheDirectoryTable) {
  DirectoryTable table;
  std::string error;
  // 201 allows 1 and 5 and names 1 as its initial category. 202 allows 1, 2, 3 and 7 and names
  // none; the dumps below expect it to start at 1.
  ASSERT_TRUE(table.Parse("# dir cats initial\n201 1,5 1\n202 1-3,7\n", error)) << error;
  const struct {
    const char* command;
    const char* verdict;
    const char* fault;
    const char* dump;
  } kCases[] = {
      {"EXCAC:DIR=201,CAT=5;", "EXECUTED", nullptr, "201 5\n202 1\n"},
      {"EXCAC:DIR=201,CAT=05;", "EXECUTED", nullptr, "201 5\n202 1\n"},  // a number
      {"EXCAC:DIR=202,CAT=7;", "EXECUTED", nullptr, "201 1\n202 7\n"},
      {"EXCAC:DIR=201,CAT=1;", "EXECUTED", nullptr, "201 1\n202 1\n"},    // unchanged
      {"EXCAC:DIR=201,CAT=2;", "NOT ACCEPTED", "CATEGORY NOT ALLOWED", nullptr},
      {"EXCAC:DIR=203,CAT=1;", "NOT ACCEPTED", "DIRECTORY NUMBER NOT KNOWN", nullptr},
      {"EXCAC:DIR=201,CAT=5", "NOT ACCEPTED", "SYNTAX FAULT", nullptr},
      {"EXCAC:DIR=201,CAT=5;;", "NOT ACCEPTED", "SYNTAX FAULT", nullptr},
      {"EXCAC:CAT=5,DIR=201;", "NOT ACCEPTED", "SYNTAX FAULT", nullptr},
      {"EXCAC:DIR=201,CAT=5,X=1;", "NOT ACCEPTED", "SYNTAX FAULT", nullptr},
      {"EXCAC:DIR= 201,CAT=5;", "NOT ACCEPTED", "SYNTAX FAULT", nullptr},
      {"EXCAC:DIR=,CAT=5;", "NOT ACCEPTED", "SYNTAX FAULT", nullptr},
      {"EXCAC:DIR=201,CAT=;", "NOT ACCEPTED", "SYNTAX FAULT", nullptr},
      {"EXCAC:DIR=12345678901234567,CAT=5;", "NOT ACCEPTED", "SYNTAX FAULT", nullptr},
      {"excac:DIR=201,CAT=5;", "NOT ACCEPTED", "UNKNOWN COMMAND", nullptr},
      {"EXECUTED;", "NOT ACCEPTED", "UNKNOWN COMMAND", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command);
    // Each case works on its own copy of the table, so a change made by one case does not reach
    // the next.
    Dialogue d({.sign_on_texts = {"oper"}}, table);
    d.SignOn({"oper"});
    const std::vector<std::string> lines = DriverLines(d.Send(std::string(c.command) + "\r"));
    // One verdict line, holding its word alone; no other word, no prompt.
    EXPECT_EQ(CountContaining(lines, c.verdict), 1);
    // Guards against an answer with both words. The input "EXECUTED;" needs this most: an answer
    // that quoted the refused command would show the driver the accepting word.
    EXPECT_EQ(CountContaining(lines, "EXECUTED") + CountContaining(lines, "NOT ACCEPTED"), 1);
    EXPECT_EQ(CountContaining(lines, "<"), 0);
    if (c.fault != nullptr) {
      EXPECT_EQ(CountContaining(lines, c.fault), 1);
    }
    // A null dump marks a refused command, which must not report a change. An accepted one reports
    // it even when the category stays the same, as with CAT=1 for 201.
    EXPECT_EQ(d.interface.TakeChanged(), c.dump != nullptr);
    if (c.dump != nullptr) {
      EXPECT_EQ(d.interface.table().Dump(), c.dump);
    }
    EXPECT_EQ(d.interface.state(), CommandInterface::State::kIdle);  // dialogue over
    EXPECT_EQ(d.Send("S"), "S");  // and the probe is answered again
  }
}

TEST(CommandInterface, AnswerHasAFewLinesEndedByCrLf) {
  Dialogue d({});
  d.SignOn({});
  // OLD CAT=1 comes from the default directory table, so a new default for 201 changes this text.
  // The verdict has a line to itself, and no prompt follows it.
  EXPECT_EQ(d.Send("EXCAC:DIR=201,CAT=5;\r"),
            "\r\n"
            "PBXSIM COMMAND INTERFACE   2024-03-15 14:35:02\r\n"
            "\r\n"
            "EXCAC  CATEGORY CHANGE\r\n"
            "DIR=201   OLD CAT=1   NEW CAT=5\r\n"
            "\r\n"
            "EXECUTED\r\n"
            "\r\n");
}

TEST(CommandInterface, EmptyCommandLineRepromptsAndWakeUpRestartsSignOn) {
  Dialogue d({.sign_on_texts = {"oper"}});
  d.SignOn({"oper"});
  // An empty line is harmless here, whereas during sign-on it counts as a wrong text and ends the
  // dialogue.
  EXPECT_EQ(d.Send("\r"), "\r\n<");
  EXPECT_EQ(d.Send("SSSS;\r"), "\r\n<");
  EXPECT_EQ(d.interface.state(), CommandInterface::State::kSignOn);
}

TEST(CommandInterface, DialogueTimesOutToIdle) {
  Dialogue d({.session_timeout_ms = 5000});
  d.SignOn({});
  // The last input came at 1000. At 5999 only 4999 ms have passed and the dialogue holds; at 6000
  // the limit of 5000 is reached. No Tick runs then, so Receive has to notice the time-out itself.
  d.clock_ms += 4999;
  d.interface.Tick(d.clock_ms);
  EXPECT_EQ(d.interface.state(), CommandInterface::State::kCommand);
  d.clock_ms += 1;
  EXPECT_EQ(d.Send("S"), "S");  // timed out before this byte: idle again
}

TEST(CommandInterface, LineDownAnswersNothing) {
  Dialogue d({.echo = true});
  d.interface.SetLineDown(true);
  // Echo is on to show that a line that is down holds back the echo too, and that the wake-up is
  // not acted on.
  EXPECT_EQ(d.Send("SSSSS;\r"), "");
  EXPECT_EQ(d.interface.state(), CommandInterface::State::kIdle);
  d.interface.SetLineDown(false);
  EXPECT_EQ(d.Send("S"), "S");
}

TEST(CommandInterface, FaultsInTheAnswer) {
  const std::string command = "EXCAC:DIR=201,CAT=5;\r";
  {
    SCOPED_TRACE("silence");
    Dialogue d({.silence = true});
    d.SignOn({});
    // Silence drops the whole answer, header included, but the command still ends the dialogue.
    EXPECT_EQ(d.Send(command), "");
    EXPECT_EQ(d.later, "");
    EXPECT_EQ(d.interface.state(), CommandInterface::State::kIdle);
  }
  {
    SCOPED_TRACE("delayed verdict");
    Dialogue d({.verdict_delay_ms = 1500});
    d.SignOn({});
    const std::string now = d.Send(command);
    EXPECT_EQ(CountContaining(DriverLines(now), "EXECUTED"), 0);
    EXPECT_NE(now.find("CATEGORY CHANGE"), std::string::npos);
    // The header goes out at once; the verdict and the blank line after it are what the delay
    // holds back.
    EXPECT_EQ(d.later, "EXECUTED\r\n\r\n");
    EXPECT_EQ(d.last_delay_ms, 1500);
  }
  {
    SCOPED_TRACE("talk without a verdict");
    Dialogue d({.talk_ms = 350});
    d.SignOn({});
    const std::string now = d.Send(command);
    EXPECT_NE(now.find("CATEGORY CHANGE"), std::string::npos);
    // Lines fall due at 100, 200 and 300 ms; a fourth at 400 would lie beyond the 350 ms of talk.
    EXPECT_EQ(d.later, "WORKING 1\r\nWORKING 2\r\nWORKING 3\r\n");
    EXPECT_EQ(d.last_delay_ms, 300) << "one line every 100 ms, counted from the command";
    EXPECT_EQ(CountContaining(DriverLines(now + d.later), "EXECUTED"), 0);
    EXPECT_EQ(CountContaining(DriverLines(now + d.later), "NOT ACCEPTED"), 0);
  }
  {
    SCOPED_TRACE("garbage");
    Dialogue d({.garbage = true});
    // Sent apart from the CR so that the answers to the S's do not end up in prompt.
    d.Send("SSSS;");
    const std::string prompt = d.Send("\r");
    EXPECT_NE(prompt, "\r\n<");
    EXPECT_EQ(prompt.back(), '<');
    const std::string answer = d.Send(command);
    EXPECT_EQ(answer.find("EXECUTED"), std::string::npos);  // split by bytes the driver skips
    bool control = false, high = false;
    for (unsigned char c : answer) {
      // CR and LF are ordinary line ends, so they do not count as garbage.
      control |= c < 0x20 && c != '\r' && c != '\n';
      high |= c >= 0x80;
    }
    EXPECT_TRUE(control);
    EXPECT_TRUE(high);
    const std::vector<std::string> lines = DriverLines(answer);
    EXPECT_EQ(CountContaining(lines, "EXECUTED"), 1);
    EXPECT_EQ(CountContaining(lines, "<"), 0);
  }
  {
    SCOPED_TRACE("LF alone");
    Dialogue d({.lf_only = true});
    d.SignOn({});
    // The setting concerns output alone: the command sent still ends in CR.
    const std::string answer = d.Send(command);
    EXPECT_EQ(answer.find('\r'), std::string::npos);
    EXPECT_NE(answer.find("EXECUTED\n"), std::string::npos);
  }
}

TEST(CommandInterface, CommandFaultsCanBeLimitedToTheFirstCommands) {
  Dialogue d({.silence = true, .fault_commands = 2});
  // The limit counts commands, so the first two dialogues meet silence and the third gets its
  // verdict from the same interface.
  for (int i = 0; i < 2; ++i) {
    d.SignOn({});
    EXPECT_EQ(d.Send("EXCAC:DIR=201,CAT=5;\r"), "") << i;
  }
  d.SignOn({});
  EXPECT_EQ(CountContaining(DriverLines(d.Send("EXCAC:DIR=201,CAT=5;\r")), "EXECUTED"), 1);
}

TEST(DirectoryTable, RejectsBadLinesNamingThem) {
  const struct {
    const char* text;
    const char* line;
  } kCases[] = {
      {"201\n", "line 1"},
      {"201 1\n20x 1\n", "line 2"},
      {"201 a\n", "line 1"},
      {"201 3-1\n", "line 1"},
      {"201 1,5 2\n", "line 1"},  // initial not allowed
      {"201 1 1 1\n", "line 1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    DirectoryTable table;
    std::string error;
    EXPECT_FALSE(table.Parse(c.text, error));
    EXPECT_NE(error.find(c.line), std::string::npos) << error;
  }
  DirectoryTable table;
  std::string error;
  ASSERT_TRUE(table.Parse("1000 1\n999 2 # comment\n\n", error));
  // Compared as text, "1000" would come before "999".
  EXPECT_EQ(table.Dump(), "999 2\n1000 1\n");  // numeric order
}

}  // namespace
}  // namespace pbxsim
