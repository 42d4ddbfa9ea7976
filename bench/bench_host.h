// Lean in-process hosts for the benchmarks: every callback does the least
// that its contract allows, so that what is timed is the driver.
#pragma once

#include "bench/alloc_counter.h"
#include "bench/line_stream.h"
#include "pbxdriver.h"

namespace pbx::bench {

// A context with every callback filled by one that does nothing, settings
// zero (collection mode) and `host` as given.
DriverContext IdleContext(void* host);

// Collection mode: ReadByte hands out a byte stream and then reports a stop
// for good. Log and StoreCallRecord only count.
class CollectionHost {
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
  static int PBX_CALLBACK ReadByte(void* host, unsigned char* byte);
  static int PBX_CALLBACK StopRequested(void* host);
  static void PBX_CALLBACK Log(void* host, const Timestamp* time, const char* text);
  static void PBX_CALLBACK StoreCallRecord(void* host, int kind, const Timestamp* start_date,
                                           const Timestamp* start_time,
                                           const TimeSpan* duration, const char* extension,
                                           int pulses, int zero1, int zero2,
                                           const char* dialled_number);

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
