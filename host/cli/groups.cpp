// The subcommand groups of pbxhost, one line each, in the order of the
// usage. Each function is defined in the group's own file.
#include "host/cli/cli.h"

namespace pbxhost::cli {

void AddRunCommands(CommandLine& cli);
void AddRequestCommands(CommandLine& cli);
void AddAuditCommands(CommandLine& cli);
void AddAlertCommands(CommandLine& cli);
void AddDemoCommands(CommandLine& cli);
void AddStatusCommands(CommandLine& cli);
void AddUserCommands(CommandLine& cli);
void AddMigrateCommands(CommandLine& cli);
void AddBillingCommands(CommandLine& cli);
void AddRerateCommands(CommandLine& cli);
void AddArchiveCommands(CommandLine& cli);
void AddStatementCommands(CommandLine& cli);
void AddDirectoryCommands(CommandLine& cli);
void AddServeCommands(CommandLine& cli);
void AddPolicyCommands(CommandLine& cli);

void AddAllCommands(CommandLine& cli) {
  AddRunCommands(cli);
  AddRequestCommands(cli);
  AddAuditCommands(cli);
  AddAlertCommands(cli);
  AddPolicyCommands(cli);
  AddStatusCommands(cli);
  AddDemoCommands(cli);
  AddBillingCommands(cli);
  AddRerateCommands(cli);
  AddArchiveCommands(cli);
  AddStatementCommands(cli);
  AddDirectoryCommands(cli);
  AddUserCommands(cli);
  AddMigrateCommands(cli);
  AddServeCommands(cli);
}

}  // namespace pbxhost::cli
