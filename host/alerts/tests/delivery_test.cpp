// Delivering the outbox to a real mail server (aiosmtpd, started by the
// test) and a local HTTP receiver (a Python script that checks the
// signature with its own HMAC): what arrives, outages, retries, a kill
// between sending and recording, and secrets kept out of the log.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/alerts/alerts.h"
#include "testkit/fake_clock.h"
#include "testkit/test_dir.h"

namespace pbxhost::alerts {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::ReadFile;
using testing::TestDir;
using testing::WriteFile;

constexpr const char* kPython = PBXHOST_PYTHON;
const std::string kScripts = PBXHOST_ALERTS_TEST_DIR;
constexpr const char* kPassword = "s3cret-Pa55word";
constexpr const char* kWebhookSecret = "hook-key-4f1c2b9a";

// A port nobody listens on now.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t size = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  close(fd);
  return ntohs(a.sin_port);
}

bool HaveAiosmtpd() {
  const std::string command = std::string(kPython) + " -c 'import aiosmtpd' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

// The files of `folder` whose names end in `suffix`, sorted.
std::vector<std::string> Files(const std::string& folder, const std::string& suffix) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.size() > suffix.size() && name.ends_with(suffix) && name.find(".tmp") == std::string::npos) {
      out.push_back(e.path().string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Waits (real time) until `done` holds, for at most `limit`.
template <typename F>
bool WaitFor(F done, std::chrono::milliseconds limit = 20s) {
  SystemClock real;
  const auto until = real.Steady() + limit;
  while (!done()) {
    if (real.Steady() > until) return false;
    real.Sleep(20ms);
  }
  return true;
}

// One of the test's servers: a Python script, ready once it said so.
class Server {
 public:
  Server(const std::vector<std::string>& argv, const std::string& output) : output_(output) {
    process_ = std::make_unique<ChildProcess>(argv, output, clock_);
    ready_ = WaitFor([&] { return ReadFile(output_).find("ready") != std::string::npos; });
  }
  bool ready() const { return ready_; }
  void Kill() { process_.reset(); }

 private:
  SystemClock clock_;
  std::string output_;
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveAiosmtpd()) GTEST_SKIP() << "python3-aiosmtpd is not installed";
    std::filesystem::create_directory(mail);
    std::filesystem::create_directory(hooks);
    WriteFile(dir / "credentials", std::string("alerts\n") + kPassword + "\n", 0600);
    WriteFile(dir / "webhook.key", std::string(kWebhookSecret) + "\n", 0600);
    settings.database = dir / "pbxhost.db";
    settings.exchange = "central";
    settings.alerts.smtp_url = "smtp://127.0.0.1:" + std::to_string(smtp_port);
    settings.alerts.from = "pbxhost@example.com";
    settings.alerts.to = {"ops@example.com", "boss@example.org"};
    settings.alerts.credentials_file = dir / "credentials";
    settings.alerts.webhook_url = "http://127.0.0.1:" + std::to_string(hook_port) + "/alerts";
    settings.alerts.webhook_secret_file = dir / "webhook.key";
    store = Open();
  }

  std::unique_ptr<Store> Open() {
    OpenOptions o;
    o.create = true;
    o.clock = &clock;
    o.exchange = "central";
    return OpenStore(settings.database, o);
  }

  std::unique_ptr<Server> StartSmtp(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {kPython, kScripts + "/smtp_sink.py", "--port",
                                     std::to_string(smtp_port), "--folder", mail,
                                     "--user", "alerts", "--password", kPassword};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto server = std::make_unique<Server>(argv, dir / ("smtp-" + std::to_string(++starts) + ".out"));
    EXPECT_TRUE(server->ready()) << ReadFile(dir / ("smtp-" + std::to_string(starts) + ".out"));
    return server;
  }

  std::unique_ptr<Server> StartWebhook(int fail_first = 0) {
    auto server = std::make_unique<Server>(
        std::vector<std::string>{kPython, kScripts + "/webhook_receiver.py", "--port",
                                 std::to_string(hook_port), "--folder", hooks, "--secret-file",
                                 dir / "webhook.key", "--fail", std::to_string(fail_first)},
        dir / "webhook.out");
    EXPECT_TRUE(server->ready()) << ReadFile(dir / "webhook.out");
    return server;
  }

  // The senders of the settings, as the loop is given them.
  std::vector<AlertSender*> Senders() {
    owned = MakeSenders(settings.alerts);
    std::vector<AlertSender*> out;
    for (const auto& s : owned) out.push_back(s.get());
    return out;
  }

  PassResult Pass() { return DeliverDue(*store, Senders(), clock, logger); }

  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(log_mutex);
    return log;
  }

  NewAlert SomeAlert(const std::string& key = "budget:Sales:2026-03:warn") {
    NewAlert a;
    a.key = key;
    a.exchange = "central";
    a.kind = "budget-warn";
    a.subject = "Budžet Prodaja: 80 % potrošeno";
    a.body = "The budget Sales spent 80.00 EUR of 100.00 EUR.\nŽurno: provjerite lokale 201-219.";
    return a;
  }

  TestDir dir;
  const std::string mail = dir / "mail";
  const std::string hooks = dir / "hooks";
  const int smtp_port = FreePort();
  const int hook_port = FreePort();
  int starts = 0;
  FakeClock clock;
  Settings settings;
  std::unique_ptr<Store> store;
  std::vector<std::unique_ptr<AlertSender>> owned;
  std::mutex log_mutex;
  std::vector<std::string> log;
  AlertLog logger = [this](const std::string& line) {
    std::lock_guard<std::mutex> lock(log_mutex);
    log.push_back(line);
  };
};

// A message's header value, unfolded ("" when it has none).
std::string HeaderOf(const std::string& message, const std::string& name) {
  const size_t at = message.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  size_t end = at + 2;
  std::string value;
  for (;;) {
    const size_t line_end = message.find("\r\n", end);
    value += message.substr(end, line_end - end);
    end = line_end + 2;
    if (message[end] != ' ' && message[end] != '\t') break;
  }
  return value.substr(name.size() + 2);
}

// Python's own e-mail parser reads a received message back: its subject
// decoded into FILE.subject, its body decoded into FILE.body (LF line
// ends).
constexpr const char* kReadMail = R"(
import email, email.header, sys
m = email.message_from_binary_file(open(sys.argv[1], "rb"))
subject = str(email.header.make_header(email.header.decode_header(m["Subject"])))
open(sys.argv[1] + ".subject", "w", encoding="utf-8").write(subject)
body = m.get_payload(decode=True).decode(m.get_content_charset())
open(sys.argv[1] + ".body", "w", encoding="utf-8").write(body.replace("\r\n", "\n"))
)";

std::string DecodedSubject(const std::string& file) {
  WriteFile(file + ".py", kReadMail);
  const std::string command = std::string(kPython) + " " + file + ".py " + file;
  if (std::system(command.c_str()) != 0) return "(cannot parse)";
  return ReadFile(file + ".subject");
}

TEST_F(DeliveryTest, AnAlertReachesTheMailServerAndTheWebhookAsSent) {
  auto smtp = StartSmtp();
  auto hook = StartWebhook();
  const std::int64_t id = store->AddAlert(SomeAlert(), nullptr);
  const PassResult r = Pass();
  EXPECT_EQ(r.sent, 2);
  EXPECT_EQ(r.failed, 0);

  const std::vector<std::string> messages = Files(mail, ".eml");
  ASSERT_EQ(messages.size(), 1u);
  const std::string m = "\r\n" + ReadFile(messages[0]);
  EXPECT_EQ(HeaderOf(m, "From"), "pbxhost@example.com");
  EXPECT_EQ(HeaderOf(m, "To"), "ops@example.com, boss@example.org");
  EXPECT_EQ(HeaderOf(m, "Message-ID").rfind("<pbxhost-alert-" + std::to_string(id) + "-", 0), 0u);
  EXPECT_EQ(HeaderOf(m, "Date"), MailDate(clock.Now()));
  EXPECT_EQ(HeaderOf(m, "Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(DecodedSubject(messages[0]), SomeAlert().subject);
  const std::string body = ReadFile(messages[0] + ".body");
  EXPECT_EQ(body.rfind(SomeAlert().body, 0), 0u) << body;
  const nlohmann::json envelope = nlohmann::json::parse(ReadFile(Files(mail, ".json")[0]));
  EXPECT_EQ(envelope["from"], "pbxhost@example.com");
  EXPECT_EQ(envelope["to"], (nlohmann::json{"ops@example.com", "boss@example.org"}));
  EXPECT_EQ(envelope["login"], "alerts");  // logged in with the credentials file's user

  const std::vector<std::string> posts = Files(hooks, ".meta.json");
  ASSERT_EQ(posts.size(), 1u);
  const nlohmann::json meta = nlohmann::json::parse(ReadFile(posts[0]));
  EXPECT_TRUE(meta["valid"].get<bool>()) << meta.dump();
  EXPECT_EQ(meta["path"], "/alerts");
  EXPECT_EQ(meta["content_type"], "application/json; charset=utf-8");
  const nlohmann::json posted = nlohmann::json::parse(ReadFile(Files(hooks, ".json")[0]));
  EXPECT_EQ(posted["id"], id);
  EXPECT_EQ(posted["subject"], SomeAlert().subject);
  EXPECT_EQ(posted["body"], SomeAlert().body);

  const Alert a = *store->GetAlert(id);
  EXPECT_NE(a.email_sent_at, "");
  EXPECT_NE(a.webhook_sent_at, "");
  EXPECT_TRUE(a.open());  // delivered; open until a person acknowledges it
  clock.Advance(2h);
  EXPECT_EQ(Pass().sent, 0);
  EXPECT_EQ(Files(mail, ".eml").size(), 1u);
  EXPECT_EQ(Files(hooks, ".meta.json").size(), 1u);
}

TEST_F(DeliveryTest, AnAlertAddedTwiceIsSentOnce) {
  auto smtp = StartSmtp();
  auto hook = StartWebhook();
  store->AddAlert(SomeAlert(), nullptr);
  Pass();
  store->AddAlert(SomeAlert(), nullptr);  // the same action raised again
  clock.Advance(1min);
  Pass();
  EXPECT_EQ(store->ListAlerts(false).size(), 1u);
  EXPECT_EQ(Files(mail, ".eml").size(), 1u);
  EXPECT_EQ(Files(hooks, ".meta.json").size(), 1u);
}

// The mail server away for a while: attempts fail and wait their
// back-off; once it is back the alert goes out once.
TEST_F(DeliveryTest, AMailServerDownForAWhileGetsTheAlertOnceItIsBack) {
  settings.alerts.webhook_url.clear();
  settings.alerts.webhook_secret_file.clear();
  const std::int64_t id = store->AddAlert(SomeAlert(), nullptr);
  const struct {
    std::chrono::seconds advance;  // before the pass
    int failed;
    int attempts;  // after it
  } kDown[] = {{0s, 1, 1}, {10s, 0, 1}, {20s, 1, 2}, {59s, 0, 2}, {1s, 1, 3}};
  for (const auto& c : kDown) {
    SCOPED_TRACE(c.advance.count());
    clock.Advance(c.advance);
    const PassResult r = Pass();
    EXPECT_EQ(r.sent, 0);
    EXPECT_EQ(r.failed, c.failed);
    EXPECT_EQ(store->GetAlert(id)->attempts, c.attempts);
  }
  EXPECT_NE(store->GetAlert(id)->last_error.find("e-mail: "), std::string::npos);

  auto smtp = StartSmtp();
  EXPECT_EQ(Pass().sent, 0);  // still waiting its back-off of 120 s
  clock.Advance(120s);
  EXPECT_EQ(Pass().sent, 1);
  for (int i = 0; i < 3; ++i) {
    clock.Advance(1h);
    EXPECT_EQ(Pass().sent, 0);
  }
  EXPECT_EQ(Files(mail, ".eml").size(), 1u);
  EXPECT_EQ(store->GetAlert(id)->attempts, 3);
}

// Each channel on its own: the mail goes at once, the webhook that
// answered 500 is tried again after its back-off, and the mail is not sent
// again meanwhile.
TEST_F(DeliveryTest, AChannelThatTookTheAlertIsNotGivenItAgainWhileAnotherRetries) {
  auto smtp = StartSmtp();
  auto hook = StartWebhook(/*fail_first=*/1);
  const std::int64_t id = store->AddAlert(SomeAlert(), nullptr);
  PassResult r = Pass();
  EXPECT_EQ(r.sent, 1);
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(store->GetAlert(id)->last_error, "webhook: the receiver answered HTTP 500");
  clock.Advance(30s);
  r = Pass();
  EXPECT_EQ(r.sent, 1);
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(Files(mail, ".eml").size(), 1u);
  ASSERT_EQ(Files(hooks, ".meta.json").size(), 1u);
  EXPECT_TRUE(nlohmann::json::parse(ReadFile(Files(hooks, ".meta.json")[0]))["valid"].get<bool>());
}

// The loop itself, on its own thread: it survives the outage, delivers once
// the server is back, and sends nothing more however long it runs on.
TEST_F(DeliveryTest, TheLoopKeepsTryingThroughAnOutageAndDeliversOnce) {
  settings.alerts.webhook_url.clear();
  settings.alerts.webhook_secret_file.clear();
  const std::int64_t id = store->AddAlert(SomeAlert(), nullptr);
  StopFlag stop;
  const std::vector<AlertSender*> senders = Senders();
  std::thread loop([&] { RunDeliveryLoop(*store, senders, clock, stop, logger, 60s); });
  EXPECT_TRUE(WaitFor([&] { return store->GetAlert(id)->attempts >= 3; }));
  auto smtp = StartSmtp();
  EXPECT_TRUE(WaitFor([&] { return !store->GetAlert(id)->email_sent_at.empty(); }));
  const auto later = clock.Now();
  EXPECT_TRUE(WaitFor([&] { return SecondsBetween(DateTimeText(later), clock.Now()) > 7200; }));
  stop.Raise();
  loop.join();
  EXPECT_EQ(Files(mail, ".eml").size(), 1u);
}

// A sender killed after the mail server took the message but before the
// outbox heard of it: the alert is still owed, and the next run sends it
// again (the same Message-ID); once recorded and acknowledged, never again.
TEST_F(DeliveryTest, AKillBetweenSendingAndRecordingLosesNothing) {
  settings.alerts.webhook_url.clear();
  settings.alerts.webhook_secret_file.clear();
  auto smtp = StartSmtp({"--hold-first", "60"});
  const std::int64_t id = store->AddAlert(SomeAlert(), nullptr);
  store.reset();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SystemClock real;
    OpenOptions o;
    o.clock = &real;
    auto own = OpenStore(settings.database, o);
    auto senders = MakeSenders(settings.alerts);
    DeliverDue(*own, {senders[0].get()}, real, nullptr);
    _exit(0);
  }
  EXPECT_TRUE(WaitFor([&] { return Files(mail, ".eml").size() == 1; }));
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  store = Open();  // the restart
  EXPECT_EQ(store->GetAlert(id)->email_sent_at, "");
  EXPECT_EQ(Pass().sent, 1);
  const std::vector<std::string> messages = Files(mail, ".eml");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(HeaderOf("\r\n" + ReadFile(messages[0]), "Message-ID"),
            HeaderOf("\r\n" + ReadFile(messages[1]), "Message-ID"));
  EXPECT_TRUE(store->AcknowledgeAlert(id, "anna"));
  clock.Advance(2h);
  EXPECT_EQ(Pass().sent, 0);
  EXPECT_EQ(Files(mail, ".eml").size(), 2u);
}

// A refused login and an unreachable webhook: the reasons are logged and
// kept, the password and the webhook's key are in neither.
TEST_F(DeliveryTest, NoSecretReachesTheLogOrTheOutbox) {
  auto smtp = StartSmtp();
  WriteFile(dir / "credentials", std::string("alerts\nwrong-") + kPassword + "\n", 0600);
  const std::int64_t id = store->AddAlert(SomeAlert(), nullptr);
  EXPECT_EQ(Pass().failed, 1);
  {
    auto hook = StartWebhook();
    clock.Advance(30s);
    EXPECT_EQ(Pass().sent, 1);  // the webhook; the mail server still refuses the login
  }
  const Alert a = *store->GetAlert(id);
  EXPECT_NE(a.last_error.find("e-mail: "), std::string::npos) << a.last_error;
  std::vector<std::string> lines = Log();
  lines.push_back(a.last_error);
  ASSERT_GE(lines.size(), 3u);
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(line.find(kPassword), std::string::npos);
    EXPECT_EQ(line.find(kWebhookSecret), std::string::npos);
  }
  EXPECT_TRUE(Files(mail, ".eml").empty());
}

// The secret files are checked as the sign-on file is; the errors name
// the file, never what it holds.
TEST_F(DeliveryTest, SecretFilesOthersCanReadAreRefused) {
  const struct {
    const char* file;
    unsigned mode;
    const char* content;
    const char* says;
  } kCases[] = {
      {"credentials", 0640, "alerts\npw-in-a-readable-file\n", "has mode 0640"},
      {"webhook.key", 0604, "key-in-a-readable-file\n", "has mode 0604"},
      {"webhook.key", 0600, "\n", "is empty"},
      {"credentials", 0600, "\npw-without-a-user\n", "user name on its first line"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    SetUp();  // fresh files
    WriteFile(dir / c.file, c.content, c.mode);
    chmod((dir / c.file).c_str(), c.mode);
    try {
      MakeSenders(settings.alerts);
      ADD_FAILURE() << "taken";
    } catch (const SettingsError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.says), std::string::npos) << what;
      EXPECT_NE(what.find(dir / c.file), std::string::npos) << what;
      EXPECT_EQ(what.find("readable-file"), std::string::npos) << what;
      EXPECT_EQ(what.find("pw-without"), std::string::npos) << what;
    }
  }
}

}  // namespace
}  // namespace pbxhost::alerts
