#include "tests/support/fake_host.h"

#include <cstring>

namespace pbx::testing {
namespace {

std::string TextOf(const HostString& s) { return s.text != nullptr ? s.text : ""; }

const char* KindName(HostCall::Kind kind) {
  switch (kind) {
    case HostCall::kRead: return "Read";
    case HostCall::kWrite: return "Write";
    case HostCall::kStopPoll: return "Stop";
    case HostCall::kLog: return "Log";
    case HostCall::kStore: return "Store";
    case HostCall::kFetch: return "Fetch";
    case HostCall::kRequeue: return "Requeue";
    case HostCall::kFinish: return "Finish";
    case HostCall::kSetResult: return "SetResult";
    case HostCall::kSetWaiting: return "SetWaiting";
    case HostCall::kSignOnText1: return "SignOnText1";
    case HostCall::kSignOnText2: return "SignOnText2";
  }
  return "?";
}

}  // namespace

FakeHost::FakeHost() {
  context_.host = this;
  context_.GetSignOnText1 = &FakeHost::GetSignOnText1;
  context_.GetSignOnText2 = &FakeHost::GetSignOnText2;
  context_.FetchRequest = &FakeHost::FetchRequest;
  context_.RequeueRequest = &FakeHost::RequeueRequest;
  context_.FinishRequest = &FakeHost::FinishRequest;
  context_.SetRequestResult = &FakeHost::SetRequestResult;
  context_.ReadByte = &FakeHost::ReadByte;
  context_.WriteBytes = &FakeHost::WriteBytes;
  context_.StopRequested = &FakeHost::StopRequested;
  context_.StoreCallRecord = &FakeHost::StoreCallRecord;
  context_.Log = &FakeHost::Log;
  context_.SetWaiting = &FakeHost::SetWaiting;
}

FakeHost& FakeHost::Feed(const std::string& bytes) {
  for (char c : bytes) script_.push_back({PBX_READ_BYTE, static_cast<unsigned char>(c)});
  return *this;
}

FakeHost& FakeHost::Read(int result, unsigned char byte) {
  script_.push_back({result, byte});
  return *this;
}

int FakeHost::reads() const {
  int n = 0;
  for (const HostCall& c : calls) n += c.kind == HostCall::kRead;
  return n;
}

int FakeHost::stop_polls() const { return polls_; }

std::vector<std::string> FakeHost::Logs() const {
  std::vector<std::string> out;
  for (const HostCall& c : calls) {
    if (c.kind == HostCall::kLog) out.push_back(c.text);
  }
  return out;
}

std::string FakeHost::Written() const {
  std::string out;
  for (const HostCall& c : calls) {
    if (c.kind == HostCall::kWrite) out += c.text;
  }
  return out;
}

std::vector<std::string> FakeHost::Sequence() const {
  std::vector<std::string> out;
  for (const HostCall& c : calls) out.push_back(KindName(c.kind));
  return out;
}

void PBX_CALLBACK FakeHost::GetSignOnText1(void* host, char* buffer, int capacity) {
  FakeHost& self = Self(host);
  self.calls.push_back({HostCall::kSignOnText1, capacity, {}, {}});
  std::strncpy(buffer, self.sign_on_text1.c_str(), static_cast<std::size_t>(capacity));
  buffer[capacity] = '\0';
}

void PBX_CALLBACK FakeHost::GetSignOnText2(void* host, char* buffer, int capacity) {
  FakeHost& self = Self(host);
  self.calls.push_back({HostCall::kSignOnText2, capacity, {}, {}});
  std::strncpy(buffer, self.sign_on_text2.c_str(), static_cast<std::size_t>(capacity));
  buffer[capacity] = '\0';
}

int PBX_CALLBACK FakeHost::FetchRequest(void* host, CommandRequest* request) {
  FakeHost& self = Self(host);
  int result = self.queue.empty() ? self.fetch_when_empty : 0;
  if (!self.fetch_results.empty()) {
    result = self.fetch_results.front();
    self.fetch_results.pop_front();
  }
  std::string delivered;
  if (result == 0 && !self.queue.empty()) {
    const QueuedRequest q = self.queue.front();
    self.queue.pop_front();
    request->active = 1;
    HostStringAssign(&request->code, q.code.c_str());
    HostStringAssign(&request->directoryNumber, q.directory_number.c_str());
    HostStringAssign(&request->category, q.category.c_str());
    request->attempts = q.attempts;
    delivered = q.directory_number;
  }
  self.calls.push_back({HostCall::kFetch, result, delivered, {}});
  return result;
}

void PBX_CALLBACK FakeHost::RequeueRequest(void* host, CommandRequest* request) {
  FakeHost& self = Self(host);
  self.calls.push_back({HostCall::kRequeue, request->attempts, TextOf(request->directoryNumber), {}});
  self.queue.push_back({TextOf(request->code), TextOf(request->directoryNumber),
                        TextOf(request->category), request->attempts});
}

void PBX_CALLBACK FakeHost::FinishRequest(void* host, CommandRequest* request) {
  FakeHost& self = Self(host);
  self.calls.push_back({HostCall::kFinish, request->attempts, TextOf(request->directoryNumber), {}});
}

void PBX_CALLBACK FakeHost::SetRequestResult(void* host, const char* code, CommandRequest* request) {
  FakeHost& self = Self(host);
  self.calls.push_back({HostCall::kSetResult, request->attempts, code, {}});
}

int PBX_CALLBACK FakeHost::ReadByte(void* host, unsigned char* byte) {
  FakeHost& self = Self(host);
  if (self.script_.empty() && self.on_idle_read) self.on_idle_read();
  int result = self.after_script;
  if (self.stop_) {
    result = PBX_READ_STOP;
  } else if (!self.script_.empty()) {
    const ReadStep step = self.script_.front();
    self.script_.pop_front();
    result = step.result;
    if (result == PBX_READ_BYTE) *byte = step.byte;
  }
  if (result == PBX_READ_STOP) self.stop_ = true;
  HostCall call{HostCall::kRead, result, {}, {}};
  if (result == PBX_READ_BYTE) call.text.assign(1, static_cast<char>(*byte));
  self.calls.push_back(call);
  return result;
}

void PBX_CALLBACK FakeHost::WriteBytes(void* host, const unsigned char* bytes, int length) {
  FakeHost& self = Self(host);
  const std::string data(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
  self.calls.push_back({HostCall::kWrite, length, data, {}});
  if (self.on_write) self.on_write(data);
}

int PBX_CALLBACK FakeHost::StopRequested(void* host) {
  FakeHost& self = Self(host);
  ++self.polls_;
  if (self.stop_at_poll > 0 && self.polls_ >= self.stop_at_poll) self.stop_ = true;
  self.calls.push_back({HostCall::kStopPoll, self.stop_ ? 1 : 0, {}, {}});
  return self.stop_ ? 1 : 0;
}

void PBX_CALLBACK FakeHost::StoreCallRecord(void* host, int kind, const Timestamp* start_date,
                                            const Timestamp* start_time, const TimeSpan* duration,
                                            const char* extension, int pulses, int zero1, int zero2,
                                            const char* dialled_number) {
  FakeHost& self = Self(host);
  StoredCall s;
  s.kind = kind;
  s.start_date = *start_date;
  s.start_time = *start_time;
  s.start_objects_distinct = start_date != start_time;
  s.duration = *duration;
  s.extension = extension;
  s.pulses = pulses;
  s.zero1 = zero1;
  s.zero2 = zero2;
  s.dialled_number = dialled_number;
  self.stored.push_back(s);
  self.calls.push_back({HostCall::kStore, pulses, dialled_number, *start_date});
}

void PBX_CALLBACK FakeHost::Log(void* host, const Timestamp* time, const char* text) {
  FakeHost& self = Self(host);
  self.calls.push_back({HostCall::kLog, 0, text, *time});
}

void PBX_CALLBACK FakeHost::SetWaiting(void* host, int waiting) {
  FakeHost& self = Self(host);
  self.calls.push_back({HostCall::kSetWaiting, waiting, {}, {}});
}

}  // namespace pbx::testing
