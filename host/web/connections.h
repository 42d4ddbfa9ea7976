// The console's connections. The HTTP library on its own gives each
// connection a thread of a small pool from its first byte to its last, so
// a handful of clients that send their headers slowly hold every thread
// and the console answers no one. Here one thread, the gate, holds every
// open connection in one poll(2) and reads each request whole (request
// line, headers and body, each within its time-out and its size cap)
// before a worker of a small pool answers it; a connection that waits for
// its next request goes back to the gate. A slow or idle client costs a
// buffer, never a worker.
//
// Over a cap a connection is answered at once and closed, never queued
// behind others: 429 when its address holds too many connections already,
// 503 when the console holds too many in all or more whole requests wait
// for a worker than the queue takes. A request too slow to arrive gets
// 408, headers too many or too large 431, a body too large 413, a body
// without a Content-Length 411.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "host/system/system.h"

namespace pbxhost::web {

struct ConnectionLimits {
  // Connections open at once from one address (ClientKey), and in all.
  int per_address = 32;
  int total = 512;
  // Threads that answer whole requests, and whole requests that may wait
  // for one. Each page reads by a connection of its own (`pbxhost serve`
  // opens one per worker); logins hash one at a time.
  int workers = 8;
  int waiting = 64;
  // A connection's wait for the first byte of (the next) request; from
  // that byte, the request line and the headers; after them, the body.
  std::chrono::milliseconds idle{5000};
  std::chrono::milliseconds head{5000};
  std::chrono::milliseconds body{10000};
  // How long an answer waits for the client to take more of it.
  std::chrono::milliseconds write{5000};
  // Request line and headers together, and the number of header lines.
  std::size_t head_bytes = 64 * 1024;
  int header_lines = 100;
  std::size_t body_bytes = 64 * 1024;
  int requests_per_connection = 100;
};

class ConsoleServer final : public httplib::Server {
 public:
  // Time-outs run on `clock`, which outlives the server. The listening
  // socket takes SO_REUSEADDR only (a restart may bind while old
  // connections linger), never SO_REUSEPORT: a second server on the port
  // fails to bind instead of taking half the connections.
  explicit ConsoleServer(Clock& clock, ConnectionLimits limits = {});
  ~ConsoleServer() override;
  ConsoleServer(const ConsoleServer&) = delete;
  ConsoleServer& operator=(const ConsoleServer&) = delete;

  const ConnectionLimits& limits() const { return limits_; }

 private:
  class Gate;
  struct Connection;
  class RequestStream;

  // Called by the library's accept loop for each new connection, on that
  // loop's thread: hands it to the gate, or refuses it over a cap.
  bool process_and_close_socket(socket_t sock) override;
  // One whole request of `c` answered by the library's parser and routes.
  bool Answer(Connection& c, bool last, bool* closed);

  Clock& clock_;
  ConnectionLimits limits_;
  std::unique_ptr<Gate> gate_;
};

// The key under which a client's connections and failed logins are
// counted: an IPv4 address as it is, an IPv4-mapped IPv6 address as its
// IPv4 one, another IPv6 address by its /64 prefix (the addresses of one
// network, which one machine may use all of); anything else as it is.
std::string ClientKey(const std::string& address);

}  // namespace pbxhost::web
