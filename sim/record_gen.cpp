/*
 * Lays out call records as fixed-width lines and draws random calls to fill them. A line starts as
 * spaces and each field is written over its own columns, so the length never changes. The
 * generator draws its extensions once, then builds each call from a chain of draws in which later
 * fields depend on earlier ones, so adding or moving a draw changes the calls a seed gives.
 */
#include "sim/record_gen.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace pbxsim {
namespace {

// Replaces exactly as many characters as it writes, so the later columns do not shift. Text that
// is too long keeps its first characters. Right-aligned "214" at column 55, width 5, lands in 57
// to 59.
void Put(std::string& line, int column, int width, const std::string& text,
         bool right_aligned) {
  const std::string cut = text.substr(0, static_cast<size_t>(width));
  const int pad = width - static_cast<int>(cut.size());
  line.replace(static_cast<size_t>(column + (right_aligned ? pad : 0)),
               cut.size(), cut);
}

std::string Number(int value, int width, bool zero_padded) {
  char text[16];
  std::snprintf(text, sizeof text, zero_padded ? "%0*d" : "%*d", width, value);
  return text;
}

}  // namespace

std::string FormatRecord(const CallRecord& r) {
  std::string line(kRecordLength, ' ');
  Put(line, 0, 2, Number(std::clamp(r.month, 0, 99), 2, true), false);
  Put(line, 2, 2, Number(std::clamp(r.day, 0, 99), 2, true), false);
  Put(line, 4, 2, Number(std::clamp(r.hour, 0, 99), 2, true), false);
  Put(line, 6, 2, Number(std::clamp(r.minute, 0, 99), 2, true), false);

  // The cap is 9:59:59, or 35,999 s, because the hour has a single column.
  const int total = std::clamp(r.duration_seconds, 0, 9 * 3600 + 59 * 60 + 59);
  Put(line, 9, 1, Number(total / 3600, 1, true), false);
  Put(line, 10, 2, Number(total / 60 % 60, 2, true), false);
  if (r.tenths_form) {
    // A tenth of a minute is 6 s: 96 s prints as 0, 01, 6.
    Put(line, 12, 1, Number(total % 60 / 6, 1, true), false);  // column 13 stays a space
  } else {
    Put(line, 12, 2, Number(total % 60, 2, true), false);
  }

  Put(line, 15, 4, Number(std::clamp(r.pulses, 0, 9999), 4, false), false);
  line[20] = r.type;
  Put(line, 22, 3, r.trunk, false);
  Put(line, 38, 16, r.dialled, false);
  Put(line, 55, 5, r.extension, true);
  return line;
}

RecordGenerator::RecordGenerator(std::uint32_t seed, DurationForm form)
    : random_(seed), form_(form) {
  // A dozen distinct extensions of the 200s, drawn once per seed.
  int used = 0;
  while (used < 12) {
    const std::string candidate = std::to_string(Uniform(200, 299));
    if (std::find(extensions_, extensions_ + used, candidate) == extensions_ + used)
      extensions_[used++] = candidate;
  }
}

int RecordGenerator::Uniform(int lo, int hi) {
  return std::uniform_int_distribution<int>(lo, hi)(random_);
}

std::string RecordGenerator::Digits(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += static_cast<char>('0' + Uniform(0, 9));
  return text;
}

std::string RecordGenerator::PublicNumber() {
  switch (Uniform(0, 3)) {
    case 0: return std::to_string(Uniform(2, 6)) + Digits(6);          // local
    case 1: return "01" + std::to_string(Uniform(2, 6)) + Digits(6);   // capital
    case 2: return "09" + std::to_string(Uniform(1, 9)) + Digits(7);   // mobile
    default: return "0" + std::to_string(Uniform(20, 53)) + Digits(6); // long distance
  }
}

CallRecord RecordGenerator::Next(const std::tm& end) {
  CallRecord r;
  r.month = end.tm_mon + 1;
  r.day = end.tm_mday;
  r.hour = end.tm_hour;
  r.minute = end.tm_min;
  r.extension = extensions_[Uniform(0, 11)];

  // Mostly short calls, now and then a long one.
  r.duration_seconds = Uniform(0, 9) == 0 ? Uniform(600, 5400) : Uniform(3, 420);
  switch (form_) {
    case DurationForm::kSeconds: r.tenths_form = false; break;
    case DurationForm::kTenths: r.tenths_form = true; break;
    case DurationForm::kMixed: r.tenths_form = Uniform(0, 1) == 1; break;
  }
  // Rounded down before the pulses are worked out, so that the meter agrees with the printed
  // duration: 100 s becomes 96 s.
  if (r.tenths_form) r.duration_seconds -= r.duration_seconds % 6;

  // Of 20 equal chances, 3 give ' ', 9 give 'M', 5 internal and 3 incoming.
  const int kind = Uniform(0, 19);
  if (kind < 12) {  // outgoing
    r.type = kind < 3 ? ' ' : 'M';
    r.trunk = "T0" + std::to_string(Uniform(1, 4));
    r.dialled = PublicNumber();
    // One pulse at the start, then one per full 20 s for numbers with a leading 0, per 60 s for
    // others: 130 s gives 7 or 3.
    r.pulses = 1 + r.duration_seconds / (r.dialled[0] == '0' ? 20 : 60);
  } else if (kind < 17) {  // internal
    r.type = 'I';
    // Ends because the twelve extensions are distinct, so another one can always be drawn.
    do r.dialled = extensions_[Uniform(0, 11)]; while (r.dialled == r.extension);
  } else {  // incoming
    r.type = 'D';
    r.trunk = "T0" + std::to_string(Uniform(1, 4));
    r.dialled = PublicNumber();
  }
  return r;
}

}  // namespace pbxsim
