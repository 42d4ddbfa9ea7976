// HTTP by hand for the console's tests: a connection from an address of
// the test's choice (the whole of 127.0.0.0/8 is this machine's loopback,
// so one test can play many clients), bytes sent as they are, and what
// comes back read as it comes.
#pragma once

#include <chrono>
#include <string>

namespace pbxhost::web::raw {

// A connected socket from `from` (port chosen by the system) to
// 127.0.0.1:`port`; -1 when it cannot be made.
int ConnectFrom(const std::string& from, int port);
// The whole of `text`; false once the peer no longer takes it.
bool SendAll(int fd, const std::string& text);
// What arrives until the peer closes or `timeout` passes.
std::string ReadUntilClosed(int fd, std::chrono::milliseconds timeout);
// One answer (its head and a Content-Length body) on a connection that
// stays open; what arrived when it closed or `timeout` passed first.
// `rest` holds what came after an answer, for the next one.
std::string ReadAnswer(int fd, std::chrono::milliseconds timeout, std::string* rest);
// The status of an answer's first line; 0 for none.
int StatusOf(const std::string& answer);

// A request from `from` that closes its connection after the answer.
struct Exchange {
  std::string answer;
  std::chrono::milliseconds took{0};
};
Exchange Ask(const std::string& from, int port, const std::string& request,
             std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace pbxhost::web::raw
