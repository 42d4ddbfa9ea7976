/*
 * Plays the host's side of a fuzz run from data the target filled in beforehand. The constructor
 * binds the callbacks to the context, through which the driver then takes requests from the queue
 * and reads the channel script step by step. A stop read from the channel is remembered and also
 * answers StopRequested. Time passes only where a callback advances the optional clock, and
 * callbacks whose data no target needs do nothing.
 */
#include "fuzz/fuzz_host.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pbx::fuzzing {

// The modulo makes every selector valid: 10 wraps to index 2 and gives -1. The time-out stands at
// both 0 and 7.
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

FuzzHost::FuzzHost() { pbxdriver::BindCallbacks(context_, this); }

namespace {

void CopyText(const std::string& text, char* buffer, int capacity) {
  const std::size_t n = text.size() < static_cast<std::size_t>(capacity)
                            ? text.size()
                            : static_cast<std::size_t>(capacity);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

// A null text reads as empty, because a std::string must not be built from a null pointer.
std::string TextOf(const HostString& s) { return s.text != nullptr ? s.text : ""; }

}  // namespace

void FuzzHost::GetSignOnText1(char* buffer, int capacity) {
  CopyText(sign_on_text1, buffer, capacity);
}

void FuzzHost::GetSignOnText2(char* buffer, int capacity) {
  CopyText(sign_on_text2, buffer, capacity);
}

int FuzzHost::FetchRequest(CommandRequest* request) {
  if (queue.empty()) return fetch_when_empty;
  // Copied, not referenced, since pop_front destroys the element.
  const Request r = queue.front();
  queue.pop_front();
  request->active = 1;
  // Lengths are passed along because fuzzed texts may contain zero bytes.
  HostStringAssignBytes(&request->code, r.code.data(), r.code.size());
  HostStringAssignBytes(&request->directoryNumber, r.directory_number.data(),
                        r.directory_number.size());
  HostStringAssignBytes(&request->category, r.category.data(), r.category.size());
  request->attempts = r.attempts;
  return 0;
}

// Goes to the back of the queue with the attempts count the request now carries, so other waiting
// requests come first.
void FuzzHost::RequeueRequest(CommandRequest* request) {
  queue.push_back({TextOf(request->code), TextOf(request->directoryNumber),
                              TextOf(request->category), request->attempts});
}

void FuzzHost::FinishRequest(CommandRequest*) {}

void FuzzHost::SetRequestResult(const char*, CommandRequest*) {}

int FuzzHost::ReadByte(unsigned char* byte) {
  int result = after_script;
  // A stop outranks the script: once raised, remaining steps are never played.
  if (stop_) {
    result = PBX_READ_STOP;
  } else if (next_ < script_.size()) {
    const Step& step = script_[next_++];
    result = step.result;
    if (result == PBX_READ_BYTE) *byte = step.byte;
  }
  // Catches a stop from the script as well as one from after_script.
  if (result == PBX_READ_STOP) stop_ = true;
  if (result == PBX_READ_TIMEOUT && clock != nullptr) clock->AdvanceMs(timeout_read_ms);
  return result;
}

void FuzzHost::WriteBytes(const unsigned char*, int) {}

int FuzzHost::StopRequested() { return stop_ ? 1 : 0; }

void FuzzHost::StoreCallRecord(int, const Timestamp*, const Timestamp*,
                               const TimeSpan*, const char*, int, int, int,
                               const char*) {}

void FuzzHost::Log(const Timestamp*, const char*) {}

void FuzzHost::SetWaiting(int waiting) {
  // Only the value 1 costs time; other waiting states leave the clock alone.
  if (waiting == 1 && clock != nullptr) clock->AdvanceMs(pending_step_ms);
}

}  // namespace pbx::fuzzing
