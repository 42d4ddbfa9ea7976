// pbxhost directory import|list|set|remove: who each extension is. Each
// command works on one list: the shared directory, or with --exchange that
// exchange's own entries (host/billing/directory.h has the rules).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "common/text.h"
#include "host/billing/billing.h"
#include "host/cli/cli.h"
#include "host/cli/listing.h"
#include "host/cli/settings_options.h"
#include "host/store/store.h"

namespace pbxhost::cli {
namespace {

// One instance serves each subcommand, and CLI11 writes straight into the fields bound to its
// options; a field that a subcommand does not bind keeps its initial value. The app pointer is
// kept so that the handlers can tell an option left out from one given as an empty string.
struct DirectoryArguments {
  SettingsOptions settings;
  CLI::App* app = nullptr;
  std::string file;              // import
  std::string format = "table";  // list
  std::string extension;         // set, remove
  std::string name, department, cost_centre, email;  // set: when given
};

// AddTo has to run first: get_option throws when --exchange has not been added yet. The empty
// default string then replaces the default shown in the help, since leaving the option out means
// the shared directory here.
void AddListOptions(CLI::App* app, DirectoryArguments* a) {
  a->settings.AddTo(app, OptionSet::kDatabase);
  // The settings' own help says what --exchange is for the other commands.
  app->get_option("--exchange")
      ->description("work on this exchange's own entries instead of the shared directory")
      ->default_str("");
  // Without this the group's callback would call parsed() through a null pointer, so every
  // subcommand has to pass through here before parsing starts.
  a->app = app;
}

// The shared list, unless --exchange names an exchange's own.
std::string ListOf(const DirectoryArguments& a, const Settings& settings) {
  // The empty string stands for the shared list. The option itself is asked, because the value in
  // settings.exchange does not show whether the operator named an exchange on this command line.
  return Given(*a.app, "--exchange") ? settings.exchange : "";
}

// Commands other than `run` and `demo` never create a database.
std::unique_ptr<Directory> OpenDirectory(const Settings& settings, bool writable) {
  OpenOptions open;
  open.writable = writable;
  open.exchange = settings.exchange;
  // The caller owns the opened store but sees only its Directory side, and the store goes away
  // with the returned pointer.
  return OpenStore(settings.database, open);
}

// Binary mode hands the bytes and line ends to the CSV reader as they are in the file.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  std::ostringstream text;
  // An empty file inserts no characters, which sets the fail bit on the string stream and not on
  // the input; the function then returns an empty string, and judging it is left to the import.
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  return text.str();
}

int Import(const DirectoryArguments& a) {
  const Settings settings = a.settings.Make();
  const std::string list = ListOf(a, settings);
  // The file is read before the database is opened, so a wrong path ends the command without
  // touching the database.
  const std::string text = ReadWholeFile(a.file);
  const auto directory = OpenDirectory(settings, true);
  DirectoryImport done;
  try {
    done = ImportDirectory(*directory, text, list);
  } catch (const DirectoryError& e) {
    // The result reads like "staff.csv:7: reason; nothing was imported". That promise holds only
    // as long as ImportDirectory throws DirectoryError with no entry of the file stored.
    throw UsageError(a.file + ":" + std::to_string(e.line()) + ": " + e.reason() +
                     "; nothing was imported");
  }
  // The total is the sum of both counts: 3 added and 2 replaced print as 5 entries imported.
  std::printf("%zu entries imported into %s: %zu added, %zu replaced (%s)\n",
              done.added + done.replaced, DirectoryListName(list).c_str(), done.added,
              done.replaced, settings.database.c_str());
  return 0;
}

// The columns of an import file: a list written as CSV reads back in.
Listing DirectoryListing(const std::vector<DirectoryEntry>& entries) {
  Listing listing;
  listing.columns.assign(std::begin(kDirectoryColumns), std::end(kDirectoryColumns));
  for (const DirectoryEntry& e : entries) {
    // The cells pair with the columns by position alone, so this order has to follow
    // kDirectoryColumns; a changed order would put values under the wrong heading and spoil the
    // way back through import.
    listing.rows.push_back({e.extension, e.name, e.department, e.cost_centre, e.email});
  }
  return listing;
}

int List(const DirectoryArguments& a) {
  const Settings settings = a.settings.Make();
  // A bad --format is refused here, before the database is opened.
  const OutputFormat format = FormatOf(a.format);
  const std::string list = ListOf(a, settings);
  std::vector<DirectoryEntry> entries;
  for (DirectoryEntry& e : OpenDirectory(settings, false)->ListDirectory()) {
    // The store hands back the entries of every list together. Only an exact match stays, so with
    // an empty list name the shared entries are shown and an exchange's own are left out. Moving
    // is fine, as the fetched entries are not used again.
    if (e.exchange == list) entries.push_back(std::move(e));
  }
  // Scripts get the rows alone: returning here keeps the closing count line out of the CSV or
  // JSON.
  if (format != OutputFormat::kTable) {
    PrintListing(format, DirectoryListing(entries));
    return 0;
  }
  std::vector<std::vector<std::string>> rows = {
      {"extension", "name", "department", "cost centre", "e-mail"}};
  // Only the table escapes control characters, since it goes to a terminal; CSV and JSON carry the
  // stored text, so that an exported list keeps its values.
  for (const DirectoryEntry& e : entries) {
    rows.push_back({e.extension, pbxcommon::EscapeControls(e.name),
                    pbxcommon::EscapeControls(e.department),
                    pbxcommon::EscapeControls(e.cost_centre), pbxcommon::EscapeControls(e.email)});
  }
  std::cout << TextTable(rows);
  std::printf("%zu entries in %s\n", entries.size(), DirectoryListName(list).c_str());
  return 0;
}

int Set(const DirectoryArguments& a) {
  const Settings settings = a.settings.Make();
  DirectoryChange change;
  change.exchange = ListOf(a, settings);
  change.extension = a.extension;
  // Only options present on the command line are copied. With --name Ana --email "" the name is
  // set, the e-mail is set to empty and so cleared, and the department and cost centre stay
  // untouched in the change, which leaves the stored values alone. Testing for an empty value
  // instead would make clearing a field impossible.
  for (const auto& [option, value, field] :
       {std::tuple{"--name", &a.name, &change.name},
        std::tuple{"--department", &a.department, &change.department},
        std::tuple{"--cost-centre", &a.cost_centre, &change.cost_centre},
        std::tuple{"--email", &a.email, &change.email}}) {
    if (Given(*a.app, option)) *field = *value;
  }
  const auto directory = OpenDirectory(settings, true);
  ChangedEntry done;
  try {
    done = ChangeDirectoryEntry(*directory, change);
  } catch (const DirectoryError& e) {
    throw UsageError(e.what());
  }
  // This is the whole entry after the change, so the line printed below also shows the fields that
  // were not given.
  const DirectoryEntry& e = done.entry;
  std::printf("extension %s %s %s: name %s, department %s, cost centre %s, e-mail %s\n",
              e.extension.c_str(), done.added ? "added to" : "changed in",
              DirectoryListName(change.exchange).c_str(), pbxcommon::Shown(e.name).c_str(),
              pbxcommon::Shown(e.department).c_str(), pbxcommon::Shown(e.cost_centre).c_str(),
              pbxcommon::Shown(e.email).c_str());
  return 0;
}

int Remove(const DirectoryArguments& a) {
  const Settings settings = a.settings.Make();
  const std::string list = ListOf(a, settings);
  const auto directory = OpenDirectory(settings, true);
  // There are two ways to fail: an extension that is not in the list comes back as false and ends
  // with exit status 1, while a DirectoryError becomes a usage error.
  bool removed = false;
  try {
    removed = RemoveFromDirectory(*directory, list, a.extension);
  } catch (const DirectoryError& e) {
    throw UsageError(e.what());
  }
  if (!removed) {
    return ReportError(1, "extension " + a.extension + " is not in " + DirectoryListName(list));
  }
  std::printf("extension %s removed from %s\n", a.extension.c_str(),
              DirectoryListName(list).c_str());
  return 0;
}

}  // namespace

// Each subcommand gets its own arguments, since they bind options of the same names. The callback
// holds all four pointers, which keeps the structs alive from this registration until the chosen
// handler has run.
void AddDirectoryCommands(CommandLine& cli) {
  auto import = std::make_shared<DirectoryArguments>();
  auto list = std::make_shared<DirectoryArguments>();
  auto set = std::make_shared<DirectoryArguments>();
  auto remove = std::make_shared<DirectoryArguments>();
  CLI::App* group = cli.Add(
      "directory", "who each extension is: import, list, set or remove the directory's entries",
      [import, list, set, remove] {
        if (import->app->parsed()) return Import(*import);
        if (list->app->parsed()) return List(*list);
        if (set->app->parsed()) return Set(*set);
        // Remove needs no test of its own because exactly one of the four subcommands has been
        // parsed by now. A fifth one added without a test above would end up here and delete an
        // entry.
        return Remove(*remove);
      });
  // CLI11 takes this as exactly one subcommand, which the callback's last branch relies on.
  group->require_subcommand(1);

  CLI::App* importing = group->add_subcommand(
      "import",
      "add or replace entries from a CSV file (UTF-8, RFC 4180) with the header row "
      "extension,name,department,cost_centre,email; the whole file is checked first, and a bad "
      "row refuses it with its line");
  importing->add_option("file", import->file, "the CSV file")->required();
  AddListOptions(importing, import.get());

  CLI::App* listing = group->add_subcommand(
      "list", "the entries, sorted by extension (csv: the columns of an import file)");
  AddFormatOption(listing, &list->format);
  AddListOptions(listing, list.get());

  CLI::App* setting = group->add_subcommand(
      "set", "add an entry or change one: the options given replace the entry's fields (an "
             "empty one clears it), the others stay");
  // The parser itself accepts any text here; an extension that breaks the rule comes back from the
  // directory functions as a DirectoryError, which Set reports as a usage error.
  setting->add_option("extension", set->extension, "1 to 16 digits, '*' or '#'")->required();
  setting->add_option("--name", set->name, "the person, at most 100 characters");
  setting->add_option("--department", set->department, "at most 100 characters");
  setting->add_option("--cost-centre", set->cost_centre, "at most 100 characters");
  setting->add_option("--email", set->email, "an address such as ana.horvat@example.com");
  AddListOptions(setting, set.get());

  CLI::App* removing = group->add_subcommand(
      "remove", "remove an extension's entry (exit status 1 when there is none)");
  removing->add_option("extension", remove->extension, "1 to 16 digits, '*' or '#'")->required();
  AddListOptions(removing, remove.get());
}

}  // namespace pbxhost::cli
