/*
 * Builds synthetic call-record text for benchmarks, along with tallies of what it contains.
 * MakeLineStream starts a fresh generator on each call, picks the kind of line from its position
 * in a cycle of ten, formats it into a stack buffer and appends it to one byte vector.
 * SharedLineStream keeps finished streams by length.
 */
#include "bench/line_stream.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>

#include "values/datetime.h"

namespace pbx::bench {
namespace {

// A small fixed generator: the stream must be the same on every run.
class Lcg {
 public:
  // Returns the top 31 bits, since the low bits of a generator modulo 2^64 repeat after short
  // periods.
  std::uint32_t Next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state_ >> 33);
  }
  // n must be above zero; results run from 0 to n - 1.
  int Below(int n) { return static_cast<int>(Next() % static_cast<std::uint32_t>(n)); }

 private:
  std::uint64_t state_ = 0x5eed;
};

void Append(std::vector<unsigned char>& out, const char* text, int length) {
  out.insert(out.end(), text, text + length);
  out.push_back('\r');
  out.push_back('\n');
}

// Columns: month, day, hour, minute, blank, duration h/mm/ss, blank,
// pulses, blank, call type, 17 unread, dialled number, blank, extension.
int FormatRecord(char* out, std::size_t size, int month, int day, Lcg& rng, char type) {
  char dialled[24];
  std::snprintf(dialled, sizeof dialled, "0%09d", static_cast<int>(rng.Next() % 1000000000u));
  char extension[12];
  std::snprintf(extension, sizeof extension, "%d", 200 + rng.Below(300));
  const bool tenths = rng.Below(4) == 0;  // column 13 a space: tenths of a minute
  char seconds[16];
  if (tenths) {
    std::snprintf(seconds, sizeof seconds, "%d ", rng.Below(10));
  } else {
    std::snprintf(seconds, sizeof seconds, "%02d", rng.Below(60));
  }
  // The widths must total 60 (8+1+5+1+4+1+1+17+16+1+5), or MakeLineStream stops counting the line
  // as a full record.
  return std::snprintf(out, size, "%02d%02d%02d%02d %d%02d%s %4d %c%17s%-16s %5s", month, day,
                       rng.Below(24), rng.Below(60), rng.Below(2), rng.Below(60), seconds,
                       rng.Below(200), type, "", dialled, extension);
}

}  // namespace

LineStream MakeLineStream(long long lines) {
  LineStream stream;
  // 60 characters plus CR LF; short lines need less, so the vector never has to grow.
  stream.bytes.reserve(static_cast<std::size_t>(lines) * 62);
  Lcg rng;
  char line[160];
  for (long long i = 0; i < lines; ++i) {
    const int kind = static_cast<int>(i % 10);
    const int month = 1 + rng.Below(12);
    // Stopping at 28 keeps the day valid in every month, February included.
    const int day = 1 + rng.Below(28);
    int length = 0;
    if (kind < 5) {
      length = FormatRecord(line, sizeof line, month, day, rng, kind < 3 ? 'M' : ' ');
      ++stream.outgoing;
    } else if (kind < 8) {
      length = FormatRecord(line, sizeof line, month, day, rng, 'I');
    } else if (kind == 8) {
      length = FormatRecord(line, sizeof line, 13, day, rng, 'M');
      ++stream.wrong_date;
    } else {
      length = std::snprintf(line, sizeof line, "ALARM %d", rng.Below(100000));
    }
    if (length == 60) ++stream.full_records;
    Append(stream.bytes, line, length);
  }
  stream.lines = lines;
  return stream;
}

const LineStream& SharedLineStream(long long lines) {
  static std::map<long long, std::unique_ptr<LineStream>> streams;
  // A new length gets an empty pointer here, filled just below. Entries are never erased, so
  // returned references stay valid.
  auto& slot = streams[lines];
  if (!slot) slot = std::make_unique<LineStream>(MakeLineStream(lines));
  return *slot;
}

Timestamp FixedNow() { return MakeTimestamp(2024, 6, 15, 12, 0, 0); }

}  // namespace pbx::bench
