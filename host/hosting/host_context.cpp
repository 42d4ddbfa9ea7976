#include "host/hosting/host_context.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "host/hosting/driver_texts.h"
#include "host/system/ole_time.h"

namespace pbxhost {
namespace {

namespace texts = driver_texts;

Host& Self(void* host) { return *static_cast<Host*>(host); }

constexpr std::chrono::seconds kPersistPatience{60};

void CopySignOnText(const std::string& text, char* buffer, int capacity) {
  if (buffer == nullptr || capacity < 0) return;
  // The buffer holds capacity characters and a NUL; the texts were checked
  // to fit 255 when they were loaded.
  const size_t n = std::min(text.size(), static_cast<size_t>(capacity));
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

std::string Printable(const char* text) { return Cp1250ToUtf8(text != nullptr ? text : ""); }

bool StartsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The run's stamp: the start to the second and the process, which no other
// run of any host on the exchange shares.
std::string RunId(Clock& clock) {
  const LocalTime t = clock.Now();
  char id[48];
  std::snprintf(id, sizeof id, "%04d%02d%02d%02d%02d%02d-%ld", t.year, t.month, t.day, t.hour,
                t.minute, t.second, static_cast<long>(getpid()));
  return id;
}

}  // namespace

bool IsSuspectNumber(const std::string& text) {
  return text.empty() || text.find_first_not_of("0123456789*#") != std::string::npos;
}

Host::Host(const Settings& settings, const SignOnTexts& texts, Channel& channel, HostLog& log,
           Store& store, Spool& spool, std::vector<const StopFlag*> stops, Clock& clock)
    : settings_(settings),
      texts_(texts),
      channel_(channel),
      log_(log),
      store_(store),
      spool_(spool),
      stops_(std::move(stops)),
      clock_(clock),
      run_id_(RunId(clock)) {
  DriverContext& c = context_;
  c.host = this;
  c.GetSignOnText1 = &Host::GetSignOnText1;
  c.GetSignOnText2 = &Host::GetSignOnText2;
  c.FetchRequest = &Host::FetchRequest;
  c.RequeueRequest = &Host::RequeueRequest;
  c.FinishRequest = &Host::FinishRequest;
  c.SetRequestResult = &Host::SetRequestResult;
  c.ReadByte = &Host::ReadByte;
  c.WriteBytes = &Host::WriteBytes;
  c.StopRequested = &Host::StopRequested;
  c.StoreCallRecord = &Host::StoreCallRecord;
  c.Log = &Host::Log;
  c.SetWaiting = &Host::SetWaiting;
  c.maxRetries = settings.max_retries;
  c.responseTimeout = settings.response_timeout;
  c.commandMode = settings.mode == Mode::kCommand ? 1 : 0;
  c.echoMode = settings.echo_mode ? 1 : 0;
  connected_ = channel.is_open();
}

bool Host::stop_raised() const {
  return std::any_of(stops_.begin(), stops_.end(), [](const StopFlag* s) { return s->raised(); });
}

std::string Host::last_line_at() const {
  std::lock_guard<std::mutex> lock(times_mutex_);
  return last_line_at_;
}

std::string Host::last_call_at() const {
  std::lock_guard<std::mutex> lock(times_mutex_);
  return last_call_at_;
}

void Host::GetSignOnText1(void* host, char* buffer, int capacity) {
  CopySignOnText(Self(host).texts_.first, buffer, capacity);
}

void Host::GetSignOnText2(void* host, char* buffer, int capacity) {
  CopySignOnText(Self(host).texts_.second, buffer, capacity);
}

int Host::FetchRequest(void* host, CommandRequest* request) { return Self(host).Fetch(request); }

int Host::Fetch(CommandRequest* request) {
  for (;;) {
    std::optional<Request> next;
    try {
      next = store_.TakeOldest(settings_.exchange);
      if (fetch_failing_) log_.HostLine("the request queue can be read again");
      fetch_failing_ = false;
    } catch (const StoreError& e) {
      // Once per failure, not at every step of the driver's loop.
      if (!fetch_failing_) log_.HostLine(std::string(e.what()) + "; trying again at every step");
      fetch_failing_ = true;
      return -1;
    }
    if (!next) {
      if (settings_.until_idle) {
        ended_idle_ = true;
        return 1;
      }
      return -1;
    }
    const std::string id = "request #" + std::to_string(next->id);
    // The queue is a table anyone with the file can write to: a row that
    // `pbxhost request` would have refused never reaches the exchange.
    if (const std::string problem =
            RequestArgumentsProblem(next->directory_number, next->category);
        !problem.empty()) {
      store_.SetResult(next->id, PBX_RESULT_UNKNOWN_CODE);
      store_.SetLastMessage(next->id, "not sent: " + problem);
      store_.Finish(next->id, next->attempts, Outcome::kNotSent);
      log_.HostLine(id + " not sent, never handed to the driver: " + problem);
      ++requests_finished_;
      continue;
    }
    // The string rule: the record's strings are the driver's, assigned with
    // the header's helpers so that either side may release them.
    if (HostStringAssign(&request->code, next->code.c_str()) != 0 ||
        HostStringAssign(&request->directoryNumber, next->directory_number.c_str()) != 0 ||
        HostStringAssign(&request->category, next->category.c_str()) != 0) {
      store_.Requeue(next->id, next->attempts);
      log_.HostLine("out of memory delivering " + id);
      return -1;
    }
    request->attempts = next->attempts;
    request->active = 1;
    in_hand_ = next->id;
    in_hand_attempts_ = next->attempts;
    in_hand_wrote_ = in_hand_broke_ = false;
    in_hand_code_ = next->code;
    in_hand_result_.clear();
    in_hand_verdict_ = Outcome::kNone;
    log_.HostLine(id + " delivered (" + (next->code == "66" ? "permit " : "bar ") +
                  next->directory_number + ", category " + next->category + ", " +
                  std::to_string(next->attempts) + " failed attempts so far)");
    return 0;
  }
}

void Host::RequeueRequest(void* host, CommandRequest* request) {
  Host& self = Self(host);
  if (self.in_hand_ == 0) return;
  const std::int64_t id = self.in_hand_;
  const int attempts = request->attempts;
  if (!self.Persist([&] { return self.store_.Requeue(id, attempts); },
                    "requeue request #" + std::to_string(id))) {
    self.log_.HostLine("cannot requeue request #" + std::to_string(self.in_hand_));
  } else {
    self.log_.HostLine("request #" + std::to_string(self.in_hand_) + " requeued after " +
                       std::to_string(request->attempts) + " failed attempts");
  }
  self.in_hand_ = 0;
}

void Host::SetRequestResult(void* host, const char* result, CommandRequest*) {
  Host& self = Self(host);
  if (self.in_hand_ == 0 || result == nullptr) return;
  const std::string code(result, strnlen(result, 8));
  self.in_hand_result_ = code;
  self.store_.SetResult(self.in_hand_, Printable(code.c_str()));
  self.log_.HostLine("request #" + std::to_string(self.in_hand_) + " result " +
                     Printable(code.c_str()));
}

void Host::FinishRequest(void* host, CommandRequest* request) { Self(host).Finish(request); }

bool Host::Persist(const std::function<bool()>& write, const std::string& what) {
  // A request's end must reach the queue: one left `delivered` would be
  // sent to the exchange again. A busy store is waited for, a while.
  const auto until = clock_.Steady() + kPersistPatience;
  bool said = false;
  while (!write()) {
    if (stop_raised() || clock_.Steady() >= until) return false;
    if (!said) {
      log_.HostLine("cannot " + what + " yet (the store fails); trying again");
      said = true;
    }
    clock_.Sleep(std::chrono::milliseconds(250));
  }
  return true;
}

void Host::Finish(CommandRequest* request) {
  if (in_hand_ == 0) return;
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
  const std::string id = "request #" + std::to_string(in_hand_);
  const std::int64_t in_hand = in_hand_;
  const int attempts = request->attempts;
  if (!Persist([&] { return store_.Finish(in_hand, attempts, outcome); },
               "mark request #" + std::to_string(in_hand) + " finished")) {
    log_.HostLine("cannot mark " + id + " finished");
  } else {
    std::string said = OutcomeName(outcome);
    if (outcome == Outcome::kGivenUp) said += " (no verdict: the exchange's state is unknown)";
    log_.HostLine(id + " finished: " + said);
    ++requests_finished_;
  }
  in_hand_ = 0;
}

int Host::ReadByte(void* host, unsigned char* byte) {
  Host& self = Self(host);
  const int result = self.channel_.ReadByte(byte);
  self.connected_ = self.channel_.is_open();
  if (result == kReadFailed && self.in_hand_wrote_) self.in_hand_broke_ = true;
  return result;
}

void Host::WriteBytes(void* host, const unsigned char* bytes, int length) {
  if (bytes == nullptr || length <= 0) return;
  Host& self = Self(host);
  if (self.in_hand_ != 0 && self.channel_.is_open()) self.in_hand_wrote_ = true;
  self.channel_.WriteBytes(bytes, length);
}

void Host::CountBrokenDelivery() {
  if (in_hand_ == 0 || !in_hand_broke_) return;
  const std::string id = "request #" + std::to_string(in_hand_);
  const int attempts = in_hand_attempts_ + 1;
  if (attempts > settings_.max_retries) {
    store_.SetResult(in_hand_, PBX_RESULT_GIVEN_UP);
    if (store_.Finish(in_hand_, attempts, Outcome::kGivenUp)) ++requests_finished_;
    log_.HostLine(id + ": the channel broke after its command may have gone out; attempt " +
                  std::to_string(attempts) + " failed, finished: given-up (no verdict: the "
                  "exchange's state is unknown)");
  } else {
    store_.Requeue(in_hand_, attempts);
    log_.HostLine(id + ": the channel broke after its command may have gone out; requeued "
                  "after " + std::to_string(attempts) + " failed attempts");
  }
  in_hand_ = 0;
}

int Host::StopRequested(void* host) { return Self(host).stop_raised() ? 1 : 0; }

void Host::StoreCallRecord(void* host, int, const Timestamp* start_date,
                           const Timestamp* start_time, const TimeSpan* duration,
                           const char* extension, int pulses, int, int,
                           const char* dialled_number) {
  if (start_date == nullptr || start_time == nullptr || duration == nullptr) return;
  Self(host).StoreCall(*start_date, *start_time, *duration, extension, pulses, dialled_number);
}

std::string Host::NextKey() {
  return settings_.exchange + "-" + run_id_ + "-" + std::to_string(++sequence_);
}

void Host::StoreCall(const Timestamp& start_date, const Timestamp& start_time,
                 const TimeSpan& duration, const char* extension, int pulses,
                 const char* dialled_number) {
  CallRecord call;
  call.exchange = settings_.exchange;
  // The driver hands the start twice; the date comes from the first copy
  // and the time of day from the second, as the driver's own message does.
  if (const auto d = FromOleDate(start_date)) call.start_date = DateText(*d);
  if (const auto t = FromOleDate(start_time)) call.start_time = TimeText(*t);
  call.duration_seconds = SpanSeconds(duration);
  call.extension = Printable(extension);
  call.dialled_number = Printable(dialled_number);
  call.pulses = pulses;
  call.received_at = DateTimeText(clock_.Now());
  call.suspect = IsSuspectNumber(call.extension) || IsSuspectNumber(call.dialled_number);
  KeepCall(&call);
}

void Host::KeepCall(CallRecord* call) {
  const bool with_line = expect_ == Expect::kCallRecord;
  expect_ = Expect::kNothing;
  bool kept = false;
  if (with_line) {
    call->key = line_.key + "-call";
    call->line_key = line_.key;
    line_.fate = LineFate::kStored;
    line_.call_key = call->key;
    kept = spool_.Keep(&line_, call);
  } else {
    call->key = NextKey() + "-call";
    kept = spool_.Keep(nullptr, call);
  }
  {
    std::lock_guard<std::mutex> lock(times_mutex_);
    last_call_at_ = call->received_at;
  }
  if (kept) {
    ++calls_stored_;
    return;
  }
  // Neither the store nor the spool took it: the log line carries all of it.
  log_.HostLine("call not stored: start " + call->start_date + " " + call->start_time +
                ", duration " + std::to_string(call->duration_seconds) + " s, extension " +
                call->extension + ", dialled " + call->dialled_number + ", pulses " +
                std::to_string(call->pulses));
}

void Host::KeepLine(LineFate fate) {
  expect_ = Expect::kNothing;
  line_.fate = fate;
  if (!spool_.Keep(&line_, nullptr)) {
    log_.HostLine("record line not kept (" + std::string(LineFateName(fate)) + "): " + line_.text);
  }
}

void Host::FlushPendingLine() {
  if (expect_ == Expect::kCallMessage || expect_ == Expect::kCallRecord) {
    KeepLine(LineFate::kUnknown);
  }
  expect_ = Expect::kNothing;
}

// Follows the order in which the driver logs a record line (driver_texts.h).
void Host::TrackLine(const std::string& text) {
  const std::string now = DateTimeText(clock_.Now());
  const auto begin_line = [&](const std::string& line_text, const std::string& at) {
    line_ = RecordLine{};
    line_.key = NextKey();
    line_.exchange = settings_.exchange;
    line_.received_at = at;
    line_.text = line_text;
    std::lock_guard<std::mutex> lock(times_mutex_);
    last_line_at_ = at;
  };
  switch (expect_) {
    case Expect::kFullLine:
      begin_line(text, now);
      expect_ = Expect::kCallMessage;
      return;
    case Expect::kPartialLine:
      begin_line(text, now);
      KeepLine(LineFate::kPartial);
      return;
    case Expect::kCallMessage:
      if (StartsWith(text, texts::kOutgoingCall)) {
        expect_ = Expect::kCallRecord;  // StoreCallRecord comes next
        return;
      }
      if (StartsWith(text, texts::kWrongDateCall)) {
        KeepLine(LineFate::kWrongDate);
        return;
      }
      if (StartsWith(text, texts::kInternalOrIncomingCall)) {
        KeepLine(LineFate::kInternal);
        return;
      }
      KeepLine(LineFate::kUnknown);
      break;  // and this text is read afresh
    case Expect::kCallRecord:
      // The outgoing call's record did not follow its message.
      KeepLine(LineFate::kUnknown);
      break;
    case Expect::kNothing:
      break;
  }
  if (text == texts::kFullRecordHeader) {
    expect_ = Expect::kFullLine;
  } else if (text == texts::kPartialLineHeader) {
    expect_ = Expect::kPartialLine;
  } else if (text == texts::kShortLine && !previous_text_.empty()) {
    begin_line(previous_text_, previous_at_);
    KeepLine(LineFate::kShort);
    previous_text_.clear();
    return;
  }
  previous_text_ = expect_ == Expect::kNothing ? text : "";
  previous_at_ = now;
}

void Host::Log(void* host, const Timestamp* time, const char* text) {
  Host& self = Self(host);
  if (time == nullptr) return;
  self.log_.DriverLine(*time, text);
  const std::string printable = Printable(text);
  if (self.in_hand_ != 0) {
    self.store_.SetLastMessage(self.in_hand_, printable);
    if (printable == texts::kExecuted) self.in_hand_verdict_ = Outcome::kExecuted;
    if (printable == texts::kRefused) self.in_hand_verdict_ = Outcome::kRefused;
    // The answer is complete: what follows is emptied at the quiet pace.
    if (self.in_hand_verdict_ != Outcome::kNone) self.channel_.EndAnswer();
    return;
  }
  if (self.settings_.mode == Mode::kCollect) self.TrackLine(printable);
}

void Host::SetWaiting(void*, int) {}

}  // namespace pbxhost
