/*
 * Runs channels from MakeChannel over real pseudo-terminals and loopback TCP, and checks what
 * ReadByte returns for a byte, a time-out, a stop and a broken line. Each test plays the far side
 * itself, through PtyPair or a plain socket. The channel is handed the address of the fixture's
 * stop flag and a sink into its notes; both outlive it, since the channel is local to the test
 * body. A line that is down reads as a time-out, so the reopening tests read in a bounded loop.
 */
#include "host/channel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "host/tests/test_dir.h"

namespace pbxhost {
namespace {

using std::chrono::milliseconds;
using testing::TestDir;

// A pseudo-terminal whose slave the channel opens through a symbolic link,
// so that a test can replace the terminal as a re-plugged line would.
class PtyPair {
 public:
  explicit PtyPair(const std::string& link) : link_(link) { Make(); }
  ~PtyPair() {
    if (master_ >= 0) close(master_);
  }
  void Make() {
    int slave = -1;
    char name[256];
    ASSERT_EQ(openpty(&master_, &slave, name, nullptr, nullptr), 0);
    // Only the name is needed: the channel opens the slave itself through the link.
    close(slave);
    // symlink fails on an existing name, and after a Hangup the old link is still there. On the
    // first call there is nothing to remove, so the result is not checked.
    unlink(link_.c_str());
    ASSERT_EQ(symlink(name, link_.c_str()), 0);
  }
  // Closing the master hangs up the slave's side. The -1 keeps the destructor from closing the
  // descriptor again.
  void Hangup() {
    close(master_);
    master_ = -1;
  }
  void Send(const std::string& bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Blocks until `n` bytes have come or the read fails; it can return more than `n`, since one
  // read takes up to 64.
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

struct Notes {
  std::vector<std::string> lines;
  // The function holds `this`, so the Notes must stay in place while a channel can still write to
  // it.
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

// Stops at the first result that is not a byte, so a time-out shows as a short string.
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
};

TEST_F(ChannelTest, PtyDeliversBytesInOrderAndTimesOut) {
  PtyPair pty(dir / "exchange");
  auto channel = MakeChannel(Pty(dir / "exchange"), 50, {&stop}, notes.sink());
  std::string error;
  ASSERT_TRUE(channel->Open(&error)) << error;
  // Raw mode: CR and LF arrive as they were sent, bytes above 0x7F too.
  pty.Send("0315\r\n\x9E" "A");
  // The literal is split because A is a hex digit and would otherwise join the \x9E escape.
  EXPECT_EQ(ReadAvailable(*channel, 8), "0315\r\n\x9E" "A");
  unsigned char b = 0;
  EXPECT_EQ(channel->ReadByte(&b), PBX_READ_TIMEOUT);

  const unsigned char command[] = {'S', 'S', 'S', 'S', ';', '\r'};
  channel->WriteBytes(command, sizeof command);
  EXPECT_EQ(pty.Receive(6), "SSSS;\r");
}

TEST_F(ChannelTest, AStopWakesABlockedReadAndStays) {
  PtyPair pty(dir / "exchange");
  auto channel = MakeChannel(Pty(dir / "exchange"), 20000, {&stop}, notes.sink());
  std::string error;
  ASSERT_TRUE(channel->Open(&error)) << error;
  std::thread raiser([this] {
    std::this_thread::sleep_for(milliseconds(100));
    stop.Raise();
  });
  const auto start = std::chrono::steady_clock::now();
  unsigned char b = 0;
  EXPECT_EQ(channel->ReadByte(&b), PBX_READ_STOP);
  // The read time-out is 20 s, so ending within 5 s shows that the stop woke the read.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  raiser.join();
  // A byte is now waiting, and the stop must still win over it.
  pty.Send("X");
  EXPECT_EQ(channel->ReadByte(&b), PBX_READ_STOP) << "a stop, once raised, stays";
}

TEST_F(ChannelTest, ABrokenLineFailsOnceAndIsReopened) {
  PtyPair pty(dir / "exchange");
  auto channel = MakeChannel(Pty(dir / "exchange"), 100, {&stop}, notes.sink());
  std::string error;
  ASSERT_TRUE(channel->Open(&error)) << error;
  pty.Hangup();
  unsigned char b = 0;
  // The break is reported by one read only; the next one already gives a time-out.
  EXPECT_EQ(channel->ReadByte(&b), kReadFailed);
  EXPECT_EQ(channel->ReadByte(&b), PBX_READ_TIMEOUT) << "down and waiting to reopen";
  ASSERT_FALSE(notes.lines.empty());
  EXPECT_NE(notes.lines.back().find("broke"), std::string::npos);

  pty.Make();  // the line comes back
  pty.Send("OK");
  std::string got;
  // At most 50 reads: time-outs while the channel reopens are expected, and the limit ends the
  // test if it never does.
  for (int i = 0; i < 50 && got.size() < 2; ++i) {
    if (channel->ReadByte(&b) == PBX_READ_BYTE) got.push_back(static_cast<char>(b));
  }
  EXPECT_EQ(got, "OK");
  EXPECT_NE(notes.lines.back().find("reopened"), std::string::npos);
}

TEST_F(ChannelTest, TcpReconnectsAfterTheServerDropsTheConnection) {
  const int server = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The backlog lets the channel's connect finish before accept is called, so one thread can do
  // both.
  ASSERT_EQ(listen(server, 2), 0);
  socklen_t len = sizeof addr;
  // The port was left 0 for the system to choose; this reads back which one it took.
  getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);

  ChannelSettings s;
  s.kind = ChannelKind::kTcp;
  s.host = "127.0.0.1";
  s.port = ntohs(addr.sin_port);
  auto channel = MakeChannel(s, 100, {&stop}, notes.sink());
  std::string error;
  ASSERT_TRUE(channel->Open(&error)) << error;
  int peer = accept(server, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(write(peer, "AB", 2), 2);
  EXPECT_EQ(ReadAvailable(*channel, 2), "AB");
  close(peer);
  unsigned char b = 0;
  EXPECT_EQ(channel->ReadByte(&b), kReadFailed);

  // The channel connects again by itself; the server accepts and sends.
  std::thread serve([&] {
    // Accepted on a thread of its own because accept blocks while the main thread has to go on
    // calling ReadByte.
    peer = accept(server, nullptr, nullptr);
    if (peer >= 0) (void)!write(peer, "CD", 2);
  });
  std::string got;
  for (int i = 0; i < 50 && got.size() < 2; ++i) {
    if (channel->ReadByte(&b) == PBX_READ_BYTE) got.push_back(static_cast<char>(b));
  }
  // The join comes before `peer` is used again, as the thread assigns it.
  serve.join();
  EXPECT_EQ(got, "CD");
  close(peer);
  close(server);
}

TEST_F(ChannelTest, AMissingDeviceIsAClearError) {
  for (ChannelKind kind : {ChannelKind::kSerial, ChannelKind::kPty}) {
    ChannelSettings s;
    s.kind = kind;
    s.device = dir / "ttyNONE";
    auto channel = MakeChannel(s, 50, {&stop}, notes.sink());
    std::string error;
    EXPECT_FALSE(channel->Open(&error));
    // The message must name the device, so that a mistyped path can be recognised.
    EXPECT_NE(error.find("ttyNONE"), std::string::npos) << error;
    unsigned char b = 0;
    // A channel that never opened gives a time-out, not kReadFailed.
    EXPECT_EQ(channel->ReadByte(&b), PBX_READ_TIMEOUT);
  }
}

}  // namespace
}  // namespace pbxhost
