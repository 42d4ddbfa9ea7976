// A PostgreSQL server of the tests' own: a cluster made by initdb in a
// fresh temporary folder, listening only on a Unix socket in that folder
// (no TCP port), with password authentication and a password file (mode
// 600) that every URI it hands out names. Run as root (as CI does), the
// server runs as the unprivileged user `postgres` (Debian's postgresql
// package makes it), else as the current user. The binaries are those of
// PBXHOST_PG_BIN, else of the newest /usr/lib/postgresql/N/bin.
//
// The cluster is stopped and its folder removed with the object; a watchdog
// process does the same if the test process dies first, so that no server
// outlives its tests.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace pbxhost::testing {

class PgCluster;

// A cluster other than the shared one: reached over TCP too, with fewer
// connections, TLS, rules of its own.
struct PgClusterOptions {
  bool durable = false;
  // Listens on 127.0.0.1 too, on a port that was free (tcp_port()).
  bool tcp = false;
  int max_connections = 60;
  // More server settings, each "name=value".
  std::vector<std::string> settings;
  // Replaces initdb's pg_hba.conf when not empty.
  std::string hba;
  // Before the first start: files the settings name (certificates) made
  // in dir() and handed to the server's user (GiveToServer).
  std::function<void(const PgCluster&)> before_start;
};

class PgCluster {
 public:
  // durable: fsync on, as a real server (the benchmarks); the tests run
  // without it. Throws std::runtime_error with the tools' output.
  explicit PgCluster(bool durable = false);
  explicit PgCluster(const PgClusterOptions& options);
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& password_file() const { return passfile_; }
  static constexpr const char* kUser = "pbxtest";

  // postgresql:///NAME?host=DIR&port=PORT&user=pbxtest&passfile=FILE
  std::string Uri(const std::string& database) const;
  // With `tcp`: postgresql://HOST:PORT/NAME?user=pbxtest&passfile=FILE,
  // the cluster's own port unless another is given (a proxy's).
  std::string TcpUri(const std::string& database, int port = 0,
                     const std::string& host = "127.0.0.1") const;
  int tcp_port() const { return tcp_port_; }
  // The file belongs to the server's user from now on (mode kept).
  void GiveToServer(const std::string& path) const;
  // `argv` run as the server's user (a pooler beside it).
  std::vector<std::string> AsServerUser(const std::vector<std::string>& argv) const;
  // A new empty database, its URI.
  std::string NewDatabase();
  // Runs fixed SQL text in `database` as the cluster's superuser.
  void Execute(const std::string& database, const std::string& sql) const;

  // A fast shutdown (clients' connections break) and a start again.
  void Stop();
  void Start();

 private:
  void RunTool(const std::string& tool, const std::vector<std::string>& args) const;

  std::string bin_;
  std::string dir_;
  std::string data_;
  std::string passfile_;
  std::string run_as_;  // "" or the user name the server runs as
  bool durable_ = false;
  bool running_ = false;
  int port_ = 5432;
  int tcp_port_ = 0;
  PgClusterOptions options_;
  int next_database_ = 0;
  pid_t watchdog_ = -1;
  int watchdog_pipe_ = -1;
};

// One cluster per test process, started when first asked for.
PgCluster& SharedPgCluster();

}  // namespace pbxhost::testing
