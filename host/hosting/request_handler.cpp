#include "host/hosting/request_handler.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "common/cp1250.h"
#include "host/hosting/driver_texts.h"
#include "host/requests/requests.h"

namespace pbxhost {
namespace {

namespace texts = driver_texts;

constexpr std::chrono::seconds kPersistPatience{60};
// A lease seen held this recently is not looked at again before a write:
// it passes to another host only after its holder was silent for far
// longer.
constexpr std::chrono::seconds kLeaseLookInterval{1};
// Scheduled requests are due to the second; the driver fetches far more
// often than that.
constexpr std::chrono::seconds kDueLookInterval{1};

}  // namespace

RequestHandler::RequestHandler(const Settings& settings, RequestDelivery& store, HeldLease lease,
                               HostLog& log, Clock& clock, std::function<bool()> stop_check)
    : settings_(settings),
      store_(store),
      lease_(std::move(lease)),
      log_(log),
      clock_(clock),
      stop_check_(std::move(stop_check)) {}

bool RequestHandler::LeaseLost(DeliveryResult result) {
  if (result == DeliveryResult::kDone || result == DeliveryResult::kUnchanged) {
    lease_seen_at_ = clock_.Steady();
  }
  if (result != DeliveryResult::kLeaseLost) return false;
  // The request in hand is the new holder's now, whatever it does with it.
  in_hand_id_ = 0;
  if (!lease_lost_) {
    lease_lost_ = true;
    if (lease_.lost) lease_.lost();
  }
  return true;
}

bool RequestHandler::QueueDueRequests(bool* queued) {
  *queued = false;
  const Clock::SteadyTime now = clock_.Steady();
  if (due_looked_ && now - due_looked_at_ < kDueLookInterval) return true;
  due_looked_ = true;
  due_looked_at_ = now;
  std::vector<Request> due;
  DeliveryResult result = DeliveryResult::kUnchanged;
  try {
    result = store_.QueueDue(lease_.token, &due);
  } catch (const StoreError&) {
    return true;  // the queue's read that follows says so, once
  }
  if (LeaseLost(result)) return false;
  for (const Request& r : due) {
    log_.HostLine("request #" + std::to_string(r.id) + " (" +
                  (r.requested_by.empty() ? std::string("scheduled") : r.requested_by) +
                  ") was due at " + r.due_at + ": queued");
  }
  *queued = !due.empty();
  return true;
}

void RequestHandler::WatchQueue(QueueWatch& watch, std::vector<int> wake_fds) {
  watch_ = &watch;
  wake_fds_ = std::move(wake_fds);
  look_ = true;
}

int RequestHandler::FetchRequest(CommandRequest* request) {
  if (watch_ != nullptr) return FetchWatched(request);
  bool queued = false;
  if (lease_lost_ || !QueueDueRequests(&queued)) return -1;
  bool failed = false;
  return TakeNext(request, &failed);
}

void RequestHandler::Wait(Clock::SteadyTime until) {
  std::vector<pollfd> fds;
  if (const int watch_fd = watch_->wake_fd(); watch_fd >= 0) fds.push_back({watch_fd, POLLIN, 0});
  for (const int fd : wake_fds_) fds.push_back({fd, POLLIN, 0});
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_.Steady());
  wait = std::min(wait, watch_->look_interval());
  if (wait.count() < 0) wait = std::chrono::milliseconds(0);
  clock_.Poll(fds.data(), fds.size(), wait);
}

int RequestHandler::FetchWatched(CommandRequest* request) {
  const Clock::SteadyTime until = clock_.Steady() + kLongestWait;
  for (;;) {
    if (lease_lost_ || stop_raised()) return -1;
    bool queued = false;
    if (!QueueDueRequests(&queued)) return -1;
    // Whatever woke the wait: the watch is cheap to ask. It is asked even
    // when the queue is read anyway, so that what it saw so far is not
    // taken for news at the next look.
    const bool changed = watch_->Changed();
    const Clock::SteadyTime at = clock_.Steady();
    if (look_ || queued || changed || at >= refresh_at_) {
      look_ = false;
      refresh_at_ = at + kRefreshInterval;
      bool failed = false;
      const int fetched = TakeNext(request, &failed);
      // One delivered: more may be queued behind it. A read that failed is
      // tried again after a wait, not at once.
      if (fetched == 0 || failed) look_ = true;
      if (fetched >= 0 || lease_lost_) return fetched;
      if (failed) {
        Wait(until);
        return -1;
      }
    }
    if (clock_.Steady() >= until) return -1;
    // The next look at the scheduled requests ends the wait too.
    const Clock::SteadyTime due_look = due_looked_at_ + kDueLookInterval;
    Wait(std::min({until, due_look, refresh_at_}));
  }
}

int RequestHandler::TakeNext(CommandRequest* request, bool* failed) {
  for (;;) {
    Request next;
    DeliveryResult taken = DeliveryResult::kUnchanged;
    try {
      taken = store_.TakeOldest(lease_.token, &next);
      if (queue_read_failing_) log_.HostLine("the request queue can be read again");
      queue_read_failing_ = false;
    } catch (const StoreError& e) {
      // Once per failure, not at every step of the driver's loop.
      if (!queue_read_failing_) {
        log_.HostLine(std::string(e.what()) + "; trying again at every step");
      }
      queue_read_failing_ = true;
      *failed = true;
      return -1;
    }
    if (LeaseLost(taken)) return -1;
    if (taken != DeliveryResult::kDone) {
      if (settings_.until_idle) {
        ended_loop_on_empty_queue_ = true;
        return 1;
      }
      return -1;
    }
    const std::string name = "request #" + std::to_string(next.id);
    // The queue is a table anyone with the file can write to: a row that
    // `pbxhost request` would have refused never reaches the exchange.
    if (const std::string problem = RequestArgumentsProblem(next.directory_number, next.category);
        !problem.empty()) {
      if (LeaseLost(store_.SetResult(lease_.token, next.id, PBX_RESULT_UNKNOWN_CODE)) ||
          LeaseLost(store_.SetLastMessage(lease_.token, next.id, "not sent: " + problem)) ||
          LeaseLost(store_.Finish(lease_.token, next.id, next.attempts, Outcome::kNotSent))) {
        return -1;
      }
      log_.HostLine(name + " not sent, never handed to the driver: " + problem);
      ++requests_finished_;
      continue;
    }
    // The string rule: the record's strings are the driver's, assigned with
    // the header's helpers so that either side may release them.
    if (HostStringAssign(&request->code, next.code.c_str()) != 0 ||
        HostStringAssign(&request->directoryNumber, next.directory_number.c_str()) != 0 ||
        HostStringAssign(&request->category, next.category.c_str()) != 0) {
      LeaseLost(store_.Requeue(lease_.token, next.id, next.attempts));
      log_.HostLine("out of memory delivering " + name);
      return -1;
    }
    request->attempts = next.attempts;
    request->active = 1;
    in_hand_id_ = next.id;
    in_hand_attempts_ = next.attempts;
    in_hand_bytes_sent_ = in_hand_channel_broke_ = false;
    in_hand_code_ = next.code;
    in_hand_result_.clear();
    in_hand_verdict_ = Outcome::kNone;
    log_.HostLine(name + " delivered (" + (next.code == "66" ? "permit " : "bar ") +
                  next.directory_number + ", category " + next.category + ", " +
                  std::to_string(next.attempts) + " failed attempts so far)");
    return 0;
  }
}

void RequestHandler::RequeueRequest(CommandRequest* request) {
  if (in_hand_id_ == 0) return;
  const std::int64_t id = in_hand_id_;
  const std::string name = "request #" + std::to_string(id);
  const int attempts = request->attempts;
  const DeliveryResult result =
      Persist([&] { return store_.Requeue(lease_.token, id, attempts); }, "requeue " + name);
  if (LeaseLost(result)) return;
  look_ = true;  // back in the queue: the next fetch takes it again
  switch (result) {
    case DeliveryResult::kDone:
      log_.HostLine(name + " requeued after " + std::to_string(attempts) + " failed attempts");
      break;
    case DeliveryResult::kUnchanged:
      log_.HostLine(name + " was no longer in hand; not requeued");
      break;
    default:
      log_.HostLine("cannot requeue " + name);
      break;
  }
  in_hand_id_ = 0;
}

void RequestHandler::SetRequestResult(const char* result, CommandRequest*) {
  if (in_hand_id_ == 0 || result == nullptr) return;
  const std::string code(result, strnlen(result, 8));
  in_hand_result_ = code;
  if (LeaseLost(store_.SetResult(lease_.token, in_hand_id_, pbxcommon::Cp1250ToUtf8(code)))) {
    return;
  }
  log_.HostLine("request #" + std::to_string(in_hand_id_) + " result " + pbxcommon::Cp1250ToUtf8(code));
}

DeliveryResult RequestHandler::Persist(const std::function<DeliveryResult()>& write,
                                       const std::string& what) {
  // A request's end must reach the queue: one left `delivered` would be
  // sent to the exchange again. A busy store is waited for, a while.
  const auto until = clock_.Steady() + kPersistPatience;
  bool failure_said = false;
  DeliveryResult result;
  while ((result = write()) == DeliveryResult::kFailed) {
    if (stop_raised() || clock_.Steady() >= until) return result;
    if (!failure_said) {
      log_.HostLine("cannot " + what + " yet (the store fails); trying again");
      failure_said = true;
    }
    clock_.Sleep(std::chrono::milliseconds(250));
  }
  return result;
}

void RequestHandler::FinishRequest(CommandRequest* request) {
  if (in_hand_id_ == 0) return;
  Outcome outcome = in_hand_verdict_;
  if (in_hand_result_ == PBX_RESULT_GIVEN_UP) {
    outcome = Outcome::kGivenUp;
  } else if (in_hand_result_ == PBX_RESULT_UNKNOWN_CODE) {
    outcome = in_hand_code_ == "66" || in_hand_code_ == "67" ? Outcome::kNotSent
                                                               : Outcome::kUnknownCode;
  } else if (outcome == Outcome::kNone) {
    // Finished without a verdict the host recognised: what the exchange
    // did is not known.
    outcome = Outcome::kGivenUp;
  }
  const std::int64_t id = in_hand_id_;
  const std::string name = "request #" + std::to_string(id);
  const int attempts = request->attempts;
  const DeliveryResult result =
      Persist([&] { return store_.Finish(lease_.token, id, attempts, outcome); },
              "mark " + name + " finished");
  if (LeaseLost(result)) return;
  switch (result) {
    case DeliveryResult::kDone: {
      std::string outcome_text = OutcomeName(outcome);
      if (outcome == Outcome::kGivenUp) {
        outcome_text += " (no verdict: the exchange's state is unknown)";
      }
      log_.HostLine(name + " finished: " + outcome_text);
      ++requests_finished_;
      break;
    }
    case DeliveryResult::kUnchanged:
      log_.HostLine(name + " was no longer in hand; not marked finished");
      break;
    default:
      log_.HostLine("cannot mark " + name + " finished");
      break;
  }
  in_hand_id_ = 0;
}

bool RequestHandler::TakeLogText(const std::string& text) {
  if (in_hand_id_ == 0) return false;
  if (LeaseLost(store_.SetLastMessage(lease_.token, in_hand_id_, text))) return false;
  if (text == texts::kExecuted) in_hand_verdict_ = Outcome::kExecuted;
  if (text == texts::kRefused) in_hand_verdict_ = Outcome::kRefused;
  return in_hand_verdict_ != Outcome::kNone;
}

bool RequestHandler::MaySend() {
  if (lease_lost_) return false;
  if (in_hand_id_ == 0 || clock_.Steady() - lease_seen_at_ < kLeaseLookInterval) return true;
  // A store that fails cannot tell: the bytes go, as they would have.
  return !LeaseLost(store_.CheckLease(lease_.token));
}

void RequestHandler::NoteBytesSent() {
  if (in_hand_id_ != 0) in_hand_bytes_sent_ = true;
}

void RequestHandler::NoteChannelBroke() {
  if (in_hand_bytes_sent_) in_hand_channel_broke_ = true;
}

void RequestHandler::CountBrokenDelivery() {
  if (in_hand_id_ == 0 || !in_hand_channel_broke_) return;
  const std::string name = "request #" + std::to_string(in_hand_id_);
  const int attempts = in_hand_attempts_ + 1;
  const std::int64_t id = in_hand_id_;
  if (attempts > settings_.max_retries) {
    if (LeaseLost(store_.SetResult(lease_.token, id, PBX_RESULT_GIVEN_UP))) return;
    const DeliveryResult finished = store_.Finish(lease_.token, id, attempts, Outcome::kGivenUp);
    if (LeaseLost(finished)) return;
    if (finished == DeliveryResult::kDone) ++requests_finished_;
    log_.HostLine(name + ": the channel broke after its command may have gone out; attempt " +
                  std::to_string(attempts) + " failed, finished: given-up (no verdict: the "
                  "exchange's state is unknown)");
  } else {
    if (LeaseLost(store_.Requeue(lease_.token, id, attempts))) return;
    look_ = true;
    log_.HostLine(name + ": the channel broke after its command may have gone out; requeued "
                  "after " + std::to_string(attempts) + " failed attempts");
  }
  in_hand_id_ = 0;
}

}  // namespace pbxhost
