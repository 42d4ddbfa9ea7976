// The console's connections (connections.h) over real sockets, in real
// time: slow and idle clients do not stop it, one address cannot take it
// over, a request must arrive within its time-outs, and what the gate reads
// whole the library answers as it would have.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <thread>

#include "host/store/store.h"
#include "host/system/system.h"
#include "host/web/connections.h"
#include "host/web/console.h"
#include "host/web/tests/raw_client.h"
#include "testkit/test_dir.h"

namespace pbxhost::web {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using pbxhost::testing::TestDir;

constexpr const char* kGetLogin =
    "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// 127.0.N.1, 127.0.N.2, ...: one client machine each.
std::string Loopback(int network, int host) {
  return "127.0." + std::to_string(network) + "." + std::to_string(host);
}

class ConnectionsTest : public ::testing::Test {
 protected:
  void Start(ConnectionLimits limits = {}) {
    OpenOptions o;
    o.create = true;
    o.exchange = "main";
    store_ = OpenStore(dir_ / "pbxhost.db", o);
    ConsoleOptions options;
    options.users_file = dir_ / "users";
    options.exchange = "main";
    options.loopback_hosts_only = true;
    console_ = std::make_unique<Console>(store_.get(), options);
    server_ = std::make_unique<ConsoleServer>(clock_, limits);
    console_->Mount(server_.get());
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
  }

  void TearDown() override {
    if (!server_) return;
    server_->stop();
    thread_.join();
  }

  TestDir dir_;
  SystemClock clock_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Console> console_;
  std::unique_ptr<ConsoleServer> server_;
  std::thread thread_;
  int port_ = 0;
};

// Two hundred clients, each from an address of its own, that send a header
// line every 3 s and never end their headers: a normal request still gets
// its answer, and each slow one is cut after the head's time-out although
// it keeps sending.
TEST_F(ConnectionsTest, TwoHundredSlowClientsDoNotStopTheConsole) {
  Start();
  constexpr int kSlow = 200;
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    const int fd = raw::ConnectFrom(Loopback(1 + i / 200, 1 + i % 200), port_);
    if (fd < 0) GTEST_SKIP() << "cannot connect from " << Loopback(1 + i / 200, 1 + i % 200);
    ASSERT_TRUE(raw::SendAll(fd, "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    slow.push_back(fd);
  }
  // The slow clients' own thread: a line every 3 s to each, and what comes
  // back, until each is closed.
  std::vector<std::string> answers(kSlow);
  std::atomic<int> open{kSlow};
  std::thread trickle([&] {
    std::vector<bool> closed(kSlow, false);
    Steady::time_point next = Steady::now() + 3s;
    const Steady::time_point end = Steady::now() + 30s;
    while (open > 0 && Steady::now() < end) {
      std::vector<pollfd> fds;
      for (int fd : slow) fds.push_back(pollfd{fd, POLLIN, 0});
      poll(fds.data(), fds.size(), 100);
      for (int i = 0; i < kSlow; ++i) {
        if (closed[i] || fds[i].revents == 0) continue;
        char bytes[512];
        const ssize_t n = read(slow[i], bytes, sizeof bytes);
        if (n > 0) {
          answers[i].append(bytes, static_cast<size_t>(n));
        } else {
          closed[i] = true;
          --open;
        }
      }
      if (Steady::now() >= next) {
        for (int i = 0; i < kSlow; ++i) {
          if (!closed[i]) raw::SendAll(slow[i], "X-Slow: still here\r\n");
        }
        next += 3s;
      }
    }
  });

  for (int round = 0; round < 3; ++round) {
    const raw::Exchange e = raw::Ask("127.0.0.1", port_, kGetLogin);
    EXPECT_EQ(raw::StatusOf(e.answer), 200) << "round " << round << ": " << e.answer.substr(0, 80);
    std::cout << "[ measured ] a normal request beside " << open << " slow connections answered in "
              << e.took.count() << " ms\n";
    std::this_thread::sleep_for(1s);
  }
  trickle.join();
  EXPECT_EQ(open, 0) << "every slow client is cut";
  for (int i = 0; i < kSlow; ++i) {
    EXPECT_THAT(answers[i], StartsWith("HTTP/1.1 408")) << "slow client " << i;
    close(slow[i]);
  }
}

// Beyond its cap, an address's new connections are refused at once (429),
// others' are not; a connection closed makes room again.
TEST_F(ConnectionsTest, OneAddressHoldsAtMostItsShareOfConnections) {
  ConnectionLimits limits;
  limits.per_address = 6;
  Start(limits);
  const std::string crowded = Loopback(2, 1);
  std::vector<int> held;
  for (int i = 0; i < limits.per_address; ++i) {
    const int fd = raw::ConnectFrom(crowded, port_);
    if (fd < 0) GTEST_SKIP() << "cannot connect from " << crowded;
    held.push_back(fd);
  }
  for (int i = 0; i < 3; ++i) {
    const raw::Exchange e = raw::Ask(crowded, port_, kGetLogin);
    EXPECT_EQ(raw::StatusOf(e.answer), 429) << e.answer;
    EXPECT_THAT(e.answer, HasSubstr("Retry-After: "));
  }
  EXPECT_EQ(raw::StatusOf(raw::Ask(Loopback(2, 2), port_, kGetLogin).answer), 200);
  EXPECT_EQ(raw::StatusOf(raw::Ask("127.0.0.1", port_, kGetLogin).answer), 200);
  // The held ones were waiting all along, not refused.
  for (int fd : held) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
  }
  close(held.back());
  held.pop_back();
  int status = 0;
  for (const Steady::time_point end = Steady::now() + 5s; status != 200 && Steady::now() < end;) {
    status = raw::StatusOf(raw::Ask(crowded, port_, kGetLogin).answer);
  }
  EXPECT_EQ(status, 200) << "a connection closed is uncounted";
  for (int fd : held) close(fd);
}

// Each wait has its time-out, whether or not bytes keep coming.
TEST_F(ConnectionsTest, ARequestMustArriveWithinItsTimeOuts) {
  ConnectionLimits limits;
  limits.idle = 400ms;
  limits.head = 400ms;
  limits.body = 400ms;
  Start(limits);
  const struct {
    const char* what;
    std::string first;  // sent at once
    std::string trickle;  // then every 100 ms
    int status;  // 0: closed without an answer
  } kCases[] = {
      {"headers that never end", "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n", "X-Slow: 1\r\n", 408},
      {"a request line that never ends", "GET /login", "x", 408},
      {"a body that stops short",
       "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: 100\r\n\r\n{\"user\"",
       "", 408},
      {"a body that trickles",
       "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n", "x", 408},
      {"nothing at all", "", "", 0},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.what);
    const int fd = raw::ConnectFrom("127.0.0.1", port_);
    ASSERT_GE(fd, 0);
    const Steady::time_point start = Steady::now();
    raw::SendAll(fd, k.first);
    std::string answer;
    while (Steady::now() - start < 5s) {
      if (!k.trickle.empty()) raw::SendAll(fd, k.trickle);
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      answer = raw::ReadUntilClosed(fd, 2s);
      break;
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start);
    close(fd);
    EXPECT_EQ(raw::StatusOf(answer), k.status) << answer;
    EXPECT_LT(took, 5s) << "cut, not left open";
  }
  // After an answer the connection waits for the next request as long as
  // the idle time-out, then closes.
  const int fd = raw::ConnectFrom("127.0.0.1", port_);
  std::string rest;
  ASSERT_TRUE(raw::SendAll(fd, "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(raw::StatusOf(raw::ReadAnswer(fd, 5s, &rest)), 200);
  EXPECT_EQ(raw::ReadUntilClosed(fd, 5s), "");
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 1) << "closed";
  close(fd);
}

// The gate reads a request whole before the library parses it: requests
// sent back to back, a body after "100 Continue", a POST without a body.
TEST_F(ConnectionsTest, WholeRequestsAreAnsweredAsTheyCame) {
  Start();
  const int fd = raw::ConnectFrom("127.0.0.1", port_);
  ASSERT_GE(fd, 0);
  const std::string get = "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string post =
      "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 2\r\n\r\n{}";
  std::string rest;  // what came after an answer
  ASSERT_TRUE(raw::SendAll(fd, get + post + get));
  EXPECT_EQ(raw::StatusOf(raw::ReadAnswer(fd, 5s, &rest)), 200);
  const std::string second = raw::ReadAnswer(fd, 5s, &rest);
  EXPECT_EQ(raw::StatusOf(second), 401) << "no account yet: " << second;
  EXPECT_EQ(raw::StatusOf(raw::ReadAnswer(fd, 5s, &rest)), 200);

  ASSERT_TRUE(raw::SendAll(fd,
                           "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                           "application/json\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
  EXPECT_EQ(raw::ReadAnswer(fd, 5s, &rest), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(raw::SendAll(fd, "{}"));
  const std::string continued = raw::ReadAnswer(fd, 5s, &rest);
  EXPECT_EQ(raw::StatusOf(continued), 401) << "one 100 Continue only: " << continued;

  ASSERT_TRUE(raw::SendAll(fd, "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + get));
  EXPECT_EQ(raw::StatusOf(raw::ReadAnswer(fd, 5s, &rest)), 415);
  EXPECT_EQ(raw::StatusOf(raw::ReadAnswer(fd, 5s, &rest)), 200);

  ASSERT_TRUE(raw::SendAll(fd,
                           "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: "
                           "chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"));
  EXPECT_EQ(raw::StatusOf(raw::ReadUntilClosed(fd, 5s)), 411);
  close(fd);
}

// The resident memory of this process, in KiB.
long ResidentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::string HeaderLines(int count, size_t size) {
  std::string lines;
  for (int i = 0; i < count; ++i) {
    std::string line = "X-Filler-" + std::to_string(i) + ": ";
    line.resize(std::max(line.size(), size - 2), 'a');
    lines += line + "\r\n";
  }
  return lines;
}

// The request line and headers have caps of their own, in count and in
// size; the body has one too.
TEST_F(ConnectionsTest, HeadersAndBodiesOverTheirCapsAreRefused) {
  Start();
  const ConnectionLimits limits;
  const std::string get = "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  const struct {
    const char* what;
    std::string request;
    int status;
  } kCases[] = {
      {"as many header lines as allowed", get + HeaderLines(limits.header_lines - 2, 40) + "\r\n", 200},
      {"one header line more", get + HeaderLines(limits.header_lines - 1, 40) + "\r\n", 431},
      {"a head too large in few lines", get + HeaderLines(9, 7600) + "\r\n", 431},
      {"a head too large that never ends", get + HeaderLines(20, 7600), 431},
      {"a body too large",
       "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: " + std::to_string(limits.body_bytes + 1) + "\r\n\r\n",
       413},
      {"a Content-Length that is not one",
       "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2x\r\n\r\n", 400},
      {"two Content-Lengths that differ",
       "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
       400},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.what);
    const raw::Exchange e = raw::Ask("127.0.0.1", port_, k.request);
    EXPECT_EQ(raw::StatusOf(e.answer), k.status) << e.answer.substr(0, 200);
  }
}

// 60,000 header lines of 4 KB (240 MB): refused at the cap, and this
// process (the console's) does not grow by anything like them.
TEST_F(ConnectionsTest, AFloodOfHeadersIsRefusedWithoutBeingStored) {
  Start();
  const long before = ResidentKib();
  ASSERT_GT(before, 0);
  const int fd = raw::ConnectFrom("127.0.0.1", port_);
  ASSERT_GE(fd, 0);
  std::atomic<int> sent{0};
  std::thread flood([&] {
    if (!raw::SendAll(fd, "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n")) return;
    std::string line = "X-Flood: " + std::string(4096 - 11, 'a') + "\r\n";
    for (int i = 0; i < 60000 && raw::SendAll(fd, line); ++i) ++sent;
  });
  const std::string answer = raw::ReadUntilClosed(fd, 30s);
  flood.join();
  close(fd);
  const long after = ResidentKib();
  std::cout << "[ measured ] " << sent << " header lines sent before the console closed; resident "
            << before / 1024 << " MiB before, " << after / 1024 << " MiB after\n";
  EXPECT_TRUE(answer.empty() || raw::StatusOf(answer) == 431) << answer.substr(0, 200);
  EXPECT_LT(sent, 60000) << "the console stopped reading";
  EXPECT_LT(after - before, 64 * 1024) << "KiB grown";
  EXPECT_EQ(raw::StatusOf(raw::Ask("127.0.0.1", port_, kGetLogin).answer), 200);
}

TEST(ClientKeyTest, AnIpv6NetworkIsOneClient) {
  const struct {
    const char* address;
    const char* key;
  } kCases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::9", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& k : kCases) EXPECT_EQ(ClientKey(k.address), k.key) << k.address;
}

}  // namespace
}  // namespace pbxhost::web
