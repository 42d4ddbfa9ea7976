// The command half of the host: the request in hand, from the queue to the
// driver (FetchRequest) and back into the queue (RequeueRequest) or to its
// end (SetRequestResult, FinishRequest), with what the driver logs about it
// and whether the channel broke after its command went out.
//
// Every call on the queue is made under the host's command lease. The first
// that finds the lease lost (another host took it over while this one was
// stopped or cut off) lets go of the request in hand, tells the host, and
// from then on the handler touches the queue no more: the new holder's
// requests are its own to deliver, finish and put back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pbxdriver.h"
#include "host/hosting/log.h"
#include "host/settings/settings.h"
#include "host/system/system.h"
#include "host/store/store.h"

namespace pbxhost {

// The lease a command host works the queue under, and what to do when a
// call finds it lost (the host logs it and stops).
struct HeldLease {
  LeaseToken token;
  std::function<void()> lost;
};

class RequestHandler {
 public:
  // `store` holds the queue, worked under `lease`; `clock` times the waits
  // for a failing store; `stop_check` answers whether a stop was raised
  // (such a wait ends then).
  RequestHandler(const Settings& settings, RequestDelivery& store, HeldLease lease, HostLog& log,
                 Clock& clock, std::function<bool()> stop_check);
  RequestHandler(const RequestHandler&) = delete;
  RequestHandler& operator=(const RequestHandler&) = delete;

  // FetchRequest: first, at most once a second, the exchange's scheduled
  // requests that are due are queued (each once: the store makes sure);
  // then the exchange's oldest queued request, marked delivered
  // (0), after checking its number and category again (a row that `pbxhost
  // request` would refuse is finished as not sent, never handed over);
  // none (-1), also once the lease is lost; with until_idle and an empty
  // queue, end (1).
  //
  // With a watch (WatchQueue), the queue is read only when it may hold
  // something new: at the first fetch, after a delivery or a requeue, when
  // the watch says it changed, and every kRefreshInterval whatever it
  // says. With nothing to deliver the fetch waits, up to kLongestWait, for
  // the watch or a stop before it answers none, looking at the scheduled
  // requests once a second meanwhile: the driver's loop, which fetches at
  // every step, then steps every two seconds instead of fifty times a
  // second.
  int FetchRequest(CommandRequest* request);

  // The longest a fetch with a watch waits before it answers none, and how
  // often it reads the queue whatever the watch says.
  static constexpr std::chrono::milliseconds kLongestWait{2000};
  static constexpr std::chrono::milliseconds kRefreshInterval{5000};
  // From now on FetchRequest reads the queue when `watch` (which outlives
  // the handler's use of it) says it may have changed, and waits on its
  // descriptor and on `wake_fds` (the stops' wake descriptors).
  void WatchQueue(QueueWatch& watch, std::vector<int> wake_fds);
  // RequeueRequest: back into the queue with the record's attempts.
  void RequeueRequest(CommandRequest* request);
  // SetRequestResult: keeps the result code.
  void SetRequestResult(const char* result, CommandRequest* request);
  // FinishRequest: finished with its outcome, from the result code, else
  // from the verdict the driver logged. A failing store is tried again for
  // a while, so that the request is not left delivered and sent again; a
  // lost lease is not a failure and is not tried again.
  void FinishRequest(CommandRequest* request);

  // A call on the queue found the lease lost.
  bool lease_lost() const { return lease_lost_; }

  bool in_hand() const { return in_hand_id_ != 0; }
  // A text the driver logged (UTF-8) while a request is in hand: kept as
  // its last message, and read for the verdict. true once the verdict is
  // known: the exchange's answer is complete.
  bool TakeLogText(const std::string& text);
  // Before bytes go to the exchange: false once the lease is lost, and then
  // not one byte more may go. A host that went
  // on after a pause (stopped, its machine suspended) finds out here before
  // it sends a command the new holder may have sent already; the lease is
  // looked at when it was last seen held more than a second ago.
  bool MaySend();
  // Bytes went to the exchange on an open channel.
  void NoteBytesSent();
  // A read found the channel broken.
  void NoteChannelBroke();

  // After Run returned: a request the driver still held whose channel broke
  // after bytes went to the exchange for it may have lost its command on the
  // way, so that delivery counts as a failed attempt: requeued with it, or
  // given up ("0001") past maxRetries. Without bytes sent, it is left as
  // it is for the queue to take back.
  void CountBrokenDelivery();

  // Fetch ended the driver's command loop (until_idle) because nothing was
  // left to do.
  bool ended_loop_on_empty_queue() const { return ended_loop_on_empty_queue_; }
  long long requests_finished() const { return requests_finished_; }

 private:
  // Runs `write` while the store fails, until a stop or a minute; its
  // last answer.
  DeliveryResult Persist(const std::function<DeliveryResult()>& write, const std::string& what);
  // Whether `result` says the lease is lost; the first time, the request
  // in hand is let go of and the host told. A result that shows the lease
  // held notes when.
  bool LeaseLost(DeliveryResult result);
  bool stop_raised() const { return stop_check_(); }
  // Queues the scheduled requests that are due, when a second has passed
  // since the last look; false once the lease is lost. `*queued` whether
  // it queued any.
  bool QueueDueRequests(bool* queued);
  // The oldest queued request into `request` (0), none (-1), or with
  // until_idle and an empty queue the end (1); `*failed` when the queue
  // could not be read.
  int TakeNext(CommandRequest* request, bool* failed);
  // FetchRequest with a watch.
  int FetchWatched(CommandRequest* request);
  // Waits until `until` for the watch's descriptor or a stop, at most the
  // watch's look interval.
  void Wait(Clock::SteadyTime until);

  const Settings& settings_;
  RequestDelivery& store_;
  HeldLease lease_;
  bool lease_lost_ = false;
  Clock::SteadyTime lease_seen_at_{};  // when a call last found it held
  HostLog& log_;
  Clock& clock_;
  std::function<bool()> stop_check_;

  // The request in hand.
  std::int64_t in_hand_id_ = 0;  // 0 for none
  std::string in_hand_code_;
  std::string in_hand_result_;
  Outcome in_hand_verdict_ = Outcome::kNone;
  int in_hand_attempts_ = 0;
  bool in_hand_bytes_sent_ = false;     // bytes went to the exchange since the delivery
  bool in_hand_channel_broke_ = false;  // and the channel broke after that

  QueueWatch* watch_ = nullptr;  // none: every fetch reads the queue
  std::vector<int> wake_fds_;
  bool look_ = true;  // the queue may hold something new: read it at the next fetch
  Clock::SteadyTime refresh_at_{};

  bool due_looked_ = false;  // whether QueueDueRequests has looked yet
  Clock::SteadyTime due_looked_at_{};

  bool ended_loop_on_empty_queue_ = false;
  bool queue_read_failing_ = false;  // said once, until a read works again
  long long requests_finished_ = 0;
};

}  // namespace pbxhost
