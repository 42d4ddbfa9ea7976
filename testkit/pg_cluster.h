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

#include <string>
#include <vector>

namespace pbxhost::testing {

class PgCluster {
 public:
  // durable: fsync on, as a real server (the benchmarks); the tests run
  // without it. Throws std::runtime_error with the tools' output.
  explicit PgCluster(bool durable = false);
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& password_file() const { return passfile_; }
  static constexpr const char* kUser = "pbxtest";

  // postgresql:///NAME?host=DIR&port=PORT&user=pbxtest&passfile=FILE
  std::string Uri(const std::string& database) const;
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
  int next_database_ = 0;
  pid_t watchdog_ = -1;
  int watchdog_pipe_ = -1;
};

// One cluster per test process, started when first asked for.
PgCluster& SharedPgCluster();

}  // namespace pbxhost::testing
