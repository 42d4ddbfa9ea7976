/*
 * Sets up a private PostgreSQL server, hands out URIs to it and clears it away. The constructor's
 * steps build on each other: folder, watchdog, initdb, password file, access rules, port, the
 * caller's hook, then Start. RunTool runs initdb and pg_ctl for it, under another user when
 * run_as_ is set. SharedPgCluster keeps one cluster for the process, in which NewDatabase makes
 * separate databases.
 */
#include "testkit/pg_cluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <pqxx/pqxx>
#include <random>
#include <stdexcept>
#include <vector>

#include "host/system/system.h"
#include "testkit/test_dir.h"

extern char** environ;

namespace pbxhost::testing {
namespace {

std::string FindBinaries() {
  if (const char* bin = std::getenv("PBXHOST_PG_BIN"); bin != nullptr && *bin != '\0') return bin;
  std::string best;
  int best_version = 0;
  std::error_code ec;
  // With an error_code a missing folder gives an empty loop instead of an exception, so the caller
  // gets the message below.
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string name = entry.path().filename().string();
    // Compared as numbers, since as text 9 would beat 15. A name that does not start with a number
    // gives 0 and is passed over.
    const int version = std::atoi(name.c_str());
    if (version > best_version && std::filesystem::exists(entry.path() / "bin" / "initdb")) {
      best_version = version;
      best = (entry.path() / "bin").string();
    }
  }
  if (best.empty()) {
    throw std::runtime_error(
        "no PostgreSQL server binaries (install Debian's postgresql, tools/deps/postgres.txt, "
        "or set PBXHOST_PG_BIN)");
  }
  return best;
}

std::string RandomPassword() {
  std::random_device device;
  std::string out;
  const char* digits = "0123456789abcdef";
  // Hex digits need no escaping in the password file, where a colon or a backslash would.
  for (int i = 0; i < 32; ++i) out += digits[device() % 16];
  return out;
}

// Inside single quotes the shell has no escape, so each quote in the text closes the string, adds
// an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string ShellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The port in the address stays 0, which lets the kernel pick a free one; getsockname then tells
// which. The socket is closed so that the server can bind the port itself.
int FreeTcpPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("no free TCP port");
  }
  close(fd);
  return ntohs(a.sin_port);
}

PgClusterOptions Durable(bool durable) {
  PgClusterOptions options;
  options.durable = durable;
  return options;
}

}  // namespace

PgCluster::PgCluster(bool durable) : PgCluster(Durable(durable)) {}

PgCluster::PgCluster(const PgClusterOptions& options)
    : bin_(FindBinaries()), durable_(options.durable), options_(options) {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/pbxhost-pg-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = pattern;
  data_ = dir_ + "/data";
  passfile_ = dir_ + "/pgpass";

  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (uid == 0) {
    // initdb and the server refuse to run as root.
    const passwd* pw = getpwnam("postgres");
    if (pw == nullptr) pw = getpwnam("nobody");
    if (pw == nullptr) throw std::runtime_error("no unprivileged user to run the server as");
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    run_as_ = std::to_string(uid) + ":" + std::to_string(gid);
    // mkdtemp opens the folder to its maker alone, so the server's user has to own it.
    if (chown(dir_.c_str(), uid, gid) != 0) throw std::runtime_error("chown " + dir_);
  }

  // The watchdog: its standard input is a pipe that only this process
  // holds open; when it closes, however this process ends, the server is
  // stopped and the folder removed. In a session of its own, so that a
  // signal to the test's process group spares it.
  int fds[2];
  // Close-on-exec keeps the write end out of child processes, the watchdog included. A copy held
  // there would keep the pipe open after this process ends, and the watchdog's read would not
  // return. The dup2 onto descriptor 0 gives the watchdog a read end that survives its exec.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  std::string stop = ShellQuoted(bin_ + "/pg_ctl") + " -D " + ShellQuoted(data_) +
                     " -m immediate -w stop >/dev/null 2>&1";
  if (!run_as_.empty()) {
    // pg_ctl refuses to run as root as well, so the script drops to the server's user for this
    // command; the rm after it keeps the watchdog's own rights.
    stop = "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(gid) +
           " --clear-groups " + stop;
  }
  // The semicolons let the folder go even when pg_ctl fails, for instance because the server has
  // already stopped.
  const std::string script = "read -r _; " + stop + "; rm -rf " + ShellQuoted(dir_);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  std::vector<std::string> argv = {"/bin/sh", "-c", script};
  std::vector<char*> args;
  // args only points into argv's strings, so argv must stay unchanged until the spawn.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const int rc = posix_spawn(&watchdog_, "/bin/sh", &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(fds[0]);
  watchdog_pipe_ = fds[1];
  if (rc != 0) {
    close(watchdog_pipe_);
    std::filesystem::remove_all(dir_);
    throw std::runtime_error("cannot start the cluster's watchdog");
  }

  const std::string password = RandomPassword();
  const std::string pwfile = dir_ + "/initdb-password";
  // Read by initdb through --pwfile, which keeps the password off the command line, where other
  // users could see it.
  WriteFile(pwfile, password + "\n", 0600);
  if (!run_as_.empty() && chown(pwfile.c_str(), uid, gid) != 0) {
    throw std::runtime_error("chown " + pwfile);
  }
  RunTool("initdb", {"-D", data_, "-U", kUser, "--pwfile=" + pwfile, "--auth=scram-sha-256",
                     "-E", "UTF8", "--locale=C.UTF-8", "--no-sync", "--no-instructions"});
  std::filesystem::remove(pwfile);
  // The stars stand for host, port and database, so one line serves the socket, TCP and a proxy's
  // port. libpq ignores a password file that group or others can read, hence the mode. It stays
  // with this process's user, whose connections read it.
  WriteFile(passfile_, "*:*:*:" + std::string(kUser) + ":" + password + "\n", 0600);
  // Only after initdb, which wants an empty data folder and writes a pg_hba.conf of its own, and
  // before Start, when the server reads it.
  if (!options_.hba.empty()) {
    WriteFile(data_ + "/pg_hba.conf", options_.hba, 0600);
    GiveToServer(data_ + "/pg_hba.conf");
  }
  if (options_.tcp) tcp_port_ = FreeTcpPort();
  // The hook can already use dir(), tcp_port() and GiveToServer, but not Execute or NewDatabase,
  // as no server is running yet.
  if (options_.before_start) options_.before_start(*this);
  Start();
}

PgCluster::~PgCluster() {
  try {
    if (running_) Stop();
  } catch (const std::exception&) {
    // The watchdog stops it anyway.
  }
  // Closing the pipe is what lets the watchdog go on, so it has to come before waitpid, or the two
  // would wait for each other. Once waitpid has seen it end, its attempt to remove the folder is
  // over too.
  close(watchdog_pipe_);
  int status = 0;
  waitpid(watchdog_, &status, 0);
}

void PgCluster::RunTool(const std::string& tool, const std::vector<std::string>& args) const {
  std::vector<std::string> argv;
  if (!run_as_.empty()) {
    // run_as_ holds numeric ids, not a name: "105:112" splits into user 105 and group 112.
    const std::string uid = run_as_.substr(0, run_as_.find(':'));
    const std::string gid = run_as_.substr(run_as_.find(':') + 1);
    argv = {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + gid, "--clear-groups", "--"};
  }
  // From the cluster's folder: the user may not enter the test's own.
  argv.insert(argv.end(), {"/usr/bin/env", "-C", dir_, bin_ + "/" + tool});
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string output = dir_ + "/" + tool + ".out";
  // Start and Stop share pg_ctl.out, so the old one goes first and an error quotes this run only.
  std::filesystem::remove(output);
  SystemClock clock;  // the tools run in real time
  ChildProcess child(argv, output, clock);
  if (!child.started()) throw std::runtime_error(tool + ": " + child.error());
  // Longer than the 30 s pg_ctl is given, so its own time-out reports first. No status within the
  // minute counts as failure.
  const auto status = child.Wait(std::chrono::seconds(60));
  if (!status.has_value() || *status != 0) {
    throw std::runtime_error(tool + " failed: " + ReadFile(output) + ReadFile(dir_ + "/server.log"));
  }
}

void PgCluster::Start() {
  // Over TCP the port is the TCP one; the socket in dir_ goes by it too.
  if (tcp_port_ != 0) port_ = tcp_port_;
  std::string options = "-k " + dir_ + " -p " + std::to_string(port_) + " -c listen_addresses=" +
                        (tcp_port_ != 0 ? "127.0.0.1" : "") +
                        " -c shared_buffers=16MB -c max_connections=" +
                        std::to_string(options_.max_connections);
  // The server takes the last value of a repeated option, so these override the ones above, while
  // fsync=off below overrides them. pg_ctl passes the text through a shell, so a value with spaces
  // needs its own quotes.
  for (const std::string& setting : options_.settings) options += " -c " + setting;
  if (!durable_) options += " -c fsync=off -c full_page_writes=off";
  RunTool("pg_ctl", {"-D", data_, "-l", dir_ + "/server.log", "-w", "-t", "30", "-o", options,
                     "start"});
  // Reached only once pg_ctl -w has seen the server up; a failed start throws before this.
  running_ = true;
}

void PgCluster::Stop() {
  RunTool("pg_ctl", {"-D", data_, "-m", "fast", "-w", "-t", "30", "stop"});
  // If the stop throws, running_ stays true and the destructor tries again.
  running_ = false;
}

// The host is a folder path, which libpq takes as the place of the Unix socket. The URI names the
// password file, not the password.
std::string PgCluster::Uri(const std::string& database) const {
  return "postgresql:///" + database + "?host=" + dir_ + "&port=" + std::to_string(port_) +
         "&user=" + kUser + "&passfile=" + passfile_;
}

std::string PgCluster::TcpUri(const std::string& database, int port,
                              const std::string& host) const {
  return "postgresql://" + host + ":" + std::to_string(port != 0 ? port : tcp_port_) + "/" +
         database + "?user=" + kUser + "&passfile=" + passfile_;
}

void PgCluster::GiveToServer(const std::string& path) const {
  if (run_as_.empty()) return;
  const uid_t uid = static_cast<uid_t>(std::stoul(run_as_.substr(0, run_as_.find(':'))));
  const gid_t gid = static_cast<gid_t>(std::stoul(run_as_.substr(run_as_.find(':') + 1)));
  if (chown(path.c_str(), uid, gid) != 0) throw std::runtime_error("chown " + path);
}

std::vector<std::string> PgCluster::AsServerUser(const std::vector<std::string>& argv) const {
  if (run_as_.empty()) return argv;
  std::vector<std::string> out = {"/usr/bin/setpriv",
                                  "--reuid=" + run_as_.substr(0, run_as_.find(':')),
                                  "--regid=" + run_as_.substr(run_as_.find(':') + 1),
                                  "--clear-groups", "--"};
  // The "--" before these ends setpriv's own options, so a dash in argv reaches the command.
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

void PgCluster::Execute(const std::string& database, const std::string& sql) const {
  pqxx::connection c(Uri(database));
  // No transaction around the statement, as PostgreSQL refuses CREATE DATABASE inside one.
  pqxx::nontransaction t(c);
  t.exec(sql);
}

std::string PgCluster::NewDatabase() {
  // Process 4711 gets pbxtest_4711_1, then pbxtest_4711_2. Lower-case letters, digits and
  // underscores need no quoting in SQL.
  const std::string name =
      "pbxtest_" + std::to_string(getpid()) + "_" + std::to_string(++next_database_);
  Execute("postgres", "CREATE DATABASE " + name);
  return Uri(name);
}

PgCluster& SharedPgCluster() {
  // Made once even if several threads ask together; if the constructor throws, the next call tries
  // again. Its destructor runs at normal exit.
  static PgCluster cluster;
  return cluster;
}

}  // namespace pbxhost::testing
