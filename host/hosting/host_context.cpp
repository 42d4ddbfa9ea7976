#include "host/hosting/host_context.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/cp1250.h"

namespace pbxhost {
namespace {

Host& HostOf(void* host) { return *static_cast<Host*>(host); }

void CopySignOnText(const std::string& text, char* buffer, int capacity) {
  if (buffer == nullptr || capacity < 0) return;
  // The buffer holds capacity characters and a NUL; the texts were checked
  // to fit 255 when they were loaded.
  const size_t length = std::min(text.size(), static_cast<size_t>(capacity));
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
}

}  // namespace

Host::Host(const Settings& settings, const SignOnTexts& texts, Channel& channel, HostLog& log,
           RequestDelivery& store, Spool& spool, std::vector<const StopFlag*> stops, Clock& clock)
    : settings_(settings),
      texts_(texts),
      channel_(channel),
      log_(log),
      stops_(std::move(stops)),
      collector_(settings.exchange, spool, log, clock),
      requests_(settings, store, log, clock, [this] { return stop_raised(); }) {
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

std::string Host::line_down_since() const {
  const std::optional<LocalTime> since = channel_.down_since();
  return since ? DateTimeText(*since) : "";
}

bool Host::stop_raised() const {
  return std::any_of(stops_.begin(), stops_.end(),
                     [](const StopFlag* stop) { return stop->raised(); });
}

void Host::GetSignOnText1(void* host, char* buffer, int capacity) {
  HostOf(host).CopySignOnText1(buffer, capacity);
}

void Host::GetSignOnText2(void* host, char* buffer, int capacity) {
  HostOf(host).CopySignOnText2(buffer, capacity);
}

int Host::FetchRequest(void* host, CommandRequest* request) {
  return HostOf(host).requests_.Fetch(request);
}

void Host::RequeueRequest(void* host, CommandRequest* request) {
  HostOf(host).requests_.Requeue(request);
}

void Host::SetRequestResult(void* host, const char* result, CommandRequest* request) {
  HostOf(host).requests_.SetResult(result, request);
}

void Host::FinishRequest(void* host, CommandRequest* request) {
  HostOf(host).requests_.Finish(request);
}

int Host::ReadByte(void* host, unsigned char* byte) { return HostOf(host).ReadFromChannel(byte); }

void Host::WriteBytes(void* host, const unsigned char* bytes, int length) {
  HostOf(host).WriteToChannel(bytes, length);
}

int Host::StopRequested(void* host) { return HostOf(host).stop_raised() ? 1 : 0; }

void Host::StoreCallRecord(void* host, int kind, const Timestamp* start_date,
                           const Timestamp* start_time, const TimeSpan* duration,
                           const char* extension, int pulses, int zero1, int zero2,
                           const char* dialled_number) {
  HostOf(host).collector_.StoreCall(kind, start_date, start_time, duration, extension, pulses,
                                  zero1, zero2, dialled_number);
}

void Host::Log(void* host, const Timestamp* time, const char* text) {
  HostOf(host).TakeDriverLine(time, text);
}

void Host::SetWaiting(void* host, int waiting) { HostOf(host).NoteWaiting(waiting); }

void Host::CopySignOnText1(char* buffer, int capacity) const {
  CopySignOnText(texts_.first, buffer, capacity);
}

void Host::CopySignOnText2(char* buffer, int capacity) const {
  CopySignOnText(texts_.second, buffer, capacity);
}

int Host::ReadFromChannel(unsigned char* byte) {
  const int result = channel_.ReadByte(byte);
  connected_ = channel_.is_open();
  if (result == kReadFailed) requests_.NoteChannelBroke();
  return result;
}

void Host::WriteToChannel(const unsigned char* bytes, int length) {
  if (bytes == nullptr || length <= 0) return;
  if (channel_.is_open()) requests_.NoteBytesSent();
  channel_.WriteBytes(bytes, length);
}

void Host::TakeDriverLine(const Timestamp* time, const char* text) {
  if (time == nullptr) return;
  log_.DriverLine(*time, text);
  const std::string utf8 = pbxcommon::Cp1250CStringToUtf8(text);
  if (requests_.in_hand()) {
    // The answer is complete: what follows is emptied at the quiet pace.
    if (requests_.TakeLogText(utf8)) channel_.EndAnswer();
    return;
  }
  if (settings_.mode == Mode::kCollect) collector_.TrackLogText(utf8);
}

void Host::NoteWaiting(int) {}

}  // namespace pbxhost
