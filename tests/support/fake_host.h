// A host for tests: a DriverContext whose callbacks are bound to a scripted
// channel, a scripted request queue and scripted stop polls, and which
// records every callback with its arguments, in order.
//
//   FakeHost host;
//   host.Feed("0315...\r\n");        // bytes the exchange sends
//   host.Read(PBX_READ_TIMEOUT);      // then one read time-out
//   RunDriver(host.context(), platform);
//   EXPECT_EQ(host.Logs(), (std::vector<std::string>{...}));
//
// When the read script runs out, ReadByte answers `after_script` (a stop by
// default). A stop, once raised by a -99 read or a scripted poll, is reported
// by every later StopRequested and ReadByte call, as a real host does.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "pbxdriver.h"
#include "pbxdriver_callbacks.hpp"

namespace pbx::testing {

struct StoredCall {
  int kind = 0;
  Timestamp start_date{};
  Timestamp start_time{};
  bool start_objects_distinct = false;
  TimeSpan duration{};
  std::string extension;
  int pulses = 0;
  int zero1 = 0;
  int zero2 = 0;
  std::string dialled_number;
};

struct QueuedRequest {
  std::string code;
  std::string directory_number;
  std::string category;
  int attempts = 0;
};

// One callback as the driver made it.
struct HostCall {
  enum Kind {
    kRead,
    kWrite,
    kStopPoll,
    kLog,
    kStore,
    kFetch,
    kRequeue,
    kFinish,
    kSetResult,
    kSetWaiting,
    kSignOnText1,
    kSignOnText2,
  };
  Kind kind;
  int value = 0;      // read / fetch / stop-poll result, SetWaiting flag, attempts
  std::string text;   // log text, bytes written, result code, request's number
  Timestamp time{};   // log time
};

class FakeHost {
 public:
  FakeHost();

  DriverContext& context() { return context_; }

  // --- The channel ---------------------------------------------------------
  // Each byte of `bytes` becomes one successful read.
  FakeHost& Feed(const std::string& bytes);
  // One read with this result (-3, -99, a failure code; 0 needs a byte).
  FakeHost& Read(int result, unsigned char byte = 0);
  // What ReadByte answers once the script is used up.
  int after_script = PBX_READ_STOP;
  // Called after every WriteBytes with the bytes written; a test's model of
  // the exchange answers here by feeding bytes.
  std::function<void(const std::string&)> on_write;
  // Called before every read that finds the script empty; may feed bytes.
  std::function<void()> on_idle_read;

  // --- Stop ----------------------------------------------------------------
  // StopRequested answers nonzero from its Nth poll on (1-based; 0 never).
  int stop_at_poll = 0;
  bool stop_raised() const { return stop_; }
  void RaiseStop() { stop_ = true; }

  // --- Requests ------------------------------------------------------------
  std::deque<QueuedRequest> queue;
  // FetchRequest's result when the queue is empty (negative: none waiting;
  // positive: end the loop).
  int fetch_when_empty = -1;
  // Scripted FetchRequest results that take precedence over the queue: a
  // result of 0 delivers the front of the queue.
  std::deque<int> fetch_results;

  // --- Sign-on texts -------------------------------------------------------
  std::string sign_on_text1;
  std::string sign_on_text2;

  // --- What the driver did ---------------------------------------------------
  std::vector<HostCall> calls;
  std::vector<StoredCall> stored;
  int reads() const;
  int stop_polls() const;
  // The texts of every Log call, in order.
  std::vector<std::string> Logs() const;
  // The bytes of every WriteBytes call, joined.
  std::string Written() const;
  // A compact rendering of the calls, one word each ("Read", "Log", "Stop",
  // "Store", "Fetch", ...), for order checks.
  std::vector<std::string> Sequence() const;

 private:
  struct ReadStep {
    int result;
    unsigned char byte;
  };

  // The callbacks, bound to the context by pbxdriver::BindCallbacks.
  friend class pbxdriver::CallbackAccess;
  void GetSignOnText1(char* buffer, int capacity);
  void GetSignOnText2(char* buffer, int capacity);
  int FetchRequest(CommandRequest* request);
  void RequeueRequest(CommandRequest* request);
  void FinishRequest(CommandRequest* request);
  void SetRequestResult(const char* code, CommandRequest* request);
  int ReadByte(unsigned char* byte);
  void WriteBytes(const unsigned char* bytes, int length);
  int StopRequested();
  void StoreCallRecord(int kind, const Timestamp* start_date, const Timestamp* start_time,
                       const TimeSpan* duration, const char* extension, int pulses, int zero1,
                       int zero2, const char* dialled_number);
  void Log(const Timestamp* time, const char* text);
  void SetWaiting(int waiting);

  DriverContext context_{};
  std::deque<ReadStep> script_;
  bool stop_ = false;
  int polls_ = 0;
};

}  // namespace pbx::testing
