// The glue between the driver and the host's parts: a DriverContext whose
// callbacks reach the channel, the log, the store (through the spool) and
// the request queue. This is the file a host author reads to see what each
// callback has to do.
//
//   GetSignOnText1/2  copy a sign-on text (never logged) into the buffer
//   FetchRequest      the exchange's oldest queued request, marked delivered
//                     (0), after checking its number and category again (a
//                     row that `pbxhost request` would refuse is finished as
//                     not sent, never handed over); none (-1); with
//                     until_idle and an empty queue, end (1)
//   RequeueRequest    back into the queue with the record's attempts
//   SetRequestResult  keep the result code ("0001" given up, "0003" not sent
//                     or unknown code)
//   FinishRequest     mark it finished with its outcome: from the result
//                     code, else from the verdict the driver logged
//   ReadByte          Channel::ReadByte (time-out, break, stop)
//   WriteBytes        Channel::WriteBytes
//   StopRequested     any of the stop flags raised
//   StoreCallRecord   the call and the record line it came from, committed
//                     before it returns while the store works, else held in
//                     the spool
//   Log               one line, to standard output and the log file; while a
//                     request is in hand, also kept as its last message; the
//                     record lines among them kept with their fate
//   SetWaiting        nothing to do for this host
//
// Every record line the driver logs is kept in the store with what became
// of it (stored as a call, internal or incoming, wrong date, short,
// partial); the driver logs them in a fixed order (driver_texts.h), which
// is how the host tells them apart.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "pbxdriver.h"
#include "host/channels/channel.h"
#include "host/hosting/log.h"
#include "host/settings/settings.h"
#include "host/system/clock.h"
#include "host/system/stop.h"
#include "host/store/spool.h"
#include "host/store/store.h"

namespace pbxhost {

// true when the text holds anything but digits, '*' and '#', or nothing:
// line noise, not a number.
bool IsSuspectNumber(const std::string& text);

class Host {
 public:
  // `store` holds the queue; `spool` stands in front of it for the billing
  // writes. `clock` stamps the calls and lines and times the store's retries.
  Host(const Settings& settings, const SignOnTexts& texts, Channel& channel, HostLog& log,
       Store& store, Spool& spool, std::vector<const StopFlag*> stops, Clock& clock);
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Filled once; valid while the Host lives.
  DriverContext* context() { return &context_; }

  bool stop_raised() const;
  // FetchRequest ended the command loop because nothing was left to do.
  bool ended_idle() const { return ended_idle_; }
  long long calls_stored() const { return calls_stored_; }
  long long requests_finished() const { return requests_finished_; }

  // For the status row, read from another thread.
  bool connected() const { return connected_; }
  std::string last_line_at() const;
  std::string last_call_at() const;

  // A record line that was under way when the driver's run ended is kept
  // with what is known of it.
  void FlushPendingLine();
  // After Run returned: a request the driver still held whose channel broke
  // after bytes went to the exchange for it may have lost its command on the
  // way, so that delivery counts as a failed attempt: requeued with it, or
  // given up ("0001") past maxRetries. Without bytes sent, it is left as
  // it is for the queue to take back.
  void CountBrokenDelivery();

 private:
  enum class Expect { kNothing, kFullLine, kPartialLine, kCallMessage, kCallRecord };

  static void PBX_CALLBACK GetSignOnText1(void* host, char* buffer, int capacity);
  static void PBX_CALLBACK GetSignOnText2(void* host, char* buffer, int capacity);
  static int PBX_CALLBACK FetchRequest(void* host, CommandRequest* request);
  static void PBX_CALLBACK RequeueRequest(void* host, CommandRequest* request);
  static void PBX_CALLBACK FinishRequest(void* host, CommandRequest* request);
  static void PBX_CALLBACK SetRequestResult(void* host, const char* result,
                                            CommandRequest* request);
  static int PBX_CALLBACK ReadByte(void* host, unsigned char* byte);
  static void PBX_CALLBACK WriteBytes(void* host, const unsigned char* bytes, int length);
  static int PBX_CALLBACK StopRequested(void* host);
  static void PBX_CALLBACK StoreCallRecord(void* host, int kind, const Timestamp* start_date,
                                           const Timestamp* start_time,
                                           const TimeSpan* duration, const char* extension,
                                           int pulses, int zero1, int zero2,
                                           const char* dialled_number);
  static void PBX_CALLBACK Log(void* host, const Timestamp* time, const char* text);
  static void PBX_CALLBACK SetWaiting(void* host, int waiting);

  int Fetch(CommandRequest* request);
  // Runs `write` until it succeeds, a stop, or a minute; false if it never did.
  bool Persist(const std::function<bool()>& write, const std::string& what);
  void Finish(CommandRequest* request);
  void StoreCall(const Timestamp& start_date, const Timestamp& start_time, const TimeSpan& duration,
             const char* extension, int pulses, const char* dialled_number);
  void TrackLine(const std::string& text);
  void KeepLine(LineFate fate);
  void KeepCall(CallRecord* call);
  std::string NextKey();

  const Settings& settings_;
  const SignOnTexts& texts_;
  Channel& channel_;
  HostLog& log_;
  Store& store_;
  Spool& spool_;
  std::vector<const StopFlag*> stops_;
  Clock& clock_;
  DriverContext context_{};
  std::string run_id_;  // makes the keys of this run's lines and calls unique

  // The request in hand.
  std::int64_t in_hand_ = 0;  // its id, 0 for none
  std::string in_hand_code_;
  std::string in_hand_result_;
  Outcome in_hand_verdict_ = Outcome::kNone;
  int in_hand_attempts_ = 0;
  bool in_hand_wrote_ = false;   // bytes went to the exchange since the delivery
  bool in_hand_broke_ = false;   // and the channel broke after that

  // The record line under way.
  Expect expect_ = Expect::kNothing;
  RecordLine line_;
  std::string previous_text_;  // the line before, for a short line
  std::string previous_at_;
  long long sequence_ = 0;

  bool ended_idle_ = false;
  bool fetch_failing_ = false;
  long long calls_stored_ = 0;
  long long requests_finished_ = 0;
  std::atomic<bool> connected_{false};
  mutable std::mutex times_mutex_;
  std::string last_line_at_;
  std::string last_call_at_;
};

}  // namespace pbxhost
