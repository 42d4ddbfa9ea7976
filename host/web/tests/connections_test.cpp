// The console's connections (connections.h) over real sockets, in real
// time: slow and idle clients do not stop it, one address cannot take it
// over, a request must arrive within its time-outs, and what the gate reads
// whole the library answers as it would have.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include "host/store/store.h"
#include "host/system/system.h"
#include "host/web/connections.h"
#include "host/web/console.h"
#include "host/web/tests/raw_client.h"
#include "host/web/users.h"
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
  // `adjust` changes the console's options before it starts.
  void Start(ConnectionLimits limits = {},
             const std::function<void(ConsoleOptions&)>& adjust = nullptr) {
    OpenOptions o;
    o.create = true;
    o.exchange = "main";
    store_ = OpenStore(dir_ / "pbxhost.db", o);
    ConsoleOptions options;
    options.users_file = dir_ / "users";
    options.exchange = "main";
    options.loopback_hosts_only = true;
    if (adjust) adjust(options);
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

// The socket of this process at the other end of the client socket `fd`
// (the one the console accepted); -1 when there is none.
int AcceptedEndOf(int fd) {
  sockaddr_in client{}, server{};
  socklen_t length = sizeof client;
  getsockname(fd, reinterpret_cast<sockaddr*>(&client), &length);
  length = sizeof server;
  getpeername(fd, reinterpret_cast<sockaddr*>(&server), &length);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int other = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{}, peer{};
    socklen_t a = sizeof local, b = sizeof peer;
    if (getsockname(other, reinterpret_cast<sockaddr*>(&local), &a) != 0 ||
        getpeername(other, reinterpret_cast<sockaddr*>(&peer), &b) != 0 ||
        local.sin_family != AF_INET || peer.sin_family != AF_INET) {
      continue;
    }
    if (local.sin_port == server.sin_port && local.sin_addr.s_addr == server.sin_addr.s_addr &&
        peer.sin_port == client.sin_port && peer.sin_addr.s_addr == client.sin_addr.s_addr) {
      return other;
    }
  }
  return -1;
}

// A kept-alive answer leaves at once: the console's end of a connection
// does not hold small writes back until the client acknowledges the last.
TEST_F(ConnectionsTest, AcceptedConnectionsSendWithoutDelay) {
  Start();
  const int fd = raw::ConnectFrom("127.0.0.1", port_);
  ASSERT_GE(fd, 0);
  std::string rest;
  ASSERT_TRUE(raw::SendAll(fd, "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_EQ(raw::StatusOf(raw::ReadAnswer(fd, 5s, &rest)), 200);
  const int accepted = AcceptedEndOf(fd);
  ASSERT_GE(accepted, 0);
  int nodelay = 0;
  socklen_t length = sizeof nodelay;
  ASSERT_EQ(getsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &nodelay, &length), 0);
  EXPECT_NE(nodelay, 0);
  close(fd);
}

// Bytes the allocator has handed out and not been given back, large
// blocks of their own included.
long long HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<long long>(m.uordblks + m.hblkhd);
}

// The body of a chunked answer, its chunks joined; "" when it is not whole.
std::string Dechunked(const std::string& body) {
  std::string out;
  size_t at = 0;
  for (;;) {
    const size_t line_end = body.find("\r\n", at);
    if (line_end == std::string::npos) return "";
    const std::string size_line = body.substr(at, line_end - at);
    char* end = nullptr;
    const size_t size = std::strtoul(size_line.c_str(), &end, 16);
    if (size_line.empty() || *end != '\0') return "";
    if (size == 0) return out;
    if (line_end + 2 + size > body.size()) return "";
    out.append(body, line_end + 2, size);
    at = line_end + 2 + size + 2;
  }
}

// An export of 200,000 calls (about 10 MB of CSV) to a client that stops
// reading after its first bytes: the console holds a few pieces of it
// meanwhile, never the whole (nor the calls it is made of), and answers
// other requests; once the client reads on, it gets every call.
TEST_F(ConnectionsTest, ALongExportIsStreamedWhileOtherRequestsAreAnswered) {
  constexpr int kCalls = 200000;
  ConnectionLimits limits;
  limits.write = 60s;  // the client below pauses for a while
  const std::string database = dir_ / "pbxhost.db";
  Start(limits, [&](ConsoleOptions& o) {
    AddAccount(o.users_file, "anna", "a long password");
    o.open_reading = true;
    o.open_reader = [database] {
      OpenOptions reading;
      reading.writable = false;
      return OpenStore(database, reading);
    };
  });
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  const std::string fill =
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
      std::to_string(kCalls) +
      ") INSERT INTO calls (call_key, exchange, start_date, start_time, duration_seconds, "
      "extension, dialled_number, pulses, received_at, suspect) SELECT printf('k%06d', i), "
      "'main', '2026-03-01', time(i % 86400, 'unixepoch'), 1 + i % 900, '2' || (i % 100), "
      "'0915' || printf('%06d', i), 1, '2026-03-01 23:59:59', 0 FROM n";
  ASSERT_EQ(sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
  const std::string get_calls =
      "GET /calls?from=2026-03-01&to=2026-03-01 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: "
      "close\r\n\r\n";
  // A page first, so that a read connection is open and warm.
  ASSERT_EQ(raw::StatusOf(raw::Ask("127.0.0.1", port_, get_calls).answer), 200);

  const long long heap_before = HeapInUse();
  // A client that takes little at a time: its receive buffer set before
  // it connects, so that its window is small from the start.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int small = 16 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in console{};
  console.sin_family = AF_INET;
  console.sin_port = htons(static_cast<uint16_t>(port_));
  console.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&console), sizeof console), 0);
  ASSERT_TRUE(raw::SendAll(fd,
                           "GET /api/calls.csv?from=2026-03-01&to=2026-03-01 HTTP/1.1\r\nHost: "
                           "127.0.0.1\r\nConnection: close\r\n\r\n"));
  std::string answer;
  {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1);
    char bytes[4096];
    const ssize_t n = recv(fd, bytes, sizeof bytes, 0);
    ASSERT_GT(n, 0);
    answer.assign(bytes, static_cast<size_t>(n));
  }
  // The console writes on until the socket takes no more, then waits.
  std::this_thread::sleep_for(500ms);
  const long long held = HeapInUse() - heap_before;
  for (const char* path : {"/api/status", "/calls?from=2026-03-01&to=2026-03-01"}) {
    const raw::Exchange e = raw::Ask(
        "127.0.0.1", port_,
        std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(raw::StatusOf(e.answer), 200) << path << ": " << e.answer.substr(0, 200);
  }
  answer += raw::ReadUntilClosed(fd, 60s);
  close(fd);

  std::cout << "[ measured ] " << answer.size() / 1024 << " KiB of answer; the console held "
            << held / 1024 << " KiB more while the client paused\n";
  // A few 64 KiB pieces and what the reader's page cache (at most 2 MiB)
  // took; the whole CSV alone would be 10 MB.
  EXPECT_LT(held, 3LL * 1024 * 1024);
  const size_t head_end = answer.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_EQ(raw::StatusOf(answer), 200);
  EXPECT_THAT(answer.substr(0, head_end), HasSubstr("Transfer-Encoding: chunked"));
  const std::string csv = Dechunked(answer.substr(head_end + 4));
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), kCalls + 1);
  EXPECT_THAT(csv, StartsWith("start_date,start_time,duration_seconds,extension"));
  EXPECT_THAT(csv, HasSubstr("\r\n2026-03-01,23:59:59,"));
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
