#include "host/hosting/host_context.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "common/cp1250.h"

namespace pbxhost {
namespace {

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
           RequestDelivery& store, HeldLease lease, Spool& spool,
           std::vector<const StopFlag*> stops, Clock& clock)
    : settings_(settings),
      texts_(texts),
      channel_(channel),
      log_(log),
      stops_(std::move(stops)),
      collector_(settings.exchange, spool, log, clock),
      requests_(settings, store, std::move(lease), log, clock, [this] { return stop_raised(); }) {
  DriverContext& c = context_;
  pbxdriver::BindCallbacks<&Host::collector_, &Host::requests_>(c, this);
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

void Host::WatchQueue(QueueWatch& watch) {
  std::vector<int> wake_fds;
  for (const StopFlag* stop : stops_) wake_fds.push_back(stop->wake_fd());
  requests_.WatchQueue(watch, std::move(wake_fds));
}

bool Host::stop_raised() const {
  return std::any_of(stops_.begin(), stops_.end(),
                     [](const StopFlag* stop) { return stop->raised(); });
}

void Host::GetSignOnText1(char* buffer, int capacity) const {
  CopySignOnText(texts_.first, buffer, capacity);
}

void Host::GetSignOnText2(char* buffer, int capacity) const {
  CopySignOnText(texts_.second, buffer, capacity);
}

int Host::ReadByte(unsigned char* byte) {
  // The lines the driver logged go out before the host may wait.
  if (!channel_.has_buffered_input()) log_.Flush();
  const int result = channel_.ReadByte(byte);
  connected_ = channel_.is_open();
  if (result == kReadFailed) requests_.NoteChannelBroke();
  return result;
}

void Host::WriteBytes(const unsigned char* bytes, int length) {
  if (bytes == nullptr || length <= 0) return;
  // A host whose lease was taken over sends nothing more: the stop it
  // raised ends the driver's dialogue at its next read.
  if (settings_.mode == Mode::kCommand && !requests_.MaySend()) return;
  if (channel_.is_open()) requests_.NoteBytesSent();
  channel_.WriteBytes(bytes, length);
}

void Host::Log(const Timestamp* time, const char* text) {
  if (time == nullptr) return;
  const std::string utf8 = pbxcommon::Cp1250CStringToUtf8(text);
  log_.DriverLineInUtf8(*time, utf8);
  if (requests_.in_hand()) {
    // The answer is complete: what follows is emptied at the quiet pace.
    if (requests_.TakeLogText(utf8)) channel_.EndAnswer();
    return;
  }
  if (settings_.mode == Mode::kCollect) collector_.TrackLogText(utf8);
}


}  // namespace pbxhost
