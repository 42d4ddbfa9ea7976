// Call-record lines as the exchange prints them, and a generator of a
// plausible stream of calls.
//
// A record line is 60 characters (the exchange adds CR LF when it prints
// it). Columns, counted from 0:
//   0-7   MMDDhhmm, the end of the call
//   9-13  duration: h, mm, ss; or h, mm, tenths of a minute and a space in 13
//   15-18 meter pulses, right-aligned
//   20    call type: 'M' or ' ' outgoing, 'I' internal, 'D' incoming
//   22-24 trunk, for calls that used one
//   38-53 dialled number, left-aligned
//   55-59 extension, right-aligned
// Every other column is a space.
#pragma once

#include <cstdint>
#include <ctime>
#include <random>
#include <string>

namespace pbxsim {

constexpr int kRecordLength = 60;

enum class DurationForm { kSeconds, kTenths, kMixed };

struct CallRecord {
  int month = 1, day = 1, hour = 0, minute = 0;  // end of the call
  int duration_seconds = 0;  // 0 to 9 h 59 min 59 s; a multiple of 6 in tenths form
  bool tenths_form = false;
  int pulses = 0;           // 0 to 9999
  char type = 'M';
  std::string trunk;        // up to 3 characters, or empty
  std::string dialled;      // up to 16 characters
  std::string extension;    // up to 5 characters
};

// The 60-character line of a record. Fields that do not fit their columns
// are cut to them; numbers out of range are clamped.
std::string FormatRecord(const CallRecord& record);

// Deterministic stream of calls: the same seed gives the same calls. The
// end time of each call is the local time passed to Next, so records are
// dated "now", as the exchange prints them when a call ends.
class RecordGenerator {
 public:
  RecordGenerator(std::uint32_t seed, DurationForm form);

  // The next call, ending at the given local time.
  CallRecord Next(const std::tm& end);

 private:
  int Uniform(int lo, int hi);  // inclusive
  std::string Digits(int count);
  std::string PublicNumber();

  std::mt19937 random_;
  DurationForm form_;
  std::string extensions_[12];
};

}  // namespace pbxsim
