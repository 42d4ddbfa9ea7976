// A child process for the demo and the end-to-end tests: the simulator, or
// pbxhost itself. Started with posix_spawn, its output into a file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "host/system/clock.h"

namespace pbxhost {

class ChildProcess {
 public:
  // Starts `argv[0]` with `argv`; stdout and stderr go to `output_file`
  // (appended). `extra_env` entries ("NAME=value") are added to ours.
  // started() tells whether it ran. The waits run on `clock`, which
  // outlives the process object.
  ChildProcess(const std::vector<std::string>& argv, const std::string& output_file,
               Clock& clock, const std::vector<std::string>& extra_env = {});
  ~ChildProcess();  // kills (SIGKILL) and reaps a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& error() const { return error_; }

  // The exit status (or 128 + signal) once it ended within `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool running();
  void Signal(int signal);
  // SIGTERM, then SIGKILL after `grace`; the status.
  int Terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

 private:
  Clock& clock_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string error_;
};

// Waits until `path` exists and is not empty; its first line.
std::optional<std::string> WaitForFileLine(const std::string& path,
                                           std::chrono::milliseconds timeout, Clock& clock);

// Number of lines ('\n') in a file; 0 when it is missing.
long long CountLines(const std::string& path);

}  // namespace pbxhost
