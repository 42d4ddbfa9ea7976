// The running simulator: one channel (pty, TCP listener or TCP client), the
// record output and the command interface over it, the fault switches, the
// output files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/command_interface.h"
#include "sim/directory_table.h"
#include "sim/record_gen.h"

namespace pbxsim {

struct SimulatorConfig {
  bool tcp = false;         // listen on 127.0.0.1:tcp_port
  int tcp_port = 0;
  bool connect = false;     // connect to connect_host:connect_port, again after every drop
  std::string connect_host;
  int connect_port = 0;
  int reconnect_ms = 200;   // pause between connection attempts
  bool close_at_once = false;  // tcp: every accepted connection is closed at once
  std::string ready_file;  // pty path, TCP port or HOST:PORT, one line
  std::string link;        // pty: symbolic link to the slave
  int baud = 0;

  bool generate = false;
  std::vector<std::string> replay_lines;  // used when not generating
  std::uint32_t seed = 1;
  long count = 0;          // 0: no limit (replay: every line)
  double rate = 1.0;       // records a second; 0: as fast as the line allows
  DurationForm duration_form = DurationForm::kMixed;
  std::string sent_file;
  int start_delay_ms = 0;
  bool exit_when_done = false;
  long drop_after = -1;    // cut the record after this many, once; -1: never
  int drop_at_byte = 30;

  InterfaceConfig commands;
  DirectoryTable directories = DirectoryTable::Default();
  std::string categories_file;
  bool line_down = false;
  bool verbose = false;
};

// Runs until a signal byte SIGINT or SIGTERM arrives on signal_fd (the read
// end of the signal handler's pipe) or, with exit_when_done, until the last
// record is out. Returns the process exit status.
int RunSimulator(const SimulatorConfig& config, int signal_fd);

}  // namespace pbxsim
