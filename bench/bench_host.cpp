/*
 * Replays a recorded line stream to the driver one byte at a time, and notes the allocation counts
 * once the warm-up lines are through.
 */
#include "bench/bench_host.h"

namespace pbx::bench {

// Keeps pointers into the stream's bytes, so the stream must outlive the host unchanged.
CollectionHost::CollectionHost(const LineStream& stream)
    : begin_(stream.bytes.data()),
      end_(stream.bytes.data() + stream.bytes.size()),
      next_(begin_) {}

DriverContext CollectionHost::Context() {
  DriverContext c = ContextFor(this);
  c.commandMode = 0;
  return c;
}

void CollectionHost::Rewind(long long warmup_lines) {
  next_ = begin_;
  logs_ = 0;
  stores_ = 0;
  polls_ = 0;
  // The first poll comes before the first line.
  warmup_poll_ = warmup_lines + 1;
  warmed_up_ = false;
  at_warmup_ = {};
}

int CollectionHost::ReadByte(unsigned char* byte) {
  if (next_ == end_) return PBX_READ_STOP;
  *byte = *next_++;
  return PBX_READ_BYTE;
}

int CollectionHost::StopRequested() {
  // With warmup_lines 100 the 101st poll takes the snapshot; equality makes that happen once per
  // Rewind.
  if (++polls_ == warmup_poll_) {
    at_warmup_ = CurrentAllocCounts();
    warmed_up_ = true;
  }
  return next_ == end_ ? 1 : 0;
}

void CollectionHost::Log(const Timestamp*, const char*) { ++logs_; }

void CollectionHost::StoreCallRecord(int, const Timestamp*, const Timestamp*, const TimeSpan*,
                                     const char*, int, int, int, const char*) {
  ++stores_;
}

}  // namespace pbx::bench
