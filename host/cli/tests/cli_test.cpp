// The command line's conventions, against the built pbxhost: exit
// statuses, where the usage goes, one-line errors with echoed arguments
// cut and escaped. No exchange is involved.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "host/system/ole_time.h"
#include "host/system/process.h"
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

struct Outcome {
  int status = -1;
  std::string out, err;
};

class CommandLineTest : public ::testing::Test {
 protected:
  Outcome Pbxhost(const std::vector<std::string>& args) {
    std::vector<std::string> command = {PBXHOST_PATH};
    command.insert(command.end(), args.begin(), args.end());
    return Execute(command);
  }

  Outcome Execute(const std::vector<std::string>& command) {
    // Standard error apart from standard output, through a shell.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$PBX_ERR\""};
    argv.insert(argv.end(), command.begin(), command.end());
    std::filesystem::remove(dir / "out");
    std::filesystem::remove(dir / "err");
    ChildProcess p(argv, dir / "out", clock, {"PBX_ERR=" + dir / "err"});
    Outcome o;
    o.status = p.Wait(std::chrono::seconds(10)).value_or(-1);
    o.out = ReadFile(dir / "out");
    o.err = ReadFile(dir / "err");
    return o;
  }

  static long Lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

  TestDir dir;
  SystemClock clock;  // real processes, real time
};

TEST_F(CommandLineTest, HelpAndVersionGoToStandardOutput) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"help"}, {"--help"}}) {
    const Outcome o = Pbxhost(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_THAT(o.out, HasSubstr("Usage: pbxhost"));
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
  const Outcome v = Pbxhost({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_THAT(v.out, StartsWith("pbxhost 0."));
  EXPECT_THAT(v.out, HasSubstr("\nmodule: /"));
  EXPECT_THAT(v.out, HasSubstr("libpbxdriver.so\n"));
  EXPECT_THAT(v.out, Not(HasSubstr("not found"))) << "the build tree's module is found";
}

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

TEST_F(CommandLineTest, UsageAndSettingErrorsAreOneLineWithStatusTwo) {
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
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    const Outcome o = Pbxhost(c.args);
    EXPECT_EQ(o.status, 2);
    EXPECT_THAT(o.err, StartsWith("pbxhost: "));
    EXPECT_THAT(o.err, HasSubstr(c.message));
    EXPECT_EQ(Lines(o.err), 1) << o.err;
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

TEST_F(CommandLineTest, RunNamesATraceFolderItCannotWrite) {
  // The driver writes its trace beside the executable: a copy of pbxhost
  // in a folder of root's, run as the unprivileged user nobody (setpriv;
  // CI runs as root, for whom every folder is writable). As any other user
  // the folder is made read-only instead.
  namespace fs = std::filesystem;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read |
                                  fs::perms::others_exec);
  fs::create_directory(dir / "bin");
  fs::copy_file(PBXHOST_PATH, dir / "bin/pbxhost");
  const std::vector<std::string> run = {dir / "bin/pbxhost", "run", "--channel",
                                        "pty:/nonexistent/tty", "--database", "/nonexistent/db"};
  std::vector<std::string> as_user = run;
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
  fs::permissions(dir / "bin", fs::perms::owner_all);

  // Where it can write, nothing is said about it, and the probe is gone.
  const Outcome writable = Execute(run);
  EXPECT_THAT(writable.err, Not(HasSubstr("trace")));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "bin"), fs::directory_iterator()), 1);

  // A folder it may write, but today's trace file made by another user (a
  // demo run as root from the installed tree, say).
  const LocalTime now = clock.Now();
  char day[32];
  std::snprintf(day, sizeof day, "%04d%02d%02d-comm.trace", now.year, now.month, now.day);
  const std::string trace = dir / "bin/" + day;
  testing::WriteFile(trace, "", 0644);
  if (geteuid() == 0) {
    fs::permissions(dir / "bin", fs::perms::all | fs::perms::sticky_bit);
  } else {
    fs::permissions(trace, fs::perms::owner_read);
  }
  const Outcome taken = Execute(as_user);
  EXPECT_THAT(taken.err, HasSubstr("pbxhost: the driver cannot write today's trace file " +
                                   trace + " (Permission denied)"));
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

}  // namespace
}  // namespace pbxhost
