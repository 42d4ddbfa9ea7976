#include "host/hosting/run.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "host/channels/channel.h"
#include "host/hosting/driver_module.h"
#include "host/hosting/host_context.h"
#include "host/hosting/log.h"
#include "host/system/ole_time.h"
#include "host/store/spool.h"
#include "host/store/store.h"

namespace pbxhost {
namespace {

// How long to wait before calling Run again when it returned without a
// stop (in command mode a broken channel ends the driver's loop).
constexpr std::chrono::seconds kRestartDelay{2};
// The status row and the command lease are renewed this often; a lease
// not renewed for kLeaseStaleSeconds belongs to a dead host.
constexpr std::chrono::seconds kHeartbeat{2};
constexpr int kLeaseStaleSeconds = 15;
// Held calls are offered to the store this often.
constexpr std::chrono::milliseconds kDrainInterval{1000};
// A billing write waits this long for another process's lock before the
// call goes to the spool: the driver is not kept from the line for long.
constexpr int kBusyTimeoutMs = 2000;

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

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Files this run made and should take back if it cannot start.
struct Made {
  std::vector<std::string> paths;
  void Remove() const {
    for (const std::string& p : paths) unlink(p.c_str());
  }
};

// Drains the spool and keeps the status row (and in command mode the
// lease) fresh, on a thread of its own while the driver runs.
class Keeper {
 public:
  Keeper(Store& store, Spool& spool, Host& host, HostLog& log, HostStatus status,
         const LeaseHolder* lease, StopFlag& lease_lost, Clock& clock)
      : clock_(clock),
        store_(store),
        spool_(spool),
        host_(host),
        log_(log),
        status_(std::move(status)),
        lease_(lease),
        lease_lost_(lease_lost),
        thread_([this] { Loop(); }) {}
  ~Keeper() {
    done_.Raise();
    thread_.join();
    spool_.Drain();
    // The last row of this run: the channel is let go of as the host stops.
    WriteStatus(false);
  }

 private:
  void Loop() {
    auto next_beat = clock_.Steady();
    while (!done_.raised()) {
      spool_.Drain();
      if (clock_.Steady() >= next_beat) {
        WriteStatus();
        if (lease_ != nullptr && !lease_lost_.raised() &&
            !store_.RenewLease(status_.exchange, *lease_)) {
          log_.HostLine("the command lease of exchange " + status_.exchange +
                        " was taken over by another host; stopping");
          lease_lost_.Raise();
        }
        next_beat += kHeartbeat;
      }
      pollfd done{done_.wake_fd(), POLLIN, 0};
      clock_.Poll(&done, 1, kDrainInterval);
    }
  }

  void WriteStatus(bool running = true) {
    status_.connected = running && host_.connected();
    status_.heartbeat_at = DateTimeText(clock_.Now());
    status_.last_line_at = host_.last_line_at();
    status_.last_call_at = host_.last_call_at();
    status_.spool_held = spool_.held();
    store_.WriteHostStatus(status_);
  }

  Clock& clock_;
  Store& store_;
  Spool& spool_;
  Host& host_;
  HostLog& log_;
  HostStatus status_;
  const LeaseHolder* lease_;
  StopFlag& lease_lost_;
  StopFlag done_;  // raised when the run ends
  std::thread thread_;
};

}  // namespace

RunResult RunHost(const Settings& settings, const RunOptions& options, Clock& clock) {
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

  // The store before the channel: a database the host could not write to
  // would lose every call, so it is refused before anything is read.
  Made made;
  const std::string spool_path = settings.spool_file.empty()
                                     ? Spool::DefaultPath(settings.database, settings.exchange)
                                     : settings.spool_file;
  for (const std::string& p : {settings.database, spool_path}) {
    if (!Exists(p)) made.paths.push_back(p);
  }
  if (!Exists(settings.database)) {
    made.paths.push_back(settings.database + "-wal");
    made.paths.push_back(settings.database + "-shm");
  }
  std::unique_ptr<Store> store;
  std::vector<std::string> notes;  // until the log is open
  std::unique_ptr<HostLog> log;
  const auto note = [&notes, &log](const std::string& text) {
    if (log) {
      log->HostLine(text);
    } else {
      notes.push_back(text);
    }
  };
  std::unique_ptr<Spool> spool;
  try {
    OpenOptions open;
    open.create = true;
    open.writable = true;
    open.exchange = settings.exchange;
    open.busy_timeout_ms = kBusyTimeoutMs;
    open.clock = &clock;
    store = OpenStore(settings.database, open);
    spool = std::make_unique<Spool>(spool_path, *store, note);
    // Calls an earlier run left in the spool go in before the channel is
    // opened, so before any new one. A database that took them is kept
    // whatever happens next.
    if (spool->held() > 0) made.paths.clear();
    if (!spool->Drain()) {
      note(std::to_string(spool->held_calls()) +
           " call(s) from an earlier run are still held in the spool " + spool->path() +
           "; they go in once the store takes them, before any new call");
    }
  } catch (const StoreError& e) {
    store.reset();
    made.Remove();
    return Failure(e.what());
  }

  StopFlag lease_lost;
  std::vector<const StopFlag*> stops = options.stops;
  stops.push_back(&lease_lost);
  auto channel = MakeChannel(
      settings.channel, settings.read_timeout_ms, stops,
      [&log](const std::string& text) {
        if (log) log->HostLine(text);
      },
      clock);
  if (settings.mode == Mode::kCommand) {
    channel->SetDialogueTiming({settings.quiet_timeout_ms, settings.answer_timeout_ms,
                                settings.response_timeout * 1000});
  }
  std::string error;
  const bool opened = channel->Open(&error);
  if (!opened && settings.channel.kind != ChannelKind::kTcp) {
    // A line that cannot be opened leaves no empty database behind.
    spool.reset();
    store.reset();
    made.Remove();
    return Failure("cannot open " + error);
  }

  try {
    log = std::make_unique<HostLog>(settings.log_file, options.log_to_stdout, clock);
  } catch (const std::exception& e) {
    return Failure(e.what());
  }
  for (const std::string& n : notes) log->HostLine(n);
  // A terminal server may be down when the host starts; it is retried.
  if (!opened) log->HostLine("cannot connect to " + error + "; retrying");

  const bool command = settings.mode == Mode::kCommand;
  log->HostLine(std::string("pbxhost: ") + (command ? "command" : "collection") + " mode on " +
                channel->Describe() + " for exchange " + settings.exchange + ", driver " +
                module.path() + ", " + store->Describe());

  const std::string started_at = DateTimeText(clock.Now());
  LeaseHolder me;
  me.host_name = HostName();
  me.pid = getpid();
  me.owner = me.host_name + ":" + std::to_string(me.pid) + ":" + started_at;
  me.since = started_at;
  if (command) {
    try {
      LeaseHolder holder;
      if (!store->AcquireLease(settings.exchange, me, kLeaseStaleSeconds, &holder)) {
        return Failure("another command host serves exchange " + settings.exchange +
                       ": pid " + std::to_string(holder.pid) + " on " + holder.host_name +
                       " since " + holder.since + " (a lease not renewed for " +
                       std::to_string(kLeaseStaleSeconds) + " s is taken over)");
      }
      // The lease is ours, so a request marked delivered was left by a
      // host that is gone.
      if (const int n = store->RecoverDelivered(settings.exchange); n > 0) {
        log->HostLine(std::to_string(n) + " request(s) left in hand by an earlier run queued again");
      }
    } catch (const StoreError& e) {
      return Failure(e.what());
    }
    if (texts.first.empty() && texts.second.empty()) {
      log->HostLine(
          "warning: no sign-on texts are configured (signOnFile, PBXHOST_SIGNON1/2); an "
          "exchange that asks for them will refuse every request and look silent");
    }
  }

  Host host(settings, texts, *channel, *log, *store, *spool, stops, clock);
  HostStatus status;
  status.exchange = settings.exchange;
  status.mode = command ? "command" : "collect";
  status.channel = channel->Describe();
  status.host_name = me.host_name;
  status.pid = me.pid;
  status.started_at = started_at;
  {
    Keeper keeper(*store, *spool, host, *log, status, command ? &me : nullptr, lease_lost,
                  clock);
    for (;;) {
      module.Run(host.context());
      host.FlushPendingLine();
      if (command) {
        try {
          host.CountBrokenDelivery();
        } catch (const StoreError& e) {
          log->HostLine(e.what());
        }
        // The driver has let go of its record: a request it held and
        // neither finished nor requeued goes back to the queue.
        try {
          store->RecoverDelivered(settings.exchange);
        } catch (const StoreError& e) {
          log->HostLine(e.what());
        }
      }
      if (AnyRaised(stops) || host.ended_idle()) break;
      log->HostLine("the driver ended its loop; starting it again");
      const auto until = clock.Steady() + kRestartDelay;
      while (clock.Steady() < until && !AnyRaised(stops)) {
        clock.Sleep(std::chrono::milliseconds(50));
      }
      if (AnyRaised(stops)) break;
    }
  }
  if (command) store->ReleaseLease(settings.exchange, me);
  if (spool->held() > 0) {
    log->HostLine(std::to_string(spool->held_calls()) + " call(s) are held in the spool " +
                  spool->path() + "; the next start stores them");
  }
  log->HostLine("pbxhost: stopped; " + std::to_string(host.calls_stored()) + " call(s) kept, " +
                std::to_string(host.requests_finished()) + " request(s) finished");
  RunResult result;
  result.calls_stored = host.calls_stored();
  result.requests_finished = host.requests_finished();
  if (lease_lost.raised() && !AnyRaised(options.stops)) {
    result.exit_code = 1;
    result.error = "the command lease was taken over by another host";
  }
  return result;
}

}  // namespace pbxhost
