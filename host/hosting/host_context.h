// The glue between the driver and the host's parts: a DriverContext whose
// callbacks reach the channel, the log, the store (through the spool) and
// the request queue. This is the file a host author reads to see what each
// callback has to do, and which of the host's three objects does it: the
// Host itself (what both modes share), its CallCollector (collection) or its
// RequestHandler (commands).
//
//   GetSignOnText1/2  Host: copy a sign-on text (never logged) into the buffer
//   FetchRequest      RequestHandler: the exchange's oldest queued request,
//                     marked delivered (0), after checking its number and
//                     category again (a row that `pbxhost request` would
//                     refuse is finished as not sent, never handed over);
//                     none (-1); with until_idle and an empty queue, end (1).
//                     With the queue's watch, the queue is read only when
//                     it may hold something new, and with nothing to deliver
//                     the fetch waits up to 2 s for the watch or a stop
//   RequeueRequest    RequestHandler: back into the queue with the record's
//                     attempts
//   SetRequestResult  RequestHandler: keep the result code ("0001" given up,
//                     "0003" not sent or unknown code)
//   FinishRequest     RequestHandler: mark it finished with its outcome: from
//                     the result code, else from the verdict the driver logged
//   ReadByte          Host: Channel::ReadByte (time-out, break, stop)
//   WriteBytes        Host: Channel::WriteBytes; in command mode only while
//                     the lease holds (RequestHandler)
//   StopRequested     Host: any of the stop flags raised
//   StoreCallRecord   CallCollector: the call and the record line it came
//                     from, committed before it returns while the store works,
//                     else held in the spool
//   Log               Host: one line, to standard output and the log file;
//                     while a request is in hand, also its last message, read
//                     for the verdict (RequestHandler); else, in collection
//                     mode, the record lines among them kept with their fate
//                     (CallCollector)
//   SetWaiting        Host: nothing to do for this host
//
// Every record line the driver logs is kept in the store with what became
// of it (stored as a call, internal or incoming, wrong date, short,
// partial); the driver logs them in a fixed order (driver_texts.h), which
// is how the host tells them apart.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "pbxdriver.h"
#include "pbxdriver_callbacks.hpp"
#include "host/channels/channel.h"
#include "host/hosting/call_collector.h"
#include "host/hosting/log.h"
#include "host/hosting/request_handler.h"
#include "host/settings/settings.h"
#include "host/system/system.h"
#include "host/spool/spool.h"
#include "host/store/store.h"

namespace pbxhost {

// The host's side of the DriverContext: what both modes share (the
// channel, the stops, the log, the sign-on texts), and the collection and
// command halves it hands the other callbacks to.
class Host {
 public:
  // `store` delivers the queue's requests, under `lease` (command mode);
  // `spool` stands in front of the store's billing writes. `clock` stamps
  // the calls and lines and times the store's retries.
  Host(const Settings& settings, const SignOnTexts& texts, Channel& channel, HostLog& log,
       RequestDelivery& store, HeldLease lease, Spool& spool, std::vector<const StopFlag*> stops,
       Clock& clock);
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Filled once; valid while the Host lives.
  DriverContext* context() { return &context_; }

  CallCollector& collector() { return collector_; }
  const CallCollector& collector() const { return collector_; }
  RequestHandler& requests() { return requests_; }
  const RequestHandler& requests() const { return requests_; }

  // Command mode: fetches read the queue when `watch` says it may have
  // changed, and wait on it and on the stops (RequestHandler::WatchQueue).
  void WatchQueue(QueueWatch& watch);

  bool stop_raised() const;
  // For the status row, read from another thread.
  bool connected() const { return connected_; }
  // Since when the channel has been down, "YYYY-MM-DD HH:MM:SS"; "" while it
  // is up. For the status row, read from another thread.
  std::string line_down_since() const;

 private:
  // The callbacks that both modes share; the others are the CallCollector's
  // and the RequestHandler's members of the same names, bound by
  // pbxdriver::BindCallbacks.
  friend class pbxdriver::CallbackAccess;
  void GetSignOnText1(char* buffer, int capacity) const;
  void GetSignOnText2(char* buffer, int capacity) const;
  int ReadByte(unsigned char* byte);
  void WriteBytes(const unsigned char* bytes, int length);
  int StopRequested() const { return stop_raised() ? 1 : 0; }
  void Log(const Timestamp* time, const char* text);
  void SetWaiting(int) {}

  const Settings& settings_;
  const SignOnTexts& texts_;
  Channel& channel_;
  HostLog& log_;
  std::vector<const StopFlag*> stops_;
  CallCollector collector_;
  RequestHandler requests_;
  DriverContext context_{};
  std::atomic<bool> connected_{false};
};

}  // namespace pbxhost
