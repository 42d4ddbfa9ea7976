#include "host/hosting/run.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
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
  RunResult result;
  result.exit_code = 1;
  result.error = message;
  return result;
}

bool AnyRaised(const std::vector<const StopFlag*>& stops) {
  for (const StopFlag* stop : stops) {
    if (stop->raised()) return true;
  }
  return false;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Files this run created and takes back if it cannot start.
struct CreatedFiles {
  std::vector<std::string> paths;
  void Remove() const {
    for (const std::string& path : paths) unlink(path.c_str());
  }
};

// Drains the spool and keeps the status row (and in command mode the
// lease) fresh, on a thread of its own while the driver runs.
class DrainAndHeartbeat {
 public:
  DrainAndHeartbeat(Store& store, Spool& spool, Host& host, HostLog& log, HostStatus status,
         const LeaseHolder* lease, StopFlag& lease_lost)
      : store_(store),
        spool_(spool),
        host_(host),
        log_(log),
        status_(std::move(status)),
        lease_(lease),
        lease_lost_(lease_lost),
        thread_([this] { Loop(); }) {}
  ~DrainAndHeartbeat() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
    spool_.Drain();
    // The last row of this run: the channel is let go of as the host stops.
    WriteStatus(false);
  }

 private:
  void Loop() {
    auto next_beat = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done_) {
      lock.unlock();
      spool_.Drain();
      if (std::chrono::steady_clock::now() >= next_beat) {
        WriteStatus();
        if (lease_ != nullptr && !lease_lost_.raised() &&
            !store_.RenewLease(status_.exchange, *lease_)) {
          log_.HostLine("the command lease of exchange " + status_.exchange +
                        " was taken over by another host; stopping");
          lease_lost_.Raise();
        }
        next_beat += kHeartbeat;
      }
      lock.lock();
      wake_.wait_for(lock, kDrainInterval, [this] { return done_; });
    }
  }

  void WriteStatus(bool running = true) {
    status_.connected = running && host_.connected();
    status_.heartbeat_at = DateTimeText(Now());
    status_.last_line_at = host_.collector().last_line_at();
    status_.last_call_at = host_.collector().last_call_at();
    status_.spool_held = spool_.held();
    store_.WriteHostStatus(status_);
  }

  Store& store_;
  Spool& spool_;
  Host& host_;
  HostLog& log_;
  HostStatus status_;
  const LeaseHolder* lease_;
  StopFlag& lease_lost_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

RunResult RunHost(const Settings& settings, const RunOptions& options) {
  SignOnTexts texts;
  try {
    LoadSignOnTexts(settings.sign_on_file, &texts);
  } catch (const SettingsError& e) {
    RunResult result = Failure(e.what());
    result.exit_code = 2;  // a bad setting, like those main finds
    return result;
  }
  const std::string driver_path = settings.driver.empty() ? DefaultDriverPath() : settings.driver;
  DriverModule module(driver_path);
  if (!module.loaded()) return Failure("cannot load the driver: " + module.error());

  // The store before the channel: a database the host could not write to
  // would lose every call, so it is refused before anything is read.
  CreatedFiles created;
  const std::string spool_path = settings.spool_file.empty()
                                     ? Spool::DefaultPath(settings.database, settings.exchange)
                                     : settings.spool_file;
  for (const std::string& path : {settings.database, spool_path}) {
    if (!Exists(path)) created.paths.push_back(path);
  }
  if (!Exists(settings.database)) {
    created.paths.push_back(settings.database + "-wal");
    created.paths.push_back(settings.database + "-shm");
  }
  std::unique_ptr<Store> store;
  std::vector<std::string> early_lines;  // said before the log is open
  std::unique_ptr<HostLog> log;
  const auto log_line = [&early_lines, &log](const std::string& text) {
    if (log) {
      log->HostLine(text);
    } else {
      early_lines.push_back(text);
    }
  };
  std::unique_ptr<Spool> spool;
  try {
    OpenOptions open_options;
    open_options.create = true;
    open_options.writable = true;
    open_options.exchange = settings.exchange;
    open_options.busy_timeout_ms = kBusyTimeoutMs;
    store = OpenStore(settings.database, open_options);
    spool = std::make_unique<Spool>(spool_path, *store, log_line);
    // Calls an earlier run left in the spool go in before the channel is
    // opened, so before any new one. A database that took them is kept
    // whatever happens next.
    if (spool->held() > 0) created.paths.clear();
    if (!spool->Drain()) {
      log_line(std::to_string(spool->held_calls()) +
           " call(s) from an earlier run are still held in the spool " + spool->path() +
           "; they go in once the store takes them, before any new call");
    }
  } catch (const StoreError& e) {
    store.reset();
    created.Remove();
    return Failure(e.what());
  }

  StopFlag lease_lost;
  std::vector<const StopFlag*> stops = options.stops;
  stops.push_back(&lease_lost);
  auto channel = MakeChannel(settings.channel, settings.read_timeout_ms, stops,
                             [&log](const std::string& text) {
                               if (log) log->HostLine(text);
                             });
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
    created.Remove();
    return Failure("cannot open " + error);
  }

  try {
    log = std::make_unique<HostLog>(settings.log_file, options.log_to_stdout);
  } catch (const std::exception& e) {
    return Failure(e.what());
  }
  for (const std::string& line : early_lines) log->HostLine(line);
  // A terminal server may be down when the host starts; it is retried.
  if (!opened) log->HostLine("cannot connect to " + error + "; retrying");

  const bool command_mode = settings.mode == Mode::kCommand;
  log->HostLine(std::string("pbxhost: ") + (command_mode ? "command" : "collection") + " mode on " +
                channel->Describe() + " for exchange " + settings.exchange + ", driver " +
                module.path() + ", " + store->Describe());

  const std::string started_at = DateTimeText(Now());
  LeaseHolder this_host;
  this_host.host_name = HostName();
  this_host.pid = getpid();
  this_host.owner = this_host.host_name + ":" + std::to_string(this_host.pid) + ":" + started_at;
  this_host.since = started_at;
  if (command_mode) {
    try {
      LeaseHolder holder;
      if (!store->AcquireLease(settings.exchange, this_host, kLeaseStaleSeconds, &holder)) {
        return Failure("another command host serves exchange " + settings.exchange +
                       ": pid " + std::to_string(holder.pid) + " on " + holder.host_name +
                       " since " + holder.since + " (a lease not renewed for " +
                       std::to_string(kLeaseStaleSeconds) + " s is taken over)");
      }
      // The lease is ours, so a request marked delivered was left by a
      // host that is gone.
      if (const int recovered = store->RecoverDelivered(settings.exchange); recovered > 0) {
        log->HostLine(std::to_string(recovered) +
                      " request(s) left in hand by an earlier run queued again");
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

  Host host(settings, texts, *channel, *log, *store, *spool, stops);
  HostStatus status;
  status.exchange = settings.exchange;
  status.mode = command_mode ? "command" : "collect";
  status.channel = channel->Describe();
  status.host_name = this_host.host_name;
  status.pid = this_host.pid;
  status.started_at = started_at;
  {
    DrainAndHeartbeat upkeep(*store, *spool, host, *log, status, command_mode ? &this_host : nullptr, lease_lost);
    for (;;) {
      module.Run(host.context());
      host.collector().FlushPendingLine();
      if (command_mode) {
        try {
          host.requests().CountBrokenDelivery();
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
      if (AnyRaised(stops) || host.requests().ended_loop_on_empty_queue()) break;
      log->HostLine("the driver ended its loop; starting it again");
      const auto until = std::chrono::steady_clock::now() + kRestartDelay;
      while (std::chrono::steady_clock::now() < until && !AnyRaised(stops)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (AnyRaised(stops)) break;
    }
  }
  if (command_mode) store->ReleaseLease(settings.exchange, this_host);
  if (spool->held() > 0) {
    log->HostLine(std::to_string(spool->held_calls()) + " call(s) are held in the spool " +
                  spool->path() + "; the next start stores them");
  }
  log->HostLine("pbxhost: stopped; " + std::to_string(host.collector().calls_stored()) + " call(s) kept, " +
                std::to_string(host.requests().requests_finished()) + " request(s) finished");
  RunResult result;
  result.calls_stored = host.collector().calls_stored();
  result.requests_finished = host.requests().requests_finished();
  if (lease_lost.raised() && !AnyRaised(options.stops)) {
    result.exit_code = 1;
    result.error = "the command lease was taken over by another host";
  }
  return result;
}

}  // namespace pbxhost
