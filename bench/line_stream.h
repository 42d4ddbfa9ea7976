// A generated stream of the exchange's call-record output: N lines, each
// ended by CR LF, mixing outgoing calls, internal calls, records with an
// impossible date and short lines, the same bytes on every run.
#pragma once

#include <vector>

#include "pbxdriver.h"

namespace pbx::bench {

struct LineStream {
  std::vector<unsigned char> bytes;
  long long lines = 0;         // every line, short ones included
  long long full_records = 0;  // lines of 60 characters
  long long outgoing = 0;      // full records that go to the billing store
  long long wrong_date = 0;    // full records whose date cannot exist
};

// `lines` lines. Of every ten: five outgoing calls (call type "M" or a
// space), three internal calls, one record dated month 13 and one short
// line. The dates suit the fixed clock of the benchmarks' platforms.
LineStream MakeLineStream(long long lines);

// The same stream made once per length and kept for the program's life.
const LineStream& SharedLineStream(long long lines);

// The fixed clock of the benchmarks: 15 June 2024, 12:00:00. Record months
// 1 to 12 fall on both sides of it, so the year inference takes both ways.
Timestamp FixedNow();

}  // namespace pbx::bench
