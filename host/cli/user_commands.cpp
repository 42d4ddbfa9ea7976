// pbxhost user add|remove: the web console's accounts.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>

#include "host/cli/cli.h"
#include "common/text.h"
#include "host/cli/settings_options.h"
#include "host/web/web.h"

namespace pbxhost::cli {
namespace {

// Terminal echo off for as long as it lives.
class NoEcho {
 public:
  explicit NoEcho(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~NoEcho() {
    if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

std::string ReadLine() {
  std::string line;
  if (!std::getline(std::cin, line) && line.empty()) {
    throw UsageError("no password given on standard input");
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// From the terminal, typed twice without echo; or the first line of
// standard input when that is not a terminal (a script, a pipe).
std::string ReadPassword(const std::string& name) {
  if (isatty(STDIN_FILENO) != 1) return ReadLine();
  std::string first, second;
  {
    NoEcho quiet(STDIN_FILENO);
    std::fprintf(stderr, "password for %s: ", name.c_str());
    first = ReadLine();
    std::fprintf(stderr, "\nagain: ");
    second = ReadLine();
    std::fprintf(stderr, "\n");
  }
  if (first != second) throw UsageError("the two passwords differ; nothing changed");
  return first;
}

struct UserArguments {
  SettingsOptions settings;
  std::string users_file;
  std::string name;
};

void AddUserOptions(CLI::App* app, UserArguments* a) {
  app->add_option("name", a->name, "the account's name: 1 to 32 letters, digits, '.', '_', '-'")
      ->required();
  app->add_option("--users-file", a->users_file, kUsersFileHelp);
  a->settings.AddTo(app, OptionSet::kDatabase);
}

std::string UsersFile(const UserArguments& a, const Settings& settings) {
  return AccountsFile(settings, a.users_file);
}

int UserAdd(const UserArguments& a) {
  const Settings settings = a.settings.Make();
  const std::string file = UsersFile(a, settings);
  try {
    web::ValidateUserName(a.name);
    web::LoadAccounts(file);  // a file that fails its checks, before a password is typed
    const bool replaced = web::AddAccount(file, a.name, ReadPassword(a.name));
    std::printf("account %s %s (%s)%s\n", a.name.c_str(), replaced ? "changed" : "added",
                file.c_str(),
                replaced ? "; its sessions of the old password end with their next request" : "");
  } catch (const web::UserError& e) {
    throw UsageError(e.what());
  }
  return 0;
}

int UserRemove(const UserArguments& a) {
  const Settings settings = a.settings.Make();
  const std::string file = UsersFile(a, settings);
  try {
    if (!web::RemoveAccount(file, a.name)) {
      return ReportError(1, "no account " + pbxcommon::Shown(a.name) + " in " + file);
    }
  } catch (const web::UserError& e) {
    throw UsageError(e.what());
  }
  std::printf("account %s removed (%s); its sessions end with its next request\n", a.name.c_str(),
              file.c_str());
  return 0;
}

}  // namespace

void AddUserCommands(CommandLine& cli) {
  auto add = std::make_shared<UserArguments>();
  auto remove = std::make_shared<UserArguments>();
  auto user = std::make_shared<CLI::App*>(nullptr);
  CLI::App* group = cli.Add("user", "add or remove an account of the web console",
                            [add, remove, user] {
                              CLI::App* adding = (*user)->get_subcommand("add");
                              return adding->parsed() ? UserAdd(*add) : UserRemove(*remove);
                            });
  *user = group;
  group->require_subcommand(1);
  CLI::App* user_add = group->add_subcommand(
      "add", "add an account, or give one a new password: read from the terminal (twice, "
             "unseen), or the first line of standard input when that is not a terminal");
  AddUserOptions(user_add, add.get());
  CLI::App* user_remove = group->add_subcommand("remove", "remove an account");
  AddUserOptions(user_remove, remove.get());

}

}  // namespace pbxhost::cli
