#include "host/web/serve.h"

#include <httplib.h>
#include <poll.h>

#include <thread>

#include "common/text.h"
#include "host/web/users.h"

namespace pbxhost::web {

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

  httplib::Server server;
  ConsoleOptions console_options = options.console;
  console_options.loopback_hosts_only = IsLoopback(host);
  Console console(store, console_options);
  console.Mount(&server);
  if (port == 0) {
    port = server.bind_to_any_port(host);
    if (port < 0) port = 0;
  } else if (!server.bind_to_port(host, port)) {
    port = 0;
  }
  if (port == 0) {
    std::fprintf(stderr, "pbxhost: cannot listen on %s (in use, or not an address of this machine)\n",
                 options.listen.c_str());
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
