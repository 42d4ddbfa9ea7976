// Delivering the outbox: passes over the due alerts, their back-off, and
// the collection host's thread.
#include <poll.h>

#include <algorithm>
#include <string>

#include "host/alerts/alerts.h"

namespace pbxhost::alerts {
namespace {

// Bounds of the back-off in RetryAfterSeconds; the last one is a cap, not a step of the doubling.
constexpr long long kFirstRetrySeconds = 30;
constexpr long long kLastRetrySeconds = 3600;
// Alerts read from the outbox at a time.
constexpr int kBatch = 50;

const char* ChannelWords(AlertChannel channel) {
  return channel == AlertChannel::kEmail ? "by e-mail" : "by webhook";
}

// Waits `interval` on `clock`, or until `stop` is raised.
void Pause(Clock& clock, const StopFlag& stop, std::chrono::milliseconds interval) {
  // Polling the stop flag's descriptor lets Raise end the wait early instead of after the full
  // interval.
  pollfd wake{stop.wake_fd(), POLLIN, 0};
  clock.Poll(&wake, 1, interval);
}

}  // namespace

// One failure gives 30 s, two give 60 s, seven give 1920 s; the eighth doubling step reaches 3840
// s and is cut to 3600 s. The loop stops once the cap is reached, so a large count cannot overflow
// the value.
long long RetryAfterSeconds(int attempts) {
  long long wait = kFirstRetrySeconds;
  for (int i = 1; i < attempts && wait < kLastRetrySeconds; ++i) wait *= 2;
  return std::min(wait, kLastRetrySeconds);
}

PassResult DeliverDue(AlertOutbox& outbox, const std::vector<AlertSender*>& senders,
                      Clock& clock, const AlertLog& log) {
  PassResult result;
  AlertChannels channels;
  for (const AlertSender* s : senders) {
    (s->channel() == AlertChannel::kEmail ? channels.email : channels.webhook) = true;
  }
  // Without a sender nothing could be delivered, so the outbox is not even read.
  if (!channels.email && !channels.webhook) return result;
  // A batch whose every alert failed is not read again in this pass: each
  // now waits its back-off. One that went out makes room for the next.
  for (;;) {
    const std::vector<Alert> due = outbox.DueAlerts(channels, kBatch);
    for (const Alert& alert : due) {
      std::string errors;
      for (AlertSender* sender : senders) {
        // Skips a channel that took the alert in an earlier pass, so a retry goes only to those
        // still owed.
        if (!alert.SentAt(sender->channel()).empty()) continue;
        const SendResult sent = sender->Send(alert, clock.Now());
        if (sent.ok) {
          // Recorded before the next sender runs, so a later failure on another channel does not
          // undo this delivery.
          outbox.RecordDelivery(alert.id, sender->channel());
          ++result.sent;
          if (log) log("alert #" + std::to_string(alert.id) + " sent " + ChannelWords(sender->channel()));
        } else {
          if (!errors.empty()) errors += "; ";
          errors += sent.error;
        }
      }
      // Failures on several channels count as one attempt with joined errors, and the alert has a
      // single back-off for all of them. The attempts value was read before this failure, hence
      // the + 1.
      if (!errors.empty()) {
        const long long wait = RetryAfterSeconds(alert.attempts + 1);
        outbox.RecordAttempt(alert.id, errors, wait);
        ++result.failed;
        if (log) {
          log("alert #" + std::to_string(alert.id) + " not delivered (attempt " +
              std::to_string(alert.attempts + 1) + "): " + errors + "; next attempt in " +
              std::to_string(wait) + " s");
        }
      }
    }
    // A batch of fewer than 50 means nothing more was due; a full one may have left alerts behind.
    if (static_cast<int>(due.size()) < kBatch) break;
  }
  return result;
}

void RunDeliveryLoop(AlertOutbox& outbox, const std::vector<AlertSender*>& senders, Clock& clock,
                     const StopFlag& stop, const AlertLog& log,
                     std::chrono::milliseconds interval) {
  // Empty while the store works; otherwise the last error, so that a repeated message stays quiet
  // and a different one is logged.
  std::string last_failure;
  while (!stop.raised()) {
    try {
      DeliverDue(outbox, senders, clock, log);
      if (!last_failure.empty() && log) log("the alert outbox can be read again");
      last_failure.clear();
    } catch (const StoreError& e) {
      // Said once while it lasts; the outbox keeps what is owed.
      if (e.what() != last_failure && log) {
        log(std::string("alerts wait: ") + e.what());
      }
      last_failure = e.what();
    }
    // A stop raised during the pass ends the loop without another pause.
    if (stop.raised()) break;
    Pause(clock, stop, interval);
  }
}

// The thread starts last, when the members Run uses are already built. If MakeSenders throws, no
// thread exists yet. The clock is held by reference and must outlive this object.
DeliveryThread::DeliveryThread(const Settings& settings, AlertLog log, Clock& clock)
    : database_(settings.database),
      exchange_(settings.exchange),
      senders_(MakeSenders(settings.alerts)),
      log_(std::move(log)),
      clock_(clock),
      thread_([this] { Run(); }) {}

// Raise must come before join, or Run would never return. A send already under way is waited for.
DeliveryThread::~DeliveryThread() {
  stop_.Raise();
  thread_.join();
}

void DeliveryThread::Run() {
  std::vector<AlertSender*> senders;
  // Borrowed pointers: senders_ keeps ownership and is not changed while the thread runs.
  for (const auto& s : senders_) senders.push_back(s.get());
  std::string last_failure;
  while (!stop_.raised()) {
    std::unique_ptr<Store> store;
    try {
      OpenOptions options;
      options.clock = &clock_;
      options.exchange = exchange_;
      store = OpenStore(database_, options);
    } catch (const StoreError& e) {
      if (e.what() != last_failure && log_) log_(std::string("alerts wait: ") + e.what());
      last_failure = e.what();
      Pause(clock_, stop_, std::chrono::seconds(5));
      continue;
    }
    // Handles store errors itself and returns once stop is raised, so an opened connection serves
    // until the thread ends.
    RunDeliveryLoop(*store, senders, clock_, stop_, log_);
  }
}

}  // namespace pbxhost::alerts
