#include "host/hosting/call_collector.h"

#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <utility>

#include "common/cp1250.h"
#include "host/hosting/driver_texts.h"
#include "host/system/system.h"

namespace pbxhost {
namespace {

namespace texts = driver_texts;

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

CallCollector::CallCollector(std::string exchange, Spool& spool, HostLog& log, Clock& clock)
    : exchange_(std::move(exchange)),
      spool_(spool),
      log_(log),
      clock_(clock),
      run_id_(RunId(clock)) {}

std::string CallCollector::last_line_at() const {
  std::lock_guard<std::mutex> lock(times_mutex_);
  return last_line_at_;
}

std::string CallCollector::last_call_at() const {
  std::lock_guard<std::mutex> lock(times_mutex_);
  return last_call_at_;
}

// The number is written to nine digits at least, so that a run's keys
// sort in the order they are made and each goes in at the end of the
// store's key indexes, not into the middle of a page.
std::string CallCollector::NextKey() {
  char number[24];
  std::snprintf(number, sizeof number, "%09lld", ++key_sequence_);
  return exchange_ + "-" + run_id_ + "-" + number;
}

void CallCollector::StoreCallRecord(int, const Timestamp* start_date, const Timestamp* start_time,
                              const TimeSpan* duration, const char* extension, int pulses, int,
                              int, const char* dialled_number) {
  log_.Flush();  // the call's lines are in the log before the call is kept
  if (start_date == nullptr || start_time == nullptr || duration == nullptr) return;
  CallRecord call;
  call.exchange = exchange_;
  // The driver hands the start twice; the date comes from the first copy
  // and the time of day from the second, as the driver's own message does.
  if (const auto date = FromOleDate(*start_date)) call.start_date = DateText(*date);
  if (const auto time = FromOleDate(*start_time)) call.start_time = TimeText(*time);
  call.duration_seconds = SpanSeconds(*duration);
  call.extension = pbxcommon::Cp1250CStringToUtf8(extension);
  call.dialled_number = pbxcommon::Cp1250CStringToUtf8(dialled_number);
  call.pulses = pulses;
  call.received_at = DateTimeText(clock_.Now());
  call.suspect = IsSuspectNumber(call.extension) || IsSuspectNumber(call.dialled_number);
  KeepCall(&call);
}

void CallCollector::KeepCall(CallRecord* call) {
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

void CallCollector::KeepLine(LineFate fate) {
  expect_ = Expect::kNothing;
  line_.fate = fate;
  if (!spool_.Keep(&line_, nullptr)) {
    log_.HostLine("record line not kept (" + std::string(LineFateName(fate)) + "): " + line_.text);
  }
}

void CallCollector::FlushPendingLine() {
  if (expect_ == Expect::kCallMessage || expect_ == Expect::kCallRecord) {
    KeepLine(LineFate::kUnknown);
  }
  expect_ = Expect::kNothing;
}

void CallCollector::BeginLine(const std::string& text, const std::string& received_at) {
  line_ = RecordLine{};
  line_.key = NextKey();
  line_.exchange = exchange_;
  line_.received_at = received_at;
  line_.text = text;
  std::lock_guard<std::mutex> lock(times_mutex_);
  last_line_at_ = received_at;
}

// Follows the order in which the driver logs a record line (driver_texts.h).
void CallCollector::TrackLogText(const std::string& text) {
  const std::string now = DateTimeText(clock_.Now());
  switch (expect_) {
    case Expect::kFullLine:
      BeginLine(text, now);
      expect_ = Expect::kCallMessage;
      return;
    case Expect::kPartialLine:
      BeginLine(text, now);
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
    BeginLine(previous_text_, previous_received_at_);
    KeepLine(LineFate::kShort);
    previous_text_.clear();
    return;
  }
  previous_text_ = expect_ == Expect::kNothing ? text : "";
  previous_received_at_ = now;
}

}  // namespace pbxhost
