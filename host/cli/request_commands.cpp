// pbxhost request and requests: the request queue, from the operator's side;
// the list for people (a table) and for scripts (--format csv or json).
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "host/cli/cli.h"
#include "host/cli/listing.h"
#include "host/cli/settings_options.h"
#include "host/requests/requests.h"
#include "host/store/store.h"
#include "common/text.h"

namespace pbxhost::cli {
namespace {

struct RequestArguments {
  SettingsOptions settings;
  std::string action, number, profile, category, until, back_to, reason;
  CLI::App* app = nullptr;
};

// Who runs this command line: the Unix user of its effective user id.
std::string UnixUser() {
  const uid_t uid = geteuid();
  if (const passwd* pw = getpwuid(uid); pw != nullptr && pw->pw_name != nullptr) {
    return pw->pw_name;
  }
  return "uid " + std::to_string(uid);
}

// Commands other than `run` and `demo` never create a database: a
// mistyped path is an error, not a new empty file.
std::unique_ptr<RequestQueue> OpenExisting(const Settings& settings, bool writable,
                                           Clock* clock = nullptr) {
  OpenOptions open;
  open.clock = clock;
  open.create = false;
  open.writable = writable;
  open.exchange = settings.exchange;
  return OpenStore(settings.database, open);
}

// A warning for a request queued for an exchange that no command host has
// ever served on this database (a misspelt --exchange, or a command host
// not set up yet): it would wait for ever without a word. "" for none.
std::string NeverServed(StatusBoard& board, const std::string& exchange) {
  bool any = false;
  for (const HostStatus& row : board.ReadHostStatus()) {
    if (row.exchange != exchange) continue;
    if (row.mode == "command") return "";
    any = true;
  }
  const std::string shown = pbxcommon::Shown(exchange);
  return "warning: no " + std::string(any ? "command host" : "host") +
         " has ever served exchange " + shown + " on this database" +
         (any ? "" : " (is --exchange right?)") +
         "; the request waits until a command host for it runs (pbxhost run --mode command "
         "--exchange " + exchange + ")";
}

int Request(const RequestArguments& args) {
  const bool profile = Given(*args.app, "--profile");
  const bool category = Given(*args.app, "--category");
  if (!profile && !category) throw UsageError("--profile or --category is required");
  if (profile && category) throw UsageError("give --profile or --category, not both");
  const Settings settings = args.settings.Make();
  RequestAsk ask;
  ask.action = args.action;
  ask.directory_number = args.number;
  ask.profile = args.profile;
  ask.category = args.category;
  ask.until = args.until;
  ask.back_to = args.back_to;
  ask.origin = RequestOrigin::kCommandLine;
  ask.requested_by = UnixUser();
  ask.reason = args.reason;
  SystemClock clock;  // the request's queued_at, and "now" for --until
  // Checked before the database is opened.
  CheckRequestAsk(settings.profiles, ask, clock);
  OpenOptions open;
  open.clock = &clock;
  open.create = false;
  open.exchange = settings.exchange;
  // The queue, and the status rows that tell whether any host serves it.
  const std::unique_ptr<Store> store = OpenStore(settings.database, open);
  // The web console queues through the same function, with the same words.
  const QueuedRequest queued = QueueRequest(*store, settings.exchange, settings.profiles, ask, clock);
  std::printf("%s (%s)\n", queued.message.c_str(), settings.database.c_str());
  std::fflush(stdout);
  if (const std::string warning = NeverServed(*store, settings.exchange); !warning.empty()) {
    ReportError(0, warning);
  }
  return 0;
}

struct ListArguments {
  CLI::App* app = nullptr;
  SettingsOptions settings;
  std::string format = "table";
};

// The columns and keys of the console's /api/requests.
Listing RequestsListing(const std::vector<pbxhost::Request>& requests) {
  Listing listing;
  listing.columns = {"id",           "exchange",  "action",      "code",    "directory_number",
                     "category",     "attempts",  "state",       "result",  "outcome",
                     "last_message", "queued_at", "finished_at", "profile", "due_at"};
  for (const pbxhost::Request& r : requests) {
    listing.rows.push_back({r.id, r.exchange, RequestAction(r.code), r.code, r.directory_number,
                            r.category, r.attempts, r.state, r.result,
                            r.outcome == Outcome::kNone ? "" : OutcomeName(r.outcome),
                            r.last_message, r.queued_at, r.finished_at, r.profile, r.due_at});
  }
  return listing;
}

int Requests(const ListArguments& args) {
  const Settings settings = args.settings.Make();
  const OutputFormat format = FormatOf(args.format);
  const auto store = OpenExisting(settings, false);
  // Every exchange's, unless --exchange names one.
  const std::vector<pbxhost::Request> requests =
      store->ListRequests(Given(*args.app, "--exchange") ? settings.exchange : "");
  if (format != OutputFormat::kTable) {
    PrintListing(format, RequestsListing(requests));
    return 0;
  }
  std::printf("%-5s %-12s %-7s %-16s %-8s %-12s %-8s %-9s %-12s %-6s %-19s %-19s %s\n", "id",
              "exchange", "action", "number", "category", "profile", "attempts", "state",
              "outcome", "result", "queued", "finished", "last message");
  for (const pbxhost::Request& r : requests) {
    const std::string outcome = r.outcome == Outcome::kNone ? "-" : OutcomeName(r.outcome);
    std::printf("%-5lld %-12s %-7s %-16s %-8s %-12s %-8d %-9s %-12s %-6s %-19s %-19s %s\n",
                static_cast<long long>(r.id), r.exchange.c_str(),
                r.code == "66" ? "permit" : "bar", r.directory_number.c_str(),
                r.category.c_str(), r.profile.empty() ? "-" : r.profile.c_str(), r.attempts,
                r.state.c_str(), outcome.c_str(), r.result.empty() ? "-" : r.result.c_str(),
                r.queued_at.c_str(), r.finished_at.empty() ? "-" : r.finished_at.c_str(),
                r.last_message.c_str());
    if (r.outcome == Outcome::kGivenUp) {
      std::printf("      given up without a verdict: whether the exchange made the change is "
                  "not known; check it there\n");
    }
    if (r.state == "scheduled") {
      const std::string back =
          r.revert_of != 0 ? " to take back request #" + std::to_string(r.revert_of) : "";
      std::printf("      scheduled: queued at %s%s, unless a person's newer request for %s "
                  "cancels it\n",
                  r.due_at.c_str(), back.c_str(), r.directory_number.c_str());
    }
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
  add->add_option("--profile", request->profile,
                  "class of service to set: a name of the config file's [profiles]");
  add->add_option("--category", request->category,
                  "category to set, 1 to 8 letters or digits (instead of --profile)");
  add->add_option("--until", request->until,
                  "a temporary change until HH:MM (today, or tomorrow once it has passed) or "
                  "\"YYYY-MM-DD HH:MM\" (seconds optional), then back to what the exchange "
                  "last carried out for the extension");
  add->add_option("--back-to", request->back_to,
                  "with --until: the profile to go back to (needed when no request for the "
                  "extension has been carried out)");
  add->add_option("--reason", request->reason,
                  "why, for the audit: one line of at most 200 characters");
  request->settings.AddTo(add, OptionSet::kDatabase);
  add->get_option("--exchange")->description("queue the request for this exchange's command host");
  request->app = add;

  auto list = std::make_shared<ListArguments>();
  CLI::App* requests = cli.Add("requests", "list the queued and finished requests",
                               [list] { return Requests(*list); });
  AddFormatOption(requests, &list->format);
  list->settings.AddTo(requests, OptionSet::kDatabase);
  // A filter here, not the exchange a host serves.
  requests->get_option("--exchange")
      ->description("only the requests of this exchange")
      ->default_str("every exchange's");
  list->app = requests;
}

}  // namespace pbxhost::cli
