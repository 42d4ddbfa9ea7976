#include "bench/bench_host.h"

namespace pbx::bench {
namespace {

void PBX_CALLBACK NoSignOnText(void*, char* buffer, int) { buffer[0] = '\0'; }
int PBX_CALLBACK NoRequest(void*, CommandRequest*) { return -1; }
void PBX_CALLBACK NoRequestCall(void*, CommandRequest*) {}
void PBX_CALLBACK NoResult(void*, const char*, CommandRequest*) {}
int PBX_CALLBACK StopRead(void*, unsigned char*) { return PBX_READ_STOP; }
void PBX_CALLBACK NoWrite(void*, const unsigned char*, int) {}
int PBX_CALLBACK AlwaysStop(void*) { return 1; }
void PBX_CALLBACK NoStore(void*, int, const Timestamp*, const Timestamp*, const TimeSpan*,
                          const char*, int, int, int, const char*) {}
void PBX_CALLBACK NoLog(void*, const Timestamp*, const char*) {}
void PBX_CALLBACK NoWaiting(void*, int) {}

}  // namespace

DriverContext IdleContext(void* host) {
  DriverContext c{};
  c.host = host;
  c.GetSignOnText1 = NoSignOnText;
  c.GetSignOnText2 = NoSignOnText;
  c.FetchRequest = NoRequest;
  c.RequeueRequest = NoRequestCall;
  c.FinishRequest = NoRequestCall;
  c.SetRequestResult = NoResult;
  c.ReadByte = StopRead;
  c.WriteBytes = NoWrite;
  c.StopRequested = AlwaysStop;
  c.StoreCallRecord = NoStore;
  c.Log = NoLog;
  c.SetWaiting = NoWaiting;
  return c;
}

CollectionHost::CollectionHost(const LineStream& stream)
    : begin_(stream.bytes.data()),
      end_(stream.bytes.data() + stream.bytes.size()),
      next_(begin_) {}

DriverContext CollectionHost::Context() {
  DriverContext c = IdleContext(this);
  c.ReadByte = ReadByte;
  c.StopRequested = StopRequested;
  c.Log = Log;
  c.StoreCallRecord = StoreCallRecord;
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

int PBX_CALLBACK CollectionHost::ReadByte(void* host, unsigned char* byte) {
  auto* self = static_cast<CollectionHost*>(host);
  if (self->next_ == self->end_) return PBX_READ_STOP;
  *byte = *self->next_++;
  return PBX_READ_BYTE;
}

int PBX_CALLBACK CollectionHost::StopRequested(void* host) {
  auto* self = static_cast<CollectionHost*>(host);
  if (++self->polls_ == self->warmup_poll_) {
    self->at_warmup_ = CurrentAllocCounts();
    self->warmed_up_ = true;
  }
  return self->next_ == self->end_ ? 1 : 0;
}

void PBX_CALLBACK CollectionHost::Log(void* host, const Timestamp*, const char*) {
  ++static_cast<CollectionHost*>(host)->logs_;
}

void PBX_CALLBACK CollectionHost::StoreCallRecord(void* host, int, const Timestamp*,
                                                  const Timestamp*, const TimeSpan*,
                                                  const char*, int, int, int, const char*) {
  ++static_cast<CollectionHost*>(host)->stores_;
}

}  // namespace pbx::bench
