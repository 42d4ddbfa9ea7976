// The command line's conventions, against the built pbxhost: exit
// statuses, where the usage goes, one-line errors with echoed arguments
// cut and escaped. No exchange is involved.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "host/settings/settings.h"
#include "host/store/store.h"
#include "host/system/clock.h"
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

TEST_F(CommandLineTest, EverySettingWithAnOptionIsAnOptionOfRun) {
  const Outcome run = Pbxhost({"run", "--help"});
  const Outcome requests = Pbxhost({"requests", "--help"});
  ASSERT_EQ(run.status, 0);
  ASSERT_EQ(requests.status, 0);
  for (const Setting& row : SettingTable()) {
    if (row.flag == nullptr) continue;
    SCOPED_TRACE(row.flag);
    const std::string option = std::string("  ") + row.flag + " ";
    const size_t at = run.out.find(option);
    ASSERT_NE(at, std::string::npos);
    const std::string line = run.out.substr(at, run.out.find('\n', at) - at);
    const std::string shown = SettingDefault(row, Settings{});
    if (!shown.empty()) {
      EXPECT_THAT(line, HasSubstr("=" + shown));
    }
    EXPECT_THAT(run.out, HasSubstr(SettingHelp(row)));
    // The other commands offer only --database and --exchange of them.
    EXPECT_EQ(requests.out.find(option) != std::string::npos, row.every_command);
  }
}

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
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    testing::WriteFile(dir / "pbxhost.toml", c.file);
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, {"--config", dir / "pbxhost.toml"});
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
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"run", "--config", dir / "pbxhost.toml"},
           {"run", "--tariff-file", dir / "tariff.toml"}}) {
    SCOPED_TRACE(args[1]);
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--database", dir / "pbxhost.db", "--channel", "pty:/nonexistent/tty"});
    const Outcome o = Pbxhost(all);
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_THAT(o.err, StartsWith("pbxhost: " + dir / "tariff.toml:7: prefix \"091\""));
    EXPECT_EQ(Lines(o.err), 1) << o.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "pbxhost.db")) << "nothing opened";
  }
}

// RFC 4180 as a script's reader takes it: records end with CRLF, a quoted
// field may hold commas, quotes (doubled) and line ends. nullopt for text
// that is not such CSV.
std::optional<std::vector<std::vector<std::string>>> ParseCsv(const std::string& text) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string field;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '"') {
      for (++i;; ++i) {
        if (i >= text.size()) return std::nullopt;
        if (text[i] == '"' && i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          ++i;
        } else if (text[i] == '"') {
          ++i;
          break;
        } else {
          field += text[i];
        }
      }
    } else {
      while (i < text.size() && text[i] != ',' && text[i] != '\r') {
        if (text[i] == '"' || text[i] == '\n') return std::nullopt;
        field += text[i++];
      }
    }
    record.push_back(field);
    field.clear();
    if (i < text.size() && text[i] == ',') {
      ++i;
      continue;
    }
    if (text.compare(i, 2, "\r\n") != 0) return std::nullopt;
    i += 2;
    records.push_back(record);
    record.clear();
  }
  return records;
}

// A JSON value as its CSV field.
std::string CsvOf(const nlohmann::json& value) {
  if (value.is_null()) return "";
  if (!value.is_string()) return value.dump();
  const std::string text = value.get<std::string>();
  return !text.empty() && std::string("=+-@").find(text[0]) != std::string::npos ? "'" + text
                                                                                   : text;
}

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
    store->SetLastMessage(permit, "said \"done\", twice");
    ASSERT_EQ(store->TakeOldest("main")->id, permit);
    ASSERT_TRUE(store->Finish(permit, 1, pbxhost::Outcome::kExecuted));
    const std::int64_t bar = store->Enqueue("main", "67", "202", "9");
    store->SetLastMessage(bar, "=1+2");
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    HostStatus collect;
    collect.exchange = "main";
    collect.mode = "collect";
    collect.channel = "tcp:ts1:4001";
    collect.connected = true;
    collect.host_name = name;
    collect.pid = getpid();
    collect.started_at = collect.heartbeat_at = DateTimeText(SystemClock().Now());
    collect.spool_held = 4;
    ASSERT_TRUE(store->WriteHostStatus(collect));
    HostStatus command = collect;
    command.mode = "command";
    command.started_at = command.heartbeat_at = "2020-01-01 00:00:00";
    ASSERT_TRUE(store->WriteHostStatus(command));
  }

  const std::string database = dir / "pbxhost.db";
};

TEST_F(ListingCommandTest, EveryListingCommandWritesCsvAndJsonOfTheSameRows) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> firsts;  // each row's first field
  } kCases[] = {
      {{"requests"}, 0, {"1", "2"}},
      {{"status"}, 0, {"main", "main"}},
      {{"status", "--mode", "command"}, 1, {"main"}},
      {{"status", "--exchange", "other"}, 1, {}},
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
    ASSERT_EQ(records->size(), c.firsts.size() + 1) << "a header and the rows";
    const nlohmann::json parsed = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(parsed.is_array()) << json.out;
    ASSERT_EQ(parsed.size(), c.firsts.size());
    const std::vector<std::string>& header = (*records)[0];
    for (size_t row = 0; row < parsed.size(); ++row) {
      const std::vector<std::string>& fields = (*records)[row + 1];
      EXPECT_EQ(fields[0], c.firsts[row]);
      ASSERT_EQ(fields.size(), header.size());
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

TEST_F(ListingCommandTest, TheRowsHoldWhatTheStoreHolds) {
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
  EXPECT_EQ(requests[1]["outcome"], "");
  EXPECT_EQ(requests[1]["finished_at"], "");

  const nlohmann::json hosts = json({"status"});
  ASSERT_EQ(hosts.size(), 2u);
  for (const nlohmann::json& h : hosts) {
    SCOPED_TRACE(h.dump());
    const bool collect = h["mode"] == "collect";
    EXPECT_EQ(h["running"], collect);
    EXPECT_EQ(h["connected"], true);
    EXPECT_EQ(h["channel"], "tcp:ts1:4001");
    EXPECT_EQ(h["pid"], getpid());
    EXPECT_EQ(h["spool_held"], 4);
    ASSERT_TRUE(h["heartbeat_age_seconds"].is_number());
    if (collect) {
      EXPECT_LE(h["heartbeat_age_seconds"].get<long long>(), 15);
    } else {
      EXPECT_GT(h["heartbeat_age_seconds"].get<long long>(), 3600);
    }
  }
}

TEST_F(ListingCommandTest, TheTableIsTheDefaultAndABadFormatIsAUsageError) {
  for (const std::string command : {"requests", "status"}) {
    SCOPED_TRACE(command);
    const Outcome plain = Pbxhost({command, "--database", database});
    const Outcome table = Pbxhost({command, "--database", database, "--format", "table"});
    EXPECT_EQ(table.status, plain.status);
    EXPECT_EQ(table.out, plain.out);
    EXPECT_THAT(plain.out, StartsWith(command == "requests" ? "id    exchange" : "database: "));
    const Outcome bad = Pbxhost({command, "--database", database, "--format", "xml"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "pbxhost: --format xml must be table, csv or json\n");
    EXPECT_EQ(bad.out, "");
  }
  // The table's own words.
  EXPECT_THAT(Pbxhost({"status", "--database", database}).out,
              HasSubstr("collect host of exchange main: running"));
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
      if (destination != nullptr) {
        c.price = {destination, cents, "old rate", "old tariff", c.received_at};
      }
      ASSERT_TRUE(store->AddCall(c).ok());
    };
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
    testing::WriteFile(config, "database = \"" + database + "\"\ntariffFile = \"tariff.toml\"\n");
  }

  nlohmann::json Json(std::vector<std::string> args) {
    args.insert(args.end(), {"--config", config, "--format", "json"});
    const Outcome o = Pbxhost(args);
    EXPECT_EQ(o.status, 0) << o.err;
    return nlohmann::json::parse(o.out, nullptr, false);
  }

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

  const Outcome csv = Pbxhost({"report", "--by", "destination", "--config", config, "--format",
                               "csv"});
  EXPECT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.out,
            "destination,calls,total_seconds,average_seconds,pulses,cost,currency,unpriced_calls\r\n"
            ",1,65,65,0,0.00,EUR,1\r\n"
            "mobile,1,125,125,0,0.40,EUR,0\r\n"
            "other,2,900,450,126,3.02,EUR,0\r\n");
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

TEST_F(BillingCommandTest, ARerateShowsWhatItChangesAndADryRunWritesNothing) {
  const nlohmann::json before = Json({"calls"});
  const nlohmann::json totals_before = Json({"report", "--by", "extension"});
  const nlohmann::json dry = Json({"rerate", "--from", "2027-03-01", "--to", "2027-03-31",
                                   "--dry-run"});
  // 201: 125 s to a mobile is 0.375, 0.38; 6 pulses at 0.0025 are 0.015,
  // 0.02. 202: 65 s to a mobile, 0.225, 0.23, where it had no price.
  ASSERT_EQ(dry.size(), 2u);
  EXPECT_EQ(dry[0], nlohmann::json::parse(R"({"extension": "201", "calls": 2,
      "old_cost": "0.42", "new_cost": "0.40", "difference": "-0.02", "old_unpriced_calls": 0,
      "new_unpriced_calls": 0, "currency": "EUR"})"));
  EXPECT_EQ(dry[1], nlohmann::json::parse(R"({"extension": "202", "calls": 1,
      "old_cost": "0.00", "new_cost": "0.23", "difference": "0.23", "old_unpriced_calls": 1,
      "new_unpriced_calls": 0, "currency": "EUR"})"));
  EXPECT_EQ(Json({"calls"}), before) << "a dry run writes nothing";
  EXPECT_EQ(Json({"report", "--by", "extension"}), totals_before);
  const Outcome dry_table = Pbxhost({"rerate", "--from", "2027-03-01", "--to", "2027-03-31",
                                     "--dry-run", "--config", config});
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
