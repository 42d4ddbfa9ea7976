// pbxhost demo: everything against the exchange simulator.
#include <memory>

#include "host/cli/cli.h"
#include "host/cli/demo.h"

namespace pbxhost::cli {

void AddDemoCommands(CommandLine& cli) {
  // Shared ownership, because this function returns before the command line is parsed: CLI11
  // writes the values into this struct through references, and the lambda's copy of the pointer
  // hands the same struct to RunDemo later.
  auto options = std::make_shared<DemoOptions>();
  CLI::App* demo = cli.Add("demo", "run everything against the exchange simulator",
                           [options] { return RunDemo(*options); });
  demo->add_option("--dir", options->directory,
                   "a new or empty directory for the demo's files; default: a new "
                   "/tmp/pbxhost-demo-XXXXXX");
  demo->add_option("--records", options->records, "call records the simulator sends, 1..1000")
      ->default_str(std::to_string(options->records));
}

}  // namespace pbxhost::cli
