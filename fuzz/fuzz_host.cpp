#include "fuzz/fuzz_host.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pbx::fuzzing {

int ResultOf(std::uint8_t selector) {
  static constexpr int kResults[] = {PBX_READ_TIMEOUT, 1, -1, -2, INT_MIN, PBX_READ_STOP, 7,
                                     PBX_READ_TIMEOUT};
  return kResults[selector % (sizeof kResults / sizeof kResults[0])];
}

void FailOn(const std::string& violations) {
  if (violations.empty()) return;
  std::fprintf(stderr, "driver broke a rule:\n%s", violations.c_str());
  std::abort();
}

FuzzHost::FuzzHost() {
  context_.host = this;
  context_.GetSignOnText1 = &FuzzHost::GetSignOnText1;
  context_.GetSignOnText2 = &FuzzHost::GetSignOnText2;
  context_.FetchRequest = &FuzzHost::FetchRequest;
  context_.RequeueRequest = &FuzzHost::RequeueRequest;
  context_.FinishRequest = &FuzzHost::FinishRequest;
  context_.SetRequestResult = &FuzzHost::SetRequestResult;
  context_.ReadByte = &FuzzHost::ReadByte;
  context_.WriteBytes = &FuzzHost::WriteBytes;
  context_.StopRequested = &FuzzHost::StopRequested;
  context_.StoreCallRecord = &FuzzHost::StoreCallRecord;
  context_.Log = &FuzzHost::Log;
  context_.SetWaiting = &FuzzHost::SetWaiting;
}

namespace {

void CopyText(const std::string& text, char* buffer, int capacity) {
  const std::size_t n = text.size() < static_cast<std::size_t>(capacity)
                            ? text.size()
                            : static_cast<std::size_t>(capacity);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

std::string TextOf(const HostString& s) { return s.text != nullptr ? s.text : ""; }

}  // namespace

void PBX_CALLBACK FuzzHost::GetSignOnText1(void* host, char* buffer, int capacity) {
  CopyText(Self(host).sign_on_text1, buffer, capacity);
}

void PBX_CALLBACK FuzzHost::GetSignOnText2(void* host, char* buffer, int capacity) {
  CopyText(Self(host).sign_on_text2, buffer, capacity);
}

int PBX_CALLBACK FuzzHost::FetchRequest(void* host, CommandRequest* request) {
  FuzzHost& self = Self(host);
  if (self.queue.empty()) return self.fetch_when_empty;
  const Request r = self.queue.front();
  self.queue.pop_front();
  request->active = 1;
  HostStringAssignBytes(&request->code, r.code.data(), r.code.size());
  HostStringAssignBytes(&request->directoryNumber, r.directory_number.data(),
                        r.directory_number.size());
  HostStringAssignBytes(&request->category, r.category.data(), r.category.size());
  request->attempts = r.attempts;
  return 0;
}

void PBX_CALLBACK FuzzHost::RequeueRequest(void* host, CommandRequest* request) {
  Self(host).queue.push_back({TextOf(request->code), TextOf(request->directoryNumber),
                              TextOf(request->category), request->attempts});
}

void PBX_CALLBACK FuzzHost::FinishRequest(void*, CommandRequest*) {}

void PBX_CALLBACK FuzzHost::SetRequestResult(void*, const char*, CommandRequest*) {}

int PBX_CALLBACK FuzzHost::ReadByte(void* host, unsigned char* byte) {
  FuzzHost& self = Self(host);
  int result = self.after_script;
  if (self.stop_) {
    result = PBX_READ_STOP;
  } else if (self.next_ < self.script_.size()) {
    const Step& step = self.script_[self.next_++];
    result = step.result;
    if (result == PBX_READ_BYTE) *byte = step.byte;
  }
  if (result == PBX_READ_STOP) self.stop_ = true;
  if (result == PBX_READ_TIMEOUT && self.clock != nullptr) self.clock->AdvanceMs(self.timeout_read_ms);
  return result;
}

void PBX_CALLBACK FuzzHost::WriteBytes(void*, const unsigned char*, int) {}

int PBX_CALLBACK FuzzHost::StopRequested(void* host) { return Self(host).stop_ ? 1 : 0; }

void PBX_CALLBACK FuzzHost::StoreCallRecord(void*, int, const Timestamp*, const Timestamp*,
                                            const TimeSpan*, const char*, int, int, int,
                                            const char*) {}

void PBX_CALLBACK FuzzHost::Log(void*, const Timestamp*, const char*) {}

void PBX_CALLBACK FuzzHost::SetWaiting(void* host, int waiting) {
  FuzzHost& self = Self(host);
  if (waiting == 1 && self.clock != nullptr) self.clock->AdvanceMs(self.pending_step_ms);
}

}  // namespace pbx::fuzzing
