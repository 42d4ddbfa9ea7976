#include "host/hosting/run.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "host/alerts/alerts.h"
#include "host/channels/channel.h"
#include "host/hosting/call_pricing.h"
#include "host/hosting/driver_module.h"
#include "host/hosting/host_context.h"
#include "host/hosting/log.h"
#include "host/policy/policy.h"
#include "host/system/system.h"
#include "host/spool/spool.h"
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
// lease) fresh, on a thread of its own while the driver runs. A renewal
// that finds the lease taken over calls `lose_lease`.
class DrainAndHeartbeat {
 public:
  DrainAndHeartbeat(StatusBoard& board, CommandLease& leases, Spool& spool, Host& host,
                    HostStatus status, const LeaseHolder* lease, const StopFlag& lease_lost,
                    std::function<void()> lose_lease, Clock& clock)
      : clock_(clock),
        board_(board),
        leases_(leases),
        spool_(spool),
        host_(host),
        status_(std::move(status)),
        lease_(lease),
        lease_lost_(lease_lost),
        lose_lease_(std::move(lose_lease)),
        thread_([this] { Loop(); }) {}
  ~DrainAndHeartbeat() {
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
      if (!spool_.journal_first()) spool_.Drain();  // else the shipper's
      if (clock_.Steady() >= next_beat) {
        WriteStatus();
        if (lease_ != nullptr && !lease_lost_.raised() &&
            !leases_.RenewLease(status_.exchange, *lease_)) {
          lose_lease_();
        }
        next_beat += kHeartbeat;
      }
      pollfd done{done_.wake_fd(), POLLIN, 0};
      clock_.Poll(&done, 1, kDrainInterval);
    }
  }

  void WriteStatus(bool running = true) {
    status_.connected = running && host_.connected();
    status_.line_down_since = host_.line_down_since();
    status_.heartbeat_at = DateTimeText(clock_.Now());
    status_.last_line_at = host_.collector().last_line_at();
    status_.last_call_at = host_.collector().last_call_at();
    status_.spool_held = spool_.held();
    const std::optional<std::string> failure = spool_.store_failure();
    status_.store_state = failure ? "cannot write" : "ok";
    status_.store_error = failure.value_or("");
    board_.WriteHostStatus(status_);
  }

  Clock& clock_;
  StatusBoard& board_;
  CommandLease& leases_;
  Spool& spool_;
  Host& host_;
  HostStatus status_;
  const LeaseHolder* lease_;
  const StopFlag& lease_lost_;
  std::function<void()> lose_lease_;
  StopFlag done_;  // raised when the run ends
  std::thread thread_;
};

// One run's steps, in the order RunHost takes them. A step that can fail
// answers the one line to print, "" when it worked.
class HostRun {
 public:
  HostRun(const Settings& settings, const RunOptions& options, const SignOnTexts& texts,
          const DriverModule& module, const std::optional<rating::Tariff>& tariff, Clock& clock)
      : settings_(settings),
        options_(options),
        texts_(texts),
        module_(module),
        tariff_(tariff),
        clock_(clock),
        command_mode_(settings.mode == Mode::kCommand) {}
  HostRun(const HostRun&) = delete;
  HostRun& operator=(const HostRun&) = delete;

  std::string OpenStoreAndSpool();
  std::string OpenChannel();
  std::string OpenLog();
  std::string TakeLease();
  void RunDriver();
  RunResult Stop();

 private:
  // To the log, or kept for it until it is open.
  void LogLine(const std::string& text);
  std::string OtherCollector() const;
  HostStatus FirstStatus() const;
  void TakeBackRequestInHand();
  // The lease was found taken over: said once, and the run stops.
  void LoseLease();

  const Settings& settings_;
  const RunOptions& options_;
  const SignOnTexts& texts_;
  const DriverModule& module_;
  const std::optional<rating::Tariff>& tariff_;  // prices each call as it is stored
  Clock& clock_;
  const bool command_mode_;

  // What the run opens. Each part is declared before those that use it
  // (the store before the spool; the log before the spool and the channel,
  // which log through it), so that it closes after them.
  CreatedFiles created_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<policy::PolicyHost> policy_;  // between the pricing writer and the store
  std::unique_ptr<PricingWriter> pricing_;  // in front of the store, behind the spool
  std::vector<std::string> early_lines_;  // said before the log is open
  std::unique_ptr<HostLog> log_;
  std::unique_ptr<Spool> spool_;
  StopFlag lease_lost_;
  std::atomic<bool> lease_loss_said_{false};  // by the heartbeat or the queue's calls
  std::vector<const StopFlag*> stops_;  // the options' and lease_lost_
  std::unique_ptr<Channel> channel_;
  bool channel_opened_ = false;
  std::string channel_error_;
  std::string started_at_;
  LeaseHolder this_host_;  // its name as a lease holder, and on its status row
  LeaseToken lease_;       // command mode: the lease's generation it holds
  std::unique_ptr<QueueWatch> queue_watch_;  // command mode: what the fetches wait on
  std::optional<Host> host_;
  std::optional<DrainAndHeartbeat> upkeep_;
  std::optional<Shipper> shipper_;  // journal first: ships the spool's file
  // A collection host with [alerts]: the outbox delivered beside the run.
  std::optional<alerts::DeliveryThread> alerts_;
};

void HostRun::LogLine(const std::string& text) {
  if (log_) {
    log_->HostLine(text);
  } else {
    early_lines_.push_back(text);
  }
}

// A collector that runs for this exchange on this database already, as
// `pbxhost status` would say it: the error to stop with, "" for none. Two
// collectors of one exchange cannot both be right: on one serial line each
// would read part of the bytes and cut the records; on two copies of the
// line (a splitter, a terminal server that serves two connections) each
// call would be stored twice under keys of its own; and the exchange's one
// status row would be written by both.
std::string HostRun::OtherCollector() const {
  if (command_mode_) return "";  // the command lease is the command host's rule
  std::vector<HostStatus> rows;
  try {
    rows = store_->ReadHostStatus();
  } catch (const StoreError&) {
    return "";  // a store that cannot answer now: the collector starts on the spool
  }
  for (const HostStatus& row : rows) {
    if (row.exchange != settings_.exchange || row.mode != "collect") continue;
    const HostState state = StateOfHost(row, clock_.Now(), settings_.line_down_seconds);
    if (!state.running) continue;
    return "another collector serves exchange " + settings_.exchange + ": pid " +
           std::to_string(row.pid) + " on " + row.host_name + " since " + row.started_at +
           " (heartbeat " + AgeText(state.heartbeat_age.value_or(0)) +
           "); a second one would cut its records or store each call twice (a status row not "
           "renewed for " +
           std::to_string(kHeartbeatFreshSeconds) + " s is of a host that is gone)";
  }
  return "";
}

// The store before the channel: a database the host could not write to
// would lose every call, so it is refused before anything is read.
std::string HostRun::OpenStoreAndSpool() {
  // The exchange sends a command host no calls: it keeps no spool file,
  // and leaves the collector's alone.
  const std::string spool_path =
      command_mode_                  ? ""
      : settings_.spool_file.empty() ? Spool::DefaultPath(settings_.database, settings_.exchange)
                                     : settings_.spool_file;
  if (const std::vector<std::string> files = DatabaseFiles(settings_.database);
      !files.empty() && !Exists(files.front())) {
    created_.paths = files;
  }
  if (!spool_path.empty() && !Exists(spool_path)) created_.paths.push_back(spool_path);
  try {
    OpenOptions open_options;
    open_options.clock = &clock_;
    open_options.create = true;
    open_options.writable = true;
    open_options.exchange = settings_.exchange;
    open_options.busy_timeout_ms = kBusyTimeoutMs;
    store_ = OpenStore(settings_.database, open_options);
    if (const std::string warning = StoreWarning(settings_.database); !warning.empty()) {
      LogLine(warning);
    }
    // Before the spool: a second collector must not touch the first's.
    if (std::string other = OtherCollector(); !other.empty()) {
      store_.reset();
      created_.Remove();
      return other;
    }
    if (!command_mode_) {
      policy_ = policy::MakePolicyHost(settings_, *store_, *store_, clock_,
                                       [this](const std::string& text) { LogLine(text); });
    }
    pricing_ = std::make_unique<PricingWriter>(policy_ ? policy_->writer() : *store_,
                                               tariff_ ? &*tariff_ : nullptr, clock_);
    // A collector takes each call first into the spool's file (one synced
    // append), shipped in batches: one transaction for many calls.
    spool_ = std::make_unique<Spool>(
        spool_path, *pricing_, [this](const std::string& text) { LogLine(text); },
        command_mode_ ? WritePath::kDirect : WritePath::kJournalFirst);
    // Calls an earlier run left in the spool go in before the channel is
    // opened, so before any new one, those of the spool file that earlier
    // versions shared between exchanges first. A database (and a spool)
    // that took them is kept whatever happens next.
    long long earlier = 0;
    if (!command_mode_ && settings_.spool_file.empty()) {
      earlier = spool_->TakeIn(Spool::SharedDefaultPath(settings_.database));
    }
    if (earlier > 0 || spool_->held() > 0) created_.paths.clear();
    if (!spool_->Drain()) {
      LogLine(std::to_string(spool_->held_calls()) +
              " call(s) from an earlier run are still held in the spool " + spool_->path() +
              "; they go in once the store takes them, before any new call");
    }
  } catch (const StoreError& e) {
    spool_.reset();
    pricing_.reset();
    policy_.reset();
    store_.reset();
    created_.Remove();
    return e.what();
  }
  return "";
}

std::string HostRun::OpenChannel() {
  stops_ = options_.stops;
  stops_.push_back(&lease_lost_);
  channel_ = MakeChannel(settings_.channel, settings_.read_timeout_ms, stops_,
                         [this](const std::string& text) {
                           if (log_) log_->HostLine(text);
                         },
                         clock_);
  if (command_mode_) {
    channel_->SetDialogueTiming({settings_.quiet_timeout_ms, settings_.answer_timeout_ms,
                                 settings_.response_timeout * 1000});
  }
  channel_opened_ = channel_->Open(&channel_error_);
  if (!channel_opened_ && settings_.channel.kind != ChannelKind::kTcp) {
    // A line that cannot be opened leaves no empty database behind.
    spool_.reset();
    store_.reset();
    created_.Remove();
    return "cannot open " + channel_error_;
  }
  return "";
}

// Opens the log, says there what was said before it, and the start.
std::string HostRun::OpenLog() {
  try {
    log_ = std::make_unique<HostLog>(settings_.log_file, options_.log_to_stdout, clock_);
    // A collector's record lines wait for the host's next wait or call
    // (HostLog::HoldDriverLines); a command host's go out as they come.
    if (!command_mode_) log_->HoldDriverLines();
  } catch (const std::exception& e) {
    return e.what();
  }
  for (const std::string& line : early_lines_) log_->HostLine(line);
  // A terminal server may be down when the host starts; it is retried.
  if (!channel_opened_) log_->HostLine("cannot connect to " + channel_error_ + "; retrying");
  log_->HostLine(std::string("pbxhost: ") + (command_mode_ ? "command" : "collection") +
                 " mode on " + channel_->Describe() + " for exchange " + settings_.exchange +
                 ", driver " + module_.path() + ", " + store_->Describe());
  if (!command_mode_) {
    log_->HostLine(tariff_ ? "calls are priced by " + tariff_->source() + " (currency " +
                                 tariff_->currency() + ", sha256 " + tariff_->fingerprint() + ")"
                           : "no tariff: calls are stored without a price");
  }
  for (const std::string& warning : SettingWarnings(settings_)) {
    log_->HostLine("warning: " + warning);
  }
  const std::string started_at = DateTimeText(clock_.Now());
  started_at_ = started_at;
  this_host_.host_name = HostName();
  this_host_.pid = getpid();
  this_host_.owner = this_host_.host_name + ":" + std::to_string(this_host_.pid) + ":" + started_at;
  this_host_.since = started_at;
  return "";
}

// In command mode, the exchange's one command lease; nothing to do in
// collection mode.
std::string HostRun::TakeLease() {
  if (!command_mode_) return "";
  try {
    LeaseHolder holder;
    if (!store_->AcquireLease(settings_.exchange, this_host_, kLeaseStaleSeconds, &holder)) {
      return "another command host serves exchange " + settings_.exchange + ": pid " +
             std::to_string(holder.pid) + " on " + holder.host_name + " since " + holder.since +
             " (a lease not renewed for " + std::to_string(kLeaseStaleSeconds) +
             " s is taken over)";
    }
    this_host_.generation = holder.generation;
    lease_ = {settings_.exchange, holder.generation};
    // The lease is ours, so a request delivered under an earlier generation
    // was left by a host that is gone, or that can no longer touch it.
    int recovered = 0;
    if (store_->RecoverDelivered(lease_, DeliveredUnder::kEarlierGenerations, &recovered) ==
        DeliveryResult::kLeaseLost) {
      return "the command lease of exchange " + settings_.exchange +
             " was taken over by another host as this one started";
    }
    if (recovered > 0) {
      log_->HostLine(std::to_string(recovered) +
                     " request(s) left in hand by an earlier run queued again");
    }
  } catch (const StoreError& e) {
    return e.what();
  }
  if (texts_.first.empty() && texts_.second.empty()) {
    log_->HostLine(
        "warning: no sign-on texts are configured (signOnFile, PBXHOST_SIGNON1/2); an "
        "exchange that asks for them will refuse every request and look silent");
  }
  return "";
}

HostStatus HostRun::FirstStatus() const {
  HostStatus status;
  status.exchange = settings_.exchange;
  status.mode = command_mode_ ? "command" : "collect";
  status.channel = channel_->Describe();
  status.host_name = this_host_.host_name;
  status.pid = this_host_.pid;
  status.started_at = started_at_;
  return status;
}

// After a command-mode Run: the driver has let go of its record. A host
// that lost its lease leaves the queue alone: what is delivered there is
// the new holder's.
void HostRun::TakeBackRequestInHand() {
  if (lease_lost_.raised()) return;
  try {
    host_->requests().CountBrokenDelivery();
  } catch (const StoreError& e) {
    log_->HostLine(e.what());
  }
  if (lease_lost_.raised()) return;
  // A request it held and neither finished nor requeued goes back to the
  // queue; only one delivered under its own generation.
  try {
    int recovered = 0;
    if (store_->RecoverDelivered(lease_, DeliveredUnder::kThisGeneration, &recovered) ==
        DeliveryResult::kLeaseLost) {
      LoseLease();
    }
  } catch (const StoreError& e) {
    log_->HostLine(e.what());
  }
}

void HostRun::LoseLease() {
  if (lease_loss_said_.exchange(true)) return;
  log_->HostLine("the command lease of exchange " + settings_.exchange + " (generation " +
                 std::to_string(lease_.generation) +
                 ") was taken over by another host; stopping, the queue left to it");
  lease_lost_.Raise();
}

// Calls the driver's Run until a stop (or, with until_idle, an empty
// queue), starting it again kRestartDelay after it ended by itself, while
// the spool is drained and the status row (and the lease) kept fresh.
void HostRun::RunDriver() {
  host_.emplace(settings_, texts_, *channel_, *log_, *store_,
                HeldLease{lease_, [this] { LoseLease(); }}, *spool_, stops_, clock_);
  if (command_mode_) {
    // The driver fetches at every step of its loop; the queue is read when
    // the watch says something may have come.
    try {
      queue_watch_ = store_->WatchQueue(settings_.exchange);
      host_->WatchQueue(*queue_watch_);
    } catch (const StoreError& e) {
      log_->HostLine(std::string(e.what()) + "; the queue is read at every fetch");
    }
  }
  upkeep_.emplace(*store_, *store_, *spool_, *host_, FirstStatus(),
                  command_mode_ ? &this_host_ : nullptr, lease_lost_, [this] { LoseLease(); },
                  clock_);
  // A batch costs a local store one transaction and a server one
  // statement to plan and commit, whatever it holds: each gathers what
  // came within a round.
  if (spool_->journal_first()) {
    shipper_.emplace(*spool_, clock_,
                     IsPgUri(settings_.database) ? Shipper::kServerGather
                                                 : Shipper::kLocalGather);
  }
  if (!command_mode_ && settings_.alerts.configured()) {
    alerts_.emplace(settings_, [this](const std::string& line) { log_->HostLine(line); }, clock_);
  }
  if (policy_) policy_->Start();  // schedules, new periods, ended exemptions
  const std::vector<const StopFlag*>& stops = stops_;
  for (;;) {
    module_.Run(host_->context());
    log_->Flush();
    host_->collector().FlushPendingLine();
    if (command_mode_) TakeBackRequestInHand();
    if (AnyRaised(stops) || host_->requests().ended_loop_on_empty_queue()) break;
    log_->HostLine("the driver ended its loop; starting it again");
    const auto until = clock_.Steady() + kRestartDelay;
    while (clock_.Steady() < until && !AnyRaised(stops)) {
      clock_.Sleep(std::chrono::milliseconds(50));
    }
    if (AnyRaised(stops)) break;
  }
}

// The run's last status row, the lease given back, and what it did.
RunResult HostRun::Stop() {
  alerts_.reset();
  shipper_.reset();  // the last drain below ships what it can
  upkeep_.reset();  // the last status row: the channel is let go of as the host stops
  if (policy_) policy_->Stop();
  if (command_mode_) store_->ReleaseLease(settings_.exchange, this_host_);
  if (spool_->held() > 0) {
    log_->HostLine(std::to_string(spool_->held_calls()) + " call(s) are held in the spool " +
                   spool_->path() + "; the next start stores them");
  }
  const long long calls_stored = host_->collector().calls_stored();
  const long long requests_finished = host_->requests().requests_finished();
  log_->HostLine("pbxhost: stopped; " + std::to_string(calls_stored) + " call(s) kept, " +
                 std::to_string(requests_finished) + " request(s) finished");
  RunResult result;
  result.calls_stored = calls_stored;
  result.requests_finished = requests_finished;
  if (lease_lost_.raised() && !AnyRaised(options_.stops)) {
    result.exit_code = 1;
    result.error = "the command lease was taken over by another host";
  }
  return result;
}

}  // namespace

RunResult RunHost(const Settings& settings, const RunOptions& options, Clock& clock) {
  SignOnTexts texts;
  try {
    LoadSignOnTexts(settings.sign_on_file, &texts);
  } catch (const SettingsError& e) {
    RunResult result = Failure(e.what());
    result.exit_code = 2;  // a bad setting, like those main finds
    return result;
  }
  // A tariff that cannot mean one thing stops the host before anything
  // is opened, as a bad setting does.
  std::optional<rating::Tariff> tariff;
  try {
    tariff = LoadTariff(settings);
  } catch (const SettingsError& e) {
    RunResult result = Failure(e.what());
    result.exit_code = 2;
    return result;
  }
  // The alerts' secret files are checked as the sign-on file is.
  try {
    if (settings.mode == Mode::kCollect) alerts::MakeSenders(settings.alerts);
  } catch (const SettingsError& e) {
    RunResult result = Failure(e.what());
    result.exit_code = 2;
    return result;
  }
  // So does a policy that cannot mean one thing.
  try {
    if (settings.mode == Mode::kCollect) policy::CheckPolicy(settings);
  } catch (const policy::PolicyError& e) {
    RunResult result = Failure(e.what());
    result.exit_code = 2;
    return result;
  }
  const std::string driver_path = settings.driver.empty() ? DefaultDriverPath() : settings.driver;
  DriverModule module(driver_path);
  if (!module.loaded()) return Failure("cannot load the driver: " + module.error());

  HostRun run(settings, options, texts, module, tariff, clock);
  std::string error = run.OpenStoreAndSpool();
  if (error.empty()) error = run.OpenChannel();
  if (error.empty()) error = run.OpenLog();
  if (error.empty()) error = run.TakeLease();
  if (!error.empty()) return Failure(error);
  run.RunDriver();
  return run.Stop();
}

}  // namespace pbxhost
