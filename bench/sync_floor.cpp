// The floor of a collector that makes each call durable before it takes the
// next line: it reads the exchange's record lines (a terminal device, raw,
// or tcp:HOST:PORT) with plain blocking reads, and for every outgoing call
// writes one 4 KiB block holding the line and waits for it on the disk
// (pwrite + fdatasync). The blocks go round a file of 1 MiB written whole
// before the first line, so that no write changes the file's size or its
// extents and each fdatasync flushes the data alone. Other lines cost only
// their read.
//
// With --trace DIR it also appends every line to the day's trace file in
// DIR as the driver does (the file opened, positioned at its end, the
// stamped line and its CR LF written apart, closed, for each line): the
// floor of a collector that keeps the driver's trace.
//
//   pbx_sync_floor [--trace DIR] DEVICE|tcp:HOST:PORT FILE
//
// Ends at the end of the input (the exchange's side closed) and prints one
// line: "lines N calls C".
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr size_t kBlock = 4096;
constexpr off_t kRing = 1 << 20;

int OpenSource(const std::string& source) {
  if (source.rfind("tcp:", 0) == 0) {
    const std::string where = source.substr(4);
    const size_t colon = where.rfind(':');
    if (colon == std::string::npos) return -1;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(where.substr(0, colon).c_str(), where.substr(colon + 1).c_str(), &hints,
                    &found) != 0) {
      return -1;
    }
    const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected = fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) == 0;
    freeaddrinfo(found);
    if (!connected && fd >= 0) close(fd);
    return connected ? fd : -1;
  }
  const int fd = open(source.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios raw{};
  if (fd < 0 || tcgetattr(fd, &raw) != 0) return fd;
  cfmakeraw(&raw);
  tcsetattr(fd, TCSANOW, &raw);
  return fd;
}

// The simulator's outgoing call: a full 60-character line with 'M' or a
// space in column 20.
bool Outgoing(const char* line, size_t length) {
  return length == 60 && (line[20] == 'M' || line[20] == ' ');
}

// The line, stamped with the time of day, at the end of the day's trace
// file in `folder`; false when the file could not be written.
bool Trace(const std::string& folder, const std::string& line) {
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char name[32], stamp[16];
  std::strftime(name, sizeof name, "%Y%m%d-comm.trace", &local);
  std::strftime(stamp, sizeof stamp, "%H:%M:%S: ", &local);
  const int fd = open((folder + "/" + name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::string text = stamp + line;
  const bool written = lseek(fd, 0, SEEK_END) >= 0 &&
                       write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       write(fd, "\r\n", 2) == 2;
  close(fd);
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  std::string trace;
  if (argc == 5 && std::strcmp(argv[1], "--trace") == 0) {
    trace = argv[2];
    argv += 2;
    argc -= 2;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: pbx_sync_floor [--trace DIR] DEVICE|tcp:HOST:PORT FILE\n");
    return 2;
  }
  alignas(64) char block[kBlock] = {};
  const int out = open(argv[2], O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool laid_out = out >= 0;
  for (off_t at = 0; laid_out && at < kRing; at += static_cast<off_t>(kBlock)) {
    laid_out = pwrite(out, block, kBlock, at) == static_cast<ssize_t>(kBlock);
  }
  if (!laid_out || fsync(out) != 0) {
    std::fprintf(stderr, "pbx_sync_floor: %s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  const int in = OpenSource(argv[1]);
  if (in < 0) {
    std::fprintf(stderr, "pbx_sync_floor: %s: cannot open\n", argv[1]);
    return 1;
  }
  char buffer[4096];
  std::string line;
  long long lines = 0, calls = 0;
  off_t at = 0;
  for (;;) {
    const ssize_t n = read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of stream, or EIO once the pty's master closed
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buffer[i];
      if (c == '\r') continue;
      if (c != '\n') {
        line += c;
        continue;
      }
      ++lines;
      if (!trace.empty() && !Trace(trace, line)) {
        std::fprintf(stderr, "pbx_sync_floor: cannot write the trace in %s\n", trace.c_str());
        return 1;
      }
      if (Outgoing(line.data(), line.size())) {
        std::memcpy(block, line.data(), line.size());
        if (pwrite(out, block, kBlock, at) != static_cast<ssize_t>(kBlock) || fdatasync(out) != 0) {
          std::fprintf(stderr, "pbx_sync_floor: %s: %s\n", argv[2], std::strerror(errno));
          return 1;
        }
        at = (at + static_cast<off_t>(kBlock)) % kRing;
        ++calls;
      }
      line.clear();
    }
  }
  std::printf("lines %lld calls %lld\n", lines, calls);
  return 0;
}
