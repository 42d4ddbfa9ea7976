// pbxhost migrate: brings the database to this pbxhost's schema version, as
// every start does, without starting anything else (an operator runs it
// once after an upgrade, or to lay the tables into a new, empty PostgreSQL
// database before the hosts start).
#include <cstdio>
#include <memory>

#include "host/cli/cli.h"
#include "host/cli/settings_options.h"
#include "host/store/store.h"

namespace pbxhost::cli {
namespace {

int Migrate(const SettingsOptions& options) {
  const Settings settings = options.Make();
  OpenOptions open;
  // A PostgreSQL database is made by its administrator and gets its tables
  // here; a SQLite file that is not there is more likely a wrong path, and
  // only `run` and `demo` make one.
  open.create = IsPgUri(settings.database);
  open.exchange = settings.exchange;
  const auto store = OpenStore(settings.database, open);
  std::printf("%s: at schema version %d\n", store->Describe().c_str(), store->SchemaVersion());
  return 0;
}

}  // namespace

void AddMigrateCommands(CommandLine& cli) {
  auto options = std::make_shared<SettingsOptions>();
  CLI::App* migrate = cli.Add("migrate", "bring the database to this pbxhost's schema version",
                              [options] { return Migrate(*options); });
  options->AddTo(migrate, OptionSet::kDatabase);
}

}  // namespace pbxhost::cli
