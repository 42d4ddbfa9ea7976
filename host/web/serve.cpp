#include "host/web/serve.h"

#include <httplib.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/text.h"
#include "host/web/connections.h"
#include "host/web/users.h"

namespace pbxhost::web {

namespace {

// Why `host`:`port` cannot be listened on, in words: the library says only
// that it failed, so the bind is tried again here for its error.
std::string ListenProblem(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int lookup = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (lookup != 0) return std::string("no such address (") + gai_strerror(lookup) + ")";
  int error = 0;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    error = bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 1) == 0 ? 0 : errno;
    close(fd);
    if (error == 0) break;
  }
  freeaddrinfo(found);
  switch (error) {
    case EADDRINUSE:
      return "address in use (another pbxhost serve, or another program, listens there)";
    case EADDRNOTAVAIL:
      return "not an address of this machine";
    case EACCES:
      return "permission denied (a port below 1024 needs the privilege to bind it)";
    case 0:
      return "the address was taken, and is free again";
    default:
      return std::strerror(error);
  }
}

}  // namespace

int Serve(Store* store, const ServeOptions& options, StopFlag* stop, std::FILE* out) {
  std::string host;
  int port = 0;
  if (!ParseListen(options.listen, &host, &port)) {
    std::fprintf(stderr, "pbxhost: --listen %s must be HOST:PORT or [IPv6]:PORT\n",
                 pbxcommon::Shown(options.listen).c_str());
    return 2;
  }
  // Checked before binding, so a bad accounts file is one clear line now
  // rather than a 500 on every page later.
  const bool accounts = !LoadAccounts(options.console.users_file).empty();

  // The connections' time-outs run on the console's clock.
  SystemClock own_clock;
  Clock& clock = options.console.clock != nullptr ? *options.console.clock : own_clock;
  ConsoleServer server(clock);
  ConsoleOptions console_options = options.console;
  console_options.loopback_hosts_only = IsLoopback(host);
  console_options.readers = server.limits().workers;  // one read connection per worker
  Console console(store, console_options);
  console.Mount(&server);
  const int asked = port;
  if (port == 0) {
    port = server.bind_to_any_port(host);
    if (port < 0) port = 0;
  } else if (!server.bind_to_port(host, port)) {
    port = 0;
  }
  if (port == 0) {
    std::fprintf(stderr, "pbxhost: cannot listen on %s: %s\n", options.listen.c_str(),
                 ListenProblem(host, asked).c_str());
    return 1;
  }
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::fprintf(out, "pbxhost serve: http://%s:%d/ (%s)\n", shown.c_str(), port,
               store->Describe().c_str());
  if (!accounts) {
    std::fprintf(out,
                 "pbxhost serve: no account yet: create one with  pbxhost user add NAME  (accounts "
                 "file %s); until then every page but the login page answers 401\n",
                 options.console.users_file.c_str());
  }
  if (!IsLoopback(host)) {
    std::fprintf(out,
                 "pbxhost serve: %s is reachable from other machines and this console speaks plain "
                 "HTTP: put a reverse proxy with TLS in front of it\n",
                 host.c_str());
  }
  std::fflush(out);

  // The stop arrives by signal; the server's own loop does not see it, so
  // a watcher stops the server once the flag's pipe is readable (a raised
  // flag always writes to it: no time-out is needed).
  std::thread watcher([&] {
    pollfd p{stop->wake_fd(), POLLIN, 0};
    while (!stop->raised()) {
      if (poll(&p, 1, -1) > 0) break;
    }
    server.stop();
  });
  server.listen_after_bind();
  stop->Raise();  // ends the watcher when the server ended by itself
  watcher.join();
  return 0;
}

}  // namespace pbxhost::web
