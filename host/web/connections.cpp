// The gate and its workers (connections.h).
//
// A connection lives in one place at a time: the gate's list while its
// request arrives (or its next one, or while a refusal drains), the queue
// of whole requests, or a worker's hands. Whoever closes it uncounts it.
#include "host/web/connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace pbxhost::web {
namespace {

using std::chrono::milliseconds;

constexpr const char* kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// What a refused connection may still send before it is closed: a client
// that is told 431 in the middle of its headers reads the answer instead
// of a reset.
constexpr std::size_t kDrainBytes = 1 << 20;
constexpr milliseconds kDrainTime{2000};
constexpr std::size_t kReadChunk = 16 * 1024;
// An answer is sent in pieces of at most this much (a small one whole).
constexpr std::size_t kWriteChunk = 64 * 1024;

const char* Reason(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    default: return "Service Unavailable";
  }
}

// A whole answer of the gate's own, with the headers every answer carries.
std::string PlainAnswer(int status, const std::string& text, int retry_after = 0) {
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  answer += "Content-Type: text/plain; charset=utf-8\r\n";
  answer += "Content-Length: " + std::to_string(text.size()) + "\r\n";
  answer += "Connection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
  if (retry_after > 0) answer += "Retry-After: " + std::to_string(retry_after) + "\r\n";
  return answer + "\r\n" + text;
}

// As much of `text` as the socket takes now; the gate never waits to write.
void SendNow(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

bool V4Mapped(const in6_addr& a) {
  for (int i = 0; i < 10; ++i) {
    if (a.s6_addr[i] != 0) return false;
  }
  return a.s6_addr[10] == 0xff && a.s6_addr[11] == 0xff;
}

std::string V4Text(const void* address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, address, text, sizeof text);
  return text;
}

// The numeric address and port of a socket address (an IPv4-mapped IPv6
// one as IPv4).
void AddressOf(const sockaddr_storage& a, std::string* ip, int* port) {
  if (a.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    *ip = V4Text(&v4->sin_addr);
    *port = ntohs(v4->sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    if (V4Mapped(v6->sin6_addr)) {
      *ip = V4Text(&v6->sin6_addr.s6_addr[12]);
    } else {
      char text[INET6_ADDRSTRLEN] = {};
      inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      *ip = text;
    }
    *port = ntohs(v6->sin6_port);
  }
}

bool SameName(const char* begin, const char* end, const char* name) {
  const size_t length = std::strlen(name);
  if (static_cast<size_t>(end - begin) != length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (std::tolower(static_cast<unsigned char>(begin[i])) != name[i]) return false;
  }
  return true;
}

// What the gate needs from a head: the body's length and whether the
// client waits for a "100 Continue" before it sends the body.
struct HeadFacts {
  int refusal = 0;  // a status to answer instead, 0 for none
  std::size_t body = 0;
  bool expects_continue = false;
};

// The header lines of `head` (request line first, the blank line last)
// read as the library reads them: only lines that end in CRLF, the name up
// to the colon, the value without the blanks around it.
HeadFacts ReadHead(const std::string& head, std::size_t body_bytes) {
  HeadFacts facts;
  std::optional<std::string> length;
  bool expect_seen = false;
  size_t start = head.find('\n') + 1;
  while (start < head.size()) {
    const size_t end = head.find('\n', start);
    if (end == std::string::npos || end == start || head[end - 1] != '\r') {
      start = end == std::string::npos ? head.size() : end + 1;
      continue;
    }
    const char* begin = head.data() + start;
    const char* line_end = head.data() + end - 1;
    start = end + 1;
    const char* colon = std::find(begin, line_end, ':');
    if (colon == line_end) continue;
    const char* value = colon + 1;
    const char* value_end = line_end;
    while (value < value_end && (*value == ' ' || *value == '\t')) ++value;
    while (value_end > value && (value_end[-1] == ' ' || value_end[-1] == '\t')) --value_end;
    const std::string text(value, value_end);
    if (SameName(begin, colon, "transfer-encoding")) {
      facts.refusal = 411;
    } else if (SameName(begin, colon, "content-length")) {
      const bool digits = !text.empty() && text.size() <= 18 &&
                          text.find_first_not_of("0123456789") == std::string::npos;
      if (!digits || (length && *length != text)) facts.refusal = facts.refusal ? facts.refusal : 400;
      length = text;
    } else if (SameName(begin, colon, "expect") && !expect_seen) {
      expect_seen = true;
      facts.expects_continue = text == "100-continue";
    }
  }
  if (facts.refusal != 0) return facts;
  if (length) {
    facts.body = std::stoull(*length);
    if (facts.body > body_bytes) facts.refusal = 413;
  }
  return facts;
}

}  // namespace

std::string ClientKey(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return address;
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return address;
  if (V4Mapped(v6)) return V4Text(&v6.s6_addr[12]);
  std::fill(std::begin(v6.s6_addr) + 8, std::end(v6.s6_addr), 0);
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &v6, text, sizeof text);
  return std::string(text) + "/64";
}

struct ConsoleServer::Connection {
  enum class Phase {
    kIdle,      // waiting for a request's first byte
    kHead,      // its request line and headers arrive
    kBody,      // its body arrives
    kReady,     // whole: for a worker
    kDraining,  // refused: the answer is sent, what still comes is dropped
    kClosed,
  };

  int fd = -1;
  std::string key;  // ClientKey of the peer
  std::string peer_ip, local_ip;
  int peer_port = 0, local_port = 0;

  Phase phase = Phase::kIdle;
  Clock::SteadyTime deadline{};
  std::string buffer;        // bytes read and not yet answered
  size_t scanned = 0;        // of the head, looked through for its end
  size_t line_start = 0;     // the head's line being read
  int header_lines = 0;
  size_t request_end = 0;    // head and body, once the head is whole
  bool continue_sent = false;
  size_t drained = 0;
  int served = 0;            // requests answered on this connection

  // After an answer: what came after the request is the next one's start.
  void NextRequest() {
    buffer.erase(0, std::min(request_end, buffer.size()));
    scanned = line_start = request_end = drained = 0;
    header_lines = 0;
    continue_sent = false;
    phase = Phase::kIdle;
  }
};

// The library's view of one whole request: its bytes from the buffer (and
// nothing after them), the answer straight to the socket, each wait for the
// client to take more at most the write time-out.
class ConsoleServer::RequestStream final : public httplib::Stream {
 public:
  RequestStream(Connection& c, Clock& clock, milliseconds write_timeout)
      : c_(c), clock_(clock), write_timeout_(write_timeout) {}

  bool is_readable() const override { return position_ < c_.request_end; }
  bool is_writable() const override { return !failed_; }

  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, c_.request_end - position_);
    std::memcpy(ptr, c_.buffer.data() + position_, n);
    position_ += n;
    return static_cast<ssize_t>(n);
  }

  // Held until the answer is whole or kWriteChunk has gathered: the
  // library writes the headers and the body (or each piece of a streamed
  // one) apart, and a small answer leaves in one send.
  ssize_t write(const char* ptr, size_t size) override {
    // The gate told the client to go on already.
    if (c_.continue_sent && !continue_dropped_ && size == std::strlen(kContinue) &&
        std::memcmp(ptr, kContinue, size) == 0) {
      continue_dropped_ = true;
      return static_cast<ssize_t>(size);
    }
    if (failed_) return -1;
    if (pending_.size() + size <= kWriteChunk) {
      pending_.append(ptr, size);
      return static_cast<ssize_t>(size);
    }
    if (!Flush()) return -1;
    if (size <= kWriteChunk) {
      pending_.append(ptr, size);
      return static_cast<ssize_t>(size);
    }
    return Send(ptr, size) ? static_cast<ssize_t>(size) : -1;
  }

  // What is held, sent now; false when the client did not take it.
  bool Flush() {
    if (pending_.empty()) return !failed_;
    const bool sent = Send(pending_.data(), pending_.size());
    pending_.clear();
    return sent;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.peer_ip;
    port = c_.peer_port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = c_.local_ip;
    port = c_.local_port;
  }
  socket_t socket() const override { return c_.fd; }

  bool failed() const { return failed_; }

 private:
  bool Send(const char* ptr, size_t size) {
    size_t done = 0;
    while (!failed_ && done < size) {
      const ssize_t n = send(c_.fd, ptr + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{c_.fd, POLLOUT, 0};
        if (clock_.Poll(&p, 1, write_timeout_) <= 0) failed_ = true;
      } else {
        failed_ = true;
      }
    }
    return !failed_;
  }

  Connection& c_;
  Clock& clock_;
  milliseconds write_timeout_;
  size_t position_ = 0;
  bool failed_ = false;
  bool continue_dropped_ = false;
  std::string pending_;  // written by the library, not yet sent
};

class ConsoleServer::Gate {
 public:
  explicit Gate(ConsoleServer& server)
      : server_(server), limits_(server.limits_), clock_(server.clock_) {
    if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("no pipe for the gate");
    gate_thread_ = std::thread([this] { RunGate(); });
    for (int i = 0; i < std::max(1, limits_.workers); ++i) {
      workers_.emplace_back([this] { RunWorker(); });
    }
  }

  ~Gate() {
    Shutdown();
    close(wake_[0]);
    close(wake_[1]);
  }

  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // On the accept loop's thread: counted and handed to the gate, or
  // refused at once.
  void Admit(int fd) {
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    // An answer goes out as soon as it is written, not after the client's
    // delayed acknowledgement of the one before.
    const int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      AddressOf(address, &c->peer_ip, &c->peer_port);
    }
    length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      AddressOf(address, &c->local_ip, &c->local_port);
    }
    c->key = ClientKey(c->peer_ip);
    int refusal = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto held = per_address_.find(c->key);
      if (stopping_ || total_ >= limits_.total) {
        refusal = 503;
      } else if (held != per_address_.end() && held->second >= limits_.per_address) {
        refusal = 429;
      } else {
        ++total_;
        ++per_address_[c->key];
        arrivals_.push_back(std::move(c));
      }
    }
    if (refusal == 0) return Wake();
    SendNow(fd, refusal == 429 ? PlainAnswer(429, "too many connections from your address\n", 5)
                               : PlainAnswer(503, "the console is busy: try again\n", 5));
    close(fd);
  }

  void Shutdown() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    ready_cv_.notify_all();
    Wake();
    gate_thread_.join();
    for (std::thread& t : workers_) t.join();
    std::vector<std::unique_ptr<Connection>> left;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& c : arrivals_) left.push_back(std::move(c));
      for (auto& c : ready_) left.push_back(std::move(c));
      arrivals_.clear();
      ready_.clear();
    }
    for (auto& c : left) Release(std::move(c));
  }

 private:
  using Phase = Connection::Phase;

  void Wake() {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);  // a full pipe wakes as well
  }

  void Release(std::unique_ptr<Connection> c) {
    close(c->fd);
    std::lock_guard<std::mutex> lock(mutex_);
    --total_;
    if (--per_address_[c->key] <= 0) per_address_.erase(c->key);
  }

  // The gate's loop: new and returning connections join its list; every
  // connection with bytes is read; a whole request goes to the queue; a
  // time-out passed refuses or closes.
  void RunGate() {
    std::vector<std::unique_ptr<Connection>> open;
    std::vector<pollfd> fds;
    for (;;) {
      std::vector<std::unique_ptr<Connection>> arriving;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) break;
        arriving.swap(arrivals_);
      }
      Clock::SteadyTime now = clock_.Steady();
      for (auto& c : arriving) {
        c->deadline = now + limits_.idle;
        Scan(*c, now);  // a returning connection may hold its next request already
        open.push_back(std::move(c));
      }
      Settle(open, now);

      fds.assign(1, pollfd{wake_[0], POLLIN, 0});
      Clock::SteadyTime next = now + std::chrono::minutes(1);
      for (const auto& c : open) {
        fds.push_back(pollfd{c->fd, POLLIN, 0});
        next = std::min(next, c->deadline);
      }
      const auto wait = std::chrono::duration_cast<milliseconds>(next - now) + milliseconds(1);
      clock_.Poll(fds.data(), fds.size(), std::max(wait, milliseconds(1)));
      if (fds[0].revents != 0) {
        char bytes[64];
        while (::read(wake_[0], bytes, sizeof bytes) > 0) {
        }
      }
      now = clock_.Steady();
      for (size_t i = 0; i < open.size(); ++i) {
        Connection& c = *open[i];
        if (fds[i + 1].revents != 0) Read(c, now);
        if (c.phase != Phase::kClosed && c.phase != Phase::kReady && c.deadline <= now) Expire(c, now);
      }
      Settle(open, now);
    }
    for (auto& c : open) Release(std::move(c));
  }

  // Connections that are whole leave for the queue, closed ones are
  // uncounted.
  void Settle(std::vector<std::unique_ptr<Connection>>& open, Clock::SteadyTime now) {
    for (auto& c : open) {
      if (c->phase == Phase::kReady) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (static_cast<int>(ready_.size()) < limits_.waiting) {
          ready_.push_back(std::move(c));
          lock.unlock();
          ready_cv_.notify_one();
          continue;
        }
        lock.unlock();
        Refuse(*c, 503, "the console is busy: try again\n", now, 5);
      }
      if (c->phase == Phase::kClosed) Release(std::move(c));
    }
    std::erase(open, nullptr);
  }

  void Read(Connection& c, Clock::SteadyTime now) {
    char bytes[kReadChunk];
    const ssize_t n = recv(c.fd, bytes, sizeof bytes, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
      c.phase = Phase::kClosed;  // the client is gone, or has nothing more to say
      return;
    }
    if (c.phase == Phase::kDraining) {
      c.drained += static_cast<size_t>(n);
      if (c.drained > kDrainBytes) c.phase = Phase::kClosed;
      return;
    }
    c.buffer.append(bytes, static_cast<size_t>(n));
    Scan(c, now);
  }

  // Moves the connection on by what its buffer holds.
  void Scan(Connection& c, Clock::SteadyTime now) {
    if (c.phase == Phase::kIdle && !c.buffer.empty()) {
      c.phase = Phase::kHead;
      c.deadline = now + limits_.head;
    }
    if (c.phase == Phase::kHead) {
      size_t head_end = 0;
      while (c.scanned < c.buffer.size()) {
        const size_t newline = c.buffer.find('\n', c.scanned);
        if (newline == std::string::npos) {
          c.scanned = c.buffer.size();
          break;
        }
        c.scanned = newline + 1;
        const size_t start = c.line_start;
        c.line_start = newline + 1;
        if (start == 0) continue;  // the request line
        if (newline == start + 1 && c.buffer[start] == '\r') {
          head_end = newline + 1;
          break;
        }
        ++c.header_lines;
      }
      // Held to their caps as they come: a head of 60,000 header lines is
      // refused at its 101st, not stored first.
      if (c.header_lines > limits_.header_lines ||
          (head_end == 0 ? c.buffer.size() : head_end) > limits_.head_bytes) {
        return Refuse(c, 431, "the request's headers are too many or too large\n", now);
      }
      if (head_end == 0) return;
      const HeadFacts facts = ReadHead(c.buffer.substr(0, head_end), limits_.body_bytes);
      if (facts.refusal != 0) {
        return Refuse(c, facts.refusal,
                      facts.refusal == 411   ? "send the body with a Content-Length\n"
                      : facts.refusal == 413 ? "the request's body is too large\n"
                                             : "the request's Content-Length is not a length\n",
                      now);
      }
      c.request_end = head_end + facts.body;
      c.phase = Phase::kBody;
      c.deadline = now + limits_.body;
      if (facts.expects_continue && c.buffer.size() < c.request_end) {
        SendNow(c.fd, kContinue);
        c.continue_sent = true;
      }
    }
    if (c.phase == Phase::kBody && c.buffer.size() >= c.request_end) c.phase = Phase::kReady;
  }

  // Too slow: a request under way is told so; a connection idle since
  // its last answer is closed.
  void Expire(Connection& c, Clock::SteadyTime now) {
    if (c.phase == Phase::kHead || c.phase == Phase::kBody) {
      return Refuse(c, 408, "the request did not arrive in time\n", now);
    }
    c.phase = Phase::kClosed;
  }

  // The answer, then what still comes dropped for a moment, so that the
  // client reads the answer rather than a reset.
  void Refuse(Connection& c, int status, const std::string& text, Clock::SteadyTime now,
              int retry_after = 0) {
    SendNow(c.fd, PlainAnswer(status, text, retry_after));
    shutdown(c.fd, SHUT_WR);
    c.buffer.clear();
    c.buffer.shrink_to_fit();
    c.phase = Phase::kDraining;
    c.deadline = now + kDrainTime;
  }

  void RunWorker() {
    for (;;) {
      std::unique_ptr<Connection> c;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_cv_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
        if (stopping_) return;
        c = std::move(ready_.front());
        ready_.pop_front();
      }
      bool closed = false;
      const bool last = c->served + 1 >= limits_.requests_per_connection;
      const bool answered = server_.Answer(*c, last, &closed);
      ++c->served;
      if (!answered || closed || last) {
        Release(std::move(c));
        continue;
      }
      c->NextRequest();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopping_) {
          arrivals_.push_back(std::move(c));
        }
      }
      if (c) {
        Release(std::move(c));
      } else {
        Wake();
      }
    }
  }

  ConsoleServer& server_;
  const ConnectionLimits& limits_;
  Clock& clock_;
  int wake_[2] = {-1, -1};

  std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool stopping_ = false;
  int total_ = 0;
  std::map<std::string, int> per_address_;
  std::vector<std::unique_ptr<Connection>> arrivals_;  // new, or back from a worker
  std::deque<std::unique_ptr<Connection>> ready_;      // whole requests for the workers

  std::thread gate_thread_;
  std::vector<std::thread> workers_;
};

namespace {

// The library's task queue, asked for at each listen: it runs the accept
// loop's task (process_and_close_socket: the hand-over to the gate) at
// once, and stops the gate when the loop ends.
class GateQueue final : public httplib::TaskQueue {
 public:
  explicit GateQueue(std::function<void()> shutdown) : shutdown_(std::move(shutdown)) {}
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { shutdown_(); }

 private:
  std::function<void()> shutdown_;
};

}  // namespace

ConsoleServer::ConsoleServer(Clock& clock, ConnectionLimits limits)
    : clock_(clock), limits_(limits) {
  set_socket_options([](socket_t sock) {
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // What the answers' Keep-Alive header tells the client.
  set_keep_alive_max_count(static_cast<size_t>(std::max(1, limits_.requests_per_connection)));
  set_keep_alive_timeout(std::max<time_t>(1, limits_.idle.count() / 1000));
  set_payload_max_length(limits_.body_bytes);
  new_task_queue = [this]() -> httplib::TaskQueue* {
    // Asked for once the socket listens, before the first accept. The
    // library listens with a backlog of 5: a burst of connections beyond
    // it sees its handshakes dropped and retried a second later. Listening
    // again only changes the backlog.
    ::listen(svr_sock_, std::max(16, limits_.total));
    gate_ = std::make_unique<Gate>(*this);
    return new GateQueue([this] { gate_->Shutdown(); });
  };
}

ConsoleServer::~ConsoleServer() {
  if (gate_) gate_->Shutdown();
}

bool ConsoleServer::process_and_close_socket(socket_t sock) {
  if (gate_) {
    gate_->Admit(sock);
  } else {
    close(sock);
  }
  return true;
}

bool ConsoleServer::Answer(Connection& c, bool last, bool* closed) {
  RequestStream stream(c, clock_, limits_.write);
  const bool written = process_request(stream, last, *closed, nullptr);
  return stream.Flush() && written && !stream.failed();
}

}  // namespace pbxhost::web
