// The running pbxsim, through its real channel: a pty or a TCP socket.
// Waits are bounded by short read time-outs; nothing sleeps to let time pass
// except where the dialogue itself pauses, as the driver does.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A missing file reads as "", the same as an empty one; use Exists where the difference matters.
std::string ReadAll(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// lstat looks at a symbolic link itself, so a link whose pty is gone still counts as existing. The
// check for leftover links depends on that.
bool Exists(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0;
}

// A scratch directory of the test's own, removed with its files.
struct Scratch {
  Scratch() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char name[] = "/tmp/pbxsim-test-XXXXXX";
    dir = mkdtemp(name);
  }
  // Tests declare their Scratch before the Sim that uses it. Destruction runs in reverse, so the
  // process is ended before its directory goes.
  ~Scratch() { std::system(("rm -rf " + dir).c_str()); }
  std::string Path(const std::string& name) const { return dir + "/" + name; }
  void Write(const std::string& name, const std::string& text) const {
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // Write returns.
    std::ofstream(Path(name), std::ios::binary) << text;
  }
  std::string dir;
};

// One pbxsim process; its first stdout line says where to connect.
class Sim {
 public:
  // Starts the process and blocks until its first line is in. If nothing is announced, announce
  // stays empty and Connect returns -1. Entries of env have the form NAME=value and reach the
  // child alone.
  explicit Sim(std::vector<std::string> args, std::vector<std::string> env = {}) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      // putenv keeps the pointer it is given instead of copying; env lives until execv has
      // replaced the process.
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> argv{const_cast<char*>(PBXSIM_PATH)};
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(PBXSIM_PATH, argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and stream buffers that the
      // child inherited from the test program.
      _exit(127);
    }
    // With this copy of the write end open, the pipe would never report its end, and ReadLine
    // would wait out its time-out after the process had died.
    close(out[1]);
    stdout_ = out[0];
    announce = ReadLine(3000);
  }

  ~Sim() {
    // pid_ is -1 once Wait has collected the process, and a kill with -1 would go to every process
    // the user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      Wait();
    }
    if (stdout_ >= 0) close(stdout_);
  }

  // The next stdout line, or "" after timeout_ms.
  std::string ReadLine(int timeout_ms) {
    // timeout_ms applies to each byte, not to the whole line, and a time-out or the end of the
    // pipe returns what has been read so far. Reading single bytes leaves the lines that follow in
    // the pipe.
    std::string line;
    char c;
    pollfd p{stdout_, POLLIN, 0};
    while (poll(&p, 1, timeout_ms) > 0 && read(stdout_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  // The exit status, or -1 when it did not end within 3 seconds.
  int Wait() {
    // 300 turns of 10 ms make the 3 seconds.
    for (int i = 0; i < 300 && pid_ > 0; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // Forgetting the number keeps the destructor from signalling a process that is already
        // collected.
        pid_ = -1;
        // Death by a signal is told apart from an exit: SIGTERM, number 15, gives 143.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(10'000);
    }
    return -1;
  }

  // To be called while the process has not been collected, since Wait resets pid_ to -1.
  void Signal(int number) { kill(pid_, number); }

  // Opens the channel the announce line names.
  int Connect() const {
    char kind[8] = {}, where[256] = {};
    int port = 0;
    if (std::sscanf(announce.c_str(), "TCP 127.0.0.1 %d", &port) == 1) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
      return fd;
    }
    // The widths leave room for the terminating zero in arrays of 8 and 256.
    if (std::sscanf(announce.c_str(), "%7s %255s", kind, where) != 2) return -1;
    // O_NOCTTY keeps the pty from becoming the test's controlling terminal.
    const int fd = open(where, O_RDWR | O_NOCTTY);
    termios raw{};
    tcgetattr(fd, &raw);
    // A terminal in its default mode echoes, turns CR into LF and holds input back until a line
    // ends. The tests compare exact bytes, so all of that must be off.
    cfmakeraw(&raw);
    tcsetattr(fd, TCSANOW, &raw);
    return fd;
  }

  std::string announce;

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
};

// Reads what arrives until nothing comes for quiet_ms, the stream ends, or
// max_ms have passed.
std::string Drain(int fd, int quiet_ms, int max_ms = 3000, bool* ended = nullptr) {
  std::string got;
  // The limit is looked at between reads, so a call can last up to one quiet_ms longer than
  // max_ms.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  pollfd p{fd, POLLIN, 0};
  while (std::chrono::steady_clock::now() < until && poll(&p, 1, quiet_ms) > 0) {
    char buffer[512];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // End of stream and a read error both count as ended, because a socket and a pty do not report
    // a closed peer in the same way. The flag is only ever set, so the caller has to start it at
    // false.
    if (n <= 0) {
      if (ended != nullptr) *ended = true;
      break;
    }
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

// Bytes after the last CR LF are left out, so a record that was cut off does not count as a line.
std::vector<std::string> CrLfLines(const std::string& bytes) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t end; (end = bytes.find("\r\n", at)) != std::string::npos; at = end + 2)
    lines.push_back(bytes.substr(at, end - at));
  return lines;
}

// The driver's side of the command dialogue, byte for byte as it is sent
// and read there, with a host read time-out of timeout_ms.
class DriverSide {
 public:
  DriverSide(int fd, bool echo, int timeout_ms = 150) : fd_(fd), echo_(echo), timeout_ms_(timeout_ms) {}

  // Returns 0 with a byte in b, -3 when none came in time, or -2 when the channel ended or failed;
  // b is untouched in the last two cases.
  int ReadByte(unsigned char& b) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms_) <= 0) return -3;
    return read(fd_, &b, 1) == 1 ? 0 : -2;
  }
  // gtest's ASSERT macros need a void function, and a failure leaves Write alone: the caller
  // carries on.
  void Write(const std::string& bytes) { ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  // With echo, one byte is read back for each byte sent, which keeps the echo out of the answer
  // that follows. It is not compared, and a missing one costs a time-out but raises no error.
  void SendBytes(const std::string& bytes) {
    for (char c : bytes) {
      Write(std::string(1, c));
      unsigned char swallowed;
      if (echo_) ReadByte(swallowed);
    }
  }
  // Returns 0 for a line that answers, 1 when ten probes bring nothing and -1 when the channel has
  // ended. Leftovers of the last dialogue are read away first, until one read times out.
  int CheckLine() {
    unsigned char b;
    bool any = false;
    int r;
    while ((r = ReadByte(b)) == 0) any = true;
    if (r != -3) return -1;
    // In echo mode, leftover bytes already prove that the line is alive, so no probe is sent.
    if (any && echo_) return 0;
    for (int probe = 0; probe < 10; ++probe) {
      Write("S");
      if (ReadByte(b) == 0 && b == 'S') return 0;
    }
    return 1;
  }
  // Gives up after three failed reads with no visible byte between them, about 450 ms of silence
  // at the default time-out. Control and high bytes neither count as a miss nor reset the count.
  int WaitForPrompt() {
    int misses = 0;
    for (unsigned char b;;) {
      if (ReadByte(b) == 0) {
        if (b == '<') return 0;
        if (b >= 0x20 && b <= 0x7f) misses = 0;
      } else if (++misses == 3) {
        return 1;
      }
    }
  }
  // The wake-up is tried up to three times, each time after a fresh line check. The texts are sent
  // once: a refused one puts the interface back to idle, so repeating it there would be useless.
  int SignOn(const std::string& text1, const std::string& text2) {
    for (int attempt = 0;; ++attempt) {
      if (const int r = CheckLine(); r != 0) return r;
      usleep(100'000);
      SendBytes("SSSS;");
      SendBytes("\r");
      if (WaitForPrompt() == 0) break;
      if (attempt == 2) return 1;
    }
    for (const std::string& text : {text1, text2}) {
      // An empty text stands for one the driver has not been given; nothing is sent for it.
      if (text.empty()) continue;
      // Sent in one write, so an echo of the text is not taken off here. SendBytes then swallows
      // one of the stars and WaitForPrompt reads past the rest.
      Write(text + ";");
      SendBytes("\r");
      if (const int r = WaitForPrompt(); r != 0) return r;
    }
    return 0;
  }
  // The verdict word found, "" when a read timed out first, or "sign-on".
  std::string ChangeCategory(const std::string& dir, const std::string& cat,
                             const std::string& text1 = "", const std::string& text2 = "") {
    if (SignOn(text1, text2) != 0) return "sign-on";
    SendBytes("EXCAC:DIR=" + dir + ",CAT=" + cat + ";");
    SendBytes("\r");
    std::string line;
    for (unsigned char b;;) {
      // A single time-out ends the wait, even in the middle of an answer. That is how a late
      // verdict becomes "".
      if (ReadByte(b) != 0) return "";
      // A line is judged when its CR arrives, so a verdict followed by LF alone is never found.
      if (b == '\r') {
        if (line.find("EXECUTED") != std::string::npos) return "EXECUTED";
        if (line.find("NOT ACCEPTED") != std::string::npos) return "NOT ACCEPTED";
        line.clear();
      } else if (b >= 0x20 && b <= 0x7f) {
        line += static_cast<char>(b);
      }
    }
  }

 private:
  int fd_;
  bool echo_;
  int timeout_ms_;
};

TEST(PbxsimRecords, GeneratedLinesMatchTheSentFileAndAreDatedNow) {
  Scratch scratch;
  // Port 0 lets the system choose a free port, which the announce line then names.
  Sim sim({"--tcp", "0", "--generate", "--seed", "5", "--count", "25", "--rate", "0",
           "--sent-file", scratch.Path("sent"), "--exit-when-done"});
  // rfind with position 0 tests for a prefix.
  ASSERT_EQ(sim.announce.rfind("TCP 127.0.0.1 ", 0), 0u) << sim.announce;
  const int fd = sim.Connect();
  ASSERT_GE(fd, 0);
  const std::time_t before = std::time(nullptr);
  bool ended = false;
  const std::string bytes = Drain(fd, 1000, 5000, &ended);
  close(fd);
  EXPECT_TRUE(ended);  // the channel closes after the last record
  EXPECT_EQ(sim.Wait(), 0);

  const std::vector<std::string> lines = CrLfLines(bytes);
  ASSERT_EQ(lines.size(), 25u);
  std::string expected_sent;
  // Character 13 tells the two duration forms apart: "03151435 00230" has a digit there and is in
  // seconds, while "03151436 0023 " has a blank and is in tenths. Both must turn up among the 25
  // records.
  bool tenths = false, seconds = false;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    ASSERT_EQ(line.size(), 60u);
    // The sent file ends its lines with LF alone, while the channel uses CR LF.
    expected_sent += line + "\n";
    (line[13] == ' ' ? tenths : seconds) = true;
    // The end is the local time of sending, to the minute.
    std::tm local{};
    bool matches = false;
    // The minute may turn between taking the time and sending a record, so the neighbouring
    // minutes are accepted too.
    for (std::time_t t : {before - 60, before, before + 60}) {
      localtime_r(&t, &local);
      char stamp[48];
      std::snprintf(stamp, sizeof stamp, "%02d%02d%02d%02d", local.tm_mon + 1, local.tm_mday,
                    local.tm_hour, local.tm_min);
      matches |= line.substr(0, 8) == stamp;
    }
    EXPECT_TRUE(matches);
  }
  // 60 characters and CR LF make 62 bytes a record; the exact total shows that nothing else was on
  // the line.
  EXPECT_EQ(bytes.size(), 25u * 62u);
  EXPECT_TRUE(tenths && seconds);
  EXPECT_EQ(ReadAll(scratch.Path("sent")), expected_sent);
}

TEST(PbxsimRecords, ReplaysAFileOverAPtyAndWaitsForTheClient) {
  Scratch scratch;
  const std::string lines[] = {
      "03151435 00230   12 M T01             123                201",
      "short line",
      "03151436 0023     0 I                 202                201",
  };
  // The replay file mixes CR LF, LF and an empty line. What goes out is expected to end in CR LF
  // throughout, with the empty line skipped and the short one sent unpadded.
  scratch.Write("replay", lines[0] + "\r\n" + lines[1] + "\n\n" + lines[2] + "\n");
  Sim sim({"--pty", "--link", scratch.Path("link"), "--ready-file", scratch.Path("ready"),
           "--replay", scratch.Path("replay"), "--rate", "50", "--sent-file", scratch.Path("sent")});
  ASSERT_EQ(sim.announce.rfind("PTY /dev/pts/", 0), 0u) << sim.announce;
  EXPECT_EQ(ReadAll(scratch.Path("ready")), sim.announce.substr(4) + "\n");
  char target[256] = {};
  // readlink adds no terminating zero; the cleared array and the size less one supply it.
  ASSERT_GT(readlink(scratch.Path("link").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(sim.announce.substr(4), target);

  usleep(100'000);  // nothing goes out while no client has the slave open
  EXPECT_EQ(ReadAll(scratch.Path("sent")), "");
  const int fd = sim.Connect();
  ASSERT_GE(fd, 0);
  // At 50 records a second the gaps are about 20 ms, so 300 ms of quiet marks the end.
  const std::string bytes = Drain(fd, 300);
  close(fd);
  EXPECT_EQ(bytes, lines[0] + "\r\n" + lines[1] + "\r\n" + lines[2] + "\r\n");
  EXPECT_EQ(ReadAll(scratch.Path("sent")), lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n");

  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0);
  EXPECT_FALSE(Exists(scratch.Path("ready")));  // no stale files
  EXPECT_FALSE(Exists(scratch.Path("link")));
}

TEST(PbxsimRecords, PacedAtTheLineSpeed) {
  // 10 records of 62 bytes at 19200 baud (1920 bytes a second) take at
  // least 0.3 s however fast they are asked for. Over a pty, the exit
  // waits until the client has read the last byte.
  Sim sim({"--pty", "--generate", "--count", "10", "--rate", "0", "--baud", "19200",
           "--exit-when-done"});
  const int fd = sim.Connect();
  ASSERT_GE(fd, 0);
  const auto start = std::chrono::steady_clock::now();
  bool ended = false;
  const std::string bytes = Drain(fd, 1000, 5000, &ended);
  const auto took = std::chrono::steady_clock::now() - start;
  close(fd);
  EXPECT_EQ(bytes.size(), 620u);
  EXPECT_TRUE(ended);
  EXPECT_EQ(sim.Wait(), 0);
  // 620 bytes at 1920 a second take about 323 ms. The lower bound leaves room for a small initial
  // credit and for bytes sent before start was taken.
  EXPECT_GE(took, std::chrono::milliseconds(300));
}

TEST(PbxsimRecords, DropsTheConnectionInsideARecordLine) {
  Scratch scratch;
  Sim sim({"--tcp", "0", "--generate", "--count", "4", "--rate", "0", "--drop-after", "2",
           "--drop-at-byte", "25", "--sent-file", scratch.Path("sent")});
  int fd = sim.Connect();
  ASSERT_GE(fd, 0);
  bool ended = false;
  const std::string first = Drain(fd, 1000, 3000, &ended);
  close(fd);
  EXPECT_TRUE(ended);
  // Two whole records of 62 bytes, then 25 bytes of the third.
  ASSERT_EQ(first.size(), 2u * 62u + 25u);
  EXPECT_EQ(first.find("\r\n", 124), std::string::npos);  // the cut line has no end

  fd = sim.Connect();  // the listener stays; the next client gets the rest
  ASSERT_GE(fd, 0);
  const std::string second = Drain(fd, 300);
  close(fd);
  // Of the four records the third is lost with the connection and is not sent again, so the second
  // client gets the fourth alone.
  EXPECT_EQ(CrLfLines(second).size(), 1u);
  // The sent file lists the full lines only: two before the cut, one after.
  const std::vector<std::string> full = CrLfLines(first.substr(0, 124) + second);
  EXPECT_EQ(ReadAll(scratch.Path("sent")), full[0] + "\n" + full[1] + "\n" + full[2] + "\n");
}

struct DialogueCase {
  const char* name;
  bool echo;
  bool tcp;
};

class PbxsimDialogue : public testing::TestWithParam<DialogueCase> {};

// The whole dialogue as the driver conducts it, with and without echo.
TEST_P(PbxsimDialogue, DriverSignsOnAndGetsVerdicts) {
  const DialogueCase& c = GetParam();
  Scratch scratch;
  scratch.Write("signon", "oper\nsecret\n");
  scratch.Write("dirs", "201 1,5\n202 1,5\n");
  std::vector<std::string> args = {"--sign-on-file", scratch.Path("signon"), "--directories",
                                   scratch.Path("dirs"), "--categories-file", scratch.Path("cats")};
  if (c.echo) args.push_back("--echo");
  // Without --tcp the simulator opens a pty.
  if (c.tcp) args.insert(args.end(), {"--tcp", "0"});
  Sim sim(args);
  const int fd = sim.Connect();
  ASSERT_GE(fd, 0);
  DriverSide driver(fd, c.echo);

  // The categories file exists before any command has been given.
  EXPECT_EQ(ReadAll(scratch.Path("cats")), "201 1\n202 1\n");
  EXPECT_EQ(driver.ChangeCategory("201", "5", "oper", "secret"), "EXECUTED");
  EXPECT_EQ(ReadAll(scratch.Path("cats")), "201 5\n202 1\n");
  // 3 is not among the categories of 202, and the next line's 203 is not in the table. Neither may
  // change the file.
  EXPECT_EQ(driver.ChangeCategory("202", "3", "oper", "secret"), "NOT ACCEPTED");
  EXPECT_EQ(driver.ChangeCategory("203", "1", "oper", "secret"), "NOT ACCEPTED");
  EXPECT_EQ(driver.ChangeCategory("202", "5", "oper", "wrong"), "sign-on");
  // With the first text empty, "secret" arrives where "oper" is expected. The success that follows
  // shows that refusals leave the interface usable.
  EXPECT_EQ(driver.ChangeCategory("202", "5", "", "secret"), "sign-on");
  EXPECT_EQ(driver.ChangeCategory("202", "5", "oper", "secret"), "EXECUTED");
  EXPECT_EQ(ReadAll(scratch.Path("cats")), "201 5\n202 5\n");

  std::remove(scratch.Path("cats").c_str());
  // SIGUSR1 makes the simulator write the categories file again. It acts on the signal in its own
  // time, so the loop waits up to a second for the file.
  sim.Signal(SIGUSR1);
  for (int i = 0; i < 100 && !Exists(scratch.Path("cats")); ++i) usleep(10'000);
  EXPECT_EQ(ReadAll(scratch.Path("cats")), "201 5\n202 5\n");
  close(fd);
}

// The names become part of the test names, where gtest does not accept blanks or punctuation.
INSTANTIATE_TEST_SUITE_P(Channels, PbxsimDialogue,
                         testing::Values(DialogueCase{"PtyNoEcho", false, false},
                                         DialogueCase{"PtyEcho", true, false},
                                         DialogueCase{"TcpEcho", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PbxsimDialogueRaw, ProbeWakeUpAndEchoBytes) {
  Sim sim({"--tcp", "0", "--echo"}, {"PBXSIM_SIGN_ON_1=oper"});
  const int fd = sim.Connect();
  ASSERT_GE(fd, 0);
  const auto exchange = [&](const std::string& sent) {
    // EXPECT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(write(fd, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    return Drain(fd, 150);
  };
  EXPECT_EQ(exchange("S"), "S");
  EXPECT_EQ(exchange("SSSS;\r"), "SSSS;\r\r\n<");
  EXPECT_EQ(exchange("oper;\r"), "*****\r\r\n<");  // the text from the environment
  const std::string answer = exchange("EXCAC:DIR=250,CAT=3;\r");
  EXPECT_EQ(answer.rfind("EXCAC:DIR=250,CAT=3;\r", 0), 0u);
  EXPECT_NE(answer.find("\r\nEXECUTED\r\n"), std::string::npos);
  close(fd);
}

TEST(PbxsimFaults, LineDownUntilToggled) {
  Sim sim({"--tcp", "0", "--line-down"});
  const int fd = sim.Connect();
  ASSERT_GE(fd, 0);
  DriverSide driver(fd, false, 50);
  EXPECT_EQ(driver.CheckLine(), 1);  // ten probes, no answer
  sim.Signal(SIGUSR2);
  // The signal is taken at the simulator's next turn, which a loaded
  // machine may delay: the line is up once a check finds it so.
  int line = 1;
  // An answer that comes too late for one check is read away at the start of the next, so slow
  // replies do not pile up.
  for (int i = 0; i < 20 && (line = driver.CheckLine()) != 0; ++i) {
  }
  EXPECT_EQ(line, 0);
  DriverSide patient(fd, false, 1000);  // the answers may be slow on a loaded machine
  EXPECT_EQ(patient.ChangeCategory("201", "2"), "EXECUTED");
  close(fd);
}

TEST(PbxsimFaults, AnswersThatTheDriverMustCopeWith) {
  const struct {
    std::vector<std::string> args;
    const char* verdict_first;   // the first command
    const char* verdict_second;  // the second command
  } kCases[] = {
      {{"--silence"}, "", ""},
      {{"--silence", "--fault-commands", "1"}, "", "EXECUTED"},
      {{"--delay-verdict", "400"}, "", "EXECUTED"},  // 100 ms read time-out: too late
      {{"--garbage"}, "EXECUTED", "EXECUTED"},
      {{"--lf-only"}, "", ""},  // no CR ever ends the answer line
  };
  for (const auto& c : kCases) {
    std::vector<std::string> args = {"--tcp", "0", "--echo"};
    // Three fixed arguments come first, so args[3] is the option under test.
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(args[3]);
    Sim sim(args);
    const int fd = sim.Connect();
    ASSERT_GE(fd, 0);
    DriverSide driver(fd, true, 100);
    EXPECT_EQ(driver.ChangeCategory("201", "2"), c.verdict_first);
    if (args[3] == "--delay-verdict") {
      // A patient reader gets the late verdict.
      DriverSide patient(fd, true, 1000);
      // The line check first reads away the first command's late verdict, so it cannot pass for
      // this one's. The case's second verdict is not used in this branch.
      EXPECT_EQ(patient.ChangeCategory("201", "2"), "EXECUTED");
    } else {
      EXPECT_EQ(driver.ChangeCategory("202", "2"), c.verdict_second);
    }
    close(fd);
  }
}

TEST(PbxsimFaults, LfOnlyAnswerHoldsTheVerdictButNoCr) {
  Sim sim({"--tcp", "0", "--lf-only"});
  const int fd = sim.Connect();
  ASSERT_GE(fd, 0);
  DriverSide driver(fd, false);
  // Sign-on works without any CR because the prompt is recognised by its '<' alone.
  ASSERT_EQ(driver.SignOn("", ""), 0);
  driver.SendBytes("EXCAC:DIR=201,CAT=2;\r");
  const std::string answer = Drain(fd, 150);
  EXPECT_NE(answer.find("\nEXECUTED\n"), std::string::npos);
  EXPECT_EQ(answer.find('\r'), std::string::npos);
  close(fd);
}

// A pbxsim that ends by itself: its status, stdout and stderr.
struct Finished {
  // Stays -1 unless the process exits by itself with a status.
  int status = -1;
  std::string out, err;
};

Finished RunToEnd(std::vector<std::string> args) {
  Finished f;
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return f;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    std::vector<char*> argv{const_cast<char*>(PBXSIM_PATH)};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(PBXSIM_PATH, argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  // Both pipes are watched together: reading one to its end first could leave the process stuck
  // writing to the other once that is full.
  pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  for (int open = 2; open > 0 && poll(p, 2, 5000) > 0;) {
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(p[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? f.out : f.err).append(buffer, static_cast<size_t>(n));
      } else {
        close(p[i].fd);
        // poll skips negative descriptors, so a finished pipe no longer wakes the loop.
        p[i].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& q : p)
    if (q.fd >= 0) close(q.fd);
  // Comes before waitpid so that the wait cannot hang. A process that has already ended keeps its
  // status; one killed here did not exit normally and leaves status at -1.
  kill(pid, SIGKILL);  // only if it did not end by itself
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) f.status = WEXITSTATUS(status);
  return f;
}

TEST(PbxsimOptions, UsageErrorsAreOneLineWithStatus2) {
  Scratch scratch;
  scratch.Write("dirs", "201 x\n");
  // By itself as long as the limit on the whole message below, so the message passes only if the
  // argument is shortened.
  const std::string long_name(200, 'a');
  const struct {
    std::vector<std::string> args;
    const char* shows;  // in the one line
  } kCases[] = {
      {{"--no-such-option"}, "--no-such-option"},
      {{"--directories", scratch.Path("dirs")}, "--directories"},
      {{"--replay", scratch.Path("missing")}, "missing"},
      {{"--pty", "--tcp", "0"}, "excludes"},
      {{"--tcp", "70000"}, "--tcp"},
      {{"--rate", "-1"}, "--rate"},
      {{"--connect", "nohost"}, "must be HOST:PORT"},
      {{"--connect", "host:\x1b[2J99"}, "\\x1B[2J"},       // a control byte, escaped
      {{"--replay", long_name}, "aaaa\"..."},                 // a long argument, cut
      {{"stray\nline"}, "stray\\nline"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    const Finished f = RunToEnd(c.args);
    EXPECT_EQ(f.status, 2);
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(f.err.rfind("pbxsim: ", 0), 0u) << f.err;
    // The single newline also proves that the one inside "stray\nline" was escaped.
    EXPECT_EQ(std::count(f.err.begin(), f.err.end(), '\n'), 1) << f.err;
    EXPECT_NE(f.err.find(c.shows), std::string::npos) << f.err;
    EXPECT_LT(f.err.size(), 200u) << f.err;
  }
}

TEST(PbxsimOptions, VersionAndHelpWithDefaultsAndRanges) {
  const Finished version = RunToEnd({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("pbxsim ") + PBXSIM_VERSION + "\n");
  const Finished help = RunToEnd({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  // Each piece ties a range to its default, so changing either means changing this list. The top
  // value of 61 keeps a cut inside a 62-byte record.
  for (const char* shown : {"--tcp INT:INT in [0 - 65535]=0", "--reconnect-ms INT:INT in [10 - 60000]=200",
                            "--drop-at-byte INT:INT in [0 - 61]=30", "=never", "--delay-verdict",
                            "--duration-form TEXT:{seconds,tenths,mixed}=mixed"}) {
    EXPECT_NE(help.out.find(shown), std::string::npos) << shown;
  }
}

}  // namespace
