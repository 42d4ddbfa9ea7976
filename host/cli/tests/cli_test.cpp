// The command line's conventions, against the built pbxhost: exit
// statuses, where the usage goes, one-line errors with echoed arguments
// cut and escaped. No exchange is involved.
#include <gmock/gmock.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <pwd.h>
#include <regex>

#include "host/settings/settings.h"
#include "host/store/store.h"
#include "host/system/system.h"
#include "testkit/fake_clock.h"
#include "testkit/test_dir.h"

#if !defined(PBXHOST_PATH)
#error "the path of pbxhost is given by the build"
#endif

namespace pbxhost {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::ReadFile;
using testing::TestDir;

// What one finished process left behind: its exit status and the full text of both streams. Inside
// this unnamed namespace the bare name means this struct, so the store's enumeration of the same
// name has to be written pbxhost::Outcome, as the fixtures below do.
struct Outcome {
  // Execute also puts -1 here when waiting yields no exit status. The tests expect 0, 1, 2 or 3,
  // so a command that hangs fails the status check instead of passing for a refusal.
  int status = -1;
  std::string out, err;
};

// googletest builds a new fixture object for each TEST_F, so a test begins with its own folder and
// cannot see the files or databases of another test. Within one test the folder is shared by the
// commands it runs, which is how one command's database is found by the next.
class CommandLineTest : public ::testing::Test {
 protected:
  // Puts the built program's path in front of the arguments and runs it with Execute's defaults:
  // our environment, our working folder and our standard input. An empty list is valid and runs
  // pbxhost with no command.
  Outcome Pbxhost(const std::vector<std::string>& args) {
    std::vector<std::string> command = {PBXHOST_PATH};
    command.insert(command.end(), args.begin(), args.end());
    return Execute(command);
  }

  // `env` entries ("NAME=value") are added to ours; `cwd` is the working
  // folder (ours when empty), `input` the file on standard input.
  Outcome Execute(const std::vector<std::string>& command,
                  const std::vector<std::string>& env = {}, const std::string& cwd = "",
                  const std::string& input = "/dev/stdin") {
    // Standard error apart from standard output, through a shell.
    std::vector<std::string> argv = {
        "/bin/sh", "-c", "cd \"$PBX_CWD\" && exec \"$0\" \"$@\" <\"$PBX_IN\" 2>\"$PBX_ERR\""};
    // The command follows the script of sh -c, so the shell takes its first word as $0 and the
    // rest as "$@". For {pbxhost, run}, $0 is pbxhost and "$@" is run. The words are never parsed
    // as shell text, so spaces, quotes and control characters arrive unchanged. Because of exec
    // the program replaces the shell, and the status waited for is its own.
    argv.insert(argv.end(), command.begin(), command.end());
    // The two names are reused by each Execute of a test. Removing them first keeps an earlier
    // command's text from being read as this one's if the new command never gets as far as
    // writing, for example because the cd fails.
    std::filesystem::remove(dir / "out");
    std::filesystem::remove(dir / "err");
    // The paths reach the script as variables and not as part of its text, so a folder name with a
    // space or a quote cannot break it. The script changes folder before it opens the
    // redirections, so a relative input would be looked up from the new folder; the callers here
    // pass absolute paths.
    std::vector<std::string> environment = {"PBX_ERR=" + dir / "err",
                                            "PBX_CWD=" + (cwd.empty() ? "." : cwd),
                                            "PBX_IN=" + input};
    environment.insert(environment.end(), env.begin(), env.end());
    ChildProcess p(argv, dir / "out", clock, environment);
    Outcome o;
    // Ten seconds bound a command that should have ended by itself, such as a `run` that is
    // expected to be refused. Commands that are meant to stay up are started as a ChildProcess by
    // the tests themselves and do not come through here.
    o.status = p.Wait(std::chrono::seconds(10)).value_or(-1);
    o.out = ReadFile(dir / "out");
    o.err = ReadFile(dir / "err");
    return o;
  }

  // Counts line ends, not lines: "pbxhost: x\n" gives 1, the same text without its line end gives
  // 0. A check for 1 therefore refuses both a message spread over two lines and one that is not
  // terminated.
  static long Lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

  // Part of the base class, so it is constructed before the members of the derived fixtures. Their
  // initialisers, such as database = dir / "pbxhost.db", rely on that.
  TestDir dir;
  SystemClock clock;  // real processes, real time
};

TEST_F(CommandLineTest, HelpAndVersionGoToStandardOutput) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"help"}, {"--help"}}) {
    const Outcome o = Pbxhost(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_THAT(o.out, HasSubstr("Usage: pbxhost"));
    // The pattern is a line start, two spaces of indent, the name and a space. The space at the
    // end matters: without it the line of `requests` would also satisfy the check for `request`.
    for (const char* command : {"run", "request", "requests", "status", "demo"}) {
      EXPECT_THAT(o.out, HasSubstr(std::string("\n  ") + command + " "));
    }
    EXPECT_EQ(o.err, "");
  }
  // A command's help shows defaults and ranges.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"help", "run"}, {"run", "--help"}}) {
    const Outcome o = Pbxhost(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_THAT(o.out, HasSubstr("Usage: pbxhost run"));
    EXPECT_THAT(o.out, HasSubstr("--read-timeout INT=1000"));
    EXPECT_THAT(o.out, HasSubstr("10..60000 ms"));
    EXPECT_THAT(o.out, HasSubstr("--echo-mode BOOL=false"));
  }
  // The module is printed as an absolute path, hence the slash right after "module: ", and its
  // line has to end with the library's name. A note added behind the name would break the second
  // check even before the one for "not found".
  const Outcome v = Pbxhost({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_THAT(v.out, StartsWith("pbxhost 0."));
  EXPECT_THAT(v.out, HasSubstr("\nmodule: /"));
  EXPECT_THAT(v.out, HasSubstr("libpbxdriver.so\n"));
  EXPECT_THAT(v.out, Not(HasSubstr("not found"))) << "the build tree's module is found";
}

// --exchange is the exchange a host serves for run, and a filter or a
// target elsewhere: each command's help says which.
TEST_F(CommandLineTest, EachCommandSaysWhatItsExchangeOptionDoes) {
  // The option column holds the flag together with its default as the help prints it, so a changed
  // default makes the search fail and not only the wording check. A command that gains an
  // --exchange option needs its own row here to be covered.
  const struct {
    const char* command;
    const char* option;  // the option's line, with its default
    const char* help;
  } kCases[] = {
      {"run", "--exchange TEXT=the host name", "name of the exchange this host serves"},
      {"calls", "--exchange TEXT=every exchange's", "only the calls of this exchange"},
      {"report", "--exchange TEXT=every exchange's", "only the calls of this exchange"},
      {"status", "--exchange TEXT=every exchange's", "only the hosts, calls and requests of this"},
      {"request", "--exchange TEXT=the host name", "queue the request for this exchange's"},
      {"requests", "--exchange TEXT=every exchange's", "only the requests of this exchange"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command);
    const Outcome o = Pbxhost({c.command, "--help"});
    ASSERT_EQ(o.status, 0);
    // The position is asserted before it is used because substr throws for npos, which would hide
    // the help text printed with the failure. The window of 200 characters ties the wording to
    // this option: the same words further down, under another option, do not count.
    const size_t at = o.out.find(c.option);
    ASSERT_NE(at, std::string::npos) << o.out;
    EXPECT_THAT(o.out.substr(at, 200), HasSubstr(c.help));
  }
}

// Walks the settings table and compares it with the help of two commands, so a setting added to
// the table with a flag is checked without touching this test.
TEST_F(CommandLineTest, EverySettingWithAnOptionIsAnOptionOfRun) {
  const Outcome run = Pbxhost({"run", "--help"});
  const Outcome requests = Pbxhost({"requests", "--help"});
  ASSERT_EQ(run.status, 0);
  ASSERT_EQ(requests.status, 0);
  // A Settings object nobody has changed holds the defaults, so SettingDefault reads from it the
  // text that the help should show for a row.
  const Settings defaults;
  for (const Setting& row : SettingTable()) {
    // A row without a flag can be set in the config file only, so there is nothing to look for in
    // the help.
    if (row.flag == nullptr) continue;
    SCOPED_TRACE(row.flag);
    // The two spaces before the flag and the one after it make this match a whole option name at
    // its place in the list, not a longer flag that begins with the same letters.
    const std::string option = std::string("  ") + row.flag + " ";
    const size_t at = run.out.find(option);
    ASSERT_NE(at, std::string::npos);
    const std::string line = run.out.substr(at, run.out.find('\n', at) - at);
    const std::string shown = SettingDefault(row, defaults);
    // A setting whose default is the empty text has no "=" part to look for, so just its help text
    // is checked.
    if (!shown.empty()) {
      EXPECT_THAT(line, HasSubstr("=" + shown));
    }
    EXPECT_THAT(run.out, HasSubstr(SettingHelp(row)));
    // The other commands offer only --database and --exchange of them.
    EXPECT_EQ(requests.out.find(option) != std::string::npos, row.every_command);
  }
}

// Each row sets something in the file and something by option, and the expected message tells
// which of the two was used. With readTimeoutMs = 20 in the file and 5 by option, the refusal
// names 5, so the option's value is what is checked.
TEST_F(CommandLineTest, AnOptionOverridesTheConfigFile) {
  const struct {
    const char* file;
    std::vector<std::string> args;
    int status;
    const char* message;
  } kCases[] = {
      {"readTimeoutMs = 20\n", {"run", "--read-timeout", "5"}, 2,
       "readTimeoutMs must lie between 10 and 60000 (ms), not 5"},
      // The file's value is out of range, the option's is not: the channel
      // is what fails.
      {"readTimeoutMs = 5\n",
       {"run", "--read-timeout", "20", "--channel", "pty:/nonexistent/tty", "--database",
        "/nonexistent/db"},
       1, "/nonexistent/"},
      {"[channel]\nkind = \"tcp\"\nhost = \"ts1\"\nport = 4001\n",
       {"run", "--channel", "serial:/dev/ttyS9", "--baud", "10"}, 2,
       "baud must lie between 50 and 4000000, not 10"},
      {"mode = \"command\"\n", {"run", "--mode", "listen"}, 2,
       "--mode must be collect or command, not \"listen\""},
      {"echoMode = true\n", {"run", "--echo-mode", "on"}, 2,
       "--echo-mode must be true or false, not \"on\""},
      // Every command reads and checks the whole file, but offers only its
      // own options.
      {"maxRetries = 5000\n", {"requests"}, 2, "maxRetries must lie between 0 and 1000, not 5000"},
      {"", {"requests", "--mode", "command"}, 2, "--mode"},
      {"exchange = \"a b\"\n", {"status", "--exchange", "main"}, 1, "no database at"},
  };
  // Two rows show acceptance by failing later, with status 1: the run gets as far as opening its
  // channel, and `status` as far as looking for the database. Both lie behind the settings check,
  // which would have ended with status 2.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    testing::WriteFile(dir / "pbxhost.toml", c.file);
    std::vector<std::string> args = c.args;
    // The pair goes in right after the command's name, because --config is an option of the
    // command: {"run", "--mode", "listen"} becomes run --config FILE --mode listen.
    args.insert(args.begin() + 1, {"--config", dir / "pbxhost.toml"});
    // Commands other than run are pointed at a database that does not exist, so they depend on
    // nothing outside the test folder. The run rows either name their own database or are refused
    // before one is needed.
    if (c.args[0] != "run") args.insert(args.end(), {"--database", dir / "absent.db"});
    const Outcome o = Pbxhost(args);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_THAT(o.err, HasSubstr(c.message));
    EXPECT_EQ(Lines(o.err), 1) << o.err;
  }
}

// A tariff file that cannot mean one thing stops `run` before anything is
// opened: its path (beside the config file that names it), line and reason.
TEST_F(CommandLineTest, ATariffThatCannotMeanOneThingStopsRunWithItsLine) {
  testing::WriteFile(dir / "tariff.toml",
                     "currency = \"EUR\"\n[[destination]]\nname = \"mobile\"\n"
                     "prefixes = [\"091\"]\n[[destination]]\nname = \"cell\"\n"
                     "prefixes = [\"091\"]\n");
  testing::WriteFile(dir / "pbxhost.toml", "tariffFile = \"tariff.toml\"\n");
  // The same file is reached in two ways: by a relative name in the config file, which counts from
  // that file's folder, and by an absolute path as an option. Both must lead to the same message
  // with the same full path.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"run", "--config", dir / "pbxhost.toml"},
           {"run", "--tariff-file", dir / "tariff.toml"}}) {
    SCOPED_TRACE(args[1]);
    std::vector<std::string> all = args;
    // The channel cannot be opened, and that failure would give status 1. Status 2 together with
    // no database file shows that the tariff was refused before either was tried.
    all.insert(all.end(), {"--database", dir / "pbxhost.db", "--channel", "pty:/nonexistent/tty"});
    const Outcome o = Pbxhost(all);
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_THAT(o.err, StartsWith("pbxhost: " + dir / "tariff.toml:7: prefix \"091\""));
    EXPECT_EQ(Lines(o.err), 1) << o.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "pbxhost.db")) << "nothing opened";
  }
}

// A policy is checked as a tariff is: `policy check` says whom each part
// covers, or refuses with the file's line; `run` refuses the same before it
// opens anything.
TEST_F(CommandLineTest, APolicyIsCheckedWithItsLineAndSaysWhomItCovers) {
  const std::string profiles = "[profiles]\nopen = \"5\"\nlocal = \"3\"\n";
  testing::WriteFile(dir / "pbxhost.toml",
                     profiles + "[[budget]]\nname = \"team\"\nextensions = [\"201\", \"210-219\"]\n"
                                "period = \"week\"\nlimit = \"20\"\nbarProfile = \"local\"\n"
                                "restoreProfile = \"open\"\n[[schedule]]\nname = \"night\"\n"
                                "extensions = [\"201\"]\nat = \"sat-sun 19:00\"\n"
                                "profile = \"local\"\n");
  // The summary shows the policy as it was understood: 201 and 210-219 are 1 + 10 = 11 extensions,
  // the limit "20" is printed with cents, and sat-sun is spelled out as two days.
  Outcome o = Pbxhost({"policy", "check", "--config", dir / "pbxhost.toml"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("budget team: 201, 210-219 (11 extension(s)); per week, limit "
                               "20.00; bar to local, restore to open"));
  EXPECT_THAT(o.out, HasSubstr("schedule night: 201 (1 extension(s)); at 19:00 sat,sun -> local"));

  // The first case is tied to one line of the file. The second is not: the policy is well formed,
  // but a department can be turned into extensions only with a directory, so the error names the
  // file alone.
  const struct {
    const char* name;
    std::string text;
    std::string says;
  } kCases[] = {
      {"unknown profile",
       profiles + "[[rule]]\nname = \"r\"\naction = \"bar\"\nbarProfile = \"shut\"\n"
                  "seconds = 60\n",
       dir / "pbxhost.toml:7: rule \"r\": barProfile \"shut\" is not one of [profiles]"},
      {"a department, and no directory",
       profiles + "[[budget]]\nname = \"b\"\ndepartment = \"Sales\"\nperiod = \"day\"\n"
                  "limit = \"1\"\nbarProfile = \"local\"\nrestoreProfile = \"open\"\n",
       dir / "pbxhost.toml: the policy names departments, and the directory cannot be read"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::WriteFile(dir / "pbxhost.toml", c.text);
    o = Pbxhost({"run", "--config", dir / "pbxhost.toml", "--database", dir / "pbxhost.db",
                 "--channel", "pty:/nonexistent/tty"});
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_THAT(o.err, StartsWith("pbxhost: " + c.says));
    EXPECT_EQ(Lines(o.err), 1) << o.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "pbxhost.db")) << "nothing opened";
  }
  // Uses what the loop left behind: the config with the department policy, and a database that run
  // has not created. For `policy check` the missing database is a failure of status 1, where run
  // refused the same config with status 2. Reordering the cases above would change what is tested
  // here.
  o = Pbxhost({"policy", "check", "--config", dir / "pbxhost.toml", "--database",
               dir / "pbxhost.db"});
  EXPECT_EQ(o.status, 1) << "no database to read the directory from: " << o.err;
}

// Every command checks every setting at its start: what `calls` or `serve`
// would refuse later, `run` refuses at once, with the same line.
TEST_F(CommandLineTest, RunRefusesWhatAnotherCommandWouldRefuseWithTheSameWords) {
  // `other` is the command that makes use of the setting in question. The last column is the core
  // of its message; the complete text is compared between the two commands below, so it need not
  // be repeated here.
  const struct {
    const char* file;
    std::vector<std::string> other;  // the command that reads the setting
    const char* message;
  } kCases[] = {
      {"[tariff]\npricePerPulse = \"0,05\"\ncurrency = \"EUR\"\n", {"calls"},
       "pricePerPulse \"0,05\" must be a decimal"},
      {"[tariff]\npricePerPulse = 0.05\n", {"report"}, "needs a currency with its price"},
      {"[tariff]\npricePerPulse = 1e300\ncurrency = \"EUR\"\n", {"calls"},
       "must be a decimal such as 0.05"},
      {"[tariff]\npricePerPulse = \"0.0000001\"\ncurrency = \"EUR\"\n", {"calls"},
       "at most six decimals"},
      {"[tariff]\npricePerPulse = \"0.05\"\ncurrency = \"=HYPERLINK(1)\"\n", {"calls"},
       "currency \"=HYPERLINK(1)\" must be 1 to 16 letters"},
      {"[web]\nlisten = \"8080\"\n", {"serve"}, "[web] listen \"8080\" must be HOST:PORT"},
      {"[web]\nlisten = \"127.0.0.1:99999\"\n", {"serve"}, "must be HOST:PORT"},
  };
  const std::string config = dir / "pbxhost.toml";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    testing::WriteFile(config, c.file);
    std::vector<std::string> other = c.other;
    other.insert(other.end(), {"--config", config, "--database", dir / "absent.db"});
    // The other command runs first and its error becomes the expectation for run. Comparing the
    // whole of standard error, not a part, catches a message that differs in the file name or in
    // its opening words.
    const Outcome refused = Pbxhost(other);
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_THAT(refused.err, HasSubstr(c.message));
    EXPECT_EQ(Lines(refused.err), 1) << refused.err;
    // With a channel that cannot open, a run that overlooked the setting would still end, but with
    // status 1 and other words. It cannot stay up and use the waiting time.
    const Outcome run = Pbxhost({"run", "--config", config, "--channel", "pty:/nonexistent/tty",
                                 "--database", dir / "run.db"});
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(run.err, refused.err);
    EXPECT_FALSE(std::filesystem::exists(dir / "run.db")) << "refused before anything opens";
  }
}

// RFC 4180 as a script's reader takes it: records end with CRLF, a quoted
// field may hold commas, quotes (doubled) and line ends. nullopt for text
// that is not such CSV.
std::optional<std::vector<std::vector<std::string>>> ParseCsv(const std::string& text) {
  // Each turn of the loop starts at the first character of a field. `field` collects its text and
  // `record` the fields read since the last CRLF. The text a,"b""c" followed by CRLF gives one
  // record of two fields, a and b"c. Empty text gives no records, which is a valid result and not
  // nullopt.
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string field;
  size_t i = 0;
  while (i < text.size()) {
    // A quote opens a quoted field only as the field's first character. In this branch commas and
    // line ends are ordinary text, and the field ends at the first quote that is not doubled.
    if (text[i] == '"') {
      for (++i;; ++i) {
        // The text ended inside the quotes, so the field has no end.
        if (i >= text.size()) return std::nullopt;
        // A doubled quote stands for one quote character. The step here skips the first of the
        // pair and the loop's own step the second. The test for one more character keeps a quote
        // at the very end of the text from reading past it.
        if (text[i] == '"' && i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          ++i;
        } else if (text[i] == '"') {
          // Moves past the closing quote, so that the code after the branches finds the comma or
          // the CRLF. Other text behind a closing quote is refused there.
          ++i;
          break;
        } else {
          field += text[i];
        }
      }
    } else {
      while (i < text.size() && text[i] != ',' && text[i] != '\r') {
        // A bare field may hold neither a quote nor a lone line feed, as both are allowed only
        // inside quotes. This is what catches a listing that ends its rows with LF alone.
        if (text[i] == '"' || text[i] == '\n') return std::nullopt;
        field += text[i++];
      }
    }
    // Reached for empty fields too: with the position on a comma the bare branch reads nothing,
    // and an empty string is pushed. So a,,b gives three fields and columns stay in step with the
    // header.
    record.push_back(field);
    field.clear();
    if (i < text.size() && text[i] == ',') {
      ++i;
      continue;
    }
    // When the text stops right after a field, the position equals its length. compare allows that
    // and finds an empty rest, which differs from CRLF, so a last row without its line end is
    // refused.
    if (text.compare(i, 2, "\r\n") != 0) return std::nullopt;
    i += 2;
    records.push_back(record);
    record.clear();
  }
  return records;
}

// A JSON value as its CSV field.
std::string CsvOf(const nlohmann::json& value) {
  // JSON can tell a missing value from an empty text and CSV cannot: null and "" both become an
  // empty field.
  if (value.is_null()) return "";
  // Numbers and booleans are written alike in both formats, so their JSON text is the field: 4
  // gives 4 and true gives true. Strings go on, because dump would add quotes and escapes.
  if (!value.is_string()) return value.dump();
  const std::string text = value.get<std::string>();
  // A text that starts with =, +, - or @ gets an apostrophe in front, since a spreadsheet would
  // otherwise run it as a formula: =1+2 is expected as '=1+2. Only the first character counts, so
  // the same sign in the middle of a text changes nothing.
  return !text.empty() && std::string("=+-@").find(text[0]) != std::string::npos ? "'" + text
                                                                                   : text;
}

// Fills a database directly through the store and then lets the pbxhost command read it, so the
// listings are compared with data whose values the test knows. The tests count on the numbers
// given here: requests #1 and #2 exist, so the next one queued is #3.
class ListingCommandTest : public CommandLineTest {
 protected:
  // Two requests (one finished, one with a message a spreadsheet would run),
  // a collect host that runs (this process, a heartbeat of now) and a
  // command host gone for an hour.
  void SetUp() override {
    OpenOptions open;
    open.create = true;
    open.exchange = "main";
    const std::unique_ptr<Store> store = OpenStore(database, open);
    const std::int64_t permit = store->Enqueue("main", "66", "201", "5");
    LeaseHolder holder;  // only a command host's lease changes a request
    // The request cannot be taken or finished without a lease on its exchange. The holder filled
    // in here supplies the generation, and the token made of exchange and generation goes with
    // each delivery call that follows.
    ASSERT_TRUE(store->AcquireLease("main", {"test:1", "test", 1, ""}, 15, &holder));
    const LeaseToken lease{"main", holder.generation};
    store->SetLastMessage(lease, permit, "said \"done\", twice");
    pbxhost::Request taken;
    // At this point only the first request waits, so the oldest one is known. The second is queued
    // after this one is finished and stays open, which gives the listings one row of each kind.
    ASSERT_EQ(store->TakeOldest(lease, &taken), pbxhost::DeliveryResult::kDone);
    ASSERT_EQ(taken.id, permit);
    ASSERT_EQ(store->Finish(lease, permit, 1, pbxhost::Outcome::kExecuted),
              pbxhost::DeliveryResult::kDone);
    const std::int64_t bar = store->Enqueue("main", "67", "202", "9");
    store->SetLastMessage(lease, bar, "=1+2");
    // gethostname need not end a name it has to cut. The buffer starts as zeros and the call is
    // told it is one byte shorter, so the last byte stays zero and the assignment to host_name
    // below always finds an end.
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    HostStatus collect;
    collect.exchange = "main";
    collect.mode = "collect";
    collect.channel = "tcp:ts1:4001";
    collect.connected = true;
    // The row carries the name of this machine and the id of the test process, a process that does
    // exist while the listings run. The test of the rows reads the same id back.
    collect.host_name = name;
    collect.pid = getpid();
    collect.started_at = collect.heartbeat_at = DateTimeText(SystemClock().Now());
    collect.spool_held = 4;
    collect.store_state = "cannot write";
    collect.store_error = "database or disk is full";
    ASSERT_TRUE(store->WriteHostStatus(collect));
    // The copy keeps the same process id and connection, and what sets it apart as a host that is
    // gone is the old heartbeat. A fixed time in the past stays older than an hour whenever the
    // test is run.
    HostStatus command = collect;
    command.mode = "command";
    command.store_state = "ok";
    command.store_error = "";
    command.started_at = command.heartbeat_at = "2020-01-01 00:00:00";
    ASSERT_TRUE(store->WriteHostStatus(command));
    // An empty exchange puts an entry into the shared directory, a name puts it into that
    // exchange's own. The values are picked for the CSV: a name with a comma needs quotes, a
    // department starting with = needs the apostrophe, and the second entry has empty fields
    // throughout.
    store->PutDirectoryEntries({{"", "201", "Horvat, Ana", "=Sales", "4100", "ana@example.com"},
                                {"", "202", "", "", "", ""},
                                {"branch", "203", "Dora", "", "", ""}});
  }

  const std::string database = dir / "pbxhost.db";
};

// Runs each listing twice, as CSV and as JSON, and compares them field by field. The two formats
// check each other, and the expected first fields tie both to what SetUp stored.
TEST_F(ListingCommandTest, EveryListingCommandWritesCsvAndJsonOfTheSameRows) {
  // The status column shows what `status` answers: 0 with a running host among those shown, 1 when
  // the one command host is gone, and 1 as well when the filter leaves no host. The other listings
  // treat an empty result as success. Without --exchange, `directory list` gives the shared
  // entries and leaves out the one of branch.
  const struct {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> firsts;  // each row's first field
  } kCases[] = {
      {{"requests"}, 0, {"1", "2"}},
      {{"requests", "--exchange", "main"}, 0, {"1", "2"}},
      {{"requests", "--exchange", "other"}, 0, {}},
      {{"status"}, 0, {"main", "main"}},
      {{"status", "--mode", "command"}, 1, {"main"}},
      {{"status", "--exchange", "other"}, 1, {}},
      {{"directory", "list"}, 0, {"201", "202"}},
      {{"directory", "list", "--exchange", "branch"}, 0, {"203"}},
      {{"audit"}, 0, {"1", "2"}},
      {{"audit", "--exchange", "other"}, 0, {}},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--database", database});
    SCOPED_TRACE(args[0] + " " + std::to_string(args.size()));
    std::vector<std::string> csv_args = args, json_args = args;
    csv_args.insert(csv_args.end(), {"--format", "csv"});
    json_args.insert(json_args.end(), {"--format", "json"});
    const Outcome csv = Pbxhost(csv_args);
    const Outcome json = Pbxhost(json_args);
    EXPECT_EQ(csv.status, c.status) << csv.err;
    EXPECT_EQ(json.status, c.status) << json.err;
    EXPECT_EQ(csv.err, "");
    EXPECT_EQ(json.err, "");

    const auto records = ParseCsv(csv.out);
    ASSERT_TRUE(records.has_value()) << csv.out;
    // A listing without rows still writes its header, so one record is expected even where
    // `firsts` is empty. An empty output would be caught here.
    ASSERT_EQ(records->size(), c.firsts.size() + 1) << "a header and the rows";
    // The last argument turns off exceptions: text that is not JSON comes back as a discarded
    // value, which is not an array. The check below then fails with the output shown, where an
    // exception would lose it.
    const nlohmann::json parsed = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(parsed.is_array()) << json.out;
    ASSERT_EQ(parsed.size(), c.firsts.size());
    const std::vector<std::string>& header = (*records)[0];
    for (size_t row = 0; row < parsed.size(); ++row) {
      // The CSV's first record is the header, so JSON row 0 belongs to record 1, and so on.
      const std::vector<std::string>& fields = (*records)[row + 1];
      EXPECT_EQ(fields[0], c.firsts[row]);
      ASSERT_EQ(fields.size(), header.size());
      // Equal counts here, and each column found as a key in the loop, together mean that the row
      // has no key the CSV lacks.
      ASSERT_EQ(parsed[row].size(), header.size());
      for (size_t i = 0; i < header.size(); ++i) {
        SCOPED_TRACE(header[i]);
        ASSERT_TRUE(parsed[row].contains(header[i])) << "the CSV's columns are the JSON's keys";
        // The two runs read the clock apart: a heartbeat's age may have
        // moved on by a second between them.
        if (header[i] == "heartbeat_age_seconds") {
          EXPECT_NEAR(std::stod(CsvOf(parsed[row][header[i]])), std::stod(fields[i]), 1.0);
          continue;
        }
        EXPECT_EQ(CsvOf(parsed[row][header[i]]), fields[i]);
      }
    }
  }
}

// Reads the same fixture through JSON and checks the values themselves, where the test before only
// showed that the two formats agree.
TEST_F(ListingCommandTest, TheRowsHoldWhatTheStoreHolds) {
  // Returns the parsed output and drops the exit status, which the table of the previous test
  // covers. Output that is not JSON fails at the size checks that follow.
  const auto json = [&](const std::vector<std::string>& args) {
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--database", database, "--format", "json"});
    return nlohmann::json::parse(Pbxhost(all).out, nullptr, false);
  };
  const nlohmann::json requests = json({"requests"});
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["id"], 1);
  EXPECT_EQ(requests[0]["action"], "permit");
  EXPECT_EQ(requests[0]["code"], "66");
  EXPECT_EQ(requests[0]["directory_number"], "201");
  EXPECT_EQ(requests[0]["attempts"], 1);
  EXPECT_EQ(requests[0]["state"], "finished");
  EXPECT_EQ(requests[0]["outcome"], "executed");
  EXPECT_EQ(requests[0]["last_message"], "said \"done\", twice");
  EXPECT_EQ(requests[1]["action"], "bar");
  // An unfinished request keeps its outcome and finishing time as empty strings, not as null or
  // missing keys, so a reader can rely on the same keys in each row.
  EXPECT_EQ(requests[1]["outcome"], "");
  EXPECT_EQ(requests[1]["finished_at"], "");

  const nlohmann::json hosts = json({"status"});
  ASSERT_EQ(hosts.size(), 2u);
  for (const nlohmann::json& h : hosts) {
    SCOPED_TRACE(h.dump());
    // The two rows differ in mode, heartbeat and store state only, so this one flag picks the
    // expected value for each of those. The remaining fields were copied and must be equal.
    const bool collect = h["mode"] == "collect";
    EXPECT_EQ(h["running"], collect);
    EXPECT_EQ(h["connected"], true);
    EXPECT_EQ(h["channel"], "tcp:ts1:4001");
    EXPECT_EQ(h["pid"], getpid());
    EXPECT_EQ(h["spool_held"], 4);
    EXPECT_EQ(h["store_state"], collect ? "cannot write" : "ok");
    EXPECT_EQ(h["store_error"], collect ? "database or disk is full" : "");
    ASSERT_TRUE(h["heartbeat_age_seconds"].is_number());
    // The collector's heartbeat was written moments ago, and 15 seconds leave room for a slow
    // machine. The other dates from 2020 and is compared only with the hour that makes it clearly
    // gone.
    if (collect) {
      EXPECT_LE(h["heartbeat_age_seconds"].get<long long>(), 15);
    } else {
      EXPECT_GT(h["heartbeat_age_seconds"].get<long long>(), 3600);
    }
  }
}

// An exemption permits at once as the Unix user; `extensions` then says
// what each extension should have and who set it.
TEST_F(ListingCommandTest, AnExemptionPermitsAtOnceAndExtensionsSayWhoSetWhat) {
  testing::WriteFile(dir / "pbxhost.toml",
                     "[profiles]\nopen = \"5\"\nlocal = \"3\"\n[[budget]]\nname = \"daily\"\n"
                     "period = \"day\"\nlimit = \"1\"\nbarProfile = \"local\"\n"
                     "restoreProfile = \"open\"\n");
  // SetUp has queued two requests, so the permit that goes with the exemption is #3. The end is
  // given as a date alone and is read as the start of that day, which is why 00:00:00 appears in
  // the answer.
  Outcome o = Pbxhost({"exempt", "202", "--until", "2099-01-01", "--reason", "visitor",
                       "--config", dir / "pbxhost.toml", "--database", database,
                       "--exchange", "main"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("202 is exempt from the budgets until 2099-01-01 00:00:00; "
                               "request #3 queued for exchange main: permit 202, profile open"));
  // A time that has passed is refused as a wrong option, status 2. The listing below still shows
  // #3 as the last request of 202, so this attempt added none.
  o = Pbxhost({"exempt", "202", "--until", "2001-01-01", "--reason", "late", "--config",
               dir / "pbxhost.toml", "--database", database, "--exchange", "main"});
  EXPECT_EQ(o.status, 2) << o.err;
  EXPECT_THAT(o.err, HasSubstr("--until \"2001-01-01\" has passed"));

  o = Pbxhost({"extensions", "--database", database, "--exchange", "main", "--format", "csv"});
  ASSERT_EQ(o.status, 0) << o.err;
  // getline cuts at LF and leaves the CR of each CSV row in place, which is why the header is
  // compared with \r at its end. Building the vector in a lambda called at once lets it be const.
  const std::vector<std::string> lines = [&] {
    std::vector<std::string> out;
    std::stringstream in(o.out);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }();
  ASSERT_EQ(lines.size(), 3u) << o.out;
  EXPECT_EQ(lines[0], "extension,profile,category,since,set_by,last_request,outcome\r");
  // The profile is empty because request #1 was queued with a category alone, and its origin was
  // not given, so the setter is "(not recorded)".
  EXPECT_THAT(lines[1], StartsWith("201,,5,"));
  EXPECT_THAT(lines[1], HasSubstr(",(not recorded),#1 permit,executed"));
  // For 202 the newest request counts: #3 with profile open, though it still waits, and not the
  // bar #2 from SetUp. The setter is shown as the command line followed by the user's name.
  EXPECT_THAT(lines[2], StartsWith("202,open,5,"));
  EXPECT_THAT(lines[2], HasSubstr(",command-line "));
  EXPECT_THAT(lines[2], HasSubstr(",#3 permit,queued"));
}

// The output without --format must be the same as with --format table, including the exit status,
// while an unknown format ends with status 2 and leaves standard output empty.
TEST_F(ListingCommandTest, TheTableIsTheDefaultAndABadFormatIsAUsageError) {
  for (const std::string command : {"requests", "status"}) {
    SCOPED_TRACE(command);
    const Outcome plain = Pbxhost({command, "--database", database});
    const Outcome table = Pbxhost({command, "--database", database, "--format", "table"});
    EXPECT_EQ(table.status, plain.status);
    // The two runs read the clock apart: a heartbeat's age may have moved
    // on by a second between them.
    const std::regex age("[0-9]+ s ago");
    EXPECT_EQ(std::regex_replace(table.out, age, "N s ago"),
              std::regex_replace(plain.out, age, "N s ago"));
    EXPECT_THAT(plain.out, StartsWith(command == "requests" ? "id    exchange" : "database: "));
    const Outcome bad = Pbxhost({command, "--database", database, "--format", "xml"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "pbxhost: --format \"xml\" must be table, csv or json\n");
    EXPECT_EQ(bad.out, "");
  }
  // The table's own words.
  const std::string shown = Pbxhost({"status", "--database", database}).out;
  EXPECT_THAT(shown, HasSubstr("collect host of exchange main: running"));
  EXPECT_THAT(shown, HasSubstr("  billing store: cannot write (database or disk is full)\n"));
  EXPECT_THAT(shown, HasSubstr("  billing store: ok\n"));
}

// A request for an exchange no command host has ever served on the
// database is queued, with a warning: it would wait without a word.
TEST_F(ListingCommandTest, ARequestForAnExchangeNoCommandHostServedIsQueuedWithAWarning) {
  {
    // The block closes this store before the commands below open the database themselves.
    // OpenOptions{} does not ask for creation, as SetUp has made the file already.
    const std::unique_ptr<Store> store = OpenStore(database, OpenOptions{});
    // The first row is main's collector. Written back under another exchange it becomes a new row
    // and main's rows stay, so branch has a collector and no command host.
    HostStatus collect = store->ReadHostStatus()[0];
    collect.exchange = "branch";
    ASSERT_TRUE(store->WriteHostStatus(collect));  // a collector, no command host
  }
  // Three degrees are told apart. main has had a command host, and its old heartbeat does not
  // matter, since the question is whether one ever served. branch has only a collector. mian has
  // no host at all, which suggests a typing error, so the hint differs.
  const struct {
    const char* exchange;
    const char* warning;  // "" none
  } kCases[] = {
      {"main", ""},
      {"branch", "pbxhost: warning: no command host has ever served exchange \"branch\" on this "
                 "database; the request waits until a command host for it runs (pbxhost run "
                 "--mode command --exchange branch)\n"},
      {"mian", "pbxhost: warning: no host has ever served exchange \"mian\" on this database "
               "(is --exchange right?)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.exchange);
    const Outcome o = Pbxhost({"request", "permit", "201", "--category", "5", "--exchange",
                               c.exchange, "--database", database});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_THAT(o.out, HasSubstr(std::string("queued for exchange ") + c.exchange));
    // The request is queued with status 0 in each case; the warning goes to standard error only
    // and must stay one line. For mian just the beginning of the text is compared.
    if (*c.warning == '\0') {
      EXPECT_EQ(o.err, "");
    } else {
      EXPECT_THAT(o.err, StartsWith(c.warning));
      EXPECT_EQ(Lines(o.err), 1);
    }
  }
  const std::unique_ptr<Store> store = OpenStore(database, OpenOptions{});
  EXPECT_EQ(store->ListRequests("mian").size(), 1u) << "queued all the same";
}

// A host that runs but whose line is down: how long it may be down before
// status says so and exits 3 is the setting lineDownSeconds (60 s unless
// set); a heartbeat ahead of this clock is never a negative age.
TEST_F(ListingCommandTest, AHostWhoseLineIsDownTooLongExitsThree) {
  // From the time of each case (a slow build takes seconds over the table).
  const auto ago = [&](int seconds) {
    Timestamp t = ToOleDate(SystemClock().Now());
    t.value -= seconds / 86400.0;
    return DateTimeText(*FromOleDate(t));
  };
  // With the limit of 60 s, 50 s down is still fine and 70 s gives 3; a limit of 100 lets the same
  // 70 pass, and a limit of 2 catches 5. An old heartbeat wins over the line: a host that is not
  // running gives 1. A heartbeat 5 s ahead counts as running, one an hour ahead does not.
  const struct {
    int down_for;          // seconds; -1 the line is up
    int beat_ago;          // seconds since the heartbeat
    const char* config;    // the settings file's text
    int status;
    const char* says;      // in the collect host's line
  } kCases[] = {
      {-1, 1, "", 0, "collect host of exchange main: running (heartbeat "},
      {50, 1, "", 0, "collect host of exchange main: running (heartbeat "},
      {70, 1, "", 3, "collect host of exchange main: running, line down since " },
      {70, 1, "lineDownSeconds = 100\n", 0, "main: running (heartbeat"},
      {5, 1, "lineDownSeconds = 2\n", 3, "line down since"},
      {3600, 1, "", 3, "(60 min)"},
      {3600, 3600, "", 1, "collect host of exchange main: not running (heartbeat"},
      {-1, -5, "", 0, "in the future (clock skew?))"},
      {-1, -3600, "", 1, "not running (heartbeat"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.down_for) + " s down, " + c.config);
    const std::unique_ptr<Store> store = OpenStore(database, OpenOptions{});
    // The row is read, changed and written again in each round, so it keeps its exchange and mode
    // and replaces itself. The check of the mode guards the assumption that the collector comes
    // first.
    HostStatus collect = store->ReadHostStatus()[0];
    ASSERT_EQ(collect.mode, "collect");
    collect.heartbeat_at = ago(c.beat_ago);
    // The two fields must agree: a line that is up has no time since when it is down. The text is
    // computed once and kept in the row, so the comparisons below use exactly what was stored.
    collect.connected = c.down_for < 0;
    collect.line_down_since = c.down_for < 0 ? "" : ago(c.down_for);
    ASSERT_TRUE(store->WriteHostStatus(collect));
    testing::WriteFile(dir / "status.toml", c.config);
    const std::vector<std::string> args = {"status", "--mode", "collect", "--config",
                                           dir / "status.toml", "--database", database};
    const Outcome table = Pbxhost(args);
    EXPECT_EQ(table.status, c.status) << table.out << table.err;
    EXPECT_THAT(table.out, HasSubstr(c.says));
    // The two literals join to "-1 s ago". The check stands for a heartbeat slightly ahead of the
    // reader's clock, which must not be shown as a negative age.
    EXPECT_THAT(table.out, Not(HasSubstr("-"  "1 s ago")));
    if (c.down_for >= 0) {
      EXPECT_THAT(table.out,
                  HasSubstr("not connected (down since " + collect.line_down_since + ")"));
    }
    std::vector<std::string> json_args = args;
    json_args.insert(json_args.end(), {"--format", "json"});
    const Outcome json = Pbxhost(json_args);
    EXPECT_EQ(json.status, c.status);
    const nlohmann::json rows = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_EQ(rows.size(), 1u) << json.out;
    // line_down is true only where the exit status is 3. A line down for less than the limit, or
    // one of a host that is not running, reports false but still gives its line_down_since, as the
    // next check shows.
    EXPECT_EQ(rows[0]["line_down"], c.status == 3);
    EXPECT_EQ(rows[0]["line_down_since"], collect.line_down_since);
  }
}

// A loopback port nobody listens on: a terminal server that refuses every
// connection, for a run that keeps going without an exchange.
int ClosedPort() {
  // The address has port 0, so bind picks a free port, getsockname reads which one, and close
  // gives it up again. listen is never called. A connection to the port is then refused at once
  // instead of waiting for a timeout.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  // The port is held in network byte order and has to be turned round before it is printed into an
  // address.
  return static_cast<int>(ntohs(addr.sin_port));
}

// The whole way, with a real run: a collector whose terminal server
// refuses every connection runs on, says in its log why, and its status
// row says since when its line is down, so that status exits 3 once that
// is longer than lineDownSeconds. A serial line's speed given for the TCP
// connection is warned about.
TEST_F(CommandLineTest, ARunWhoseLineStaysDownIsShownSoByStatus) {
  const int port = ClosedPort();
  const std::string config = dir / "pbxhost.toml";
  // One second is the limit after which `status` reports the line as down, so the test need not
  // wait for the default of a minute.
  testing::WriteFile(config, "lineDownSeconds = 1\nexchange = \"main\"\n");
  const std::string database = dir / "pbxhost.db", log = dir / "pbxhost.log";
  // Started directly, since Execute would wait for the end of a process that is meant to stay up.
  // There is no shell to part the streams here, so the warning written to standard error is looked
  // for in run.out further down.
  ChildProcess run({PBXHOST_PATH, "run", "--config", config, "--channel",
                    "tcp:127.0.0.1:" + std::to_string(port), "--database", database, "--log", log,
                    "--quiet", "--baud", "2400"},
                   dir / "run.out", clock);
  ASSERT_TRUE(run.started());
  Outcome status;
  const auto deadline = clock.Steady() + std::chrono::seconds(30);
  // Polls until `status` answers 3. The first rounds may find no database yet, or a line that has
  // not been down long enough, and simply try again. The loop also ends when the run has died or
  // after 30 seconds, and the check behind it then fails with both outputs shown.
  do {
    clock.Sleep(std::chrono::milliseconds(200));
    status = Pbxhost({"status", "--config", config, "--database", database});
  } while (status.status != 3 && run.running() && clock.Steady() < deadline);
  EXPECT_EQ(status.status, 3) << status.out << status.err << ReadFile(dir / "run.out");
  EXPECT_THAT(status.out, HasSubstr("collect host of exchange main: running, line down since "));
  EXPECT_THAT(ReadFile(log), HasSubstr("Connection refused; retrying"));
  // A line setting the connection has no use for is said, on standard
  // error and in the log.
  const std::string warning = "warning: [channel] baud = 2400 means nothing on a tcp channel";
  EXPECT_THAT(ReadFile(log), HasSubstr(warning));
  EXPECT_THAT(ReadFile(dir / "run.out"), HasSubstr("pbxhost: " + warning));
  // Asking the collector to stop must end it with status 0, even though it never had a connection.
  EXPECT_EQ(run.Terminate(), 0);
}

// These are the errors that may take more than one line: the reason comes first and the usage
// after it. All of it goes to standard error, so a script that reads standard output gets nothing.
TEST_F(CommandLineTest, NoOrAnUnknownCommandPrintsTheUsageAsAnError) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"colect"}, {"help", "colect"}}) {
    const Outcome o = Pbxhost(args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, StartsWith("pbxhost: "));
    EXPECT_THAT(o.err, HasSubstr("Usage: pbxhost"));
  }
  EXPECT_THAT(Pbxhost({"colect"}).err, StartsWith("pbxhost: unknown command \"colect\""));
}

// A mistyped command or option gets the nearest known one, when it is near
// (by edits: one for a short name, two up to eight letters, three beyond),
// and nothing when none is.
// A second collector of an exchange is refused while the first runs, as a
// second command host is; another exchange's collector on the same
// database is not, nor a collector once the first is gone.
TEST_F(CommandLineTest, ASecondCollectorOfAnExchangeIsRefused) {
  const std::string database = dir / "pbxhost.db";
  // Starts a collector in the background with a log and an output file of its own name, so two
  // that run at once do not mix their texts. The refused port keeps it retrying without an
  // exchange. The caller owns the process through the pointer.
  const auto collector = [&](const std::string& exchange, const std::string& name) {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{PBXHOST_PATH, "run", "--exchange", exchange, "--channel",
                                 "tcp:127.0.0.1:" + std::to_string(ClosedPort()), "--database",
                                 database, "--log", dir / (name + ".log"), "--quiet"},
        dir / (name + ".out"), clock);
  };
  // Waits until `status` sees a running host for the exchange. 3 counts as well as 0, because it
  // also means running, only with the line down, and these collectors never get a line.
  const auto runs = [&](const std::string& exchange) {
    const auto deadline = clock.Steady() + std::chrono::seconds(30);
    while (clock.Steady() < deadline) {
      const int status =
          Pbxhost({"status", "--exchange", exchange, "--database", database}).status;
      if (status == 0 || status == 3) return true;
      clock.Sleep(std::chrono::milliseconds(100));
    }
    return false;
  };
  auto first = collector("main", "first");
  ASSERT_TRUE(runs("main")) << ReadFile(dir / "first.out");

  // Run in the foreground because it should end by itself. If it were let in, it would keep
  // running, the wait would end without a status, and the check would see -1 instead of 1.
  const Outcome second = Pbxhost({"run", "--exchange", "main", "--channel",
                                  "tcp:127.0.0.1:" + std::to_string(ClosedPort()), "--database",
                                  database, "--log", dir / "second.log"});
  EXPECT_EQ(second.status, 1);
  EXPECT_THAT(second.err, StartsWith("pbxhost: another collector serves exchange main: pid " +
                                     std::to_string(first->pid()) + " on "));
  EXPECT_THAT(second.err, HasSubstr("would cut its records or store each call twice"));
  EXPECT_EQ(Lines(second.err), 1) << second.err;

  // The same database with another exchange is allowed, so what is exclusive is the exchange and
  // not the file. The first collector must still be running after that.
  auto other = collector("branch", "other");
  EXPECT_TRUE(runs("branch")) << ReadFile(dir / "other.out");
  EXPECT_TRUE(first->running()) << "both collectors run";
  EXPECT_EQ(other->Terminate(), 0);

  EXPECT_EQ(first->Terminate(), 0);
  // Its predecessor has ended, so the new collector must be let in without waiting for an old
  // heartbeat to age.
  auto after = collector("main", "after");  // the first's process is gone: no wait
  EXPECT_TRUE(runs("main")) << ReadFile(dir / "after.out");
  const Outcome status = Pbxhost({"status", "--exchange", "main", "--database", database,
                                  "--format", "json"});
  // The process id tells the new collector's row from the one its predecessor left behind; the
  // exit status alone could not.
  EXPECT_THAT(status.out, HasSubstr("\"pid\": " + std::to_string(after->pid())));
  EXPECT_EQ(after->Terminate(), 0);
}

// In the first row two letters are swapped, which is two letters replaced, and "rn" lacks one
// letter. "--exten" is four letters short of --extension, so it gets no suggestion although it is
// a proper beginning of that name.
TEST_F(CommandLineTest, AMistypedCommandOrOptionGetsTheNearestOne) {
  const struct {
    std::vector<std::string> args;
    const char* hint;  // "" none
  } kCases[] = {
      {{"stauts"}, "unknown command \"stauts\"; did you mean status? The commands are:"},
      {{"reqests"}, "did you mean requests?"},
      {{"rn"}, "did you mean run?"},
      {{"help", "reprot"}, "help: unknown command \"reprot\"; did you mean report?"},
      {{"colect"}, ""},
      {{"xyz"}, ""},
      {{"run", "--read-timout", "5"}, "--read-timout; did you mean --read-timeout? (pbxhost help run)"},
      {{"run", "--databse=x"}, "did you mean --database?"},
      {{"requests", "--formt", "csv"}, "did you mean --format?"},
      {{"status", "--mod", "collect"}, "did you mean --mode?"},
      {{"report", "--prefix-lenght", "3"}, "did you mean --prefix-length?"},
      {{"calls", "--exten", "201"}, ""},
      {{"run", "--bogus"}, ""},
      {{"--verison"}, "did you mean --version?"},
  };
  for (const auto& c : kCases) {
    // Rows with a single word have no second argument to show, so the access is guarded.
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    const Outcome o = Pbxhost(c.args);
    EXPECT_EQ(o.status, 2);
    EXPECT_THAT(o.err, StartsWith("pbxhost: "));
    if (*c.hint != '\0') {
      EXPECT_THAT(o.err, HasSubstr(c.hint));
    } else {
      // An empty hint stands for an error without a suggestion. The status stays 2 and only the
      // words "did you mean" must be absent.
      EXPECT_THAT(o.err, Not(HasSubstr("did you mean")));
    }
  }
}

// The rows cover three sources of errors: the option parser, the settings check and the commands'
// own rules. The same form is asked of each, so a new source of messages should get a row here.
TEST_F(CommandLineTest, UsageAndSettingErrorsAreOneLineWithStatusTwo) {
  // Long enough to fill many lines of a terminal if it were echoed whole, and far above the 300
  // bytes that the complete message may take.
  const std::string long_arg(5000, 'x');
  const struct {
    std::vector<std::string> args;
    const char* message;
  } kCases[] = {
      {{"run", "--baud", "fast"}, "--baud"},
      {{"run", "--bogus"}, "--bogus"},
      {{"run", "extra"}, "extra"},
      {{"run", "--read-timeout"}, "--read-timeout"},
      {{"run", "--read-timeout", "5"}, "readTimeoutMs must lie between 10 and 60000"},
      {{"run", "--mode", "listen"}, "--mode must be collect or command, not \"listen\""},
      {{"run", "--echo-mode", "yes"}, "--echo-mode must be true or false, not \"yes\""},
      {{"run", "--quiet=yes"}, "--quiet: must be true or false, not \"yes\""},
      {{"run", "--channel", "serial\n:x"}, "not \"serial\\n\""},
      {{"run", "--channel", long_arg}, "channel \"xxxx"},
      {{"run", "--baud", long_arg}, "--baud = \"xxxx"},  // CLI11's message, tamed
      {{"run", "--config", "/dev/zero"}, "config file \"/dev/zero\" is not a regular file"},
      {{"request", "permit", "201"}, "--category is required"},
      {{"request", "allow", "201", "--category", "5"}, "allow"},
      {{"request", "permit", "201", "--category", "EXECUTED"}, "verdict word"},
      {{"requests", "--bogus\x1b[2J"}, "--bogus\\x1B[2J"},
      {{"demo", "--records", "x"}, "--records"},
  };
  // Some rows matter for their input more than for the message. /dev/zero can be read without end,
  // so it must be refused by its type. A channel with a line feed in its name has to show it as
  // \n, and an escape character must come out as the four characters \x1B, or the message would
  // break its line or drive the terminal.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    const Outcome o = Pbxhost(c.args);
    EXPECT_EQ(o.status, 2);
    EXPECT_THAT(o.err, StartsWith("pbxhost: "));
    EXPECT_THAT(o.err, HasSubstr(c.message));
    EXPECT_EQ(Lines(o.err), 1) << o.err;
    // For the rows with 5000 letters this proves the cut; for the others it is simply a limit they
    // stay below.
    EXPECT_LT(o.err.size(), 300u) << "echoed arguments are cut";
    EXPECT_EQ(o.err.find('\x1b'), std::string::npos);
    EXPECT_EQ(o.out, "");
  }
  // A failure that is not a setting's (status 1) is held to one line of a
  // sane length too, whatever the system's message carries.
  const Outcome o = Pbxhost({"run", "--channel", "pty:/" + long_arg});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, StartsWith("pbxhost: cannot open /xxxx"));
  EXPECT_EQ(Lines(o.err), 1);
  EXPECT_LT(o.err.size(), 700u);
}

// A config file the parser would recurse into until the stack overflows
// (a key of 50,000 parts) is refused by every command as a setting error,
// with the file and the line, before anything opens.
TEST_F(CommandLineTest, AConfigOfAbsurdShapeIsASettingErrorNotACrash) {
  // Builds the nested and repeated texts below. Zero times would give an empty string.
  const auto repeated = [](const std::string& part, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += part;
    return out;
  };
  const struct {
    std::string text;
    const char* where;  // after the file's path
  } kCases[] = {
      {"a" + repeated(".a", 50000) + " = 1\n", ":1: a key of more than 9 dotted parts"},
      {"mode = \"collect\"\n[" + repeated("t.", 50000) + "t]\n", ":2: a key of more than 9"},
      {"x = {" + repeated(" a.", 50000) + "a = 1}\n", ":1: a key of more than 9"},
      {"x = " + repeated("[", 50000) + repeated("]", 50000) + "\n", ":1: arrays or inline tables"},
      {"x = " + repeated("{a = ", 50000) + "1" + repeated("}", 50000) + "\n",
       ":1: arrays or inline tables"},
      {"\n\n" + std::string(100000, 'k') + " = 1\n", ":3: a key longer than 256 bytes"},
      {repeated("k = 1\n", 2000), ":1001: more than 1000 keys"},
      {"x = \"" + std::string(2 << 20, 'v') + "\"\n", ": the file is larger than 1 MiB"},
  };
  const std::string config = dir / "absurd.toml";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.where);
    testing::WriteFile(config, c.text);
    // Three different commands read the same file, because the check belongs to loading the config
    // and must not depend on which command loads it.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"run", "--channel", "pty:/nonexistent/tty"}, {"requests"}, {"status"}}) {
      SCOPED_TRACE(args[0]);
      std::vector<std::string> all = args;
      all.insert(all.end(), {"--config", config, "--database", dir / "absent.db"});
      const Outcome o = Pbxhost(all);
      // A stack overflow would end the process by a signal and not with status 2, so this check
      // tells a refusal from a crash. The message is cut because the echoed text could be huge.
      EXPECT_EQ(o.status, 2) << "not a crash: " << o.err.substr(0, 200);
      EXPECT_THAT(o.err, StartsWith("pbxhost: " + config + c.where));
      EXPECT_EQ(Lines(o.err), 1) << o.err.substr(0, 200);
      EXPECT_EQ(o.out, "");
    }
  }
}

// A value an error echoes is cut (to 64 bytes, with "..." after it),
// whichever check refuses it: a range of 300 digits, a name, a format.
TEST_F(CommandLineTest, AnEchoedValueIsCutWhateverRefusesIt) {
  // No integer type holds 300 digits, so numeric options are refused at conversion already, and
  // text options by their own checks. Both ways must cut the value before showing it.
  const std::string digits(300, '9');
  const std::string config = dir / "long.toml";
  const struct {
    std::vector<std::string> args;
    std::string file;  // the config file's text, "" none
    int status;
    const char* message;
  } kCases[] = {
      {{"run", "--read-timeout", digits}, "", 2, "--read-timeout"},
      {{"run", "--max-retries", "-" + digits}, "", 2, "--max-retries"},
      {{"report", "--prefix-length", digits}, "", 2, "not in range 1 to 16"},
      {{"requests", "--format", digits}, "", 2, "must be table, csv or json"},
      {{"report", "--by", digits}, "", 2, "must be extension, person, department, cost-centre, destination, day, month or number-prefix"},
      {{"status", "--mode", digits}, "", 2, "--mode must be collect or command"},
      {{"request", "permit", digits, "--category", "5"}, "", 2, "must be 1 to 16 digits"},
      {{"user", "add", digits}, "", 2, "user name \"999"},
      {{"user", "remove", digits, "--users-file", dir / "absent"}, "", 1, "no account \"999"},
      {{"serve", "--listen", "127.0.0.1:" + digits}, "", 2, "--listen \"127.0.0.1:999"},
      {{"requests"}, "maxRetries = " + std::string(120, '9') + "\n", 2, "long.toml:1: "},
      {{"requests"}, "[tariff]\npricePerPulse = 1e300\ncurrency = \"EUR\"\n", 2,
       "pricePerPulse \"1000"},
      {{"requests"}, "k" + std::string(80, '7') + " = 1\n", 2, "unknown setting 'k777"},
  };
  // The config is rewritten for each row, so a bad file does not reach the next one; an empty text
  // is a valid config. The price 1e300 is echoed as a written-out decimal, which is why the
  // expected text starts with 1000.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    testing::WriteFile(config, c.file);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--config", config, "--database", dir / "absent.db"});
    const Outcome o = Pbxhost(args);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_THAT(o.err, HasSubstr(c.message));
    EXPECT_THAT(o.err, HasSubstr("..."));
    EXPECT_EQ(Lines(o.err), 1) << o.err;
    // Leaves room for the 64 bytes of the value, the dots and the words around them, and for a
    // path. A message that echoed the 300 digits whole would be longer than this.
    EXPECT_LT(o.err.size(), 240u) << o.err;
  }
}

TEST_F(CommandLineTest, RunNamesATraceFolderItCannotWrite) {
  // The driver writes its trace beside the executable: a copy of pbxhost
  // in a folder of root's, run as the unprivileged user nobody (setpriv;
  // CI runs as root, for whom every folder is writable). As any other user
  // the folder is made read-only instead.
  namespace fs = std::filesystem;
  // Another user must be able to enter the test folder to start the copy inside it, so reading and
  // entering are opened to group and others. Without this the run as nobody would fail before it
  // came to the trace at all.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read |
                                  fs::perms::others_exec);
  fs::create_directory(dir / "bin");
  // The copy gives the test a folder of its own next to the executable, whose permissions it can
  // change without touching the build tree.
  fs::copy_file(PBXHOST_PATH, dir / "bin/pbxhost");
  const std::vector<std::string> run = {dir / "bin/pbxhost", "run", "--channel",
                                        "pty:/nonexistent/tty", "--database", "/nonexistent/db"};
  std::vector<std::string> as_user = run;
  // Root is not held back by permission bits, so under root the program has to run as someone
  // else. For an ordinary user it is enough to take the write permission away from the folder.
  if (geteuid() == 0) {
    as_user.insert(as_user.begin(),
                   {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  } else {
    fs::permissions(dir / "bin", fs::perms::owner_read | fs::perms::owner_exec);
  }
  const Outcome o = Execute(as_user);
  EXPECT_EQ(o.status, 1) << "the channel cannot open: " << o.err;
  EXPECT_THAT(o.err, HasSubstr("pbxhost: the driver cannot write its trace files in " +
                               dir / "bin (Permission denied)"));
  // Gives the write permission back: the next run must be able to write its trace here, and the
  // files created below need it as well.
  fs::permissions(dir / "bin", fs::perms::owner_all);

  // Where it can write, nothing is said about it, and the probe is gone.
  const Outcome writable = Execute(run);
  EXPECT_THAT(writable.err, Not(HasSubstr("trace")));
  // One entry, the executable. A probe file left from the check whether the folder can be written
  // would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "bin"), fs::directory_iterator()), 1);

  // A folder it may write, but today's trace file made by another user (a
  // demo run as root from the installed tree, say).
  const LocalTime now = clock.Now();
  char day[32];
  std::snprintf(day, sizeof day, "%04d%02d%02d-comm.trace", now.year, now.month, now.day);
  const std::string trace = dir / "bin/" + day;
  testing::WriteFile(trace, "", 0644);
  // Under root the folder is opened to everybody while the file stays root's with mode 0644:
  // nobody may create files there but not write this one, and the sticky bit keeps it from being
  // removed or renamed by others. For an ordinary user the file itself is made read-only.
  if (geteuid() == 0) {
    fs::permissions(dir / "bin", fs::perms::all | fs::perms::sticky_bit);
  } else {
    fs::permissions(trace, fs::perms::owner_read);
  }
  const Outcome taken = Execute(as_user);
  EXPECT_THAT(taken.err, HasSubstr("pbxhost: the driver cannot write today's trace file " +
                                   trace + " (Permission denied)"));
}

TEST_F(CommandLineTest, TheAccountsFileDefaultsToTheStateFolder) {
  // As an operator adds an account for the console's unit: as the service
  // user (runuser) from a working folder of their own, with the console's
  // config. Under the unit the state folder is $STATE_DIRECTORY; by hand
  // it is the SQLite database's folder, which is the same place.
  namespace fs = std::filesystem;
  // Child processes inherit our environment, and a value set by whatever runs the tests would
  // decide the cases that give none of their own.
  unsetenv("STATE_DIRECTORY");
  for (const char* folder : {"etc", "state", "unit", "elsewhere"}) fs::create_directory(dir / folder);
  const std::string web = dir / "etc/web.toml";
  const std::string pg = dir / "etc/pg.toml";
  // The database lies in state/, the config in etc/ and the commands are run from elsewhere/. With
  // four separate folders, the place where the accounts file appears shows which rule chose it.
  testing::WriteFile(web, "database = \"" + dir / "state/pbxhost.db" + "\"\n");
  testing::WriteFile(pg, "database = \"postgresql://pbxhost@db.example.net/pbx\"\n");
  testing::WriteFile(dir / "password", "correct horse battery\n");
  {
    // Creates the database and closes it at once, since the result is not kept. The `serve` rows
    // below need one that exists.
    OpenOptions open;
    open.create = true;
    OpenStore(dir / "state/pbxhost.db", open);
  }
  const std::string unit = "STATE_DIRECTORY=" + dir / "unit";
  // $STATE_DIRECTORY goes before the database's folder, and of a list separated by colons the
  // first folder is taken. A PostgreSQL database has no folder, so the working folder is used. An
  // option given by hand beats all of these and is taken relative to the working folder.
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string file;
    bool serve;  // `serve` too, which names the file while it has no account
  } kCases[] = {
      {"beside the SQLite database", {"--config", web}, {}, dir / "state/pbxhost.users", true},
      {"the unit's state folder", {"--config", web}, {unit}, dir / "unit/pbxhost.users", true},
      {"the first of the unit's state folders", {"--config", web},
       {unit + ":" + dir / "state"}, dir / "unit/pbxhost.users", false},
      {"a PostgreSQL database, by hand: the working folder", {"--config", pg}, {},
       dir / "elsewhere/pbxhost.users", false},
      {"an option relative to the working folder", {"--config", web, "--users-file", "accounts"},
       {unit}, dir / "elsewhere/accounts", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Two rows use the same file, and adding the account again would be refused while it exists.
    // `serve` names the file only as long as it holds no account, so this has to come before both
    // parts.
    fs::remove(c.file);
    if (c.serve) {
      // Port 0 lets the system choose a free port, so the test does not collide with a server on
      // this machine.
      std::vector<std::string> serve = {PBXHOST_PATH, "serve", "--listen", "127.0.0.1:0"};
      serve.insert(serve.end(), c.args.begin(), c.args.end());
      fs::remove(dir / "serve.out");
      ChildProcess p(serve, dir / "serve.out", clock, c.env);
      const std::string said = "(accounts file " + c.file + ");";
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // Waits for the line to appear, not for the process to end, as a server stays up. It gives
      // up after ten seconds or when the server has died, and the check that follows then shows
      // what was written.
      while (ReadFile(dir / "serve.out").find(said) == std::string::npos &&
             std::chrono::steady_clock::now() < deadline && p.running()) {
        usleep(20 * 1000);
      }
      EXPECT_THAT(ReadFile(dir / "serve.out"), HasSubstr(said));
      p.Terminate();
    }
    std::vector<std::string> add = {PBXHOST_PATH, "user", "add", "anna"};
    add.insert(add.end(), c.args.begin(), c.args.end());
    // The password comes from standard input, and the working folder is elsewhere/, which neither
    // config file names. The answer has to give the full path even where the option was relative.
    const Outcome o = Execute(add, c.env, dir / "elsewhere", dir / "password");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "account anna added as admin (" + c.file + ")\n");
    // What is stored is an Argon2id hash behind the name, not the password.
    EXPECT_THAT(ReadFile(c.file), StartsWith("anna:$argon2id$"));
  }

  // Where it cannot write, the error names the absolute path.
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string named;
  } kFailures[] = {
      {{"--config", web}, {"STATE_DIRECTORY=" + dir / "gone"}, dir / "gone/pbxhost.users.new"},
      {{"--config", web, "--users-file", "gone/accounts"}, {}, dir / "elsewhere/gone/accounts.new"},
  };
  // In both cases the folder does not exist. The path in the error ends in .new, the name under
  // which the file is first written, and is absolute although the second option was relative.
  for (const auto& c : kFailures) {
    SCOPED_TRACE(c.named);
    std::vector<std::string> add = {PBXHOST_PATH, "user", "add", "anna"};
    add.insert(add.end(), c.args.begin(), c.args.end());
    const Outcome o = Execute(add, c.env, dir / "elsewhere", dir / "password");
    EXPECT_EQ(o.status, 2);
    EXPECT_THAT(o.err, HasSubstr("accounts file " + c.named + ": No such file or directory"));
  }
  // The help says where the file is by default.
  for (const char* command : {"user add", "serve"}) {
    SCOPED_TRACE(command);
    const Outcome help = Pbxhost(std::string(command) == "serve"
                                     ? std::vector<std::string>{"serve", "--help"}
                                     : std::vector<std::string>{"user", "add", "--help"});
    EXPECT_THAT(help.out, HasSubstr("pbxhost.users in the state folder, which is $STATE_DIRECTORY"));
  }
}

TEST_F(CommandLineTest, TheDemoRefusesADirectoryOfAnEarlierDemo) {
  // An earlier demo's database would add its calls to this demo's count.
  testing::WriteFile(dir / "pbxhost.db", "earlier");
  const Outcome o = Pbxhost({"demo", "--dir", dir.path()});
  EXPECT_EQ(o.status, 2);
  EXPECT_THAT(o.err, HasSubstr("already holds an earlier demo's files (pbxhost.db)"));
  EXPECT_EQ(Lines(o.err), 1) << o.err;
  EXPECT_EQ(ReadFile(dir / "pbxhost.db"), "earlier");
}

// A port is never shared: a second `serve` on a port a first one (or
// another program) listens on refuses to start, with the reason.
TEST_F(CommandLineTest, ServeRefusesAnAddressInUse) {
  OpenOptions open;
  open.create = true;
  OpenStore(dir / "pbxhost.db", open);
  // The list ends with --listen and has no value, so each use has to append an address before it
  // is run.
  const std::vector<std::string> serve = {PBXHOST_PATH, "serve", "--database", dir / "pbxhost.db",
                                          "--users-file", dir / "users", "--listen"};
  std::vector<std::string> first = serve;
  first.push_back("127.0.0.1:0");
  ChildProcess running(first, dir / "first.out", clock);
  // The server prints its address once it listens, so waiting for the first line replaces a guess
  // at how long the start takes.
  const std::optional<std::string> line = WaitForFileLine(dir / "first.out", std::chrono::seconds(10), clock);
  ASSERT_TRUE(line) << "the first serve starts";
  const size_t at = line->find("http://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << *line;
  const std::string port = line->substr(at + 17, line->find('/', at + 17) - at - 17);

  // Another program's socket, without any sharing option.
  const int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(other, 1), 0);
  ASSERT_EQ(getsockname(other, reinterpret_cast<sockaddr*>(&address), &length), 0);

  // Both owners are tried, a pbxhost and a foreign socket, and the message must be the same for
  // either, as the program cannot tell who holds the port.
  for (const std::string& taken : {port, std::to_string(ntohs(address.sin_port))}) {
    SCOPED_TRACE(taken);
    std::vector<std::string> second = serve;
    second.push_back("127.0.0.1:" + taken);
    const Outcome o = Execute(second);
    EXPECT_EQ(o.status, 1) << o.out;
    EXPECT_EQ(o.err, "pbxhost: cannot listen on 127.0.0.1:" + taken +
                         ": address in use (another pbxhost serve, or another program, listens "
                         "there)\n");
    EXPECT_EQ(o.out, "");
  }
  close(other);
  // The refused attempts must not have disturbed the first server.
  EXPECT_TRUE(running.running()) << "the first one serves on";
  EXPECT_EQ(running.Terminate(), 0);
}

// pbxhost directory: the import (checked whole, refused with the line of
// the first bad row), list in every format, set and remove; and the names
// in calls and report.
class DirectoryCommandTest : public CommandLineTest {
 protected:
  void SetUp() override {
    OpenOptions open;
    open.create = true;
    open.exchange = "main";
    const std::unique_ptr<Store> store = OpenStore(database, open);
    // The directory tests build on these numbers. Extension 201 exists in both exchanges, which
    // shows whose names are used, and 203 gets no directory entry, so it stands for a caller
    // without a name.
    const struct {
      const char* key;
      const char* exchange;
      const char* extension;
      long long seconds;
      int pulses;
    } kCalls[] = {{"a", "main", "201", 60, 2}, {"b", "main", "202", 30, 1},
                  {"c", "main", "203", 90, 3}, {"d", "branch", "201", 10, 1}};
    for (const auto& k : kCalls) {
      CallRecord c;
      c.key = k.key;
      c.exchange = k.exchange;
      c.start_date = "2026-12-01";
      c.start_time = std::string("10:00:0") + k.key[0];
      c.duration_seconds = k.seconds;
      c.extension = k.extension;
      c.dialled_number = "0981234";
      c.pulses = k.pulses;
      c.received_at = "2026-12-01 10:01:00";
      ASSERT_TRUE(store->AddCall(c).ok());
    }
  }

  // Puts "directory" in front and the database behind, so a test gives just the subcommand and its
  // options. The list is taken by value because it is changed.
  Outcome Directory(std::vector<std::string> args) {
    args.insert(args.begin(), "directory");
    args.insert(args.end(), {"--database", database});
    return Pbxhost(args);
  }
  // Only for commands that should succeed, as status 0 is checked in here. Text that is not JSON
  // comes back as a discarded value and shows up in the caller's checks.
  nlohmann::json Json(std::vector<std::string> args) {
    args.insert(args.end(), {"--database", database, "--format", "json"});
    const Outcome o = Pbxhost(args);
    EXPECT_EQ(o.status, 0) << o.err;
    return nlohmann::json::parse(o.out, nullptr, false);
  }

  const std::string database = dir / "pbxhost.db";
  const std::string file = dir / "staff.csv";
};

TEST_F(DirectoryCommandTest, AnImportIsCheckedWholeAndListedInEveryFormat) {
  // CRLF line ends, a comma inside quotes and doubled quotes in one file; the later files use
  // plain LF, and both forms must be read.
  testing::WriteFile(file,
                     "extension,name,department,cost_centre,email\r\n"
                     "201,\"Horvat, Ana\",Sales,4100,ana@example.com\r\n"
                     "202,\"Ben \"\"Benny\"\" Babić\",Sales,,\r\n");
  Outcome o = Directory({"import", file});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("2 entries imported into the shared directory: 2 added, 0 replaced"));

  // A bad row anywhere: refused with its line, nothing changed.
  testing::WriteFile(file,
                     "extension,name,department,cost_centre,email\n"
                     "201,Ana Horvat,Finance,,\n"
                     "20x,Cvita,,,\n");
  o = Directory({"import", file});
  // The wrong extension is in the third line, with the header counted as the first. The whole file
  // is refused, including the good row above it, with status 2. A file that does not exist gives
  // status 1 instead.
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "pbxhost: " + file +
                       ":3: the extension \"20x\" must be 1 to 16 digits, '*' or '#'; nothing was "
                       "imported\n");
  EXPECT_EQ(Directory({"import", dir / "missing.csv"}).status, 1);

  // A row for a known extension replaces it.
  testing::WriteFile(file, "extension,name,department,cost_centre,email\n201,Ana Horvat,Finance,,\n");
  // An import merges: 201 is replaced by its new row, while 202, which this file does not mention,
  // stays as the first import left it. The listing below shows both.
  o = Directory({"import", file});
  EXPECT_THAT(o.out, HasSubstr("1 entries imported into the shared directory: 0 added, 1 replaced"));

  const Outcome table = Directory({"list"});
  EXPECT_EQ(table.out,
            "extension  name               department  cost centre  e-mail\n"
            "201        Ana Horvat         Finance\n"
            "202        Ben \"Benny\" Babić  Sales\n"
            "2 entries in the shared directory\n");
  EXPECT_EQ(Directory({"list", "--format", "table"}).out, table.out);
  const Outcome csv = Directory({"list", "--format", "csv"});
  EXPECT_EQ(csv.out,
            "extension,name,department,cost_centre,email\r\n"
            "201,Ana Horvat,Finance,,\r\n"
            "202,\"Ben \"\"Benny\"\" Babić\",Sales,,\r\n");
  const nlohmann::json json = Json({"directory", "list"});
  ASSERT_EQ(json.size(), 2u);
  // The JSON library keeps the keys of an object in alphabetical order, so this text does not
  // follow the order of the CSV's columns.
  EXPECT_EQ(json[1].dump(), R"({"cost_centre":"","department":"Sales","email":"","extension":"202","name":"Ben \"Benny\" Babić"})");

  // What `list --format csv` writes, an import reads: into branch's own list.
  testing::WriteFile(file, csv.out);
  EXPECT_EQ(Directory({"import", file, "--exchange", "branch"}).status, 0);
  EXPECT_EQ(Directory({"list", "--format", "csv", "--exchange", "branch"}).out, csv.out);
  EXPECT_EQ(Directory({"list", "--format", "csv"}).out, csv.out) << "the shared list as it was";
}

TEST_F(DirectoryCommandTest, SetChangesTheFieldsGivenAndRemoveSaysWhenThereIsNone) {
  Outcome o = Directory({"set", "201", "--name", "Ana Horvat", "--department", "Sales",
                         "--email", "ana@example.com"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "extension 201 added to the shared directory: name \"Ana Horvat\", department "
                   "\"Sales\", cost centre \"\", e-mail \"ana@example.com\"\n");
  // Only the options given change anything. An empty value counts as given, so the department is
  // cleared, while the name and the e-mail stay as the first command set them.
  o = Directory({"set", "201", "--cost-centre", "4100", "--department", ""});
  EXPECT_EQ(o.out, "extension 201 changed in the shared directory: name \"Ana Horvat\", department "
                   "\"\", cost centre \"4100\", e-mail \"ana@example.com\"\n");
  EXPECT_EQ(Directory({"set", "201", "--name", "Dora", "--exchange", "branch"}).status, 0);

  // Refusals of different kinds, one line each with status 2. The listing after the loop shows
  // that extension 201 kept its values through all of them.
  const struct {
    std::vector<std::string> args;
    const char* message;
  } kBad[] = {
      {{"set", "20 1", "--name", "x"}, "the extension \"20 1\" must be 1 to 16 digits"},
      {{"set", "201", "--email", "ana@"}, "the e-mail \"ana@\" is not an address"},
      {{"set", "201", "--name", "a\tb"}, "the name \"a\\tb\" holds a control character"},
      {{"set", "--name", "x"}, "extension is required"},
      {{"remove", "20x"}, "the extension \"20x\" must be"},
      {{"rename", "201"}, "A subcommand is required (pbxhost help directory)"},
  };
  for (const auto& b : kBad) {
    SCOPED_TRACE(b.message);
    o = Directory(b.args);
    EXPECT_EQ(o.status, 2);
    EXPECT_THAT(o.err, HasSubstr(b.message));
    EXPECT_EQ(Lines(o.err), 1) << o.err;
  }
  EXPECT_EQ(Directory({"list", "--format", "csv"}).out,
            "extension,name,department,cost_centre,email\r\n201,Ana Horvat,,4100,ana@example.com\r\n");

  o = Directory({"remove", "201"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "extension 201 removed from the shared directory\n");
  // Removing what is no longer there is a failure of status 1, not a usage error. The entry of
  // branch under the same number is separate and can still be removed.
  o = Directory({"remove", "201"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "pbxhost: extension 201 is not in the shared directory\n");
  EXPECT_EQ(Directory({"remove", "201", "--exchange", "branch"}).status, 0) << "branch's own";
}

TEST_F(DirectoryCommandTest, CallsAndReportsShowTheDirectorysNames) {
  ASSERT_EQ(Directory({"set", "201", "--name", "Ana Horvat", "--department", "Sales",
                       "--cost-centre", "4100"}).status, 0);
  ASSERT_EQ(Directory({"set", "202", "--department", "Sales"}).status, 0);
  ASSERT_EQ(Directory({"set", "201", "--name", "Dora", "--exchange", "branch"}).status, 0);

  const nlohmann::json calls = Json({"calls"});
  ASSERT_EQ(calls.size(), 4u);
  std::vector<std::string> named;
  // Each call becomes one text, "exchange extension: name/department/cost centre", so that a
  // single comparison covers the order and the names.
  for (const nlohmann::json& c : calls) {
    named.push_back(c["exchange"].get<std::string>() + " " + c["extension"].get<std::string>() +
                    ": " + c["name"].get<std::string>() + "/" + c["department"].get<std::string>() +
                    "/" + c["cost_centre"].get<std::string>());
  }
  // 202 has an entry without a name and 203 has none, and both show the number as the name. For
  // branch its own entry replaces the shared one as a whole: the name comes from there, and the
  // shared department and cost centre do not shine through.
  EXPECT_THAT(named, ::testing::ElementsAre("main 201: Ana Horvat/Sales/4100", "main 202: 202/Sales/",
                                            "main 203: 203//", "branch 201: Dora//"));
  EXPECT_THAT(Pbxhost({"calls", "--database", database, "--extension", "201"}).out,
              HasSubstr("201        Ana Horvat  Sales       0981234"));

  // Reduces a report to its key and number of calls, in the order the report gives them.
  const auto keys = [&](const std::string& by, const char* key) {
    std::vector<std::string> out;
    for (const nlohmann::json& r : Json({"report", "--by", by})) {
      out.push_back(r[key].get<std::string>() + " " + std::to_string(r["calls"].get<int>()));
    }
    return out;
  };
  EXPECT_THAT(keys("person", "person"), ::testing::ElementsAre("202 1", "203 1", "Ana Horvat 1", "Dora 1"));
  EXPECT_THAT(keys("department", "department"), ::testing::ElementsAre("(none) 2", "Sales 2"));
  EXPECT_THAT(keys("cost-centre", "cost_centre"), ::testing::ElementsAre("(none) 3", "4100 1"));
  // The calls without a department are main's 203 with 90 s and 3 pulses and branch's 201 with 10
  // s and 1 pulse: 100 s in 2 calls, 50 on average, 4 pulses.
  EXPECT_THAT(Pbxhost({"report", "--by", "department", "--database", database, "--format", "csv"}).out,
              HasSubstr("department,calls,total_seconds,average_seconds,pulses\r\n(none),2,100,50,4\r\n"));
  const Outcome bad = Pbxhost({"report", "--by", "week", "--database", database});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "pbxhost: --by \"week\" must be extension, person, department, cost-centre, destination, "
                     "day, month or number-prefix\n");
}

// Only a new or empty folder is the demo's: whatever else it holds would be
// mixed with the demo's files. Nothing is started for a refused one.
TEST_F(CommandLineTest, TheDemoTakesOnlyANewOrEmptyDirectory) {
  namespace fs = std::filesystem;
  // Hidden files count, a folder counts as one entry, and of five names three are shown and the
  // rest is given as a number. Where a file of an earlier demo is among them, that reason goes
  // before the general one.
  const struct {
    std::vector<std::string> files;  // in the folder before
    const char* message;
  } kCases[] = {
      {{"notes.txt"}, "is not empty (it holds \"notes.txt\"); give a new or empty directory"},
      {{".hidden"}, "is not empty (it holds \".hidden\")"},
      {{"a", "b", "c", "d", "e"}, " and 2 more)"},
      {{"sub/x"}, "is not empty (it holds \"sub\")"},
      {{"pbxhost.log", "other"}, "already holds an earlier demo's files (pbxhost.log)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    const std::string folder = dir / "demo";
    // The same folder name is used for each case, so the files of the case before have to go
    // first.
    fs::remove_all(folder);
    fs::create_directory(folder);
    for (const std::string& file : c.files) {
      // Needed for "sub/x" only; for the other names the parent is the folder that exists already.
      fs::create_directories(fs::path(folder + "/" + file).parent_path());
      testing::WriteFile(folder + "/" + file, "mine");
    }
    const Outcome o = Pbxhost({"demo", "--dir", folder});
    EXPECT_EQ(o.status, 2);
    EXPECT_THAT(o.err, StartsWith("pbxhost: demo: " + folder));
    EXPECT_THAT(o.err, HasSubstr(c.message));
    EXPECT_EQ(Lines(o.err), 1) << o.err;
    EXPECT_EQ(o.out, "") << "nothing started";
    // Nothing may have been added or removed. Only the top level is counted, so "sub/x" makes one
    // entry, and the other cases as many as they have files.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()),
              static_cast<long>(fs::path(c.files[0]).has_parent_path() ? 1 : c.files.size()));
  }
  testing::WriteFile(dir / "a-file", "");
  const Outcome file = Pbxhost({"demo", "--dir", dir / "a-file"});
  EXPECT_EQ(file.status, 2);
  EXPECT_THAT(file.err, HasSubstr("a-file is not a directory"));
}

// pbxhost request by profile or category, temporary or not, and who
// asked: what each command line queues or refuses.
class RequestCommandTest : public CommandLineTest {
 protected:
  // The store is kept open in the fixture while the commands work on the same database, so a test
  // can read the rows they queued and play the part of the host.
  void SetUp() override {
    OpenOptions open;
    open.create = true;
    open.exchange = "main";
    store = OpenStore(database, open);
    testing::WriteFile(config, "exchange = \"main\"\n[profiles]\nopen = \"5\"\nlocal = \"3\"\n"
                               "barred = \"9\"\n");
    testing::WriteFile(dir / "bare.toml", "exchange = \"main\"\n");
  }

  // Appends the config with profiles unless another is given. Inside this fixture the name means
  // this method, so the store's type has to be written pbxhost::Request.
  Outcome Request(std::vector<std::string> args, const std::string& with = "") {
    args.insert(args.begin(), "request");
    args.insert(args.end(), {"--config", with.empty() ? config : with, "--database", database});
    return Pbxhost(args);
  }

  const std::string database = dir / "pbxhost.db";
  const std::string config = dir / "pbxhost.toml";
  // Destroyed before the test folder, which belongs to the base class, so the database is closed
  // before its folder goes.
  std::unique_ptr<Store> store;
};

TEST_F(RequestCommandTest, ACommandLineQueuesByProfileOrCategoryOrSaysWhyNot) {
  const std::string bare = dir / "bare.toml";
  // The order of the rows counts, because the messages contain request numbers. Three are queued
  // first, the refused ones take no number, and the last row queues two, #4 and its way back #5.
  const struct {
    std::vector<std::string> args;
    std::string config;  // "" the one with [profiles]
    int status;
    const char* said;  // on standard output (0) or standard error (2)
  } kCases[] = {
      {{"permit", "201", "--profile", "open"}, "", 0,
       "request #1 queued for exchange main: permit 201, profile open (category 5)"},
      {{"bar", "202", "--category", "9", "--reason", "left the company"}, "", 0,
       "request #2 queued for exchange main: bar 202, category 9"},
      {{"permit", "203", "--category", "5"}, bare, 0, "permit 203, category 5"},
      {{"permit", "201", "--profile", "open", "--category", "5"}, "", 2,
       "pbxhost: give --profile or --category, not both"},
      {{"permit", "201"}, "", 2, "pbxhost: --profile or --category is required"},
      {{"permit", "201", "--profile", "vip"}, "", 2,
       "pbxhost: profile \"vip\" is not one of [profiles]: barred, local or open"},
      {{"permit", "201", "--profile", "open"}, bare, 2,
       "pbxhost: profile \"open\": the config file has no [profiles]"},
      {{"permit", "201", "--profile", "open", "--until", "18"}, "", 2,
       "pbxhost: --until \"18\" must be HH:MM or YYYY-MM-DD HH:MM"},
      {{"permit", "201", "--profile", "open", "--until", "2000-01-01 10:00"}, "", 2,
       "pbxhost: --until \"2000-01-01 10:00\" has passed"},
      {{"permit", "201", "--profile", "open", "--until", "2999-02-30 10:00"}, "", 2,
       "is not a day of the calendar"},
      {{"permit", "204", "--profile", "open", "--until", "2999-01-01 10:00"}, "", 2,
       "pbxhost: --until: no request for 204 has been carried out on exchange main, so the host "
       "cannot know what to take it back to; give --back-to PROFILE"},
      {{"permit", "201", "--profile", "open", "--back-to", "local"}, "", 2,
       "pbxhost: --back-to needs --until"},
      {{"permit", "201", "--profile", "open", "--until", "2999-01-01 10:00", "--back-to", "vip"},
       "", 2, "pbxhost: --back-to \"vip\" is not one of [profiles]"},
      {{"permit", "201", "--profile", "open", "--reason", "two\nlines"}, "", 2,
       "the reason must be one line"},
      {{"permit", "204", "--profile", "open", "--until", "2999-01-01 10:00:30", "--back-to",
        "barred"},
       "", 0,
       "request #4 queued for exchange main: permit 204, profile open (category 5); request #5 "
       "takes 204 back to profile barred (category 9), at 2999-01-01 10:00:30"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + std::to_string(c.args.size()));
    const Outcome o = Request(c.args, c.config);
    EXPECT_EQ(o.status, c.status) << o.err;
    // Success is announced on standard output and a refusal on standard error, so the status
    // decides which of the two is searched.
    EXPECT_THAT(c.status == 0 ? o.out : o.err, HasSubstr(c.said));
    if (c.status != 0) {
      EXPECT_EQ(Lines(o.err), 1);
      EXPECT_EQ(o.out, "");
    }
  }
  // The rows: who asked (this process's Unix user), why, and the profile.
  const passwd* me = getpwuid(geteuid());
  ASSERT_NE(me, nullptr);
  const std::vector<pbxhost::Request> rows = store->ListRequests("main");
  // Three plain requests and the two of the temporary change. A refused command line that queued
  // something would raise the number.
  ASSERT_EQ(rows.size(), 5u) << "nothing refused was queued";
  for (const pbxhost::Request& r : rows) {
    SCOPED_TRACE(r.id);
    // The way back was not typed by anybody: it comes from the temporary change, so its origin is
    // checked on its own below.
    if (r.origin == RequestOrigin::kRevert) continue;
    EXPECT_EQ(r.origin, RequestOrigin::kCommandLine);
    EXPECT_EQ(r.requested_by, me->pw_name);
  }
  EXPECT_EQ(rows[0].profile, "open");
  // A request by category keeps the profile empty, even where a profile with the same category
  // exists, as barred does for 9.
  EXPECT_EQ(rows[1].profile, "");
  EXPECT_EQ(rows[1].reason, "left the company");
  EXPECT_EQ(rows[4].state, "scheduled");
  EXPECT_EQ(rows[4].origin, RequestOrigin::kRevert);
  // Going back to barred, category 9, is a bar, and 67 is the code the bars in these tests carry.
  // The change itself was a permit.
  EXPECT_EQ(rows[4].code, "67");
  EXPECT_EQ(rows[4].due_at, "2999-01-01 10:00:30");

  // `requests` shows the scheduled one with its due time.
  const Outcome listed = Pbxhost({"requests", "--database", database});
  EXPECT_THAT(listed.out, HasSubstr("      scheduled: queued at 2999-01-01 10:00:30 to take back "
                                    "request #4, unless a person's newer request for 204 "
                                    "cancels it\n"));
  const nlohmann::json json = nlohmann::json::parse(
      Pbxhost({"requests", "--database", database, "--format", "json"}).out, nullptr, false);
  ASSERT_EQ(json.size(), 5u);
  EXPECT_EQ(json[0]["profile"], "open");
  EXPECT_EQ(json[4]["state"], "scheduled");
  EXPECT_EQ(json[4]["due_at"], "2999-01-01 10:00:30");

  // A temporary change goes back to what the exchange last carried out.
  LeaseHolder holder;
  ASSERT_TRUE(store->AcquireLease("main", {"test:1", "test", 1, ""}, 15, &holder));
  const LeaseToken lease{"main", holder.generation};
  pbxhost::Request taken;
  ASSERT_EQ(store->TakeOldest(lease, &taken), DeliveryResult::kDone);
  ASSERT_EQ(store->Finish(lease, taken.id, 0, pbxhost::Outcome::kExecuted), DeliveryResult::kDone);
  // No --back-to is given, and this time none is needed: 201 goes back to what request #1 set. For
  // 204 above, nothing had been carried out, and the same omission was refused. The change is #6
  // and its way back #7.
  const Outcome temporary = Request({"bar", "201", "--profile", "barred", "--until", "23:59"});
  EXPECT_EQ(temporary.status, 0) << temporary.err;
  EXPECT_THAT(temporary.out, HasSubstr("request #7 takes 201 back to profile open (category 5), "
                                       "as request #1 set it, at "));
  // 23:59 means the next time the clock shows it. In the last minute of a day that is tomorrow, so
  // the pattern allows the word without asking for it.
  EXPECT_THAT(temporary.out, ::testing::MatchesRegex(".* 23:59:00( \\(tomorrow\\))? \\(.*\\)\n"));
}

// pbxhost audit: who, why, what, when and how it ended, in every format,
// filtered by the day queued and the exchange.
class AuditCommandTest : public CommandLineTest {
 protected:
  void SetUp() override {
    OpenOptions open;
    open.create = true;
    open.exchange = "main";
    // The store takes its time from this clock, so the times in the expected table can be written
    // out. It belongs to the fixture and outlives the store opened here.
    open.clock = &fake;
    const std::unique_ptr<Store> store = OpenStore(database, open);
    LeaseHolder holder;
    ASSERT_TRUE(store->AcquireLease("main", {"test:1", "test", 1, ""}, 15, &holder));
    const LeaseToken lease{"main", holder.generation};
    fake.Set({2026, 3, 19, 9, 0, 0});
    // The reason has its = in the middle, for the check that only a sign at the start of a field
    // is treated as a formula.
    NewRequest bar{"main", "67", "201", "9", "barred", RequestOrigin::kConsole, "anna",
                   "calls to =premium numbers", ""};
    store->EnqueueRequest(bar, nullptr);
    pbxhost::Request r;
    ASSERT_EQ(store->TakeOldest(lease, &r), DeliveryResult::kDone);
    // Two seconds between taking and finishing, so that the finishing time 09:00:02 can be told
    // from the queuing time.
    fake.Advance(std::chrono::seconds(2));
    ASSERT_EQ(store->Finish(lease, r.id, 0, pbxhost::Outcome::kExecuted), DeliveryResult::kDone);
    fake.Set({2026, 3, 20, 10, 0, 0});
    NewRequest permit{"main", "66", "201", "5", "open", RequestOrigin::kCommandLine, "alice", "", ""};
    // Given along with the permit, so both are stored by one call: the permit becomes #2 and its
    // way back #3, due at 18:00 and not to be delivered before.
    const ScheduledRevert back{"67", "9", "barred", "end of a temporary change",
                               "2026-03-20 18:00:00"};
    store->EnqueueRequest(permit, &back);
    store->Enqueue("branch", "66", "301", "5");  // from before origins were kept
  }

  const std::string database = dir / "pbxhost.db";
  testing::FakeClock fake;
};

TEST_F(AuditCommandTest, TheAuditListsWhoWhyWhatWhenAndTheOutcome) {
  const Outcome table = Pbxhost({"audit", "--database", database});
  EXPECT_EQ(table.status, 0) << table.err;
  // The whole table is compared, so the widths of the columns are part of the expectation. For the
  // way back the queued column shows the time it is due, and its "who" names the request it
  // belongs to.
  EXPECT_EQ(table.out,
            "id  exchange  queued               who                   why                        "
            "what                                   finished             outcome\n"
            "1   main      2026-03-19 09:00:00  anna (console)        calls to =premium numbers  "
            "bar 201, profile barred (category 9)   2026-03-19 09:00:02  executed\n"
            "2   main      2026-03-20 10:00:00  alice (command line)  -                          "
            "permit 201, profile open (category 5)  -                    queued\n"
            "3   main      2026-03-20 18:00:00  revert of request #2  end of a temporary change  "
            "bar 201, profile barred (category 9)   -                    scheduled, due "
            "2026-03-20 18:00:00\n"
            "4   branch    2026-03-20 10:00:00  (not recorded)        -                          "
            "permit 301, category 5                 -                    queued\n");

  const nlohmann::json json = nlohmann::json::parse(
      Pbxhost({"audit", "--database", database, "--format", "json"}).out, nullptr, false);
  ASSERT_EQ(json.size(), 4u);
  // Compared as parsed values, so the order of the keys and the spaces do not matter. revert_of is
  // null for an ordinary request and a number for a way back.
  EXPECT_EQ(json[0], nlohmann::json::parse(R"({
      "id": 1, "exchange": "main", "queued_at": "2026-03-19 09:00:00", "requested_by": "anna",
      "origin": "console", "reason": "calls to =premium numbers", "action": "bar",
      "directory_number": "201", "profile": "barred", "category": "9", "state": "finished",
      "due_at": "", "finished_at": "2026-03-19 09:00:02", "outcome": "executed",
      "last_message": "", "revert_of": null})"));
  EXPECT_EQ(json[2]["origin"], "revert");
  EXPECT_EQ(json[2]["revert_of"], 2);
  EXPECT_EQ(json[3]["origin"], "");
  const Outcome csv = Pbxhost({"audit", "--database", database, "--format", "csv"});
  EXPECT_THAT(csv.out, StartsWith("id,exchange,queued_at,requested_by,origin,reason,action,"
                                  "directory_number,profile,category,state,due_at,finished_at,"
                                  "outcome,last_message,revert_of\r\n"));
  EXPECT_THAT(csv.out, HasSubstr(",console,calls to =premium numbers,bar,"))
      << "not a formula in the middle";

  // Both ends of the period count: from the 20th to the 20th finds the requests of that day. A
  // period that ends before it starts and a date in another notation are refused, and no rows are
  // expected of them.
  const struct {
    std::vector<std::string> args;
    int status;
    std::vector<long long> ids;
  } kFilters[] = {
      {{"--from", "2026-03-20"}, 0, {2, 3, 4}},
      {{"--to", "2026-03-19"}, 0, {1}},
      {{"--from", "2026-03-20", "--to", "2026-03-20", "--exchange", "main"}, 0, {2, 3}},
      {{"--exchange", "branch"}, 0, {4}},
      {{"--from", "2026-03-21", "--to", "2026-03-20"}, 2, {}},
      {{"--from", "20.3.2026"}, 2, {}},
  };
  for (const auto& f : kFilters) {
    std::vector<std::string> args = {"audit", "--database", database, "--format", "json"};
    args.insert(args.end(), f.args.begin(), f.args.end());
    SCOPED_TRACE(f.args[0] + " " + f.args[1]);
    const Outcome o = Pbxhost(args);
    EXPECT_EQ(o.status, f.status) << o.err;
    if (f.status != 0) {
      EXPECT_THAT(o.err, StartsWith("pbxhost: "));
      // A refusal has no JSON to read.
      continue;
    }
    std::vector<long long> ids;
    for (const auto& row : nlohmann::json::parse(o.out, nullptr, false)) {
      ids.push_back(row["id"].get<long long>());
    }
    EXPECT_EQ(ids, f.ids);
  }
}

// pbxhost user add|set|list|remove: roles and departments in the accounts
// file, each change in the account trail that `audit --accounts` lists.
TEST_F(AuditCommandTest, UserCommandsKeepRolesAndTheTrailListsEachChange) {
  const std::string users = dir / "users";
  testing::WriteFile(dir / "password", "correct horse battery\n");
  testing::WriteFile(dir / "short", "too short\n");
  // Adds the accounts file and the database to each `user` command. The loop appends the two
  // options with empty places behind them, and the next two lines fill these in, counted from the
  // end: the last word is the database, the third from the end the accounts file.
  const auto user = [&](std::vector<std::string> args, const std::string& input = "/dev/null") {
    std::vector<std::string> command = {PBXHOST_PATH, "user"};
    command.insert(command.end(), args.begin(), args.end());
    for (const char* more : {"--users-file", "", "--database", ""}) command.push_back(more);
    command[command.size() - 3] = users;
    command[command.size() - 1] = database;
    return Execute(command, {}, "", input);
  };
  // The steps are one story and depend on their order: accounts are added, changed and removed,
  // and the list and the trail below are the sum of them. `password` says whether the password
  // file is put on standard input.
  const struct {
    std::vector<std::string> args;
    bool password;
    int status;
    const char* said;  // in the output, or in the error for a status other than 0
  } kSteps[] = {
      {{"add", "anna"}, true, 0, "account anna added as admin ("},
      {{"add", "mia", "--role", "manager", "--department", "Sales", "--department", "R&D"}, true, 0,
       "account mia added as manager of Sales, R&D ("},
      {{"add", "cleo", "--role", "clerk", "--language", "hr"}, true, 0,
       "account cleo added as clerk, language hr ("},
      {{"add", "x", "--language", "de"}, true, 2, "--language \"de\" must be en or hr"},
      {{"add", "x", "--language", "browser"}, true, 2, "must be en or hr"},
      {{"add", "x", "--role", "root"}, true, 2, "--role \"root\" must be admin, operator, clerk or manager"},
      {{"add", "x", "--role", "manager"}, true, 2, "a manager needs one department at least"},
      {{"add", "x", "--role", "clerk", "--department", "Sales"}, true, 2, "only a manager has departments"},
      {{"set", "cleo", "--role", "operator"}, false, 0, "account cleo is operator ("},
      {{"set", "mia", "--department", "Support"}, false, 0, "account mia is manager of Support ("},
      {{"set", "mia", "--password"}, true, 0, "its sessions of the old password end"},
      {{"set", "mia", "--language", "en"}, false, 0, "account mia is manager of Support, language en ("},
      {{"set", "mia", "--language", "browser"}, false, 0, "manager of Support, language browser ("},
      {{"set", "mia", "--language", "hr"}, false, 0, "manager of Support, language hr ("},
      {{"set", "mia", "--language", "HR"}, false, 2, "must be en or hr or browser"},
      {{"set", "mia"}, false, 2, "say what changes"},
      {{"set", "nobody", "--role", "clerk"}, false, 1, "no account \"nobody\""},
      {{"remove", "anna"}, false, 0, "account anna removed"},
  };
  for (const auto& k : kSteps) {
    SCOPED_TRACE(::testing::PrintToString(k.args));
    const Outcome o = user(k.args, k.password ? dir / "password" : "/dev/null");
    EXPECT_EQ(o.status, k.status) << o.err;
    EXPECT_THAT(k.status == 0 ? o.out : o.err, HasSubstr(k.said));
  }
  // Nine characters, three fewer than the least allowed. It is tried apart from the table because
  // it needs another input file.
  EXPECT_THAT(user({"add", "x"}, dir / "short").err, HasSubstr("at least 12 characters"));

  // The removed account is gone and the others keep the order in which they were added. The second
  // kept its language when only its role was changed, so `set` leaves alone what is not given.
  EXPECT_EQ(user({"list"}).out,
            "NAME  ROLE      DEPARTMENTS  LANGUAGE\n"
            "mia   manager   Support      hr\n"
            "cleo  operator               hr\n");
  const Outcome json = user({"list", "--format", "json"});
  EXPECT_EQ(nlohmann::json::parse(json.out),
            nlohmann::json::parse(R"([{"name": "mia", "role": "manager", "departments": ["Support"], "language": "hr"},
                                      {"name": "cleo", "role": "operator", "departments": [], "language": "hr"}])"));
  EXPECT_THAT(user({"list", "--format", "csv"}).out, HasSubstr("mia,manager,Support,hr\r\n"));

  const Outcome trail =
      Pbxhost({"audit", "--accounts", "--database", database, "--format", "json"});
  ASSERT_EQ(trail.status, 0) << trail.err;
  std::vector<std::string> events;
  for (const auto& row : nlohmann::json::parse(trail.out)) {
    events.push_back(row["account"].get<std::string>() + " " + row["event"].get<std::string>() +
                     ": " + row["detail"].get<std::string>());
    EXPECT_FALSE(row["by"].get<std::string>().empty());
  }
  // Ten entries for the ten steps that succeeded; the refused ones leave no trace. A new password
  // is recorded as a fact, without its value.
  EXPECT_THAT(events, ::testing::ElementsAre("anna account added: admin",
                                             "mia account added: manager of Sales, R&D",
                                             "cleo account added: clerk, language hr",
                                             "cleo account changed: operator",
                                             "mia account changed: manager of Support",
                                             "mia account changed: manager of Support, new password",
                                             "mia account changed: manager of Support, language en",
                                             "mia account changed: manager of Support, language browser",
                                             "mia account changed: manager of Support, language hr",
                                             "anna account removed: "));
  // Without --accounts the trail follows the requests as a second table under its own heading.
  const Outcome both = Pbxhost({"audit", "--database", database});
  EXPECT_THAT(both.out, HasSubstr("\naccounts:\nWHEN"));
  EXPECT_THAT(both.out, HasSubstr("account removed"));
}

// calls, report and rerate over calls the store holds priced (two by an
// older tariff, one before calls were priced, one outside the period
// re-rated), with a tariff file of now.
class BillingCommandTest : public CommandLineTest {
 protected:
  void SetUp() override {
    OpenOptions open;
    open.create = true;
    open.exchange = "main";
    const std::unique_ptr<Store> store = OpenStore(database, open);
    // Stores one call with the given price, as an older tariff would have left it. Amounts are in
    // cents: 40 is shown as 0.40.
    const auto add = [&](const char* key, const char* date, const char* extension,
                         const char* number, long long seconds, int pulses, const char* destination,
                         std::optional<long long> cents) {
      CallRecord c;
      c.key = key;
      c.exchange = "main";
      c.start_date = date;
      c.start_time = "10:00:00";
      c.duration_seconds = seconds;
      c.extension = extension;
      c.dialled_number = number;
      c.pulses = pulses;
      c.received_at = std::string(date) + " 10:20:00";
      // A null destination leaves the price out altogether, which makes the call unpriced. That is
      // not the same as a cost of nothing, and the reports count such calls apart.
      if (destination != nullptr) {
        c.price = {destination, cents, "old rate", "old tariff", c.received_at};
      }
      ASSERT_TRUE(store->AddCall(c).ok());
    };
    // Three calls in March and one in April, so a period of March leaves the last one out. By the
    // stored prices 201 comes to 0.42, and 202 to 3.00 with one call of unknown cost.
    add("a", "2027-03-10", "201", "0915551234", 125, 0, "mobile", 40);
    add("b", "2027-03-11", "201", "021444555", 300, 6, "other", 2);
    add("c", "2027-03-12", "202", "0915559999", 65, 0, nullptr, std::nullopt);
    add("d", "2027-04-02", "202", "0038591", 600, 120, "other", 300);
    // Mobile by the minute and the half minute; the rest by pulses.
    testing::WriteFile(dir / "tariff.toml",
                       "currency = \"EUR\"\n[[destination]]\nname = \"mobile\"\n"
                       "prefixes = [\"091\"]\n[[rate]]\ndestination = \"mobile\"\n"
                       "firstBlockSeconds = 60\nfirstBlockPrice = \"0.15\"\nblockSeconds = 30\n"
                       "blockPrice = \"0.075\"\n[[rate]]\ndestination = \"other\"\n"
                       "pricePerPulse = \"0.0025\"\n");
    // The config names both the database and the tariff, so the tests below need only pass
    // --config.
    testing::WriteFile(config, "database = \"" + database + "\"\ntariffFile = \"tariff.toml\"\n");
  }

  nlohmann::json Json(std::vector<std::string> args) {
    args.insert(args.end(), {"--config", config, "--format", "json"});
    const Outcome o = Pbxhost(args);
    EXPECT_EQ(o.status, 0) << o.err;
    return nlohmann::json::parse(o.out, nullptr, false);
  }

  // dump keeps the quotes of a string, so a cost of "0.40" appears with them, and a missing one as
  // null without. The expectations can thus tell text from null.
  static std::vector<std::string> Field(const nlohmann::json& rows, const char* key) {
    std::vector<std::string> out;
    for (const nlohmann::json& r : rows) out.push_back(r[key].is_null() ? "null" : r[key].dump());
    return out;
  }

  const std::string database = dir / "pbxhost.db";
  const std::string config = dir / "pbxhost.toml";
};

TEST_F(BillingCommandTest, CallsAndReportsShowEachCallsStoredDestinationAndCost) {
  const nlohmann::json calls = Json({"calls"});
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(Field(calls, "destination"),
            (std::vector<std::string>{"\"mobile\"", "\"other\"", "\"\"", "\"other\""}));
  EXPECT_EQ(Field(calls, "cost"),
            (std::vector<std::string>{"\"0.40\"", "\"0.02\"", "null", "\"3.00\""}));
  EXPECT_EQ(calls[0]["currency"], "EUR");
  // The costliest calls.
  EXPECT_EQ(Field(Json({"calls", "--sort", "cost", "--limit", "2"}), "cost"),
            (std::vector<std::string>{"\"3.00\"", "\"0.40\""}));

  // The unpriced call forms a group with an empty destination, a cost of 0.00 and a 1 in the last
  // column. The group "other" adds up 300 and 600 seconds, 6 and 120 pulses, and 0.02 and 3.00.
  const Outcome csv = Pbxhost({"report", "--by", "destination", "--config", config, "--format",
                               "csv"});
  EXPECT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.out,
            "destination,calls,total_seconds,average_seconds,pulses,cost,currency,unpriced_calls\r\n"
            ",1,65,65,0,0.00,EUR,1\r\n"
            "mobile,1,125,125,0,0.40,EUR,0\r\n"
            "other,2,900,450,126,3.02,EUR,0\r\n");
  // With --top 1 the extension with the highest known cost remains: 202 with 3.00 against 0.42.
  // The unpriced call adds nothing to the amount and is reported beside it.
  const nlohmann::json top = Json({"report", "--by", "extension", "--top", "1"});
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0]["extension"], "202");
  EXPECT_EQ(top[0]["cost"], "3.00");
  EXPECT_EQ(top[0]["unpriced_calls"], 1);

  const Outcome table = Pbxhost({"report", "--by", "extension", "--config", config});
  EXPECT_THAT(table.out, HasSubstr("cost EUR\n"));
  EXPECT_THAT(table.out, HasSubstr("3.00 + 1 unknown\n"));
  const Outcome bad = Pbxhost({"calls", "--sort", "price", "--config", config});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "pbxhost: --sort price must be start or cost\n");
}

TEST_F(BillingCommandTest, AnArchivedMonthLeavesTheReportsFromTheTotalsAsTheyWereAndSaysSo) {
  // Taken before anything is archived, these three are the standard for the rest of the test: the
  // reports must not change when the calls leave the store, and the list of calls must be the same
  // again once they are back.
  const nlohmann::json calls = Json({"calls"});
  const nlohmann::json by_month = Json({"report", "--by", "month"});
  const nlohmann::json by_extension = Json({"report", "--by", "extension"});
  const std::string folder = dir / "archive";

  // --before names the first month that stays, so only March goes. Of the four calls one remains
  // in the listing, yet both reports still add up all four.
  const Outcome archived =
      Pbxhost({"archive", "--before", "2027-04", "--to", folder, "--config", config});
  ASSERT_EQ(archived.status, 0) << archived.err;
  EXPECT_THAT(archived.out, HasSubstr("2027-03: 3 calls and 0 record lines archived to " +
                                      folder + "/calls-2027-03.csv.zst"));
  EXPECT_EQ(Json({"calls"}).size(), 1u);
  EXPECT_EQ(Json({"report", "--by", "month"}), by_month);
  EXPECT_EQ(Json({"report", "--by", "extension"}), by_extension);

  // Each says what it shows of the archived month, on standard error.
  const struct {
    std::vector<std::string> args;
    const char* says;
  } kNotes[] = {
      {{"calls", "--from", "2027-03-01"}, "not in what is shown"},
      {{"report", "--by", "month"}, "the totals kept in the store count them"},
      {{"report", "--by", "department"}, "not in what is shown"},
  };
  for (const auto& n : kNotes) {
    std::vector<std::string> args = n.args;
    args.insert(args.end(), {"--config", config});
    const Outcome o = Pbxhost(args);
    SCOPED_TRACE(args[0] + " " + args[2]);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_THAT(o.err, HasSubstr("note: the calls of 2027-03 are archived"));
    EXPECT_THAT(o.err, HasSubstr(n.says));
  }
  // A period that does not touch the archived month gets no note, so the note does not turn up
  // where it means nothing.
  const Outcome april = Pbxhost({"calls", "--from", "2027-04-01", "--config", config});
  EXPECT_EQ(april.err, "");

  const Outcome list = Pbxhost({"archive", "list", "--config", config, "--format", "csv"});
  EXPECT_THAT(list.out, HasSubstr("2027-03,archived,3,0,"));

  const Outcome restored = Pbxhost({"archive", "restore", folder + "/calls-2027-03.csv.zst",
                                    "--config", config});
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_THAT(restored.out, HasSubstr("3 of 3 calls"));
  EXPECT_EQ(Json({"calls"}), calls);
  EXPECT_EQ(Json({"report", "--by", "month"}), by_month);

  // Its file is there: the month is not archived over it, and says so.
  const Outcome again =
      Pbxhost({"archive", "--before", "2027-04", "--to", folder, "--config", config});
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.err, HasSubstr("exists already: it is not overwritten; nothing of 2027-03 "
                                   "was removed from the store"));
  EXPECT_EQ(Json({"calls"}), calls);
  const Outcome neither = Pbxhost({"archive", "--config", config});
  EXPECT_EQ(neither.status, 2);
  const Outcome nowhere = Pbxhost({"archive", "--before", "2027-04", "--config", config});
  EXPECT_EQ(nowhere.status, 2);
  EXPECT_THAT(nowhere.err, HasSubstr("archive needs --to DIR or archiveDir"));
}

TEST_F(BillingCommandTest, ARerateShowsWhatItChangesAndADryRunWritesNothing) {
  // Both the single calls and the totals are remembered, because a dry run must leave either as it
  // was.
  const nlohmann::json before = Json({"calls"});
  const nlohmann::json totals_before = Json({"report", "--by", "extension"});
  const nlohmann::json dry = Json({"rerate", "--from", "2027-03-01", "--to", "2027-03-31",
                                   "--dry-run"});
  // 201: 125 s to a mobile is 0.375, 0.38; 6 pulses at 0.0025 are 0.015,
  // 0.02. 202: 65 s to a mobile, 0.225, 0.23, where it had no price.
  ASSERT_EQ(dry.size(), 2u);
  // 125 s are one block of 60 at 0.15 and three begun blocks of 30 at 0.075, together 0.375. Each
  // call is rounded before adding: 0.38 + 0.02 = 0.40. Adding first would give 0.375 + 0.015 =
  // 0.39. The old 0.40 + 0.02 leaves a difference of -0.02.
  EXPECT_EQ(dry[0], nlohmann::json::parse(R"({"extension": "201", "calls": 2,
      "old_cost": "0.42", "new_cost": "0.40", "difference": "-0.02", "old_unpriced_calls": 0,
      "new_unpriced_calls": 0, "currency": "EUR"})"));
  // 65 s are the first block and one begun block of 30: 0.15 + 0.075 = 0.225, rounded to 0.23. The
  // call had no price before, so the old cost is 0.00 with one unpriced call, and the whole amount
  // counts as the difference.
  EXPECT_EQ(dry[1], nlohmann::json::parse(R"({"extension": "202", "calls": 1,
      "old_cost": "0.00", "new_cost": "0.23", "difference": "0.23", "old_unpriced_calls": 1,
      "new_unpriced_calls": 0, "currency": "EUR"})"));
  EXPECT_EQ(Json({"calls"}), before) << "a dry run writes nothing";
  EXPECT_EQ(Json({"report", "--by", "extension"}), totals_before);
  const Outcome dry_table = Pbxhost({"rerate", "--from", "2027-03-01", "--to", "2027-03-31",
                                     "--dry-run", "--config", config});
  // The total line adds both extensions: old 0.42 and one unknown, new 0.40 + 0.23 = 0.63, so
  // +0.21.
  EXPECT_THAT(dry_table.out, HasSubstr("total          3  0.42 + 1 unknown     0.63       +0.21\n"));
  EXPECT_THAT(dry_table.out, HasSubstr("dry run: nothing written; 3 call(s) from 2027-03-01 to "
                                       "2027-03-31 would be priced by " + dir / "tariff.toml"));

  const Outcome real = Pbxhost({"rerate", "--from", "2027-03-01", "--to", "2027-03-31",
                                "--config", config});
  EXPECT_EQ(real.status, 0) << real.err;
  EXPECT_THAT(real.out, HasSubstr("3 call(s) from 2027-03-01 to 2027-03-31 priced by "));
  const nlohmann::json after = Json({"calls"});
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(Field(after, "cost"),
            (std::vector<std::string>{"\"0.38\"", "\"0.02\"", "\"0.23\"", "\"3.00\""}));
  EXPECT_EQ(Field(after, "destination"),
            (std::vector<std::string>{"\"mobile\"", "\"other\"", "\"mobile\"", "\"other\""}));
  // The first three rows are the March calls. They must all name the same tariff and carry a new
  // rating time, while the April call, checked behind the loop, is unchanged in each field.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(after[i]["tariff"].get<std::string>().size(), 64u) << "the file's fingerprint";
    EXPECT_EQ(after[i]["tariff"], after[0]["tariff"]);
    EXPECT_NE(after[i]["rated_at"], before[i]["rated_at"]);
    EXPECT_EQ(after[i]["rate"], i == 1 ? "other every 00:00-24:00" : "mobile every 00:00-24:00");
  }
  EXPECT_EQ(after[3], before[3]) << "outside the period: as it was";
  // The totals moved with the rows.
  const nlohmann::json totals = Json({"report", "--by", "extension"});
  // The totals follow the new prices: 0.38 + 0.02 for 201, and 0.23 + 3.00 = 3.23 for 202, which
  // has no unpriced call any more.
  ASSERT_EQ(totals.size(), 2u);
  EXPECT_EQ(totals[0]["cost"], "0.40");
  EXPECT_EQ(totals[1]["cost"], "3.23");
  EXPECT_EQ(totals[1]["unpriced_calls"], 0);
  // Once more: nothing left to change.
  const nlohmann::json again = Json({"rerate", "--from", "2027-03-01", "--to", "2027-03-31"});
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0]["difference"], "0.00");
  EXPECT_EQ(again[1]["difference"], "0.00");
}

TEST_F(BillingCommandTest, ARerateNeedsATariffAndAPeriod) {
  // Replaces the fixture's config by one without a tariff, so the first row fails for that reason
  // alone.
  testing::WriteFile(config, "database = \"" + database + "\"\n");
  const struct {
    std::vector<std::string> args;
    const char* message;
  } kCases[] = {
      {{"rerate", "--from", "2027-03-01", "--to", "2027-03-31"}, "name a tariffFile or a [tariff]"},
      {{"rerate", "--from", "2027-03-01", "--to", "2027-03-31", "--tariff-file", "x"},
       "--tariff-file"},  // the tariff of the settings, the one `run` prices by
      {{"rerate", "--from", "2027-03-01"}, "--to is required"},
      {{"rerate", "--from", "2027-03-32", "--to", "2027-03-31"}, "from date \"2027-03-32\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--config", config});
    const Outcome o = Pbxhost(args);
    EXPECT_EQ(o.status, 2);
    EXPECT_THAT(o.err, HasSubstr(c.message));
    EXPECT_EQ(Lines(o.err), 1) << o.err;
  }
}

}  // namespace
}  // namespace pbxhost

namespace pbxhost {
namespace {

// Alerts are put into the store directly, under a clock the test sets, so the times of sending and
// of the next attempt can be compared as text.
class AlertCommandTest : public CommandLineTest {
 protected:
  // Two alerts: the first taken by e-mail, its webhook failed once; the
  // second not tried yet.
  void SetUp() override {
    OpenOptions open;
    open.create = true;
    open.exchange = "main";
    open.clock = &fake;
    const std::unique_ptr<Store> store = OpenStore(database, open);
    fake.Set({2026, 3, 20, 9, 0, 0});
    first = store->AddAlert({"budget:Sales:2026-03:warn", "main", "budget-warn",
                             "Budžet Sales: 80 %", "80.00 EUR of 100.00 EUR"},
                            nullptr);
    store->RecordDelivery(first, AlertChannel::kEmail);
    // The first alert has thus been taken by one channel and refused by the other. The 30 is the
    // wait in seconds before the next attempt: failed at 09:00:00, next at 09:00:30.
    store->RecordAttempt(first, "webhook: the receiver answered HTTP 500", 30);
    fake.Set({2026, 3, 20, 9, 5, 0});
    second = store->AddAlert({"rule:premium:201", "main", "rule", "Premium call from 201",
                              "201 called 0900123456"},
                             nullptr);
  }

  const std::string database = dir / "pbxhost.db";
  testing::FakeClock fake;
  std::int64_t first = 0, second = 0;
};

TEST_F(AlertCommandTest, ListShowsTheDeliveryAndAckClosesAnAlertOnce) {
  const Outcome table = Pbxhost({"alerts", "list", "--database", database});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_THAT(table.out, HasSubstr("Budžet Sales: 80 %"));
  // One column tells the state of both channels: when the e-mail went out, and for the webhook how
  // often it failed, when it is tried again and why. An alert with no attempt says so instead.
  EXPECT_THAT(table.out, HasSubstr("e-mail 2026-03-20 09:00:00; 1 attempt failed, next "
                                   "2026-03-20 09:00:30: webhook: the receiver answered HTTP 500"));
  EXPECT_THAT(table.out, HasSubstr("not sent yet"));
  // The heading and two alerts: the long delivery text must not break over several lines.
  EXPECT_EQ(Lines(table.out), 3);

  const Outcome ack = Pbxhost({"alerts", "ack", std::to_string(first), "--database", database});
  EXPECT_EQ(ack.status, 0) << ack.err;
  EXPECT_EQ(ack.out, "alert #" + std::to_string(first) + " acknowledged\n");
  // The first number was acknowledged just above, so a second time is refused and does not pass in
  // silence. The other lies beyond the two alerts that exist.
  const struct {
    std::int64_t id;
    const char* error;
  } kRefused[] = {{first, "was acknowledged already, "}, {second + 10, "there is no alert #"}};
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.id);
    const Outcome again = Pbxhost({"alerts", "ack", std::to_string(c.id), "--database", database});
    EXPECT_EQ(again.status, 1);
    EXPECT_THAT(again.err, HasSubstr(c.error));
  }

  // With --open the acknowledged alert is left out. The full listing after it still holds both, so
  // acknowledging closes an alert and does not delete it.
  const Outcome open = Pbxhost({"alerts", "list", "--open", "--format", "json", "--database", database});
  ASSERT_EQ(open.status, 0) << open.err;
  const nlohmann::json rows = nlohmann::json::parse(open.out);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], second);
  EXPECT_EQ(rows[0]["subject"], "Premium call from 201");
  EXPECT_EQ(rows[0]["acknowledged_at"], "");
  const Outcome all = Pbxhost({"alerts", "list", "--format", "csv", "--database", database});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_THAT(all.out, StartsWith("id,exchange,created_at,kind,subject,body,email_sent_at,"
                                  "webhook_sent_at,attempts,last_attempt_at,last_error,"
                                  "next_attempt_at,acknowledged_at,acknowledged_by\r\n"));
  EXPECT_EQ(Lines(all.out), 3);
}

// `send` needs a channel; one that cannot be reached leaves the alerts
// waiting, exit status 1, and says so.
TEST_F(AlertCommandTest, SendDeliversOnceOrSaysWhatWaits) {
  // Without a config file there is no channel to send through. That is a matter of settings,
  // status 2, and not a failed delivery.
  const Outcome none = Pbxhost({"alerts", "send", "--database", database});
  EXPECT_EQ(none.status, 2);
  EXPECT_THAT(none.err, HasSubstr("no alert channel is set"));

  // The secret is written with mode 0600, readable by its owner alone. The text is one that can be
  // searched for in the output afterwards.
  testing::WriteFile(dir / "hook.key", "k3y-never-shown\n", 0600);
  // The database and the secret are given by bare names and are found beside the config file.
  // Nothing is expected to answer on port 1 of this machine, so the delivery fails quickly.
  testing::WriteFile(dir / "pbxhost.toml",
                     "database = \"pbxhost.db\"\nexchange = \"main\"\n[alerts]\n"
                     "webhookUrl = \"http://127.0.0.1:1/alerts\"\nwebhookSecretFile = \"hook.key\"\n");
  const Outcome down = Pbxhost({"alerts", "send", "--config", dir / "pbxhost.toml"});
  EXPECT_EQ(down.status, 1) << down.err;
  // The alert that was mailed earlier waits as well, since the webhook is the one channel set here
  // and has not taken it. Both are kept for a later try.
  EXPECT_THAT(down.out, HasSubstr("0 delivered, 2 waiting to be tried again"));
  EXPECT_THAT(down.out, HasSubstr("not delivered (attempt 1): webhook: "));
  EXPECT_THAT(down.out + down.err, Not(HasSubstr("k3y-never-shown")));

  // The same config, with a secret file that others may now read: the command refuses to start
  // sending and names the mode, so that the operator sees what to change.
  chmod((dir / "hook.key").c_str(), 0644);
  const Outcome readable = Pbxhost({"alerts", "send", "--config", dir / "pbxhost.toml"});
  EXPECT_EQ(readable.status, 2);
  EXPECT_THAT(readable.err, HasSubstr("has mode 0644"));
}

}  // namespace
}  // namespace pbxhost
