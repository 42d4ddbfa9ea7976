#include "host/run.h"

#include <chrono>
#include <memory>
#include <thread>

#include "host/channel.h"
#include "host/driver_module.h"
#include "host/host_context.h"
#include "host/log.h"
#include "host/store.h"

namespace pbxhost {
namespace {

// How long to wait before calling Run again when it returned without a
// stop (in command mode a broken channel ends the driver's loop).
constexpr std::chrono::seconds kRestartDelay{2};

RunResult Failure(const std::string& message) {
  RunResult r;
  r.exit_code = 1;
  r.error = message;
  return r;
}

bool AnyRaised(const std::vector<const StopFlag*>& stops) {
  for (const StopFlag* s : stops) {
    if (s->raised()) return true;
  }
  return false;
}

}  // namespace

RunResult RunHost(const Settings& settings, const RunOptions& options) {
  SignOnTexts texts;
  try {
    LoadSignOnTexts(settings.sign_on_file, &texts);
  } catch (const SettingsError& e) {
    RunResult r = Failure(e.what());
    r.exit_code = 2;  // a bad setting, like those main finds
    return r;
  }
  const std::string driver_path = settings.driver.empty() ? DefaultDriverPath() : settings.driver;
  DriverModule module(driver_path);
  if (!module.loaded()) return Failure("cannot load the driver: " + module.error());

  // The channel before the files: a line that cannot be opened leaves no
  // empty log or database behind.
  std::unique_ptr<HostLog> log;
  const std::vector<const StopFlag*>& stops = options.stops;
  auto channel = MakeChannel(settings.channel, settings.read_timeout_ms, stops,
                             [&log](const std::string& note) {
                               if (log) log->HostLine(note);
                             });
  std::string error;
  const bool opened = channel->Open(&error);
  if (!opened && settings.channel.kind != ChannelKind::kTcp) {
    return Failure("cannot open " + error);
  }

  std::unique_ptr<Database> db;
  try {
    log = std::make_unique<HostLog>(settings.log_file, options.log_to_stdout);
    db = std::make_unique<Database>(settings.database);
  } catch (const std::exception& e) {
    return Failure(e.what());
  }
  BillingStore store(*db);
  RequestQueue queue(*db);
  // A terminal server may be down when the host starts; it is retried.
  if (!opened) log->HostLine("cannot connect to " + error + "; retrying");

  const bool command = settings.mode == Mode::kCommand;
  log->HostLine(std::string("pbxhost: ") + (command ? "command" : "collection") + " mode on " +
                channel->Describe() + ", driver " + module.path());
  try {
    if (command) {
      if (const int n = queue.RecoverDelivered(); n > 0) {
        log->HostLine(std::to_string(n) + " request(s) left in hand by an earlier run queued again");
      }
    }
  } catch (const StoreError& e) {
    return Failure(e.what());
  }

  Host host(settings, texts, *channel, *log, store, queue, stops);
  for (;;) {
    module.Run(host.context());
    if (command) {
      // The driver has let go of its record: a request it held and neither
      // finished nor requeued goes back to the queue.
      try {
        queue.RecoverDelivered();
      } catch (const StoreError& e) {
        log->HostLine(e.what());
      }
    }
    if (AnyRaised(stops) || host.ended_idle()) break;
    log->HostLine("the driver ended its loop; starting it again");
    const auto until = std::chrono::steady_clock::now() + kRestartDelay;
    while (std::chrono::steady_clock::now() < until && !AnyRaised(stops)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (AnyRaised(stops)) break;
  }
  log->HostLine("pbxhost: stopped; " + std::to_string(host.calls_stored()) + " call(s) stored, " +
                std::to_string(host.requests_finished()) + " request(s) finished");
  RunResult result;
  result.calls_stored = host.calls_stored();
  result.requests_finished = host.requests_finished();
  return result;
}

}  // namespace pbxhost
