// pbxhost alerts: the alert outbox. `send` delivers what is due once (for
// cron; a collection host with [alerts] does it all the time), `list`
// shows the alerts and where their delivery stands, `ack` acknowledges
// one as the Unix user who runs it.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>

#include "host/alerts/alerts.h"
#include "host/billing/billing.h"
#include "host/cli/cli.h"
#include "host/cli/listing.h"
#include "host/cli/settings_options.h"
#include "host/store/store.h"

namespace pbxhost::cli {
namespace {

// Each subcommand has its own set. CLI11 writes the parsed values straight into these fields, and
// app is what the group's callback asks to learn which subcommand was given.
struct AlertArguments {
  SettingsOptions settings;
  std::string format = "table";
  bool open_only = false;
  std::int64_t id = 0;
  CLI::App* app = nullptr;
};

// The options carry the clock's address, not a copy, so callers declare the clock before the store
// and it is destroyed after it. With create off, a mistyped database path is not a request for a
// new, empty store.
std::unique_ptr<Store> Open(const Settings& settings, Clock& clock, bool writable) {
  OpenOptions open;
  open.clock = &clock;
  open.create = false;
  open.writable = writable;
  open.exchange = settings.exchange;
  return OpenStore(settings.database, open);
}

// The channels are checked before the store is opened, so a run without any ends as a usage error
// and touches no alert.
int Send(const AlertArguments& a) {
  const Settings settings = a.settings.Make();
  if (!settings.alerts.configured()) {
    throw UsageError("no alert channel is set: [alerts] smtpUrl or webhookUrl");
  }
  // Keeps the senders alive: DeliverDue gets only the raw pointers collected below, so this vector
  // has to outlast that call.
  const std::vector<std::unique_ptr<alerts::AlertSender>> owned =
      alerts::MakeSenders(settings.alerts);
  std::vector<alerts::AlertSender*> senders;
  for (const auto& s : owned) senders.push_back(s.get());
  SystemClock clock;
  const std::unique_ptr<Store> store = Open(settings, clock, true);
  const alerts::PassResult r = alerts::DeliverDue(
      *store, senders, clock, [](const std::string& line) { std::printf("%s\n", line.c_str()); });
  // With 3 sent and 1 failed this prints both counts and the exit status is 1. With nothing due,
  // both are 0 and so is the status.
  std::printf("%d delivered, %d waiting to be tried again\n", r.sent, r.failed);
  // Cron says so: an alert not delivered now is tried at the next round.
  return r.failed > 0 ? 1 : 0;
}

int List(const AlertArguments& a) {
  const Settings settings = a.settings.Make();
  const OutputFormat format = FormatOf(a.format);
  SystemClock clock;
  // The store is a temporary, closed at the end of this statement; the printing below works from
  // the vector alone.
  const std::vector<Alert> alerts = Open(settings, clock, false)->ListAlerts(a.open_only);
  if (format == OutputFormat::kTable) {
    std::cout << AlertTable(alerts);
  } else {
    PrintListing(format, AlertListing(alerts));
  }
  return 0;
}

// Goes by the effective user id, so under sudo the name is the target user's, such as root. An id
// without a passwd entry, as in some containers, gives "uid 1234" instead. The name is copied into
// the returned string because getpwuid's buffer is reused by later calls.
std::string UnixUser() {
  const uid_t uid = geteuid();
  if (const passwd* pw = getpwuid(uid); pw != nullptr && pw->pw_name != nullptr) {
    return pw->pw_name;
  }
  return "uid " + std::to_string(uid);
}

int Acknowledge(const AlertArguments& a) {
  const Settings settings = a.settings.Make();
  SystemClock clock;
  const std::unique_ptr<Store> store = Open(settings, clock, true);
  // A false result does not say why. The alert is looked up afterwards only to choose the message:
  // no row means an unknown id, otherwise the row tells who acknowledged it and when.
  if (!store->AcknowledgeAlert(a.id, UnixUser())) {
    const std::optional<Alert> alert = store->GetAlert(a.id);
    if (!alert) return ReportError(1, "there is no alert #" + std::to_string(a.id));
    return ReportError(1, "alert #" + std::to_string(a.id) + " was acknowledged already, " +
                              alert->acknowledged_at + " by " + alert->acknowledged_by);
  }
  // int64_t is long on some platforms and long long on others; the cast makes it match %lld on
  // both.
  std::printf("alert #%lld acknowledged\n", static_cast<long long>(a.id));
  return 0;
}

}  // namespace

// The callback holds the three sets by shared_ptr, which keeps them alive after this function
// returns, while the parser still writes into them. The app pointers are filled in below, after
// the callback is made but before it can run.
void AddAlertCommands(CommandLine& cli) {
  auto send = std::make_shared<AlertArguments>();
  auto list = std::make_shared<AlertArguments>();
  auto ack = std::make_shared<AlertArguments>();
  CLI::App* group = cli.Add(
      "alerts", "the alert outbox: deliver what is due, list the alerts, acknowledge one",
      [send, list, ack] {
        if (send->app->parsed()) return Send(*send);
        if (list->app->parsed()) return List(*list);
        // No test is needed for ack, since require_subcommand(1) lets nothing else get here. A
        // fourth subcommand would need its own test above this line.
        return Acknowledge(*ack);
      });
  group->require_subcommand(1);

  send->app = group->add_subcommand(
      "send", "deliver the alerts that are due once, by the channels [alerts] sets (for cron); "
              "exit status 1 when one could not be delivered and waits for its next attempt");
  send->settings.AddTo(send->app, OptionSet::kDatabase);

  list->app = group->add_subcommand("list", "the alerts, oldest first, and their delivery");
  list->app->add_flag("--open", list->open_only, "only those no one has acknowledged yet");
  AddFormatOption(list->app, &list->format);
  list->settings.AddTo(list->app, OptionSet::kDatabase);

  ack->app = group->add_subcommand(
      "ack", "acknowledge an alert as this Unix user: it is no longer open, nor sent on a "
             "channel that has not taken it yet");
  ack->app->add_option("id", ack->id, "the alert's id (alerts list)")->required();
  ack->settings.AddTo(ack->app, OptionSet::kDatabase);
}

}  // namespace pbxhost::cli
