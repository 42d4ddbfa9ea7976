#include "host/channels/channel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "testkit/fake_clock.h"
#include "testkit/test_dir.h"

namespace pbxhost {
namespace {

using std::chrono::milliseconds;
using testing::TestDir;

// A pseudo-terminal whose slave the channel opens through a symbolic link,
// so that a test can replace the terminal as a re-plugged line would.
class PtyPair {
 public:
  // Without `now`, the terminal and its link are made by a later Make().
  explicit PtyPair(const std::string& link, bool now = true) : link_(link) {
    if (now) Make();
  }
  ~PtyPair() {
    if (master_ >= 0) close(master_);
  }
  void Make() {
    if (master_ >= 0) close(master_);
    int slave = -1;
    char name[256];
    ASSERT_EQ(openpty(&master_, &slave, name, nullptr, nullptr), 0);
    close(slave);
    unlink(link_.c_str());
    ASSERT_EQ(symlink(name, link_.c_str()), 0);
  }
  void Hangup() {
    close(master_);
    master_ = -1;
  }
  void Send(const std::string& bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  std::string Receive(size_t n) {
    std::string out;
    char buf[64];
    while (out.size() < n) {
      const ssize_t got = read(master_, buf, sizeof buf);
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }

 private:
  std::string link_;
  int master_ = -1;
};

// A TCP server on a loopback port of its own: what the channel dials.
struct LoopbackServer {
  LoopbackServer() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd, 8), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~LoopbackServer() { close(fd); }
  ChannelSettings Line() const {
    ChannelSettings s;
    s.kind = ChannelKind::kTcp;
    s.host = "127.0.0.1";
    s.port = port;
    return s;
  }
  int fd = -1;
  int port = 0;
};

struct Notes {
  std::vector<std::string> lines;
  Channel::Note sink() {
    return [this](const std::string& s) { lines.push_back(s); };
  }
};

ChannelSettings Pty(const std::string& path) {
  ChannelSettings s;
  s.kind = ChannelKind::kPty;
  s.device = path;
  return s;
}

std::string ReadAvailable(Channel& channel, size_t n) {
  std::string out;
  unsigned char b = 0;
  while (out.size() < n && channel.ReadByte(&b) == PBX_READ_BYTE) out.push_back(static_cast<char>(b));
  return out;
}

class ChannelTest : public ::testing::Test {
 protected:
  TestDir dir;
  StopFlag stop;
  Notes notes;
  SystemClock clock;  // the waits of these tests are real: a peer or a pty
};

TEST_F(ChannelTest, PtyDeliversBytesInOrderAndTimesOut) {
  PtyPair pty(dir / "exchange");
  auto channel = MakeChannel(Pty(dir / "exchange"), 50, {&stop}, notes.sink(), clock);
  std::string error;
  ASSERT_TRUE(channel->Open(&error)) << error;
  // Raw mode: CR and LF arrive as they were sent, bytes above 0x7F too.
  pty.Send("0315\r\n\x9E" "A");
  EXPECT_EQ(ReadAvailable(*channel, 8), "0315\r\n\x9E" "A");
  unsigned char b = 0;
  EXPECT_EQ(channel->ReadByte(&b), PBX_READ_TIMEOUT);

  const unsigned char command[] = {'S', 'S', 'S', 'S', ';', '\r'};
  channel->WriteBytes(command, sizeof command);
  EXPECT_EQ(pty.Receive(6), "SSSS;\r");
}

TEST_F(ChannelTest, AStopWakesABlockedReadAndStays) {
  PtyPair pty(dir / "exchange");
  auto channel = MakeChannel(Pty(dir / "exchange"), 20000, {&stop}, notes.sink(), clock);
  std::string error;
  ASSERT_TRUE(channel->Open(&error)) << error;
  std::thread raiser([this] {
    std::this_thread::sleep_for(milliseconds(100));
    stop.Raise();
  });
  const auto start = std::chrono::steady_clock::now();
  unsigned char b = 0;
  EXPECT_EQ(channel->ReadByte(&b), PBX_READ_STOP);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  raiser.join();
  pty.Send("X");
  EXPECT_EQ(channel->ReadByte(&b), PBX_READ_STOP) << "a stop, once raised, stays";
}

TEST_F(ChannelTest, ABrokenLineFailsOnceAndIsReopened) {
  PtyPair pty(dir / "exchange");
  auto channel = MakeChannel(Pty(dir / "exchange"), 100, {&stop}, notes.sink(), clock);
  std::string error;
  ASSERT_TRUE(channel->Open(&error)) << error;
  pty.Hangup();
  unsigned char b = 0;
  EXPECT_EQ(channel->ReadByte(&b), kReadFailed);
  EXPECT_EQ(channel->ReadByte(&b), PBX_READ_TIMEOUT) << "down and waiting to reopen";
  ASSERT_FALSE(notes.lines.empty());
  EXPECT_NE(notes.lines.back().find("broke"), std::string::npos);

  pty.Make();  // the line comes back
  pty.Send("OK");
  std::string got;
  for (int i = 0; i < 50 && got.size() < 2; ++i) {
    if (channel->ReadByte(&b) == PBX_READ_BYTE) got.push_back(static_cast<char>(b));
  }
  EXPECT_EQ(got, "OK");
  EXPECT_NE(notes.lines.back().find("reopened"), std::string::npos);
}

TEST_F(ChannelTest, TcpReconnectsAfterTheServerDropsTheConnection) {
  LoopbackServer server;
  testing::FakeClock fake;  // the back-off passes at once
  auto channel = MakeChannel(server.Line(), 100, {&stop}, notes.sink(), fake);
  std::string error;
  ASSERT_TRUE(channel->Open(&error)) << error;
  int peer = accept(server.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(write(peer, "AB", 2), 2);
  EXPECT_EQ(ReadAvailable(*channel, 2), "AB");
  close(peer);
  unsigned char b = 0;
  EXPECT_EQ(channel->ReadByte(&b), kReadFailed);

  // The channel connects again by itself; the server accepts and sends.
  std::thread serve([&] {
    peer = accept(server.fd, nullptr, nullptr);
    if (peer >= 0) (void)!write(peer, "CD", 2);
  });
  std::string got;
  for (int i = 0; i < 200 && got.size() < 2; ++i) {
    if (channel->ReadByte(&b) == PBX_READ_BYTE) got.push_back(static_cast<char>(b));
  }
  serve.join();
  EXPECT_EQ(got, "CD");
  close(peer);
}

// A line that is gone is tried again 0.5 s after the failure, then after
// waits that double up to 30 s: the attempt that finds it back is known to
// the millisecond on a clock that moves only while the channel waits.
TEST_F(ChannelTest, ALineThatStaysAwayIsTriedWithBackOffDoublingTo30Seconds) {
  const struct {
    int back_after_ms;  // the line is there again this long after the first open failed
    int found_at_ms;    // and the attempt at this time opens it
  } kCases[] = {
      {0, 500},         {400, 500},       {600, 1500},      {3400, 3500},
      {5000, 7500},     {20000, 31500},   {40000, 61500},   {62000, 91500},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.back_after_ms);
    testing::FakeClock fake;
    fake.poll_grace = milliseconds(0);  // nothing is on its way: the device is local
    const std::string link = dir / ("line-" + std::to_string(c.back_after_ms));
    PtyPair pty(link, false);
    fake.At(milliseconds(c.back_after_ms), [&] { pty.Make(); });
    std::optional<milliseconds> reopened;
    auto channel = MakeChannel(
        Pty(link), 1000, {&stop},
        [&](const std::string& s) {
          if (s.find("reopened") != std::string::npos) reopened = fake.elapsed();
        },
        fake);
    std::string error;
    ASSERT_FALSE(channel->Open(&error));
    unsigned char b = 0;
    while (!reopened && fake.elapsed() < std::chrono::minutes(3)) {
      EXPECT_EQ(channel->ReadByte(&b), PBX_READ_TIMEOUT);
    }
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(reopened->count(), c.found_at_ms);
  }
}

// A line that stays away after a break: each failed reopen is noted with
// its reason, the first at once, then at most once a minute, with the
// attempts in between counted; on a clock that moves only while the
// channel waits.
TEST_F(ChannelTest, AReopenThatKeepsFailingIsNotedWithItsReasonOnceAMinute) {
  testing::FakeClock fake;
  fake.poll_grace = milliseconds(0);
  PtyPair pty(dir / "exchange");
  std::vector<std::pair<milliseconds, std::string>> said;
  auto channel = MakeChannel(
      Pty(dir / "exchange"), 1000, {&stop},
      [&](const std::string& s) { said.emplace_back(fake.elapsed(), s); }, fake);
  std::string error;
  ASSERT_TRUE(channel->Open(&error)) << error;
  pty.Hangup();
  unlink((dir / "exchange").c_str());  // the adapter is gone, and stays away
  unsigned char b = 0;
  ASSERT_EQ(channel->ReadByte(&b), kReadFailed);
  const milliseconds broke = fake.elapsed();
  while (fake.elapsed() < broke + std::chrono::minutes(5)) channel->ReadByte(&b);

  std::vector<milliseconds> failures;
  for (const auto& [at, text] : said) {
    if (text.find("is still down") == std::string::npos) continue;
    SCOPED_TRACE(text);
    failures.push_back(at - broke);
    EXPECT_NE(text.find("cannot reopen (" + dir / "exchange" + ": No such file or directory)"),
              std::string::npos);
    EXPECT_NE(text.find("; next attempt in "), std::string::npos);
    if (failures.size() > 1) {
      EXPECT_NE(text.find(" attempts failed since the last note"), std::string::npos);
    }
  }
  // The line had carried nothing: attempts at 1, 3, 7, 15, 31, 61 s, then
  // every 30 s.
  const std::vector<milliseconds> expected = {milliseconds(1000), milliseconds(61000),
                                              milliseconds(121000), milliseconds(181000),
                                              milliseconds(241000)};
  EXPECT_EQ(failures, expected);
}

// Since when the line is down, as the status row shows it: the break's
// time, none once it is open again; a connection that carried nothing (a
// peer that accepts and hangs up) did not bring it back.
TEST_F(ChannelTest, TheChannelKnowsSinceWhenItIsDown) {
  testing::FakeClock fake;
  LoopbackServer server;
  auto channel = MakeChannel(server.Line(), 1000, {&stop}, notes.sink(), fake);
  std::string error;
  ASSERT_TRUE(channel->Open(&error)) << error;
  EXPECT_FALSE(channel->down_since().has_value());
  int peer = accept(server.fd, nullptr, nullptr);
  ASSERT_EQ(write(peer, "A", 1), 1);
  EXPECT_EQ(ReadAvailable(*channel, 1), "A");
  close(peer);
  fake.Advance(std::chrono::seconds(7));
  const std::string first_break = DateTimeText(fake.Now());
  unsigned char b = 0;
  ASSERT_EQ(channel->ReadByte(&b), kReadFailed);
  ASSERT_TRUE(channel->down_since().has_value());
  EXPECT_EQ(DateTimeText(*channel->down_since()), first_break);
  fake.Advance(std::chrono::seconds(5));

  // Reconnected, and at once hung up on: still down since the first break.
  std::thread hang_up([&] {
    const int fd = accept(server.fd, nullptr, nullptr);
    if (fd >= 0) close(fd);
  });
  while (notes.lines.size() < 3 || notes.lines.back().find(" broke ") == std::string::npos) {
    ASSERT_LT(fake.elapsed(), std::chrono::minutes(1)) << notes.lines.back();
    channel->ReadByte(&b);
  }
  hang_up.join();
  EXPECT_NE(DateTimeText(fake.Now()), first_break);
  EXPECT_EQ(DateTimeText(*channel->down_since()), first_break);

  // A connection that carries data is the line back.
  std::thread serve([&] {
    peer = accept(server.fd, nullptr, nullptr);
    if (peer >= 0) (void)!write(peer, "B", 1);
  });
  std::string got;
  for (int i = 0; i < 200 && got.empty(); ++i) {
    if (channel->ReadByte(&b) == PBX_READ_BYTE) got.push_back(static_cast<char>(b));
  }
  serve.join();
  EXPECT_EQ(got, "B");
  EXPECT_FALSE(channel->down_since().has_value());
  close(peer);
}

// A terminal server that takes each connection and drops it at once: after
// a connection that carried nothing, the wait before the next doubles every
// time (the server is not redialled every 0.5 s); after one that carried
// data it is 0.5 s again.
TEST_F(ChannelTest, APeerThatDropsEveryConnectionIsRedialledLessAndLessOften) {
  const struct {
    bool sends;                  // the peer sends a byte before it hangs up
    std::vector<long long> waits_ms;  // from each break to the next connection
  } kCases[] = {
      {false, {1000, 2000, 4000, 8000, 16000, 30000, 30000}},
      {true, {500, 500, 500, 500}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sends ? "carried data" : "carried nothing");
    LoopbackServer server;
    testing::FakeClock fake;
    const size_t connections = c.waits_ms.size() + 1;
    std::thread peer([&] {
      for (size_t i = 0; i < connections; ++i) {
        const int fd = accept(server.fd, nullptr, nullptr);
        if (fd < 0) return;
        if (c.sends) (void)!write(fd, "x", 1);
        close(fd);
      }
    });
    // The channel's own notes, at the clock's time: the waits are exact,
    // however late the peer's thread hangs up.
    std::vector<milliseconds> broke, reopened;
    auto channel = MakeChannel(
        server.Line(), 1000, {&stop},
        [&](const std::string& s) {
          if (s.find(" broke ") != std::string::npos) broke.push_back(fake.elapsed());
          if (s.find(" reopened") != std::string::npos) reopened.push_back(fake.elapsed());
        },
        fake);
    std::string error;
    ASSERT_TRUE(channel->Open(&error)) << error;
    unsigned char b = 0;
    while (broke.size() < connections && fake.elapsed() < std::chrono::minutes(5)) {
      channel->ReadByte(&b);
    }
    peer.join();
    ASSERT_EQ(broke.size(), connections);
    ASSERT_EQ(reopened.size(), c.waits_ms.size());
    std::vector<long long> waits;
    for (size_t i = 0; i < reopened.size(); ++i) waits.push_back((reopened[i] - broke[i]).count());
    EXPECT_EQ(waits, c.waits_ms);
  }
}

// Command-mode timing, against a pty whose far end answers late from a
// thread. The windows are far apart, so that the outcome, not the time it
// took, shows which wait applied.
class DialogueTest : public ChannelTest {
 protected:
  void SetUp() override {
    channel = MakeChannel(Pty(dir / "exchange"), 5000, {&stop}, notes.sink(), clock);
    channel->SetDialogueTiming({.quiet_ms = 30, .answer_ms = 1500, .talk_limit_ms = 5000});
    std::string error;
    ASSERT_TRUE(channel->Open(&error)) << error;
  }
  void TearDown() override {
    if (late.joinable()) late.join();
  }
  void Write(const char* bytes) {
    channel->WriteBytes(reinterpret_cast<const unsigned char*>(bytes),
                        static_cast<int>(std::strlen(bytes)));
  }
  void SendLater(std::string bytes, milliseconds after) {
    if (late.joinable()) late.join();
    late = std::thread([this, bytes, after] {
      std::this_thread::sleep_for(after);
      pty.Send(bytes);
    });
  }
  int Read() {
    unsigned char b = 0;
    return channel->ReadByte(&b);
  }

  PtyPair pty{dir / "exchange"};
  std::unique_ptr<Channel> channel;
  std::thread late;
};

TEST_F(DialogueTest, AnAnswerMayComeLateAQuietLineEndsQuickly) {
  SendLater("x", milliseconds(300));
  EXPECT_EQ(Read(), PBX_READ_TIMEOUT) << "nothing written: a quiet line";
  EXPECT_EQ(Read(), PBX_READ_TIMEOUT);
  late.join();
  EXPECT_EQ(Read(), PBX_READ_BYTE);

  Write("S");
  SendLater("S", milliseconds(300));
  EXPECT_EQ(Read(), PBX_READ_BYTE) << "an answer is awaited after a write";
  SendLater("LATE VERDICT\r", milliseconds(300));
  EXPECT_EQ(ReadAvailable(*channel, 13), "LATE VERDICT\r") << "within the window";

  channel->EndAnswer();  // the driver has its verdict
  SendLater("\n", milliseconds(300));
  EXPECT_EQ(Read(), PBX_READ_TIMEOUT) << "after the verdict the line is emptied at the quiet pace";
}

TEST_F(DialogueTest, ALineSilentForAWholeWindowIsNotWaitedForAgainUntilItSpeaks) {
  channel->SetDialogueTiming({.quiet_ms = 30, .answer_ms = 300, .talk_limit_ms = 5000});
  Write("S");
  EXPECT_EQ(Read(), PBX_READ_TIMEOUT) << "the window passed";
  Write("S");
  SendLater("S", milliseconds(150));
  EXPECT_EQ(Read(), PBX_READ_TIMEOUT) << "a silent line gets the quiet wait";
  late.join();
  EXPECT_EQ(Read(), PBX_READ_BYTE) << "it spoke";
  Write("S");
  SendLater("S", milliseconds(150));
  EXPECT_EQ(Read(), PBX_READ_BYTE) << "and is waited for again";
}

TEST_F(DialogueTest, AnExchangeThatNeverPausesIsCutOff) {
  std::atomic<bool> talking{true}, enough{false};
  channel->SetDialogueTiming({.quiet_ms = 30, .answer_ms = 1500, .talk_limit_ms = 400});
  Write("EXCAC\r");
  late = std::thread([&] {
    for (int i = 0; i < 100 && !enough; ++i) {  // 2 s of talk
      pty.Send("W");
      std::this_thread::sleep_for(milliseconds(20));
    }
    talking = false;
  });
  int bytes = 0;
  while (Read() == PBX_READ_BYTE) ++bytes;
  EXPECT_TRUE(talking) << "the read timed out while bytes were still coming";
  enough = true;
  EXPECT_GT(bytes, 0);
  ASSERT_FALSE(notes.lines.empty());
  EXPECT_NE(notes.lines.back().find("without a pause"), std::string::npos) << notes.lines.back();
}

// A listening channel on a loopback port that was free a moment ago.
class ListenTest : public ChannelTest {
 protected:
  void SetUp() override {
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(0);
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
    close(probe);
    settings.kind = ChannelKind::kTcpListen;
    settings.listen_host = "127.0.0.1";
    settings.listen_port = ntohs(addr.sin_port);
  }
  void TearDown() override {
    for (int fd : peers) close(fd);
  }

  static sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
  }

  // A peer that connects and sends `bytes`.
  int Connect(const std::string& bytes) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(settings.listen_port);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    peers.push_back(fd);
    return fd;
  }

  size_t NotesWith(const std::string& text) const {
    return std::count_if(notes.lines.begin(), notes.lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  ChannelSettings settings;
  std::vector<int> peers;
};

TEST_F(ListenTest, TakesOneConnectionAfterAnother) {
  auto channel = MakeChannel(settings, 100, {&stop}, notes.sink(), clock);
  std::string error;
  ASSERT_TRUE(channel->Open(&error)) << error;
  unsigned char b = 0;
  EXPECT_EQ(channel->ReadByte(&b), PBX_READ_TIMEOUT) << "no peer yet";

  const int first = Connect("AB");
  EXPECT_EQ(ReadAvailable(*channel, 2), "AB");
  const unsigned char answer[] = {'S'};
  channel->WriteBytes(answer, 1);
  char got = 0;
  EXPECT_EQ(read(first, &got, 1), 1);
  EXPECT_EQ(got, 'S');
  close(first);
  peers.clear();
  EXPECT_EQ(channel->ReadByte(&b), kReadFailed);
  EXPECT_EQ(channel->ReadByte(&b), PBX_READ_TIMEOUT) << "waiting for the next peer";
  EXPECT_EQ(NotesWith("broke (closed by the other side); waiting for the next connection"), 1u);

  Connect("CD");
  EXPECT_EQ(ReadAvailable(*channel, 2), "CD");
  EXPECT_EQ(NotesWith("connection from 127.0.0.1:"), 2u);
  stop.Raise();
  EXPECT_EQ(channel->ReadByte(&b), PBX_READ_STOP);
}

TEST_F(ListenTest, ANewConnectionReplacesTheOpenOneAfterItsBytes) {
  auto channel = MakeChannel(settings, 100, {&stop}, notes.sink(), clock);
  std::string error;
  ASSERT_TRUE(channel->Open(&error)) << error;
  const int old_peer = Connect("old");
  unsigned char b = 0;
  ASSERT_EQ(channel->ReadByte(&b), PBX_READ_BYTE);
  EXPECT_EQ(b, 'o');
  Connect("new");
  // What the old peer sent before is read first; then the break.
  EXPECT_EQ(ReadAvailable(*channel, 2), "ld");
  EXPECT_EQ(channel->ReadByte(&b), kReadFailed);
  EXPECT_EQ(ReadAvailable(*channel, 3), "new");
  EXPECT_EQ(NotesWith("broke (a new connection replaces it)"), 1u);
  EXPECT_EQ(NotesWith("accepted"), 2u);
  pollfd p{old_peer, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  EXPECT_EQ(read(old_peer, &b, 1), 0) << "the old connection is closed";
}

TEST_F(ListenTest, APortInUseIsAClearError) {
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = Loopback(settings.listen_port);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  auto channel = MakeChannel(settings, 50, {&stop}, notes.sink(), clock);
  std::string error;
  EXPECT_FALSE(channel->Open(&error));
  EXPECT_NE(error.find(std::to_string(settings.listen_port)), std::string::npos) << error;
  EXPECT_NE(error.find("in use"), std::string::npos) << error;
  close(holder);
}

TEST_F(ChannelTest, AMissingDeviceIsAClearError) {
  for (ChannelKind kind : {ChannelKind::kSerial, ChannelKind::kPty}) {
    ChannelSettings s;
    s.kind = kind;
    s.device = dir / "ttyNONE";
    auto channel = MakeChannel(s, 50, {&stop}, notes.sink(), clock);
    std::string error;
    EXPECT_FALSE(channel->Open(&error));
    EXPECT_NE(error.find("ttyNONE"), std::string::npos) << error;
    unsigned char b = 0;
    EXPECT_EQ(channel->ReadByte(&b), PBX_READ_TIMEOUT);
  }
}

}  // namespace
}  // namespace pbxhost
