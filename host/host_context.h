// The glue between the driver and the host's parts: a DriverContext whose
// callbacks reach the channel, the log, the billing store and the request
// queue. This is the file a host author reads to see what each callback has
// to do.
//
//   GetSignOnText1/2  copy a sign-on text (never logged) into the buffer
//   FetchRequest      the oldest queued request, marked delivered (0); none
//                     (-1); with until_idle and an empty queue, end (1)
//   RequeueRequest    back into the queue with the record's attempts
//   SetRequestResult  keep the result code ("0001" given up, "0003" unknown)
//   FinishRequest     mark it finished
//   ReadByte          Channel::ReadByte (time-out, break, stop)
//   WriteBytes        Channel::WriteBytes
//   StopRequested     any of the stop flags raised
//   StoreCallRecord   one committed row in the billing store
//   Log               one line, to standard output and the log file; while a
//                     request is in hand, also kept as its last message
//   SetWaiting        nothing to do for this host
#pragma once

#include <cstdint>
#include <vector>

#include "pbxdriver.h"
#include "host/channel.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/stop.h"
#include "host/store.h"

namespace pbxhost {

class Host {
 public:
  Host(const Settings& settings, const SignOnTexts& texts, Channel& channel, HostLog& log,
       BillingStore& store, RequestQueue& queue, std::vector<const StopFlag*> stops);
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Filled once; valid while the Host lives.
  DriverContext* context() { return &context_; }

  bool stop_raised() const;
  // FetchRequest ended the command loop because nothing was left to do.
  bool ended_idle() const { return ended_idle_; }
  long long calls_stored() const { return calls_stored_; }
  long long requests_finished() const { return requests_finished_; }

 private:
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
  void Store(const Timestamp& start_date, const Timestamp& start_time, const TimeSpan& duration,
             const char* extension, int pulses, const char* dialled_number);

  const Settings& settings_;
  const SignOnTexts& texts_;
  Channel& channel_;
  HostLog& log_;
  BillingStore& store_;
  RequestQueue& queue_;
  std::vector<const StopFlag*> stops_;
  DriverContext context_{};
  std::int64_t in_hand_ = 0;  // id of the delivered request, 0 for none
  bool ended_idle_ = false;
  long long calls_stored_ = 0;
  long long requests_finished_ = 0;
};

}  // namespace pbxhost
