/*
 * Plays back scripted input to a driver and records what the driver does in return. Tests load
 * reads through Feed and Read and requests through queue; the callbacks consume these and append
 * an entry to calls, from which Logs, Written, reads and Sequence are later computed. ReadByte and
 * StopRequested share the stop_ flag, so a stop seen by one is reported by the other from then on.
 * The on_idle_read and on_write hooks run inside the callbacks, which lets a test extend the
 * script while the driver is running.
 */
#include "tests/support/fake_host.h"

#include <cstring>

namespace pbx::testing {
namespace {

// A null text becomes an empty string, because constructing std::string from a null pointer is
// undefined.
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

FakeHost::FakeHost() { pbxdriver::BindCallbacks(context_, this); }

FakeHost& FakeHost::Feed(const std::string& bytes) {
  // The cast keeps byte values of 0x80 and above intact where char is signed.
  for (char c : bytes) script_.push_back({PBX_READ_BYTE, static_cast<unsigned char>(c)});
  return *this;
}

FakeHost& FakeHost::Read(int result, unsigned char byte) {
  script_.push_back({result, byte});
  return *this;
}

// Counts attempts, not bytes: time-outs and stops are included.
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

void FakeHost::GetSignOnText1(char* buffer, int capacity) {
  calls.push_back({HostCall::kSignOnText1, capacity, {}, {}});
  std::strncpy(buffer, sign_on_text1.c_str(), static_cast<std::size_t>(capacity));
  // strncpy adds no terminator when the text has capacity or more characters, so it is set here.
  // The buffer must therefore hold capacity + 1 bytes.
  buffer[capacity] = '\0';
}

void FakeHost::GetSignOnText2(char* buffer, int capacity) {
  calls.push_back({HostCall::kSignOnText2, capacity, {}, {}});
  std::strncpy(buffer, sign_on_text2.c_str(), static_cast<std::size_t>(capacity));
  buffer[capacity] = '\0';
}

int FakeHost::FetchRequest(CommandRequest* request) {
  int result = queue.empty() ? fetch_when_empty : 0;
  // A scripted result replaces the one derived from the queue. If it is nonzero, the queued
  // request stays in place for a later fetch.
  if (!fetch_results.empty()) {
    result = fetch_results.front();
    fetch_results.pop_front();
  }
  std::string delivered;
  if (result == 0 && !queue.empty()) {
    // Taken by value, since pop_front destroys the element whose strings are used below.
    const QueuedRequest q = queue.front();
    queue.pop_front();
    request->active = 1;
    HostStringAssign(&request->code, q.code.c_str());
    HostStringAssign(&request->directoryNumber, q.directory_number.c_str());
    HostStringAssign(&request->category, q.category.c_str());
    request->attempts = q.attempts;
    delivered = q.directory_number;
  }
  calls.push_back({HostCall::kFetch, result, delivered, {}});
  return result;
}

void FakeHost::RequeueRequest(CommandRequest* request) {
  calls.push_back({HostCall::kRequeue, request->attempts, TextOf(request->directoryNumber), {}});
  // Goes to the back: with A and B queued, fetching A and requeuing it leaves B, A. The attempts
  // count is kept as the driver left it.
  queue.push_back({TextOf(request->code), TextOf(request->directoryNumber),
                   TextOf(request->category), request->attempts});
}

void FakeHost::FinishRequest(CommandRequest* request) {
  calls.push_back({HostCall::kFinish, request->attempts, TextOf(request->directoryNumber), {}});
}

void FakeHost::SetRequestResult(const char* code, CommandRequest* request) {
  calls.push_back({HostCall::kSetResult, request->attempts, code, {}});
}

int FakeHost::ReadByte(unsigned char* byte) {
  // Runs before the script is examined, so bytes fed by the hook, or a stop it raises, already
  // decide this read.
  if (script_.empty() && on_idle_read) on_idle_read();
  int result = after_script;
  // A raised stop wins over remaining script steps, which stay unconsumed.
  if (stop_) {
    result = PBX_READ_STOP;
  } else if (!script_.empty()) {
    const ReadStep step = script_.front();
    script_.pop_front();
    result = step.result;
    if (result == PBX_READ_BYTE) *byte = step.byte;
  }
  if (result == PBX_READ_STOP) stop_ = true;
  HostCall call{HostCall::kRead, result, {}, {}};
  if (result == PBX_READ_BYTE) call.text.assign(1, static_cast<char>(*byte));
  calls.push_back(call);
  return result;
}

void FakeHost::WriteBytes(const unsigned char* bytes, int length) {
  const std::string data(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
  calls.push_back({HostCall::kWrite, length, data, {}});
  // Called after recording, so the hook finds this write already in calls.
  if (on_write) on_write(data);
}

int FakeHost::StopRequested() {
  ++polls_;
  // With stop_at_poll = 3, polls 1 and 2 answer 0 and poll 3 raises the stop, unless it was raised
  // earlier.
  if (stop_at_poll > 0 && polls_ >= stop_at_poll) stop_ = true;
  calls.push_back({HostCall::kStopPoll, stop_ ? 1 : 0, {}, {}});
  return stop_ ? 1 : 0;
}

void FakeHost::StoreCallRecord(int kind, const Timestamp* start_date, const Timestamp* start_time,
                               const TimeSpan* duration, const char* extension, int pulses,
                               int zero1, int zero2, const char* dialled_number) {
  StoredCall s;
  s.kind = kind;
  s.start_date = *start_date;
  s.start_time = *start_time;
  // Compares addresses, not values: two separate objects holding equal times still count as
  // distinct.
  s.start_objects_distinct = start_date != start_time;
  s.duration = *duration;
  s.extension = extension;
  s.pulses = pulses;
  s.zero1 = zero1;
  s.zero2 = zero2;
  s.dialled_number = dialled_number;
  stored.push_back(s);
  calls.push_back({HostCall::kStore, pulses, dialled_number, *start_date});
}

void FakeHost::Log(const Timestamp* time, const char* text) {
  calls.push_back({HostCall::kLog, 0, text, *time});
}

void FakeHost::SetWaiting(int waiting) {
  calls.push_back({HostCall::kSetWaiting, waiting, {}, {}});
}

}  // namespace pbx::testing
