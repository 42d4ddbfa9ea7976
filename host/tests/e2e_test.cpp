// pbxhost end to end: the built host, module and simulator as separate
// processes over a pseudo-terminal, checked through the simulator's own
// files (sent records, category dump) and the host's database, log and
// trace. Each test takes a few real seconds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <random>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/cp1250.h"
#include "host/policy/policy.h"
#include "host/requests/requests.h"
#include "host/settings/settings.h"
#include "host/spool/spool.h"
#include "host/store/store.h"
#include "host/system/system.h"
#include "pbxdriver_texts.h"
#include "testkit/fake_clock.h"
#include "testkit/pg_cluster.h"
#include "testkit/test_dir.h"

#if !defined(PBXHOST_PATH) || !defined(PBXSIM_PATH) || !defined(PBXDRIVER_PATH)
#error "the paths of pbxhost, pbxsim and libpbxdriver.so are given by the build"
#endif

namespace pbxhost {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadFile;
using testing::TestDir;
using testing::WriteFile;

// The row a sent record line must give: the decoder's rules, restated for
// the lines the simulator generates (well-formed digits everywhere).
struct ExpectedCall {
  std::string start_date, start_time, extension, dialled_number;
  long long duration_seconds = 0;
  int pulses = 0;
};

std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

int Number(const std::string& s) {
  const std::string t = Trim(s);
  return t.empty() ? 0 : std::stoi(t);
}

std::vector<ExpectedCall> OutgoingCallsAt(const std::string& sent_file, const LocalTime& now) {
  std::vector<ExpectedCall> out;
  std::ifstream in(sent_file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() != 60) continue;
    if (line[20] != 'M' && line[20] != ' ') continue;
    const int month = Number(line.substr(0, 2));
    LocalTime end{now.year - (month > now.month ? 1 : 0), month, Number(line.substr(2, 2)),
                  Number(line.substr(4, 2)), Number(line.substr(6, 2)), 0};
    const int secs = line[13] == ' ' ? 6 * Number(line.substr(12, 1)) : Number(line.substr(12, 2));
    ExpectedCall c;
    c.duration_seconds = Number(line.substr(9, 1)) * 3600 + Number(line.substr(10, 2)) * 60 + secs;
    Timestamp start = ToOleDate(end);
    start.value -= static_cast<double>(c.duration_seconds) / 86400;
    const LocalTime s = *FromOleDate(start);
    c.start_date = DateText(s);
    c.start_time = TimeText(s);
    c.pulses = Number(line.substr(15, 4));
    c.dialled_number = Trim(line.substr(38, 16));
    c.extension = Trim(line.substr(55, 5));
    out.push_back(c);
  }
  return out;
}

// A loopback TCP port that was free a moment ago.
int FreePort() {
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    addr.sin_port = 0;
  }
  close(probe);
  return ntohs(addr.sin_port);
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The store the hosts of a test write into: a SQLite file in the test's
// folder, or a new database of a PostgreSQL cluster of the tests' own.
enum class Engine { kSqlite, kPostgresql };

std::string EngineName(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::kSqlite ? "sqlite" : "postgresql";
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The driver writes its trace beside the host executable: a copy of
    // pbxhost in the test's directory keeps each test's trace its own.
    std::filesystem::copy_file(PBXHOST_PATH, host_exe);
    std::filesystem::permissions(host_exe, std::filesystem::perms::owner_all);
    WriteFile(sign_on, "oper\nk3y-2\n", 0600);
  }

  // From here on the hosts use a new database of `cluster`.
  void UsePostgresql(testing::PgCluster& cluster) {
    cluster_ = &cluster;
    database = cluster.NewDatabase();
  }

  // The simulator on a pty reached through `link`, its output in `output`.
  std::unique_ptr<ChildProcess> StartSimulatorAt(const std::string& link, const std::string& output,
                                                 std::vector<std::string> args) {
    const std::string ready = link + ".ready";
    std::vector<std::string> argv = {PBXSIM_PATH, "--pty", "--link", link, "--ready-file", ready};
    argv.insert(argv.end(), args.begin(), args.end());
    auto sim = std::make_unique<ChildProcess>(argv, output, clock);
    EXPECT_TRUE(sim->started()) << sim->error();
    EXPECT_TRUE(WaitForFileLine(ready, seconds(10), clock).has_value()) << ReadFile(output);
    return sim;
  }
  // The simulator on a pty reached through dir/exchange.
  std::unique_ptr<ChildProcess> StartSimulator(std::vector<std::string> args) {
    return StartSimulatorAt(exchange, dir / "pbxsim.out", std::move(args));
  }

  std::vector<std::string> HostRun(std::vector<std::string> args) const {
    std::vector<std::string> argv = {host_exe,   "run",        "--channel",      "pty:" + exchange,
                                     "--database", database,   "--log",          log_file,
                                     "--driver", PBXDRIVER_PATH, "--read-timeout", "200"};
    // Beside a server's database the spool would be in the working folder.
    if (cluster_ != nullptr) argv.insert(argv.end(), {"--spool", dir / "pbxhost.spool"});
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  std::unique_ptr<ChildProcess> StartHost(std::vector<std::string> args) {
    auto host = std::make_unique<ChildProcess>(HostRun(std::move(args)), dir / "pbxhost.out", clock);
    EXPECT_TRUE(host->started()) << host->error();
    return host;
  }

  // A process that ends by itself; its exit status.
  int RunToEnd(const std::vector<std::string>& argv, seconds timeout = seconds(30)) {
    ChildProcess p(argv, dir / "pbxhost.out", clock);
    const auto status = p.Wait(timeout);
    EXPECT_TRUE(status.has_value()) << "pbxhost did not end: " << ReadFile(dir / "pbxhost.out");
    return status.value_or(-1);
  }

  // The calls the simulator's sent file promises, their year taken from
  // today's date.
  std::vector<ExpectedCall> OutgoingCalls(const std::string& sent_file) {
    return OutgoingCallsAt(sent_file, clock.Now());
  }

  // Where a collector of the default exchange keeps its spool by default.
  std::string DefaultSpool(const std::string& exchange_name = HostName()) const {
    return database + "." + exchange_name + ".spool";
  }

  // Only `run` makes a database: one made here stands for an earlier run.
  void MakeDatabase() const {
    OpenOptions create;
    create.create = true;
    OpenStore(database, create);
  }

  // Whether a host made the database (for a server: its tables).
  bool DatabaseMade() const {
    if (cluster_ == nullptr) return std::filesystem::exists(database);
    try {
      OpenDatabase();
      return true;
    } catch (const StoreError&) {
      return false;
    }
  }

  // An empty database again, as before the first host.
  void FreshDatabase() {
    if (cluster_ == nullptr) {
      std::filesystem::remove(database);
    } else {
      database = cluster_->NewDatabase();
    }
  }

  void Queue(const std::string& action, const std::string& number, const std::string& category) {
    if (!DatabaseMade()) MakeDatabase();
    ASSERT_EQ(RunToEnd({host_exe, "request", action, number, "--category", category,
                        "--database", database}),
              0)
        << ReadFile(dir / "pbxhost.out");
  }

  // Waits until `done` holds, polling; false after `timeout`.
  static bool WaitUntil(const std::function<bool()>& done, seconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
  }

  std::unique_ptr<Store> OpenDatabase() const {
    OpenOptions reading;
    reading.writable = false;
    return OpenStore(database, reading);
  }

  // Every call of `exchange` ("" all), line noise included; 0 before the
  // host made the database.
  long long StoredCalls(const std::string& exchange = "") const {
    if (!DatabaseMade()) return 0;
    CallFilter all;
    all.exchange = exchange;
    all.include_suspect = true;
    return OpenDatabase()->CountCalls(all);
  }

  std::vector<Request> Requests() const { return OpenDatabase()->ListRequests(""); }

  // The command lease's heartbeat made older than any stale time, as if
  // its holder had been silent for long; false if that could not be done.
  // `holder` is stopped: caught in the middle of a write to a SQLite file,
  // it would hold the lock until it went on, so it goes on for a moment.
  bool MakeCommandLeaseStale(ChildProcess& holder) const {
    constexpr const char* kAge = "UPDATE command_leases SET heartbeat_at = '2000-01-01 00:00:00'";
    if (cluster_ != nullptr) {
      const std::string start = "postgresql:///";
      cluster_->Execute(database.substr(start.size(), database.find('?') - start.size()), kAge);
      return true;
    }
    for (int attempt = 0; attempt < 20; ++attempt) {
      sqlite3* db = nullptr;
      const bool done = sqlite3_open(database.c_str(), &db) == SQLITE_OK &&
                  sqlite3_busy_timeout(db, 300) == SQLITE_OK &&
                  sqlite3_exec(db, kAge, nullptr, nullptr, nullptr) == SQLITE_OK;
      sqlite3_close(db);
      if (done) return true;
      holder.Signal(SIGCONT);
      std::this_thread::sleep_for(milliseconds(20));
      holder.Signal(SIGSTOP);
    }
    return false;
  }

  std::string Category(const std::string& directory) {
    std::ifstream in(dir / "categories.txt");
    std::string d, c;
    while (in >> d >> c) {
      if (d == directory) return c;
    }
    return "?";
  }

  std::string TraceFile() const {
    const LocalTime now = clock.Now();
    char day[16];
    std::snprintf(day, sizeof day, "%04d%02d%02d", now.year, now.month, now.day);
    return dir / (std::string(day) + "-comm.trace");
  }

  void ExpectRowsMatch(const std::vector<ExpectedCall>& expected,
                       const std::string& exchange = "") {
    CallFilter all;
    all.exchange = exchange;
    all.include_suspect = true;
    std::vector<CallRecord> rows = OpenDatabase()->ListCalls(all);
    // In the order received, as the simulator sent them.
    std::sort(rows.begin(), rows.end(),
              [](const CallRecord& a, const CallRecord& b) { return a.id < b.id; });
    ASSERT_EQ(rows.size(), expected.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(rows[i].start_date, expected[i].start_date);
      EXPECT_EQ(rows[i].start_time, expected[i].start_time);
      EXPECT_EQ(rows[i].duration_seconds, expected[i].duration_seconds);
      EXPECT_EQ(rows[i].extension, expected[i].extension);
      EXPECT_EQ(rows[i].dialled_number, expected[i].dialled_number);
      EXPECT_EQ(rows[i].pulses, expected[i].pulses);
    }
  }

  TestDir dir;
  std::string host_exe = dir / "pbxhost";
  std::string exchange = dir / "exchange";
  std::string database = dir / "pbxhost.db";
  std::string log_file = dir / "pbxhost.log";
  std::string sign_on = dir / "sign-on";
  std::string sent = dir / "sent.txt";
  testing::PgCluster* cluster_ = nullptr;  // null: SQLite
  mutable SystemClock clock;  // the processes run in real time
};

// Each of these runs once with each store.
class EndToEndTest : public EndToEnd, public ::testing::WithParamInterface<Engine> {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    if (GetParam() == Engine::kPostgresql) UsePostgresql(testing::SharedPgCluster());
  }
};

INSTANTIATE_TEST_SUITE_P(Stores, EndToEndTest,
                         ::testing::Values(Engine::kSqlite, Engine::kPostgresql), EngineName);

TEST_P(EndToEndTest, EveryOutgoingCallSentReachesTheBillingStore) {
  constexpr int kRecords = 40;
  auto sim = StartSimulator({"--generate", "--seed", "7", "--count", std::to_string(kRecords),
                             "--rate", "0", "--sent-file", sent});
  auto host = StartHost({"--mode", "collect"});
  ASSERT_TRUE(WaitUntil([&] { return CountLines(sent) == kRecords; }, seconds(20)));
  const std::vector<ExpectedCall> expected = OutgoingCalls(sent);
  ASSERT_GT(expected.size(), 5u);
  ASSERT_LT(expected.size(), static_cast<size_t>(kRecords)) << "a mix of call types";
  EXPECT_TRUE(WaitUntil([&] { return StoredCalls() == static_cast<long long>(expected.size()); },
                        seconds(10)));
  EXPECT_EQ(host->Terminate(), 0) << "SIGTERM stops the host cleanly";
  ExpectRowsMatch(expected);
  EXPECT_EQ(CountLines(TraceFile()), kRecords);
  EXPECT_THAT(ReadFile(log_file), HasSubstr(pbxcommon::Cp1250ToUtf8(PBX_TEXT_FULL_RECORD)));
}

// The files of `folder` named *`suffix`, not those still being written.
size_t FilesEndingIn(const std::string& folder, const std::string& suffix) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (e.path().filename().string().ends_with(suffix)) ++n;
  }
  return n;
}

// A collector with [alerts] delivers the outbox while it runs: an alert
// added to its database (as a budget or a rule of the collector adds it)
// reaches a real mail server and a webhook receiver, signed; killed and
// started again, the collector sends neither again, only the next alert.
TEST_P(EndToEndTest, ACollectorDeliversItsAlertOutboxByMailAndWebhook) {
  const std::string python = "/usr/bin/python3";
  if (std::system((python + " -c 'import aiosmtpd' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "python3-aiosmtpd is not installed";
  }
  const std::string mail = dir / "mail", hooks = dir / "hooks";
  std::filesystem::create_directory(mail);
  std::filesystem::create_directory(hooks);
  const std::string smtp_port = std::to_string(FreePort()), hook_port = std::to_string(FreePort());
  WriteFile(dir / "smtp.cred", "alerts\ne2e-smtp-pa55\n", 0600);
  WriteFile(dir / "hook.key", "e2e-hook-k3y\n", 0600);
  WriteFile(dir / "alerts.toml",
            "[alerts]\nsmtpUrl = \"smtp://127.0.0.1:" + smtp_port +
                "\"\nfrom = \"pbxhost@example.com\"\nto = [\"ops@example.com\"]\n"
                "credentialsFile = \"smtp.cred\"\nwebhookUrl = \"http://127.0.0.1:" + hook_port +
                "/hook\"\nwebhookSecretFile = \"hook.key\"\n");
  ChildProcess smtp({python, std::string(PBXHOST_ALERTS_TEST_DIR) + "/smtp_sink.py", "--port",
                     smtp_port, "--folder", mail, "--user", "alerts", "--password", "e2e-smtp-pa55"},
                    dir / "smtp.out", clock);
  ChildProcess hook({python, std::string(PBXHOST_ALERTS_TEST_DIR) + "/webhook_receiver.py",
                     "--port", hook_port, "--folder", hooks, "--secret-file", dir / "hook.key"},
                    dir / "hook.out", clock);
  for (const char* out : {"smtp.out", "hook.out"}) {
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(dir / out).find("ready") != std::string::npos; },
                          seconds(20)))
        << ReadFile(dir / out);
  }
  auto sim = StartSimulator({"--generate", "--seed", "7", "--count", "3", "--rate", "0",
                             "--sent-file", sent});
  auto host = StartHost({"--mode", "collect", "--config", dir / "alerts.toml"});
  ASSERT_TRUE(WaitUntil([&] { return DatabaseMade(); }, seconds(20))) << ReadFile(dir / "pbxhost.out");
  const auto add = [&](const std::string& key) {
    OpenOptions o;
    return OpenStore(database, o)->AddAlert(
        {key, HostName(), "rule", "Poziv na 0900 s lokala 201", "201 called 0900123456"}, nullptr);
  };
  const std::int64_t first = add("rule:premium:201:1");
  ASSERT_TRUE(WaitUntil([&] {
    const std::optional<Alert> a = OpenDatabase()->GetAlert(first);
    return !a->email_sent_at.empty() && !a->webhook_sent_at.empty();
  }, seconds(20))) << ReadFile(log_file);
  EXPECT_EQ(FilesEndingIn(mail, ".eml"), 1u);
  ASSERT_EQ(FilesEndingIn(hooks, ".meta.json"), 1u);
  EXPECT_THAT(ReadFile(hooks + "/001.meta.json"), HasSubstr("\"valid\": true"));
  EXPECT_THAT(ReadFile(mail + "/001.eml"), HasSubstr("Message-ID: <pbxhost-alert-"));

  host->Signal(SIGKILL);
  host->Wait(seconds(10));
  host = StartHost({"--mode", "collect", "--config", dir / "alerts.toml"});
  const std::int64_t second = add("rule:premium:201:2");
  ASSERT_TRUE(WaitUntil([&] {
    const std::optional<Alert> a = OpenDatabase()->GetAlert(second);
    return !a->email_sent_at.empty() && !a->webhook_sent_at.empty();
  }, seconds(20))) << ReadFile(log_file);
  EXPECT_EQ(host->Terminate(), 0);
  EXPECT_EQ(FilesEndingIn(mail, ".eml"), 2u);
  EXPECT_EQ(FilesEndingIn(hooks, ".meta.json"), 2u);
  const std::string log = ReadFile(log_file);
  EXPECT_THAT(log, HasSubstr("alert #" + std::to_string(first) + " sent by e-mail"));
  EXPECT_THAT(log, HasSubstr("alert #" + std::to_string(second) + " sent by webhook"));
  EXPECT_THAT(log, Not(HasSubstr("e2e-smtp-pa55")));
  EXPECT_THAT(log, Not(HasSubstr("e2e-hook-k3y")));
}

// A [[statements]] schedule mails last month's statement of a department
// to a real mail server: while the server is away nothing is noted and the
// run fails; once it is up the statement arrives with its PDF attached, once,
// and later runs (the timer's, after a restart) do not send it again.
TEST_P(EndToEndTest, AScheduledStatementArrivesOnceAfterTheMailServerIsBack) {
  const std::string python = "/usr/bin/python3";
  if (std::system((python + " -c 'import aiosmtpd' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "python3-aiosmtpd is not installed";
  }
  MakeDatabase();
  // Last month, by today's date: the period a schedule due on day 1 owes.
  const std::string today = DateText(clock.Now());
  int year = std::stoi(today.substr(0, 4)), month = std::stoi(today.substr(5, 2)) - 1;
  if (month == 0) {
    month = 12;
    --year;
  }
  char last[16];
  std::snprintf(last, sizeof last, "%04d-%02d", year % 10000, month % 100);
  const std::string period = last;
  {
    OpenOptions o;
    const auto store = OpenStore(database, o);
    store->SetDirectoryEntry({"", "201", "Ana", "Sales", "", "ana@example.com"});
    CallRecord c;
    c.key = "statement-call";
    c.exchange = HostName();
    c.start_date = period + "-10";
    c.start_time = "09:00:00";
    c.duration_seconds = 61;
    c.extension = "201";
    c.dialled_number = "0981234567";
    c.pulses = 3;
    c.received_at = c.start_date + " 09:01:01";
    ASSERT_TRUE(store->AddCall(c).ok());
  }
  const std::string mail = dir / "mail";
  std::filesystem::create_directory(mail);
  const std::string port = std::to_string(FreePort());
  WriteFile(dir / "statements.toml",
            "database = \"" + database + "\"\nofficeName = \"Ured Zagreb\"\n"
            "[alerts]\nsmtpUrl = \"smtp://127.0.0.1:" + port +
                "\"\nfrom = \"pbxhost@example.com\"\nto = [\"ops@example.com\"]\n"
                "[[statements]]\nname = \"sales\"\ndepartment = \"Sales\"\nevery = \"month\"\n"
                "day = 1\nmanager = \"201\"\nto = [\"billing@example.com\"]\n");
  const std::vector<std::string> send = {PBXHOST_PATH, "statements", "send", "--config",
                                         dir / "statements.toml"};
  EXPECT_EQ(RunToEnd(send), 1) << "the mail server is away";
  EXPECT_THAT(ReadFile(dir / "pbxhost.out"), HasSubstr("sales " + period + ": not sent"));
  std::vector<std::string> dry = send;
  dry.push_back("--dry-run");
  EXPECT_EQ(RunToEnd(dry), 0);
  EXPECT_THAT(ReadFile(dir / "pbxhost.out"),
              HasSubstr("sales " + period + ": would send sales-" + period +
                        ".pdf (department Sales, " + period +
                        ") to billing@example.com, ana@example.com"));

  ChildProcess smtp({python, std::string(PBXHOST_ALERTS_TEST_DIR) + "/smtp_sink.py", "--port",
                     port, "--folder", mail},
                    dir / "smtp.out", clock);
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(dir / "smtp.out").find("ready") != std::string::npos; },
                        seconds(20)))
      << ReadFile(dir / "smtp.out");
  EXPECT_EQ(RunToEnd(send), 0) << ReadFile(dir / "pbxhost.out");
  for (int run = 0; run < 2; ++run) EXPECT_EQ(RunToEnd(send), 0);
  EXPECT_THAT(ReadFile(dir / "pbxhost.out"), HasSubstr("sales " + period + ": sent already"));
  ASSERT_EQ(FilesEndingIn(mail, ".eml"), 1u);
  EXPECT_THAT(ReadFile(mail + "/001.json"),
              HasSubstr("\"to\": [\"billing@example.com\", \"ana@example.com\"]"));
  const std::string eml = ReadFile(mail + "/001.eml");
  EXPECT_THAT(eml, HasSubstr("Content-Type: multipart/mixed; boundary="));
  EXPECT_THAT(eml, HasSubstr("Content-Disposition: attachment; filename=\"sales-" + period + ".pdf\""));
  // The attachment, taken out by Python's mail parser, is the PDF.
  const std::string pdf = dir / "attached.pdf";
  const std::string extract =
      python + " -c 'import email,sys; m=email.message_from_binary_file(open(sys.argv[1],\"rb\")); "
               "p=[x for x in m.walk() if x.get_filename()][0]; "
               "open(sys.argv[2],\"wb\").write(p.get_payload(decode=True))' " +
      mail + "/001.eml " + pdf;
  ASSERT_EQ(std::system(extract.c_str()), 0);
  EXPECT_EQ(ReadFile(pdf).substr(0, 5), "%PDF-");
  EXPECT_EQ(smtp.Terminate(), 0);
}

TEST_P(EndToEndTest, SighupReopensTheLogAndTheHostRunsOn) {
  // What logrotate does to a running host: move the log away, send SIGHUP.
  constexpr int kRecords = 30;
  auto sim = StartSimulator({"--generate", "--seed", "5", "--count", std::to_string(kRecords),
                             "--rate", "15", "--sent-file", sent});
  auto host = StartHost({"--mode", "collect"});
  ASSERT_TRUE(WaitUntil([&] { return CountLines(sent) >= 5; }, seconds(20)));
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(log_file).find("Primljen") != std::string::npos; },
                        seconds(10)));
  std::filesystem::rename(log_file, dir / "pbxhost.log.1");
  host->Signal(SIGHUP);
  ASSERT_TRUE(WaitUntil([&] { return CountLines(sent) == kRecords; }, seconds(20)));
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(log_file).find("Primljen") != std::string::npos; },
                        seconds(10)))
      << "a record line after SIGHUP is in a new file";
  EXPECT_TRUE(host->running());
  const std::vector<ExpectedCall> expected = OutgoingCalls(sent);
  EXPECT_TRUE(WaitUntil([&] { return StoredCalls() == static_cast<long long>(expected.size()); },
                        seconds(10)));
  EXPECT_EQ(host->Terminate(), 0);
  ExpectRowsMatch(expected);
  EXPECT_THAT(ReadFile(log_file), HasSubstr("pbxhost: log file reopened"));
  EXPECT_THAT(ReadFile(dir / "pbxhost.log.1"), HasSubstr("collection mode on"));
  // Standard output is a file here, not a terminal: the log's lines are
  // written once, to the log file.
  EXPECT_THAT(ReadFile(dir / "pbxhost.out"), Not(HasSubstr("Primljen")));
}

TEST_P(EndToEndTest, StatusTellsWhetherAHostRunsFromTheDatabaseAlone) {
  auto status = [&](std::vector<std::string> args) {
    std::filesystem::remove(dir / "pbxhost.out");
    std::vector<std::string> argv = {host_exe, "status", "--database", database};
    argv.insert(argv.end(), args.begin(), args.end());
    const int code = RunToEnd(argv, seconds(10));
    return std::make_pair(code, ReadFile(dir / "pbxhost.out"));
  };
  EXPECT_EQ(status({}).first, 1) << "no database: no host";

  auto sim = StartSimulator({"--generate", "--seed", "9", "--rate", "20", "--sent-file", sent});
  auto host = StartHost({"--mode", "collect"});
  ASSERT_TRUE(WaitUntil([&] { return StoredCalls() > 0; }, seconds(20))) << ReadFile(log_file);
  Queue("permit", "201", "5");
  Queue("bar", "202", "9");
  // The row is renewed every few seconds: wait for one written after a call.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto s = status({});
        return s.first == 0 && s.second.find("last stored call none") == std::string::npos;
      },
      seconds(10)))
      << status({}).second;
  const auto [code, text] = status({});
  EXPECT_EQ(code, 0);
  EXPECT_THAT(text, HasSubstr("collect host of exchange "));
  EXPECT_THAT(text, HasSubstr(": running (heartbeat "));
  EXPECT_THAT(text, HasSubstr("channel pty:" + exchange + ", connected"));
  EXPECT_THAT(text, HasSubstr("pid " + std::to_string(host->pid())));
  EXPECT_THAT(text, Not(HasSubstr("last stored call none")));
  // A collector's calls go through the spool's journal first: the few on
  // their way at the heartbeat are counted.
  EXPECT_THAT(text, ContainsRegex("calls held in the spool: [0-9]+\n"));
  EXPECT_THAT(text, HasSubstr("billing store: ok"));
  EXPECT_THAT(text, HasSubstr("requests: 2 queued, 0 in hand, 0 finished today"));
  // A check of the command host alone: none runs.
  const auto command = status({"--mode", "command"});
  EXPECT_EQ(command.first, 1);
  EXPECT_THAT(command.second, HasSubstr("no command host has run on this database"));

  EXPECT_EQ(host->Terminate(), 0);
  // Stopped a moment ago, its heartbeat still recent: not running all the same.
  const auto stopped = status({});
  EXPECT_EQ(stopped.first, 1);
  EXPECT_THAT(stopped.second, HasSubstr(": not running"));
  EXPECT_THAT(stopped.second, HasSubstr("last known not connected"));
}

TEST_P(EndToEndTest, ADroppedTcpConnectionIsReopened) {
  constexpr int kRecords = 12;
  std::vector<std::string> argv = {PBXSIM_PATH, "--tcp", "0", "--ready-file", dir / "sim.ready",
                                   "--generate", "--seed", "3", "--count",
                                   std::to_string(kRecords), "--rate", "20", "--sent-file", sent,
                                   "--drop-after", "5"};
  ChildProcess sim(argv, dir / "pbxsim.out", clock);
  const auto port = WaitForFileLine(dir / "sim.ready", seconds(10), clock);
  ASSERT_TRUE(port.has_value()) << ReadFile(dir / "pbxsim.out");
  auto host = StartHost({"--mode", "collect", "--channel", "tcp:127.0.0.1:" + *port});
  // The line cut by the drop is not in the simulator's list of sent ones.
  ASSERT_TRUE(WaitUntil([&] { return CountLines(sent) == kRecords - 1; }, seconds(20)))
      << ReadFile(log_file);
  const std::vector<ExpectedCall> expected = OutgoingCalls(sent);
  EXPECT_TRUE(WaitUntil([&] { return StoredCalls() == static_cast<long long>(expected.size()); },
                        seconds(10)));
  EXPECT_EQ(host->Terminate(), 0);
  ExpectRowsMatch(expected);
  const std::string log = ReadFile(log_file);
  EXPECT_THAT(log, HasSubstr(pbxcommon::Cp1250ToUtf8(PBX_TEXT_PARTIAL_LINE)));
  EXPECT_THAT(log, HasSubstr("broke (closed by the other side); reopening"));
  EXPECT_THAT(log, HasSubstr("reopened"));
}

TEST_P(EndToEndTest, AnExchangeThatConnectsIsHeardAgainAfterADrop) {
  constexpr int kRecords = 12;
  const std::string where = "127.0.0.1:" + std::to_string(FreePort());
  // The exchange first, before anyone listens: it keeps trying.
  ChildProcess sim({PBXSIM_PATH, "--connect", where, "--reconnect-ms", "100", "--generate",
                    "--seed", "5", "--count", std::to_string(kRecords), "--rate", "20",
                    "--sent-file", sent, "--drop-after", "5"},
                   dir / "pbxsim.out", clock);
  ASSERT_TRUE(sim.started()) << sim.error();
  ASSERT_TRUE(WaitUntil(
      [&] { return ReadFile(dir / "pbxsim.out").find("refused; retrying") != std::string::npos; },
      seconds(10)));
  auto host = StartHost({"--mode", "collect", "--channel", "listen:" + where});
  ASSERT_TRUE(WaitUntil([&] { return CountLines(sent) == kRecords - 1; }, seconds(20)))
      << ReadFile(log_file) << ReadFile(dir / "pbxsim.out");
  const std::vector<ExpectedCall> expected = OutgoingCalls(sent);
  EXPECT_TRUE(WaitUntil([&] { return StoredCalls() == static_cast<long long>(expected.size()); },
                        seconds(10)));
  EXPECT_EQ(host->Terminate(), 0);
  ExpectRowsMatch(expected);
  const std::string log = ReadFile(log_file);
  EXPECT_EQ(Occurrences(log, pbxcommon::Cp1250ToUtf8(PBX_TEXT_PARTIAL_LINE)), 1u) << log;
  EXPECT_EQ(Occurrences(log, "broke (closed by the other side); waiting for the next connection"),
            1u);
  EXPECT_EQ(Occurrences(log, ": connection from 127.0.0.1:"), 2u) << log;
}

TEST_P(EndToEndTest, PermitBarAndRefusalReachTheExchange) {
  for (const bool echo : {false, true}) {
    SCOPED_TRACE(echo ? "echo" : "no echo");
    FreshDatabase();
    std::vector<std::string> sim_args = {"--sign-on-file", sign_on, "--categories-file",
                                         dir / "categories.txt"};
    if (echo) sim_args.push_back("--echo");
    auto sim = StartSimulator(sim_args);
    ASSERT_EQ(Category("201"), "1");
    Queue("permit", "201", "5");
    Queue("bar", "202", "3");
    Queue("permit", "203", "77");  // not one of the directory's categories
    EXPECT_EQ(RunToEnd(HostRun({"--mode", "command", "--until-idle", "--sign-on-file", sign_on,
                                "--echo-mode", echo ? "true" : "false"})),
              0)
        << ReadFile(dir / "pbxhost.out");
    const std::vector<Request> r = Requests();
    ASSERT_EQ(r.size(), 3u);
    for (const Request& request : r) {
      SCOPED_TRACE(request.directory_number);
      EXPECT_EQ(request.state, "finished");
      EXPECT_EQ(request.result, "");
      EXPECT_EQ(request.attempts, 0);
      EXPECT_FALSE(request.finished_at.empty());
    }
    EXPECT_EQ(r[0].outcome, Outcome::kExecuted);
    EXPECT_EQ(r[1].outcome, Outcome::kExecuted);
    EXPECT_EQ(r[2].outcome, Outcome::kRefused);
    EXPECT_EQ(r[0].last_message, pbxcommon::Cp1250ToUtf8(PBX_TEXT_EXECUTED));
    EXPECT_EQ(r[1].last_message, pbxcommon::Cp1250ToUtf8(PBX_TEXT_EXECUTED));
    EXPECT_EQ(r[2].last_message, pbxcommon::Cp1250ToUtf8(PBX_TEXT_REFUSED));
    EXPECT_TRUE(WaitUntil([&] { return Category("202") == "3"; }, seconds(5)));
    EXPECT_EQ(Category("201"), "5");
    EXPECT_EQ(Category("203"), "1");
    sim->Terminate();
  }
  EXPECT_THAT(ReadFile(log_file), ::testing::Not(HasSubstr("k3y-2")));
}

// A temporary change by profile: the permit is carried out at once, and a
// few seconds later the running command host queues its way back on its
// own, to the profile the exchange last carried out for the extension,
// and carries that out too. Who asked and why stay with each request.
TEST_P(EndToEndTest, ATemporaryPermitRevertsToTheProfileItHadBefore) {
  auto sim = StartSimulator({"--categories-file", dir / "categories.txt"});
  ASSERT_EQ(Category("201"), "1");
  const std::string config = dir / "profiles.toml";
  WriteFile(config, "[profiles]\nopen = \"5\"\nlocal = \"3\"\n");
  if (!DatabaseMade()) MakeDatabase();
  const auto request = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {host_exe, "request"});
    args.insert(args.end(), {"--config", config, "--database", database});
    return RunToEnd(args);
  };
  ASSERT_EQ(request({"permit", "201", "--profile", "local"}), 0) << ReadFile(dir / "pbxhost.out");
  auto host = StartHost({"--mode", "command"});
  ASSERT_TRUE(WaitUntil([&] { return Requests()[0].outcome == Outcome::kExecuted; }, seconds(10)))
      << ReadFile(log_file);
  EXPECT_EQ(Category("201"), "3");

  // Three seconds from now, to the second.
  Timestamp due = ToOleDate(clock.Now());
  due.value += 3.0 / 86400;
  const std::string until = DateTimeText(FromOleDate(due).value());
  ASSERT_EQ(request({"permit", "201", "--profile", "open", "--until", until, "--reason",
                     "a visitor's week"}),
            0)
      << ReadFile(dir / "pbxhost.out");
  EXPECT_THAT(ReadFile(dir / "pbxhost.out"),
              HasSubstr("request #3 takes 201 back to profile local (category 3), as request #1 "
                        "set it, at " + until));
  EXPECT_TRUE(WaitUntil([&] { return Category("201") == "5"; }, seconds(10)))
      << ReadFile(log_file);
  EXPECT_TRUE(WaitUntil([&] { return Category("201") == "3"; }, seconds(15)))
      << ReadFile(log_file);
  EXPECT_TRUE(WaitUntil([&] { return Requests().back().state == "finished"; }, seconds(5)));
  host->Terminate();

  const std::vector<Request> r = Requests();
  ASSERT_EQ(r.size(), 3u);
  for (const Request& q : r) {
    SCOPED_TRACE(q.id);
    EXPECT_EQ(q.state, "finished");
    EXPECT_EQ(q.outcome, Outcome::kExecuted);
  }
  EXPECT_EQ(r[1].profile, "open");
  EXPECT_EQ(r[1].origin, RequestOrigin::kCommandLine);
  EXPECT_EQ(r[1].reason, "a visitor's week");
  EXPECT_EQ(r[2].profile, "local");
  EXPECT_EQ(r[2].origin, RequestOrigin::kRevert);
  EXPECT_EQ(r[2].requested_by, "revert of request #2");
  EXPECT_EQ(r[2].due_at, until);
  EXPECT_GE(r[2].queued_at, until) << "queued when due, not before";
  EXPECT_THAT(ReadFile(log_file),
              HasSubstr("request #3 (revert of request #2) was due at " + until + ": queued"));
}

// The policy at work: a collector with a policy in its config file, a
// command host, and two simulators, one that replays chosen record lines
// to the collector and one that serves the commands.
class PolicyEndToEnd {
 public:
  // A record line of an outgoing call that has just ended: `seconds` long,
  // `pulses` meter pulses, as the exchange prints it.
  static std::string RecordLine(const LocalTime& end, const std::string& extension,
                                const std::string& number, int seconds, int pulses) {
    char line[160];
    std::snprintf(line, sizeof line, "%02d%02d%02d%02d %01d%02d%02d %4d M T01             %-16s %5s",
                  end.month, end.day, end.hour, end.minute, seconds / 3600, seconds / 60 % 60,
                  seconds % 60, pulses, number.c_str(), extension.c_str());
    return line;
  }
  // Seconds from the last byte of the record line (when the simulator
  // listed it as sent) to the command simulator's category dump.
  static double Latency(const std::string& sent, const std::string& categories) {
    namespace fs = std::filesystem;
    const auto d = fs::last_write_time(categories) - fs::last_write_time(sent);
    return std::chrono::duration<double>(d).count();
  }
};

constexpr const char* kPolicyConfig =
    "[profiles]\nopen = \"5\"\nlocal = \"3\"\nbarred = \"9\"\n"
    "[tariff]\npricePerPulse = \"0.10\"\ncurrency = \"EUR\"\n"
    "[[rule]]\nname = \"premium\"\naction = \"bar\"\nbarProfile = \"barred\"\n"
    "prefixes = [\"0900\", \"0901\"]\n"
    "[[budget]]\nname = \"daily\"\nperiod = \"day\"\nlimit = \"1.00\"\nwarnPercent = 50\n"
    "barProfile = \"local\"\nrestoreProfile = \"open\"\n";

// A call to a premium number bars its extension at the exchange, within
// moments of the record's last byte, at the hosts' default settings; a
// budget crossed by two calls bars the extension that crossed it, and no
// other. The figure of the first goes to bench/README.md.
TEST_P(EndToEndTest, APremiumCallAndACrossedBudgetBarTheirExtensionsAtTheExchange) {
  const std::string config = dir / "policy.toml";
  WriteFile(config, kPolicyConfig);
  const std::string categories = dir / "categories.txt";
  auto commands = StartSimulator({"--categories-file", categories});
  ASSERT_EQ(Category("201"), "1");
  const LocalTime now = clock.Now();
  const std::string replay = dir / "records.txt";
  WriteFile(replay, PolicyEndToEnd::RecordLine(now, "201", "0900123456", 95, 4) + "\n" +
                        PolicyEndToEnd::RecordLine(now, "202", "021444555", 60, 6) + "\n" +
                        PolicyEndToEnd::RecordLine(now, "203", "021444556", 60, 6) + "\n" +
                        PolicyEndToEnd::RecordLine(now, "202", "021444557", 60, 6) + "\n");
  MakeDatabase();
  // Both hosts at their default settings (the read time-out HostRun sets
  // put back to its default).
  auto command_host = StartHost({"--mode", "command", "--read-timeout", "1000"});
  ASSERT_TRUE(WaitUntil([&] {
    for (const HostStatus& row : OpenDatabase()->ReadHostStatus()) {
      if (row.mode == "command" && row.connected) return true;
    }
    return false;
  }, seconds(10))) << ReadFile(log_file);
  const std::string records = dir / "records";
  auto record_sim = StartSimulatorAt(records, dir / "records.out",
                                     {"--replay", replay, "--rate", "0", "--sent-file", sent});
  ChildProcess collector(HostRun({"--mode", "collect", "--config", config, "--channel",
                                  "pty:" + records, "--log", dir / "collect.log",
                                  "--read-timeout", "1000"}),
                         dir / "collect.out", clock);
  ASSERT_TRUE(collector.started()) << collector.error();

  ASSERT_TRUE(WaitUntil([&] { return Category("201") == "9"; }, seconds(15)))
      << ReadFile(dir / "collect.log") << ReadFile(log_file);
  const double latency = PolicyEndToEnd::Latency(sent, categories);
  std::printf("[ figure   ] from the premium call's last byte to the exchange's verdict: %.2f s\n",
              latency);
  RecordProperty("premium_bar_seconds", std::to_string(latency));
  EXPECT_TRUE(WaitUntil([&] { return Category("202") == "3"; }, seconds(15)))
      << ReadFile(dir / "collect.log");
  ASSERT_TRUE(WaitUntil([&] { return StoredCalls() == 4; }, seconds(10)));
  EXPECT_TRUE(WaitUntil([&] {
    for (const Request& r : Requests()) {
      if (r.state != "finished") return false;
    }
    return true;
  }, seconds(10)));
  EXPECT_EQ(Category("203"), "1") << "under the budget";
  EXPECT_EQ(collector.Terminate(), 0);
  command_host->Terminate();

  const std::vector<Request> r = Requests();
  ASSERT_EQ(r.size(), 2u) << "one bar each, however many calls followed";
  EXPECT_EQ(r[0].directory_number, "201");
  EXPECT_EQ(r[0].origin, RequestOrigin::kRule);
  EXPECT_EQ(r[0].requested_by, "premium");
  EXPECT_THAT(r[0].reason, HasSubstr("call to 0900123456 (prefix 0900)"));
  EXPECT_EQ(r[0].outcome, Outcome::kExecuted);
  EXPECT_EQ(r[1].directory_number, "202");
  EXPECT_EQ(r[1].origin, RequestOrigin::kBudget);
  EXPECT_EQ(r[1].requested_by, "daily");
  EXPECT_THAT(r[1].reason, HasSubstr("spent 1.20 of 1.00 (120 %)"));
  EXPECT_EQ(r[1].profile, "local");
  const std::string said = ReadFile(dir / "collect.log");
  EXPECT_THAT(said, HasSubstr("alert (budget-warn): budget daily: 202 has spent 0.60"));
  EXPECT_THAT(said, HasSubstr("alert (rule-bar): rule premium: 201 barred"));

  // What is true now, as the commands say it.
  ASSERT_EQ(RunToEnd({host_exe, "budgets", "--config", config, "--database", database,
                      "--format", "csv"}),
            0)
      << ReadFile(dir / "pbxhost.out");
  EXPECT_THAT(ReadFile(dir / "pbxhost.out"), HasSubstr("daily,202,day " + DateText(now) +
                                                       ",1.20,1.00,120,barred"));
  ASSERT_EQ(RunToEnd({host_exe, "extensions", "--database", database}), 0);
  EXPECT_THAT(ReadFile(dir / "pbxhost.out"), HasSubstr("rule premium"));
}

// A policy that cannot mean one thing stops the collector before it
// opens anything, with the reason, as a bad tariff does.
TEST_P(EndToEndTest, APolicyThatCannotMeanOneThingStopsTheCollector) {
  const std::string config = dir / "policy.toml";
  WriteFile(config, std::string(kPolicyConfig) +
                        "[[budget]]\nname = \"sales\"\ndepartment = \"Sales\"\nperiod = \"month\"\n"
                        "limit = \"100\"\nbarProfile = \"local\"\nrestoreProfile = \"open\"\n");
  MakeDatabase();
  EXPECT_EQ(RunToEnd(HostRun({"--mode", "collect", "--config", config})), 2);
  EXPECT_THAT(ReadFile(dir / "pbxhost.out"),
              HasSubstr("budget \"sales\": department \"Sales\" is not in the directory"));
  EXPECT_EQ(RunToEnd({host_exe, "policy", "check", "--config", config, "--database", database}),
            2);
  WriteFile(config, std::string(kPolicyConfig) + "[[schedule]]\nname = \"night\"\n"
                                                 "extensions = [\"201\"]\nat = \"19:00\"\n"
                                                 "profile = \"dark\"\n");
  EXPECT_EQ(RunToEnd(HostRun({"--mode", "collect", "--config", config})), 2);
  EXPECT_THAT(ReadFile(dir / "pbxhost.out"), HasSubstr("profile \"dark\" is not one of"));
}

// The policy's hosts as an operator runs them: a command host serving the
// command simulator (-v: each command it carries out is in its output), a
// collector with the policy in its config file reading the lines another
// simulator replays.
class PolicyHostsTest : public EndToEndTest {
 protected:
  static constexpr const char* kBase =
      "[profiles]\nopen = \"5\"\nlocal = \"3\"\nbarred = \"9\"\n"
      "[tariff]\npricePerPulse = \"0.10\"\ncurrency = \"EUR\"\n";

  void SetUp() override {
    EndToEndTest::SetUp();
    commands_ = StartSimulator({"-v", "--categories-file", categories});
  }

  void WritePolicy(const std::string& policy) { WriteFile(config, std::string(kBase) + policy); }

  std::unique_ptr<ChildProcess> StartCommandHost() {
    if (!DatabaseMade()) MakeDatabase();
    auto host = StartHost({"--mode", "command"});
    EXPECT_TRUE(WaitUntil([&] {
      for (const HostStatus& row : OpenDatabase()->ReadHostStatus()) {
        if (row.mode == "command" && row.pid == host->pid() && row.connected) return true;
      }
      return false;
    }, seconds(10))) << ReadFile(log_file);
    return host;
  }

  // A collector of the lines in `lines`, replayed at once by a simulator
  // of their own (started once; a collector started again reads on).
  std::unique_ptr<ChildProcess> StartCollector(const std::string& lines) {
    if (!records_) {
      WriteFile(dir / "records.txt", lines);
      records_ = StartSimulatorAt(dir / "records", dir / "records.out",
                                  {"--replay", dir / "records.txt", "--rate", "0", "--sent-file",
                                   sent});
    }
    auto collector = std::make_unique<ChildProcess>(
        HostRun({"--mode", "collect", "--config", config, "--channel", "pty:" + dir / "records",
                 "--log", collect_log}),
        dir / "collect.out", clock);
    EXPECT_TRUE(collector->started()) << collector->error();
    return collector;
  }

  bool AllFinished() const {
    for (const Request& r : Requests()) {
      if (r.state != "finished") return false;
    }
    return true;
  }

  // What the command simulator carried out for `extension`, in order.
  std::vector<std::string> CarriedOut(const std::string& extension) {
    std::vector<std::string> done;
    std::istringstream in(ReadFile(dir / "pbxsim.out"));
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find("DIR=" + extension + " CAT=");
      if (at != std::string::npos && line.find(": EXECUTED") != std::string::npos) {
        done.push_back(line.substr(at));
      }
    }
    return done;
  }

  // The record line of a call from `extension` to `number` that ended
  // `minutes_ago` minutes ago.
  std::string Call(const std::string& extension, const std::string& number, int pulses,
                   int minutes_ago = 0, int seconds_long = 60) {
    Timestamp end = ToOleDate(now);
    end.value -= minutes_ago / 1440.0;
    return PolicyEndToEnd::RecordLine(*FromOleDate(end), extension, number, seconds_long,
                                      pulses) +
           "\n";
  }

  std::string Run(std::vector<std::string> args) {
    args.insert(args.begin(), host_exe);
    args.insert(args.end(), {"--config", config, "--database", database});
    std::filesystem::remove(dir / "pbxhost.out");
    EXPECT_EQ(RunToEnd(args), 0) << ReadFile(dir / "pbxhost.out");
    return ReadFile(dir / "pbxhost.out");
  }

  const std::string config = dir / "policy.toml";
  const std::string categories = dir / "categories.txt";
  const std::string collect_log = dir / "collect.log";
  const LocalTime now = clock.Now();
  std::unique_ptr<ChildProcess> commands_, records_;
};

INSTANTIATE_TEST_SUITE_P(Stores, PolicyHostsTest,
                         ::testing::Values(Engine::kSqlite, Engine::kPostgresql), EngineName);

// Three calls of one extension within ten minutes bar it; two of another
// do not, nor does a call of the first one outside the window.
TEST_P(PolicyHostsTest, ABurstOfCallsBarsTheExtension) {
  WritePolicy("[[rule]]\nname = \"burst\"\naction = \"bar\"\nbarProfile = \"barred\"\n"
              "calls = 3\nwithinMinutes = 10\n");
  auto command_host = StartCommandHost();
  auto collector = StartCollector(Call("204", "021444551", 1, 30) + Call("204", "021444552", 1, 8) +
                                  Call("205", "021444553", 1, 6) + Call("204", "021444554", 1, 4) +
                                  Call("205", "021444555", 1, 2) + Call("204", "021444556", 1, 0));
  ASSERT_TRUE(WaitUntil([&] { return Category("204") == "9"; }, seconds(15)))
      << ReadFile(collect_log) << ReadFile(log_file);
  ASSERT_TRUE(WaitUntil([&] { return StoredCalls() == 6 && AllFinished(); }, seconds(10)));
  EXPECT_EQ(collector->Terminate(), 0);
  command_host->Terminate();
  EXPECT_EQ(Category("205"), "1") << "two calls are no burst";
  const std::vector<Request> r = Requests();
  ASSERT_EQ(r.size(), 1u) << "one bar, though a fourth call followed";
  EXPECT_EQ(r[0].directory_number, "204");
  EXPECT_EQ(r[0].origin, RequestOrigin::kRule);
  EXPECT_EQ(r[0].requested_by, "burst");
  EXPECT_THAT(r[0].reason, HasSubstr("3 calls within 10 min"));
  EXPECT_EQ(r[0].outcome, Outcome::kExecuted);
  EXPECT_EQ(CarriedOut("204").size(), 1u);
}

// An extension a manager exempted stays open while it goes past its budget
// (permitted at once by `pbxhost exempt`); another one past it is barred.
TEST_P(PolicyHostsTest, AnExemptExtensionStaysOpenWhileItsBudgetIsCrossed) {
  WritePolicy("[[budget]]\nname = \"daily\"\nperiod = \"day\"\nlimit = \"1.00\"\n"
              "barProfile = \"local\"\nrestoreProfile = \"open\"\n");
  auto command_host = StartCommandHost();
  Timestamp tomorrow = ToOleDate(now);
  tomorrow.value += 1;
  const std::string until = DateText(*FromOleDate(tomorrow));
  EXPECT_THAT(Run({"exempt", "202", "--until", until, "--reason", "trade fair"}),
              HasSubstr("202 is exempt from the budgets until " + until + " 00:00:00"));
  ASSERT_TRUE(WaitUntil([&] { return Category("202") == "5"; }, seconds(10))) << ReadFile(log_file);
  auto collector = StartCollector(Call("202", "021444551", 12, 2) + Call("203", "021444552", 12, 1) +
                                  Call("202", "021444553", 3, 0));
  ASSERT_TRUE(WaitUntil([&] { return Category("203") == "3"; }, seconds(15)))
      << ReadFile(collect_log) << ReadFile(log_file);
  ASSERT_TRUE(WaitUntil([&] { return StoredCalls() == 3 && AllFinished(); }, seconds(10)));
  EXPECT_EQ(collector->Terminate(), 0);
  command_host->Terminate();
  EXPECT_EQ(Category("202"), "5");
  EXPECT_EQ(CarriedOut("202").size(), 1u) << "the exemption's permit, and no bar";
  const std::vector<Request> r = Requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].directory_number, "202");
  EXPECT_EQ(r[0].origin, RequestOrigin::kCommandLine);
  EXPECT_EQ(r[0].profile, "open");
  EXPECT_THAT(r[0].reason, HasSubstr("exempt from the budgets until " + until));
  EXPECT_EQ(r[1].directory_number, "203");
  EXPECT_EQ(r[1].origin, RequestOrigin::kBudget);
  const std::string budgets = Run({"budgets", "--format", "csv"});
  EXPECT_THAT(budgets, HasSubstr("daily,202,day " + DateText(now) + ",1.50,1.00,150,exempt"));
  EXPECT_THAT(budgets, HasSubstr("daily,203,day " + DateText(now) + ",1.20,1.00,120,barred"));
  // The alert of the exempt one does not say it was barred.
  const std::string said = ReadFile(collect_log);
  EXPECT_THAT(said, HasSubstr("alert (budget-bar): budget daily: 203 barred"));
  EXPECT_THAT(said, Not(HasSubstr("budget daily: 202 barred")));
  EXPECT_THAT(said, HasSubstr("budget daily: 202 over the limit, exempt"));
}

// A person lets an extension a budget barred out for a few seconds (a
// temporary permit by profile): when the time is up the command host takes
// it back to the budget's bar profile, and the budget queues no bar of its
// own again.
TEST_P(PolicyHostsTest, ATemporaryPermitOfABarredExtensionRevertsToTheBar) {
  WritePolicy("[[budget]]\nname = \"daily\"\nperiod = \"day\"\nlimit = \"1.00\"\n"
              "barProfile = \"local\"\nrestoreProfile = \"open\"\n");
  auto command_host = StartCommandHost();
  auto collector = StartCollector(Call("202", "021444551", 12, 1));
  ASSERT_TRUE(WaitUntil([&] { return Category("202") == "3" && AllFinished(); }, seconds(15)))
      << ReadFile(collect_log) << ReadFile(log_file);
  Timestamp due = ToOleDate(clock.Now());
  due.value += 3.0 / 86400;
  const std::string until = DateTimeText(FromOleDate(due).value());
  EXPECT_THAT(Run({"request", "permit", "202", "--profile", "open", "--until", until, "--reason",
                   "one urgent call"}),
              HasSubstr("takes 202 back to profile local (category 3), as request #1 set it"));
  EXPECT_TRUE(WaitUntil([&] { return Category("202") == "5"; }, seconds(10))) << ReadFile(log_file);
  EXPECT_TRUE(WaitUntil([&] { return Category("202") == "3"; }, seconds(15))) << ReadFile(log_file);
  ASSERT_TRUE(WaitUntil([&] { return AllFinished(); }, seconds(5)));
  EXPECT_EQ(collector->Terminate(), 0);
  command_host->Terminate();
  EXPECT_THAT(CarriedOut("202"), ::testing::ElementsAre("DIR=202 CAT=1->3: EXECUTED",
                                                        "DIR=202 CAT=3->5: EXECUTED",
                                                        "DIR=202 CAT=5->3: EXECUTED"));
  const std::vector<Request> r = Requests();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].origin, RequestOrigin::kBudget);
  EXPECT_EQ(r[1].origin, RequestOrigin::kCommandLine);
  EXPECT_EQ(r[2].origin, RequestOrigin::kRevert);
  EXPECT_EQ(r[2].profile, "local");
  EXPECT_GE(r[2].queued_at, until);
}

// A bar queued while the command host is down waits in the queue and is
// sent once it is back, once: a command host started again later sends
// nothing more.
TEST_P(PolicyHostsTest, ABarQueuedWhileTheCommandHostIsDownIsSentOnceWhenItIsBack) {
  WritePolicy("[[rule]]\nname = \"premium\"\naction = \"bar\"\nbarProfile = \"barred\"\n"
              "prefixes = [\"0900\"]\n");
  auto command_host = StartCommandHost();
  command_host->Signal(SIGKILL);
  ASSERT_EQ(command_host->Wait(seconds(5)), 128 + SIGKILL);
  auto collector = StartCollector(Call("201", "0900123456", 4));
  ASSERT_TRUE(WaitUntil([&] { return Requests().size() == 1; }, seconds(15)))
      << ReadFile(collect_log);
  EXPECT_EQ(Requests()[0].state, "queued");
  EXPECT_EQ(Category("201"), "1");

  command_host = StartCommandHost();
  ASSERT_TRUE(WaitUntil([&] { return Category("201") == "9"; }, seconds(15))) << ReadFile(log_file);
  ASSERT_TRUE(WaitUntil([&] { return AllFinished(); }, seconds(10)));
  EXPECT_EQ(command_host->Terminate(), 0);
  command_host = StartCommandHost();
  EXPECT_EQ(command_host->Terminate(), 0);
  EXPECT_EQ(collector->Terminate(), 0);
  const std::vector<Request> r = Requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].outcome, Outcome::kExecuted);
  EXPECT_EQ(r[0].attempts, 0);
  EXPECT_THAT(CarriedOut("201"), ::testing::ElementsAre("DIR=201 CAT=1->9: EXECUTED"));
}

// What needs time to move: a new period, a schedule's hours, an exemption
// that ends. The collector's policy engine runs here, in the test, on a
// clock the test sets (its days in January 2027, Monday the 18th first),
// over the hosts' database; the requests it queues are carried out by a
// real command host at the command simulator, whose category dump shows
// each step. (The hosts read the system's clock, which a test does not
// move; the engine is the one that reads the time for these.)
class PolicyOverTimeTest : public PolicyHostsTest {
 protected:
  void SetUp() override {
    PolicyHostsTest::SetUp();
    command_host_ = StartCommandHost();
    OpenOptions open;
    open.clock = &fake_;
    store_ = OpenStore(database, open);
  }
  void TearDown() override {
    if (command_host_) command_host_->Terminate();
  }

  void Use(const std::string& text) {
    policy_ = std::make_unique<policy::Policy>(policy::ParsePolicy(text, "policy.toml", kProfiles));
    Restart();
  }
  // A new engine over the same store, as after a restart of the collector.
  void Restart() {
    engine_ = std::make_unique<policy::PolicyEngine>(*policy_, *store_, HostName(), kProfiles,
                                                      sink_, fake_,
                                                      [this](const std::string& line) {
                                                        said_ += line + "\n";
                                                      });
    writer_ = std::make_unique<policy::PolicyWriter>(*store_, *engine_);
  }
  void At(int day, int hour, int minute, int second = 0) {
    fake_.Set(LocalTime{2027, 1, day, hour, minute, second});
  }
  // A call of `extension` that started a minute ago, costing `cents`.
  void StoreCall(const std::string& extension, long long cents) {
    CallRecord c;
    c.key = "over-time-" + std::to_string(++calls_);
    c.exchange = HostName();
    Timestamp start = ToOleDate(fake_.Now());
    start.value -= 60.0 / 86400;
    const std::string when = DateTimeText(*FromOleDate(start));
    c.start_date = when.substr(0, 10);
    c.start_time = when.substr(11, 8);
    c.duration_seconds = 50;
    c.extension = extension;
    c.dialled_number = "021444555";
    c.pulses = 1;
    c.received_at = DateTimeText(fake_.Now());
    c.price.destination = "national";
    c.price.cost_cents = cents;
    c.price.rated_at = c.received_at;
    ASSERT_EQ(writer_->AddCall(c).status, WriteStatus::kOk);
  }
  // Once every request is carried out, the extensions' categories at the
  // exchange.
  void ExpectCategories(const std::vector<std::pair<std::string, std::string>>& expected) {
    ASSERT_TRUE(WaitUntil([&] {
      if (!AllFinished()) return false;
      for (const auto& [extension, category] : expected) {
        if (Category(extension) != category) return false;
      }
      return true;
    }, seconds(15))) << said_ << ReadFile(log_file);
  }
  std::vector<std::string> Origins() const {
    std::vector<std::string> out;
    for (const Request& r : Requests()) {
      out.push_back(r.directory_number + " " + RequestAction(r.code) + " " + r.profile + " " +
                    RequestOriginName(r.origin));
    }
    return out;
  }

  inline static const std::vector<Profile> kProfiles = {
      {"barred", "9"}, {"local", "3"}, {"open", "5"}};
  testing::FakeClock fake_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<policy::Policy> policy_;
  policy::LogAlertSink sink_{[this](const std::string& line) { said_ += line + "\n"; }};
  std::unique_ptr<policy::PolicyEngine> engine_;
  std::unique_ptr<policy::PolicyWriter> writer_;
  std::unique_ptr<ChildProcess> command_host_;
  std::string said_;
  int calls_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Stores, PolicyOverTimeTest,
                         ::testing::Values(Engine::kSqlite, Engine::kPostgresql), EngineName);

// A night profile at 19:00 and the day's at 07:00, weekdays; a daily
// budget that bars at its limit and permits again at the next day's start.
// The schedule passes over the extension the budget barred, and nothing is
// queued twice across a restart.
TEST_P(PolicyOverTimeTest, SchedulesSetTheirHoursAndTheNextPeriodPermitsAgain) {
  Use("[[budget]]\nname = \"daily\"\nextensions = [\"204\"]\nperiod = \"day\"\nlimit = \"1.00\"\n"
      "barProfile = \"barred\"\nrestoreProfile = \"open\"\n"
      "[[schedule]]\nname = \"night\"\nextensions = [\"204\", \"206\"]\nat = \"mon-fri 19:00\"\n"
      "profile = \"local\"\n"
      "[[schedule]]\nname = \"day\"\nextensions = [\"204\", \"206\"]\nat = \"mon-fri 07:00\"\n"
      "profile = \"open\"\n");
  const struct {
    const char* what;
    int day, hour, minute;
    long long cents;  // a call of 204 before the tick; 0 none
    const char* at_204;
    const char* at_206;
  } kSteps[] = {
      {"Monday evening: this morning's schedule", 18, 18, 59, 0, "5", "5"},
      {"the night's", 18, 19, 0, 0, "3", "3"},
      {"204 past its budget", 18, 23, 50, 120, "9", "3"},
      {"a new day permits it", 19, 0, 0, 0, "5", "3"},
      {"past it again early", 19, 6, 30, 150, "9", "3"},
      {"the morning passes over it", 19, 7, 0, 0, "9", "5"},
      {"and the night", 19, 19, 0, 0, "9", "3"},
  };
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.what);
    At(s.day, s.hour, s.minute, 5);
    if (s.cents > 0) StoreCall("204", s.cents);
    engine_->Tick();
    ExpectCategories({{"204", s.at_204}, {"206", s.at_206}});
  }
  Restart();
  At(19, 19, 0, 40);
  engine_->Tick();
  EXPECT_THAT(Origins(),
              ::testing::ElementsAre(
                  "204 permit open schedule", "206 permit open schedule",
                  "204 permit local schedule", "206 permit local schedule",
                  "204 bar barred budget", "204 permit open budget", "204 bar barred budget",
                  "206 permit open schedule", "206 permit local schedule"));
  EXPECT_THAT(CarriedOut("204"),
              ::testing::ElementsAre("DIR=204 CAT=1->5: EXECUTED", "DIR=204 CAT=5->3: EXECUTED",
                                     "DIR=204 CAT=3->9: EXECUTED", "DIR=204 CAT=9->5: EXECUTED",
                                     "DIR=204 CAT=5->9: EXECUTED"));
  EXPECT_EQ(CarriedOut("206").size(), 4u);
  EXPECT_THAT(said_, HasSubstr("schedule day at 2027-01-19 07:00 passed over 204"));
}

// An exemption is a temporary permit: while it lasts the budget does not
// bar; when it ends, a budget still over its limit bars again, once, and
// the next day permits.
TEST_P(PolicyOverTimeTest, AnExemptionThatEndsLetsTheBudgetBarAgain) {
  Use("[[budget]]\nname = \"daily\"\nperiod = \"day\"\nlimit = \"1.00\"\n"
      "barProfile = \"barred\"\nrestoreProfile = \"open\"\n");
  Settings settings;
  settings.exchange = HostName();
  settings.profiles = kProfiles;
  At(18, 10, 0);
  StoreCall("204", 120);
  ExpectCategories({{"204", "9"}});
  At(18, 10, 30);
  EXPECT_THAT(policy::Exempt(*policy_, *store_, settings, "204", "2027-01-18 12:00", "a visitor",
                             "", "manager", fake_),
              HasSubstr("204 is exempt from the budgets until 2027-01-18 12:00:00"));
  ExpectCategories({{"204", "5"}});
  At(18, 11, 0);
  StoreCall("204", 50);
  engine_->Tick();
  ExpectCategories({{"204", "5"}});
  for (int minute : {0, 1}) {
    At(18, 12, minute, 5);
    engine_->Tick();
  }
  ExpectCategories({{"204", "9"}});
  At(19, 0, 0, 5);
  engine_->Tick();
  ExpectCategories({{"204", "5"}});
  EXPECT_THAT(Origins(), ::testing::ElementsAre("204 bar barred budget",
                                                "204 permit open command-line",
                                                "204 bar barred budget", "204 permit open budget"));
  // Each bar with its alert; the call while it was exempt with one that
  // says so.
  EXPECT_EQ(Occurrences(said_, "alert (budget-bar): budget daily: 204 barred"), 2u) << said_;
  EXPECT_EQ(Occurrences(said_, "alert (budget-bar): budget daily: 204 over the limit, exempt"), 1u)
      << said_;
}

TEST_P(EndToEndTest, AnUnansweredRequestIsRequeuedThenGivenUp) {
  auto sim = StartSimulator({"--silence", "--categories-file", dir / "categories.txt"});
  Queue("bar", "204", "2");
  EXPECT_EQ(RunToEnd(HostRun({"--mode", "command", "--until-idle", "--max-retries", "2",
                              "--response-timeout", "1"})),
            0)
      << ReadFile(dir / "pbxhost.out");
  const std::vector<Request> r = Requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].state, "finished");
  EXPECT_EQ(r[0].result, "0001");
  EXPECT_EQ(r[0].outcome, Outcome::kGivenUp);
  EXPECT_EQ(r[0].attempts, 3) << "maxRetries 2: the third failed attempt gives up";
  const std::string log = ReadFile(log_file);
  size_t timeouts = 0;
  for (size_t at = log.find("Istek vremena za odgovor"); at != std::string::npos;
       at = log.find("Istek vremena za odgovor", at + 1)) {
    ++timeouts;
  }
  EXPECT_EQ(timeouts, 3u);
  EXPECT_THAT(log, HasSubstr("requeued after 2 failed attempts"));
}

// `pbxhost archive` killed (SIGKILL) while it writes a month's files,
// while it deletes the month's rows, and once they are gone: each time the
// next run goes on to the end, and the file it leaves puts back every call
// of the month, once, with the reports of the month as they were.
TEST_P(EndToEndTest, AnArchiveKilledAtAnyStepLosesNoCall) {
  constexpr int kCalls = 8000;
  {
    OpenOptions open;
    open.create = true;
    open.exchange = "main";
    const std::unique_ptr<Store> store = OpenStore(database, open);
    std::vector<RecordLine> lines;
    std::vector<CallRecord> calls;
    for (int i = 0; i < kCalls; ++i) {
      char day[16], at[32];
      std::snprintf(day, sizeof day, "2026-03-%02d", 1 + i % 31);
      std::snprintf(at, sizeof at, "%02d:%02d:%02d", 8 + i % 10, i % 60, (i / 60) % 60);
      RecordLine line;
      line.key = "l" + std::to_string(i);
      line.exchange = "main";
      line.received_at = std::string(day) + " " + at;
      line.text = "a line " + std::to_string(i);
      line.fate = LineFate::kStored;
      CallRecord c;
      c.key = "c" + std::to_string(i);
      c.exchange = "main";
      c.start_date = day;
      c.start_time = at;
      c.duration_seconds = 30 + i % 300;
      c.extension = std::to_string(201 + i % 40);
      c.dialled_number = "09155" + std::to_string(10000 + i);
      c.pulses = 1 + i % 9;
      c.received_at = line.received_at;
      c.line_key = line.key;
      c.price = {"mobile", 10 + i % 50, "rate", "tariff", line.received_at};
      lines.push_back(line);
      calls.push_back(c);
    }
    for (int i = 0; i < kCalls; i += 2000) {
      store->RestoreLines({lines.begin() + i, lines.begin() + i + 2000});
      store->RestoreCalls({calls.begin() + i, calls.begin() + i + 2000}, true);
    }
  }
  CallFilter march;
  march.from = "2026-03-01";
  march.to = "2026-03-31";
  march.include_suspect = true;
  ReportQuery by_day;
  by_day.filter = march;
  by_day.group = ReportGroup::kDay;
  by_day.from_rows = true;
  const std::vector<ReportRow> before = OpenDatabase()->Report(by_day);
  ASSERT_EQ(OpenDatabase()->CountCalls(march), kCalls);

  const auto in_folder = [](const std::string& folder, const std::string& start) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
      if (e.path().filename().string().rfind(start, 0) == 0) return true;
    }
    return false;
  };
  const struct {
    const char* step;
    std::function<bool(const std::string& folder)> reached;
  } kKills[] = {
      {"writing the files", [&](const std::string& f) { return in_folder(f, "calls-2026-03"); }},
      {"deleting the rows", [&](const std::string&) { return OpenDatabase()->CountCalls(march) < kCalls; }},
      {"the rows gone", [&](const std::string&) { return OpenDatabase()->CountCalls(march) == 0; }},
  };
  int round = 0;
  for (const auto& kill : kKills) {
    SCOPED_TRACE(kill.step);
    const std::string folder = dir / ("archive-" + std::to_string(++round));
    std::filesystem::create_directory(folder);
    const std::vector<std::string> archive = {host_exe, "archive", "--before", "2026-04", "--to",
                                              folder, "--database", database};
    {
      ChildProcess p(archive, dir / "archive.out", clock);
      ASSERT_TRUE(p.started()) << p.error();
      EXPECT_TRUE(WaitUntil([&] { return kill.reached(folder); }, seconds(60)));
      p.Signal(SIGKILL);
      p.Wait(seconds(10));
    }
    EXPECT_EQ(RunToEnd(archive, seconds(90)), 0) << ReadFile(dir / "pbxhost.out");
    EXPECT_EQ(OpenDatabase()->CountCalls(march), 0);
    EXPECT_EQ(RunToEnd({host_exe, "archive", "restore", folder + "/calls-2026-03.csv.zst",
                        "--database", database},
                       seconds(90)),
              0)
        << ReadFile(dir / "pbxhost.out");
    EXPECT_EQ(OpenDatabase()->CountCalls(march), kCalls);
    EXPECT_EQ(OpenDatabase()->Report(by_day), before);
  }
}

TEST_P(EndToEndTest, AKilledCollectorLosesNoRecord) {
  constexpr int kRecords = 12;
  auto sim = StartSimulator({"--generate", "--seed", "11", "--count", std::to_string(kRecords),
                             "--rate", "3", "--sent-file", sent});
  auto host = StartHost({"--mode", "collect"});
  // Kill it the moment a call is committed, before the next record comes.
  ASSERT_TRUE(WaitUntil([&] { return StoredCalls() >= 2; }, seconds(20)));
  host->Signal(SIGKILL);
  ASSERT_EQ(host->Wait(seconds(5)), 128 + SIGKILL);
  const long long at_kill = StoredCalls();

  host = StartHost({"--mode", "collect"});
  ASSERT_TRUE(WaitUntil([&] { return CountLines(sent) == kRecords; }, seconds(30)));
  const std::vector<ExpectedCall> expected = OutgoingCalls(sent);
  EXPECT_TRUE(WaitUntil([&] { return StoredCalls() == static_cast<long long>(expected.size()); },
                        seconds(10)));
  EXPECT_EQ(host->Terminate(), 0);
  EXPECT_LT(at_kill, static_cast<long long>(expected.size())) << "killed in the middle";
  ExpectRowsMatch(expected);
}

TEST_P(EndToEndTest, AKilledCommandHostLosesNoRequest) {
  // The verdict comes within the answer window, but late enough to kill
  // the host while it waits.
  auto sim = StartSimulator({"--delay-verdict", "600", "--categories-file",
                             dir / "categories.txt"});
  Queue("permit", "205", "6");
  Queue("bar", "206", "4");
  auto host = StartHost({"--mode", "command"});
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto r = Requests();
        return r[0].state == "delivered" && !r[0].last_message.empty();
      },
      seconds(20)));
  host->Signal(SIGKILL);  // the verdict is still on its way
  ASSERT_EQ(host->Wait(seconds(5)), 128 + SIGKILL);
  EXPECT_EQ(Requests()[0].state, "delivered");

  EXPECT_EQ(RunToEnd(HostRun({"--mode", "command", "--until-idle"})), 0)
      << ReadFile(dir / "pbxhost.out");
  const std::vector<Request> r = Requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].state, "finished");
  EXPECT_EQ(r[1].state, "finished");
  EXPECT_EQ(r[0].outcome, Outcome::kExecuted);
  EXPECT_EQ(r[1].outcome, Outcome::kExecuted);
  EXPECT_THAT(ReadFile(log_file), HasSubstr("queued again"));
  EXPECT_TRUE(WaitUntil([&] { return Category("206") == "4"; }, seconds(5)));
  EXPECT_EQ(Category("205"), "6");
}

// A command host stopped (SIGSTOP) while it holds a request loses its lease
// to a second host, which carries the request out; when the first goes on,
// it finds its lease lost, says so once and stops without touching the
// queue, so that the new holder's request in hand is neither put back nor
// sent twice. The first host's line was down (the simulator answers
// nothing), so its command never reached the exchange; the exchange's
// verdicts come 3 s late, so the new holder has the request in hand at the
// exchange when the first goes on. The 15 s after which a silent holder's
// lease is taken over are the store's (tested on a clock of its own there):
// here the holder's heartbeat is made old while it is stopped.
TEST_P(EndToEndTest, AHostStoppedPastItsLeaseLeavesTheNewHoldersRequestAlone) {
  auto sim = StartSimulator({"--line-down", "--delay-verdict", "3000", "-v",
                             "--categories-file", dir / "categories.txt"});
  Queue("permit", "205", "6");
  const std::string a_log = dir / "a.log", b_log = dir / "b.log";
  ChildProcess a(HostRun({"--mode", "command", "--log", a_log, "--answer-timeout", "300",
                          "--response-timeout", "600"}),
                 dir / "a.out", clock);
  ASSERT_TRUE(a.started()) << a.error();
  // It has the request in hand and waits for a verdict from a line that
  // never answered.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const Request r = Requests()[0];
        return r.state == "delivered" &&
               r.last_message.find("ekanje na odgovor") != std::string::npos;
      },
      seconds(20)))
      << ReadFile(a_log);
  const std::int64_t a_generation = Requests()[0].generation;
  a.Signal(SIGSTOP);
  ASSERT_TRUE(MakeCommandLeaseStale(a)) << "the stopped host holds the database's lock";
  sim->Signal(SIGUSR2);  // the line is up again
  ASSERT_TRUE(WaitUntil(
      [&] { return ReadFile(dir / "pbxsim.out").find("line up") != std::string::npos; },
      seconds(5)));

  ChildProcess b(HostRun({"--mode", "command", "--until-idle", "--log", b_log}), dir / "b.out",
                 clock);
  ASSERT_TRUE(b.started()) << b.error();
  // The second host took the lease over and has the request in hand.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const Request r = Requests()[0];
        return r.state == "delivered" && r.generation > a_generation;
      },
      seconds(20)))
      << ReadFile(b_log);
  a.Signal(SIGCONT);
  EXPECT_EQ(a.Wait(seconds(10)), 1) << ReadFile(dir / "a.out");
  EXPECT_EQ(b.Wait(seconds(30)), 0) << ReadFile(dir / "b.out");

  const Request r = Requests()[0];
  EXPECT_EQ(r.state, "finished");
  EXPECT_EQ(r.outcome, Outcome::kExecuted);
  EXPECT_EQ(r.attempts, 0);
  EXPECT_GT(r.generation, a_generation);
  const std::string sim_out = ReadFile(dir / "pbxsim.out");
  EXPECT_EQ(Occurrences(sim_out, ": EXECUTED"), 1u) << "carried out once: " << sim_out;
  EXPECT_EQ(Occurrences(sim_out, "DIR=205 CAT=1->6: EXECUTED"), 1u) << sim_out;
  EXPECT_TRUE(WaitUntil([&] { return Category("205") == "6"; }, seconds(5)));

  const std::string first = ReadFile(a_log);
  EXPECT_EQ(Occurrences(first, "was taken over by another host"), 1u) << first;
  EXPECT_THAT(first, Not(HasSubstr("requeued")));
  EXPECT_THAT(first, Not(HasSubstr("queued again")));
  EXPECT_THAT(first, Not(HasSubstr("the store fails")));
  const std::string second = ReadFile(b_log);
  EXPECT_THAT(second, HasSubstr("1 request(s) left in hand by an earlier run queued again"));
  EXPECT_EQ(Occurrences(second, "request #" + std::to_string(r.id) + " delivered"), 1u) << second;
  EXPECT_THAT(second, Not(HasSubstr("the store fails")));
  EXPECT_THAT(second, Not(HasSubstr("no longer in hand")));

  ASSERT_EQ(RunToEnd({host_exe, "requests", "--format", "csv", "--database", database}), 0);
  const std::string listed = ReadFile(dir / "pbxhost.out");
  EXPECT_THAT(listed, HasSubstr(",205,6,0,finished,,executed,")) << listed;
}

// The command-mode timing at its defaults (quietTimeoutMs, answerTimeoutMs,
// responseTimeout): the test's HostRun sets only readTimeoutMs, which
// command mode does not use.
TEST_P(EndToEndTest, AVerdictFiveSecondsLateIsTakenOnceAtTheDefaults) {
  auto sim = StartSimulator({"--delay-verdict", "5000", "-v", "--categories-file",
                             dir / "categories.txt"});
  Queue("permit", "201", "5");
  EXPECT_EQ(RunToEnd(HostRun({"--mode", "command", "--until-idle"})), 0)
      << ReadFile(dir / "pbxhost.out");
  const std::vector<Request> r = Requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].state, "finished");
  EXPECT_EQ(r[0].outcome, Outcome::kExecuted);
  EXPECT_EQ(r[0].attempts, 0);
  EXPECT_EQ(Occurrences(ReadFile(dir / "pbxsim.out"), ": EXECUTED"), 1u) << "carried out once";
  EXPECT_TRUE(WaitUntil([&] { return Category("201") == "5"; }, seconds(5)));
}

TEST_P(EndToEndTest, AnExchangeThatAnswersAtOnceTakesLittleTimePerRequest) {
  constexpr int kRequests = 6;
  auto sim = StartSimulator({"--categories-file", dir / "categories.txt"});
  const auto timed_run = [&] {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RunToEnd(HostRun({"--mode", "command", "--until-idle"})), 0)
        << ReadFile(dir / "pbxhost.out");
    return std::chrono::steady_clock::now() - start;
  };
  // The same run with nothing queued: the start and the driver's first
  // pause, to take away.
  const auto empty = timed_run();
  for (int i = 0; i < kRequests; ++i) Queue(i % 2 ? "bar" : "permit", std::to_string(210 + i), "3");
  const auto full = timed_run();
  const double per_request_ms =
      std::chrono::duration<double, std::milli>(full - empty).count() / kRequests;
  std::printf("fetch to finish, an exchange that answers at once: %.0f ms a request\n",
              per_request_ms);
  RecordProperty("per_request_ms", static_cast<int>(per_request_ms));
  for (const Request& request : Requests()) EXPECT_EQ(request.outcome, Outcome::kExecuted);
  EXPECT_LE(per_request_ms, 500);
}

TEST_P(EndToEndTest, AnExchangeThatTalksWithoutAVerdictIsCutOffByTheResponseTimeout) {
  constexpr int kTalkMs = 30000;
  auto sim = StartSimulator({"--talk", std::to_string(kTalkMs)});
  Queue("bar", "207", "2");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunToEnd(HostRun({"--mode", "command", "--until-idle", "--response-timeout", "2",
                              "--max-retries", "1"})),
            0)
      << ReadFile(dir / "pbxhost.out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(kTalkMs / 2))
      << "the request is not held as long as the exchange talks";
  const std::vector<Request> r = Requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].state, "finished");
  EXPECT_EQ(r[0].outcome, Outcome::kGivenUp);
  EXPECT_EQ(r[0].result, "0001");
  EXPECT_EQ(r[0].attempts, 2);
  EXPECT_THAT(ReadFile(log_file), HasSubstr("without a pause; its answer ends here"));
}

TEST_P(EndToEndTest, APeerThatClosesAtOnceGetsBackOffAndTheRequestEnds) {
  std::vector<std::string> argv = {PBXSIM_PATH, "--tcp", "0", "--ready-file", dir / "sim.ready",
                                   "--close-at-once"};
  ChildProcess sim(argv, dir / "pbxsim.out", clock);
  const auto port = WaitForFileLine(dir / "sim.ready", seconds(10), clock);
  ASSERT_TRUE(port.has_value()) << ReadFile(dir / "pbxsim.out");
  Queue("permit", "208", "4");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunToEnd(HostRun({"--mode", "command", "--until-idle", "--channel",
                              "tcp:127.0.0.1:" + *port, "--response-timeout", "1",
                              "--max-retries", "0"}),
                     seconds(40)),
            0)
      << ReadFile(dir / "pbxhost.out");
  const double seconds_taken =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::vector<Request> r = Requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].state, "finished") << "not delivered without end";
  EXPECT_EQ(r[0].outcome, Outcome::kGivenUp);
  EXPECT_EQ(r[0].attempts, 1);
  // Redialled at 0.5 s, 1 s, 2 s, 4 s ... apart, not every 0.5 s.
  const size_t connections = Occurrences(ReadFile(dir / "pbxsim.out"), "closed at once");
  std::printf("%zu connections in %.1f s\n", connections, seconds_taken);
  EXPECT_GE(connections, 2u);
  EXPECT_LE(static_cast<double>(connections), 2 + std::log2(seconds_taken + 1)) << seconds_taken;
}

TEST_P(EndToEndTest, BadSettingsStopBeforeAnythingStarts) {
  // A pseudo-terminal named as a serial line.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string pty = ptsname(master);
  const struct {
    std::vector<std::string> args;
    std::string message;
  } kCases[] = {
      {{"--mode", "listen"}, "--mode must be collect or command"},
      {{"--max-retries", "-4"}, "maxRetries must lie between"},
      {{"--channel", "tcp:nohost"}, "tcp:HOST:PORT"},
      {{"--sign-on-file", "/nonexistent/sign-on"}, "sign-on file \"/nonexistent/sign-on\""},
      {{"--driver", "/nonexistent/libpbxdriver.so"}, "cannot load the driver"},
      {{"--channel", "pty:/nonexistent/tty"}, "cannot open /nonexistent/tty"},
      {{"--channel", "serial:/dev/null"}, "/dev/null: not a serial device"},
      {{"--channel", "serial:" + pty}, pty + ": a pseudo-terminal, not a serial port"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    std::filesystem::remove(dir / "pbxhost.out");
    EXPECT_NE(RunToEnd(HostRun(c.args), seconds(10)), 0);
    const std::string out = ReadFile(dir / "pbxhost.out");
    EXPECT_THAT(out, HasSubstr(c.message));
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }
  close(master);
  if (GetParam() == Engine::kSqlite) {
    EXPECT_FALSE(DatabaseMade()) << "nothing was started";
  } else if (DatabaseMade()) {
    // The server's database was there before; it may have got its tables.
    EXPECT_TRUE(OpenDatabase()->ReadHostStatus().empty()) << "nothing was started";
  }
  EXPECT_NE(RunToEnd({host_exe, "request", "permit", "20x", "--category", "5", "--database",
                      database}),
            0);
  EXPECT_THAT(ReadFile(dir / "pbxhost.out"), HasSubstr("must be 1 to 16 digits"));
}


// Two exchanges, each with its collection host, into one database at once:
// every call lands once, under its own exchange.
TEST_P(EndToEndTest, TwoExchangesCollectIntoOneDatabaseAtOnce) {
  constexpr int kRecords = 30;
  struct Site {
    std::string name, seed, folder;
    std::unique_ptr<ChildProcess> sim, host;
    std::string sent() const { return folder + "/sent.txt"; }
  };
  Site sites[] = {{"zagreb-1", "21", dir / "zagreb-1", nullptr, nullptr},
                  {"split-2", "22", dir / "split-2", nullptr, nullptr}};
  for (Site& s : sites) {
    // A host executable of its own: the driver's trace goes beside it.
    std::filesystem::create_directory(s.folder);
    std::filesystem::copy_file(PBXHOST_PATH, s.folder + "/pbxhost");
    s.sim = StartSimulatorAt(s.folder + "/exchange", s.folder + "/pbxsim.out",
                             {"--generate", "--seed", s.seed, "--count", std::to_string(kRecords),
                              "--rate", "40", "--sent-file", s.sent()});
  }
  // The database is there before the hosts, as at a site that runs.
  MakeDatabase();
  for (Site& s : sites) {
    std::vector<std::string> argv =
        HostRun({"--mode", "collect", "--exchange", s.name, "--channel",
                 "pty:" + s.folder + "/exchange", "--log", s.folder + "/pbxhost.log", "--spool",
                 s.folder + "/pbxhost.spool"});
    argv[0] = s.folder + "/pbxhost";
    s.host = std::make_unique<ChildProcess>(argv, s.folder + "/pbxhost.out", clock);
    ASSERT_TRUE(s.host->started()) << s.host->error();
  }
  long long total = 0;
  for (Site& s : sites) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(WaitUntil([&] { return CountLines(s.sent()) == kRecords; }, seconds(20)))
        << ReadFile(s.folder + "/pbxhost.out") << ReadFile(s.folder + "/pbxsim.out");
    const auto expected = OutgoingCalls(s.sent());
    EXPECT_TRUE(WaitUntil(
        [&] { return StoredCalls(s.name) == static_cast<long long>(expected.size()); },
        seconds(10)))
        << ReadFile(s.folder + "/pbxhost.log");
    total += static_cast<long long>(expected.size());
  }
  for (Site& s : sites) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.host->Terminate(), 0);
    ExpectRowsMatch(OutgoingCalls(s.sent()), s.name);
    EXPECT_EQ(OpenDatabase()->ListLines(s.name).size(), static_cast<size_t>(kRecords));
  }
  EXPECT_EQ(StoredCalls(), total);
}

// The faults a billing store meets. Each one names its fault, drives it
// while the simulator sends, and compares the simulator's own list of sent
// records with the rows: every outgoing call once, in order.

// Another process's write lock on the database, held while it lives.
class DatabaseLock {
 public:
  explicit DatabaseLock(const std::string& path, const char* begin = "BEGIN EXCLUSIVE") {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
    EXPECT_EQ(sqlite3_exec(db_, begin, nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~DatabaseLock() {
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

// A small file system of its own, for faults a real disk has: full, or
// turned read-only. Mounting needs root; without it the test says so and
// is skipped.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& where, const char* size) : where_(where) {
    std::filesystem::create_directory(where);
    const std::string options = std::string("size=") + size + ",mode=0700";
    if (mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~SmallFileSystem() {
    if (mounted_) umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  bool ReadOnly(bool read_only) {
    const unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
    return mount(nullptr, where_.c_str(), nullptr, flags, nullptr) == 0;
  }
  // Fills what is left: `part` bytes in one file that FreePart removes,
  // the rest in another; Free removes both.
  void Fill(long long part = 0) {
    if (part > 0) {
      const int fd = open((where_ + "/part").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const std::string block(4096, 'p');
      for (long long done = 0; done < part && write(fd, block.data(), block.size()) > 0;) {
        done += static_cast<long long>(block.size());
      }
      close(fd);
    }
    const int fd = open((where_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string block(65536, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    const std::string bit(512, 'f');
    while (write(fd, bit.data(), bit.size()) > 0) {
    }
    while (write(fd, "f", 1) > 0) {
    }
    close(fd);
  }
  void Free() {
    FreePart();
    std::filesystem::remove(where_ + "/filler");
  }
  void FreePart() { std::filesystem::remove(where_ + "/part"); }

 private:
  std::string where_;
  bool mounted_ = false;
  std::string error_;
};

// Marks a file immutable, or not: read-only even for root, while the host
// holds it open. false when the file system cannot (the caller skips).
bool SetImmutable(const std::string& path, bool immutable) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return ok;
}

class StoreFaultTest : public EndToEnd {
 protected:
  // A simulator sending `records` records at `rate` a second and a
  // collector, once it has stored two calls.
  std::unique_ptr<ChildProcess> StartCollecting(int records, int rate, int seed,
                                                std::vector<std::string> host_args = {}) {
    sim_ = StartSimulator({"--generate", "--seed", std::to_string(seed), "--count",
                           std::to_string(records), "--rate", std::to_string(rate),
                           "--sent-file", sent});
    host_args.insert(host_args.begin(), {"--mode", "collect"});
    auto host = StartHost(host_args);
    EXPECT_TRUE(WaitUntil([&] { return StoredCalls() >= 2; }, seconds(20))) << ReadFile(log_file);
    return host;
  }

  // Once the simulator has sent all `records`, every outgoing call it sent
  // is a row, once, in order, and the host stops cleanly.
  void EndAndCompare(ChildProcess& host, int records, bool lines_since_start = true) {
    ASSERT_TRUE(WaitUntil([&] { return CountLines(sent) == records; }, seconds(60)));
    const std::vector<ExpectedCall> expected = OutgoingCalls(sent);
    EXPECT_TRUE(WaitUntil([&] { return StoredCalls() == static_cast<long long>(expected.size()); },
                          seconds(20)))
        << ReadFile(log_file);
    // The host's status row says it is connected and holds nothing.
    const auto status_is_current = [&] {
      for (const HostStatus& h : OpenDatabase()->ReadHostStatus()) {
        const bool lines = !h.last_call_at.empty() && !h.last_line_at.empty();
        if (h.mode == "collect" && h.pid == host.pid() && h.connected && h.spool_held == 0 &&
            (lines || !lines_since_start) && h.heartbeat_at >= h.started_at) {
          return true;
        }
      }
      return false;
    };
    EXPECT_TRUE(WaitUntil(status_is_current, seconds(10)));
    EXPECT_EQ(host.Terminate(), 0) << ReadFile(dir / "pbxhost.out");
    ExpectRowsMatch(expected);
  }

  // A collector that is sent `records` records at `rate` a second; `fault`
  // runs once two calls are stored, while records still flow.
  void CollectThrough(int records, int rate, const std::function<void()>& fault,
                      std::vector<std::string> host_args = {}) {
    auto host = StartCollecting(records, rate, 21, std::move(host_args));
    fault();
    EndAndCompare(*host, records);
    // Every line the simulator sent is kept, each call pointing to its own.
    const auto store = OpenDatabase();
    EXPECT_EQ(store->ListLines("").size(), static_cast<size_t>(records));
    CallFilter all;
    all.include_suspect = true;
    for (const CallRecord& c : store->ListCalls(all)) EXPECT_FALSE(c.line_key.empty());
    const std::string log = ReadFile(log_file);
    EXPECT_EQ(Occurrences(log, "billing store failed"), 1u) << log;
    EXPECT_EQ(Occurrences(log, "billing store works again"), 1u) << log;
    EXPECT_THAT(log, Not(HasSubstr("call not stored")));
  }

  // The collector's spool file: one line per entry it holds.
  std::string SpoolFile() const {
    return cluster_ != nullptr ? dir / "pbxhost.spool" : DefaultSpool();
  }
  // Waits until the store has failed and the spool holds `entries`
  // entries, so that the fault under way has held calls there (the spool
  // holds the few on their way to a store that works too); false when
  // none came in a long while.
  bool WaitUntilSpooled(long long entries) {
    return WaitUntil([&] { return StoreFailed() && CountLines(SpoolFile()) >= entries; },
                     seconds(30));
  }
  bool StoreFailed() const {
    return ReadFile(log_file).find("billing store failed") != std::string::npos;
  }

  // What `pbxhost status` says of the database.
  std::string Status() {
    ChildProcess status({host_exe, "status", "--database", database}, dir / "status.out", clock);
    status.Wait(seconds(10));
    return ReadFile(dir / "status.out");
  }

  void KilledWhileHoldingThenRestarted(const std::vector<std::string>& first_args,
                                       const std::string& spool, const char* said);
  void OneCommandHostPerExchange();
  void RestartBetweenTheCallAndItsBar(const std::function<void()>& fault,
                                      const std::function<void()>& mended);

  std::unique_ptr<ChildProcess> sim_;
};

// The lock is held until ten record lines are waiting in the spool: past
// the host's 2 s of patience, and through several of its attempts to drain.
TEST_F(StoreFaultTest, ADatabaseLockedWhileRecordsFlowLosesNoCall) {
  CollectThrough(30, 6, [&] {
    DatabaseLock lock(database);
    EXPECT_TRUE(WaitUntilSpooled(10)) << ReadFile(log_file);
  });
  EXPECT_THAT(ReadFile(log_file), HasSubstr("database is locked"));
}

// The file system of the database and the spool fills up while records
// flow: the calls wait in the spool (in the room it reserved) and `status`
// shows a store that cannot write. Then only half a megabyte is freed, less
// than the held calls would take in a write-ahead log left to grow: every
// call reaches the store all the same.
TEST_F(StoreFaultTest, AFullFileSystemLosesNoCall) {
  SmallFileSystem fs(dir / "fs", "6m");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a small file system here: " << fs.error();
  database = dir / "fs/pbxhost.db";  // the spool beside it, on the same full disk
  std::string shown;
  CollectThrough(30, 6, [&] {
    fs.Fill(512 * 1024);
    EXPECT_TRUE(WaitUntil(
        [&] {
          shown = Status();
          return shown.find("billing store: cannot write") != std::string::npos;
        },
        seconds(20)))
        << shown << ReadFile(log_file);
    std::this_thread::sleep_for(seconds(2));
    fs.FreePart();
  });
  EXPECT_THAT(shown, HasSubstr("collect host of exchange " + HostName() + ": running"));
  EXPECT_THAT(shown, HasSubstr("is full"));
  EXPECT_THAT(Status(), HasSubstr("billing store: ok"));
}

TEST_F(StoreFaultTest, ADatabaseMadeReadOnlyWhileRunningLosesNoCall) {
  // The database and its write-ahead log turn read-only under the running
  // host: immutable files, which even root cannot write.
  WriteFile(dir / "probe", "");
  if (!SetImmutable(dir / "probe", true)) {
    GTEST_SKIP() << "this file system (or user) cannot make a file immutable";
  }
  SetImmutable(dir / "probe", false);
  CollectThrough(30, 6, [&] {
    EXPECT_TRUE(SetImmutable(database, true));
    EXPECT_TRUE(SetImmutable(database + "-wal", true));
    EXPECT_TRUE(WaitUntilSpooled(10)) << ReadFile(log_file);
    SetImmutable(database + "-wal", false);
    SetImmutable(database, false);
  });
}

TEST_F(StoreFaultTest, ADatabaseFileDeletedUnderTheHostIsMadeAfreshWithTheCallsSinceHeld) {
  constexpr int kRecords = 30;
  auto host = StartCollecting(kRecords, 6, 29);
  long long before = 0;
  {
    // Calls held first, so that the ones the deleted file took are known.
    DatabaseLock lock(database);
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(log_file).find("billing store failed") !=
                                       std::string::npos; },
                          seconds(20)));
    before = StoredCalls();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(database + suffix);
  }
  ASSERT_TRUE(WaitUntil([&] { return CountLines(sent) == kRecords; }, seconds(30)));
  std::vector<ExpectedCall> expected = OutgoingCalls(sent);
  expected.erase(expected.begin(), expected.begin() + before);
  EXPECT_TRUE(WaitUntil(
      [&] { return StoredCalls() == static_cast<long long>(expected.size()); }, seconds(20)))
      << ReadFile(log_file);
  EXPECT_EQ(host->Terminate(), 0);
  ExpectRowsMatch(expected);
  const std::string log = ReadFile(log_file);
  EXPECT_THAT(log, HasSubstr("works again"));
  EXPECT_THAT(log, Not(HasSubstr("call not stored")));
}

// A collector (started with `first_args`) killed while calls are held in
// `spool`; the next start, on its default spool, stores every call once
// and logs what it `said` of them.
void StoreFaultTest::KilledWhileHoldingThenRestarted(const std::vector<std::string>& first_args,
                                                     const std::string& spool, const char* said) {
  constexpr int kRecords = 24;
  auto host = StartCollecting(kRecords, 6, 23, first_args);
  {
    DatabaseLock lock(database);
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(log_file).find("billing store failed") !=
                                       std::string::npos; },
                          seconds(20)));
    // Calls are held, and the host has taken every line sent so far: it is
    // not in the middle of the backlog the lock made it build (bytes it has
    // read and not handed over are the one loss a kill may cause).
    ASSERT_TRUE(WaitUntil(
        [&] {
          const long long held = CountLines(spool);
          const auto stored = static_cast<long long>(OpenDatabase()->ListLines("").size());
          return held >= 4 && stored + held == CountLines(sent);
        },
        seconds(20)));
    host->Signal(SIGKILL);
    ASSERT_EQ(host->Wait(seconds(5)), 128 + SIGKILL);
  }
  EXPECT_GT(std::filesystem::file_size(spool), 0u) << "calls were held";
  host = StartHost({"--mode", "collect"});
  // The simulator may have sent every record before the restart.
  EndAndCompare(*host, kRecords, false);
  EXPECT_THAT(ReadFile(log_file), HasSubstr(said));
}

// A premium call reaches a collector while the store cannot take it (held
// in the spool), and the collector is killed before the call reached the
// store, so before its bar was queued. The next start stores the call and
// queues the bar, once; a start after that queues nothing more, and the
// command host carries the bar out once.
void StoreFaultTest::RestartBetweenTheCallAndItsBar(const std::function<void()>& fault,
                                                    const std::function<void()>& mended) {
  MakeDatabase();
  const std::string config = dir / "policy.toml", collect_log = dir / "collect.log";
  WriteFile(config, "[profiles]\nopen = \"5\"\nbarred = \"9\"\n"
                    "[[rule]]\nname = \"premium\"\naction = \"bar\"\nbarProfile = \"barred\"\n"
                    "prefixes = [\"0900\"]\n");
  auto commands = StartSimulator({"-v", "--categories-file", dir / "categories.txt"});
  const LocalTime now = clock.Now();
  WriteFile(dir / "records.txt", PolicyEndToEnd::RecordLine(now, "201", "0900123456", 95, 4) +
                                     "\n" + PolicyEndToEnd::RecordLine(now, "202", "021444555", 60, 6) +
                                     "\n");
  const std::vector<std::string> collect =
      HostRun({"--mode", "collect", "--config", config, "--channel", "pty:" + dir / "records",
               "--log", collect_log});
  fault();
  auto records = StartSimulatorAt(dir / "records", dir / "records.out",
                                  {"--replay", dir / "records.txt", "--rate", "0", "--sent-file",
                                   sent});
  auto collector = std::make_unique<ChildProcess>(collect, dir / "collect.out", clock);
  ASSERT_TRUE(WaitUntil([&] { return CountLines(SpoolFile()) >= 2; }, seconds(20)))
      << ReadFile(collect_log) << ReadFile(dir / "collect.out");
  collector->Signal(SIGKILL);
  ASSERT_EQ(collector->Wait(seconds(5)), 128 + SIGKILL);
  mended();
  EXPECT_EQ(StoredCalls(), 0);
  EXPECT_TRUE(Requests().empty());

  collector = std::make_unique<ChildProcess>(collect, dir / "collect.out", clock);
  // The bar queued and its alert raised (the alert comes a moment after
  // the bar's commit): then the kill.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return StoredCalls() == 2 && Requests().size() == 1 &&
               Occurrences(ReadFile(collect_log), "alert (rule-bar): rule premium: 201 barred") == 1;
      },
      seconds(20)))
      << ReadFile(collect_log);
  collector->Signal(SIGKILL);
  ASSERT_EQ(collector->Wait(seconds(5)), 128 + SIGKILL);
  collector = std::make_unique<ChildProcess>(collect, dir / "collect.out", clock);
  // Its first minute's work is done once its status row is written.
  ASSERT_TRUE(WaitUntil([&] {
    for (const HostStatus& h : OpenDatabase()->ReadHostStatus()) {
      if (h.mode == "collect" && h.pid == collector->pid() && h.connected) return true;
    }
    return false;
  }, seconds(20))) << ReadFile(collect_log);
  EXPECT_EQ(RunToEnd(HostRun({"--mode", "command", "--until-idle"})), 0)
      << ReadFile(dir / "pbxhost.out");
  EXPECT_EQ(collector->Terminate(), 0);
  const std::vector<Request> r = Requests();
  ASSERT_EQ(r.size(), 1u) << "queued once";
  EXPECT_EQ(r[0].directory_number, "201");
  EXPECT_EQ(r[0].origin, RequestOrigin::kRule);
  EXPECT_EQ(r[0].outcome, Outcome::kExecuted);
  EXPECT_TRUE(WaitUntil([&] { return Category("201") == "9"; }, seconds(5)));
  EXPECT_EQ(Occurrences(ReadFile(dir / "pbxsim.out"), "DIR=201 CAT=1->9: EXECUTED"), 1u);
  EXPECT_EQ(Occurrences(ReadFile(collect_log), "alert (rule-bar): rule premium: 201 barred"), 1u)
      << ReadFile(collect_log) << "standard output and error:\n" << ReadFile(dir / "collect.out");
}

TEST_F(StoreFaultTest, ARestartBetweenACallAndItsBarQueuesTheBarOnce) {
  std::unique_ptr<DatabaseLock> lock;
  RestartBetweenTheCallAndItsBar(
      [&] { lock = std::make_unique<DatabaseLock>(database, "BEGIN IMMEDIATE"); },
      [&] { lock.reset(); });
}

TEST_F(StoreFaultTest, CallsHeldAtAKillAreStoredOnceByTheNextStart) {
  KilledWhileHoldingThenRestarted({}, DefaultSpool(), "from an earlier run");
}

// Earlier versions kept every exchange's spool in DATABASE.spool: a host
// of this version takes in what one left there.
TEST_F(StoreFaultTest, CallsHeldInTheSpoolFileOfEarlierVersionsAreStoredOnceByTheNextStart) {
  KilledWhileHoldingThenRestarted({"--spool", database + ".spool"}, database + ".spool",
                                  "(the default of earlier versions, shared by every exchange");
  EXPECT_FALSE(std::filesystem::exists(database + ".spool"));
}

// The spool file is removed while it holds calls; the host writes them
// again into a new file at the path, and a kill -9 after that loses none.
TEST_F(StoreFaultTest, ASpoolFileRemovedWhileItHoldsCallsLosesNoneAtAKill) {
  constexpr int kRecords = 30;
  auto host = StartCollecting(kRecords, 6, 27);
  const std::string spool = DefaultSpool();
  {
    DatabaseLock lock(database);
    ASSERT_TRUE(WaitUntil([&] { return CountLines(spool) >= 2; }, seconds(20)))
        << ReadFile(log_file);
    std::filesystem::remove(spool);
    // The new file holds calls, and the host has taken every line sent so
    // far: a line still on its way at the kill is the one loss a kill may
    // cause, and not this test's subject.
    ASSERT_TRUE(WaitUntil(
        [&] {
          const long long held = CountLines(spool);
          const auto stored = static_cast<long long>(OpenDatabase()->ListLines("").size());
          return held >= 4 && stored + held == CountLines(sent);
        },
        seconds(20)))
        << ReadFile(log_file);
    host->Signal(SIGKILL);
    ASSERT_EQ(host->Wait(seconds(5)), 128 + SIGKILL);
  }
  EXPECT_EQ(Occurrences(ReadFile(log_file), "spool file " + spool + " was removed"), 1u)
      << ReadFile(log_file);
  host = StartHost({"--mode", "collect"});
  EndAndCompare(*host, kRecords, false);
  EXPECT_THAT(ReadFile(log_file), HasSubstr("from an earlier run"));
}

// Two exchanges' collectors on one database file, each on its default
// spool: both spool while the database is locked, and every call of each
// reaches the store once. A third host given one of their spools is
// refused, the holder named.
TEST_F(StoreFaultTest, EachCollectorOnADatabaseHasASpoolOfItsOwn) {
  constexpr int kRecords = 30;
  struct Site {
    std::string name, seed, folder;
    std::unique_ptr<ChildProcess> sim, host;
    std::string sent() const { return folder + "/sent.txt"; }
  };
  Site sites[] = {{"zagreb-1", "21", dir / "zagreb-1", nullptr, nullptr},
                  {"split-2", "22", dir / "split-2", nullptr, nullptr}};
  MakeDatabase();
  for (Site& s : sites) {
    std::filesystem::create_directory(s.folder);
    std::filesystem::copy_file(PBXHOST_PATH, s.folder + "/pbxhost");
    s.sim = StartSimulatorAt(s.folder + "/exchange", s.folder + "/pbxsim.out",
                             {"--generate", "--seed", s.seed, "--count", std::to_string(kRecords),
                              "--rate", "5", "--sent-file", s.sent()});
    std::vector<std::string> argv =
        HostRun({"--mode", "collect", "--exchange", s.name, "--channel",
                 "pty:" + s.folder + "/exchange", "--log", s.folder + "/pbxhost.log"});
    argv[0] = s.folder + "/pbxhost";
    s.host = std::make_unique<ChildProcess>(argv, s.folder + "/pbxhost.out", clock);
    ASSERT_TRUE(s.host->started()) << s.host->error();
  }
  for (Site& s : sites) {
    ASSERT_TRUE(WaitUntil([&] { return StoredCalls(s.name) >= 2; }, seconds(20)))
        << ReadFile(s.folder + "/pbxhost.log");
  }
  {
    DatabaseLock lock(database);
    for (Site& s : sites) {
      SCOPED_TRACE(s.name);
      EXPECT_TRUE(WaitUntil(
          [&] {
            return ReadFile(s.folder + "/pbxhost.log").find("billing store failed") !=
                       std::string::npos &&
                   CountLines(DefaultSpool(s.name)) >= 3;
          },
          seconds(20)))
          << ReadFile(s.folder + "/pbxhost.log");
    }
  }
  std::filesystem::remove(dir / "pbxhost.out");
  EXPECT_EQ(RunToEnd(HostRun({"--mode", "collect", "--exchange", "third", "--channel",
                              "pty:" + dir / "no-exchange", "--spool",
                              DefaultSpool(sites[0].name)}),
                     seconds(10)),
            1);
  const std::string refused = ReadFile(dir / "pbxhost.out");
  EXPECT_THAT(refused, HasSubstr("the spool file " + DefaultSpool(sites[0].name) +
                                 " is in use by another host: pid " +
                                 std::to_string(sites[0].host->pid()) + " on " + HostName()));
  for (Site& s : sites) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(WaitUntil([&] { return CountLines(s.sent()) == kRecords; }, seconds(30)));
    const auto expected = OutgoingCalls(s.sent());
    EXPECT_TRUE(WaitUntil(
        [&] { return StoredCalls(s.name) == static_cast<long long>(expected.size()); },
        seconds(20)))
        << ReadFile(s.folder + "/pbxhost.log");
    EXPECT_EQ(s.host->Terminate(), 0);
    ExpectRowsMatch(expected, s.name);
    EXPECT_EQ(OpenDatabase()->ListLines(s.name).size(), static_cast<size_t>(kRecords));
    EXPECT_THAT(ReadFile(s.folder + "/pbxhost.log"), HasSubstr("works again"));
  }
}

// A collector started while another process holds the database's write
// lock starts on the spool, as one whose server is away does, and every
// call goes in once the lock is let go of.
TEST_F(StoreFaultTest, ACollectorStartedWhileTheDatabaseIsLockedLosesNoCall) {
  constexpr int kRecords = 24;
  MakeDatabase();
  auto sim = StartSimulator({"--generate", "--seed", "25", "--count", std::to_string(kRecords),
                             "--rate", "4", "--sent-file", sent});
  std::unique_ptr<ChildProcess> host;
  {
    DatabaseLock lock(database, "BEGIN IMMEDIATE");
    host = StartHost({"--mode", "collect"});
    ASSERT_TRUE(WaitUntil([&] { return StoreFailed() && CountLines(DefaultSpool()) >= 3; },
                          seconds(20)))
        << ReadFile(dir / "pbxhost.out") << ReadFile(log_file);
    EXPECT_TRUE(host->running()) << ReadFile(dir / "pbxhost.out");
  }
  EndAndCompare(*host, kRecords);
  const std::string log = ReadFile(log_file);
  EXPECT_EQ(Occurrences(log, "billing store failed"), 1u) << log;
  EXPECT_THAT(log, HasSubstr("database is locked"));
  EXPECT_EQ(Occurrences(log, "billing store works again"), 1u) << log;
  EXPECT_EQ(OpenDatabase()->ListLines("").size(), static_cast<size_t>(kRecords));
}

TEST_F(StoreFaultTest, DatabasesThatCannotBeUsedAreRefusedAndOnlyRunMakesOne) {
  WriteFile(dir / "text.db", std::string(8192, 'x'), 0640);
  const struct {
    std::string path;
    const char* message;
  } kCases[] = {
      {dir / "text.db", "not a database"},
      {dir / "no-such-dir/pbxhost.db", "cannot create the database"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    std::filesystem::remove(dir / "pbxhost.out");
    // No simulator: a host that went on to the channel would say so.
    EXPECT_EQ(RunToEnd(HostRun({"--database", c.path}), seconds(10)), 1);
    const std::string out = ReadFile(dir / "pbxhost.out");
    EXPECT_THAT(out, HasSubstr(c.message));
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }
  // Only `run` and `demo` make a database: a mistyped path is an error.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{host_exe, "requests", "--database", dir / "mistyped.db"},
        std::vector<std::string>{host_exe, "request", "permit", "201", "--category", "5",
                                 "--database", dir / "mistyped.db"}}) {
    SCOPED_TRACE(args[1]);
    EXPECT_NE(RunToEnd(args, seconds(10)), 0);
    EXPECT_THAT(ReadFile(dir / "pbxhost.out"), HasSubstr("no database at " + dir / "mistyped.db"));
    EXPECT_FALSE(std::filesystem::exists(dir / "mistyped.db"));
  }
  SmallFileSystem fs(dir / "fs", "1m");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a small file system here: " << fs.error();
  {
    OpenOptions create;
    create.create = true;
    OpenStore(dir / "fs/pbxhost.db", create);
  }
  ASSERT_TRUE(fs.ReadOnly(true));
  std::filesystem::remove(dir / "pbxhost.out");
  EXPECT_EQ(RunToEnd(HostRun({"--database", dir / "fs/pbxhost.db", "--spool", dir / "spool"}),
                     seconds(10)),
            1);
  EXPECT_THAT(ReadFile(dir / "pbxhost.out"), HasSubstr("read-only"));
  ASSERT_TRUE(fs.ReadOnly(false));
}

// One command host per exchange, the second refused while the first
// lives; once it is killed, the next one takes over its lease.
void StoreFaultTest::OneCommandHostPerExchange() {
  auto sim = StartSimulator({"--categories-file", dir / "categories.txt", "--sign-on-file",
                             sign_on});
  MakeDatabase();
  auto first = StartHost({"--mode", "command", "--sign-on-file", sign_on});
  // Its status row is written once it holds the lease.
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const HostStatus& h : OpenDatabase()->ReadHostStatus()) {
          if (h.mode == "command" && h.pid == first->pid()) return true;
        }
        return false;
      },
      seconds(10)));
  EXPECT_EQ(RunToEnd(HostRun({"--mode", "command", "--until-idle", "--sign-on-file", sign_on})),
            1);
  const std::string refused = ReadFile(dir / "pbxhost.out");
  EXPECT_THAT(refused, HasSubstr("another command host serves exchange"));
  EXPECT_THAT(refused, HasSubstr("pid " + std::to_string(first->pid())));
  // A collection host on the same database and exchange runs beside it.
  ChildProcess records_sim({PBXSIM_PATH, "--pty", "--link", dir / "records", "--ready-file",
                            dir / "records.ready", "--generate", "--seed", "31", "--count", "6",
                            "--rate", "0", "--sent-file", sent},
                           dir / "records-sim.out", clock);
  ASSERT_TRUE(WaitForFileLine(dir / "records.ready", seconds(10), clock).has_value());
  std::vector<std::string> collect = HostRun({"--mode", "collect", "--channel",
                                              "pty:" + dir / "records", "--log",
                                              dir / "collect.log"});
  ChildProcess collector(collect, dir / "collect.out", clock);
  ASSERT_TRUE(WaitUntil([&] { return CountLines(sent) == 6; }, seconds(20)));
  const long long outgoing = static_cast<long long>(OutgoingCalls(sent).size());
  EXPECT_TRUE(WaitUntil([&] { return StoredCalls() == outgoing; }, seconds(10)))
      << ReadFile(dir / "collect.log");
  EXPECT_EQ(collector.Terminate(), 0);
  // Requests still queue, and the holder carries them out once.
  Queue("permit", "201", "5");
  EXPECT_TRUE(WaitUntil([&] { return Requests()[0].state == "finished"; }, seconds(15)));
  EXPECT_EQ(Requests()[0].outcome, Outcome::kExecuted);

  first->Signal(SIGKILL);
  ASSERT_EQ(first->Wait(seconds(5)), 128 + SIGKILL);
  Queue("bar", "202", "3");
  EXPECT_EQ(RunToEnd(HostRun({"--mode", "command", "--until-idle", "--sign-on-file", sign_on})),
            0)
      << ReadFile(dir / "pbxhost.out");
  const std::vector<Request> r = Requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].outcome, Outcome::kExecuted);
  EXPECT_EQ(r[0].attempts, 0) << "the first request was not sent again";
  EXPECT_TRUE(WaitUntil([&] { return Category("202") == "3"; }, seconds(5)));
}

TEST_F(StoreFaultTest, OneCommandHostPerExchangeAndADeadOnesLeaseIsTakenOver) {
  OneCommandHostPerExchange();
}

TEST_F(StoreFaultTest, ARowPutInByHandThatRequestWouldRefuseIsNotSent) {
  auto sim = StartSimulator({"--echo", "--categories-file", dir / "categories.txt"});
  const std::string before = Category("207");
  MakeDatabase();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "INSERT INTO requests (exchange, code, directory_number, "
                                 "category, queued_at) VALUES (?1, '67', '207', ?2, 'now')",
                                 -1, &insert, nullptr),
              SQLITE_OK);
    const std::string exchange = HostName();  // the default exchange
    for (const char* category : {"EXECUTED", "3\r\nX"}) {
      sqlite3_bind_text(insert, 1, exchange.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, category, -1, SQLITE_STATIC);
      ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }
  EXPECT_EQ(RunToEnd(HostRun({"--mode", "command", "--until-idle", "--echo-mode", "true"})), 0)
      << ReadFile(dir / "pbxhost.out");
  for (const Request& r : Requests()) {
    SCOPED_TRACE(r.category);
    EXPECT_EQ(r.state, "finished");
    EXPECT_EQ(r.outcome, Outcome::kNotSent);
    EXPECT_THAT(r.last_message, HasSubstr("not sent"));
  }
  EXPECT_EQ(Category("207"), before) << "nothing reached the exchange";
  EXPECT_THAT(ReadFile(log_file), HasSubstr("no sign-on texts are configured"));
}

// The same faults with a PostgreSQL server: a cluster of the test's own,
// since the test stops it.
class PgStoreFaultTest : public StoreFaultTest {
 protected:
  void SetUp() override {
    StoreFaultTest::SetUp();
    UsePostgresql(cluster);
  }
  testing::PgCluster cluster;
};

// The server goes away while records flow, until ten record lines are
// waiting in the spool, and comes back. (How the store spaces its attempts
// to reach a server that stays away is PgStoreTest's, on a clock of its
// own.)
TEST_F(PgStoreFaultTest, TheServerAwayWhileRecordsFlowLosesNoCall) {
  CollectThrough(30, 6, [&] {
    cluster.Stop();
    EXPECT_TRUE(WaitUntilSpooled(10)) << ReadFile(log_file);
    cluster.Start();
  });
}

TEST_F(PgStoreFaultTest, ARestartBetweenACallAndItsBarQueuesTheBarOnce) {
  RestartBetweenTheCallAndItsBar([&] { cluster.Stop(); }, [&] { cluster.Start(); });
}

TEST_F(PgStoreFaultTest, OneCommandHostPerExchangeAndADeadOnesLeaseIsTakenOver) {
  OneCommandHostPerExchange();
}

// A collector started while the server is down reads from the start and
// holds the calls in the spool until the server is up.
TEST_F(PgStoreFaultTest, ACollectorStartedWhileTheServerIsDownLosesNoCall) {
  constexpr int kRecords = 24;
  auto sim = StartSimulator({"--generate", "--seed", "23", "--count", std::to_string(kRecords),
                             "--rate", "4", "--sent-file", sent});
  cluster.Stop();
  auto host = StartHost({"--mode", "collect"});
  ASSERT_TRUE(WaitUntil([&] { return CountLines(sent) >= 6; }, seconds(20)))
      << ReadFile(dir / "pbxhost.out");
  EXPECT_TRUE(host->running()) << ReadFile(dir / "pbxhost.out");
  cluster.Start();
  EndAndCompare(*host, kRecords);
  const std::string log = ReadFile(log_file);
  EXPECT_EQ(Occurrences(log, "billing store failed"), 1u) << log;
  EXPECT_EQ(Occurrences(log, "billing store works again"), 1u) << log;
  EXPECT_EQ(OpenDatabase()->ListLines("").size(), static_cast<size_t>(kRecords));
}


// A link of `delay` each way between the hosts and the server: a forwarder
// from a Unix socket of its own to the server's, each chunk read held back
// `delay` before it is written on.
class DelayingProxy {
 public:
  DelayingProxy(const std::string& listen_path, const std::string& server_path,
                milliseconds delay)
      : server_path_(server_path), delay_(delay) {
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un at = Address(listen_path);
    ok_ = listen_ >= 0 && bind(listen_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
          listen(listen_, 16) == 0;
    thread_ = std::thread([this] { Loop(); });
  }
  ~DelayingProxy() {
    stop_ = true;
    thread_.join();
    for (Link& l : links_) {
      close(l.client);
      close(l.server);
    }
    close(listen_);
  }
  bool ok() const { return ok_; }

 private:
  struct Chunk {
    std::chrono::steady_clock::time_point due;
    std::string bytes;
  };
  struct Link {
    int client = -1, server = -1;
    std::deque<Chunk> up, down;  // to the server, to the client
    bool ended = false;
  };
  static sockaddr_un Address(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return a;
  }
  static bool WriteAll(int fd, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  void Loop() {
    while (!stop_) {
      std::vector<pollfd> fds = {{listen_, POLLIN, 0}};
      for (const Link& l : links_) {
        fds.push_back({l.client, POLLIN, 0});
        fds.push_back({l.server, POLLIN, 0});
      }
      poll(fds.data(), fds.size(), 5);
      const auto now = std::chrono::steady_clock::now();
      if (fds[0].revents & POLLIN) {
        Link l;
        l.client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        l.server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un to = Address(server_path_);
        if (l.client >= 0 &&
            connect(l.server, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
          links_.push_back(std::move(l));
        } else {
          close(l.client);
          close(l.server);
        }
      }
      for (size_t i = 0; i < links_.size() && 1 + 2 * i + 1 < fds.size(); ++i) {
        Link& l = links_[i];
        const auto take = [&](const pollfd& p, std::deque<Chunk>& into) {
          if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) return;
          char buffer[65536];
          const ssize_t n = read(p.fd, buffer, sizeof buffer);
          if (n <= 0) {
            l.ended = true;
            return;
          }
          into.push_back({now + delay_, std::string(buffer, static_cast<size_t>(n))});
        };
        take(fds[1 + 2 * i], l.up);
        take(fds[2 + 2 * i], l.down);
      }
      for (Link& l : links_) {
        while (!l.up.empty() && l.up.front().due <= now) {
          if (!WriteAll(l.server, l.up.front().bytes)) l.ended = true;
          l.up.pop_front();
        }
        while (!l.down.empty() && l.down.front().due <= now) {
          if (!WriteAll(l.client, l.down.front().bytes)) l.ended = true;
          l.down.pop_front();
        }
      }
      for (size_t i = 0; i < links_.size();) {
        Link& l = links_[i];
        if (l.ended && l.up.empty() && l.down.empty()) {
          close(l.client);
          close(l.server);
          links_.erase(links_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          ++i;
        }
      }
    }
  }

  const std::string server_path_;
  const milliseconds delay_;
  int listen_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::vector<Link> links_;
  std::thread thread_;
};

// A collector whose PostgreSQL server is 200 ms away (100 ms each way),
// sent record lines at 185 a second, as a 115200-baud line can.
class RemoteStoreTest : public EndToEnd {
 protected:
  static constexpr int kLinesPerSecond = 185;
  void SetUp() override {
    EndToEnd::SetUp();
    UsePostgresql(cluster);
    // The URI names the server's folder and port: the proxy's socket in a
    // folder of its own takes its place.
    const std::string port = database.substr(database.find("port=") + 5);
    const std::string port_number = port.substr(0, port.find('&'));
    const std::string server_dir = cluster.dir();
    std::filesystem::create_directory(proxy_dir);
    proxy = std::make_unique<DelayingProxy>(proxy_dir + "/.s.PGSQL." + port_number,
                                            server_dir + "/.s.PGSQL." + port_number,
                                            milliseconds(100));
    ASSERT_TRUE(proxy->ok());
    remote = database;
    const size_t host_at = remote.find("host=") + 5;
    remote.replace(host_at, remote.find('&', host_at) - host_at, proxy_dir);
    MakeDatabase();  // the test reads the server directly, without the delay
  }
  std::unique_ptr<ChildProcess> StartRemoteCollector() {
    return StartHost({"--mode", "collect", "--database", remote});
  }
  // The line keys the server has, and those the spool's file holds.
  std::set<std::string> LinesAccepted() const {
    std::set<std::string> keys;
    for (const RecordLine& l : OpenDatabase()->ListLines("")) keys.insert(l.key);
    std::istringstream in(ReadFile(spool));
    std::string text;
    while (std::getline(in, text)) {
      RecordLine l;
      CallRecord c;
      bool has_line = false, has_call = false;
      if (DecodeSpoolEntry(text, &l, &has_line, &c, &has_call) && has_line) keys.insert(l.key);
    }
    return keys;
  }

  testing::PgCluster cluster;
  std::string proxy_dir = dir / "link";
  std::unique_ptr<DelayingProxy> proxy;
  std::string remote;  // the server through the proxy
  std::string spool = dir / "pbxhost.spool";
};

TEST_F(RemoteStoreTest, ACollectorKeepsUpWithTheLineAndStoresEveryCallInOrder) {
  constexpr int kRecords = kLinesPerSecond * 8;
  // The collector's start (connecting, checking the schema) takes a few
  // round trips of its own before it reads the line: the first record
  // comes once it is done.
  auto sim = StartSimulator({"--generate", "--seed", "41", "--count", std::to_string(kRecords),
                             "--rate", std::to_string(kLinesPerSecond), "--start-delay", "5000",
                             "--sent-file", sent});
  auto host = StartRemoteCollector();
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(log_file).find("collection mode") !=
                                     std::string::npos; },
                        seconds(20)));
  // When the line sent its n-th line, and when the server had n lines.
  std::vector<double> sent_at, stored_at;
  const auto reader = OpenDatabase();
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  long long behind = 0;
  for (;;) {
    const long long sent_lines = CountLines(sent);
    const auto stored_lines = static_cast<long long>(reader->ListLines("").size());
    while (static_cast<long long>(sent_at.size()) < sent_lines) sent_at.push_back(elapsed());
    while (static_cast<long long>(stored_at.size()) < stored_lines) stored_at.push_back(elapsed());
    behind = std::max(behind, sent_lines - stored_lines);
    if (stored_lines >= kRecords || elapsed() > 60) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  double delay = 0;
  for (size_t n = 0; n < stored_at.size() && n < sent_at.size(); ++n) {
    delay = std::max(delay, stored_at[n] - sent_at[n]);
  }
  std::printf("%d lines at %d/s over a 200 ms round trip: at most %lld lines behind, the "
              "longest from the line to the server %.2f s\n",
              kRecords, kLinesPerSecond, behind, delay);
  ASSERT_EQ(stored_at.size(), static_cast<size_t>(kRecords)) << ReadFile(log_file);
  // A collector that kept pace is behind by what a second and a round trip
  // bring, not by a backlog that grows with the run; the bound leaves room
  // for a loaded machine.
  EXPECT_LT(behind, 3 * kLinesPerSecond);
  EXPECT_EQ(host->Terminate(), 0);
  ExpectRowsMatch(OutgoingCalls(sent));
  const std::string log = ReadFile(log_file);
  EXPECT_EQ(Occurrences(log, "billing store failed"), 0u) << log;
}

// Killed at random moments while batches are on their way, several times:
// the journal is the truth until the server has each entry, so the next
// start ships what is left, and nothing is lost or stored twice.
TEST_F(RemoteStoreTest, KilledWhileShippingLosesNothingAndStoresNothingTwice) {
  constexpr int kRounds = 4;
  constexpr int kPerRound = kLinesPerSecond * 2;
  std::mt19937 random(20261225);
  std::vector<ExpectedCall> expected;
  int killed_holding = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string sent_file = dir / ("sent-" + std::to_string(round) + ".txt");
    auto host = StartRemoteCollector();
    auto sim = StartSimulator({"--generate", "--seed", std::to_string(50 + round), "--count",
                               std::to_string(kPerRound), "--rate",
                               std::to_string(kLinesPerSecond), "--sent-file", sent_file});
    ASSERT_TRUE(WaitUntil([&] { return CountLines(sent_file) == kPerRound; }, seconds(30)));
    // Every line sent is accepted (in the server or the journal) before
    // the kill: the one loss a kill may cause is a line on its way in.
    const size_t total = static_cast<size_t>(kPerRound * (round + 1));
    ASSERT_TRUE(WaitUntil([&] { return LinesAccepted().size() >= total; }, seconds(10)))
        << ReadFile(log_file);
    // Within the last batch's round trip: it is on its way, or just in.
    std::this_thread::sleep_for(milliseconds(random() % 150));
    host->Signal(SIGKILL);
    ASSERT_EQ(host->Wait(seconds(5)), 128 + SIGKILL);
    if (std::filesystem::file_size(spool) > 0) ++killed_holding;
    EXPECT_EQ(sim->Terminate(), 0);
    for (const ExpectedCall& c : OutgoingCalls(sent_file)) expected.push_back(c);
  }
  // The last run ships what the last kill left, then a few more lines.
  auto host = StartRemoteCollector();
  auto sim = StartSimulator({"--generate", "--seed", "99", "--count", "37", "--rate",
                             std::to_string(kLinesPerSecond), "--sent-file", sent});
  ASSERT_TRUE(WaitUntil([&] { return CountLines(sent) == 37; }, seconds(30)));
  for (const ExpectedCall& c : OutgoingCalls(sent)) expected.push_back(c);
  const size_t total = static_cast<size_t>(kPerRound * kRounds + 37);
  EXPECT_TRUE(WaitUntil([&] { return OpenDatabase()->ListLines("").size() >= total; },
                        seconds(30)))
      << ReadFile(log_file);
  EXPECT_EQ(host->Terminate(), 0);
  std::printf("%d kills, %d of them with entries in the journal\n", kRounds, killed_holding);
  EXPECT_GT(killed_holding, 0) << "no kill came while batches were on their way";
  EXPECT_EQ(OpenDatabase()->ListLines("").size(), total);
  ExpectRowsMatch(expected);
}

}  // namespace
}  // namespace pbxhost
