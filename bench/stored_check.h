// Whether a collector kept what the simulator sent: every line it wrote
// (its sent file), and for every outgoing call a call with its fields, in
// the order sent, each once. A run of pbx_host_bench passes only then, so
// that a fast run that lost calls cannot pass for a good one.
#pragma once

#include <string>
#include <vector>

namespace pbx::bench {

struct SentCall {
  long long duration_seconds = 0;
  int pulses = 0;
  std::string dialled_number;
  std::string extension;
  bool operator==(const SentCall&) const = default;
};

struct Kept {
  std::vector<std::string> lines;  // the lines' texts, in order
  std::vector<SentCall> calls;     // in order
};

// The simulator's sent file: its lines, and the outgoing calls among them
// (a 60-character line with 'M' or a space in column 20).
Kept ReadSent(const std::string& sent_file);

// What a pbxhost store holds (a SQLite path or a postgresql:// URI).
Kept ReadHostStore(const std::string& database);
// What the peer script's SQLite file holds.
Kept ReadPeerDatabase(const std::string& path);

// "" when `kept` is `sent`; else the first difference, in words.
std::string Compare(const Kept& sent, const Kept& kept);
// The same for a collector that only counts ("lines N calls C").
std::string CompareCounts(const Kept& sent, long long lines, long long calls);

}  // namespace pbx::bench
