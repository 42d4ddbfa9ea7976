// pbxhost statement: a month's statement of a department or an extension,
// as a PDF, CSV or HTML file.
//
// pbxhost statements send: the [[statements]] of the config that are due
// and not sent yet, mailed with the file attached through [alerts]'s mail
// server; each noted in the store once the server took it, so that a
// period's statement goes once however often it runs (a timer's service).
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <set>

#include "host/alerts/alerts.h"
#include "host/billing/billing.h"
#include "host/system/system.h"
#include "host/cli/cli.h"
#include "host/cli/listing.h"
#include "host/cli/settings_options.h"
#include "host/store/store.h"

namespace pbxhost::cli {
namespace {

// Filled by the parser. app is kept so that WriteStatement can ask whether --exchange was really
// given, which the merged settings no longer tell.
struct StatementArguments {
  SettingsOptions settings;
  StatementQuery query;
  std::string format = "pdf";
  std::string output;
  CLI::App* app = nullptr;
};

// Replaces whatever the file held. Binary mode keeps the text's line ends as they are. The stream
// is closed before it is tested, because buffered bytes may reach the disk only then and a full
// disk would otherwise go unnoticed.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Checks the format and the query before it opens the store, so a usage error costs no database
// access. The store is opened read-only, as the only thing written is the output file.
int WriteStatement(const StatementArguments& a) {
  const Settings settings = a.settings.Make();
  StatementQuery query = a.query;
  // Only an --exchange on the command line narrows the statement. The configured exchange does
  // not, though it still goes into the store's options and stands in for a missing office name.
  if (Given(*a.app, "--exchange")) query.exchange = settings.exchange;
  if (a.format != "pdf" && a.format != "csv" && a.format != "html") {
    throw UsageError("--format " + a.format + " must be pdf, csv or html");
  }
  try {
    CheckStatementQuery(query);
  } catch (const FilterError& e) {
    throw UsageError(e.what());
  }
  OpenOptions options;
  options.writable = false;
  options.exchange = settings.exchange;
  const std::unique_ptr<Store> store = OpenStore(settings.database, options);
  const std::string office = settings.office_name.empty() ? settings.exchange : settings.office_name;
  // The same store fills the first three parameters, each of which takes one side of it.
  const Statement s =
      BuildStatement(*store, *store, *store, query, office, ShownTariff(settings));
  if (a.format == "pdf") {
    WriteStatementPdf(s, a.output);
  } else if (a.format == "csv") {
    WriteText(a.output, StatementCsv(s));
  } else {
    WriteText(a.output, StatementHtml(s));
  }
  // The cost and currency are added only when a tariff is set; otherwise the line ends after the
  // number of calls.
  std::cout << a.output << ": " << s.Subject() << ", " << s.query.month << ", "
            << s.total.calls << " calls" << (s.tariff.set ? ", " + FormatCost(s.total) + " " + s.tariff.currency : "")
            << "\n";
  return 0;
}

struct SendArguments {
  SettingsOptions settings;
  bool dry_run = false;
};

// The file of a statement in a format, as bytes.
std::string Rendered(const Statement& s, const std::string& format) {
  if (format == "csv") return StatementCsv(s);
  if (format == "html") return StatementHtml(s);
  return StatementPdf(s);
}

// The separator goes before each item except while out is still empty: two items a and b give "a,
// b", and an empty list gives an empty string.
std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

// Whom a schedule's statement goes to: its listed addresses, then the
// directory's e-mail of its manager's extension (the exchange's own entry
// before the shared one), each once.
std::vector<std::string> Recipients(const StatementSchedule& s, Directory& directory,
                                    const std::string& exchange, std::string* problem) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& a : s.to) {
    // insert reports true only for an address not seen before. The set just filters, while the
    // vector keeps the order of the config.
    if (seen.insert(a).second) out.push_back(a);
  }
  if (!s.manager.empty()) {
    std::optional<DirectoryEntry> e = directory.GetDirectoryEntry(exchange, s.manager);
    // An entry of the exchange without an e-mail counts like no entry, so the shared one is tried
    // in both cases.
    if (!e || e->email.empty()) e = directory.GetDirectoryEntry("", s.manager);
    // The problem is reported beside the result, not instead of it: the listed addresses are still
    // returned and can get the mail.
    if (!e || e->email.empty()) {
      *problem = "manager " + s.manager + " has no e-mail in the directory";
    } else if (seen.insert(e->email).second) {
      out.push_back(e->email);
    }
  }
  return out;
}

// Takes each schedule through the same steps: find its due period, skip it if noted as sent, work
// out the recipients, build, mail, note. A schedule that has no recipient or is refused by the
// mail server is counted and the loop goes on, so it does not hold up those after it.
int SendStatements(const SendArguments& a) {
  const Settings settings = a.settings.Make();
  std::vector<StatementSchedule> schedules;
  try {
    schedules = LoadStatementSchedules(settings.config_file);
  } catch (const FilterError& e) {
    throw UsageError(e.what());
  }
  if (schedules.empty()) {
    std::printf("no [[statements]] in the config\n");
    return 0;
  }
  // A dry run mails nothing, so it works without a mail server in the settings.
  if (!a.dry_run && settings.alerts.smtp_url.empty()) {
    throw UsageError("statements are mailed through [alerts] smtpUrl, which is not set");
  }
  SystemClock clock;
  OpenOptions options;
  options.clock = &clock;
  options.writable = !a.dry_run;
  options.exchange = settings.exchange;
  const std::unique_ptr<Store> store = OpenStore(settings.database, options);
  std::unique_ptr<alerts::Mailer> mailer;
  // Stays null in a dry run; the loop's dry-run branch continues before the mailer is used.
  if (!a.dry_run) mailer = std::make_unique<alerts::Mailer>(settings.alerts);
  // Read once, so that a run over midnight judges all schedules by the same day. The messages get
  // this time too.
  const LocalTime now = clock.Now();
  const std::string today = DateText(now);
  const std::string office =
      settings.office_name.empty() ? settings.exchange : settings.office_name;
  int failed = 0;
  for (const StatementSchedule& s : schedules) {
    const StatementPeriod period = DuePeriod(s, today);
    const std::string what = s.name + " " + period.key;
    // A sent statement is looked up by the schedule's name and the period's key. A schedule
    // renamed in the config is therefore looked up under its new name, where the earlier sending
    // was not noted.
    if (const auto sent = store->FindSentStatement(s.name, period.key)) {
      std::printf("%s: sent already, %s to %s\n", what.c_str(), sent->sent_at.c_str(),
                  sent->recipients.c_str());
      continue;
    }
    std::string problem;
    const std::vector<std::string> to = Recipients(s, *store, settings.exchange, &problem);
    const std::string file_name = s.name + "-" + period.key + "." + s.format;
    if (a.dry_run) {
      // The strings built inside the arguments live until the whole printf call ends, so their
      // c_str() pointers hold that long; moved into a variable of their own, the pointers would
      // dangle.
      std::printf("%s: would send %s (%s, %s) to %s%s\n", what.c_str(), file_name.c_str(),
                  s.department.empty() ? ("extension " + s.extension).c_str()
                                       : ("department " + s.department).c_str(),
                  period.key.c_str(), to.empty() ? "nobody" : Joined(to).c_str(),
                  problem.empty() ? "" : ("; " + problem).c_str());
      continue;
    }
    if (!problem.empty()) std::fprintf(stderr, "pbxhost: %s: %s\n", what.c_str(), problem.c_str());
    // A manager without an e-mail is only a warning while other addresses remain. With nobody left
    // the schedule counts as failed and is not noted, so a later run tries it again.
    if (to.empty()) {
      ++failed;
      continue;
    }
    const Statement statement =
        BuildStatement(*store, *store, *store, period.query, office, ShownTariff(settings));
    alerts::Attachment file;
    file.file_name = file_name;
    file.content_type = s.format == "pdf"   ? "application/pdf"
                        : s.format == "csv" ? "text/csv"
                                            : "text/html";
    file.bytes = Rendered(statement, s.format);
    // The domain for the message's id is what follows the last @ of the sender, or localhost when
    // there is no @.
    const size_t at = settings.alerts.from.rfind('@');
    const std::string domain =
        at == std::string::npos ? "localhost" : settings.alerts.from.substr(at + 1);
    const std::string text = office + "\n\n" + statement.Subject() + ", " + statement.Period() +
                             ": " + std::to_string(statement.total.calls) + " calls" +
                             (statement.tariff.set ? ", " + FormatCost(statement.total) + " " +
                                                         statement.tariff.currency
                                                   : "") +
                             ".\nThe statement is attached (" + file_name + ").\n";
    // The id is made of the schedule's name, the period and the domain, with no time or random
    // part, so a second attempt at the same statement carries the same id.
    const std::string message = alerts::MailWithAttachment(
        settings.alerts.from, to,
        "Statement " + statement.Subject() + ", " + statement.Period(), text,
        "<pbxhost-statement-" + s.name + "-" + period.key + "@" + domain + ">", file, now);
    const alerts::SendResult r = mailer->Send(to, message);
    if (!r.ok) {
      std::fprintf(stderr, "pbxhost: %s: not sent: %s\n", what.c_str(), r.error.c_str());
      ++failed;
      continue;
    }
    // Comes after the check of the result: noted before, a statement whose mail failed would be
    // skipped by every later run.
    store->AddSentStatement({s.name, period.key, Joined(to), ""});
    std::printf("%s: sent %s to %s\n", what.c_str(), file_name.c_str(), Joined(to).c_str());
  }
  // The timer's service runs again: what was not sent now goes then.
  return failed > 0 ? 1 : 0;
}

}  // namespace

// Registers two separate commands, `statements` with its subcommand `send`, and `statement`. Each
// callback holds a shared pointer to its arguments, which keeps the fields the options write to
// alive after this function returns.
void AddStatementCommands(CommandLine& cli) {
  auto send = std::make_shared<SendArguments>();
  CLI::App* group = cli.Add("statements",
                            "the config's [[statements]]: mail those that are due and not sent "
                            "yet (for the timer pbxhost-statements@NAME)",
                            [send] { return SendStatements(*send); });
  // Makes a bare `statements` a usage error, so that mail goes out only when `send` is spelled
  // out.
  group->require_subcommand(1);
  CLI::App* sending = group->add_subcommand(
      "send", "mail each statement that is due and not sent yet, with its file attached, "
              "through [alerts] smtpUrl; exit status 1 when one could not be sent (it goes at "
              "the next run)");
  sending->add_flag("--dry-run", send->dry_run, "only list what would go to whom");
  // Added to the subcommand and not to the group, so the options are written after `send`, and
  // Make asks that same subcommand which were given.
  send->settings.AddTo(sending, OptionSet::kDatabase);

  auto a = std::make_shared<StatementArguments>();
  CLI::App* app = cli.Add("statement",
                          "a month's statement of a department (its extensions, each person's "
                          "calls, totals by destination, budget and bar events) or of one "
                          "extension, as PDF, CSV or HTML",
                          [a] { return WriteStatement(*a); });
  app->add_option("--month", a->query.month, "the month, YYYY-MM")->required();
  app->add_option("--department", a->query.department, "the directory's department");
  app->add_option("--extension", a->query.extension, "one extension");
  // The default_str here is only for the help; the value used comes from the initializer in
  // StatementArguments, and the two have to agree.
  app->add_option("--format", a->format, "pdf, csv or html")->default_str("pdf");
  app->add_option("--output", a->output, "the file to write")->required();
  a->settings.AddTo(app, OptionSet::kDatabase);
  // Has to follow AddTo, which creates the option: get_option throws for a name it does not find.
  // The help is replaced because leaving --exchange out means every exchange here, not the
  // configured one.
  app->get_option("--exchange")
      ->description("only the calls of this exchange")
      ->default_str("every exchange's");
  a->app = app;
}

}  // namespace pbxhost::cli
