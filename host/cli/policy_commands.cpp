// pbxhost extensions, budgets, policy check and exempt: what is true now of
// each extension and budget, the policy as the host reads it, and a
// manager's exemption from the budgets.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>

#include "host/cli/cli.h"
#include "host/cli/listing.h"
#include "host/cli/settings_options.h"
#include "host/policy/policy.h"
#include "host/requests/requests.h"
#include "host/store/store.h"

namespace pbxhost::cli {
namespace {

// One instance per command, filled by CLI11 while it parses. The commands bind different fields,
// so those a command does not register keep their initial values.
struct PolicyArguments {
  SettingsOptions settings;
  std::string format = "table";
  std::string what, extension, until, reason, profile;
  CLI::App* app = nullptr;
};

// The effective user id counts, so a command run through sudo is recorded under the account it was
// switched to.
std::string UnixUser() {
  const uid_t uid = geteuid();
  // An id without an account entry gives null, and the number is recorded instead, as in "uid
  // 1234". The entry lies in storage that getpwuid reuses, so the name is copied into the returned
  // string at once.
  if (const passwd* pw = getpwuid(uid); pw != nullptr && pw->pw_name != nullptr) {
    return pw->pw_name;
  }
  return "uid " + std::to_string(uid);
}

// The clock stays the caller's and has to outlive the store; commands that only read pass none.
std::unique_ptr<Store> Open(const Settings& settings, bool writable, Clock* clock = nullptr) {
  OpenOptions open;
  open.clock = clock;
  // A mistyped path is thus an error and does not leave a new, empty database behind.
  open.create = false;
  open.writable = writable;
  open.exchange = settings.exchange;
  return OpenStore(settings.database, open);
}

// A policy that cannot mean one thing is a setting error: exit status 2.
policy::Policy Loaded(const Settings& settings) {
  try {
    return policy::LoadPolicy(settings);
  } catch (const policy::PolicyError& e) {
    throw SettingsError(e.what());
  }
}

// Columns as wide as their widest text, two spaces apart.
void PrintTable(const Listing& listing) {
  // Works in two passes, because no line can be padded before the widest text of each column is
  // known. A row must not have more cells than there are columns, since its cells index the
  // widths.
  std::vector<size_t> width(listing.columns.size());
  std::vector<std::vector<std::string>> texts;
  for (size_t i = 0; i < listing.columns.size(); ++i) width[i] = listing.columns[i].size();
  for (const auto& row : listing.rows) {
    std::vector<std::string> line;
    for (size_t i = 0; i < row.size(); ++i) {
      // Strings are taken as they are, because dump would put JSON quotes and escapes around them;
      // numbers are printed through dump.
      line.push_back(row[i].is_string() ? row[i].get<std::string>() : row[i].dump());
      width[i] = std::max(width[i], line.back().size());
    }
    texts.push_back(std::move(line));
  }
  auto print = [&](const std::vector<std::string>& line) {
    std::string out;
    for (size_t i = 0; i < line.size(); ++i) {
      out += line[i];
      // The width is at least the length of each cell, so the subtraction cannot wrap below zero.
      // Under the heading "extension", 9 wide, the cell "214" gets 9 - 3 + 2 = 8 spaces and the
      // next column starts at offset 11. The last cell gets none, which avoids trailing blanks.
      if (i + 1 < line.size()) out += std::string(width[i] - line[i].size() + 2, ' ');
    }
    std::printf("%s\n", out.c_str());
  };
  print(listing.columns);
  for (const auto& line : texts) print(line);
}

void Print(const std::string& format, const Listing& listing) {
  const OutputFormat f = FormatOf(format);
  // PrintListing writes nothing for a table, so that case has to be taken here.
  if (f == OutputFormat::kTable) {
    PrintTable(listing);
  } else {
    PrintListing(f, listing);
  }
}

std::string SetBy(const pbxhost::Request& r) {
  const std::string origin = RequestOriginName(r.origin);
  // Without an origin name the requester stands alone, and a request with neither is shown as not
  // recorded, so the column is not left blank.
  if (origin.empty()) return r.requested_by.empty() ? "(not recorded)" : r.requested_by;
  return origin + " " + r.requested_by;
}

std::string OutcomeText(const pbxhost::Request& r) {
  // The outcome counts only once a request is finished; until then its state is the answer.
  if (r.state != "finished") return r.state;
  if (r.outcome == Outcome::kGivenUp) return "given up (state unknown at the exchange)";
  return OutcomeName(r.outcome);
}

// Per extension: the newest request that stands (not refused, cancelled,
// not sent, nor a way back still waiting), and the newest of all.
int Extensions(const PolicyArguments& a) {
  const Settings settings = a.settings.Make();
  // Called only for its check: a bad --format throws before the database is opened, and Print
  // converts the text again later.
  FormatOf(a.format);
  const std::vector<pbxhost::Request> requests =
      Open(settings, false)->FindRequests({settings.exchange, "", ""});
  // Both pointers lead into the requests vector, which therefore has to stay alive and unchanged
  // until the rows are built.
  struct Latest {
    const pbxhost::Request* stands = nullptr;
    const pbxhost::Request* last = nullptr;
  };
  // The map also sets the order of the rows: extensions sort as text, so "1000" comes before
  // "214".
  std::map<std::string, Latest> by_extension;
  for (const pbxhost::Request& r : requests) {
    if (r.state == "scheduled") continue;
    Latest& l = by_extension[r.directory_number];
    // Each request overwrites the one before it, so this ends at the newest only while
    // FindRequests returns the oldest first.
    l.last = &r;
    // A request still under way counts as standing, and so does one given up, because the exchange
    // may have made that change. If #5 was executed and #6 refused, the row shows the profile of
    // #5 beside the outcome of #6.
    const bool ended = r.state == "finished" && r.outcome != Outcome::kExecuted &&
                       r.outcome != Outcome::kGivenUp;
    if (!ended) l.stands = &r;
  }
  Listing listing;
  listing.columns = {"extension", "profile", "category", "since", "set_by", "last_request",
                     "outcome"};
  for (const auto& [extension, l] : by_extension) {
    // When no request stands, the newest one fills the columns. It cannot be null, since an
    // extension enters the map only together with its last request.
    const pbxhost::Request* s = l.stands != nullptr ? l.stands : l.last;
    listing.rows.push_back({extension, s->profile, s->category,
                            s->queued_at, SetBy(*s),
                            "#" + std::to_string(l.last->id) + " " + RequestAction(l.last->code),
                            OutcomeText(*l.last)});
  }
  Print(a.format, listing);
  return 0;
}

int Budgets(const PolicyArguments& a) {
  const Settings settings = a.settings.Make();
  FormatOf(a.format);
  const policy::Policy policy = Loaded(settings);
  const auto store = Open(settings, false);
  // The store, the clock and the sink are declared before the engine and so are destroyed after
  // it.
  SystemClock clock;
  // The engine asks for an alert sink and a log function; both do nothing here, so that looking at
  // the budgets sends no alert and logs no line.
  policy::LogAlertSink none([](const std::string&) {});
  policy::PolicyEngine engine(policy, *store, settings.exchange, settings.profiles, none, clock,
                              [](const std::string&) {});
  Listing listing;
  listing.columns = {"budget", "covers", "period", "spent", "limit", "percent", "state"};
  listing.decimals = {"spent", "limit"};
  for (const policy::BudgetState& s : engine.Budgets()) {
    listing.rows.push_back({s.budget, s.subject, s.period, s.spent, s.limit, s.percent, s.state});
  }
  Print(a.format, listing);
  return 0;
}

int Check(const PolicyArguments& a) {
  if (a.what != "check") throw UsageError("pbxhost policy check: the one thing it does");
  const Settings settings = a.settings.Make();
  const policy::Policy policy = Loaded(settings);
  // The directory is needed for departments only.
  std::unique_ptr<Store> store;
  // A policy that names no department can be checked without any database; the store then stays
  // null.
  if (policy::NamesDepartments(policy)) {
    store = Open(settings, false);
    try {
      policy::CheckAgainstDirectory(policy, *store, settings.exchange);
    } catch (const policy::PolicyError& e) {
      throw SettingsError(e.what());
    }
  }
  // The pointer may be null here, which Describe has to accept for a policy without departments.
  std::cout << policy::Describe(policy, store.get(), settings.exchange);
  return 0;
}

int Exempt(const PolicyArguments& a) {
  const Settings settings = a.settings.Make();
  const policy::Policy policy = Loaded(settings);
  // The store and policy::Exempt get the same clock, so both take the time from one source.
  SystemClock clock;
  const auto store = Open(settings, true, &clock);
  // The qualified name reaches the policy function and not this one. The local variable named
  // policy does not get in the way, because a name before :: is looked up only among namespaces
  // and types.
  const std::string said = policy::Exempt(policy, *store, settings, a.extension, a.until, a.reason,
                                          a.profile, UnixUser(), clock);
  std::printf("%s (%s)\n", said.c_str(), settings.database.c_str());
  return 0;
}

}  // namespace

// The app variable is reused from command to command, but each callback holds its own arguments
// and keeps them alive until it runs.
void AddPolicyCommands(CommandLine& cli) {
  auto extensions = std::make_shared<PolicyArguments>();
  CLI::App* app = cli.Add("extensions",
                          "per extension: the profile and category it should have, since when, "
                          "who or what set it, and the outcome of its last request",
                          [extensions] { return Extensions(*extensions); });
  AddFormatOption(app, &extensions->format);
  extensions->settings.AddTo(app, OptionSet::kDatabase);

  auto budgets = std::make_shared<PolicyArguments>();
  app = cli.Add("budgets",
                "per budget and extension or department: spent, limit, percent and state (ok, "
                "warned, barred, exempt) this period",
                [budgets] { return Budgets(*budgets); });
  AddFormatOption(app, &budgets->format);
  budgets->settings.AddTo(app, OptionSet::kDatabase);

  auto check = std::make_shared<PolicyArguments>();
  app = cli.Add("policy",
                "policy check: the [[budget]], [[rule]] and [[schedule]] tables read and checked, "
                "and whom each covers",
                [check] { return Check(*check); });
  // The parser takes any word here; Check refuses everything except "check".
  app->add_option("what", check->what, "check")->required();
  check->settings.AddTo(app, OptionSet::kDatabase);

  auto exempt = std::make_shared<PolicyArguments>();
  app = cli.Add("exempt",
                "lift a budget's bar: permit EXT at once, and no budget bars it again before "
                "--until",
                [exempt] { return Exempt(*exempt); });
  app->add_option("extension", exempt->extension, "the extension")->required();
  app->add_option("--until", exempt->until, "YYYY-MM-DD or \"YYYY-MM-DD HH:MM\"")->required();
  app->add_option("--reason", exempt->reason, "why (one line)")->required();
  // Left out, the profile reaches policy::Exempt as an empty string, and the choice is made there.
  app->add_option("--profile", exempt->profile,
                  "the profile to permit it to; default the restoreProfile of the budget that "
                  "barred it");
  exempt->settings.AddTo(app, OptionSet::kDatabase);
}

}  // namespace pbxhost::cli
