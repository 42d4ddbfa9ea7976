// pbxhost user add|set|list|remove: the web console's accounts, each change
// in the audit trail of the database.
#include <pwd.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>

#include "host/cli/cli.h"
#include "common/text.h"
#include "host/cli/listing.h"
#include "host/cli/settings_options.h"
#include "host/store/store.h"
#include "host/web/web.h"

namespace pbxhost::cli {
namespace {

// Terminal echo off for as long as it lives.
class NoEcho {
 public:
  explicit NoEcho(int fd) : fd_(fd) {
    // If the settings cannot be read, active_ stays false, so the destructor does not write the
    // zeroed saved_ to the terminal.
    if (tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    // Just the echo bit is cleared; the other modes stay as they were, line editing among them.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also discards input typed but not yet read, so keys pressed before the prompt do
    // not become part of the password.
    active_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~NoEcho() {
    if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  // Not copyable: each copy would restore the terminal at its own end of life, and the first to go
  // would turn the echo back on too early.
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

// One line of standard input without its line end. A last line that lacks a newline still counts,
// because getline has filled it; end of input with nothing read throws. A bare Enter gives an
// empty string, not an error.
std::string ReadLine() {
  std::string line;
  if (!std::getline(std::cin, line) && line.empty()) {
    throw UsageError("no password given on standard input");
  }
  // A file with Windows line ends gives "abc\r" here; left in, the \r would become part of the
  // password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// From the terminal, typed twice without echo; or the first line of
// standard input when that is not a terminal (a script, a pipe).
std::string ReadPassword(const std::string& name) {
  if (isatty(STDIN_FILENO) != 1) return ReadLine();
  std::string first, second;
  {
    // The block ends NoEcho's life before the comparison, so the echo is back when an error is
    // reported. If ReadLine throws at the end of input, unwinding restores it as well. The prompts
    // go to stderr and leave stdout to the command's result.
    NoEcho quiet(STDIN_FILENO);
    std::fprintf(stderr, "password for %s: ", name.c_str());
    first = ReadLine();
    std::fprintf(stderr, "\nagain: ");
    second = ReadLine();
    // The Enter key was not echoed either, so the line break has to be printed.
    std::fprintf(stderr, "\n");
  }
  if (first != second) throw UsageError("the two passwords differ; nothing changed");
  return first;
}

// What the options of one subcommand are parsed into. CLI11 keeps references to these fields and
// fills them when it parses, so an object must stay at its address until then, and each subcommand
// needs its own.
struct UserArguments {
  SettingsOptions settings;
  std::string users_file;
  std::string name;
  std::string role;
  std::vector<std::string> departments;
  std::string language;  // "" unchanged (set) or the browser's (add)
  bool password = false;  // user set: read a new one
  std::string format = "table";
  CLI::App* app = nullptr;
};

// Also sets a->app, which the handler in AddUserCommands asks whether its subcommand was parsed. A
// subcommand set up without this call would leave the pointer null.
void AddFileOptions(CLI::App* app, UserArguments* a) {
  app->add_option("--users-file", a->users_file, kUsersFileHelp);
  a->settings.AddTo(app, OptionSet::kDatabase);
  a->app = app;
}

void AddUserOptions(CLI::App* app, UserArguments* a) {
  app->add_option("name", a->name, "the account's name: 1 to 32 letters, digits, '.', '_', '-'")
      ->required();
  AddFileOptions(app, a);
}

void AddRoleOptions(CLI::App* app, UserArguments* a) {
  app->add_option("--role", a->role, std::string("the account's role: ") + web::kRoleChoices);
  app->add_option("--department", a->departments,
                  "a manager's department, as in the directory (again for each one)");
  app->add_option("--language", a->language,
                  std::string("the console's language for the account: ") + web::kLanguageChoices +
                      " (set: \"browser\" for the browser's again); none: the browser's");
}

// The account's language of --language: a language, or none ("browser",
// set only).
std::optional<web::Language> LanguageOf(const std::string& text, bool browser_allowed) {
  // An empty result here is a valid answer, the browser's own language. An empty result from
  // ParseLanguage below means unknown text and throws.
  if (browser_allowed && text == "browser") return std::nullopt;
  const std::optional<web::Language> language = web::ParseLanguage(text);
  if (!language) {
    throw UsageError("--language " + pbxcommon::Shown(text) + " must be " + web::kLanguageChoices +
                     (browser_allowed ? " or browser" : ""));
  }
  return language;
}

// "hr", or "browser" for none.
std::string LanguageText(const web::Account& a) {
  return a.language ? web::LanguageCode(*a.language) : "browser";
}

std::string UsersFile(const UserArguments& a, const Settings& settings) {
  return AccountsFile(settings, a.users_file);
}

// Throws on text that ParseRole does not know, so callers test for an absent --role first: to
// UserAdd that means admin, to UserSet no change of role.
web::Role RoleOf(const std::string& text) {
  const std::optional<web::Role> role = web::ParseRole(text);
  if (!role) throw UsageError("--role " + pbxcommon::Shown(text) + " must be " + web::kRoleChoices);
  return *role;
}

// "manager of Sales, Support", "clerk".
std::string RoleText(const web::Account& a) {
  std::string text = web::RoleName(a.role);
  for (size_t i = 0; i < a.departments.size(); ++i) text += (i == 0 ? " of " : ", ") + a.departments[i];
  return text;
}

// Who runs this command line: the Unix user of its effective user id.
std::string UnixUser() {
  // Under sudo this is root, since the effective id counts. An id without an entry in the user
  // database is written as a number, such as "uid 1001".
  const uid_t uid = geteuid();
  if (const passwd* pw = getpwuid(uid); pw != nullptr && pw->pw_name != nullptr) {
    return pw->pw_name;
  }
  return "uid " + std::to_string(uid);
}

// The change in the audit trail, when the database is there to hold it
// (an account may be made before the first run).
void Record(const Settings& settings, const std::string& name, const std::string& event,
            const std::string& detail) {
  // The accounts file is already changed when this runs, so a StoreError becomes a note on stderr
  // and the command still returns 0.
  try {
    OpenOptions open;
    open.exchange = settings.exchange;
    const std::unique_ptr<Store> store = OpenStore(settings.database, open);
    SystemClock clock;
    AccountEvent e;
    e.at = DateTimeText(clock.Now());
    e.account = name;
    e.event = event;
    e.by = UnixUser();
    e.detail = detail;
    store->AddAccountEvent(e);
  } catch (const StoreError& e) {
    std::fprintf(stderr, "pbxhost: note: the change is not in the audit trail: %s\n", e.what());
  }
}

// Name, role and the present file are checked before the password is asked for; then the file is
// written, and the audit trail comes last, so that it holds no change that failed. The message and
// the audit detail share one text: role manager, department Sales and language hr give "manager of
// Sales, language hr".
int UserAdd(const UserArguments& a) {
  const Settings settings = a.settings.Make();
  const std::string file = UsersFile(a, settings);
  const web::Role role = a.role.empty() ? web::Role::kAdmin : RoleOf(a.role);
  const std::optional<web::Language> language =
      a.language.empty() ? std::nullopt : LanguageOf(a.language, false);
  bool replaced = false;
  try {
    web::ValidateUserName(a.name);
    web::ValidateRole(role, a.departments);
    web::LoadAccounts(file);  // a file that fails its checks, before a password is typed
    replaced = web::AddAccount(file, a.name, ReadPassword(a.name), role, a.departments, language);
  } catch (const web::UserError& e) {
    throw UsageError(e.what());
  }
  // Built to word the message: RoleText and LanguageText do not read the second field, so it stays
  // empty.
  const web::Account shown{a.name, "", role, a.departments, language};
  const std::string what = RoleText(shown) + (language ? ", language " + LanguageText(shown) : "");
  std::printf("account %s %s as %s (%s)%s\n", a.name.c_str(), replaced ? "changed" : "added",
              what.c_str(), file.c_str(),
              replaced ? "; its sessions of the old password end with their next request" : "");
  Record(settings, a.name, replaced ? "account changed" : "account added",
         what + (replaced ? ", new password" : ""));
  return 0;
}

// Collects the given options in change and applies them to a copy of the stored account, after.
// The copy serves to check the outcome and to word the message; ChangeAccount gets change itself,
// so the rules applied to the copy have to agree with what it writes.
int UserSet(const UserArguments& a) {
  const Settings settings = a.settings.Make();
  const std::string file = UsersFile(a, settings);
  web::AccountChange change;
  if (!a.role.empty()) change.role = RoleOf(a.role);
  if (!a.departments.empty()) change.departments = a.departments;
  if (!a.language.empty()) change.language = LanguageOf(a.language, true);
  // With nothing to change the command stops before it reads the file, and no empty change reaches
  // the audit trail.
  if (!change.role && !change.departments && !a.password && !change.language) {
    throw UsageError("user set: say what changes (--role, --department, --language, --password)");
  }
  std::string shown;
  try {
    web::ValidateUserName(a.name);
    const std::vector<web::Account> accounts = web::LoadAccounts(file);
    const web::Account* before = web::FindAccount(accounts, a.name);
    if (before == nullptr) return ReportError(1, "no account " + pbxcommon::Shown(a.name) + " in " + file);
    web::Account after = *before;
    if (change.role) after.role = *change.role;
    // New departments replace the whole old list. Without --department a manager keeps the stored
    // list and any other role loses it: a manager of Sales, Support who becomes a clerk is checked
    // and shown with no departments.
    if (change.departments) {
      after.departments = *change.departments;
    } else if (after.role != web::Role::kManager) {
      after.departments.clear();
    }
    web::ValidateRole(after.role, after.departments);  // before a password is typed
    if (change.language) after.language = *change.language;
    if (a.password) change.password = ReadPassword(a.name);
    web::ChangeAccount(file, a.name, change);
    shown = RoleText(after) + (change.language ? ", language " + LanguageText(after) : "");
  } catch (const web::UserError& e) {
    throw UsageError(e.what());
  }
  std::printf("account %s is %s (%s)%s\n", a.name.c_str(), shown.c_str(), file.c_str(),
              a.password ? "; its sessions of the old password end with their next request" : "");
  Record(settings, a.name, "account changed", shown + (a.password ? ", new password" : ""));
  return 0;
}

int UserList(const UserArguments& a) {
  const Settings settings = a.settings.Make();
  const OutputFormat format = FormatOf(a.format);
  std::vector<web::Account> accounts;
  try {
    accounts = web::LoadAccounts(UsersFile(a, settings));
  } catch (const web::UserError& e) {
    throw UsageError(e.what());
  }
  Listing listing;
  // One pass over the accounts fills two forms: listing, with its column names, for PrintListing,
  // and table, whose first row is the heading, for TextTable. The format decides which one is
  // printed.
  listing.columns = {"name", "role", "departments", "language"};
  std::vector<std::vector<std::string>> table = {{"NAME", "ROLE", "DEPARTMENTS", "LANGUAGE"}};
  for (const web::Account& account : accounts) {
    // JSON shows the departments as an array, [] when there are none; otherwise they are one
    // string, empty in that case.
    nlohmann::ordered_json departments = nlohmann::ordered_json::array();
    std::string joined;
    for (const std::string& d : account.departments) {
      departments.push_back(d);
      joined += (joined.empty() ? "" : ", ") + d;
    }
    // CSV has one field for the list: the departments joined by "; ".
    listing.rows.push_back({account.name, web::RoleName(account.role),
                            format == OutputFormat::kJson ? departments : nlohmann::ordered_json(joined),
                            LanguageText(account)});
    table.push_back({account.name, web::RoleName(account.role), joined, LanguageText(account)});
  }
  if (format == OutputFormat::kTable) {
    std::cout << TextTable(table);
  } else {
    PrintListing(format, listing);
  }
  return 0;
}

int UserRemove(const UserArguments& a) {
  const Settings settings = a.settings.Make();
  const std::string file = UsersFile(a, settings);
  try {
    // False means that the file has no such account; the command then returns before Record, so
    // the audit trail shows no removal that did not happen.
    if (!web::RemoveAccount(file, a.name)) {
      return ReportError(1, "no account " + pbxcommon::Shown(a.name) + " in " + file);
    }
  } catch (const web::UserError& e) {
    throw UsageError(e.what());
  }
  std::printf("account %s removed (%s); its sessions end with its next request\n", a.name.c_str(),
              file.c_str());
  Record(settings, a.name, "account removed", "");
  return 0;
}

}  // namespace

// The handler holds the argument objects by shared_ptr, which keeps them alive while CLI11 writes
// into them through the raw pointers handed out below. Their app fields are still null when the
// handler is made; the option helpers set them before anything is parsed.
void AddUserCommands(CommandLine& cli) {
  auto add = std::make_shared<UserArguments>();
  auto set = std::make_shared<UserArguments>();
  auto list = std::make_shared<UserArguments>();
  auto remove = std::make_shared<UserArguments>();
  CLI::App* group = cli.Add("user", "add, change, list or remove an account of the web console",
                            [add, set, list, remove] {
                              if (add->app->parsed()) return UserAdd(*add);
                              if (set->app->parsed()) return UserSet(*set);
                              if (list->app->parsed()) return UserList(*list);
                              return UserRemove(*remove);
                            });
  // Exactly one subcommand must be given. The handler relies on this: when add, set and list were
  // not parsed, it runs remove without asking. A further subcommand needs its own test there.
  group->require_subcommand(1);
  CLI::App* user_add = group->add_subcommand(
      "add", "add an account, or give one a new password: read from the terminal (twice, "
             "unseen), or the first line of standard input when that is not a terminal");
  AddUserOptions(user_add, add.get());
  AddRoleOptions(user_add, add.get());
  CLI::App* user_set = group->add_subcommand(
      "set", "change an account's role, departments, language or (--password, read as by add) password");
  AddUserOptions(user_set, set.get());
  AddRoleOptions(user_set, set.get());
  user_set->add_flag("--password", set->password, "read a new password");
  CLI::App* user_list = group->add_subcommand("list", "list the accounts with role, departments and language");
  AddFileOptions(user_list, list.get());
  AddFormatOption(user_list, &list->format);
  CLI::App* user_remove = group->add_subcommand("remove", "remove an account");
  AddUserOptions(user_remove, remove.get());
}

}  // namespace pbxhost::cli
