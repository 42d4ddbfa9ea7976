// pbxhost: the reference host of the driver module. The subcommands live in
// host/cli/, one file per group.
#include <signal.h>

#include "host/cli/cli.h"

int main(int argc, char** argv) {
  // A write to a closed connection or pipe is an error to handle where it
  // happens (the channel reopens), not a reason to end the process.
  signal(SIGPIPE, SIG_IGN);
  pbxhost::cli::CommandLine cli;
  pbxhost::cli::AddAllCommands(cli);
  return cli.Main(argc, argv);
}
