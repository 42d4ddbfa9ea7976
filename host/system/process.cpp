/*
 * Starts a command with posix_spawn and follows it by polling waitpid; two helpers read the files
 * such a child writes. Signal, Terminate, running and the destructor all go through Wait, which
 * reaps the child once and keeps its status. From then on nothing is sent to the pid, which the
 * system may give to another process. Deadlines and the 20 ms pauses come from the clock handed
 * in.
 */
#include "host/system/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

extern char** environ;

namespace pbxhost {
namespace {

// A child killed by SIGKILL (9) gives 137, as a shell reports it.
int StatusOf(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& output_file,
                           Clock& clock, const std::vector<std::string>& extra_env)
    : clock_(clock) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Filled completely before any pointer is taken: a later push_back could move the strings and
  // leave `env` dangling.
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) env_storage.emplace_back(*e);
  for (const std::string& e : extra_env) env_storage.push_back(e);
  std::vector<char*> env;
  for (std::string& e : env_storage) env.push_back(e.data());
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in the order added, so descriptor 1 is already the output file when 2 becomes
  // its copy.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The child starts with default signal handling, whatever ours is.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // Returns the error number instead of setting errno, and does not search PATH.
  const int rc = posix_spawn(&pid_, args[0], &actions, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    pid_ = -1;
    error_ = argv[0] + ": " + std::strerror(rc);
  }
}

ChildProcess::~ChildProcess() {
  if (running()) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::milliseconds(5000));
  }
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  // A second waitpid on a reaped child would fail, so the kept status answers; a child that never
  // started gives nullopt.
  if (status_ || pid_ <= 0) return status_;
  const auto until = clock_.Steady() + timeout;
  for (;;) {
    int raw = 0;
    const pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      status_ = StatusOf(raw);
      return status_;
    }
    if (r < 0) {
      status_ = -1;
      return status_;
    }
    // Checked after waitpid, so a zero timeout still looks once, which running() relies on.
    if (clock_.Steady() >= until) return std::nullopt;
    clock_.Sleep(std::chrono::milliseconds(20));
  }
}

bool ChildProcess::running() { return pid_ > 0 && !Wait(std::chrono::milliseconds(0)); }

void ChildProcess::Signal(int signal) {
  if (running()) kill(pid_, signal);
}

// A child that has already ended gets no signal and its kept status is returned; one that never
// started gives -1.
int ChildProcess::Terminate(std::chrono::milliseconds grace) {
  Signal(SIGTERM);
  if (const auto s = Wait(grace)) return *s;
  Signal(SIGKILL);
  return Wait(std::chrono::milliseconds(5000)).value_or(-1);
}

std::optional<std::string> WaitForFileLine(const std::string& path,
                                           std::chrono::milliseconds timeout, Clock& clock) {
  const auto until = clock.Steady() + timeout;
  for (;;) {
    // Opened anew each round, so a file created during the wait is found.
    std::ifstream in(path);
    std::string line;
    if (in && std::getline(in, line) && !line.empty()) return line;
    if (clock.Steady() >= until) return std::nullopt;
    clock.Sleep(std::chrono::milliseconds(20));
  }
}

// An unfinished last line is not counted: "a\nb" gives 1.
long long CountLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  long long n = 0;
  char c;
  while (in.get(c)) n += c == '\n';
  return n;
}

}  // namespace pbxhost
