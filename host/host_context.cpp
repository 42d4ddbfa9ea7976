/*
 * Connects the driver, which knows only a table of plain function pointers, to the host's objects.
 * The constructor puts the Host's own address in the table; the driver passes it back with each
 * call, and the static callbacks turn it into the object again. Work on a request runs through
 * in_hand_: Fetch sets it, the result and the log texts are filed under it, and requeueing or
 * finishing clears it. Calls take a separate path, from the driver's date and text types into a
 * CallRecord for the billing store.
 */
#include "host/host_context.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "host/ole_time.h"

namespace pbxhost {
namespace {

Host& Self(void* host) { return *static_cast<Host*>(host); }

void CopySignOnText(const std::string& text, char* buffer, int capacity) {
  // A capacity of 0 still gets the NUL, so the buffer needs capacity + 1 bytes: with capacity 3,
  // "ABCDE" becomes "ABC" and the NUL goes to index 3.
  if (buffer == nullptr || capacity < 0) return;
  // The buffer holds capacity characters and a NUL; the texts were checked
  // to fit 255 when they were loaded.
  const size_t n = std::min(text.size(), static_cast<size_t>(capacity));
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

// The driver's texts are in code page 1250, the host's in UTF-8; a null text becomes an empty one.
std::string Printable(const char* text) { return Cp1250ToUtf8(text != nullptr ? text : ""); }

}  // namespace

Host::Host(const Settings& settings, const SignOnTexts& texts, Channel& channel, HostLog& log,
           BillingStore& store, RequestQueue& queue, std::vector<const StopFlag*> stops)
    : settings_(settings),
      texts_(texts),
      channel_(channel),
      log_(log),
      store_(store),
      queue_(queue),
      stops_(std::move(stops)) {
  // The driver sees this table and not the Settings: the numbers below are copied once, so a later
  // change of settings does not reach it. The table points back to this object, which must outlive
  // the driver's use of it.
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
}

bool Host::stop_raised() const {
  // The flags are not owned; they must outlive the Host. With no flags at all the answer is false.
  return std::any_of(stops_.begin(), stops_.end(), [](const StopFlag* s) { return s->raised(); });
}

void Host::GetSignOnText1(void* host, char* buffer, int capacity) {
  CopySignOnText(Self(host).texts_.first, buffer, capacity);
}

void Host::GetSignOnText2(void* host, char* buffer, int capacity) {
  CopySignOnText(Self(host).texts_.second, buffer, capacity);
}

int Host::FetchRequest(void* host, CommandRequest* request) { return Self(host).Fetch(request); }

int Host::Fetch(CommandRequest* request) {
  std::optional<Request> next;
  try {
    // A store failure is logged and answered like an empty queue, so it neither passes into the
    // driver as an exception nor ends an until_idle run as if all work were done.
    next = queue_.TakeOldest();
  } catch (const StoreError& e) {
    log_.HostLine(e.what());
    return -1;  // try again at the next step
  }
  if (!next) {
    if (settings_.until_idle) {
      ended_idle_ = true;
      return 1;
    }
    return -1;
  }
  // The string rule: the record's strings are the driver's, assigned with
  // the header's helpers so that either side may release them.
  if (HostStringAssign(&request->code, next->code.c_str()) != 0 ||
      HostStringAssign(&request->directoryNumber, next->directory_number.c_str()) != 0 ||
      HostStringAssign(&request->category, next->category.c_str()) != 0) {
    // TakeOldest has already taken the request, so it goes back with its count unchanged: a failed
    // delivery is not a failed attempt. in_hand_ has not been set for it yet.
    queue_.Requeue(next->id, next->attempts);
    log_.HostLine("out of memory delivering request #" + std::to_string(next->id));
    return -1;
  }
  request->attempts = next->attempts;
  request->active = 1;
  // Set once the driver's record is complete; from here the other callbacks refer to this request.
  in_hand_ = next->id;
  log_.HostLine("request #" + std::to_string(next->id) + " delivered (" +
                (next->code == "66" ? "permit " : "bar ") + next->directory_number +
                ", category " + next->category + ", " + std::to_string(next->attempts) +
                " failed attempts so far)");
  return 0;
}

void Host::RequeueRequest(void* host, CommandRequest* request) {
  Host& self = Self(host);
  // With no request in hand there is nothing to put back, so a second call, or one after
  // FinishRequest, has no effect.
  if (self.in_hand_ == 0) return;
  // The count comes from the driver's record, not from the one Fetch read, so failures the driver
  // has added are kept for the next delivery.
  if (!self.queue_.Requeue(self.in_hand_, request->attempts)) {
    self.log_.HostLine("cannot requeue request #" + std::to_string(self.in_hand_));
  } else {
    self.log_.HostLine("request #" + std::to_string(self.in_hand_) + " requeued after " +
                       std::to_string(request->attempts) + " failed attempts");
  }
  // Cleared even if the queue refused, so that later log texts are not filed under this request.
  self.in_hand_ = 0;
}

void Host::SetRequestResult(void* host, const char* result, CommandRequest*) {
  Host& self = Self(host);
  if (self.in_hand_ == 0 || result == nullptr) return;
  // At most 8 characters are read, so a longer text is cut. The request stays in hand: the result
  // has to be set before FinishRequest or RequeueRequest clears the id.
  const std::string code(result, strnlen(result, 8));
  self.queue_.SetResult(self.in_hand_, code);
  self.log_.HostLine("request #" + std::to_string(self.in_hand_) + " result " + code);
}

void Host::FinishRequest(void* host, CommandRequest* request) {
  Host& self = Self(host);
  if (self.in_hand_ == 0) return;
  if (!self.queue_.Finish(self.in_hand_, request->attempts)) {
    self.log_.HostLine("cannot mark request #" + std::to_string(self.in_hand_) + " finished");
  } else {
    self.log_.HostLine("request #" + std::to_string(self.in_hand_) + " finished");
    // Counts requests the queue has marked finished; a refused one is logged and not counted.
    ++self.requests_finished_;
  }
  self.in_hand_ = 0;
}

int Host::ReadByte(void* host, unsigned char* byte) { return Self(host).channel_.ReadByte(byte); }

void Host::WriteBytes(void* host, const unsigned char* bytes, int length) {
  // A null pointer or a length of 0 or less sends nothing.
  if (bytes == nullptr || length <= 0) return;
  Self(host).channel_.WriteBytes(bytes, length);
}

int Host::StopRequested(void* host) { return Self(host).stop_raised() ? 1 : 0; }

void Host::StoreCallRecord(void* host, int, const Timestamp* start_date,
                           const Timestamp* start_time, const TimeSpan* duration,
                           const char* extension, int pulses, int, int,
                           const char* dialled_number) {
  Self(host).Store(*start_date, *start_time, *duration, extension, pulses, dialled_number);
}

void Host::Store(const Timestamp& start_date, const Timestamp& start_time,
                 const TimeSpan& duration, const char* extension, int pulses,
                 const char* dialled_number) {
  CallRecord call;
  // The driver hands the start twice; the date comes from the first copy
  // and the time of day from the second, as the driver's own message does.
  if (const auto d = FromOleDate(start_date)) call.start_date = DateText(*d);
  if (const auto t = FromOleDate(start_time)) call.start_time = TimeText(*t);
  call.duration_seconds = SpanSeconds(duration);
  call.extension = Printable(extension);
  call.dialled_number = Printable(dialled_number);
  call.pulses = pulses;
  call.received_at = DateTimeText(Now());
  if (store_.Store(call)) {
    ++calls_stored_;
    return;
  }
  // The record must not be lost: the log line carries all of it.
  log_.HostLine("billing store failed (" + store_.error() + "); call not stored: start " +
                call.start_date + " " + call.start_time + ", duration " +
                std::to_string(call.duration_seconds) + " s, extension " + call.extension +
                ", dialled " + call.dialled_number + ", pulses " + std::to_string(call.pulses));
}

void Host::Log(void* host, const Timestamp* time, const char* text) {
  Host& self = Self(host);
  self.log_.DriverLine(*time, text);
  // Outside a request the text goes to the log alone; the queue keeps a last message just for the
  // request in hand.
  if (self.in_hand_ != 0) self.queue_.SetLastMessage(self.in_hand_, Printable(text));
}

void Host::SetWaiting(void*, int) {}

}  // namespace pbxhost
