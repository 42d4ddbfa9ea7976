// Lean in-process hosts for the benchmarks: every callback does the least
// that its contract allows, so that what is timed is the driver.
#pragma once

#include "bench/alloc_counter.h"
#include "bench/line_stream.h"
#include "pbxdriver.h"
#include "pbxdriver_callbacks.hpp"

namespace pbx::bench {

// Every callback doing nothing, or the least its contract asks: no sign-on
// text, no request waiting, a read that reports the stop, the stop raised.
// A bench host derives from it and declares the callbacks it needs, which
// hide these.
struct IdleCallbacks {
  void GetSignOnText1(char* buffer, int) { buffer[0] = '\0'; }
  void GetSignOnText2(char* buffer, int) { buffer[0] = '\0'; }
  int FetchRequest(CommandRequest*) { return -1; }
  void RequeueRequest(CommandRequest*) {}
  void FinishRequest(CommandRequest*) {}
  void SetRequestResult(const char*, CommandRequest*) {}
  int ReadByte(unsigned char*) { return PBX_READ_STOP; }
  void WriteBytes(const unsigned char*, int) {}
  int StopRequested() { return 1; }
  void StoreCallRecord(int, const Timestamp*, const Timestamp*, const TimeSpan*, const char*, int,
                       int, int, const char*) {}
  void Log(const Timestamp*, const char*) {}
  void SetWaiting(int) {}
};

// A context whose callbacks are `host`'s (those of IdleCallbacks where it
// declares none), settings zero (collection mode).
template <class Host>
DriverContext ContextFor(Host* host) {
  DriverContext c{};
  pbxdriver::BindCallbacks(c, host);
  return c;
}

// Collection mode: ReadByte hands out a byte stream and then reports a stop
// for good. Log and StoreCallRecord only count.
class CollectionHost : public IdleCallbacks {
 public:
  explicit CollectionHost(const LineStream& stream);

  DriverContext Context();

  // Starts the stream over and clears the counts. `warmup_lines`: the
  // allocation counts are taken once that many lines have been framed.
  void Rewind(long long warmup_lines);

  long long logs() const { return logs_; }
  long long stores() const { return stores_; }
  // Lines framed so far (StopRequested is polled once per line).
  long long lines_polled() const { return polls_ > 0 ? polls_ - 1 : 0; }
  bool warmed_up() const { return warmed_up_; }
  const AllocCounts& counts_at_warmup() const { return at_warmup_; }

 private:
  friend class pbxdriver::CallbackAccess;
  int ReadByte(unsigned char* byte);
  int StopRequested();
  void Log(const Timestamp* time, const char* text);
  void StoreCallRecord(int kind, const Timestamp* start_date, const Timestamp* start_time,
                       const TimeSpan* duration, const char* extension, int pulses, int zero1,
                       int zero2, const char* dialled_number);

  const unsigned char* begin_;
  const unsigned char* end_;
  const unsigned char* next_;
  long long logs_ = 0;
  long long stores_ = 0;
  long long polls_ = 0;
  long long warmup_poll_ = 0;
  bool warmed_up_ = false;
  AllocCounts at_warmup_;
};

}  // namespace pbx::bench
