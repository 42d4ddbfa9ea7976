// pbxhost request and requests: the request queue, from the operator's side.
#include <cstdio>
#include <memory>

#include "host/cli/cli.h"
#include "host/cli/settings_options.h"
#include "host/store.h"

namespace pbxhost::cli {
namespace {

struct RequestArguments {
  SettingsOptions settings;
  std::string action, number, category;
};

int Request(const RequestArguments& args) {
  const Settings settings = args.settings.Make();
  ValidateRequestArguments(args.number, args.category);
  Database db(settings.database);
  RequestQueue queue(db);
  const std::int64_t id =
      queue.Enqueue(args.action == "permit" ? "66" : "67", args.number, args.category);
  std::printf("request #%lld queued: %s %s, category %s (%s)\n", static_cast<long long>(id),
              args.action.c_str(), args.number.c_str(), args.category.c_str(),
              settings.database.c_str());
  return 0;
}

int Requests(const SettingsOptions& options) {
  const Settings settings = options.Make();
  Database db(settings.database);
  RequestQueue queue(db);
  std::printf("%-5s %-7s %-16s %-8s %-8s %-9s %-6s %s\n", "id", "action", "number", "category",
              "attempts", "state", "result", "last message");
  for (const pbxhost::Request& r : queue.All()) {
    std::printf("%-5lld %-7s %-16s %-8s %-8d %-9s %-6s %s\n", static_cast<long long>(r.id),
                r.code == "66" ? "permit" : "bar", r.directory_number.c_str(), r.category.c_str(),
                r.attempts, r.state.c_str(), r.result.empty() ? "-" : r.result.c_str(),
                r.last_message.c_str());
  }
  return 0;
}

}  // namespace

void AddRequestCommands(CommandLine& cli) {
  auto request = std::make_shared<RequestArguments>();
  CLI::App* add = cli.Add("request", "queue a permit or bar request for a command-mode host",
                          [request] { return Request(*request); });
  add->add_option("action", request->action, "permit or bar")
      ->required()
      ->check(CLI::IsMember({"permit", "bar"}));
  add->add_option("directory-number", request->number,
                  "the extension's directory number, 1 to 16 digits")
      ->required();
  add->add_option("--category", request->category, "category to set, 1 to 8 letters or digits")
      ->required();
  request->settings.AddTo(add, OptionSet::kDatabase);

  auto list = std::make_shared<SettingsOptions>();
  CLI::App* requests = cli.Add("requests", "list the queued and finished requests",
                               [list] { return Requests(*list); });
  list->AddTo(requests, OptionSet::kDatabase);
}

}  // namespace pbxhost::cli
