// The collection half of the host: the calls the driver hands over
// (StoreCallRecord) and the record lines it logs (Log), kept through the
// spool.
//
// Every record line the driver logs is kept in the store with what became
// of it (stored as a call, internal or incoming, wrong date, short,
// partial); the driver logs them in a fixed order (driver_texts.h), which
// is how the collector tells them apart. An outgoing call goes in with the
// line it came from, in one write.
#pragma once

#include <mutex>
#include <string>

#include "pbxdriver.h"
#include "host/hosting/log.h"
#include "host/system/system.h"
#include "host/spool/spool.h"
#include "host/store/store.h"

namespace pbxhost {

// true when the text holds anything but digits, '*' and '#', or nothing:
// line noise, not a number.
bool IsSuspectNumber(const std::string& text);

class CallCollector {
 public:
  // Every line and call is keyed and stamped for `exchange`; `spool` stands
  // in front of the store.
  CallCollector(std::string exchange, Spool& spool, HostLog& log, Clock& clock);
  CallCollector(const CallCollector&) = delete;
  CallCollector& operator=(const CallCollector&) = delete;

  // StoreCallRecord: the call, with the record line it came from when that
  // line is the one under way. Synced into the spool's file before it
  // returns (journal first; a spool that writes straight to the store
  // commits it there); neither: its fields go to the log.
  void StoreCallRecord(int kind, const Timestamp* start_date, const Timestamp* start_time,
                 const TimeSpan* duration, const char* extension, int pulses, int zero1,
                 int zero2, const char* dialled_number);
  // A text the driver logged (UTF-8), read for the record line it belongs
  // to (driver_texts.h gives the order).
  void TrackLogText(const std::string& text);
  // A record line that was under way when the driver's run ended is kept
  // with what is known of it.
  void FlushPendingLine();

  long long calls_stored() const { return calls_stored_; }
  // For the status row, read from another thread.
  std::string last_line_at() const;
  std::string last_call_at() const;

 private:
  // What the driver's next log text is, within a record line.
  enum class Expect { kNothing, kFullLine, kPartialLine, kCallMessage, kCallRecord };

  void BeginLine(const std::string& text, const std::string& received_at);
  void KeepLine(LineFate fate);
  void KeepCall(CallRecord* call);
  std::string NextKey();

  const std::string exchange_;
  Spool& spool_;
  HostLog& log_;
  Clock& clock_;  // stamps the lines and calls
  const std::string run_id_;  // makes the keys of this run's lines and calls unique
  long long key_sequence_ = 0;

  // The record line under way.
  Expect expect_ = Expect::kNothing;
  RecordLine line_;
  std::string previous_text_;  // the text before, for a short line
  std::string previous_received_at_;

  long long calls_stored_ = 0;
  mutable std::mutex times_mutex_;
  std::string last_line_at_;
  std::string last_call_at_;
};

}  // namespace pbxhost
